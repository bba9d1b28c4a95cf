// Sparse image writer over an emulated eMMC file. The images are ext4 file systems made
// by mke2fs -d, made sparse by img2simg (RAW and FILL chunks) and split by simg2simg
// (DONT_CARE chunks); simg2img's expansion is the reference, e2fsck -fn the judge.
#include "qf_ext4.h"
#include "sparse_images.h"
#include "watch_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;
using sparse::Chunk;
using sparse::chunks_of;
using sparse::every;
using sparse::find_chunk;

const uint32_t kFirst = 2048;           // partition's first sector
const uint32_t kSectors = 32768;        // 16 MiB
const uint32_t kLast = kFirst + kSectors - 1;
const uint64_t kEmmcBytes = 24u << 20;

std::string g_dir;   // fixtures and the emulated root

using watch::read_file;
using watch::sh;

void write_file(const std::string &path, const Bytes &data)
{
    ASSERT_TRUE(watch::write_file(path, data.data(), data.size()));
}

// Deterministic filler, so that every run flashes the same images.
Bytes noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (unsigned char)(seed >> 16);
    }
    return b;
}

Bytes pattern(size_t n, uint32_t value)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(value >> (8 * (i % 4)));
    return b;
}

void append(Bytes &to, const Bytes &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    append(a, b);
    return a;
}

std::string fx(const char *name)
{
    return g_dir + "/" + name;
}

std::string emmc_path()
{
    return g_dir + "/root/dev/block/mmcblk0";
}

void reset_emmc(uint64_t bytes = kEmmcBytes)
{
    std::string p = emmc_path();
    unlink(p.c_str());
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, (off_t)bytes));
    close(fd);
}

Bytes partition(uint64_t bytes = (uint64_t)kSectors * 512)
{
    Bytes b = watch::read_file_at(emmc_path(), (uint64_t)kFirst * 512, bytes);
    EXPECT_EQ(bytes, b.size());
    b.resize(bytes);
    return b;
}

// The reference: simg2img's expansion, padded with zeros to the partition's size.
Bytes reference(const char *simg)
{
    std::string out = g_dir + "/ref.raw";
    EXPECT_EQ(0, sh("simg2img " + fx(simg) + " " + out));
    Bytes b = read_file(out);
    b.resize((size_t)kSectors * 512, 0);
    return b;
}

bool e2fsck_clean(const Bytes &part)
{
    std::string img = g_dir + "/fsck.img";
    write_file(img, part);
    return sh("e2fsck -fn " + img + " >/dev/null 2>&1") == 0;
}

// Feeds img cut at `cuts` (ascending offsets) as the image writer does: the header
// check on the first piece, then every piece. Stops after `pieces` pieces when given.
// Returns the first non-zero result, or 0.
int flash(const char *name, const Bytes &img, const std::vector<size_t> &cuts,
          size_t pieces = (size_t)-1)
{
    std::vector<size_t> ends(cuts);
    ends.push_back(img.size());
    size_t start = 0;
    for (size_t i = 0; i < ends.size() && i < pieces; i++) {
        Bytes piece(img.begin() + start, img.begin() + ends[i]);
        if (i == 0 && check_ext4_compressed_image(piece.data(), piece.size(), kSectors) != 0)
            return 1;
        int rc = write_ext4_compressed_image(name, piece.data(), piece.size(), kFirst, kLast,
                                             i + 1 == ends.size());
        if (rc != 0)
            return rc;
        start = ends[i];
    }
    return 0;
}

class Ext4Writer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/qf_ext4_XXXXXX";
        g_dir = mkdtemp(tmpl);
        setenv("AIRFLASH_ROOT", (g_dir + "/root").c_str(), 1);
        ASSERT_EQ(0, sh("mkdir -p " + g_dir + "/root/dev/block " + g_dir + "/tree/sub"));

        // A file system with random, text and empty files.
        write_file(fx("tree/random.bin"), noise(700000, 1));
        write_file(fx("tree/sub/small.bin"), noise(5000, 2));
        write_file(fx("tree/sub/zeros.bin"), Bytes(300000, 0));
        std::string text;
        for (int i = 0; i < 20000; i++)
            text += "line " + std::to_string(i) + "\n";
        write_file(fx("tree/text.txt"), Bytes(text.begin(), text.end()));
        write_file(fx("tree/empty"), Bytes());
        ASSERT_EQ(0, sh("mke2fs -q -F -t ext4 -b 4096 -d " + fx("tree") + " " + fx("fs.raw") +
                         " 8M >/dev/null"));
        ASSERT_EQ(0, sh("img2simg " + fx("fs.raw") + " " + fx("fs.simg")));
        ASSERT_EQ(0, sh("simg2simg " + fx("fs.simg") + " " + fx("part.simg") + " 300000"));

        // Long FILL runs (3 MiB, 1.5 MiB, exactly 1 MiB) between random blocks, and a
        // first block that is a FILL chunk itself.
        Bytes fills = pattern(3 << 20, 0x11223344);
        append(fills, noise(4096, 3));
        append(fills, pattern(3 << 19, 0xA5A5A5A5));
        append(fills, noise(8192, 4));
        append(fills, pattern(1 << 20, 0xDEADBEEF));
        append(fills, noise(4096, 5));
        write_file(fx("fills.raw"), fills);
        ASSERT_EQ(0, sh("img2simg " + fx("fills.raw") + " " + fx("fills.simg")));
    }

    static void TearDownTestSuite()
    {
        sh("rm -rf '" + g_dir + "'");
    }

    void SetUp() override { reset_emmc(); }
};

struct Split {
    const char *what;
    std::vector<size_t> (*cuts)(const Bytes &img);
};

const Split kSplits[] = {
    {"whole", [](const Bytes &) { return std::vector<size_t>(); }},
    {"after the file header", [](const Bytes &) { return std::vector<size_t>{28}; }},
    {"chunk header 5 + 7", [](const Bytes &) { return std::vector<size_t>{28 + 5}; }},
    {"RAW chunk mid-sector", [](const Bytes &img) {
         std::vector<Chunk> cs = chunks_of(img);
         const Chunk *c = find_chunk(cs, 0xCAC1, 8);
         return std::vector<size_t>{c->offset + 12 + 1000, c->offset + 12 + 1000 + 24};
     }},
    {"inside block 0 and its marker", [](const Bytes &) {
         return std::vector<size_t>{40 + 700, 40 + 1030, 40 + 3000};
     }},
    {"inside a FILL value", [](const Bytes &img) {
         std::vector<Chunk> cs = chunks_of(img);
         const Chunk *c = find_chunk(cs, 0xCAC2, 0);
         return std::vector<size_t>{c->offset + 12 + 2};
     }},
    {"4 KiB pieces", [](const Bytes &img) { return every(4096, img.size()); }},
    {"300-byte pieces", [](const Bytes &img) { return every(300, img.size()); }},
};

TEST_F(Ext4Writer, EverySplitMatchesSimg2imgAndPassesE2fsck)
{
    Bytes img = read_file(fx("fs.simg"));
    Bytes ref = reference("fs.simg");
    ASSERT_TRUE(e2fsck_clean(ref));
    for (const Split &s : kSplits) {
        SCOPED_TRACE(s.what);
        reset_emmc();
        ASSERT_EQ(0, flash("USERDATA", img, s.cuts(img)));
        Bytes part = partition();
        EXPECT_TRUE(part == ref);
        EXPECT_TRUE(e2fsck_clean(part));
    }
}

TEST_F(Ext4Writer, LongFillRunsAndAFillFirstBlock)
{
    Bytes img = read_file(fx("fills.simg"));
    std::vector<Chunk> cs = chunks_of(img);
    ASSERT_EQ(0xCAC2, cs[0].type);
    Bytes ref = reference("fills.simg");
    // A stale first block of an earlier image must not come back over the FILL.
    ASSERT_EQ(0, flash("USERDATA", read_file(fx("fs.simg")), {}));
    for (const Split &s : kSplits) {
        SCOPED_TRACE(s.what);
        if (strstr(s.what, "RAW") != nullptr || strstr(s.what, "300") != nullptr)
            continue;
        ASSERT_EQ(0, flash("CACHE", img, s.cuts(img)));
        EXPECT_TRUE(partition() == ref);
    }
}

TEST_F(Ext4Writer, DontCareChunksFromSimg2simgOnlyAdvance)
{
    for (const char *name : {"part.simg.0", "part.simg.1", "part.simg.2"}) {
        SCOPED_TRACE(name);
        Bytes img = read_file(fx(name));
        std::vector<Chunk> cs = chunks_of(img);
        ASSERT_TRUE(find_chunk(cs, 0xCAC3, 0) != nullptr);
        reset_emmc();
        ASSERT_EQ(0, flash("USERDATA", img, every(4096, img.size())));
        EXPECT_TRUE(partition() == reference(name));
    }
}

TEST_F(Ext4Writer, BlockZeroHoldsTheMarkerUntilTheLastPiece)
{
    Bytes img = read_file(fx("fs.simg"));
    std::vector<size_t> cuts{40 + 1030, 40 + 5000, img.size() - 100};
    ASSERT_EQ(0, flash("USERDATA", img, cuts, cuts.size()));
    Bytes mid = partition();
    Bytes block0(mid.begin(), mid.begin() + 4096);
    Bytes expect(4096, 0);
    for (int i = 0; i < 16; i++)
        expect[1024 + i] = (unsigned char)i;
    EXPECT_TRUE(block0 == expect);

    Bytes last(img.end() - 100, img.end());
    ASSERT_EQ(0, write_ext4_compressed_image("USERDATA", last.data(), last.size(), kFirst, kLast, 1));
    EXPECT_TRUE(partition() == reference("fs.simg"));
}

TEST_F(Ext4Writer, SuperIsBlankedOnlyAfterItsFirst12KiBWereWritten)
{
    Bytes img = read_file(fx("fs.simg"));
    Bytes ref = reference("fs.simg");
    // Mid-transfer: the first 12 KiB are blank, the rest is already there.
    std::vector<size_t> cuts{img.size() / 2};
    ASSERT_EQ(0, flash("SUPER", img, cuts, 1));
    Bytes mid = partition();
    EXPECT_TRUE(Bytes(mid.begin(), mid.begin() + 0x3000) == Bytes(0x3000, 0));
    EXPECT_TRUE(Bytes(mid.begin() + 0x3000, mid.begin() + 0x9000) ==
                Bytes(ref.begin() + 0x3000, ref.begin() + 0x9000));
    Bytes rest(img.begin() + cuts[0], img.end());
    ASSERT_EQ(0, write_ext4_compressed_image("SUPER", rest.data(), rest.size(), kFirst, kLast, 1));
    EXPECT_TRUE(partition() == ref);

    // First pieces shorter than 12 KiB: nothing is read back before it was written.
    for (size_t step : {4096, 1000}) {
        reset_emmc();
        ASSERT_EQ(0, flash("SUPER", img, every(step, img.size())));
        EXPECT_TRUE(partition() == ref) << step;
    }
}

TEST_F(Ext4Writer, RefusedHeaders)
{
    Bytes good = read_file(fx("fs.simg"));
    struct Case {
        const char *what;
        size_t offset;
        Bytes bytes;
        uint32_t sectors;
        size_t length;
    } cases[] = {
        {"magic", 0, {0x3B}, kSectors, 0},
        {"major version", 4, {2, 0}, kSectors, 0},
        {"file header size", 8, {32, 0}, kSectors, 0},
        {"chunk header size", 10, {16, 0}, kSectors, 0},
        {"block size", 12, {0, 2, 0, 0}, kSectors, 0},
        {"more blocks than the partition", 16, {0x01, 0x08, 0, 0}, 2048 * 8, 0},
        {"blocks x 8 past 32 bits", 16, {0, 0, 0, 0x20}, kSectors, 0},
        {"first piece shorter than the header", 0, {}, kSectors, 27},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img(good);
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + c.offset);
        EXPECT_EQ(1, check_ext4_compressed_image(img.data(), c.length ? c.length : img.size(),
                                                 c.sectors));
        EXPECT_EQ(-1, write_ext4_compressed_image("USERDATA", img.data(), img.size(), kFirst,
                                                  kLast, 1));
    }
    // Exactly as many sectors as the image's blocks is enough.
    EXPECT_EQ(0, check_ext4_compressed_image(good.data(), good.size(), 2048 * 8));
}

Bytes sparse(uint32_t total_blocks, uint32_t total_chunks, const Bytes &chunks)
{
    Bytes b = {0x3A, 0xFF, 0x26, 0xED, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10, 0, 0};
    for (uint32_t v : {total_blocks, total_chunks, 0u})
        for (int i = 0; i < 4; i++)
            b.push_back((unsigned char)(v >> (8 * i)));
    append(b, chunks);
    return b;
}

Bytes chunk(uint16_t type, uint32_t blocks, uint32_t total, const Bytes &data = Bytes())
{
    Bytes b = {(unsigned char)type, (unsigned char)(type >> 8), 0, 0};
    for (uint32_t v : {blocks, total})
        for (int i = 0; i < 4; i++)
            b.push_back((unsigned char)(v >> (8 * i)));
    append(b, data);
    return b;
}

TEST_F(Ext4Writer, InvalidStreamsFailAndWriteNothingPastThePartition)
{
    const Bytes raw1 = chunk(0xCAC1, 1, 12 + 4096, noise(4096, 9));
    struct Case {
        const char *what;
        Bytes img;
    } cases[] = {
        {"CRC32 chunk", sparse(2, 2, raw1 + chunk(0xCAC4, 0, 16, Bytes(4, 0)))},
        {"RAW total size", sparse(2, 1, chunk(0xCAC1, 1, 12 + 4095, noise(4096, 9)))},
        {"FILL total size", sparse(2, 1, chunk(0xCAC2, 1, 20, Bytes(8, 1)))},
        {"DONT_CARE total size", sparse(2, 1, chunk(0xCAC3, 1, 16, Bytes(4, 0)))},
        {"RAW of 2^20 blocks (size past 32 bits)", sparse(2, 1, chunk(0xCAC1, 0x100000, 12))},
        {"DONT_CARE past the partition", sparse(2, 2, chunk(0xCAC3, kSectors / 8, 12) + raw1)},
        {"FILL past the partition", sparse(2, 1, chunk(0xCAC2, kSectors / 8 + 1, 16, Bytes(4, 7)))},
        {"RAW past the partition", sparse(2, 2, chunk(0xCAC3, kSectors / 8 - 1, 12) +
                                                    chunk(0xCAC1, 2, 12 + 8192, noise(8192, 1)))},
        {"more chunks than the header", sparse(2, 1, raw1 + raw1)},
        {"fewer chunks than the header", sparse(2, 3, raw1 + raw1)},
        {"ends inside RAW data", sparse(2, 1, Bytes(raw1.begin(), raw1.end() - 1))},
        {"ends inside a chunk header", sparse(2, 2, raw1 + Bytes(raw1.begin(), raw1.begin() + 5))},
        {"ends inside a FILL value", sparse(2, 1, chunk(0xCAC2, 1, 16, Bytes(3, 7)))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_emmc();
        Bytes img(c.img);
        ASSERT_EQ(0, check_ext4_compressed_image(img.data(), img.size(), kSectors));
        EXPECT_EQ(-1, write_ext4_compressed_image("USERDATA", img.data(), img.size(), kFirst,
                                                  kLast, 1));
        // The buffer is gone with the failed image.
        EXPECT_EQ(-1, write_ext4_compressed_image("USERDATA", img.data(), img.size(), kFirst,
                                                  kLast, 1));
        Bytes whole = read_file(emmc_path());
        EXPECT_TRUE(Bytes(whole.begin() + (size_t)(kLast + 1) * 512, whole.end()) ==
                    Bytes(whole.size() - (size_t)(kLast + 1) * 512, 0));
    }
}

TEST_F(Ext4Writer, MovedPartitionOrFailedWriteFailsTheImage)
{
    Bytes img = read_file(fx("fs.simg"));
    std::vector<size_t> cut{img.size() / 2};
    ASSERT_EQ(0, flash("USERDATA", img, cut, 1));
    Bytes rest(img.begin() + cut[0], img.end());
    EXPECT_EQ(-1, write_ext4_compressed_image("USERDATA", rest.data(), rest.size(), kFirst + 8,
                                              kLast, 1));

    // An eMMC that ends inside the partition: the short write is a failure.
    reset_emmc((uint64_t)kFirst * 512 + 64 * 1024);
    EXPECT_EQ(-1, flash("USERDATA", img, {}));
}

TEST_F(Ext4Writer, NoBufferWithoutAHeaderCheck)
{
    Bytes img = read_file(fx("fs.simg"));
    ASSERT_EQ(0, flash("USERDATA", img, {}));
    EXPECT_EQ(-1, write_ext4_compressed_image("USERDATA", img.data(), img.size(), kFirst, kLast, 1));
}

} // namespace
