// Image writer over the emulated eMMC: routes, size and rollback refusals, and the
// running state that must never carry a failed image into the next one.
#include "emmc_fixture.h"

#include "qf_bota.h"
#include "qf_signer.h"

namespace {

std::vector<unsigned char> signed_tail(std::vector<unsigned char> image, const char *kernel_rp,
                                       unsigned char fused, const char *build = "usr")
{
    std::vector<unsigned char> t(SIGNER_INFO_SIZE, 0);
    memcpy(t.data(), "SignerVer02", 11);
    memcpy(t.data() + 120, "001", 3);
    memcpy(t.data() + 136, kernel_rp, 3);
    memcpy(t.data() + 144, build, 3);
    memcpy(t.data() + 152, "mrk", 3);
    t[256] = fused;
    image.insert(image.end(), t.begin(), t.end());
    return image;
}

// An AVB footer after the image, made by tools/avb-footer.
std::vector<unsigned char> with_footer(const std::string &dir, const std::vector<unsigned char> &in,
                                       uint32_t partition_size)
{
    std::string a = dir + "/avb.in", b = dir + "/avb.out";
    EXPECT_TRUE(write_file(a, in.data(), in.size()));
    EXPECT_EQ(0, sh(std::string(TEST_SOURCE_DIR) + "/tools/avb-footer '" + a + "' '" + b +
                    "' --partition-size " + std::to_string(partition_size)));
    std::vector<unsigned char> out = test_files::read_file_at(b, 0, partition_size);
    EXPECT_EQ(partition_size, out.size());
    out.resize(partition_size);
    return out;
}

} // namespace

class QfFlash : public EmmcFixture {};

TEST_F(QfFlash, RawImageInPiecesLandsAtItsSectors)
{
    // 4096 + 4096 + 1000: the partial last sector ends the image.
    auto image = fixture_random(9192, 1);
    EXPECT_EQ(0, flash_binary("MODEM", image.data(), 4096, 0));
    EXPECT_EQ(1, param_byte(16));   // the download marker goes up with the first piece
    EXPECT_EQ(0, flash_binary("MODEM", image.data() + 4096, 4096, 0));
    EXPECT_EQ(0, flash_binary("MODEM", image.data() + 8192, 1000, 1));
    expect_only("MODEM", image);

    // A new image of the same partition starts at its first sector again.
    auto second = fixture_random(3000, 2);
    EXPECT_EQ(0, flash_binary("MODEM", second.data(), (uint32_t)second.size(), 1));
    expect_only("MODEM", second);
}

TEST_F(QfFlash, RefusalsWriteNothingAndEndTheImage)
{
    const FixturePart &modem = part("MODEM");
    auto big = fixture_random(modem.count * 512 + 1, 3);
    auto piece = fixture_random(4096, 4);
    struct {
        const char *what;
        const char *name;
        uint32_t length;
        const unsigned char *data;
    } cases[] = {
        {"larger than the partition", "MODEM", (uint32_t)big.size(), big.data()},
        {"not in the PIT", "NOPE", 4096, piece.data()},
        {"empty piece", "MODEM", 0, piece.data()},
        {"no data", "MODEM", 4096, nullptr},
        {"not a sparse image", "CACHE", 4096, piece.data()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(-1, flash_binary(c.name, const_cast<unsigned char *>(c.data), c.length, 1))
            << c.what;
        expect_untouched();
    }
    EXPECT_EQ(-1, flash_binary(nullptr, piece.data(), 4096, 1));

    // An image that overflows in its third piece: the next image must not continue it.
    auto image = fixture_random(modem.count * 512, 5);
    EXPECT_EQ(0, flash_binary("MODEM", image.data(), 512 * 1024, 0));
    EXPECT_EQ(0, flash_binary("MODEM", image.data() + 512 * 1024, 512 * 1024, 0));
    EXPECT_EQ(-1, flash_binary("MODEM", big.data(), 512 * 1024 + 1, 1));
    auto fresh = fixture_random(2048, 6);
    EXPECT_EQ(0, flash_binary("MODEM", fresh.data(), (uint32_t)fresh.size(), 1));
    expect_only("MODEM", fresh);
}

TEST_F(QfFlash, AnotherPartitionEndsTheUnfinishedImage)
{
    auto a = fixture_random(8192, 7);
    auto b = fixture_random(5000, 8);
    EXPECT_EQ(0, flash_binary("MODEM", a.data(), 4096, 0));
    EXPECT_EQ(0, flash_binary("EFS", b.data(), (uint32_t)b.size(), 1));
    EXPECT_EQ(0, flash_binary("MODEM", a.data(), 8192, 1));
    expect_only("EFS", b, {{part("MODEM").first * 512ull, part("MODEM").count * 512ull}});
    expect_only("MODEM", a, {{part("EFS").first * 512ull, part("EFS").count * 512ull}});
}

TEST_F(QfFlash, KernelRollbackCountOfASignedImage)
{
    auto body = fixture_random(20000, 9);
    auto image = with_footer(root_, signed_tail(body, "001", 0), 64 * 1024);

    // Split in two, the first piece has no trailer.
    EXPECT_EQ(-1, flash_binary("VENDOR_BOOT", image.data(), 32768, 0));
    expect_untouched();
    auto low = with_footer(root_, signed_tail(body, "000", 0), 64 * 1024);
    EXPECT_EQ(-1, flash_binary("VENDOR_BOOT", low.data(), (uint32_t)low.size(), 1));
    expect_untouched();
    // The trailer ends at the footer's original size, not at the data's end.
    EXPECT_EQ(0, flash_binary("VENDOR_BOOT", image.data(), (uint32_t)image.size(), 1));
    expect_only("VENDOR_BOOT", image);

    // A footer claiming more than the data is refused.
    auto lying = image;
    lying[lying.size() - 64 + 12 + 5] = 0x7F;   // original size far beyond the piece
    EXPECT_EQ(-1, flash_binary("VENDOR_BOOT", lying.data(), (uint32_t)lying.size(), 1));
    expect_only("VENDOR_BOOT", image);
}

TEST_F(QfFlash, EngineeringBuildsNeedTheTokenWhenTheStatusIsZero)
{
    auto body = fixture_random(20000, 10);
    auto eng = with_footer(root_, signed_tail(body, "001", 0, "eng"), 64 * 1024);
    plat_prop_set("ro.boot.zv.status", "0x0");
    EXPECT_EQ(-1, flash_binary("VENDOR_BOOT", eng.data(), (uint32_t)eng.size(), 1));
    expect_untouched();
    // Another status: the build kind is not looked at.
    plat_prop_set("ro.boot.zv.status", "0x1");
    EXPECT_EQ(0, flash_binary("VENDOR_BOOT", eng.data(), (uint32_t)eng.size(), 1));
    expect_only("VENDOR_BOOT", eng);
}

TEST_F(QfFlash, StagedImageBecomesABotaRecordAfterTheFusedCheck)
{
    ASSERT_EQ(0, qf_pit_bota_info_init());
    auto image = signed_tail(fixture_random(40000, 11), "001", 2);
    plat_prop_set("ro.boot.rp", "3");
    EXPECT_EQ(-1, flash_binary("LDFW", image.data(), (uint32_t)image.size(), 1));
    expect_untouched();

    plat_prop_set("ro.boot.rp", "2");
    EXPECT_EQ(0, flash_binary("LDFW", image.data(), 30000, 0));
    EXPECT_EQ(0, flash_binary("LDFW", image.data() + 30000, (uint32_t)image.size() - 30000, 1));
    // One record at byte 8 of BOTA: name, length, the image; LDFW itself untouched.
    const FixturePart &bota = part("BOTA");
    std::vector<unsigned char> area(8 + 36 + image.size());
    area[0] = 0xAA, area[1] = 0x74, area[2] = 0x55, area[3] = 0xBB, area[4] = 1;
    memcpy(area.data() + 8, "ldfw.img", 8);
    uint32_t n = (uint32_t)image.size();
    memcpy(area.data() + 40, &n, 4);
    memcpy(area.data() + 44, image.data(), image.size());
    auto now = read_emmc(bota.first * 512ull, area.size());
    EXPECT_EQ(0, memcmp(now.data(), area.data(), area.size()));
    auto ldfw = read_emmc(part("LDFW").first * 512ull, part("LDFW").count * 512);
    EXPECT_EQ(0, memcmp(ldfw.data(), before_.data() + part("LDFW").first * 512ull, ldfw.size()));
}

TEST_F(QfFlash, SparseImageUnderTheStreamingCheck)
{
    enable_signatures();
    // A 1 MiB ext4 file system from mke2fs, made sparse by img2simg and signed.
    std::string fs = root_ + "/fs";
    ASSERT_EQ(0, sh("truncate -s 1M '" + fs + ".raw' && mke2fs -q -F -t ext4 -b 4096 "
                             "-O ^has_journal '" + fs + ".raw' >/dev/null 2>&1 && img2simg '" +
                             fs + ".raw' '" + fs + ".simg' && " + TEST_SOURCE_DIR +
                             "/tools/qdrvx-sign stream '" + key() + "' '" + fs + ".simg' '" + fs +
                             ".signed' && simg2img '" + fs + ".signed' '" + fs + ".expected'"));
    auto image = read_file(fs + ".signed");
    auto expected = read_file(fs + ".expected");
    ASSERT_GT(image.size(), 8192u);

    // In two pieces, split after the first block.
    auto copy = image;
    uint32_t split = 6000;
    EXPECT_EQ(0, flash_binary("CACHE", copy.data(), split, 0));
    EXPECT_EQ(0, flash_binary("CACHE", copy.data() + split, (uint32_t)copy.size() - split, 1));
    expect_only("CACHE", expected);

    // A changed byte fails the check: written anyway on an unlocked device, refused
    // with the partition discarded on a locked one.
    auto bad = image;
    bad[bad.size() - 100] ^= 0x01;
    copy = bad;
    EXPECT_EQ(0, flash_binary("CACHE", copy.data(), (uint32_t)copy.size(), 1));
    plat_prop_set("ro.boot.device_lock", "locked");
    copy = bad;
    EXPECT_EQ(-1, flash_binary("CACHE", copy.data(), (uint32_t)copy.size(), 1));
    expect_only("CACHE", {});
    // The context was released: the good image goes through again.
    copy = image;
    EXPECT_EQ(0, flash_binary("CACHE", copy.data(), (uint32_t)copy.size(), 1));
    expect_only("CACHE", expected);
}

TEST_F(QfFlash, RefusedTokenFileKeepsItsPartition)
{
    // The token library refuses a random token: nothing written, the download marker
    // cleared again.
    auto token = fixture_random(4096, 12);
    EXPECT_EQ(-1, flash_binary("STEADY", token.data(), (uint32_t)token.size(), 1));
    EXPECT_EQ(0, param_byte(16));
    // Longer than the library takes: refused before the install.
    auto big = fixture_random(0x11001, 13);
    EXPECT_EQ(-1, flash_binary("STEADY", big.data(), (uint32_t)big.size(), 1));
    expect_untouched();
}

TEST_F(QfFlash, MiscAndCacheSetTheParameterBytesOnlyWhenWritten)
{
    enable_signatures();
    auto sign = [&](const std::vector<unsigned char> &in, const char *tag) {
        std::string a = root_ + "/" + tag + ".in", b = root_ + "/" + tag + ".signed";
        EXPECT_TRUE(write_file(a, in.data(), in.size()));
        EXPECT_EQ(0, sh(std::string(TEST_SOURCE_DIR) + "/tools/qdrvx-sign oneshot '" +
                                 key() + "' '" + a + "' '" + b + "'"));
        return read_file(b);
    };
    std::string fs = root_ + "/fs";
    ASSERT_EQ(0, sh("truncate -s 1M '" + fs + ".raw' && mke2fs -q -F -t ext4 -b 4096 "
                             "-O ^has_journal '" + fs + ".raw' >/dev/null 2>&1 && img2simg '" +
                             fs + ".raw' '" + fs + ".simg'"));
    auto cache = read_file(fs + ".simg");

    // Each MISC piece is checked as a whole image; a piece ending in a partial sector
    // puts the next one at the following sector.
    auto one = sign(fixture_random(1000, 20), "one");   // 1256 bytes: 3 sectors
    auto two = sign(fixture_random(2000, 21), "two");
    auto bad = two;
    bad[10] ^= 0x01;

    auto copy = cache;
    EXPECT_EQ(0, flash_binary("CACHE", copy.data(), (uint32_t)copy.size(), 1));
    EXPECT_EQ(4, param_byte(0));
    EXPECT_EQ(0, flash_binary("MISC", one.data(), (uint32_t)one.size(), 0));
    EXPECT_EQ(-1, flash_binary("MISC", bad.data(), (uint32_t)bad.size(), 1));
    EXPECT_EQ(4, param_byte(0));   // a refused MISC image sets nothing
    EXPECT_EQ(0, param_byte(8));

    EXPECT_EQ(0, flash_binary("MISC", one.data(), (uint32_t)one.size(), 0));
    EXPECT_EQ(0, flash_binary("MISC", two.data(), (uint32_t)two.size(), 1));
    EXPECT_EQ(8, param_byte(0));
    EXPECT_EQ(1, param_byte(8));
    std::vector<unsigned char> misc(3 * 512, 0);
    memcpy(misc.data(), one.data(), one.size());
    misc.insert(misc.end(), two.begin(), two.end());
    auto now = read_emmc(part("MISC").first * 512ull, misc.size());
    EXPECT_TRUE(now == misc);

    // After MISC, a CACHE image leaves byte 0 at 8.
    copy = cache;
    EXPECT_EQ(0, flash_binary("CACHE", copy.data(), (uint32_t)copy.size(), 1));
    EXPECT_EQ(8, param_byte(0));
}
