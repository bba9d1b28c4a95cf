// The partition table on the emulated eMMC: loading, lookups, and the rules a new
// table from the tool must pass (signed with the watch's key by tools/qdrvx-sign).
#include "qf_emmc.h"
#include "qf_pit.h"

#include "pit_bytes.h"
#include "watch_fixture.h"

#include <platform/plat_props.h>

namespace {

// Indices in the emulated layout (tools/watch.d/20-emmc.sh).
enum { I_TZSW = 2, I_BOTA = 5, I_EFS = 6, I_RECOVERY = 11, I_RAWDATA = 17, I_USERDATA = 18 };
const uint32_t k_disk_sectors = 512u * 2048u;

class Pit : public ::testing::Test {
protected:
    watch::emu w;
    std::vector<unsigned char> loaded;
    void SetUp() override
    {
        ASSERT_TRUE(w.build(false));
        plat_prop_set("ro.boot.qf.param.offset", "4096");
        ASSERT_EQ(0, qf_pit_init());
        loaded.resize(PIT_TABLE_SIZE);
        qf_pit_read(loaded.data());
    }
    void TearDown() override { w.destroy(); }

    std::vector<unsigned char> disk(uint64_t off, size_t len) { return watch::read_file_at(w.disk, off, len); }
    std::vector<unsigned char> signed_table(const std::vector<unsigned char> &t, const std::string &key = "")
    {
        return watch::read_file(w.sign(t, "oneshot", key));
    }
};

TEST_F(Pit, LoadsTheTableAndLooksEntriesUp)
{
    EXPECT_EQ(19u, pitb::count(loaded));
    EXPECT_EQ(disk(0x4400, 28), std::vector<unsigned char>(loaded.begin(), loaded.begin() + 28));

    struct pit_entry *steady = qf_pit_get_entry(9);
    ASSERT_NE(nullptr, steady);
    EXPECT_STREQ("STEADY", steady->name);
    EXPECT_STREQ("steady.bin", steady->file_name);
    EXPECT_EQ(steady, qf_pit_get_entry_by_name("STEADY"));
    EXPECT_EQ(nullptr, qf_pit_get_entry_by_name("steady"));
    EXPECT_EQ(nullptr, qf_pit_get_entry_by_name("STEAD"));
    EXPECT_EQ(nullptr, qf_pit_get_entry(99));
    EXPECT_EQ(PIT_IMAGE_KIND_SPARSE, qf_pit_get_entry_by_name("EFS")->image_kind);

    ASSERT_NE(nullptr, qf_pit_get_entry_by_name("USERDATA"));
}

// A 32-character name fills its field, and the file name follows it without a NUL
// between: a lookup matches a name whole, never a cut one or one read on into the
// next field.
TEST_F(Pit, LookupByNameMatchesThirtyTwoCharactersWhole)
{
    const std::string name31 = "PARTITION_NAME_OF_31_CHARACTERS";
    const std::string name32 = name31 + "X";
    std::vector<unsigned char> t = loaded;
    size_t i21 = pitb::count(t), i22 = i21 + 1;
    pitb::set_count(t, (uint32_t)i22 + 1);
    pitb::set_id(t, i21, 21);
    pitb::set_name(t, i21, name31.c_str());
    pitb::set_id(t, i22, 22);
    pitb::set_name(t, i22, name32.c_str());
    pitb::set_file_name(t, i22, "y.img");
    ASSERT_TRUE(watch::write_file_at(w.disk, 0x4400, t.data(), t.size()));
    ASSERT_EQ(0, qf_pit_init());
    struct {
        std::string name;
        int id;  // 0: no entry
    } cases[] = {
        {name31, 21}, {name32, 22}, {name32 + "y", 0}, {name32 + "y.img", 0}, {name31.substr(0, 30), 0},
    };
    for (auto &c : cases) {
        struct pit_entry *e = qf_pit_get_entry_by_name(c.name.c_str());
        EXPECT_EQ(c.id, e == nullptr ? 0 : e->identifier) << c.name;
    }
}

TEST_F(Pit, RemainedEntryEndsAtTheLastUsableSectorOfAValidGpt)
{
    // sgdisk's table: header at sector 1, last usable sector at header byte 48, the
    // backup entries and header in the last 33 sectors.
    std::vector<unsigned char> h = disk(512 + 48, 8);
    uint64_t last_usable = 0;
    for (int i = 7; i >= 0; i--)
        last_usable = last_usable << 8 | h[i];
    ASSERT_EQ(k_disk_sectors - 34, last_usable);
    struct pit_entry *user = qf_pit_get_entry_by_name("USERDATA");
    ASSERT_NE(nullptr, user);
    const uint32_t first = user->first_sector;
    EXPECT_EQ(last_usable + 1 - first, user->sector_count);

    // A primary table that a GPT reader refuses leaves the device's end.
    const std::vector<unsigned char> primary = disk(512, 33 * 512);
    const struct {
        const char *what;
        uint64_t off;
    } spoilt[] = {
        {"signature", 512},
        {"header CRC", 512 + 16},
        {"last usable sector under the header CRC", 512 + 48},
        {"entry array under its CRC", 1024 + 56},
    };
    for (const auto &c : spoilt) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> t = primary;
        t[c.off - 512] ^= 0x01;
        ASSERT_TRUE(watch::write_file_at(w.disk, 512, t.data(), t.size()));
        ASSERT_EQ(0, qf_pit_init());
        EXPECT_EQ(k_disk_sectors - first, qf_pit_get_entry_by_name("USERDATA")->sector_count);
    }
}

TEST_F(Pit, AForeignTableLoadsAsEmpty)
{
    const unsigned char bad[4] = {1, 2, 3, 4};
    ASSERT_TRUE(watch::write_file_at(w.disk, 0x4400, bad, 4));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_pit_init());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("qf_pit_init: Err: pit magic mismatch! 0x4030201:0x12349876\n"));
    std::vector<unsigned char> now(PIT_TABLE_SIZE, 0xEE);
    qf_pit_read(now.data());
    EXPECT_EQ(std::vector<unsigned char>(PIT_TABLE_SIZE, 0), now);
    EXPECT_EQ(nullptr, qf_pit_get_entry(1));

    // Nothing protected is known now, so every new table is refused.
    std::vector<unsigned char> t = signed_table(pitb::own_size(loaded));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_pit_write(t.data(), (int)t.size()));
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("qf_pit_check_valid: Can not found\n"));
}

TEST_F(Pit, ACountBeyondTheTableIsNeverFollowed)
{
    unsigned char big[4] = {0xE8, 0x03, 0, 0};  // 1000 entries
    ASSERT_TRUE(watch::write_file_at(w.disk, 0x4404, big, 4));
    EXPECT_EQ(0, qf_pit_init());
    EXPECT_EQ(nullptr, qf_pit_get_entry(12345));
    EXPECT_EQ(nullptr, qf_pit_get_entry_by_name("NONE"));
    EXPECT_NE(nullptr, qf_pit_get_entry_by_name("USERDATA"));
}

struct refusal {
    const char *what;
    void (*change)(std::vector<unsigned char> &t);
    bool sign;
    const char *log;
};

const refusal k_refusals[] = {
    {"protected moved", [](std::vector<unsigned char> &t) { pitb::set_first(t, I_BOTA, pitb::first(t, I_BOTA) + 8); },
     true, "qf_pit_check_valid: BOTA mismatch start 14336 : 14344, num 16384 : 16384, name BOTA\n"},
    {"protected resized", [](std::vector<unsigned char> &t) { pitb::set_sectors(t, I_TZSW, 1); },
     true, "TZSW mismatch start 8192 : 8192, num 2048 : 1"},
    {"protected renamed", [](std::vector<unsigned char> &t) { pitb::set_name(t, I_RECOVERY, "RECOVERZ"); },
     true, "RECOVERY mismatch"},
    {"protected at another index",
     [](std::vector<unsigned char> &t) {
         std::vector<unsigned char> tz(t.begin() + pitb::entry(I_TZSW), t.begin() + pitb::entry(I_TZSW + 1));
         std::copy(t.begin() + pitb::entry(I_EFS), t.begin() + pitb::entry(I_EFS + 1), t.begin() + pitb::entry(I_TZSW));
         std::copy(tz.begin(), tz.end(), t.begin() + pitb::entry(I_EFS));
     },
     true, "TZSW mismatch"},
    {"count too large", [](std::vector<unsigned char> &t) { pitb::set_count(t, 62); t.resize(pitb::entry(62)); },
     true, "qf_pit_write: PIT size is too large!\n"},
    {"count zero", [](std::vector<unsigned char> &t) { pitb::set_count(t, 0); }, true,
     "qf_pit_check_valid: Count error: 0\n"},
    {"bad magic", [](std::vector<unsigned char> &t) { t[0] ^= 1; }, true, "MAGIC mismatch (0x12349877 != 0x12349876)"},
    {"count beyond the data", [](std::vector<unsigned char> &t) { pitb::set_count(t, 40); }, false,
     "qf_pit_write: PIT size is too small!\n"},
    {"entry over the table's sectors", [](std::vector<unsigned char> &t) { pitb::set_first(t, I_RAWDATA, 40); },
     true, "RAWDATA out of range start 40 num 2048"},
    {"entry past the device", [](std::vector<unsigned char> &t) { pitb::set_sectors(t, I_RAWDATA, k_disk_sectors); },
     true, "RAWDATA out of range"},
    {"remained entry past the device", [](std::vector<unsigned char> &t) { pitb::set_first(t, I_USERDATA, k_disk_sectors); },
     true, "USERDATA out of range"},
    {"unsigned", [](std::vector<unsigned char> &) {}, false, "check_signature: sig check failed for PIT\n"},
};

TEST_F(Pit, RefusedTablesLeaveStoredAndLoadedTablesAlone)
{
    std::vector<unsigned char> stored = disk(0, 50 * 512);
    for (const refusal &r : k_refusals) {
        SCOPED_TRACE(r.what);
        std::vector<unsigned char> t = pitb::own_size(loaded);
        r.change(t);
        if (r.sign)
            t = signed_table(t);
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, qf_pit_write(t.data(), (int)t.size()));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, log.find(r.log)) << log;
        EXPECT_EQ(stored, disk(0, 50 * 512));
        std::vector<unsigned char> now(PIT_TABLE_SIZE);
        qf_pit_read(now.data());
        EXPECT_EQ(loaded, now);
    }
}

TEST_F(Pit, ATableSignedWithAnotherKeyIsRefused)
{
    std::string other = w.dir + "/other.key";
    ASSERT_EQ(0, watch::sh("openssl genrsa -out " + other + " 2048 2>/dev/null"));
    std::vector<unsigned char> t = signed_table(pitb::own_size(loaded), other);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, qf_pit_write(t.data(), (int)t.size()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("check_signature: sig check failed for PIT\n"));
}

TEST_F(Pit, ASignedTableIsStoredAndReloaded)
{
    std::vector<unsigned char> gpt = disk(512, 33 * 512);
    const unsigned char param_before[4] = {0, 0, 1, 0};
    ASSERT_EQ(4u, qf_emmc_size_write("/dev/block/param", param_before, 4096, 4));

    std::vector<unsigned char> t = pitb::own_size(loaded);
    pitb::set_name(t, I_RECOVERY, "RECOVERY_B");  // compared in 8 characters
    pitb::set_sectors(t, I_RAWDATA, 1024);       // not protected
    t = signed_table(t);
    ASSERT_EQ(pitb::entry(19) + 256, t.size());
    EXPECT_EQ(0, qf_pit_write(t.data(), (int)t.size()));

    EXPECT_EQ(t, disk(0x4400, t.size()));
    EXPECT_EQ(std::vector<unsigned char>(512, 0), disk(0, 512));
    EXPECT_EQ(gpt, disk(512, 33 * 512)) << "the GPT header or entries changed";
    unsigned char param[4];
    ASSERT_EQ(4u, qf_emmc_size_read("/dev/block/param", param, 4096, 4));
    const unsigned char param_want[4] = {0, 1, 1, 0};
    EXPECT_EQ(0, memcmp(param_want, param, 4));

    EXPECT_NE(nullptr, qf_pit_get_entry_by_name("RECOVERY_B"));
    EXPECT_EQ(nullptr, qf_pit_get_entry_by_name("RECOVERY"));
    EXPECT_EQ(1024u, qf_pit_get_entry_by_name("RAWDATA")->sector_count);
}

}  // namespace
