// eMMC access and the boot-parameter word, on the emulated image file and (as root) on
// the same image attached to a loop device with its partitions.
#include "qf_emmc.h"
#include "qf_flash.h"
#include "qf_param.h"
#include "qf_pit.h"

#include "watch_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <platform/plat_props.h>

namespace {

struct part { const char *node; uint32_t first; uint32_t count; };

// The emulated layout's partition nodes (tools/watch.d/20-emmc.sh).
const part k_nodes[] = {
    {"/dev/block/bota", 14336, 16384},
    {"/dev/block/param", 47104, 2048},
    {"/dev/block/steady", 49152, 2048},
    {"/dev/block/debug", 51200, 8192},
};
const uint32_t k_disk_sectors = 512u * 2048u;

class Storage : public ::testing::TestWithParam<bool> {
protected:
    watch::emu w;
    void SetUp() override
    {
        if (GetParam() && !watch::is_root())
            GTEST_SKIP() << "loop devices need root";
        ASSERT_TRUE(w.build(GetParam()));
    }
    void TearDown() override { w.destroy(); }

    std::vector<unsigned char> disk_at(uint64_t off, size_t len) { return watch::read_file_at(w.disk, off, len); }
};

std::vector<unsigned char> pattern(size_t len, unsigned seed)
{
    std::vector<unsigned char> v(len);
    for (size_t i = 0; i < len; i++)
        v[i] = (unsigned char)(i * 31 + seed + (i >> 8));
    return v;
}

TEST_P(Storage, ReadsThePitAtSector34AndTheDeviceSize)
{
    unsigned char buf[8192];
    ASSERT_EQ(sizeof(buf), qf_emmc_read(buf, 34, sizeof(buf)));
    std::vector<unsigned char> want = disk_at(0x4400, sizeof(buf));
    ASSERT_EQ(want.size(), sizeof(buf));
    EXPECT_EQ(0, memcmp(buf, want.data(), sizeof(buf)));
    EXPECT_EQ(0x12349876u, buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24);
    EXPECT_EQ((int64_t)k_disk_sectors, qf_emmc_get_blksize());
}

TEST_P(Storage, PartitionNodesShowTheirRegionOfTheDisk)
{
    for (const part &p : k_nodes) {
        SCOPED_TRACE(p.node);
        uint64_t size = (uint64_t)p.count * 512;
        std::vector<unsigned char> data = pattern(3000, p.first);
        ASSERT_EQ(data.size(), qf_emmc_size_write(p.node, data.data(), 0x1234, data.size()));
        std::vector<unsigned char> full(0x1234 + data.size());
        ASSERT_EQ(full.size(), qf_emmc_read(full.data(), p.first, full.size()));
        EXPECT_EQ(0, memcmp(full.data() + 0x1234, data.data(), data.size()));

        std::vector<unsigned char> back(data.size());
        ASSERT_EQ(back.size(), qf_emmc_size_read(p.node, back.data(), 0x1234, back.size()));
        EXPECT_EQ(data, back);

        // The node ends where the partition ends: transfers are cut there.
        unsigned char tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(4u, qf_emmc_size_write(p.node, tail, (uint32_t)(size - 4), sizeof(tail)));
        EXPECT_EQ(4u, qf_emmc_size_read(p.node, back.data(), (uint32_t)(size - 4), 8));
        EXPECT_EQ(0u, qf_emmc_size_read(p.node, back.data(), (uint32_t)size, 8));
        std::vector<unsigned char> next = disk_at((uint64_t)(p.first + p.count) * 512, 4);
        EXPECT_EQ(std::vector<unsigned char>(4, 0), next) << "wrote past the partition";
    }
}

TEST_P(Storage, WritesNeverGrowTheDiskAndMissingNodesFailToOpen)
{
    unsigned char buf[1024];
    memset(buf, 0xA5, sizeof(buf));
    EXPECT_EQ(512u, qf_emmc_write(buf, k_disk_sectors - 1, sizeof(buf)));
    EXPECT_EQ(0u, qf_emmc_write(buf, k_disk_sectors, sizeof(buf)));
    EXPECT_EQ((int64_t)k_disk_sectors, qf_emmc_get_blksize());

    testing::internal::CaptureStdout();
    EXPECT_EQ(0u, qf_emmc_size_write("/dev/block/nothere", buf, 0, sizeof(buf)));
    EXPECT_EQ(0u, qf_emmc_size_read("/dev/block/nothere", buf, 0, sizeof(buf)));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              log.find("qf_emmc_size_write: Failed to open /dev/block/nothere: No such file or directory (2)\n"));
    EXPECT_NE(std::string::npos, log.find("[E]  * qf_emmc_size_read: Failed to open /dev/block/nothere"));
    struct stat st;
    EXPECT_NE(0, lstat((w.root + "/dev/block/nothere").c_str(), &st));
}

TEST_P(Storage, EraseDiscardsExactlyTheRange)
{
    const uint32_t first = 299008 + 100;  // inside USERDATA
    std::vector<unsigned char> data = pattern(8 * 512, 7);
    ASSERT_EQ(data.size(), qf_emmc_write(data.data(), first - 2, data.size()));
    EXPECT_EQ(0, qf_emmc_erase(first, 4));
    std::vector<unsigned char> back = disk_at((uint64_t)(first - 2) * 512, data.size());
    ASSERT_EQ(data.size(), back.size());
    EXPECT_EQ(0, memcmp(back.data(), data.data(), 1024));
    EXPECT_EQ(std::vector<unsigned char>(2048, 0), std::vector<unsigned char>(back.begin() + 1024, back.begin() + 3072));
    EXPECT_EQ(0, memcmp(back.data() + 3072, data.data() + 3072, 1024));

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_emmc_erase(k_disk_sectors - 1, 2));
    EXPECT_EQ(-1, qf_emmc_erase(first, 0));  // the device refuses an empty range
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("qf_emmc_erase: Failed to ioctl /dev/block/mmcblk0: "));
}

TEST_P(Storage, ParamWordBytesAreSetInPlace)
{
    const uint32_t offset = 4096;
    plat_prop_set(QF_PARAM_OFFSET_PROP, "4096");
    const unsigned char before[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(4u, qf_emmc_size_write(QF_PARAM_NODE, before, offset, 4));

    EXPECT_EQ(0, qf_set_param_env(0, 0x108));  // only the low 8 bits are stored
    EXPECT_EQ(0, qf_set_param_env(8, 1));
    EXPECT_EQ(0, qf_set_param_env(16, 1));
    EXPECT_EQ(0, qf_set_param_env(16, 1));
    unsigned char word[6] = {0};
    ASSERT_EQ(6u, qf_emmc_size_read(QF_PARAM_NODE, word, offset - 1, 6));
    const unsigned char want[6] = {0, 0x08, 0x01, 0x01, 0x44, 0};
    EXPECT_EQ(0, memcmp(want, word, 6));
    EXPECT_EQ(8, qf_get_param_env(0));
    EXPECT_EQ(1, qf_get_param_env(16));
    EXPECT_EQ(0x44, qf_get_param_env(24));
}

TEST_P(Storage, ParamWordFailuresChangeNothing)
{
    testing::internal::CaptureStdout();
    plat_prop_set(QF_PARAM_OFFSET_PROP, "");
    EXPECT_EQ(-1, qf_set_param_env(16, 1));
    EXPECT_EQ(0, qf_get_param_env(16));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Not Support write boot param (ro.boot.qf.param.offset)\n"));

    // A word cut by the partition's end is never written back.
    const uint32_t size = 2048 * 512;
    const unsigned char tail[2] = {0x5A, 0x5A};
    ASSERT_EQ(2u, qf_emmc_size_write(QF_PARAM_NODE, tail, size - 2, 2));
    plat_prop_set(QF_PARAM_OFFSET_PROP, std::to_string(size - 2).c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_set_param_env(0, 1));
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("getBootParam: faile to get boot param\n"));
    unsigned char back[2] = {0};
    ASSERT_EQ(2u, qf_emmc_size_read(QF_PARAM_NODE, back, size - 2, 2));
    EXPECT_EQ(0, memcmp(tail, back, 2));
}

INSTANTIATE_TEST_SUITE_P(Backends, Storage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Loop" : "File"; });

// A failed write-back of the word is a failure: the param node is a read-only loop.
TEST(ParamWord, FailedWriteBackFails)
{
    if (!watch::is_root())
        GTEST_SKIP() << "read-only loop devices need root";
    watch::emu w;
    ASSERT_TRUE(w.build(false));
    std::string img = w.image_root + "/dev/block/mmcblk0";
    std::string ro = watch::sh_out("losetup -r --find --show -o " + std::to_string(47104ull * 512) +
                                   " --sizelimit " + std::to_string(2048ull * 512) + " " + img);
    ASSERT_FALSE(ro.empty());
    std::string node = w.root + "/dev/block/param";
    EXPECT_EQ(0, symlink(ro.c_str(), node.c_str()));
    plat_prop_set(QF_PARAM_OFFSET_PROP, "4096");
    testing::internal::CaptureStdout();
    int rc = qf_set_param_env(16, 1);
    std::string log = testing::internal::GetCapturedStdout();
    watch::sh("losetup -d " + ro);
    w.destroy();
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, log.find("setBootParam: faile to get boot param\n"));
}

// The eMMC as a loop device over its image on a tmpfs with 4 MiB free: a write lands
// in the kernel's cache and fails only when the cache is written out to the tmpfs.
class FullDevice : public ::testing::Test {
protected:
    watch::emu w;
    std::string mnt;    // the tmpfs holding the image
    std::string loop;
    bool mounted = false;

    void SetUp() override
    {
        if (!watch::is_root())
            GTEST_SKIP() << "tmpfs mounts and loop devices need root";
        ASSERT_TRUE(w.build(false));
        mnt = watch::make_temp_dir("airflash_full");
        ASSERT_FALSE(mnt.empty());
        std::string img = w.image_root + "/dev/block/mmcblk0";
        std::string size = "$(($(du -B1 " + img + " | cut -f1) + 4194304))";
        if (watch::sh("mount -t tmpfs -o size=" + size + " tmpfs " + mnt) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs";
        mounted = true;
        ASSERT_EQ(0, watch::sh("cp --sparse=always " + img + " " + mnt + "/emmc.img"));
        loop = watch::sh_out("losetup -f --show " + mnt + "/emmc.img");
        if (loop.empty())
            GTEST_SKIP() << "cannot make a loop device";
        ASSERT_EQ(0, unlink(img.c_str()));
        ASSERT_EQ(0, symlink(loop.c_str(), img.c_str()));
    }
    void TearDown() override
    {
        if (!loop.empty())
            watch::sh("losetup -d " + loop);
        if (mounted)
            watch::sh("umount " + mnt);
        if (!mnt.empty())
            rmdir(mnt.c_str());
        w.destroy();
    }
};

bool names_the_device_error(const std::string &log, const std::string &head)
{
    return log.find(head + "Input/output error (5)\n") != std::string::npos ||
           log.find(head + "No space left on device (28)\n") != std::string::npos;
}

// A write larger than the room fails in its own call, with the device's error; once
// a discard has made room again, a write that fits is on the tmpfs and the earlier
// error fails no later write.
TEST_F(FullDevice, WritesTheDeviceCannotHoldFailInTheirOwnCall)
{
    const uint32_t userdata = 299008, bota = 14336;
    const std::vector<unsigned char> big = pattern(8u << 20, 1), small = pattern(4096, 2);
    const size_t n = big.size();
    struct {
        const char *what;
        uint32_t first;  // the sectors written, discarded afterwards
        std::function<bool()> fails;
        const char *head;
    } cases[] = {
        {"sector write", userdata, [&] { return qf_emmc_write(big.data(), userdata, n) == 0; },
         "qf_emmc_write: Failed to fdatasync 299008: "},
        {"partition node write", bota,
         [&] { return qf_emmc_size_write("/dev/block/bota", big.data(), 0, n) == 0; },
         "qf_emmc_size_write: Failed to fdatasync 0: "},
        {"cached writes, then the sync",  userdata,
         [&] {
             return qf_emmc_write_cached(big.data(), userdata, n / 2) == n / 2 &&
                    qf_emmc_write_cached(big.data() + n / 2, userdata + n / 1024, n / 2) == n / 2 &&
                    qf_emmc_sync() == -1;
         },
         "qf_emmc_sync: Failed to fdatasync /dev/block/mmcblk0: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c.fails());
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(names_the_device_error(log, c.head)) << log;

        ASSERT_EQ(0, qf_emmc_erase(c.first, (uint32_t)(n / 512)));
        EXPECT_EQ(small.size(), qf_emmc_write(small.data(), c.first, small.size()));
        EXPECT_EQ(0, qf_emmc_sync());
        EXPECT_EQ(small, watch::read_file_at(mnt + "/emmc.img", (uint64_t)c.first * 512, small.size()));
    }
}

// An 8 GiB watch: the partition nodes, then MID from 2 GiB + 1 MiB and HIGH from
// 4 GiB + 1 MiB (sizes in KiB, the first partition at 1 MiB).
const char k_far_layout[] = R"(
1 PARAM    param.bin    0 1024    -
2 BOTA     bota.bin     0 1024    -
3 STEADY   steady.bin   0 1024    -
4 DEBUG    debug.img    0 1024    -
5 LOW      low.bin      0 2093056 -
6 MID      mid.bin      0 2097152 -
7 HIGH     high.bin     0 1024    -
8 USERDATA userdata.img 0 0       remained
)";
const uint64_t k_param_byte = 2048ull * 512;

struct byte_range { uint64_t start, len; };

// Every non-zero byte of the sparse file's data extents, by offset, outside `skip`.
std::map<uint64_t, unsigned char> nonzero_outside(const std::string &path, const std::vector<byte_range> &skip)
{
    std::map<uint64_t, unsigned char> out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    off_t at = 0;
    std::vector<unsigned char> buf(1 << 16);
    while ((at = lseek(fd, at, SEEK_DATA)) >= 0) {
        off_t end = lseek(fd, at, SEEK_HOLE);
        for (; at < end;) {
            size_t n = (size_t)std::min<off_t>(end - at, (off_t)buf.size());
            ssize_t got = pread(fd, buf.data(), n, at);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; i++) {
                uint64_t pos = (uint64_t)at + (uint64_t)i;
                bool skipped = false;
                for (const byte_range &r : skip)
                    skipped = skipped || (pos >= r.start && pos < r.start + r.len);
                if (buf[(size_t)i] != 0 && !skipped)
                    out[pos] = buf[(size_t)i];
            }
            at += got;
        }
    }
    close(fd);
    return out;
}

class FarStorage : public ::testing::TestWithParam<bool> {
protected:
    watch::emu w;
    std::string image;  // the sparse file behind the eMMC, also with a loop device
    std::map<uint64_t, unsigned char> before;
    std::vector<byte_range> written;

    void SetUp() override
    {
        if (GetParam() && !watch::is_root())
            GTEST_SKIP() << "loop devices need root";
        setenv("WATCH_EMMC_SIZE_MIB", "8192", 1);
        setenv("WATCH_EMMC_LAYOUT", k_far_layout, 1);
        bool built = w.build(GetParam());
        unsetenv("WATCH_EMMC_SIZE_MIB");
        unsetenv("WATCH_EMMC_LAYOUT");
        ASSERT_TRUE(built);
        image = w.image_root + "/dev/block/mmcblk0";
        ASSERT_EQ(0x1000000, qf_emmc_get_blksize());
        written.push_back({k_param_byte, 1024 * 1024});  // the download marker may change
        before = nonzero_outside(image, {});
    }
    void TearDown() override
    {
        qf_flash_reset();
        w.destroy();
    }

    // No byte of the file changed outside the ranges written (through a loop device the
    // writes are flushed to the file first).
    void expect_nowhere_else()
    {
        if (!w.loopdev.empty()) {
            int fd = open(w.loopdev.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(0, fsync(fd));
            close(fd);
        }
        std::map<uint64_t, unsigned char> want;
        for (const auto &b : before) {
            bool skipped = false;
            for (const byte_range &r : written)
                skipped = skipped || (b.first >= r.start && b.first < r.start + r.len);
            if (!skipped)
                want.insert(b);
        }
        EXPECT_TRUE(want == nonzero_outside(image, written)) << "bytes changed outside the writes";
    }
};

// Sectors past 2 GiB and 4 GiB are reached at their own byte offsets.
TEST_P(FarStorage, SectorWritesLandAtTheirByteOffsets)
{
    struct {
        uint32_t sector;
        uint64_t byte;
    } cases[] = {
        {0x400010, 0x80002000ull},   // 2 GiB + 8 KiB
        {0x800010, 0x100002000ull},  // 4 GiB + 8 KiB
        {0xFFFFF8, 0x1FFFFF000ull},  // the last 4 KiB of the device
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sector);
        std::vector<unsigned char> data = pattern(4096, c.sector);
        ASSERT_EQ(data.size(), qf_emmc_write(data.data(), c.sector, data.size()));
        std::vector<unsigned char> back(data.size());
        EXPECT_EQ(back.size(), qf_emmc_read(back.data(), c.sector, back.size()));
        EXPECT_EQ(data, back);
        EXPECT_EQ(data, watch::read_file_at(w.disk, c.byte, data.size()));
        written.push_back({c.byte, data.size()});
    }
    expect_nowhere_else();
}

// The image writer's raw route past 2 GiB and past 4 GiB, the second image in pieces.
TEST_P(FarStorage, ImagesLandInTheirPartitions)
{
    ASSERT_EQ(0, qf_pit_init());
    std::vector<unsigned char> mid = pattern(8192, 3), high = pattern(3 * 4096, 5);
    EXPECT_EQ(0, flash_binary("MID", mid.data(), (uint32_t)mid.size(), 1));
    for (size_t at = 0; at < high.size(); at += 4096)
        EXPECT_EQ(0, flash_binary("HIGH", high.data() + at, 4096, at + 4096 == high.size()));
    EXPECT_EQ(mid, watch::read_file_at(w.disk, 0x80100000ull, mid.size()));
    EXPECT_EQ(high, watch::read_file_at(w.disk, 0x100100000ull, high.size()));
    written.push_back({0x80100000ull, mid.size()});
    written.push_back({0x100100000ull, high.size()});
    expect_nowhere_else();
}

INSTANTIATE_TEST_SUITE_P(Backends, FarStorage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Loop" : "File"; });

// Sector numbers beyond 4 GiB are positioned in 64 bits; a file at a node's own path
// goes before the partition of that name.
TEST(EmmcFile, FarSectorsAndNodeFiles)
{
    std::string dir = watch::make_temp_dir("airflash_far");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, watch::sh("mkdir -p " + dir + "/dev/block && truncate -s 5G " + dir + "/dev/block/mmcblk0"));
    setenv("AIRFLASH_ROOT", dir.c_str(), 1);
    const unsigned char mark[4] = {'F', 'A', 'R', '!'};
    const uint32_t sector = 0x800000 + 3;
    EXPECT_EQ(4u, qf_emmc_write(mark, sector, 4));
    EXPECT_EQ(std::vector<unsigned char>(mark, mark + 4),
              watch::read_file_at(dir + "/dev/block/mmcblk0", (uint64_t)sector * 512, 4));
    EXPECT_EQ(std::vector<unsigned char>(4, 0), watch::read_file_at(dir + "/dev/block/mmcblk0", 3 * 512, 4));

    const char node_text[] = "node file";
    ASSERT_TRUE(watch::write_file(dir + "/dev/block/steady", node_text, sizeof(node_text)));
    char back[sizeof(node_text)] = {0};
    EXPECT_EQ(sizeof(back), qf_emmc_size_read("/dev/block/steady", back, 0, sizeof(back)));
    EXPECT_STREQ(node_text, back);
    // No GPT in this image: a node without its own file is missing.
    EXPECT_EQ(0u, qf_emmc_size_read("/dev/block/bota", back, 0, 4));

    // A sector count past 32 bits is the size where unsigned long holds it, else refused.
    ASSERT_EQ(0, watch::sh("truncate -s " + std::to_string((1ull << 41) + 512) + " " + dir + "/dev/block/mmcblk0"));
    testing::internal::CaptureStdout();
    int64_t sectors = qf_emmc_get_blksize();
    std::string log = testing::internal::GetCapturedStdout();
    if (sizeof(unsigned long) < 8) {
        EXPECT_EQ(-1, sectors);
        EXPECT_NE(std::string::npos, log.find("qf_emmc_get_blksize: Failed to ioctl /dev/block/mmcblk0: "));
    } else {
        EXPECT_EQ((int64_t)(1ull << 32) + 1, sectors);
    }
    watch::sh("rm -rf " + dir);
}

}  // namespace
