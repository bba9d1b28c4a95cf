// Property readers, the socket primitives on the current connection, kernel text
// files and the sleep.
#include "qf_util.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tcp_pair.h"
#include "temp_root.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

TEST(QfUtilProps, UnknownPrefixAndEmptyReadAsAbsent)
{
    char dst[32] = "keep";
    int v = 77;
    for (const char *value : {"", "unknown", "unknownXYZ"}) {
        plat_prop_set("test.util.absent", value);
        EXPECT_EQ(get_prop_str(dst, sizeof(dst), "test.util.absent"), -1) << value;
        EXPECT_EQ(get_prop_int(&v, "test.util.absent"), -1) << value;
    }
    EXPECT_STREQ(dst, "keep");
    EXPECT_EQ(v, 77);
    plat_prop_set("test.util.absent", "unknow");
    EXPECT_EQ(get_prop_str(dst, sizeof(dst), "test.util.absent"), 0);
    EXPECT_STREQ(dst, "unknow");
}

TEST(QfUtilProps, StringIsCutToTheDestinationAndIntUsesAtoi)
{
    std::string value(91, 'x');
    value.replace(0, 16, "0123456789abcdef");
    plat_prop_set("test.util.long", value.c_str());
    char dst[17];
    memset(dst, 'Z', sizeof(dst));
    ASSERT_EQ(get_prop_str(dst, sizeof(dst), "test.util.long"), 0);
    EXPECT_STREQ(dst, "0123456789abcdef");

    int v = -1;
    plat_prop_set("test.util.int", "42abc");
    ASSERT_EQ(get_prop_int(&v, "test.util.int"), 0);
    EXPECT_EQ(v, 42);
    plat_prop_set("test.util.int", "abc");
    ASSERT_EQ(get_prop_int(&v, "test.util.int"), 0);
    EXPECT_EQ(v, 0);
}

TEST(QfUtil, ByteSwaps)
{
    EXPECT_EQ(qf_be32toh(0x11223344u), 0x44332211u);
    EXPECT_EQ(qf_be64toh(0x1122334455667788ull), 0x8877665544332211ull);
}

// High bytes with the top bit set: a load that widened through a signed char or int
// would come back sign-extended.
TEST(QfUtil, LittleEndianLoadsAndStore)
{
    const unsigned char bytes[4] = {0x88, 0x99, 0xAA, 0xFE};
    EXPECT_EQ(qf_util_get_le16(bytes), 0x9988u);
    EXPECT_EQ(qf_util_get_le32(bytes), 0xFEAA9988u);
    unsigned char out[4];
    qf_util_put_le32(out, 0xFEAA9988u);
    EXPECT_EQ(memcmp(out, bytes, sizeof(out)), 0);
}

TEST(QfUtilSock, RecvReturnsShortCountAtEndOfStream)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    char sent[100];
    memset(sent, 0x5A, sizeof(sent));
    ASSERT_EQ(send(tp.peer, sent, sizeof(sent), 0), 100);
    tp.close_peer();
    char buf[1024] = {0};
    EXPECT_EQ(qf_util_sock_recv(buf, sizeof(buf)), 100);
    EXPECT_EQ(memcmp(buf, sent, 100), 0);
    EXPECT_EQ(qf_util_sock_recv(buf, 0), 0);
}

TEST(QfUtilSock, RecvWithoutConnectionFails)
{
    qf_core_get_ctx()->sockfd = -1;
    char buf[8];
    EXPECT_EQ(qf_util_sock_recv(buf, sizeof(buf)), -1);
}

TEST(QfUtilSock, RecvEndStopsOnlyAtLineFeedNul)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    static const char line[] = "AT+VELMORAS=1,1,0\r\n";  // sizeof includes the NUL
    ASSERT_EQ(send(tp.peer, line, sizeof(line), 0), (ssize_t)sizeof(line));
    char buf[64] = {0};
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), (int)sizeof(line));

    // CR LF alone does not end it: the receive goes on until the stream ends.
    ASSERT_EQ(send(tp.peer, "AB\r\n", 4, 0), 4);
    ASSERT_EQ(send(tp.peer, "CD", 2, 0), 2);
    tp.close_peer();
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "AB\r\nCD");
}

TEST(QfUtilSock, RecvEndStopsWhenTheBufferIsFull)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    ASSERT_EQ(send(tp.peer, "0123456789", 10, 0), 10);
    char buf[8];
    EXPECT_EQ(qf_util_sock_recv_end(buf, sizeof(buf)), 8);
}

TEST(QfUtilSock, FramesBothWays)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    const unsigned char frame[] = {5, 0, 0, 0, 'P', 'r', 'O', 'b', 'E'};
    ASSERT_EQ(send(tp.peer, frame, sizeof(frame), 0), (ssize_t)sizeof(frame));
    char buf[16] = {0};
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "PrObE");

    EXPECT_EQ(qv_util_sock_send("AcK", 3), 3);
    EXPECT_EQ(tp.peer_read(), std::string("\x03\x00\x00\x00" "AcK", 7));
}

TEST(QfUtilSock, OversizedFrameIsRefusedWithoutTouchingTheBuffer)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    unsigned char frame[4 + 17] = {17, 0, 0, 0};
    memset(frame + 4, 'x', 17);
    ASSERT_EQ(send(tp.peer, frame, sizeof(frame), 0), (ssize_t)sizeof(frame));
    char buf[16];
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], 0);

    const unsigned char huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    tcp_pair other;  // a fresh connection, the first one is out of step now
    ASSERT_TRUE(other.open());
    ASSERT_EQ(send(other.peer, huge, 4, 0), 4);
    EXPECT_EQ(qv_util_sock_recv(buf, sizeof(buf)), -1);
}

TEST(QfUtilSock, SendToAClosedPeerFailsWithoutSignal)
{
    tcp_pair tp;
    ASSERT_TRUE(tp.open());
    tp.close_peer();
    char block[65536] = {0};
    int last = 0;
    for (int i = 0; i < 64 && last >= 0; i++)
        last = qf_util_sock_send(block, sizeof(block));
    EXPECT_EQ(last, -1);  // the process is still alive: no SIGPIPE
}

// A loopback socket on a free port, listening if asked; its port in *port. A bound
// socket that does not listen keeps the port for itself and refuses connections.
static int loopback_socket(int *port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || (listening && listen(fd, 1) != 0) ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return fd;
}

TEST(QfUtilSock, ConnectRefusedFailsAfterAPause)
{
    int port = 0;
    int bound = loopback_socket(&port, false);
    ASSERT_GE(bound, 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(qf_util_sock_connect("127.0.0.1", port), -1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_GE(t1.tv_sec - t0.tv_sec, 2);  // the 3 s pause of a refused connect
    close(bound);
}

TEST(QfUtilSock, ConnectReachesAListener)
{
    int port = 0;
    int lfd = loopback_socket(&port, true);
    ASSERT_GE(lfd, 0);
    int fd = qf_util_sock_connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // A peer that vanished without its reset is found within a minute of silence,
    // and so is one that leaves sent data unacknowledged.
    int on = 0, idle = 0, intvl = 0, cnt = 0;
    unsigned int user_timeout = 0;
    socklen_t len = sizeof(int);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len));
    EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len));
    EXPECT_EQ(1, on);
    EXPECT_GT(cnt, 0);
    EXPECT_LT(idle + intvl * cnt, 60);
    EXPECT_GT(user_timeout, 0u);
    EXPECT_LE(user_timeout, 60000u);
    close(fd);
    close(lfd);
}

class QfUtilSysfs : public TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        write_node("", "int", "  42\n");
        write_node("", "text", "abc");
        write_node("", "empty", "");
        write_node("", "word", "x1");
    }
};

TEST_F(QfUtilSysfs, ReadsUnderTheEmulatedRoot)
{
    int v = 0;
    EXPECT_EQ(qf_util_sysfs_get_int("/int", &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(qf_util_sysfs_get_int("/word", &v), -1);
    EXPECT_EQ(qf_util_sysfs_get_int("/missing", &v), -1);

    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(qf_util_sysfs_get_string("/text", buf, 2), 0);
    EXPECT_EQ(std::string(buf, 3), "ab#");  // no terminator is added
    EXPECT_EQ(qf_util_sysfs_get_string("/empty", buf, sizeof(buf)), -1);
    EXPECT_EQ(qf_util_sysfs_get_string("/missing", buf, sizeof(buf)), -1);
}

TEST(QfUtil, MsleepSleepsSecondsAndMilliseconds)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    qf_util_msleep(1500);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double elapsed = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(elapsed, 1.5);
}
