// Upload protocol: the dump table's checks at start-up, the command table, and the
// frames of a region, read back from the other end of a socket pair.
#include "qv_kmu.h"
#include "tcp_pair.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

namespace {

const uint64_t kMapSize = 0x3C00000;

// Packs the table by hand at the byte offsets of the layout (little-endian host).
class DumpTable {
  public:
    explicit DumpTable(const std::string &path) : path_(path) {}

    bool create(uint32_t magic, uint32_t version, int32_t count)
    {
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd_ < 0 || ftruncate(fd_, (off_t)kMapSize) != 0)
            return false;
        return put(0, &magic, 4) && put(4, &version, 4) && put(8, &count, 4) &&
               put(56, "QW-7000", 7);
    }

    bool region(int i, uint32_t id, const char *name, uint64_t start, uint64_t end,
                uint64_t offset, uint64_t size)
    {
        uint64_t rec = 56 + 16 + 40 * (uint64_t)i;
        uint64_t ent = 5192 + 16 * (uint64_t)i;
        return put(rec, &id, 4) && put(rec + 4, name, strlen(name)) && put(rec + 24, &start, 8) &&
               put(rec + 32, &end, 8) && put(ent, &offset, 8) && put(ent + 8, &size, 8);
    }

    // Random bytes at [offset, offset + len) of the memory file.
    bool fill(uint64_t offset, size_t len, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::string bytes(len, '\0');
        for (char &c : bytes)
            c = (char)(rng() & 0xFF);
        return put(offset, bytes.data(), len);
    }

    std::string slice(uint64_t offset, size_t len) const
    {
        std::string out(len, '\0');
        ssize_t n = pread(fd_, &out[0], len, (off_t)offset);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }

    ~DumpTable()
    {
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    bool put(uint64_t offset, const void *data, size_t len)
    {
        return pwrite(fd_, data, len, (off_t)offset) == (ssize_t)len;
    }

    std::string path_;
    int fd_ = -1;
};

struct cmd_result {
    int ret;
    std::string stream;  // every byte the service sent
};

// Runs one command with the core's socket on the device end of a loopback pair;
// reads the peer end until the device's side is shut after the handler returned.
cmd_result run_cmd(const std::string &bytes)
{
    cmd_result r = {-100, ""};
    tcp_pair pair;
    if (!pair.open())
        return r;
    std::thread service([&] {
        char cmd[QV_KMU_CMD_SIZE] = {0};
        memcpy(cmd, bytes.data(), bytes.size() < sizeof(cmd) ? bytes.size() : sizeof(cmd));
        r.ret = qv_kmu_handle_cmd(cmd);
        shutdown(pair.device, SHUT_WR);
    });
    char buf[65536];
    ssize_t n;
    while ((n = recv(pair.peer, buf, sizeof(buf), 0)) > 0)
        r.stream.append(buf, (size_t)n);
    service.join();
    return r;
}

std::string dxfer(uint32_t index)
{
    std::string cmd = "DxFeR";
    cmd.append((const char *)&index, 4);
    return cmd;
}

// Splits frames off the stream until `total` payload bytes are in; the rest must be
// the short ack. Returns the payload; the frame sizes go to `sizes`.
std::string unframe(const std::string &stream, size_t total, std::string *sizes)
{
    std::string payload;
    size_t at = 0;
    while (payload.size() < total && at + 4 <= stream.size()) {
        uint32_t len;
        memcpy(&len, stream.data() + at, 4);
        at += 4;
        *sizes += std::to_string(len) + " ";
        if (len > QV_KMU_XFER_SIZE || at + len > stream.size())
            return "bad frame";
        payload.append(stream, at, len);
        at += len;
    }
    *sizes += "ack:" + (stream.size() - at == 4 && stream.compare(at, 4, std::string(4, '\0')) == 0
                            ? std::string("ok")
                            : std::to_string(stream.size() - at));
    return payload;
}

class QvKmu : public TempRootTest {
  protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        ASSERT_EQ(0, mkdir((std::string(root) + "/dev").c_str(), 0755));
        table_ = new DumpTable(std::string(root) + "/dev/qdrvx");
    }

    void TearDown() override
    {
        qv_kmu_release();
        delete table_;
        TempRootTest::TearDown();
    }

    DumpTable *table_ = nullptr;
};

TEST_F(QvKmu, StartUpChecksTheTable)
{
    struct {
        const char *what;
        uint32_t magic;
        int32_t count;
        int want;
    } cases[] = {
        {"magic", 0x4B4D5545, 1, -1},
        {"count 129", QV_KMU_MAGIC, 129, -1},
        {"negative count", QV_KMU_MAGIC, -1, -1},
        {"count 128", QV_KMU_MAGIC, 128, 0},
        {"count 0", QV_KMU_MAGIC, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(table_->create(c.magic, 1, c.count));
        EXPECT_EQ(c.want, qv_kmu_init()) << c.what;
        qv_kmu_release();
    }
    unlink((std::string(root) + "/dev/qdrvx").c_str());
    EXPECT_EQ(-1, qv_kmu_init()) << "no node";
}

TEST_F(QvKmu, CommandTable)
{
    ASSERT_TRUE(table_->create(QV_KMU_MAGIC, 1, 2));
    ASSERT_TRUE(table_->region(0, 7, "KLOG", 0x80000000, 0x8000000F, 0x10000, 0xF));
    ASSERT_TRUE(table_->region(1, 8, "LAST", 0x90000000, 0x9000000F, 0x20000, 0xF));
    ASSERT_TRUE(table_->fill(0x10000, 16, 1));
    ASSERT_EQ(0, qv_kmu_init());

    const std::string ack(4, '\0');
    std::string probe_frame("\x10\x14\x00\x00", 4);  // 5136
    probe_frame += table_->slice(56, 5136);
    std::string dump0("\x10\x00\x00\x00", 4);
    dump0 += table_->slice(0x10000, 16) + ack;
    struct {
        std::string cmd;
        int ret;
        std::string stream;
    } cases[] = {
        {"PrEaMbLe", 0, ack},
        {"PrEaMbLe and more", 0, ack},  // only the word is compared
        {"preamble", -1, ""},
        {"PREAMBLE", -1, ""},
        {"PrObE", 0, probe_frame},
        {dxfer(0), 0, dump0},
        {dxfer(2), -1, ""},  // index equal to the count
        {dxfer(0xFFFFFFFFu), -1, ""},
        {"AcKnOwLeDgMeNt", 0, ""},
        {"PoStAmBlE", 0, ""},
        {"", -1, ""},
        {"PwRbT", 1, ""},
    };
    for (const auto &c : cases) {
        cmd_result r = run_cmd(c.cmd);
        EXPECT_EQ(c.ret, r.ret) << c.cmd;
        EXPECT_TRUE(c.stream == r.stream) << c.cmd << ": " << r.stream.size() << " bytes";
    }
    EXPECT_EQ(-1, qv_kmu_handle_cmd(nullptr));
}

TEST_F(QvKmu, RegionFramesIncludeTheEndAndStayInsideTheMapping)
{
    struct {
        const char *what;
        uint64_t offset;
        uint64_t size;
        int ret;
        uint64_t sent;        // bytes expected from the memory file at offset
        const char *frames;
    } cases[] = {
        {"size 0x80000 ends with a 1-byte frame", 0x100000, 0x80000, 0, 0x80001, "524288 1 ack:ok"},
        {"size 0x7FFFF is one full frame", 0x200000, 0x7FFFF, 0, 0x80000, "524288 ack:ok"},
        {"size 0 is one byte", 0x300000, 0, 0, 1, "1 ack:ok"},
        {"end byte past the mapping is cut", kMapSize - 0x100, 0x100, 0, 0x100, "256 ack:ok"},
        {"size past 2^64 is cut", kMapSize - 0x10, UINT64_MAX, 0, 0x10, "16 ack:ok"},
        {"start at the mapping's end is refused", kMapSize, 0x10, -1, 0, "ack:0"},
        {"start far outside is refused", 0xFFFFFFFF00000000ull, 0x10, -1, 0, "ack:0"},
    };
    const int n = (int)(sizeof(cases) / sizeof(cases[0]));
    ASSERT_TRUE(table_->create(QV_KMU_MAGIC, 1, n));
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(table_->region(i, (uint32_t)i, "RAM", 0x80000000, 0x80000000, cases[i].offset,
                                   cases[i].size));
        if (cases[i].sent > 0) {
            ASSERT_TRUE(table_->fill(cases[i].offset, (size_t)cases[i].sent, (unsigned)i + 1));
        }
    }
    ASSERT_EQ(0, qv_kmu_init());
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].what);
        cmd_result r = run_cmd(dxfer((uint32_t)i));
        EXPECT_EQ(cases[i].ret, r.ret);
        std::string sizes;
        std::string payload = unframe(r.stream, (size_t)cases[i].sent, &sizes);
        EXPECT_EQ(cases[i].frames, sizes);
        EXPECT_TRUE(payload == table_->slice(cases[i].offset, (size_t)cases[i].sent));
    }
}

TEST_F(QvKmu, StorageRegionsByBits12To15OfTheHighWord)
{
    struct {
        uint64_t start;
        bool storage;
    } cases[] = {
        {0x0000CFFF00000000ull, false}, {0x0000D00000000000ull, true},
        {0x0000DFFF12345678ull, true},  {0x0000E00000000000ull, true},
        {0x0000EFFFFFFFFFFFull, true},  {0x0000F00000000000ull, false},
        {0x0001D00000000000ull, true},  {0x000000000000D000ull, false},
        {0xFFFF0FFF00000000ull, false}, {0x0000000080000000ull, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.storage, is_storage_dump(c.start)) << std::hex << c.start;
}

TEST_F(QvKmu, VersionTwoWithoutDebugPartitionServesTheMapping)
{
    // No eMMC in this root: the debug copy cannot be made, the table is served as v1.
    ASSERT_TRUE(table_->create(QV_KMU_MAGIC, 2, 1));
    ASSERT_TRUE(table_->region(0, 1, "DBG", 0x0000D00000000000ull, 0x0000D000000000FFull, 0x40000, 0xF));
    ASSERT_TRUE(table_->fill(0x40000, 16, 9));
    ASSERT_EQ(0, qv_kmu_init());
    cmd_result r = run_cmd(dxfer(0));
    EXPECT_EQ(0, r.ret);
    std::string sizes;
    EXPECT_TRUE(unframe(r.stream, 16, &sizes) == table_->slice(0x40000, 16));
    EXPECT_EQ("16 ack:ok", sizes);
}

// The debug copy is as large as the PIT's DEBUG partition or not made at all: a size of
// 4 GiB or more is never cut to a short copy (in a 32-bit process it cannot be
// allocated; here the 4 KiB node cannot fill it), and the table is then served as v1.
TEST_F(QvKmu, DebugCopyIsWholeOrNone)
{
    std::string debug(4096, '\0');
    for (size_t i = 0; i < debug.size(); i++)
        debug[i] = (char)(i * 13 + 5);
    write_node("/dev/block", "debug", debug);
    const std::string emmc = std::string(root) + "/dev/block/mmcblk0";
    struct {
        uint32_t sectors;
        int version;
    } cases[] = {{8, 2}, {0x800000, 1}, {0x800001, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sectors);
        ASSERT_EQ(0, test_files::sh("truncate -s 64K " + emmc + " && echo '10 DEBUG debug.img 0 2048 " +
                                    std::to_string(c.sectors) + " -' | " TEST_SOURCE_DIR "/tools/mkpit " + emmc));
        ASSERT_TRUE(table_->create(QV_KMU_MAGIC, 2, 1));
        ASSERT_TRUE(table_->region(0, 1, "DBG", 0x0000D00000000100ull, 0x0000D000000001FFull, 0x40000, 0xFF));
        ASSERT_TRUE(table_->fill(0x40000, 256, 3));
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, qv_kmu_init());
        cmd_result r = run_cmd(dxfer(0));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, r.ret);
        std::string sizes;
        std::string payload = unframe(r.stream, 256, &sizes);
        EXPECT_EQ("256 ack:ok", sizes);
        if (c.version == 2) {
            EXPECT_TRUE(payload == debug.substr(0x100, 256));
        } else {
            EXPECT_NE(std::string::npos, log.find("Store dump init failed.. version changed to v1\n"));
            EXPECT_NE(std::string::npos, log.find(sizeof(size_t) < 8 ? "Store dump buffer alloc failed\n"
                                                                      : "Store dump read failed(4096)\n"));
            EXPECT_TRUE(payload == table_->slice(0x40000, 256));
        }
        qv_kmu_release();
    }
}

}  // namespace
