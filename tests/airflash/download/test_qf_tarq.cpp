// The download handshake: greetings, the reply word, the big buffer and the ack bytes.
#include "qf_tarq.h"

#include "tcp_pair.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>

#include <string>

static int greet(tcp_pair &tp, const std::string &text)
{
    if (!text.empty()) {
        EXPECT_EQ(send(tp.peer, text.data(), text.size(), 0), (ssize_t)text.size());
    }
    return qf_init_handler_cmd(tp.device);
}

TEST(QfTarqGreeting, TarqInAnyCaseStartsTheCommandPhase)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    EXPECT_EQ(greet(tp, "tArQ and more"), 1);
    EXPECT_EQ(tp.peer_read(), QF_TARQ_REPLY_WORD);
    unsigned char *big = qf_tarq_get_bigbuf();
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(greet(tp, "TARQ"), 1);  // a repeated TARQ keeps the buffer
    EXPECT_EQ(qf_tarq_get_bigbuf(), big);
    qf_tarq_release_bigbuf();
    EXPECT_EQ(qf_tarq_get_bigbuf(), nullptr);
    qf_tarq_release_bigbuf();  // a second release finds nothing
}

TEST(QfTarqGreeting, UnknownShortOrNoGreetingIsRefused)
{
    for (const char *text : {"TAR", "HELLO", "DVI"}) {
        tcp_pair tp;
        ASSERT_TRUE(tp.open());
        EXPECT_EQ(greet(tp, text), -1) << text;
        EXPECT_EQ(tp.peer_read(), "") << text;
    }
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    tp.close_peer();
    EXPECT_EQ(greet(tp, ""), -1);
}

TEST(QfTarqGreeting, DvifThenTarqOnOneConnection)
{
    plat_prop_set("ro.product.model", "QW-7000");
    plat_prop_set("ro.sales_code", "Q7E");
    plat_prop_set("ro.bootloader", "QWFW-01.02.03");
    plat_prop_set("ro.boot.zv.did", "1500000000000001");
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    EXPECT_EQ(greet(tp, "dvif\r\n"), 0);
    EXPECT_EQ(tp.peer_read(), "@#MODEL=QW-7000;UN=;SALES=Q7E;VER=QWFW-01.02.03;DID=1500000000000001;@#\r\n");
    EXPECT_EQ(greet(tp, "TARQ"), 1);
    EXPECT_EQ(tp.peer_read(), QF_TARQ_REPLY_WORD);
    qf_tarq_release_bigbuf();
}

TEST(QfTarqGreeting, LongGreetingIsReadInPiecesOf32)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    // The first 32 bytes are an unknown greeting; the rest stays for the next read.
    std::string text = std::string(32, 'x') + "DVIF";
    ASSERT_EQ(send(tp.peer, text.data(), text.size(), 0), (ssize_t)text.size());
    EXPECT_EQ(qf_init_handler_cmd(tp.device), -1);
    EXPECT_EQ(qf_init_handler_cmd(tp.device), 0);
}

TEST(QfTarqAck, BytesOnTheWire)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    EXPECT_EQ(qf_tarq_send_ack(100, 0), 0);
    EXPECT_EQ(qf_tarq_send_ack(-1, -10), 0);
    EXPECT_EQ(qf_tarq_send_ack(0, 0x01020304), 0);
    EXPECT_EQ(tp.peer_read(), std::string("\x64\0\0\0\0\0\0\0"
                                          "\xFF\xFF\xFF\xFF\xF6\xFF\xFF\xFF"
                                          "\0\0\0\0\x04\x03\x02\x01",
                                          24));
    EXPECT_EQ(qf_tarq_get_cmd_size(), 1024);
}

TEST(QfTarqAck, FailedSendIsReported)
{
    qf_core_get_ctx()->sockfd = -1;
    EXPECT_EQ(qf_tarq_send_ack(100, 0), -1);
}
