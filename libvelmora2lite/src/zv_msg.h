/*
 * Token-service request messages of the text commands: the plain token,
 * delete and recovery messages, the encrypted envelope around them and the
 * one process-wide message context they are built in.
 */
#ifndef ZV_MSG_H
#define ZV_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_ERM_MAX 1024u
#define ZV_ESK_MAX 256u
#define ZV_ETOKEN_MAX 69632u
#define ZV_RSA_OUT_MAX 512u

/* The work record of one request or e-token install. */
typedef struct zv_qte_msg_ctx {
    char version[2];
    char nonce_b64[45];
    char iin_b64[45];
    char plain[ZV_MESSAGE_MAX];
    uint32_t plain_length;
    unsigned char erm[ZV_MESSAGE_MAX];
    char erm_b64[ZV_MESSAGE_MAX];
    char erm_length_text[8];
    char erm_b64_length_text[8];
    size_t erm_length;
    unsigned char session_iv[16];
    unsigned char session_key[32];
    unsigned char wb_iv[16];
    unsigned char wb_out[48];
    size_t wb_out_length;
    /* Room for a 4096-bit key's output, so a too-long esk is seen as such. */
    unsigned char esk[ZV_RSA_OUT_MAX];
    char esk_b64[ZV_RSA_OUT_MAX * 2];
    char esk_length_text[8];
    char esk_b64_length_text[8];
    size_t esk_length;
    unsigned char digest_input[ZV_ESK_MAX + ZV_ERM_MAX];
    uint32_t digest_input_length;
    unsigned char digest[32];
    char digest_b64[48];
    uint32_t digest_b64_length;
    unsigned char rx_iv[16];
    size_t rx_iv_length;
    unsigned char etoken[ZV_ETOKEN_MAX];
    size_t etoken_length;
} zv_qte_msg_ctx_t;

int zv_qte_init_message_context(void);
/* The current message context, or null before the first initialisation. */
zv_qte_msg_ctx_t *zv_qte_message_context(void);
/* Zero-fills and frees the message context. */
void zv_qte_release_message_context(void);

int zv_qte_make_token_request(zv_context_t *context);
int zv_qte_make_delete_request(zv_context_t *context);
int zv_qte_make_recovery_request(zv_context_t *context);
int zv_qte_encrypt_message(char *output, uint32_t *output_length, zv_keeping_item_t *keeping,
                           const unsigned char *cert, uint32_t cert_length);

#ifdef __cplusplus
}
#endif

#endif
