// Signer trailer, AVB footer and rollback checks. Sparse images come from img2simg,
// AVB footers from tools/avb-footer.
#include "qf_signer.h"
#include "watch_fixture.h"

#include <platform/plat_props.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Both rollback strings need at least three characters, because make_trailer() copies exactly
// three. fused_rp is a plain byte, not text.
struct Trailer {
    const char *tag;
    const char *system_rp;
    const char *kernel_rp;
    unsigned char fused_rp;
};

std::vector<unsigned char> make_trailer(const Trailer &t)
{
    // Starting from zeros ends each copied string, since the copies below bring no terminator of
    // their own.
    std::vector<unsigned char> b(SIGNER_INFO_SIZE, 0);
    memcpy(b.data(), t.tag, strlen(t.tag));
    memcpy(b.data() + 120, t.system_rp, 3);
    memcpy(b.data() + 136, t.kernel_rp, 3);
    memcpy(b.data() + 144, "usr", 3);
    memcpy(b.data() + 152, "mrk", 3);
    // The fused count is one unsigned byte at offset 256, apart from the three-digit text counts
    // at 120 and 136.
    b[256] = t.fused_rp;
    return b;
}

// A view into the vector, not a copy: it is valid as long as b lives and is not resized.
const SignerInfo *as_info(const std::vector<unsigned char> &b)
{
    return reinterpret_cast<const SignerInfo *>(b.data());
}

// Owns one scratch directory: created on construction, and removed with its contents on
// destruction, so files must be read back before the object goes out of scope.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qf_signer_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // The (void)! discards the result of system(), so a failed removal does not fail the test.
    ~TempDir() { std::string cmd = "rm -rf '" + path_ + "'"; (void)!system(cmd.c_str()); }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The watch fixture's file and shell helpers, over byte vectors.
void write_file(const std::string &path, const std::vector<unsigned char> &data)
{
    // A failed ASSERT returns from this helper alone. The test is marked failed, but its caller
    // runs on.
    ASSERT_TRUE(watch::write_file(path, data.data(), data.size())) << path;
}

using watch::read_file;

// An image with an AVB footer made by tools/avb-footer from `image`.
std::vector<unsigned char> with_footer(const TempDir &dir, const std::vector<unsigned char> &image,
                                       const std::string &options)
{
    // in.img and out.img are overwritten by each call, so the result is returned as bytes rather
    // than as a path.
    write_file(dir.file("in.img"), image);
    // The paths are quoted, but options is not, so the shell splits it into separate arguments.
    std::string cmd = std::string(TEST_SOURCE_DIR) + "/tools/avb-footer '" + dir.file("in.img") +
                      "' '" + dir.file("out.img") + "' " + options;
    EXPECT_EQ(0, watch::sh(cmd)) << cmd;
    return read_file(dir.file("out.img"));
}

void set_prop(const char *key, const char *value)
{
    ASSERT_EQ(0, plat_prop_set(key, value));
}

} // namespace

TEST(QfSigner, PartitionClasses)
{
    // The four numbers are the expected answers for AVB, file system, kernel rollback and fused
    // rollback. The classes overlap, as with BOOT in both AVB and kernel. Names must match
    // exactly: "boot" and "BOOT2" belong to none.
    struct {
        const char *name;
        int avb, ext4, kernel, rp;
    } cases[] = {
        {"BOOTLOADER", 1, 0, 0, 1}, {"BOOT", 1, 0, 1, 0},   {"VENDOR_BOOT", 1, 0, 1, 0},
        {"HARX", 1, 0, 0, 0},       {"KEYSTORAGE", 1, 0, 0, 1}, {"VBMETA", 0, 0, 0, 1},
        {"BLCMD", 0, 0, 0, 1},      {"SUPER", 0, 1, 0, 0},  {"METADATA", 0, 1, 0, 0},
        {"ZYN_EFS", 0, 1, 0, 0},    {"boot", 0, 0, 0, 0},   {"BOOT2", 0, 0, 0, 0},
        {"RADIO", 0, 0, 0, 0},      {"", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.avb, is_avb_target_partition(c.name)) << c.name;
        EXPECT_EQ(c.ext4, is_ext4_target_partition(c.name)) << c.name;
        EXPECT_EQ(c.kernel, is_KernelRP_target_partition(c.name)) << c.name;
        EXPECT_EQ(c.rp, is_RP_target_partition(c.name)) << c.name;
    }
    EXPECT_EQ(0, is_avb_target_partition(nullptr));
}

TEST(QfSigner, SignerVersionFromTag)
{
    // Letter case is ignored and the last digit gives the version. A digit outside 1 to 3, a
    // missing digit or an empty tag gives 0.
    struct {
        const char *tag;
        int ver;
    } cases[] = {
        {"SignerVer01", 1}, {"signerver02", 2}, {"SIGNERVER03", 3},
        {"SignerVer04", 0}, {"SignerVer0", 0},  {"", 0},
    };
    for (const auto &c : cases) {
        auto t = make_trailer({c.tag, "001", "001", 0});
        EXPECT_EQ(c.ver, GetSignerVer(as_info(t))) << c.tag;
    }
    EXPECT_EQ(0, GetSignerVer(nullptr));
}

TEST(QfSigner, FileSystemTrailerFollowsTheSparseHeaders)
{
    TempDir dir;
    // A raw file-system image whose first block carries the trailer at byte 768.
    std::vector<unsigned char> raw(64 * 1024, 0);
    // The pattern leaves no block a single repeated word, so img2simg stores raw data and the
    // trailer lands at 28 + 12 + 768 = 808 in the sparse file.
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = (unsigned char)(i * 7 + 1);
    auto t = make_trailer({"SignerVer02", "005", "001", 0});
    memcpy(raw.data() + 768, t.data(), t.size());
    write_file(dir.file("fs.raw"), raw);
    ASSERT_EQ(0, watch::sh("img2simg '" + dir.file("fs.raw") + "' '" + dir.file("fs.simg") + "'"));
    auto sparse = read_file(dir.file("fs.simg"));
    ASSERT_GT(sparse.size(), 2000u);

    const SignerInfo *info = GetSignerInfo(sparse.data(), (uint32_t)sparse.size());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(2, GetSignerVer(info));
    EXPECT_EQ(0, memcmp(info->system_rp, "005", 3));

    // Not sparse: the trailer is at the image start + 768.
    info = GetSignerInfo(raw.data(), (uint32_t)raw.size());
    // The result points into the given data, so it lasts no longer than that buffer.
    ASSERT_EQ((const SignerInfo *)(raw.data() + 768), info);
    EXPECT_EQ(2, GetSignerVer(info));

    // A piece that cannot hold the whole trailer there has none.
    EXPECT_EQ(nullptr, GetSignerInfo(raw.data(), 768 + SIGNER_INFO_SIZE - 1));
    // The exact bound: a piece ending with the trailer's last byte is enough, one byte less is
    // not.
    EXPECT_NE(nullptr, GetSignerInfo(raw.data(), 768 + SIGNER_INFO_SIZE));
    // Sparse headers claiming huge sizes keep the trailer inside the piece or give none.
    sparse[8] = 0xFF, sparse[9] = 0xFF;
    // Bytes 8 and 9 hold the sparse file header size, now 65535. A trailer placed after such a
    // header and a chunk header would end beyond the piece, so none is returned.
    EXPECT_EQ(nullptr, GetSignerInfo(sparse.data(), (uint32_t)sparse.size()));
}

TEST(QfSigner, SystemAndKernelRollbackCounts)
{
    // With the commercial bit "1" a count of "000" is refused and the others listed pass. With "0"
    // or an empty property even "000" passes.
    struct {
        const char *commercial;
        const char *count;
        int result;
    } cases[] = {
        {"1", "000", -1}, {"1", "001", 0}, {"1", "999", 0}, {"1", "100", 0},
        {"0", "000", 0},  {"", "000", 0},
    };
    for (const auto &c : cases) {
        set_prop("ro.boot.commercial_bit", c.commercial);
        // The count under test goes into one field and "001" into the other, so a check that read
        // the wrong field would miss the "000" case.
        auto sys = make_trailer({"SignerVer02", c.count, "001", 0});
        auto ker = make_trailer({"SignerVer02", "001", c.count, 0});
        EXPECT_EQ(c.result, CheckSystemRP(as_info(sys), "SUPER")) << c.commercial << c.count;
        EXPECT_EQ(c.result, CheckKernelRP(as_info(ker), "BOOT")) << c.commercial << c.count;
    }
    // No trailer fails whatever the commercial bit says.
    set_prop("ro.boot.commercial_bit", "0");
    EXPECT_EQ(-1, CheckSystemRP(nullptr, "SUPER"));
    EXPECT_EQ(-1, CheckKernelRP(nullptr, "BOOT"));
}

TEST(QfSigner, FusedRollbackCount)
{
    // The image's count must be at least the device's: 1 against "2" fails, 2 against "2" passes.
    // 0x80 is taken as 128, so it passes "100" and fails "129"; a signed reading would fail both.
    // "ARP" is not a number and refuses even 0xFF, unless the commercial bit is "0".
    struct {
        const char *commercial;
        const char *rp;
        unsigned char image;
        int result;
    } cases[] = {
        {"1", "", 0, 0},      {"1", "0", 0, 0},     {"1", "2", 1, -1},   {"1", "2", 2, 0},
        {"1", "100", 0x80, 0}, {"1", "129", 0x80, -1}, {"1", "ARP", 0xFF, -1},
        {"0", "ARP", 0, 0},
    };
    for (const auto &c : cases) {
        set_prop("ro.boot.commercial_bit", c.commercial);
        set_prop("ro.boot.rp", c.rp);
        std::vector<unsigned char> image(4096, 0xAA);
        auto t = make_trailer({"SignerVer02", "001", "001", c.image});
        // The trailer ends exactly at 3000. The bytes from there to 4096 stay 0xAA and stand for
        // whatever follows the image proper.
        memcpy(image.data() + 3000 - SIGNER_INFO_SIZE, t.data(), t.size());
        // The end is where the image proper stops (a footer may follow it).
        EXPECT_EQ(c.result, Check_RP_version(image.data(), 3000, "TZSW"))
            << c.commercial << "/" << c.rp << "/" << (int)c.image;
    }
    // The count is read from an end of 528 bytes on; below that there is none.
    set_prop("ro.boot.commercial_bit", "1");
    // The count lies 528 bytes before the end. The 0xFF filling means that an end between the two
    // marked positions reads 255.
    std::vector<unsigned char> small(SIGNER_INFO_SIZE, 0xFF);
    small[0] = 3;                       // the count of an end of 528
    small[SIGNER_INFO_SIZE - 528] = 7;  // the count of an end of 784
    const struct {
        const char *rp;
        uint32_t end;
        int result;
    } ends[] = {
        {"", 527, -1}, {"", 528, 0}, {"3", 528, 0}, {"4", 528, -1},
        {"7", 600, 0}, {"7", 783, 0}, {"7", 784, 0}, {"8", 784, -1},
    };
    // An end of 600 reads index 72, which is 255 and passes "7". An end of 784 reads index 256,
    // which is 7, so "7" passes and "8" fails. An end of 527 has no count and fails even with an
    // empty property.
    for (const auto &c : ends) {
        set_prop("ro.boot.rp", c.rp);
        EXPECT_EQ(c.result, Check_RP_version(small.data(), c.end, "TZSW")) << c.rp << "/" << c.end;
    }
    // Properties are kept outside the test's own variables, so they are emptied for whatever runs
    // next.
    set_prop("ro.boot.rp", "");
    set_prop("ro.boot.commercial_bit", "");
}

TEST(QfSigner, AvbFooterVersionsAndSizes)
{
    TempDir dir;
    std::vector<unsigned char> image(10000, 0x5A);
    // The cases sit on both sides of each limit: major 0 passes and 2 does not, a vbmeta of
    // 0x10000 passes and 0x10001 does not. An original size may equal the data's 0x8000 bytes but
    // not exceed it.
    struct {
        const char *options;
        int size;   // get_original_image_size
    } cases[] = {
        {"--partition-size 0x8000", 10000},
        {"--partition-size 0x8000 --major 0 --minor 3", 10000},
        {"--partition-size 0x8000 --major 2", -1},
        {"--partition-size 0x20000 --vbmeta-size 0x10000", 10000},
        {"--partition-size 0x20000 --vbmeta-size 0x10001", -1},
        {"--partition-size 0x8000 --magic AVBx", -1},
        {"--partition-size 0x8000 --original-size 0x8000", 0x8000},
        {"--partition-size 0x8000 --original-size 0x8001", -1},
    };
    for (const auto &c : cases) {
        auto img = with_footer(dir, image, c.options);
        ASSERT_FALSE(img.empty()) << c.options;
        EXPECT_EQ(c.size, get_original_image_size("BOOT", img.data(), (uint32_t)img.size()))
            << c.options;
    }

    auto img = with_footer(dir, image, "--partition-size 0x8000");
    uint32_t end = 0;
    // The return value tells whether an end could be found; the end itself comes back through the
    // pointer.
    ASSERT_EQ(0, get_avb_image_end("BOOT", img.data(), (uint32_t)img.size(), &end));
    EXPECT_EQ(10000u, end);
    // VBMETA never has a footer: the whole data counts.
    EXPECT_EQ(-1, get_original_image_size("VBMETA", img.data(), (uint32_t)img.size()));
    ASSERT_EQ(0, get_avb_image_end("VBMETA", img.data(), (uint32_t)img.size(), &end));
    EXPECT_EQ((uint32_t)img.size(), end);
    // A footer claiming more than the data is refused, one that does not validate
    // leaves the whole data.
    img = with_footer(dir, image, "--partition-size 0x8000 --original-size 0x8001");
    EXPECT_EQ(-1, get_avb_image_end("BOOT", img.data(), (uint32_t)img.size(), &end));
    img = with_footer(dir, image, "--partition-size 0x8000 --major 2");
    ASSERT_EQ(0, get_avb_image_end("BOOT", img.data(), (uint32_t)img.size(), &end));
    EXPECT_EQ((uint32_t)img.size(), end);
    // A piece shorter than a footer has none, and nothing before it is read.
    std::vector<unsigned char> tiny(img.end() - 63, img.end());
    // A footer takes 64 bytes. The vector holds just the last 63, so a read at end - 64 would fall
    // outside its storage.
    EXPECT_EQ(-1, get_original_image_size("BOOT", tiny.data(), (uint32_t)tiny.size()));
    EXPECT_EQ(-1, get_original_image_size("BOOT", nullptr, 0));
}

TEST(QfSigner, FooterFieldsAreByteswapped)
{
    // Footer numbers are stored big-endian: bytes 4 to 7 hold major 1 and bytes 8 to 11 minor 2.
    // Unset bytes are zero.
    unsigned char raw[AVB_FOOTER_SIZE] = {'A', 'V', 'B', 'f', 0, 0, 0, 1, 0, 0, 0, 2};
    // In an eight-byte big-endian field index 4 weighs 2^24 and index 7 weighs 1, so 0x01 and 0x02
    // give 0x01000002. Two different bytes make a wrong order visible.
    raw[12 + 4] = 0x01, raw[12 + 7] = 0x02;     // original_image_size 0x01000002
    raw[20 + 6] = 0x10;                         // vbmeta_offset 0x1000
    raw[28 + 7] = 0x40;                         // vbmeta_size 0x40
    AvbFooter f;
    // raw is only read here; the host-order values go into f, and 1 means that the footer was
    // accepted.
    ASSERT_EQ(1, avb_footer_validate_and_byteswap(raw, &f));
    EXPECT_EQ(1u, f.version_major);
    EXPECT_EQ(2u, f.version_minor);
    EXPECT_EQ(0x0000000001000002ull, f.original_image_size);
    EXPECT_EQ(0x1000ull, f.vbmeta_offset);
    EXPECT_EQ(0x40ull, f.vbmeta_size);
}
