/*
 * zv_etoken: workers of the e-token text commands. "0,2," decrypts the
 * token the token service sent back (AES-256-CTR under the kept session
 * key, counter block from the rx IV), verifies and installs it into the
 * context for the entry point to store; "0,4," is refused; "0,0,3,0"
 * answers the offline delete whose storage work the entry point did;
 * "9,0" wraps the token information text. Storage is never touched here.
 */
#include <string.h>

#include <mbedtls/platform_util.h>

#include "zv_answer.h"
#include "zv_crypto.h"
#include "zv_etoken.h"
#include "zv_mode.h"
#include "zv_msg.h"
#include "zv_status.h"
#include "zv_token.h"
#include "zv_util.h"

#define ZV_MM_INSTALL_TOKEN_V1 0x4B
#define ZV_MM_RECOVERY_ESI_V1 0x4C
#define ZV_MM_QTE_OFFLINE 0x50
#define ZV_MM_QTE_INFO 0x50
#define ZV_MM_QTE_INFO_ANSWER 0x74

/* Decodes the e-token and rx IV texts into the message context. */
static int zv_etoken_decode(const zv_context_t *context, zv_qte_msg_ctx_t *m)
{
    int ret = zv_base64_decode(context->etoken_text, m->etoken, sizeof m->etoken, &m->etoken_length);
    if (ret != 0) {
        ZV_LOGE("Failed to decode e-token(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    unsigned char rx_iv[24] = {};
    size_t rx_iv_length = 0;
    ret = zv_base64_decode(context->rx_iv_text, rx_iv, sizeof rx_iv, &rx_iv_length);
    if (ret != 0) {
        ZV_LOGE("Failed to decode rx iv(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if (rx_iv_length != sizeof m->rx_iv) {
        ZV_LOGE("rx iv length isn't normal(%u)\n", (unsigned)rx_iv_length);
        return ZV_CODE(ZV_MM_INSTALL_TOKEN_V1, 0x16);
    }
    memcpy(m->rx_iv, rx_iv, sizeof m->rx_iv);
    m->rx_iv_length = rx_iv_length;
    return 0;
}

static int zv_etoken_decrypt(zv_context_t *context, zv_qte_msg_ctx_t *m)
{
    unsigned char counter[16];
    size_t out_length = 0;
    memcpy(counter, m->rx_iv, sizeof counter);
    memset(context->token, 0, sizeof context->token);
    int ret = zv_crypto_aes_256_ctr_decrypt(m->etoken, m->etoken_length,
                                            context->keeping_item.session_key, counter,
                                            context->token, &out_length);
    mbedtls_platform_zeroize(counter, sizeof counter);
    return ret;
}

static int zv_etoken_answer(zv_context_t *context)
{
    zv_answer_start(context);
    zv_answer_text(context, "OK,");
    if (context->message_length + 2 * 16 + 2 + ZV_ANSWER_TAIL_ROOM > ZV_MESSAGE_MAX) {
        ZV_LOGE("message buf len isn't normal(%u)\n", context->message_length);
        return ZV_CODE(ZV_MM_INSTALL_TOKEN_V1, 0x15);
    }
    zv_answer_add(context, context->token_id, sizeof context->token_id);
    zv_answer_text(context, ":");
    zv_answer_add(context, context->caller.did, ZV_DID_SIZE);
    zv_answer_text(context, ":");
    zv_answer_end(context);
    context->flags[ZV_FLAGS_RESULT] |=
        ZV_RES_TOKEN_OUT | ZV_RES_TOKEN_INSTALLED | ZV_RES_RESERVED_4;
    return 0;
}

int zv_qte_install_token_v1(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_INSTALL_TOKEN_V1, context);
    zv_release(context->token_record, sizeof *context->token_record);
    context->token_record = (zv_token_record_t *)zv_calloc(1, sizeof(zv_token_record_t));
    ZV_NULL_TEST(ZV_MM_INSTALL_TOKEN_V1, context, context->token_record);

    uint32_t flags = context->flags[ZV_FLAGS_A];
    if (!(flags & ZV_REQ_KEEPING_GIVEN)) {
        ZV_LOGE("keeping item doesn't exist\n");
        return ZV_CODE(ZV_MM_INSTALL_TOKEN_V1, 0x12);
    }
    if (!(flags & ZV_REQ_RX_IV_TEXT)) {
        ZV_LOGE("rx iv doesn't exist\n");
        return ZV_CODE(ZV_MM_INSTALL_TOKEN_V1, 0x10);
    }
    if (!(flags & ZV_REQ_ETOKEN_TEXT)) {
        ZV_LOGE("etoken b64 doesn't exist\n");
        return ZV_CODE(ZV_MM_INSTALL_TOKEN_V1, 0x11);
    }
    int ret = zv_qte_init_message_context();
    if (ret != 0) {
        ZV_LOGE("Failed to init context(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    zv_qte_msg_ctx_t *m = zv_qte_message_context();
    ret = zv_etoken_decode(context, m);
    if (ret != 0)
        goto out;
    ret = zv_etoken_decrypt(context, m);
    if (ret != 0) {
        ZV_LOGE("Failed to decrypt e-token (0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_token_verify_token(context, context->token_record, &context->token_header);
    if (ret != 0) {
        ZV_LOGE("Failed to verify token from qte(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_token_install(context);
    if (ret != 0) {
        ZV_LOGE("token install is failed(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_etoken_answer(context);
out:
    zv_qte_release_message_context();
    return ret;
}

int zv_qte_recovery_esi_v1(zv_context_t *)
{
    ZV_LOGE("recovery esi isn't supported\n");
    return ZV_CODE(ZV_MM_RECOVERY_ESI_V1, 0x13);
}

int zv_qte_delete_token_offline(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_QTE_OFFLINE, context);
    zv_answer_start(context);
    zv_answer_text(context, "OK");
    zv_answer_end(context);
    return 0;
}

int zv_qte_get_info(zv_context_t *context)
{
    char *info = context != nullptr ? (char *)zv_calloc(1, ZV_MESSAGE_MAX) : nullptr;
    ZV_NULL_TEST(ZV_MM_QTE_INFO, context, info);
    uint32_t info_length = 0;
    int ret = zv_token_get_info(context);
    if (ret != 0) {
        ZV_LOGE("Failed to create info message(%08x)\n", (unsigned)ret);
        goto out;
    }
    info_length = context->message_length < ZV_MESSAGE_MAX ? context->message_length : ZV_MESSAGE_MAX;
    memcpy(info, context->message, info_length);
    memset(context->message, 0, sizeof context->message);
    context->message_length = 0;

    zv_answer_start(context);
    zv_answer_text(context, "OK,");
    if ((uint64_t)context->message_length + info_length + ZV_ANSWER_TAIL_ROOM > ZV_MESSAGE_MAX) {
        ZV_LOGE("message buf len isn't normal(%u)\n", context->message_length + info_length);
        ret = ZV_CODE(ZV_MM_QTE_INFO_ANSWER, 0x10);
        goto out;
    }
    zv_answer_add(context, info, info_length);
    zv_answer_end(context);
out:
    zv_free(info);
    return ret;
}
