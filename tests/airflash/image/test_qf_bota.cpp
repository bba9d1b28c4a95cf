// BOTA staging on the emulated eMMC: records appended behind the area header, the reset
// at the start of a download, and the images that must not be staged.
#include "qf_bota.h"
#include "qf_pit.h"

#include "pit_bytes.h"
#include "watch_fixture.h"

namespace {

const uint64_t k_bota = 14336ull * 512;   // BOTA's first byte in the emulated layout
const uint32_t k_bota_sectors = 16384;

class Bota : public ::testing::Test {
protected:
    watch::emu w;
    void SetUp() override
    {
        ASSERT_TRUE(w.build(false));
        ASSERT_EQ(0, qf_pit_init());
        ASSERT_EQ(0, qf_pit_bota_info_init());
    }
    void TearDown() override
    {
        qf_pit_bota_drop();
        w.destroy();
    }
    std::vector<unsigned char> area(uint64_t off, size_t len) { return watch::read_file_at(w.disk, k_bota + off, len); }
};

std::vector<unsigned char> bytes(size_t n, unsigned char seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(seed + i * 7);
    return v;
}

TEST_F(Bota, RecordsFollowTheHeaderBackToBack)
{
    std::vector<unsigned char> one = bytes(1000, 1), two = bytes(350, 9);
    EXPECT_EQ(0, make_bota_binary("sboot.bin", 4096, one.data(), 1000, 1));
    const char long_name[] = "a_file_name_that_is_longer_than_thirty_one";
    EXPECT_EQ(0, make_bota_binary(long_name, 2048, two.data(), 100, 0));
    EXPECT_EQ(0, make_bota_binary(long_name, 2048, two.data() + 100, 200, 0));
    EXPECT_EQ(0, make_bota_binary(long_name, 2048, two.data() + 300, 50, 1));

    std::vector<unsigned char> a = area(0, 8 + 36 + 1000 + 36 + 350 + 4);
    EXPECT_EQ(0xBB5574AAu, pitb::get32(a, 0));
    EXPECT_EQ(2u, pitb::get32(a, 4));
    EXPECT_EQ("sboot.bin", std::string((const char *)&a[8]));
    EXPECT_EQ(std::vector<unsigned char>(23, 0), std::vector<unsigned char>(a.begin() + 8 + 9, a.begin() + 8 + 32));
    EXPECT_EQ(1000u, pitb::get32(a, 8 + 32));
    EXPECT_EQ(one, std::vector<unsigned char>(a.begin() + 44, a.begin() + 1044));
    const size_t r2 = 1044;
    EXPECT_EQ(std::string(long_name, 31), std::string((const char *)&a[r2], strnlen((const char *)&a[r2], 32)));
    EXPECT_EQ(350u, pitb::get32(a, r2 + 32));
    EXPECT_EQ(two, std::vector<unsigned char>(a.begin() + r2 + 36, a.begin() + r2 + 36 + 350));
    EXPECT_EQ(std::vector<unsigned char>(4, 0), std::vector<unsigned char>(a.end() - 4, a.end()));
}

TEST_F(Bota, AResetDiscardsRecordsAndStartsAgainAtByte8)
{
    std::vector<unsigned char> one = bytes(600, 3);
    ASSERT_EQ(0, make_bota_binary("ldfw.img", 2048, one.data(), 600, 1));
    ASSERT_EQ(0, qf_pit_bota_info_init());
    EXPECT_EQ(std::vector<unsigned char>(8 + 36 + 600, 0), area(0, 8 + 36 + 600));
    ASSERT_EQ(0, make_bota_binary("tzsw.img", 2048, one.data(), 10, 1));
    std::vector<unsigned char> a = area(0, 12);
    EXPECT_EQ(1u, pitb::get32(a, 4));
    EXPECT_EQ('t', a[8]);
}

TEST_F(Bota, RefusedImagesWriteNothingAndAreDropped)
{
    std::vector<unsigned char> big = bytes(k_bota_sectors * 512, 5);
    testing::internal::CaptureStdout();
    // Fits its partition but not the area: nothing of it may reach the device.
    EXPECT_EQ(-1, make_bota_binary("recovery.img", k_bota_sectors, big.data(), (uint32_t)big.size() - 40, 1));
    // More than its own partition holds.
    EXPECT_EQ(0, make_bota_binary("vbmeta.img", 1, big.data(), 500, 0));
    EXPECT_EQ(-1, make_bota_binary("vbmeta.img", 1, big.data(), 100, 1));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("make_bota_binary: BOTA Partition Overflow 8388612 (MAX:8388608)\n"));
    EXPECT_EQ(std::vector<unsigned char>(64, 0), area(0, 64));

    // A dropped image leaves nothing behind for the next one.
    EXPECT_EQ(0, make_bota_binary("tzar.img", 8, big.data(), 300, 0));
    qf_pit_bota_drop();
    EXPECT_EQ(0, make_bota_binary("tzar.img", 8, big.data() + 1000, 50, 1));
    std::vector<unsigned char> a = area(0, 8 + 36 + 50);
    EXPECT_EQ(1u, pitb::get32(a, 4));
    EXPECT_EQ(50u, pitb::get32(a, 8 + 32));
    EXPECT_EQ(0, memcmp(&a[44], big.data() + 1000, 50));
}

// A staged partition of 4 GiB or more: the gather buffer is its whole size or nothing.
// A 32-bit process refuses it as a failed allocation and writes nothing; a 64-bit one
// gathers both pieces into one record.
TEST_F(Bota, AGatherOfFourGiBIsWholeOrRefused)
{
    std::vector<unsigned char> piece = bytes(64 * 1024, 2);
    testing::internal::CaptureStdout();
    int first = make_bota_binary("sboot.bin", 0x800001, piece.data(), (uint32_t)piece.size(), 0);
    int second = make_bota_binary("sboot.bin", 0x800001, piece.data(), (uint32_t)piece.size(), 1);
    std::string log = testing::internal::GetCapturedStdout();
    std::vector<unsigned char> a = area(0, 8 + 36 + 2 * piece.size());
    if (sizeof(size_t) < 8) {
        EXPECT_EQ(-1, first);
        EXPECT_NE(std::string::npos, log.find("make_bota_binary: bota buf malloc Failed\n"));
        EXPECT_EQ(std::vector<unsigned char>(a.size(), 0), a);
        return;
    }
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    EXPECT_EQ(1u, pitb::get32(a, 4));
    EXPECT_EQ(2 * piece.size(), pitb::get32(a, 8 + 32));
    EXPECT_EQ(0, memcmp(&a[44], piece.data(), piece.size()));
    EXPECT_EQ(0, memcmp(&a[44 + piece.size()], piece.data(), piece.size()));
}

TEST_F(Bota, WithoutABotaEntryTheResetFails)
{
    const unsigned char bad[4] = {0, 0, 0, 0};
    ASSERT_TRUE(watch::write_file_at(w.disk, 0x4400, bad, 4));
    qf_pit_init();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_pit_bota_info_init());
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("qf_pit_bota_info_init: BOTA can not find!!\n"));
}

TEST(BotaPartitions, OnlyBootloaderClassImagesAreStaged)
{
    const char *staged[] = {"BOOTLOADER", "LDFW", "TZSW", "TZAR", "RECOVERY", "VBMETA"};
    const char *not_staged[] = {"BOTA", "UH", "BOOT", "recovery", "RECOVERY_B", "", "LDF"};
    for (const char *n : staged)
        EXPECT_EQ(1, qf_pit_check_bota_partition(n)) << n;
    for (const char *n : not_staged)
        EXPECT_EQ(0, qf_pit_check_bota_partition(n)) << n;
}

}  // namespace
