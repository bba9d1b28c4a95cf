// Both pipeline stages as the file transfer drives them: parts received into
// decompression-stage slots, expanded or gathered, and handed to the image writer,
// here a recording stand-in linked in place of the real one. Partition lookups and the
// big buffer are stand-ins too, so the stages are seen alone.
#include "cd_smp.h"
#include "lz4_chunks.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "v3_smp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

// ---- stand-ins ----------------------------------------------------------------

struct piece {
    std::string name;
    std::string data;
    int last;
    bool from_bigbuf;
};

static std::mutex g_lock;
static std::condition_variable g_cv;
static std::vector<piece> g_pieces;
static int g_fail_at = -1;   // index of the writer call that fails
static bool g_gate_open = true;
static int g_calls_blocked = 0;
static int g_resets = 0;
static size_t g_pieces_at_reset = 0;  // parts written when the writer was last reset
static unsigned char *g_bigbuf;

extern "C" int __wrap_flash_binary(const char *name, unsigned char *data,
                                              uint32_t length, int last)
{
    std::unique_lock<std::mutex> lk(g_lock);
    g_calls_blocked++;
    g_cv.notify_all();
    g_cv.wait(lk, [] { return g_gate_open; });
    int index = (int)g_pieces.size();
    g_pieces.push_back({name, std::string((const char *)data, length), last, data == g_bigbuf});
    return index == g_fail_at ? -1 : 0;
}

extern "C" void __wrap_qf_flash_reset(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_resets++;
    g_pieces_at_reset = g_pieces.size();
}

#define BOOT_ID 3
static struct pit_entry g_entries[2];

extern "C" struct pit_entry *__wrap_qf_pit_get_entry_by_name(const char *name)
{
    for (auto &e : g_entries)
        if (strncmp(e.name, name, PIT_TEXT_LEN) == 0)
            return &e;
    return nullptr;
}

extern "C" int __wrap_check_to_bigbuf(unsigned id)
{
    return id == BOOT_ID;
}

extern "C" unsigned char *__wrap_qf_tarq_get_bigbuf(void)
{
    return g_bigbuf;
}

// The stages' slot buffers: counted, and refused while g_refuse_slots is set (an
// address space with no 120 MiB left).
static std::atomic<int> g_slot_allocs{0};
static std::atomic<bool> g_refuse_slots{false};

extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    if (n == 1 && size == V3_SMP_TOTAL_SIZE) {
        g_slot_allocs++;
        if (g_refuse_slots)
            return nullptr;
    }
    return __real_calloc(n, size);
}

// ---- fixture ------------------------------------------------------------------

class Pipeline : public testing::Test {
protected:
    void SetUp() override
    {
        if (g_bigbuf == nullptr)
            g_bigbuf = (unsigned char *)calloc(1, QF_BIGBUF_SIZE);
        ASSERT_NE(g_bigbuf, nullptr);
        strcpy(g_entries[0].name, "BOOT");
        g_entries[0].identifier = BOOT_ID;
        strcpy(g_entries[1].name, "RAW");
        g_entries[1].identifier = 7;
        new_session();
        ASSERT_EQ(qf_tarq_get_session()->fallback_mode, 0);
    }

    // What the main loop does at every download connection.
    void new_session()
    {
        parallel_download_init();
        compressed_download_init();
        std::lock_guard<std::mutex> lk(g_lock);
        g_pieces.clear();
        g_fail_at = -1;
    }

    // One part as the end command hands it on; the push's result.
    int send(const char *name, const std::string &bytes, uint32_t part_size, int last,
             int compressed)
    {
        void *slot = cd_get_new_buffer();
        EXPECT_NE(slot, nullptr);
        memcpy(slot, bytes.data(), bytes.size());
        return send_to_compressed_download(name, slot, part_size, last, compressed,
                                           (uint32_t)bytes.size());
    }
    int send_plain(const char *name, const std::string &part, int last)
    {
        return send(name, part, (uint32_t)part.size(), last, 0);
    }
    int send_lz4(const char *name, const std::string &part, int last)
    {
        return send(name, make_lz4_part(part), (uint32_t)part.size(), last, 1);
    }

    // The end-of-session wait of 103/0: 0, or the first stage's error.
    int finish()
    {
        int r = cd_notify_download_complete();
        return r != 0 ? r : qf_notify_download_complete();
    }

    static void wait_idle()
    {
        while (cd_v3_smp_flash_completed() == 0 || qf_v3_smp_flash_completed() == 0)
            sched_yield();
    }

    static std::vector<piece> pieces()
    {
        std::lock_guard<std::mutex> lk(g_lock);
        return g_pieces;
    }

    static std::string written(const char *name)
    {
        std::string all;
        for (const piece &p : pieces())
            if (p.name == name)
                all += p.data;
        return all;
    }

    static void set_gate(bool open)
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_gate_open = open;
        g_cv.notify_all();
    }

    // A session that flashes one good image, compressed, after whatever came before.
    void expect_next_session_works()
    {
        new_session();
        std::string image = test_image(0x180000, 42);
        EXPECT_EQ(send_lz4("RAW", image.substr(0, 0x100000), 0), 0);
        EXPECT_EQ(send_plain("RAW", image.substr(0x100000), 1), 0);
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(written("RAW"), image);
        EXPECT_EQ(qf_tarq_get_session()->bigbuf_busy, 0);
    }
};

// ---- plain and compressed parts ---------------------------------------------------

TEST_F(Pipeline, PlainPartsPassThroughMoreTimesThanThereAreSlots)
{
    std::string image = test_image(10 * 100000 + 123, 1);
    for (int i = 0; i < 11; i++) {
        size_t off = (size_t)i * 100000;
        size_t n = i == 10 ? 123 : 100000;
        EXPECT_EQ(send_plain("RAW", image.substr(off, n), i == 10), 0);
    }
    EXPECT_EQ(finish(), 0);
    std::vector<piece> got = pieces();
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got.back().last, 1);
    EXPECT_EQ(got.front().last, 0);
    EXPECT_EQ(written("RAW"), image);
}

TEST_F(Pipeline, CompressedPartsExpandToTheirPartSize)
{
    struct {
        const char *what;
        size_t size;
        std::vector<chunk_kind> kinds;  // repeated over the chunks
    } cases[] = {
        {"2.5 MiB: the third chunk holds 0x80000", 0x280000, {chunk_kind::lz4}},
        {"2 MiB: the second chunk is a full MiB", 0x200000, {chunk_kind::lz4}},
        {"stored and LZ4 chunks mixed", 0x280000, {chunk_kind::stored, chunk_kind::lz4}},
        {"a short last chunk stored", 0x100000 + 777, {chunk_kind::lz4, chunk_kind::stored}},
    };
    uint32_t seed = 10;
    for (auto &c : cases) {
        g_pieces.clear();
        std::string image = test_image(c.size, seed++);
        std::string bytes = make_part(image, [&](size_t i) { return c.kinds[i % c.kinds.size()]; });
        EXPECT_EQ(send("RAW", bytes, (uint32_t)c.size, 1, 1), 0) << c.what;
        EXPECT_EQ(finish(), 0) << c.what;
        EXPECT_EQ(written("RAW"), image) << c.what;
    }
}

TEST_F(Pipeline, SixteenStoredBytesAndAnImageInSeveralCompressedParts)
{
    const unsigned char stored[] = {0x10, 0x00, 0x00, 0x80, 'a', 'b', 'c', 'd', 'e', 'f',
                                    'g',  'h',  'i',  'j',  'k', 'l', 'm', 'n', 'o', 'p'};
    EXPECT_EQ(send("RAW", std::string((const char *)stored, sizeof(stored)), 16, 1, 1), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(written("RAW"), "abcdefghijklmnop");

    g_pieces.clear();
    std::string image = test_image(0x380000, 5);
    EXPECT_EQ(send_lz4("RAW", image.substr(0, 0x200000), 0), 0);
    EXPECT_EQ(send_lz4("RAW", image.substr(0x200000), 1), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(written("RAW"), image);
}

// A PIT name of 32 characters is queued whole. A longer one names no PIT entry and
// cut it could name another, so either stage refuses it, and gives back the buffer
// it was handed: the parts after it still find free slots.
TEST_F(Pipeline, PartitionNamesAreQueuedWholeOrRefused)
{
    const std::string name32(32, 'N');
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_plain(name32.c_str(), "data", 1), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("overflown"), std::string::npos);
    ASSERT_EQ(pieces().size(), 1u);
    EXPECT_EQ(pieces()[0].name, name32);

    const std::string name33 = name32 + "N";
    struct {
        const char *what;
        std::function<int()> send;
    } cases[] = {
        {"decompression stage", [&] { return send_plain(name33.c_str(), "data", 1); }},
        {"flash stage", [&] { return send_to_parallel_download(name33.c_str(), qf_get_new_buffer(), 4, 1); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_pieces.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.send(), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("binary name length has overflown"),
                  std::string::npos);
        std::string want;
        for (uint32_t i = 0; i <= V3_SMP_MIN_SLOTS; i++) {
            std::string part = "part " + std::to_string(i);
            EXPECT_EQ(send_plain("RAW", part, i == V3_SMP_MIN_SLOTS), 0);
            want += part;
        }
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(written("RAW"), want);
    }
}

// ---- gathered images -----------------------------------------------------------------

TEST_F(Pipeline, GatheredImageIsWrittenOnceFromTheBigBuffer)
{
    std::string image = test_image(0x300000 + 4096, 7);
    EXPECT_EQ(send_lz4("BOOT", image.substr(0, 0x100000), 0), 0);
    EXPECT_EQ(send_plain("BOOT", image.substr(0x100000, 0x100000), 0), 0);
    EXPECT_EQ(send_lz4("BOOT", image.substr(0x200000), 1), 0);
    EXPECT_EQ(finish(), 0);
    std::vector<piece> got = pieces();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].from_bigbuf);
    EXPECT_EQ(got[0].last, 1);
    EXPECT_EQ(got[0].data, image);
    EXPECT_EQ(qf_tarq_get_session()->bigbuf_busy, 0);
}

TEST_F(Pipeline, SecondGatheredImageWaitsForTheFirstToBeWritten)
{
    std::string first = test_image(0x200000, 8);
    std::string second = test_image(0x200000, 9);
    set_gate(false);
    EXPECT_EQ(send_plain("BOOT", first, 1), 0);
    {
        std::unique_lock<std::mutex> lk(g_lock);
        g_cv.wait(lk, [] { return g_calls_blocked > 0; });
    }
    // The writer holds the first image; the second one's parts must not overwrite it.
    EXPECT_EQ(send_plain("BOOT", second.substr(0, 0x100000), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_gate(true);
    EXPECT_EQ(send_plain("BOOT", second.substr(0x100000), 1), 0);
    EXPECT_EQ(finish(), 0);
    std::vector<piece> got = pieces();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, first);
    EXPECT_EQ(got[1].data, second);
}

// The expansion alone, into an output of exactly the part's size (a write past it is
// caught under ASan): what it gives, and the negative value it reports on a refusal.
TEST(CdExpandPart, ExactOutputAndNegativeErrorValues)
{
    std::string image = test_image(0x280000, 5);
    std::string good = make_lz4_part(image);
    std::string stored_over;
    put_le32(stored_over, 0x80000000u | 0x100000u);
    stored_over += image.substr(0, 0x1000);
    struct {
        const char *what;
        std::string bytes;
        uint32_t part_size;
        int last;
        int want;   // 0, the error value, or 1 for any negative value
    } cases[] = {
        {"2.5 MiB last part", good, 0x280000, 1, 0},
        {"2.5 MiB part that is not the last", good, 0x280000, 0, 1},
        {"16 stored bytes", std::string("\x10\0\0\x80", 4) + image.substr(0, 16), 16, 1, 0},
        {"stored chunk beyond the bytes", stored_over, 0x100000, 1, -0x100000},
        {"no bytes", "", 0x1000, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> in(c.bytes.begin(), c.bytes.end());
        std::vector<unsigned char> out(c.part_size);
        v3_smp_request req = {};
        strcpy(req.name, "RAW");
        req.buffer = in.data();
        req.length = (uint32_t)in.size();
        req.last = c.last;
        req.compressed = 1;
        req.part_size = c.part_size;
        uint32_t size = 0;
        int r = cd_expand_part(&req, out.data(), (uint32_t)out.size(), &size);
        if (c.want != 0) {
            EXPECT_LT(r, 0);
            if (c.want < 0) {
                EXPECT_EQ(r, c.want);
            }
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(size, c.part_size);
        EXPECT_EQ(std::string(out.begin(), out.end()), image.substr(0, c.part_size));
    }
}

// ---- failures ---------------------------------------------------------------------------

// A compressed part spoilt in one way; each must fail the session, write nothing of
// the bad part, and leave the next session working.
TEST_F(Pipeline, BadChunksFailTheSessionAndTheNextOneWorks)
{
    std::string image = test_image(0x200000, 3);
    std::string good = make_lz4_part(image);
    std::string corrupt = good;
    corrupt[4] = 0x0F;  // first sequence: no literals, a match reaching before the output
    corrupt[5] = (char)0xFF;
    corrupt[6] = (char)0xFF;
    std::string short_block = make_chunk(image.substr(0, 0x80000), chunk_kind::lz4) +
                              make_chunk(image.substr(0x100000), chunk_kind::lz4);
    std::string stored_over;
    put_le32(stored_over, 0x80000000u | 0x100000u);
    stored_over += image.substr(0, 0x1000);  // promises a MiB, carries 4 KiB
    std::string stored_big = make_chunk(image.substr(0, 0x100000), chunk_kind::stored) +
                             make_chunk(image.substr(0, 0x100000) + "x", chunk_kind::stored);
    std::string header_cut = good.substr(0, good.size() - 1);
    std::string one_chunk = make_chunk(image.substr(0, 0x100000), chunk_kind::lz4);

    struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"corrupt LZ4 block", corrupt},
        {"LZ4 block short of its MiB", short_block},
        {"stored chunk beyond the data", stored_over},
        {"stored chunk overruns the part", stored_big},
        {"LZ4 block beyond the data", header_cut},
        {"chunk headers missing", one_chunk},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send("RAW", c.bytes, (uint32_t)image.size(), 1, 1), 0);
        EXPECT_LT(finish(), 0);
        EXPECT_TRUE(pieces().empty());
        expect_next_session_works();
        new_session();
    }
}

TEST_F(Pipeline, PartOfAnotherPartitionInsideAGatheredImageIsRefused)
{
    std::string image = test_image(0x100000, 4);
    EXPECT_EQ(send_plain("BOOT", image, 0), 0);
    EXPECT_EQ(send_plain("RAW", image, 1), 0);
    EXPECT_LT(finish(), 0);
    EXPECT_TRUE(pieces().empty());
    expect_next_session_works();
}

TEST_F(Pipeline, WriteFailureReachesTheToolAtALaterPartAndSlotsComeBack)
{
    std::string image = test_image(0x100000, 6);
    g_fail_at = 1;
    EXPECT_EQ(send_plain("RAW", image, 0), 0);
    EXPECT_EQ(send_plain("RAW", image, 0), 0);  // written and failed
    wait_idle();
    EXPECT_EQ(send_plain("RAW", image, 0), 0);  // its forward meets the error
    wait_idle();
    EXPECT_EQ(send_plain("RAW", image, 0), -1); // the tool is told here
    for (int i = 0; i < 6; i++)                 // a stage that failed still takes parts
        EXPECT_EQ(send_plain("RAW", image, i == 5), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(pieces().size(), 2u);
    expect_next_session_works();
}

TEST_F(Pipeline, WriteFailureOfTheLastPartIsFoundByTheEndOfSessionWait)
{
    g_fail_at = 0;
    EXPECT_EQ(send_plain("RAW", test_image(4096, 2), 1), 0);
    EXPECT_EQ(cd_notify_download_complete(), 0);
    EXPECT_EQ(qf_notify_download_complete(), -1);
    expect_next_session_works();
}

// The connection ends before the tool heard of a failure: a write the flash stage
// refused, or a part the decompression stage could not expand. The next connection's
// end-of-session wait (103/0) reports it, once.
TEST_F(Pipeline, AnUnreportedFailureReachesTheNextSession)
{
    std::string image = test_image(0x100000, 15);
    struct {
        const char *what;
        std::string bytes;
        int compressed;
    } cases[] = {
        {"write refused", image, 0},
        {"chunk headers missing", make_lz4_part(image).substr(0, 8), 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_fail_at = 0;
        EXPECT_EQ(send("RAW", c.bytes, (uint32_t)image.size(), 1, c.compressed), 0);
        wait_idle();
        new_session();
        EXPECT_LT(finish(), 0);
        expect_next_session_works();
    }
}

TEST_F(Pipeline, FailedGatheredImageFreesTheBigBuffer)
{
    std::string image = test_image(0x100000, 11);
    g_fail_at = 0;
    EXPECT_EQ(send_plain("BOOT", image, 1), 0);
    EXPECT_LT(finish(), 0);  // may come before the worker is done with the image
    wait_idle();
    EXPECT_EQ(qf_tarq_get_session()->bigbuf_busy, 0);
    new_session();
    EXPECT_EQ(send_lz4("BOOT", image, 1), 0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(written("BOOT"), image);
}

TEST_F(Pipeline, ALaterConnectionKeepsTheStagesAndResetsTheWriter)
{
    int resets = g_resets;
    testing::internal::CaptureStdout();
    new_session();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("fallback to normal download"), std::string::npos) << out;
    EXPECT_EQ(qf_tarq_get_session()->fallback_mode, 0);
    EXPECT_EQ(g_resets, resets + 1);
}

// The stages are registered already, so a later connection asks for no slot buffers:
// one that could not be had leaves the pipeline in use.
TEST_F(Pipeline, ALaterConnectionAllocatesNoSlotsAndStaysOffTheDirectPath)
{
    int allocs = g_slot_allocs;
    g_refuse_slots = true;
    new_session();
    g_refuse_slots = false;
    EXPECT_EQ(g_slot_allocs, allocs);
    EXPECT_EQ(qf_tarq_get_session()->fallback_mode, 0);
    expect_next_session_works();
}

// A new download (100/0) in the middle of a gathered image: the next image of the same
// partition is gathered from its own start, not behind the dropped part.
TEST_F(Pipeline, NewDownloadDropsAPartlyGatheredImage)
{
    std::string stale = test_image(0x100000, 13);
    std::string image = test_image(0x200000, 14);
    EXPECT_EQ(send_plain("BOOT", stale, 0), 0);
    qf_smp_reset_writer();
    EXPECT_EQ(send_plain("BOOT", image.substr(0, 0x100000), 0), 0);
    EXPECT_EQ(send_lz4("BOOT", image.substr(0x100000), 1), 0);
    EXPECT_EQ(finish(), 0);
    std::vector<piece> got = pieces();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, image);
}

// A new download (100/0) drops the writer's image from the main thread: only once the
// flash worker has left the writer and both stages are empty.
TEST_F(Pipeline, WriterResetWaitsForTheStagesToEmpty)
{
    std::string image = test_image(0x100000, 12);
    set_gate(false);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_calls_blocked = 0;
    }
    EXPECT_EQ(send_lz4("RAW", image, 1), 0);
    {
        std::unique_lock<std::mutex> lk(g_lock);
        g_cv.wait(lk, [] { return g_calls_blocked > 0; });
    }
    int resets = g_resets;
    std::thread reset([] { qf_smp_reset_writer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_gate(true);
    reset.join();
    std::lock_guard<std::mutex> lk(g_lock);
    EXPECT_EQ(g_resets, resets + 1);
    EXPECT_EQ(g_pieces_at_reset, 1u);
}
