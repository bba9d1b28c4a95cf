// Crypto primitives against the openssl command line.
#include <gtest/gtest.h>
#include <mbedtls/oid.h>
#include <string.h>

#include "zv_crypto.h"
#include "zv_fixture.h"

using zvt::Bytes;

namespace {

std::string pki(const std::string &name)
{
    return zvt::pki_dir() + "/" + name;
}

struct Crypto : ::testing::Test {
    void SetUp() override
    {
        if (!ZV_DEV_ANCHOR)
            GTEST_SKIP() << "built with a deployment anchor";
        ASSERT_FALSE(zvt::pki_dir().empty());
    }
};

TEST(ZvAes256Ctr, DecryptsWithOpensslAndAdvancesTheCounter)
{
    Bytes key = zvt::random_bytes(32, 1), iv = zvt::random_bytes(16, 2);
    iv[15] = 0xFE;  // the increment carries into byte 14
    Bytes plain = zvt::random_bytes(1000, 3), cipher(1000);
    Bytes counter = iv;
    size_t out_len = 0;
    ASSERT_EQ(0, zv_crypto_aes_256_ctr_encrypt(plain.data(), plain.size(), key.data(), counter.data(),
                                               cipher.data(), &out_len));
    EXPECT_EQ(plain.size(), out_len);
    zvt::write_file(zvt::work_path("ctr.bin"), cipher);
    ASSERT_EQ(0, zvt::run("openssl enc -d -aes-256-ctr -K " + zvt::hex(key) + " -iv " + zvt::hex(iv) +
                          " -in ctr.bin -out ctr.out"));
    EXPECT_EQ(plain, zvt::read_file(zvt::work_path("ctr.out")));

    // And back: the decrypt function is the same transform.
    Bytes again(1000);
    counter = iv;
    ASSERT_EQ(0, zv_crypto_aes_256_ctr_decrypt(cipher.data(), cipher.size(), key.data(),
                                               counter.data(), again.data(), &out_len));
    EXPECT_EQ(plain, again);

    // 17 bytes are two counter blocks.
    counter = iv;
    ASSERT_EQ(0, zv_crypto_aes_256_ctr_encrypt(plain.data(), 17, key.data(), counter.data(),
                                               cipher.data(), &out_len));
    Bytes expected = iv;
    expected[15] = 0x00;
    expected[14] = (unsigned char)(iv[14] + 1);
    EXPECT_EQ(expected, counter);
    EXPECT_EQ(ZV_CODE(0xE6, 5), zv_crypto_aes_256_ctr_encrypt(plain.data(), 1, key.data(),
                                                              counter.data(), cipher.data(), nullptr));
}

TEST(ZvWbAesCtr, FixedKeySetsDecryptWithOpenssl)
{
    if (!ZV_DEV_WB)
        GTEST_SKIP() << "built with deployment cipher tables";
    Bytes plain = zvt::random_bytes(100, 9), iv = zvt::random_bytes(16, 10), cipher(100);
    for (int set = 1; set <= 2; set++) {
        std::string key = zvt::capture("cat '" ZV_DEV_DIR "/wb" + std::to_string(set) + ".key'");
        key.erase(key.find_last_not_of("\n") + 1);
        ASSERT_EQ(32u, key.size());
        size_t out_len = 0;
        ASSERT_EQ(0, zv_wb_aes_ctr_encrypt(plain.data(), plain.size(), cipher.data(), &out_len,
                                           iv.data(), set));
        EXPECT_EQ(plain.size(), out_len);
        zvt::write_file(zvt::work_path("wb.bin"), cipher);
        ASSERT_EQ(0, zvt::run("openssl enc -d -aes-128-ctr -K " + key + " -iv " + zvt::hex(iv) +
                              " -in wb.bin -out wb.out"));
        EXPECT_EQ(plain, zvt::read_file(zvt::work_path("wb.out"))) << "set " << set;
        Bytes back(100);
        ASSERT_EQ(0, zv_wb_aes_ctr_decrypt(cipher.data(), cipher.size(), back.data(), &out_len,
                                           iv.data(), set));
        EXPECT_EQ(plain, back);
    }
}

TEST(ZvWbAesCtr, RefusesBadArgumentsWithoutTouchingTheOutput)
{
    unsigned char in[4] = {1, 2, 3, 4}, out[4] = {}, iv[16] = {};
    size_t len = 0;
    EXPECT_EQ(-1007, zv_wb_aes_ctr_encrypt(in, 4, out, &len, iv, 3));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(-1001, zv_wb_aes_ctr_encrypt(nullptr, 4, nullptr, &len, iv, 1));
    EXPECT_EQ(-1000, zv_wb_aes_ctr_encrypt(nullptr, 4, out, &len, iv, 1));
    EXPECT_EQ(-1001, zv_wb_aes_ctr_decrypt(nullptr, 4, nullptr, &len, iv, 1));
    EXPECT_EQ(-1000, zv_wb_aes_ctr_decrypt(in, 4, nullptr, &len, iv, 1));
    EXPECT_EQ(-1002, zv_wb_aes_ctr_decrypt(in, 4, out, &len, nullptr, 1));
}

TEST_F(Crypto, RsaOaepDecryptsWithOpenssl)
{
    Bytes cert = zvt::read_file(pki("srv_ds.der"));
    Bytes secret = zvt::random_bytes(48, 4), out(512);
    size_t out_len = out.size();
    ASSERT_EQ(0, zv_crypto_rsa_encrypt(cert.data(), cert.size(), secret.data(), secret.size(),
                                       out.data(), &out_len));
    ASSERT_EQ(256u, out_len);
    out.resize(out_len);
    zvt::write_file(zvt::work_path("oaep.bin"), out);
    ASSERT_EQ(0, zvt::run("openssl pkeyutl -decrypt -inkey '" + pki("srv_ds.key") +
                          "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"
                          " -pkeyopt rsa_mgf1_md:sha1 -in oaep.bin -out oaep.out"));
    EXPECT_EQ(secret, zvt::read_file(zvt::work_path("oaep.out")));
}

TEST_F(Crypto, RsaOaepIsBoundedByTheOutputAndTheCertificateRule)
{
    Bytes big = zvt::read_file(pki("srv_big.der"));
    Bytes secret(32, 7), out(512);
    size_t out_len = 256;  // a 4096-bit key writes 512 bytes
    EXPECT_EQ(ZV_ERR_RSA_ENCRYPT_NO_ROOM, zv_crypto_rsa_encrypt(big.data(), big.size(), secret.data(),
                                                                secret.size(), out.data(), &out_len));
    out_len = 512;
    EXPECT_EQ(0, zv_crypto_rsa_encrypt(big.data(), big.size(), secret.data(), secret.size(),
                                       out.data(), &out_len));
    EXPECT_EQ(512u, out_len);

    Bytes ke = zvt::read_file(pki("srv_ke.der"));
    EXPECT_EQ(ZV_CODE(0xE3, 0x13), zv_crypto_rsa_encrypt(ke.data(), ke.size(), secret.data(),
                                                         secret.size(), out.data(), &out_len));
}

TEST_F(Crypto, CertificateRules)
{
    const struct {
        const char *file;
        int code;
    } cases[] = {
        {"srv_ds.der", 0},           {"srv_nr.der", 0},
        {"srv_noku.der", 0},         {"srv_big.der", 0},
        {"srv_expired.der", 0},      {"srv_ke.der", ZV_CODE(0xE3, 0x13)},
        {"srv_foreign.der", ZV_CODE(0xE3, 0x12)}, {"srv_othercn.der", ZV_CODE(0xE3, 0x12)},
        {"srv_ds.pem", ZV_CODE(0xE3, 0x10)},
    };
    for (const auto &c : cases) {
        Bytes cert = zvt::read_file(pki(c.file));
        EXPECT_EQ(c.code, zv_crypto_verify_cert(cert.data(), cert.size())) << c.file;
    }
    EXPECT_EQ(ZV_CODE(0xE3, 1), zv_crypto_verify_cert(nullptr, 0));
}

TEST_F(Crypto, SubjectAttributes)
{
    Bytes ds = zvt::read_file(pki("srv_ds.der")), uid = zvt::read_file(pki("srv_uid.der"));
    char out[64];
    ASSERT_EQ(0, zv_crypto_get_subject_from_cert(ds.data(), ds.size(), "CN", out, sizeof out));
    EXPECT_STREQ("Velmora", out);
    ASSERT_EQ(0, zv_crypto_get_subject_from_cert(uid.data(), uid.size(), "UID", out, sizeof out));
    EXPECT_STREQ("dev-1234", out);
    ASSERT_EQ(0, zv_crypto_get_subject_from_cert(uid.data(), uid.size(), "UID=", out, sizeof out));
    EXPECT_STREQ("dev-1234", out);
    EXPECT_EQ(ZV_CODE(0xE2, 0x11), zv_crypto_get_subject_from_cert(uid.data(), uid.size(), "CN", out,
                                                                   sizeof out));
    EXPECT_EQ(ZV_CODE(0xE2, 0x10), zv_crypto_get_subject_from_cert(ds.data(), 10, "CN", out, sizeof out));
    EXPECT_EQ(ZV_CODE(0xE2, 3), zv_crypto_get_subject_from_cert(ds.data(), ds.size(), "CN", nullptr, 1));
}

TEST(ZvNameWalk, ReplacesControlBytesTruncatesAndSkipsUnknownAttributes)
{
    static unsigned char unknown_oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x99};
    static unsigned char cn_oid[] = {0x55, 0x04, 0x03};
    static unsigned char value[] = {'a', 0x01, 'b', 0x7F, 0x85, 'c', 0x80};
    mbedtls_x509_name cn = {};
    cn.oid.p = cn_oid;
    cn.oid.len = sizeof cn_oid;
    cn.val.p = value;
    cn.val.len = sizeof value;
    mbedtls_x509_name unknown = {};
    unknown.oid.p = unknown_oid;
    unknown.oid.len = sizeof unknown_oid;
    unknown.next = &cn;
    mbedtls_x509_name untyped = {};
    untyped.next = &unknown;

    char out[16];
    EXPECT_EQ(7, zv_crypto_find_oid_value_in_name(&untyped, "CN", out, sizeof out));
    EXPECT_STREQ("a?b??c\x80", out);
    EXPECT_EQ(7, zv_crypto_find_oid_value_in_name(&untyped, "CN", out, 4));
    EXPECT_STREQ("a?b", out);
    EXPECT_EQ(0, zv_crypto_find_oid_value_in_name(&untyped, "UID", out, sizeof out));
}

TEST(ZvRandom, LengthsAndLimits)
{
    unsigned char buf[1025] = {};
    EXPECT_EQ(0, zv_get_random(buf, 0));
    EXPECT_EQ(64, zv_get_random(buf, 64));
    EXPECT_NE(0, memcmp(buf, buf + 32, 32));
    EXPECT_EQ(ZV_CODE(0xE5, 0x13), zv_get_random(buf, 1025));
    EXPECT_EQ(ZV_CODE(0xE5, 0x10), zv_get_random(buf, -1));
    EXPECT_EQ(ZV_CODE(0xE5, 1), zv_get_random(nullptr, 1));
}

TEST(ZvDigests, Sha256AndHmacMatchOpenssl)
{
    Bytes data = zvt::random_bytes(300, 5), key = zvt::random_bytes(20, 6);
    zvt::write_file(zvt::work_path("digest.bin"), data);
    unsigned char out[32];
    zv_crypto_sha256(data.data(), data.size(), out);
    std::string sha = zvt::capture("openssl dgst -sha256 -r digest.bin | cut -c1-64");
    EXPECT_EQ(sha.substr(0, 64), zvt::hex(Bytes(out, out + 32)));

    ASSERT_EQ(0, zv_crypto_hmac(out, data.data(), data.size(), key.data(), key.size()));
    std::string mac = zvt::capture("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + zvt::hex(key) +
                                   " -r digest.bin | cut -c1-64");
    EXPECT_EQ(mac.substr(0, 64), zvt::hex(Bytes(out, out + 32)));
    EXPECT_EQ(ZV_CODE(0xF7, 3), zv_crypto_hmac(out, data.data(), 1, nullptr, 0));
}

}  // namespace
