/*
 * Crypto primitives of the library over Mbed TLS: certificate checks
 * against the built-in authority, token signature check, SHA-256, HMAC,
 * random bytes, AES-256-CTR, RSAES-OAEP and the fixed-key AES-128-CTR
 * layer with its two embedded key sets.
 */
#ifndef ZV_CRYPTO_H
#define ZV_CRYPTO_H

#include <mbedtls/aes.h>
#include <mbedtls/x509.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_SERVER_CN "Velmora"
#define ZV_RSA_MAX_BYTES 512

/* Embedded deployment data (generated at build time). */
ZV_EXPORT extern const unsigned char root_ca[];
extern const unsigned int zv_root_ca_len;
ZV_EXPORT extern const unsigned char TQLM_TKN_DET[4096];
ZV_EXPORT extern const unsigned char TQLM_TKN_DET_TAG[16];

#define ZV_MM_GET_SUBJECT 0xE2
#define ZV_MM_VERIFY_CERT 0xE3
#define ZV_MM_VERIFY_SIGNATURE 0xE4
#define ZV_MM_GET_RANDOM 0xE5
#define ZV_MM_AES_256_CTR 0xE6
#define ZV_MM_RSA_ENCRYPT 0xE7
#define ZV_MM_RSA_ENCRYPT_KEY 0xE8
#define ZV_MM_HMAC 0xF7

/* Failures of this module beyond the null tests. */
#define ZV_ERR_SIGNATURE_KEY_TOO_LONG ZV_CODE(0xE4, 0x17)  /* key above 512 bytes */
#define ZV_ERR_RSA_ENCRYPT_NO_ROOM ZV_CODE(0xE8, 0x13)      /* output buffer too small */

int zv_crypto_find_oid_value_in_name(const mbedtls_x509_name *name, const char *key, char *out,
                                     size_t out_size);
int zv_crypto_get_subject_from_cert(const unsigned char *cert, size_t cert_len, const char *key,
                                    char *out, size_t out_size);
int zv_crypto_hmac(unsigned char *out, const unsigned char *data, size_t data_len,
                   const unsigned char *key, size_t key_len);
int zv_crypto_verify_cert(const unsigned char *cert, size_t cert_len);
/* The signature is checked over the bare SHA-256 digest of the data. */
int zv_crypto_verify_rsa_signature(const unsigned char *cert, size_t cert_len,
                                   const unsigned char *sig, size_t sig_len,
                                   const unsigned char *data, size_t data_len);
int zv_crypto_sha256(const unsigned char *data, size_t length, unsigned char *out);
/* Returns the length on success. */
int zv_get_random(unsigned char *out, int length);
/* The counter block is advanced in place, once per 16-byte block. */
int zv_crypto_aes_256_ctr_encrypt(const unsigned char *in, size_t length, const unsigned char *key,
                                  unsigned char *counter, unsigned char *out, size_t *out_length);
int zv_crypto_aes_256_ctr_decrypt(const unsigned char *in, size_t length, const unsigned char *key,
                                  unsigned char *counter, unsigned char *out, size_t *out_length);
/* RSAES-OAEP (SHA-1, empty label) under the server certificate's key.
 * *out_length holds the capacity of `out` on entry, the written length on
 * return. */
int zv_crypto_rsa_encrypt(const unsigned char *cert, size_t cert_len, const unsigned char *in,
                          size_t in_length, unsigned char *out, size_t *out_length);

/* Fixed-key AES-128-CTR with key set 1 or 2. */
int zv_wb_aes_ctr_encrypt(const unsigned char *in, size_t length, unsigned char *out,
                          size_t *out_length, const unsigned char *iv, int set);
int zv_wb_aes_ctr_decrypt(const unsigned char *in, size_t length, unsigned char *out,
                          size_t *out_length, const unsigned char *iv, int set);

typedef struct aes128_tqlm_ctx {
    unsigned char key[16];
    int loaded;
    int ready;
    mbedtls_aes_context aes;
} aes128_tqlm_ctx;

ZV_EXPORT int aes128_tqlm_layer1_ctr_load(aes128_tqlm_ctx *ctx, const unsigned char *table,
                                          const unsigned char *tag);
ZV_EXPORT int aes128_tqlm_layer1_ctr_init(aes128_tqlm_ctx *ctx, const unsigned char *label);
ZV_EXPORT int aes128_tqlm_layer1_ctr_encrypt(aes128_tqlm_ctx *ctx, const unsigned char *iv,
                                             const unsigned char *in, unsigned char *out,
                                             size_t length);
ZV_EXPORT int aes128_tqlm_layer1_ctr_decrypt(aes128_tqlm_ctx *ctx, const unsigned char *iv,
                                             const unsigned char *in, unsigned char *out,
                                             size_t length);

#ifdef __cplusplus
}
#endif

#endif
