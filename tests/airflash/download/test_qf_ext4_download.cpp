// Sparse images through the download commands on an emulated watch: 102/0, then per
// part 102/2 with its packets and 102/3 naming the partition, down the image writer's
// sparse route with its streaming signature check. The images are ext4 file systems
// made by mke2fs -d, made sparse by img2simg and signed by tools/qdrvx-sign; the
// partition must equal simg2img's expansion and pass e2fsck -fn, on a locked and an
// unlocked watch, or, where the signature does not hold on a locked watch, be discarded.
#include "sparse_images.h"
#include "tcp_pair.h"
#include "watch_fixture.h"

#include "qf_flash.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <thread>

namespace {

typedef std::vector<unsigned char> Bytes;
using sparse::every;

const uint32_t kPacket = 65536;
const size_t kCompared = 16u << 20;  // the images are 8 MiB; CACHE is 16 MiB
const size_t kSigOffset = 28 + 12;   // the first chunk's data
const size_t kTrailerEnd = kSigOffset + 768 + 784;

watch::emu g_watch;
std::string g_dir;

std::string fx(const std::string &name)
{
    return g_dir + "/" + name;
}

// Offset of the header of the nth chunk of `type`.
size_t nth_chunk(const Bytes &img, uint16_t type, int nth)
{
    std::vector<sparse::Chunk> cs = sparse::chunks_of(img);
    const sparse::Chunk *c = sparse::find_chunk(cs, type, 0, nth);
    EXPECT_NE(nullptr, c) << "no such chunk";
    return c != nullptr ? c->offset : 28;
}

struct Split {
    const char *what;
    bool first_piece_holds_trailer;
    std::vector<size_t> (*cuts)(const Bytes &img);
};

const Split kSplits[] = {
    {"whole", true, [](const Bytes &) { return std::vector<size_t>(); }},
    // The signature and the signer trailer are read from the first piece only: an image
    // whose first piece is the file header alone counts as one without a trailer, written
    // as it is on an unlocked watch, refused by the signature check on a locked one.
    {"file header alone", false, [](const Bytes &) { return std::vector<size_t>{28}; }},
    {"chunk header 5 + 7", true, [](const Bytes &img) {
         return std::vector<size_t>{nth_chunk(img, 0xCAC1, 1) + 5};
     }},
    {"RAW chunk mid-sector", true, [](const Bytes &img) {
         size_t data = nth_chunk(img, 0xCAC1, 1) + 12;
         return std::vector<size_t>{data + 1000, data + 1024};
     }},
    {"inside block 0", true, [](const Bytes &) {
         return std::vector<size_t>{kTrailerEnd + 48, kSigOffset + 3000};
     }},
    {"inside a FILL value", true, [](const Bytes &img) {
         return std::vector<size_t>{nth_chunk(img, 0xCAC2, 0) + 12 + 2};
     }},
    {"4 KiB pieces", true, [](const Bytes &img) { return every(4096, img.size()); }},
};

class SparseDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(g_watch.build(false));
        g_dir = g_watch.dir;
        ASSERT_EQ(0, watch::sh("mkdir -p " + fx("tree/sub")));
        Bytes text;
        for (int i = 0; i < 30000; i++) {
            std::string line = "record " + std::to_string(i * 7919 % 100003) + "\n";
            text.insert(text.end(), line.begin(), line.end());
        }
        ASSERT_TRUE(watch::write_file(fx("tree/text.txt"), text.data(), text.size()));
        ASSERT_EQ(0, watch::sh("head -c 600000 /dev/urandom > " + fx("tree/sub/random.bin")));
        ASSERT_EQ(0, watch::sh("mke2fs -q -F -t ext4 -b 4096 -d " + fx("tree") + " " +
                               fx("fs.raw") + " 8M >/dev/null"));
        // The signer trailer sits in the file system's unused boot area, 768 bytes in.
        Bytes raw = watch::read_file(fx("fs.raw"));
        Bytes trailer(784, 0);
        memcpy(trailer.data(), "SignerVer02", 11);
        memcpy(trailer.data() + 120, "001", 3);
        memcpy(trailer.data() + 136, "001", 3);
        memcpy(trailer.data() + 144, "usr", 3);
        memcpy(trailer.data() + 152, "mrk", 3);
        memcpy(raw.data() + 768, trailer.data(), 256);
        ASSERT_TRUE(watch::write_file(fx("trailer.raw"), raw.data(), raw.size()));
        ASSERT_EQ(0, watch::sh("img2simg " + fx("trailer.raw") + " " + fx("unsigned.simg")));
        ASSERT_EQ(0, watch::sh("img2simg " + fx("fs.raw") + " " + fx("plain.simg")));
        ASSERT_EQ(0, watch::sh(std::string(TEST_SOURCE_DIR) + "/tools/qdrvx-sign stream " +
                               g_watch.key + " " + fx("unsigned.simg") + " " + fx("signed.simg")));
        ASSERT_EQ(0, watch::sh(std::string(TEST_SOURCE_DIR) + "/tools/qdrvx-sign stream " +
                               g_watch.key + " " + fx("plain.simg") + " " + fx("plain-signed.simg")));
        // One byte of file data changed after signing.
        Bytes tampered = watch::read_file(fx("signed.simg"));
        tampered[nth_chunk(tampered, 0xCAC1, 2) + 12 + 100] ^= 0x40;
        ASSERT_TRUE(watch::write_file(fx("tampered.simg"), tampered.data(), tampered.size()));
    }

    static void TearDownTestSuite() { g_watch.destroy(); }

    tcp_pair tp_;
    qf_tarq_session *s_ = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(0, qf_pit_init());
        ASSERT_TRUE(tp_.open());  // acks, small sends in a row, leave at once
        s_ = qf_tarq_get_session();
        // The direct path: the main thread writes every part, received into the
        // registered flash stage's slots.
        parallel_download_init();
        s_->fallback_mode = 1;
        s_->transfer_kind = 0;
        qf_xmit_reset();
        qf_flash_reset();
        ASSERT_EQ(0, command(100, 5, {(int32_t)kPacket}));
        ASSERT_EQ(8u, tp_.peer_read(8).size());
    }

    void TearDown() override
    {
        qf_xmit_reset();
        qf_flash_reset();
        plat_prop_set("ro.boot.device_lock", "unlocked");
    }

    int command(int32_t id, int32_t sub, std::initializer_list<int32_t> data)
    {
        unsigned char c[QF_TARQ_CMD_SIZE] = {0};
        int32_t words[10] = {id, sub};
        int i = 2;
        for (int32_t d : data)
            words[i++] = d;
        for (int w = 0; w < 10; w++)
            for (int b = 0; b < 4; b++)
                c[4 * w + b] = (unsigned char)((uint32_t)words[w] >> (8 * b));
        return qf_tarq_handle_cmd((const char *)c);
    }

    // One part: 102/2 with its packets (the last one padded), then 102/3.
    int part(const Bytes &img, size_t start, size_t end, int id, bool last)
    {
        uint32_t length = (uint32_t)(end - start);
        size_t padded = (length + kPacket - 1) / kPacket * kPacket;
        Bytes wire(padded, 0xEE);
        memcpy(wire.data(), img.data() + start, length);
        std::thread tool([&] { (void)!send(tp_.peer, wire.data(), wire.size(), MSG_NOSIGNAL); });
        int r = command(102, 2, {(int32_t)length});
        tool.join();
        if (r != 0)
            return r;
        r = command(102, 3, {0, (int32_t)length, 0, 0, id, last ? 1 : 0});
        if (r != 0)
            return r;
        // {102, 0}, one {0, index} per packet, {102, 0}.
        size_t want = 8 * (2 + padded / kPacket);
        std::string acks = tp_.peer_read(want);
        EXPECT_EQ(want, acks.size());
        EXPECT_EQ(std::string("\x66\0\0\0\0\0\0\0", 8), acks.substr(acks.size() - 8));
        return 0;
    }

    int download(const char *partition, const Bytes &img, const std::vector<size_t> &cuts)
    {
        const pit_entry *e = qf_pit_get_entry_by_name(partition);
        EXPECT_NE(nullptr, e);
        if (command(102, 0, {}) != 0)
            return -1;
        tp_.peer_read(8);
        std::vector<size_t> ends(cuts);
        ends.push_back(img.size());
        size_t start = 0;
        for (size_t i = 0; i < ends.size(); i++) {
            int r = part(img, start, ends[i], e->identifier, i + 1 == ends.size());
            if (r != 0) {
                tp_.peer_read();   // the failure acks
                qf_xmit_reset();   // the connection ends here
                return r;
            }
            start = ends[i];
        }
        return 0;
    }

    Bytes partition(const char *name)
    {
        const pit_entry *e = qf_pit_get_entry_by_name(name);
        return watch::read_file_at(g_watch.disk, (uint64_t)e->first_sector * 512,
                                   std::min(kCompared, (size_t)e->sector_count * 512));
    }

    // simg2img's expansion of `simg`, padded to the partition; the signature bytes are
    // zero when the image carries a signer trailer (the writer deletes them).
    Bytes reference(const char *simg, const char *name, bool trailer)
    {
        EXPECT_EQ(0, watch::sh("simg2img " + fx(simg) + " " + fx("ref.raw")));
        Bytes ref = watch::read_file(fx("ref.raw"));
        if (trailer)
            memset(ref.data(), 0, 256);
        ref.resize(std::min(kCompared, (size_t)qf_pit_get_entry_by_name(name)->sector_count * 512), 0);
        return ref;
    }

    bool e2fsck_clean(const Bytes &part)
    {
        watch::write_file(fx("fsck.img"), part.data(), part.size());
        return watch::sh("e2fsck -fn " + fx("fsck.img") + " >/dev/null 2>&1") == 0;
    }
};

bool all_zero(const Bytes &b)
{
    for (unsigned char c : b)
        if (c != 0)
            return false;
    return true;
}

TEST_F(SparseDownload, EverySplitSignedOrNotLockedOrNot)
{
    struct Image {
        const char *file;
        bool trailer;
        bool valid;
    } images[] = {
        {"signed.simg", true, true},
        {"unsigned.simg", true, false},
    };
    for (const char *lock : {"unlocked", "lock"}) {
        plat_prop_set("ro.boot.device_lock", lock);
        for (const Image &im : images) {
            Bytes img = watch::read_file(fx(im.file));
            Bytes ref = reference(im.file, "CACHE", im.trailer);
            Bytes ref_untouched = reference(im.file, "CACHE", false);
            for (const Split &s : kSplits) {
                SCOPED_TRACE(std::string(lock) + ", " + im.file + ", " + s.what);
                int r = download("CACHE", img, s.cuts(img));
                Bytes part = partition("CACHE");
                bool verified = im.valid && s.first_piece_holds_trailer;
                if (strcmp(lock, "lock") != 0 || verified) {
                    EXPECT_EQ(0, r);
                    // Without a trailer in the first piece the signature bytes stay.
                    EXPECT_TRUE(part == (s.first_piece_holds_trailer ? ref : ref_untouched));
                    EXPECT_TRUE(e2fsck_clean(part));
                } else {
                    EXPECT_NE(0, r);
                    EXPECT_TRUE(all_zero(part)) << "a refused image leaves its partition discarded";
                }
            }
        }
    }
}

// img2simg of 1 MiB of one byte value: 44 bytes, the file header and one FILL chunk, far
// too short for a signer trailer. It is an image without one: written when unlocked.
TEST_F(SparseDownload, ImageShorterThanItsTrailerIsWrittenOnlyWhenUnlocked)
{
    ASSERT_EQ(0, watch::sh("head -c 1M /dev/zero | tr '\\000' '\\245' > " + fx("fill.raw") +
                           " && img2simg " + fx("fill.raw") + " " + fx("fill.simg")));
    Bytes img = watch::read_file(fx("fill.simg"));
    ASSERT_EQ(44u, img.size());
    Bytes ref = reference("fill.simg", "CACHE", false);
    ASSERT_EQ(0xA5, ref[(1u << 20) - 1]);

    plat_prop_set("ro.boot.device_lock", "unlocked");
    ASSERT_EQ(0, download("CACHE", img, {}));
    EXPECT_TRUE(partition("CACHE") == ref);

    plat_prop_set("ro.boot.device_lock", "lock");
    EXPECT_NE(0, download("CACHE", img, {}));
    EXPECT_TRUE(all_zero(partition("CACHE")));
}

TEST_F(SparseDownload, TamperedImageIsWrittenOnlyWhenUnlocked)
{
    Bytes img = watch::read_file(fx("tampered.simg"));
    plat_prop_set("ro.boot.device_lock", "unlocked");
    ASSERT_EQ(0, download("CACHE", img, every(4096, img.size())));
    EXPECT_TRUE(partition("CACHE") == reference("tampered.simg", "CACHE", true));

    plat_prop_set("ro.boot.device_lock", "lock");
    EXPECT_NE(0, download("CACHE", img, every(4096, img.size())));
    EXPECT_TRUE(all_zero(partition("CACHE")));
    // The signature context was let go: the next image verifies.
    Bytes good = watch::read_file(fx("signed.simg"));
    ASSERT_EQ(0, download("CACHE", good, {}));
    EXPECT_TRUE(partition("CACHE") == reference("signed.simg", "CACHE", true));
}

TEST_F(SparseDownload, SignatureWithoutTrailerStaysInTheImage)
{
    plat_prop_set("ro.boot.device_lock", "lock");
    Bytes img = watch::read_file(fx("plain-signed.simg"));
    ASSERT_EQ(0, download("USERDATA", img, every(4096, img.size())));
    Bytes part = partition("USERDATA");
    Bytes ref = reference("plain-signed.simg", "USERDATA", false);
    EXPECT_TRUE(part == ref);
    EXPECT_TRUE(e2fsck_clean(Bytes(part.begin(), part.begin() + (8u << 20))));
}

TEST_F(SparseDownload, SuperIsRestoredAfterItsLastPart)
{
    plat_prop_set("ro.boot.device_lock", "lock");
    Bytes img = watch::read_file(fx("signed.simg"));
    ASSERT_EQ(0, download("SUPER", img, every(64 * 1024, img.size())));
    EXPECT_TRUE(partition("SUPER") == reference("signed.simg", "SUPER", true));
}

} // namespace
