// eMMC access and the boot-parameter word, on the emulated image file and (as root) on
// the same image attached to a loop device with its partitions.
#include "qf_emmc.h"
#include "qf_param.h"

#include "watch_fixture.h"

#include <sys/stat.h>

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
    watch::sh("rm -rf " + dir);
}

}  // namespace
