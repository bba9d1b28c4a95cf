// Token library glue on an emulated watch: the storage callback over the steady
// partition, a token made by the library's fixtures (openssl-signed) installed and
// queried through the glue, and text commands answered on a loopback connection.
#include "qf_sec.h"
#include "qf_zv.h"
#include "tcp_pair.h"
#include "watch_fixture.h"
#include "zv_fixture.h"

#include <platform/plat_block.h>
#include <velmora2lite/zv_lite.h>

#include <string>
#include <vector>

namespace {

const char kWatchDid[] = "1500000000000001";  // ro.boot.zv.did of the emulated watch

struct QfZv : ::testing::Test {
    watch::emu w;
    void SetUp() override
    {
        ASSERT_TRUE(w.build(false));
        qf_security_info();
    }
    void TearDown() override { w.destroy(); }

    // Bytes of the steady node itself, through the platform's node lookup.
    std::vector<unsigned char> steady(uint32_t offset, size_t len)
    {
        std::vector<unsigned char> out(len);
        struct plat_block blk;
        if (plat_block_open(QF_ZV_STEADY_NODE, O_RDONLY, &blk) != 0)
            return {};
        ssize_t n = pread(blk.fd, out.data(), len, (off_t)(blk.base + offset));
        plat_block_close(&blk);
        out.resize(n < 0 ? 0 : (size_t)n);
        return out;
    }
};

TEST_F(QfZv, EachOpMovesItsAreaOfTheSteadyPartition)
{
    const struct {
        int write_op;
        uint32_t offset;
        size_t size;
    } areas[] = {{ZV_IO_WRITE_TOKEN, 0x5000, ZV_TOKEN_AREA_SIZE},
                 {ZV_IO_WRITE_INSTALL_RECORD, 0x2040, 32},
                 {ZV_IO_WRITE_PRIORITY_TIME, 0x20C0, 25},
                 {ZV_IO_WRITE_MARKER, 0x2080, 3}};
    unsigned seed = 1;
    for (const auto &a : areas) {
        std::vector<unsigned char> data = zvt::random_bytes(a.size, seed++);
        ASSERT_EQ(0, qf_zv_io(a.write_op, data.data())) << a.write_op;
        EXPECT_EQ(data, steady(a.offset, a.size)) << a.write_op;
        std::vector<unsigned char> back(a.size);
        ASSERT_EQ(0, qf_zv_io(a.write_op - 1, back.data())) << a.write_op - 1;  // op 7 too
        EXPECT_EQ(data, back);
    }
    unsigned char b[4];
    EXPECT_EQ(-1, qf_zv_io(0, b));
    EXPECT_EQ(-1, qf_zv_io(9, b));
}

TEST_F(QfZv, ShortTokenAreaFailsTheRead)
{
    // A steady node smaller than 0x16000 bytes in front of the partition's own region.
    std::vector<unsigned char> small(0x15FFF, 0);
    ASSERT_TRUE(watch::write_file(w.root + "/dev/block/steady", small.data(), small.size()));
    std::vector<unsigned char> area(ZV_TOKEN_AREA_SIZE);
    EXPECT_EQ(-1, qf_zv_io(ZV_IO_READ_TOKEN, area.data()));
    EXPECT_EQ(0, qf_zv_io(ZV_IO_READ_MARKER, area.data()));
}

TEST_F(QfZv, DownloadedTokenInstallsAndAnswersTheModes)
{
    if (!ZV_DEV_ANCHOR)
        GTEST_SKIP() << "built with a deployment anchor: no development CA to issue from";
    zvt::Bytes image = zvt::make_token(std::string("--cert srv_ds.der --key srv_ds.key --type RWS --did ") +
                                       kWatchDid);
    ASSERT_FALSE(image.empty());
    EXPECT_NE(0, qf_zv_lite_get_status(ZV_MODE_ENG));  // nothing installed yet
    ASSERT_EQ(0, qf_zv_lite_install_token(image.data(), (unsigned)image.size()));
    EXPECT_EQ(zvt::token_area(image), steady(0x5000, ZV_TOKEN_AREA_SIZE));
    for (int mode : {ZV_MODE_ENG, ZV_MODE_CUST, ZV_MODE_FAC})
        EXPECT_EQ(0, qf_zv_lite_get_status(mode)) << mode;
    EXPECT_EQ((int)0xF02E0012, qf_zv_lite_get_status(7));

    // Longer than the token area: refused before the library sees it.
    std::vector<unsigned char> big(ZV_TOKEN_AREA_SIZE + 1, 0);
    EXPECT_NE(0, qf_zv_lite_install_token(big.data(), (unsigned)big.size()));
    EXPECT_EQ(zvt::token_area(image), steady(0x5000, ZV_TOKEN_AREA_SIZE));
}

std::string recv_reply(int fd)
{
    std::string got;
    char buf[4096];
    while (got.size() < 8 || got.compare(got.size() - 8, 8, "\r\n\r\nOK\r\n") != 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

TEST_F(QfZv, TextCommandLineIsCutAndTheReplySent)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.open());
    char line[] = "AT+VELMORAS=1,1,0\r\n";
    ASSERT_EQ(0, qf_zv_cmd(line));
    EXPECT_EQ(1, get_velmora_ready());
    std::string reply = recv_reply(pair.peer);
    EXPECT_EQ("AT+VELMORAS=1,1,0\r\n+VELMORAS:1,", reply.substr(0, 31)) << reply;

    char cut[] = "AT+VELMORAS=1,3,1\nAT+VELMORAS=9,0\r\n";
    ASSERT_EQ(0, qf_zv_cmd(cut));
    reply = recv_reply(pair.peer);
    EXPECT_EQ("AT+VELMORAS=1,3,1\r\n+VELMORAS:1,", reply.substr(0, 31)) << reply;
    EXPECT_EQ(std::string::npos, reply.find("9,0"));

    // Too long for the reply buffer: no reply, not ready.
    std::string longest = "AT+VELMORAS=" + std::string(QF_ZV_RX_SIZE + 1, '1');
    std::vector<char> too_long(longest.begin(), longest.end());
    too_long.push_back('\0');
    EXPECT_EQ(-1, qf_zv_cmd(too_long.data()));
    EXPECT_EQ(0, get_velmora_ready());
    std::string fits = "AT+VELMORAS=" + std::string(QF_ZV_RX_SIZE - 45, '1');
    std::vector<char> no_room(fits.begin(), fits.end());
    no_room.push_back('\0');
    EXPECT_NE(0, qf_zv_cmd(no_room.data()));
    EXPECT_EQ(0, get_velmora_ready());
    char probe;
    EXPECT_EQ(-1, recv(pair.peer, &probe, 1, MSG_DONTWAIT));
}

}  // namespace
