// The download commands on the emulated watch, answered over a loopback pair: the
// answers and bounds that a whole session does not reach.
#include "qf_emmc.h"
#include "qf_pit.h"
#include "qf_tarq_cmd.h"

#include "tcp_pair.h"
#include "watch_fixture.h"

namespace {

class TarqCmd : public ::testing::Test {
protected:
    watch::emu w;
    tcp_pair link;
    void SetUp() override
    {
        ASSERT_TRUE(w.build(false));
        ASSERT_EQ(0, qf_pit_init());
        ASSERT_TRUE(link.open());
    }
    void TearDown() override { w.destroy(); }

    int run(int32_t id, int32_t sub, int32_t d0 = 0)
    {
        unsigned char cmd[1024] = {0};
        int32_t words[3] = {id, sub, d0};
        memcpy(cmd, words, sizeof(words));
        return qf_tarq_handle_cmd((const char *)cmd);
    }
    std::vector<int32_t> ack()
    {
        int32_t a[2] = {0, 0};
        EXPECT_EQ(8, recv(link.peer, a, 8, MSG_WAITALL));
        return {a[0], a[1]};
    }
    bool nothing_sent()
    {
        char c;
        return recv(link.peer, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
};

typedef std::vector<int32_t> acks;

TEST_F(TarqCmd, PitChunksStopAtTheTablesEnd)
{
    ASSERT_EQ(0, run(101, 1));
    EXPECT_EQ(acks({101, 8192}), ack());
    ASSERT_EQ(0, run(101, 2, 16));
    std::vector<unsigned char> chunk(192);
    EXPECT_EQ(192, recv(link.peer, chunk.data(), chunk.size(), MSG_WAITALL));
    EXPECT_EQ(watch::read_file_at(w.disk, 0x4400 + 8000, 192), chunk);
    EXPECT_EQ(0, run(101, 2, 17));
    EXPECT_EQ(0, run(101, 2, -1));  // 500 * 0xFFFFFFFF wraps beyond the table
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(0, run(101, 3));
    EXPECT_EQ(acks({101, 0}), ack());

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, run(101, 3));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("qf_tarq_cmd_pit: Invalid mode: -1\n"));
    EXPECT_TRUE(nothing_sent());
}

TEST_F(TarqCmd, APitLargerThanTheBufferIsNeverReceived)
{
    ASSERT_EQ(0, run(101, 0));
    EXPECT_EQ(acks({101, 0}), ack());
    EXPECT_EQ(-1, run(101, 2, 8193));
    EXPECT_EQ(acks({-1, -1}), ack());
    EXPECT_TRUE(nothing_sent());
}

TEST_F(TarqCmd, FailuresEndInTheGenericFailure)
{
    struct { int32_t id, sub, d0; int rc; acks sent; } cases[] = {
        {104, 0, 0, -10, {-1, -10, -1, -1}},
        {106, 0, 0, -10, {-1, -10, -1, -1}},
        {100, -1, 0, -1, {-1, -1}},
        {101, 4, 0, -1, {-1, -1}},
        {103, 9, 0, -1, {-1, -1}},
        {105, 1, 0, -1, {-1, -1}},   // no block built
        {105, 2, 0, -1, {-1, -1}},
        {105, 7, 0, -1, {-1, 0, -1, -1}},
        {102, 1, 0, -1, {-1, -1}},   // the file transfer has no sub-command 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.sub));
        EXPECT_EQ(c.rc, run(c.id, c.sub, c.d0));
        acks got;
        for (size_t i = 0; i < c.sent.size(); i += 2) {
            acks a = ack();
            got.insert(got.end(), a.begin(), a.end());
        }
        EXPECT_EQ(c.sent, got);
        EXPECT_TRUE(nothing_sent());
    }
    EXPECT_EQ(-1, qf_tarq_handle_cmd(NULL));
}

TEST_F(TarqCmd, DeviceInformationBlockAndUserdataErase)
{
    ASSERT_EQ(0, run(105, 0));
    EXPECT_EQ(acks({105, 500}), ack());
    EXPECT_EQ(-1, run(105, 1, 3));
    EXPECT_EQ(acks({-1, -1}), ack());
    EXPECT_EQ(-1, run(105, 1, 0)) << "the block was released";
    EXPECT_EQ(acks({-1, -1}), ack());

    const uint32_t first = qf_pit_get_entry_by_name("USERDATA")->first_sector;
    std::vector<unsigned char> data(4096, 0x5C);
    ASSERT_EQ(data.size(), qf_emmc_write(data.data(), first + 8, data.size()));
    EXPECT_EQ(0, run(100, 7));
    EXPECT_EQ(acks({100, (int32_t)first}), ack());
    EXPECT_EQ(std::vector<unsigned char>(4096, 0), watch::read_file_at(w.disk, (uint64_t)(first + 8) * 512, 4096));
    // The erase stops before the backup GPT at the device's end.
    std::string verify = watch::sh_out("sgdisk -v " + w.disk + " 2>&1");
    EXPECT_NE(std::string::npos, verify.find("No problems found")) << verify;
}

}  // namespace
