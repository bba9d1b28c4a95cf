// The download commands on the emulated watch, answered over a loopback pair: the
// answers and bounds that a whole session does not reach, and the commands that wait
// for the pipeline stages, run over the real stages and image writer. A link-time
// wrapper counts the writer's calls and can hold them until an end command starts
// waiting for the stages, so that parts are still queued when it comes.
#include "cd_smp.h"
#include "qf_emmc.h"
#include "qf_param.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include "lz4_chunks.h"
#include "pit_bytes.h"
#include "sparse_images.h"
#include "tcp_pair.h"
#include "watch_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// ---- the image writer, held and counted -------------------------------------------

static std::mutex g_writer_lock;
static std::condition_variable g_writer_cv;
static bool g_hold_writer = false;
static std::atomic<int> g_writes_returned{0};

static void hold_writer(bool hold)
{
    std::lock_guard<std::mutex> lk(g_writer_lock);
    g_hold_writer = hold;
    g_writer_cv.notify_all();
}

extern "C" int __real_flash_binary(const char *name, unsigned char *data, uint32_t length, int last);
extern "C" int __wrap_flash_binary(const char *name, unsigned char *data, uint32_t length, int last)
{
    {
        std::unique_lock<std::mutex> lk(g_writer_lock);
        g_writer_cv.wait(lk, [] { return !g_hold_writer; });
    }
    int r = __real_flash_binary(name, data, length, last);
    g_writes_returned++;
    return r;
}

// A held writer goes on once a command waits for the stages.
extern "C" int __real_cd_notify_download_complete(void);
extern "C" int __wrap_cd_notify_download_complete(void)
{
    hold_writer(false);
    return __real_cd_notify_download_complete();
}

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

// ---- commands that wait for the pipeline stages ----------------------------------

const uint32_t kMiB = 0x100000;
const uint32_t kPacket = kMiB;
// Partitions of the layout below: the emulated watch's own, and before USERDATA a
// gathered one of 40 MiB and two raw ones of 16 MiB that no check list names.
const int32_t kBootloader = 1, kEfs = 7, kCp = 20, kImgA = 21, kImgB = 22;
const char *const kExtraRows =
    "20 TQV_CP cp.bin 0 40960 -\n21 IMGA imga.bin 0 16384 -\n22 IMGB imgb.bin 0 16384 -\n";

// The session as the main loop runs it, over the registered stages or (direct) on the
// direct path; the eMMC is copied before the test to find every byte that changed.
class TarqStages : public TarqCmd {
protected:
    qf_tarq_session *s = nullptr;
    std::string before;

    void SetUp() override
    {
        s = qf_tarq_get_session();
        std::string layout = watch::sh_out(
            "bash -c 'unset WATCH_EMMC_LAYOUT; . " TEST_SOURCE_DIR "/tools/watch.d/20-emmc.sh; "
            "printf \"%s\" \"$EMMC_LAYOUT\"'");
        size_t userdata = layout.find("USERDATA");
        ASSERT_NE(std::string::npos, userdata);
        layout.insert(layout.rfind('\n', userdata) + 1, kExtraRows);
        setenv("WATCH_EMMC_LAYOUT", layout.c_str(), 1);
        setenv("WATCH_EMMC_SIZE_MIB", "256", 1);
        TarqCmd::SetUp();
        unsetenv("WATCH_EMMC_LAYOUT");
        unsetenv("WATCH_EMMC_SIZE_MIB");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(nullptr, qf_pit_get_entry(kImgB));
        g_writes_returned = 0;
        connect(false);
        before = w.dir + "/before.img";
        ASSERT_EQ(0, watch::sh("cp --sparse=always " + w.disk + " " + before));
    }

    void TearDown() override
    {
        hold_writer(false);
        qf_smp_wait_idle();
        qf_xmit_reset();
        s->fallback_mode = 0;
        qf_tarq_release_bigbuf();
        TarqCmd::TearDown();
    }

    // A connection: the TARQ greeting (the big buffer), then the stages registered, or
    // drained and reset at a later connection.
    void connect(bool direct)
    {
        ASSERT_EQ(4, send(link.peer, "TARQ", 4, 0));
        ASSERT_EQ(1, qf_init_handler_cmd(link.device));
        char word[4];
        ASSERT_EQ(4, recv(link.peer, word, 4, MSG_WAITALL));
        parallel_download_init();
        compressed_download_init();
        s->fallback_mode = direct;
        s->packet_size = kPacket;
    }

    // The connection ends (after a failed command, or a reboot that does not come here).
    void reconnect(bool direct)
    {
        hold_writer(false);
        qf_xmit_reset();
        connect(direct);
    }

    int cmd(int32_t id, int32_t sub, std::initializer_list<int32_t> data = {})
    {
        tarq_cmd c = {};
        c.id = id;
        c.sub = sub;
        int i = 0;
        for (int32_t d : data)
            c.data[i++] = d;
        return qf_tarq_handle_cmd((const char *)&c);
    }

    acks answers(size_t n)
    {
        acks got;
        for (size_t i = 0; i < n; i++) {
            acks a = ack();
            got.insert(got.end(), a.begin(), a.end());
        }
        return got;
    }

    // A command whose data[0] is `size` and that reads `wire` from the connection.
    int with_data(int32_t id, int32_t sub, int32_t size, const std::string &wire)
    {
        std::thread sender([&] { (void)!send(link.peer, wire.data(), wire.size(), MSG_NOSIGNAL); });
        int r = cmd(id, sub, {size});
        sender.join();
        return r;
    }

    // One part: 102/0 (102/5 for compressed bytes), 102/2 with the bytes in whole
    // packets, then 102/3. The end command's result; its answers are the caller's.
    int part(int32_t id, const std::string &bytes, uint32_t part_size, int last, bool lz4 = false)
    {
        EXPECT_EQ(0, cmd(102, lz4 ? 5 : 0));
        EXPECT_EQ(acks({102, 0}), ack());
        size_t packets = bytes.empty() ? 1 : (bytes.size() + kPacket - 1) / kPacket;
        std::string wire = bytes;
        wire.resize(packets * kPacket, '\0');
        EXPECT_EQ(0, with_data(102, 2, (int32_t)bytes.size(), wire));
        acks want = {102, 0};
        for (size_t i = 0; i < packets; i++)
            want.insert(want.end(), {0, (int32_t)i});
        EXPECT_EQ(want, answers(packets + 1));
        return cmd(102, 3, {0, (int32_t)part_size, 0, 0, id, last});
    }

    void accepted(int32_t id, const std::string &bytes, int last)
    {
        EXPECT_EQ(0, part(id, bytes, (uint32_t)bytes.size(), last));
        EXPECT_EQ(acks({102, 0}), ack());
    }

    // 101/0, 101/2 with the table, 101/3: the result of 101/3, its answers the caller's.
    int write_pit(const std::string &table)
    {
        EXPECT_EQ(0, cmd(101, 0));
        EXPECT_EQ(acks({101, 0}), ack());
        EXPECT_EQ(0, with_data(101, 2, (int32_t)table.size(), table));
        EXPECT_EQ(acks({101, 0, 101, 0}), answers(2));
        return cmd(101, 3);
    }

    // The stored table anew, signed: IMGA cut to 8 MiB and IMGB moved behind it.
    std::string moved_pit()
    {
        std::vector<unsigned char> t = pitb::own_size(watch::read_file_at(w.disk, PIT_SECTOR * 512, PIT_TABLE_SIZE));
        size_t a = 0, b = 0;
        for (size_t i = 0; i < pitb::count(t); i++) {
            const char *name = (const char *)&t[pitb::entry(i) + 36];
            a = strcmp(name, "IMGA") == 0 ? i : a;
            b = strcmp(name, "IMGB") == 0 ? i : b;
        }
        pitb::set_sectors(t, a, 8 * kMiB / 512);
        pitb::set_first(t, b, pitb::first(t, a) + 8 * kMiB / 512);
        std::vector<unsigned char> signed_table = watch::read_file(w.sign(t));
        return std::string(signed_table.begin(), signed_table.end());
    }

    // A compressed part whose first block cannot be expanded, and the value the
    // decompression stage reports for it (that chunk's size, negated).
    static std::string corrupt_lz4(const std::string &image, int32_t *value)
    {
        std::string bytes = make_lz4_part(image);
        *value = -(int32_t)((unsigned char)bytes[0] | (unsigned char)bytes[1] << 8 |
                            (unsigned char)bytes[2] << 16 | (unsigned char)bytes[3] << 24);
        bytes[4] = 0x0F;  // no literals, then a match reaching before the output
        bytes[5] = (char)0xFF;
        bytes[6] = (char)0xFF;
        return bytes;
    }

    // With the writer held, five parts of IMGB fill the flash stage and hold the
    // decompression stage at its fifth forward: whatever comes next is still queued
    // when the next command waits for the stages.
    std::string fill_stages()
    {
        hold_writer(true);
        std::string image = test_image(5 * kMiB, 40);
        for (int i = 0; i < 5; i++)
            accepted(kImgB, image.substr((size_t)i * kMiB, kMiB), i == 4);
        return image;
    }

    std::string partition(int32_t id, size_t len)
    {
        std::vector<unsigned char> v = watch::read_file_at(w.disk, qf_pit_get_entry(id)->first_sector * 512ull, len);
        return std::string(v.begin(), v.end());
    }

    // Bytes of the eMMC that differ from the copy before the test, outside `keep`
    // ({first byte, length}) and the parameter word.
    uint64_t changed_outside(std::vector<std::pair<uint64_t, uint64_t>> keep)
    {
        keep.push_back({qf_pit_get_entry_by_name("PARAM")->first_sector * 512ull, 4});
        int a = open(before.c_str(), O_RDONLY), b = open(w.disk.c_str(), O_RDONLY);
        std::vector<unsigned char> x(kMiB), y(kMiB);
        uint64_t changed = 0;
        for (uint64_t off = 0;; off += kMiB) {
            ssize_t n = pread(a, x.data(), kMiB, (off_t)off);
            if (n <= 0 || pread(b, y.data(), (size_t)n, (off_t)off) != n)
                break;
            if (memcmp(x.data(), y.data(), (size_t)n) == 0)
                continue;
            for (ssize_t i = 0; i < n; i++) {
                uint64_t at = off + (uint64_t)i;
                bool kept = false;
                for (const auto &k : keep)
                    kept = kept || (at >= k.first && at < k.first + k.second);
                changed += x[i] != y[i] && !kept;
            }
        }
        close(a);
        close(b);
        return changed;
    }
};

// 103/1 ends the session only once the parts queued before it were written; an error
// of a stage gets the answers of 103/0, and the session still ends for the reboot with
// the download marked as under way.
TEST_F(TarqStages, RebootComesAfterEveryQueuedWrite)
{
    for (bool spoilt : {false, true}) {
        SCOPED_TRACE(spoilt ? "a part that cannot be expanded last" : "every part good");
        reconnect(false);
        g_writes_returned = 0;
        std::string image = fill_stages();
        int32_t value = 0;
        if (spoilt) {
            EXPECT_EQ(0, part(kImgA, corrupt_lz4(test_image(kMiB, 41), &value), kMiB, 1, true));
            EXPECT_EQ(acks({102, 0}), ack());
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, cmd(103, 1));
        EXPECT_EQ(5, g_writes_returned.load()) << "103/1 came back before the writer was done";
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(spoilt ? acks({103, -1, -1, -1}) : acks({103, 0}), answers(spoilt ? 2 : 1));
        EXPECT_TRUE(nothing_sent());
        EXPECT_TRUE(image == partition(kImgB, image.size()));
        EXPECT_EQ(1, qf_get_param_env(16));
        if (spoilt) {
            EXPECT_NE(std::string::npos, out.find("Error in parallel download(0/" + std::to_string(value) + ")")) << out;
            EXPECT_NE(std::string::npos, out.find("qf_tarq_cmd_close: Download failed (" + std::to_string(value) + "), rebooting")) << out;
        }
    }
}

// The USERDATA erase (100/7) and the table write (101/3) wait for the stages too: an
// error found there is answered like one at an end command, with its value.
TEST_F(TarqStages, ErrorTakenByAWaitIsAnsweredWithItsValue)
{
    struct { int32_t id, sub; } waits[] = {{100, 7}, {101, 3}};
    for (const auto &c : waits) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.sub));
        reconnect(false);
        if (c.id == 101) {
            EXPECT_EQ(0, cmd(101, 0));
            EXPECT_EQ(acks({101, 0}), ack());
        }
        fill_stages();
        int32_t value = 0;
        EXPECT_EQ(0, part(kImgA, corrupt_lz4(test_image(kMiB, 42), &value), kMiB, 1, true));
        EXPECT_EQ(acks({102, 0}), ack());
        EXPECT_EQ(-1, cmd(c.id, c.sub));
        EXPECT_EQ(acks({-1, value, -1, -1}), answers(2));
        EXPECT_TRUE(nothing_sent());
    }
    qf_smp_wait_idle();
    EXPECT_EQ(0u, changed_outside({{qf_pit_get_entry(kImgB)->first_sector * 512ull, 16 * kMiB}}))
        << "nothing erased, no table written";
}

// 103/0 between the parts of a gathered image drops them with the big buffer: the end
// fails and the download stays marked as under way. The next connection's image is
// gathered from its own start.
TEST_F(TarqStages, EndOfSessionInsideAGatheredImageFails)
{
    std::string first = test_image(kMiB, 43);
    accepted(kImgB, first, 1);
    accepted(kCp, test_image(kMiB, 44), 0);
    EXPECT_EQ(-1, cmd(103, 0));
    EXPECT_EQ(acks({103, -1, -1, -1}), answers(2));
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(nullptr, qf_tarq_get_bigbuf());
    EXPECT_EQ(1, qf_get_param_env(16));

    reconnect(false);
    std::string image = test_image(2 * kMiB + 5, 45);
    accepted(kCp, image.substr(0, kMiB), 0);
    accepted(kCp, image.substr(kMiB), 1);
    EXPECT_EQ(0, cmd(103, 0));
    EXPECT_EQ(acks({103, 0}), ack());
    EXPECT_TRUE(image + std::string(kMiB, '\0') == partition(kCp, image.size() + kMiB));
    EXPECT_EQ(0, qf_get_param_env(16));
}

// A new table between the parts of an image would place the image's rest by the new
// layout: part 1 of IMGA fills what the new table leaves of IMGA, whose last part
// would land on the new IMGB. The table is refused while the image is unfinished; the
// image ends where the table in use puts it, and the tool may send 101/3 again after.
TEST_F(TarqStages, TableWriteIsRefusedWhileAnImageIsUnfinished)
{
    std::string table = moved_pit();
    std::vector<unsigned char> stored = watch::read_file_at(w.disk, PIT_SECTOR * 512, PIT_TABLE_SIZE);
    const uint64_t imga = qf_pit_get_entry(kImgA)->first_sector * 512ull;
    const uint32_t imgb = qf_pit_get_entry(kImgB)->first_sector;
    std::string image = test_image(9 * kMiB, 46);

    accepted(kImgA, image.substr(0, 8 * kMiB), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, write_pit(table));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(acks({-1, 0}), ack());
    EXPECT_NE(std::string::npos, out.find("qf_tarq_cmd_pit: Image unfinished, PIT not written")) << out;
    EXPECT_EQ(0, s->pit_mode);
    EXPECT_EQ(imgb, qf_pit_get_entry(kImgB)->first_sector);
    accepted(kImgA, image.substr(8 * kMiB), 1);
    EXPECT_EQ(0, cmd(103, 0));
    EXPECT_EQ(acks({103, 0}), ack());
    EXPECT_TRUE(image == partition(kImgA, image.size()));
    EXPECT_TRUE(stored == watch::read_file_at(w.disk, PIT_SECTOR * 512, PIT_TABLE_SIZE));
    EXPECT_EQ(0u, changed_outside({{imga, 16 * kMiB}}));

    // The image is done: the same table is taken now.
    EXPECT_EQ(0, cmd(101, 3));
    EXPECT_EQ(acks({101, 0}), ack());
    EXPECT_EQ(imgb - 8 * kMiB / 512, qf_pit_get_entry(kImgB)->first_sector);
}

// Unfinished is any image with a piece written or gathered, on every route of the
// writer and on both roads.
TEST_F(TarqStages, EveryUnfinishedImageHoldsTheTable)
{
    std::string dir = w.dir;
    ASSERT_EQ(0, watch::sh("mke2fs -q -F -t ext4 " + dir + "/fs.raw 4M && img2simg " + dir +
                           "/fs.raw " + dir + "/fs.simg"));
    std::vector<unsigned char> simg = watch::read_file(dir + "/fs.simg");
    std::vector<sparse::Chunk> chunks = sparse::chunks_of(simg);
    ASSERT_GT(chunks.size(), 1u);
    std::string sparse_head((const char *)simg.data(), chunks[1].offset);
    struct {
        const char *what;
        int32_t id;
        std::string piece;
    } kinds[] = {
        {"raw", kImgA, test_image(kMiB, 47)},
        {"BOTA staging", kBootloader, test_image(4096, 48)},
        {"sparse", kEfs, sparse_head},
        {"gathered", kCp, test_image(kMiB, 49)},
    };
    std::string table = moved_pit();
    std::vector<unsigned char> stored = watch::read_file_at(w.disk, PIT_SECTOR * 512, PIT_TABLE_SIZE);
    for (bool direct : {false, true}) {
        for (const auto &k : kinds) {
            SCOPED_TRACE(std::string(k.what) + (direct ? ", direct path" : ", pipeline"));
            reconnect(direct);
            accepted(k.id, k.piece, 0);
            EXPECT_EQ(0, write_pit(table));
            EXPECT_EQ(acks({-1, 0}), ack());
            EXPECT_TRUE(nothing_sent());
        }
    }
    EXPECT_TRUE(stored == watch::read_file_at(w.disk, PIT_SECTOR * 512, PIT_TABLE_SIZE));
}

}  // namespace
