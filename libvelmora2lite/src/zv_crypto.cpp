/*
 * zv_crypto: every use of Mbed TLS in the library. Each function sets up
 * its own contexts, does one operation and releases them on every exit;
 * no cryptographic state survives a call. Trust is anchored in the
 * embedded `root_ca` alone.
 */
#include "zv_crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/entropy_poll.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <string.h>

#include "zv_util.h"

extern "C" {
#include <mbedtls/constant_time.h> /* not wrapped for C++ by itself */
}

/* Set 1 of the fixed-key cipher and the cipher's label stay internal. */
extern "C" const unsigned char zv_wb_set1_table[4096];
extern "C" const unsigned char zv_wb_set1_tag[16];
extern "C" const unsigned char zv_wb_label[16];

static const char zv_pers_random[] = "mbedtls for KVT bootloader";
static const char zv_pers_rsa[] = "mbedtls rsa_encrypt for ZV lite";

/* Mbed TLS error text for a log line. */
struct zv_err_text {
    char text[512];
};

static zv_err_text zv_mbedtls_text(int ret)
{
    zv_err_text t;
    mbedtls_strerror(ret, t.text, sizeof t.text);
    return t;
}

/* ---- random generator ----------------------------------------------- */

struct zv_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

static void zv_rng_init(zv_rng *rng)
{
    mbedtls_entropy_init(&rng->entropy);
    mbedtls_ctr_drbg_init(&rng->drbg);
}

static void zv_rng_free(zv_rng *rng)
{
    mbedtls_ctr_drbg_free(&rng->drbg);
    mbedtls_entropy_free(&rng->entropy);
}

static int zv_urandom_source(void *data, unsigned char *out, size_t len, size_t *olen)
{
    return mbedtls_platform_entropy_poll(data, out, len, olen);
}

/* One more strong source over the platform's random device. */
static int zv_rng_add_source(zv_rng *rng)
{
    return mbedtls_entropy_add_source(&rng->entropy, zv_urandom_source, nullptr, 16,
                                      MBEDTLS_ENTROPY_SOURCE_STRONG);
}

static int zv_rng_seed(zv_rng *rng, const char *pers)
{
    return mbedtls_ctr_drbg_seed(&rng->drbg, mbedtls_entropy_func, &rng->entropy,
                                 (const unsigned char *)pers, strlen(pers));
}

/* ---- names and certificates ----------------------------------------- */

/* userId (0.9.2342.19200300.100.1.1), which Mbed TLS has no short name for. */
static const unsigned char zv_oid_uid[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};

static const char *zv_attr_short_name(const mbedtls_asn1_buf *oid)
{
    const char *name = nullptr;
    if (mbedtls_oid_get_attr_short_name(oid, &name) == 0)
        return name;
    if (oid->len == sizeof zv_oid_uid && memcmp(oid->p, zv_oid_uid, sizeof zv_oid_uid) == 0)
        return "UID";
    return nullptr;
}

int zv_crypto_find_oid_value_in_name(const mbedtls_x509_name *name, const char *key, char *out,
                                     size_t out_size)
{
    if (key == nullptr || out == nullptr || out_size == 0)
        return 0;
    size_t key_len = strlen(key);
    for (; name != nullptr; name = name->next) {
        if (name->oid.p == nullptr)
            continue;
        const char *short_name = zv_attr_short_name(&name->oid);
        if (short_name == nullptr || strncmp(short_name, key, key_len) != 0)
            continue;
        size_t n = name->val.len < out_size - 1 ? name->val.len : out_size - 1;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = name->val.p[i];
            out[i] = (c < 0x20 || c == 0x7F || (c >= 0x81 && c <= 0x9F)) ? '?' : (char)c;
        }
        out[n] = '\0';
        return (int)name->val.len;
    }
    return 0;
}

int zv_crypto_get_subject_from_cert(const unsigned char *cert, size_t cert_len, const char *key,
                                    char *out, size_t out_size)
{
    ZV_NULL_TEST(ZV_MM_GET_SUBJECT, cert, key, out);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = 0;
    const char *attribute = strncmp(key, "UID=", strlen(key)) == 0 ? "UID" : "CN";
    int ret = mbedtls_x509_crt_parse_der(&crt, cert, cert_len);
    if (ret != 0) {
        ZV_LOGE("Failed to parse certificate(0x%08x)\n", (unsigned)ret);
        result = ZV_CODE(ZV_MM_GET_SUBJECT, 0x10);
    } else {
        int found = zv_crypto_find_oid_value_in_name(&crt.subject, attribute, out, out_size);
        if (found <= 0) {
            ZV_LOGE("Failed to get %s in subject of cert(%d)\n", attribute, found);
            result = ZV_CODE(ZV_MM_GET_SUBJECT, 0x11);
        }
    }
    mbedtls_x509_crt_free(&crt);
    return result;
}

/* Validity dates never fail a certificate here; every other flag stays. */
static int zv_ignore_dates(void *, mbedtls_x509_crt *, int, uint32_t *flags)
{
    *flags &= ~(uint32_t)(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
    return 0;
}

/* Parses the server certificate into `crt` and checks it: chain to
 * root_ca, common name "Velmora", signing-only key usage. */
static int zv_crypto_check_cert(mbedtls_x509_crt *crt, const unsigned char *cert, size_t cert_len)
{
    mbedtls_x509_crt ca;
    mbedtls_x509_crt_init(&ca);
    int result = 0;
    uint32_t flags = 0;
    int ret = mbedtls_x509_crt_parse_der(crt, cert, cert_len);
    if (ret != 0) {
        ZV_LOGE("Failed to parse server cert(0x%08x)\n", (unsigned)ret);
        result = ZV_CODE(ZV_MM_VERIFY_CERT, 0x10);
        goto out;
    }
    ret = mbedtls_x509_crt_parse_der(&ca, root_ca, zv_root_ca_len);
    if (ret != 0) {
        ZV_LOGE("Failed to parse ca cert(0x%08x)\n", (unsigned)ret);
        result = ZV_CODE(ZV_MM_VERIFY_CERT, 0x11);
        goto out;
    }
    ret = mbedtls_x509_crt_verify(crt, &ca, nullptr, ZV_SERVER_CN, &flags, zv_ignore_dates, nullptr);
    if (ret != 0) {
        ZV_LOGE("Failed to verify cert(0x%08x)\n", (unsigned)ret);
        result = ZV_CODE(ZV_MM_VERIFY_CERT, 0x12);
        goto out;
    }
    if ((crt->key_usage & 0xC0u) != crt->key_usage) {
        ZV_LOGE("This cert isn't allowed(0x%08x)\n", crt->key_usage);
        result = ZV_CODE(ZV_MM_VERIFY_CERT, 0x13);
    }
out:
    mbedtls_x509_crt_free(&ca);
    return result;
}

int zv_crypto_verify_cert(const unsigned char *cert, size_t cert_len)
{
    ZV_NULL_TEST(ZV_MM_VERIFY_CERT, cert);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = zv_crypto_check_cert(&crt, cert, cert_len);
    mbedtls_x509_crt_free(&crt);
    return result;
}

/* ---- digests ---------------------------------------------------------- */

int zv_crypto_sha256(const unsigned char *data, size_t length, unsigned char *out)
{
    mbedtls_sha256_ret(data, length, out, 0);
    return 0;
}

int zv_crypto_hmac(unsigned char *out, const unsigned char *data, size_t data_len,
                   const unsigned char *key, size_t key_len)
{
    ZV_NULL_TEST(ZV_MM_HMAC, out, data, key);
    int ret = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len, data,
                              data_len, out);
    if (ret != 0) {
        ZV_LOGE("Failed to calculate hmac(0x%08x)", (unsigned)ret);
        return ZV_CODE(ZV_MM_HMAC, 0x10);
    }
    return 0;
}

/* ---- signatures --------------------------------------------------------- */

int zv_crypto_verify_rsa_signature(const unsigned char *cert, size_t cert_len,
                                   const unsigned char *sig, size_t sig_len,
                                   const unsigned char *data, size_t data_len)
{
    ZV_NULL_TEST(ZV_MM_VERIFY_SIGNATURE, cert, sig, data);
    /* The checked certificate stays parsed in `crt` for its key. */
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = zv_crypto_check_cert(&crt, cert, cert_len);
    if (result != 0) {
        ZV_LOGE("Faile dto verify cert(0x%08x)\n", (unsigned)result);
        mbedtls_x509_crt_free(&crt);
        return result;
    }

    zv_rng rng;
    zv_rng_init(&rng);
    unsigned char digest[32];
    unsigned char recovered[32] = {};
    size_t recovered_len = 0;
    size_t key_len = 0;
    mbedtls_rsa_context *rsa = nullptr;

    int ret = zv_rng_add_source(&rng);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to add soruce for entropy(%08x)%s\n", __func__, (unsigned)ret,
                zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x10);
        goto out;
    }
    ret = zv_rng_seed(&rng, zv_pers_rsa);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to set seed(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x11);
        goto out;
    }
    if (mbedtls_pk_get_type(&crt.pk) != MBEDTLS_PK_RSA) {
        ZV_LOGE("%s : Failed to get rsa context from pk(%08x)%s\n", __func__, 0u, "not an RSA key");
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x14);
        goto out;
    }
    rsa = mbedtls_pk_rsa(crt.pk);
    key_len = mbedtls_rsa_get_len(rsa);
    if (key_len > ZV_RSA_MAX_BYTES) {
        ZV_LOGE("Unexpected key size(%u)\n", (unsigned)key_len);
        result = ZV_ERR_SIGNATURE_KEY_TOO_LONG;
        goto out;
    }
    /* The operation reads a whole modulus-length block of the signature. */
    if (sig_len < key_len) {
        ZV_LOGE("Failed to verify signature(%d/%s)", 0, "signature shorter than the key");
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x15);
        goto out;
    }
    zv_crypto_sha256(data, data_len, digest);
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
    ret = mbedtls_rsa_pkcs1_decrypt(rsa, mbedtls_ctr_drbg_random, &rng.drbg, MBEDTLS_RSA_PUBLIC,
                                    &recovered_len, sig, recovered, sizeof recovered);
    if (ret != 0) {
        ZV_LOGE("Failed to verify signature(%d/%s)", ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x15);
        goto out;
    }
    /* The signed message is the bare digest: exactly 32 bytes. */
    if (recovered_len != sizeof digest || mbedtls_ct_memcmp(recovered, digest, sizeof digest) != 0) {
        ZV_LOGE("Failed to compare signature\n");
        result = ZV_CODE(ZV_MM_VERIFY_SIGNATURE, 0x16);
    }
out:
    mbedtls_x509_crt_free(&crt);
    zv_rng_free(&rng);
    return result;
}

/* ---- random bytes --------------------------------------------------- */

int zv_get_random(unsigned char *out, int length)
{
    ZV_NULL_TEST(ZV_MM_GET_RANDOM, out);
    if (length < 0) {
        ZV_LOGE("%s : Unexpected length(%d)\n", __func__, length);
        return ZV_CODE(ZV_MM_GET_RANDOM, 0x10);
    }
    zv_rng rng;
    zv_rng_init(&rng);
    int result = length;
    int ret = zv_rng_add_source(&rng);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to add soruce for entropy(%08x)%s\n", __func__, (unsigned)ret,
                zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_GET_RANDOM, 0x11);
        goto out;
    }
    ret = zv_rng_seed(&rng, zv_pers_random);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to set seed(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_GET_RANDOM, 0x12);
        goto out;
    }
    ret = mbedtls_ctr_drbg_random(&rng.drbg, out, (size_t)length);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to generate random bytes(%08x)%s\n", __func__, (unsigned)ret,
                zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_GET_RANDOM, 0x13);
    }
out:
    zv_rng_free(&rng);
    return result;
}

/* ---- AES-256-CTR ---------------------------------------------------- */

static int zv_crypto_aes_256_ctr(const unsigned char *in, size_t length, const unsigned char *key,
                                 unsigned char *counter, unsigned char *out, size_t *out_length)
{
    ZV_NULL_TEST(ZV_MM_AES_256_CTR, in, key, counter, out, out_length);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    unsigned char stream_block[16] = {};
    size_t stream_offset = 0;
    int result = 0;
    int ret = mbedtls_aes_setkey_enc(&aes, key, 256);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to set aes key(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_AES_256_CTR, 0x10);
        goto out;
    }
    ret = mbedtls_aes_crypt_ctr(&aes, length, &stream_offset, counter, stream_block, in, out);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to aes encrypt(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_AES_256_CTR, 0x11);
        goto out;
    }
    *out_length = length;
out:
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(stream_block, sizeof stream_block);
    return result;
}

int zv_crypto_aes_256_ctr_encrypt(const unsigned char *in, size_t length, const unsigned char *key,
                                  unsigned char *counter, unsigned char *out, size_t *out_length)
{
    return zv_crypto_aes_256_ctr(in, length, key, counter, out, out_length);
}

int zv_crypto_aes_256_ctr_decrypt(const unsigned char *in, size_t length, const unsigned char *key,
                                  unsigned char *counter, unsigned char *out, size_t *out_length)
{
    return zv_crypto_aes_256_ctr(in, length, key, counter, out, out_length);
}

/* ---- RSAES-OAEP ------------------------------------------------------ */

int zv_crypto_rsa_encrypt(const unsigned char *cert, size_t cert_len, const unsigned char *in,
                          size_t in_length, unsigned char *out, size_t *out_length)
{
    ZV_NULL_TEST(ZV_MM_RSA_ENCRYPT, cert, in, out, out_length);
    /* The checked certificate stays parsed in `crt` for its key. */
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = zv_crypto_check_cert(&crt, cert, cert_len);
    if (result != 0) {
        ZV_LOGE("Failed to verify cert(0x%08x)\n", (unsigned)result);
        mbedtls_x509_crt_free(&crt);
        return result;
    }
    zv_rng rng;
    zv_rng_init(&rng);
    mbedtls_rsa_context *rsa = nullptr;
    size_t key_len = 0;
    int ret = zv_rng_seed(&rng, zv_pers_rsa);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to set seed(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_RSA_ENCRYPT, 0x10);
        goto out;
    }
    if (mbedtls_pk_get_type(&crt.pk) != MBEDTLS_PK_RSA) {
        ZV_LOGE("%s : Failed to get rsa context from pk(%08x)%s\n", __func__, 0u, "not an RSA key");
        result = -2;
        goto out;
    }
    rsa = mbedtls_pk_rsa(crt.pk);
    key_len = mbedtls_rsa_get_len(rsa);
    if (key_len > ZV_RSA_MAX_BYTES || key_len > *out_length) {
        ZV_LOGE("%s : output doesn't fit(%u/%u)\n", __func__, (unsigned)key_len, (unsigned)*out_length);
        result = ZV_ERR_RSA_ENCRYPT_NO_ROOM;
        goto out;
    }
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
    ret = mbedtls_rsa_pkcs1_encrypt(rsa, mbedtls_ctr_drbg_random, &rng.drbg, MBEDTLS_RSA_PUBLIC,
                                    in_length, in, out);
    if (ret != 0) {
        ZV_LOGE("%s : Failed to rsa encrypt(%08x)%s\n", __func__, (unsigned)ret, zv_mbedtls_text(ret).text);
        result = ZV_CODE(ZV_MM_RSA_ENCRYPT_KEY, 0x12);
        goto out;
    }
    *out_length = key_len;
out:
    zv_rng_free(&rng);
    mbedtls_x509_crt_free(&crt);
    return result;
}

/* ---- fixed-key AES-128-CTR -------------------------------------------- */

/* Key byte i sits in row i of the table at the column named by tag[i];
 * the label is XORed over it when the cipher is initialised. */
int aes128_tqlm_layer1_ctr_load(aes128_tqlm_ctx *ctx, const unsigned char *table,
                                const unsigned char *tag)
{
    if (ctx == nullptr || table == nullptr || tag == nullptr)
        return -1;
    memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 16; i++)
        ctx->key[i] = table[i * 256 + tag[i]];
    ctx->loaded = 1;
    return 0;
}

int aes128_tqlm_layer1_ctr_init(aes128_tqlm_ctx *ctx, const unsigned char *label)
{
    if (ctx == nullptr || label == nullptr || !ctx->loaded)
        return -1;
    for (int i = 0; i < 16; i++)
        ctx->key[i] ^= label[i];
    mbedtls_aes_init(&ctx->aes);
    if (mbedtls_aes_setkey_enc(&ctx->aes, ctx->key, 128) != 0)
        return -1;
    mbedtls_platform_zeroize(ctx->key, sizeof ctx->key);
    ctx->ready = 1;
    return 0;
}

int aes128_tqlm_layer1_ctr_encrypt(aes128_tqlm_ctx *ctx, const unsigned char *iv,
                                   const unsigned char *in, unsigned char *out, size_t length)
{
    if (ctx == nullptr || iv == nullptr || in == nullptr || out == nullptr || !ctx->ready)
        return -1;
    unsigned char counter[16], stream_block[16] = {};
    size_t stream_offset = 0;
    memcpy(counter, iv, sizeof counter);
    int ret = mbedtls_aes_crypt_ctr(&ctx->aes, length, &stream_offset, counter, stream_block, in, out);
    mbedtls_platform_zeroize(stream_block, sizeof stream_block);
    return ret == 0 ? 0 : -1;
}

int aes128_tqlm_layer1_ctr_decrypt(aes128_tqlm_ctx *ctx, const unsigned char *iv,
                                   const unsigned char *in, unsigned char *out, size_t length)
{
    return aes128_tqlm_layer1_ctr_encrypt(ctx, iv, in, out, length);
}

/* Both directions run the same counter-mode transform; only the order of
 * the pointer tests differs between them. */
static int zv_wb_aes_ctr(const unsigned char *in, size_t length, unsigned char *out,
                         size_t *out_length, const unsigned char *iv, int set)
{
    if (iv == nullptr)
        return -1002;
    if (out_length == nullptr)
        return -1003;
    if (set != 1 && set != 2)
        return -1007;
    aes128_tqlm_ctx ctx;
    int result = 0;
    const unsigned char *table = set == 1 ? zv_wb_set1_table : TQLM_TKN_DET;
    const unsigned char *tag = set == 1 ? zv_wb_set1_tag : TQLM_TKN_DET_TAG;
    if (aes128_tqlm_layer1_ctr_load(&ctx, table, tag) != 0)
        return -1004;
    if (aes128_tqlm_layer1_ctr_init(&ctx, zv_wb_label) != 0)
        result = -1005;
    else if (aes128_tqlm_layer1_ctr_encrypt(&ctx, iv, in, out, length) != 0)
        result = -1006;
    else
        *out_length = length;
    if (ctx.ready)
        mbedtls_aes_free(&ctx.aes);
    mbedtls_platform_zeroize(&ctx, sizeof ctx);
    return result;
}

int zv_wb_aes_ctr_encrypt(const unsigned char *in, size_t length, unsigned char *out,
                          size_t *out_length, const unsigned char *iv, int set)
{
    if (out == nullptr)
        return -1001;
    if (in == nullptr)
        return -1000;
    return zv_wb_aes_ctr(in, length, out, out_length, iv, set);
}

int zv_wb_aes_ctr_decrypt(const unsigned char *in, size_t length, unsigned char *out,
                          size_t *out_length, const unsigned char *iv, int set)
{
    if (in == nullptr)
        return -1001;
    if (out == nullptr)
        return -1000;
    return zv_wb_aes_ctr(in, length, out, out_length, iv, set);
}
