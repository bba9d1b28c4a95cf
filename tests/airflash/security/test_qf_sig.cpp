// The signature service over the emulated watch's /dev/qdrvx stand-in: one-shot and
// streaming checks of images signed by tools/qdrvx-sign (openssl) and sparse images
// made by img2simg.
#include "qf_sig.h"

#include "qf_signer.h"
#include "watch_fixture.h"

#include <platform/plat_qdrvx.h>

namespace {

// Gives each test a newly built emulated watch. The signature context is held by the service
// between calls, so it is released in TearDown, before the emulation it was opened on is
// destroyed.
class Sig : public ::testing::Test {
protected:
    watch::emu w;
    void SetUp() override { ASSERT_TRUE(w.build(false)); }
    void TearDown() override
    {
        release_signature_ctx(NULL);
        w.destroy();
    }
    // Makes a fresh 2048-bit RSA key. Signatures made with it are well formed, so a refusal comes
    // from the key and not from the signature's shape.
    std::string other_key()
    {
        std::string k = w.dir + "/other.key";
        watch::sh("openssl genrsa -out " + k + " 2048 2>/dev/null");
        return k;
    }
    // A sparse image (img2simg) of a file system image whose first 768 bytes are kept
    // for the signature and whose signer trailer follows, then signed for streaming.
    std::vector<unsigned char> sparse(bool trailer, const std::string &key = "")
    {
        std::vector<unsigned char> raw(64 * 4096);
        // Of the 64 blocks, numbers 1, 4, 7 and so on are zero. img2simg stores those as fill
        // chunks between the raw ones, so the stream mixes chunk kinds.
        for (size_t i = 0; i < raw.size(); i++)
            raw[i] = (unsigned char)((i / 4096) % 3 == 1 ? 0 : i * 13 + 1);
        // Block 0 keeps varied bytes after the cleared area, so it stays a raw chunk and the
        // signature room really exists in the sparse file.
        memset(raw.data(), 0, 768);
        if (trailer)
            memcpy(raw.data() + 768, "SignerVer02", 11);
        std::string in = w.dir + "/fs.raw", simg = w.dir + "/fs.simg";
        watch::write_file(in, raw.data(), raw.size());
        watch::sh("img2simg " + in + " " + simg);
        return watch::read_file(w.sign(watch::read_file(simg), "stream", key));
    }
    // Feeds the image in pieces (the first of `first` bytes, then `step` bytes each).
    int stream(std::vector<unsigned char> img, size_t first, size_t step, std::vector<unsigned char> *first_piece = NULL)
    {
        // -2 keeps a failed init apart from the -1 of a refused check.
        if (init_signature_ctx("SUPER") != 0)
            return -2;
        int rc = 0;
        size_t at = 0;
        while (rc == 0 && at < img.size()) {
            // With 100000 bytes, first 4000 and step 33333 the pieces are 4000, 33333, 33333 and
            // 29334 bytes. A step of 0 works just when the first piece covers the whole image;
            // otherwise the loop would not advance.
            size_t n = std::min(at == 0 ? first : step, img.size() - at);
            // The check may clear the signature inside the piece, so it gets a copy and img stays
            // usable for further runs.
            std::vector<unsigned char> piece(img.begin() + at, img.begin() + at + n);
            rc = check_ext4_signature("SUPER", piece.data(), (uint32_t)n, at + n == img.size(), (uint32_t)at);
            // Kept after the check, so the caller sees the bytes as the check left them.
            if (at == 0 && first_piece != NULL)
                *first_piece = piece;
            at += n;
        }
        // Reached after a refusal as well; a context left open would make the next init fail.
        release_signature_ctx("SUPER");
        return rc;
    }
};

// The i >> 9 term shifts the pattern every 512 bytes: byte 0 is 0 and byte 512 is 1. Without it
// the data would repeat every 256 bytes.
std::vector<unsigned char> image(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)(i * 5 + (i >> 9));
    return v;
}

TEST_F(Sig, OneShotAcceptsOnlyTheWatchKeysIntactSignature)
{
    std::vector<unsigned char> raw = image(10000);
    std::vector<unsigned char> good = watch::read_file(w.sign(raw));
    // One-shot signing appends the 256 bytes of a 2048-bit RSA signature, so 10000 bytes become
    // 10256.
    ASSERT_EQ(raw.size() + 256, good.size());
    EXPECT_EQ(0, check_signature("RAWDATA", good.data(), (uint32_t)good.size()));

    std::vector<unsigned char> flipped = good;
    flipped[1234] ^= 0x01;
    std::vector<unsigned char> other = watch::read_file(w.sign(raw, "oneshot", other_key()));
    std::vector<unsigned char> sig_flipped = good;
    sig_flipped.back() ^= 0x80;
    // In turn: changed data, a foreign key, a change in the signature's last byte, and data that
    // was not signed.
    const std::vector<unsigned char> *bad[] = {&flipped, &other, &sig_flipped, &raw};
    for (const std::vector<unsigned char> *b : bad)
        EXPECT_EQ(-1, check_signature("RAWDATA", b->data(), (uint32_t)b->size()));
    // 100 bytes cannot even hold the 256-byte signature.
    EXPECT_EQ(-1, check_signature("RAWDATA", good.data(), 100));
}

TEST_F(Sig, OneShotRefusesDataLargerThanTheMapping)
{
    // One byte over the limit: the mapping is 62914560 bytes (60 MiB), and the refused range in
    // the log is 62914561.
    std::vector<unsigned char> big(QDRVX_MAP_SIZE + 1, 0x11);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, check_signature("SUPER", big.data(), (uint32_t)big.size()));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("check_signature: range 62914561 does not fit"));
    // The refusal path also gives its context back.
    EXPECT_NE(std::string::npos, log.find("release_signature_ctx: complete\n"));
}

TEST_F(Sig, OneContextAtATime)
{
    std::vector<unsigned char> good = watch::read_file(w.sign(image(600)));
    ASSERT_EQ(0, init_signature_ctx("BOOT"));
    testing::internal::CaptureStdout();
    // The image is correctly signed and passes below once BOOT is released, so this -1 comes from
    // the context being taken.
    EXPECT_EQ(-1, check_signature("PIT", good.data(), (uint32_t)good.size()));
    EXPECT_EQ(-1, init_signature_ctx("CACHE"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("sig check is ongoing for the other partition.\n"));
    release_signature_ctx("BOOT");
    EXPECT_EQ(0, check_signature("PIT", good.data(), (uint32_t)good.size()));

    testing::internal::CaptureStdout();
    // The one-shot check before this closed its own context. Releasing again is allowed and finds
    // no descriptor to close.
    release_signature_ctx(NULL);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, log.find("close fd"));
    EXPECT_NE(std::string::npos, log.find("release_signature_ctx: complete\n"));
    testing::internal::CaptureStdout();
    // Unlike the one-shot check, the streaming check opens no context itself; init_signature_ctx()
    // has to come first.
    EXPECT_EQ(-1, check_ext4_signature("CACHE", good.data(), (uint32_t)good.size(), 1, 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("sig ctx is not initialized. something is wrong\n"));
}

TEST_F(Sig, WithoutTheServiceEveryCheckFails)
{
    // Removing the device node is the one thing changed here; the image itself is signed as in the
    // passing tests.
    ASSERT_EQ(0, unlink((w.root + "/dev/qdrvx").c_str()));
    std::vector<unsigned char> good = watch::read_file(w.sign(image(600)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, check_signature("PIT", good.data(), (uint32_t)good.size()));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("/dev/qdrvx file open error -1\n"));
    EXPECT_NE(std::string::npos, log.find("sig ctx init fail\n"));
}

TEST_F(Sig, StreamingChecksTheSparseStreamInAnyPieces)
{
    std::vector<unsigned char> img = sparse(true);
    ASSERT_GT(img.size(), 100000u);
    // The sparse file header takes 28 bytes and the first chunk header 12, so the block's data,
    // and with it the signature, starts at byte 40.
    const size_t h = 28 + 12;
    std::vector<unsigned char> first;
    EXPECT_EQ(0, stream(img, img.size(), 0, &first));  // one piece, first and last
    // With the trailer read, the signature must not reach the partition.
    std::vector<unsigned char> sig_bytes(first.begin() + h, first.begin() + h + 256);
    // The expectation follows what the signer code reads from this image: with a version found the
    // 256 bytes are zeroed, without one they equal the input.
    if (GetSignerVer(GetSignerInfo(img.data(), (uint32_t)img.size())) != 0)
        EXPECT_EQ(std::vector<unsigned char>(256, 0), sig_bytes);
    else
        EXPECT_EQ(std::vector<unsigned char>(img.begin() + h, img.begin() + h + 256), sig_bytes);
    EXPECT_EQ(0, stream(img, 4000, 33333));
    // A first piece of 808 bytes ends right where the trailer begins, and the rest arrives byte by
    // byte, so chunk headers are split across calls.
    EXPECT_EQ(0, stream(img, h + 768, 1));

    std::vector<unsigned char> flipped = img;
    // Seven bytes before the end, so the change arrives long after the signature has been read.
    flipped[img.size() - 7] ^= 0x04;
    EXPECT_EQ(-1, stream(flipped, 4000, 33333));
    EXPECT_EQ(-1, stream(sparse(true, other_key()), 4000, 33333));
    // The signature ends at 40 + 256 = 296, but this first piece stops at 140.
    EXPECT_EQ(-1, stream(img, h + 100, 5000)) << "a first piece must hold the signature";
}

TEST_F(Sig, WithoutATrailerTheSignatureStaysInThePiece)
{
    // The streaming signature is still checked and accepted; without a trailer the first 9000
    // bytes come out unchanged, signature included.
    std::vector<unsigned char> img = sparse(false);
    std::vector<unsigned char> first;
    EXPECT_EQ(0, stream(img, 9000, 9000, &first));
    EXPECT_EQ(std::vector<unsigned char>(img.begin(), img.begin() + 9000), first);
}

}  // namespace
