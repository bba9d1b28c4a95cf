/*
 * zv_msg: token-service request messages of the text commands "0,1,"
 * (token), "0,0," (delete) and "0,3," (recovery). Owns the process-wide
 * message context, the plain ':'-terminated messages and the envelope:
 * erm = AES-256-CTR of the message under a fresh session key, esk =
 * RSA-OAEP of the fixed-key-encrypted session IV and key, and the SHA-256
 * of esk followed by erm. Session key, IV and nonce go into the keeping
 * item for the later install; none of them, and no plain message, is
 * ever logged.
 */
#include <string.h>

#include <mbedtls/platform_util.h>

#include "zv_answer.h"
#include "zv_crypto.h"
#include "zv_msg.h"
#include "zv_status.h"
#include "zv_util.h"

#define ZV_MM_TOKEN_MESSAGE 0x3D
#define ZV_MM_DELETE_MESSAGE 0x3E
#define ZV_MM_RECOVERY_MESSAGE 0x3F
#define ZV_MM_TOKEN_REQUEST 0x40
#define ZV_MM_ENCRYPT_MESSAGE 0x41
#define ZV_MM_DELETE_REQUEST 0x42
#define ZV_MM_RECOVERY_REQUEST 0x43
#define ZV_MM_MESSAGE_CONTEXT 0x44

#define ZV_B64_32 44u /* Base64 of 32 bytes */

static zv_qte_msg_ctx_t *zv_msg_ctx;

int zv_qte_init_message_context(void)
{
    if (zv_msg_ctx == nullptr) {
        zv_msg_ctx = (zv_qte_msg_ctx_t *)zv_calloc(1, sizeof *zv_msg_ctx);
        if (zv_msg_ctx == nullptr)
            return ZV_CODE(ZV_MM_MESSAGE_CONTEXT, 0x00);
    } else {
        mbedtls_platform_zeroize(zv_msg_ctx, sizeof *zv_msg_ctx);
    }
    memcpy(zv_msg_ctx->version, "01", 2);
    return 0;
}

zv_qte_msg_ctx_t *zv_qte_message_context(void)
{
    return zv_msg_ctx;
}

void zv_qte_release_message_context(void)
{
    zv_release(zv_msg_ctx, sizeof *zv_msg_ctx);
    zv_msg_ctx = nullptr;
}

/* ---- plain messages --------------------------------------------------- */

/* One ':'-terminated field of the plain message, left out when longer
 * than `limit` or when the message is full. */
static void zv_msg_field(const void *data, uint32_t length, uint32_t limit)
{
    zv_update_req_msg(zv_msg_ctx->plain, &zv_msg_ctx->plain_length, (const char *)data, length, ":",
                      ZV_MESSAGE_MAX, limit);
}

/* A text field: its characters up to its NUL, within the field's size. */
static void zv_msg_text_field(const char *text, size_t size, uint32_t limit)
{
    zv_msg_field(text, (uint32_t)strnlen(text, size), limit);
}

static void zv_msg_number_field(uint32_t value)
{
    char text[12];
    zv_snprintf(text, sizeof text, "%u", value);
    zv_msg_field(text, (uint32_t)strlen(text), 2);
}

static int zv_msg_random(unsigned char *out, int length)
{
    return zv_get_random(out, length) == length ? 0 : -1;
}

/* A new message context and a fresh nonce, in the keeping item and as Base64. */
static int zv_msg_start_with_nonce(zv_keeping_item_t *keeping, int no_nonce)
{
    int ret = zv_qte_init_message_context();
    if (ret != 0) {
        ZV_LOGE("Failed to init context(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if (zv_msg_random(keeping->nonce, sizeof keeping->nonce) != 0) {
        ZV_LOGE("Failed to make nonce(0x%08x)\n", (unsigned)no_nonce);
        return no_nonce;
    }
    zv_base64_encode(keeping->nonce, zv_msg_ctx->nonce_b64, sizeof keeping->nonce);
    return 0;
}

static int zv_qte_make_token_message(zv_context_t *context)
{
    zv_keeping_item_t *keeping = &context->keeping_item;
    int ret = zv_msg_start_with_nonce(keeping, ZV_CODE(ZV_MM_TOKEN_MESSAGE, 0x11));
    if (ret != 0)
        return ret;
    if (zv_msg_random(keeping->iin, sizeof keeping->iin) != 0) {
        ret = ZV_CODE(ZV_MM_TOKEN_MESSAGE, 0x10);
        ZV_LOGE("Failed to make iin(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    memcpy(keeping->did, context->caller.did, sizeof keeping->did);
    zv_base64_encode(keeping->iin, zv_msg_ctx->iin_b64, sizeof keeping->iin);

    const zv_caller_fields_t *caller = &context->caller;
    char text5[sizeof caller->devinfo_text3 + 1] = {};
    char text5_source[sizeof caller->devinfo_text3 + 1] = {};
    memcpy(text5_source, caller->devinfo_text3, sizeof caller->devinfo_text3);
    zv_remove_spaces(text5_source, text5);

    zv_msg_field(context->prefix_body, context->prefix_body_length, ZV_PREFIX_BODY_MAX);
    zv_msg_field(caller->did, ZV_DID_SIZE, ZV_DID_SIZE);
    zv_msg_field(caller->imei, ZV_IMEI_SIZE, ZV_IMEI_SIZE);
    zv_msg_text_field(caller->model_name, sizeof caller->model_name, 16);
    zv_msg_field(zv_msg_ctx->nonce_b64, ZV_B64_32, ZV_B64_32);
    zv_msg_field(zv_msg_ctx->iin_b64, ZV_B64_32, ZV_B64_32);
    zv_msg_field((context->flags[ZV_FLAGS_A] & ZV_REQ_LITE_INSTALL) ? "BLT" : "MST", 3, 3);
    zv_msg_field("ANDROID", 7, 7);
    zv_msg_field(caller->devinfo_code, sizeof caller->devinfo_code, 2);
    zv_msg_text_field(caller->devinfo_text1, sizeof caller->devinfo_text1, 32);
    zv_msg_text_field(caller->devinfo_text2, sizeof caller->devinfo_text2, 32);
    zv_msg_text_field(context->devinfo_text5, sizeof context->devinfo_text5, 4);
    zv_msg_text_field(caller->devinfo_text4, sizeof caller->devinfo_text4, 16);
    zv_msg_field(context->devinfo_text6, sizeof context->devinfo_text6, 8);
    zv_msg_number_field(caller->devinfo_number1);
    zv_msg_number_field(caller->devinfo_number2);
    zv_msg_field(text5, (uint32_t)strlen(text5), 32);
    return 0;
}

static int zv_qte_make_delete_message(zv_context_t *context, const unsigned char *install_record)
{
    ZV_NULL_TEST(ZV_MM_DELETE_MESSAGE, context, install_record);
    zv_keeping_item_t *keeping = &context->keeping_item;
    memcpy(keeping->did, context->caller.did, sizeof keeping->did);
    memcpy(keeping->iin, install_record, sizeof keeping->iin);
    zv_base64_encode(keeping->iin, zv_msg_ctx->iin_b64, sizeof keeping->iin);

    zv_msg_field(context->prefix_body, context->prefix_body_length, ZV_PREFIX_BODY_MAX);
    zv_msg_field(context->token_id, sizeof context->token_id, sizeof context->token_id);
    zv_msg_field(context->caller.did, ZV_DID_SIZE, ZV_DID_SIZE);
    zv_msg_field(context->caller.imei, ZV_IMEI_SIZE, ZV_IMEI_SIZE);
    zv_msg_text_field(context->caller.model_name, sizeof context->caller.model_name, 16);
    zv_msg_field(zv_msg_ctx->iin_b64, ZV_B64_32, ZV_B64_32);
    return 0;
}

static int zv_qte_make_recovery_message(zv_context_t *context)
{
    int ret = zv_msg_start_with_nonce(&context->keeping_item, ZV_CODE(ZV_MM_RECOVERY_MESSAGE, 0x10));
    if (ret != 0)
        return ret;
    zv_msg_field(context->prefix_body, context->prefix_body_length, ZV_PREFIX_BODY_MAX);
    zv_msg_field(context->caller.did, ZV_DID_SIZE, ZV_DID_SIZE);
    zv_msg_field(zv_msg_ctx->nonce_b64, ZV_B64_32, ZV_B64_32);
    return 0;
}

/* ---- envelope ----------------------------------------------------------- */

static void zv_msg_decimal(char *text, size_t size, size_t value)
{
    zv_snprintf(text, size, "%u", (unsigned)value);
}

static void zv_msg_envelope_field(char *output, uint32_t *output_length, const char *text,
                                  uint32_t length, uint32_t limit)
{
    zv_update_req_msg(output, output_length, text, length, ":", ZV_MESSAGE_MAX, limit);
}

static int zv_qte_encrypt_parts(zv_qte_msg_ctx_t *m, zv_keeping_item_t *keeping,
                                const unsigned char *cert, uint32_t cert_length,
                                unsigned char *counter)
{
    int ret;
    if (zv_msg_random(m->session_key, sizeof m->session_key) != 0) {
        ret = ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x10);
        ZV_LOGE("Failed to make session key(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    memcpy(keeping->session_key, m->session_key, sizeof keeping->session_key);
    if (zv_msg_random(m->session_iv, sizeof m->session_iv) != 0) {
        ret = ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x11);
        ZV_LOGE("Failed to make session iv(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    memcpy(keeping->session_iv, m->session_iv, sizeof keeping->session_iv);

    /* The counter advances in the copy; the stored IV stays as drawn. */
    memcpy(counter, m->session_iv, 16);
    ret = zv_crypto_aes_256_ctr_encrypt((const unsigned char *)m->plain, m->plain_length,
                                        m->session_key, counter, m->erm, &m->erm_length);
    if (ret != 0) {
        ZV_LOGE("Failed to encrypt req msg(0x%08x)\n", (unsigned)ret);
        return ret;
    }

    if (zv_msg_random(m->wb_iv, sizeof m->wb_iv) != 0) {
        ret = ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x12);
        ZV_LOGE("Failed to get wb iv(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    unsigned char session[sizeof m->session_iv + sizeof m->session_key];
    memcpy(session, m->session_iv, sizeof m->session_iv);
    memcpy(session + sizeof m->session_iv, m->session_key, sizeof m->session_key);
    ret = zv_wb_aes_ctr_encrypt(session, sizeof session, m->wb_out, &m->wb_out_length, m->wb_iv, 1);
    mbedtls_platform_zeroize(session, sizeof session);
    if (ret != 0) {
        ZV_LOGE("Failed to encrypt(wb) SS data (0x%08x)\n", (unsigned)ret);
        return ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x13);
    }

    unsigned char esk_input[sizeof m->wb_iv + sizeof m->wb_out];
    memcpy(esk_input, m->wb_iv, sizeof m->wb_iv);
    memcpy(esk_input + sizeof m->wb_iv, m->wb_out, sizeof m->wb_out);
    m->esk_length = sizeof m->esk;
    ret = zv_crypto_rsa_encrypt(cert, cert_length, esk_input, sizeof esk_input, m->esk, &m->esk_length);
    mbedtls_platform_zeroize(esk_input, sizeof esk_input);
    if (ret != 0) {
        ZV_LOGE("Failed to rsa encrypt(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if (m->esk_length > ZV_ESK_MAX) {
        ZV_LOGE("esk length isn't normal(%d)\n", (int)m->esk_length);
        return ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x14);
    }
    if (m->erm_length > ZV_ERM_MAX) {
        ZV_LOGE("erm length isn't normal(%d)\n", (int)m->erm_length);
        return ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x15);
    }
    memcpy(m->digest_input, m->esk, m->esk_length);
    memcpy(m->digest_input + m->esk_length, m->erm, m->erm_length);
    m->digest_input_length = (uint32_t)(m->esk_length + m->erm_length);
    ret = zv_crypto_sha256(m->digest_input, m->digest_input_length, m->digest);
    if (ret != 0) {
        ZV_LOGE("Failed to make digest of esk_erm (0x%08x)\n", (unsigned)ret);
        return ret;
    }
    return 0;
}

int zv_qte_encrypt_message(char *output, uint32_t *output_length, zv_keeping_item_t *keeping,
                           const unsigned char *cert, uint32_t cert_length)
{
    unsigned char counter[16] = {};
    int ret = 0;
    zv_qte_msg_ctx_t *m = zv_msg_ctx;
    const void *const args[] = {output, output_length, keeping, cert};
    unsigned null_at = zv_null_position(args, 4);
    if (null_at != 0) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, null_at);
        ret = ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, null_at);
        goto out;
    }
    if (m == nullptr) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, 5u);
        ret = ZV_CODE(ZV_MM_ENCRYPT_MESSAGE, 0x05);
        goto out;
    }
    ret = zv_qte_encrypt_parts(m, keeping, cert, cert_length, counter);
    if (ret != 0)
        goto out;

    zv_base64_encode(m->digest, m->digest_b64, sizeof m->digest);
    m->digest_b64_length = 44;
    zv_base64_encode(m->esk, m->esk_b64, m->esk_length);
    zv_base64_encode(m->erm, m->erm_b64, m->erm_length);
    zv_msg_decimal(m->esk_length_text, sizeof m->esk_length_text, m->esk_length);
    zv_msg_decimal(m->esk_b64_length_text, sizeof m->esk_b64_length_text, (m->esk_length + 2) / 3 * 4);
    zv_msg_decimal(m->erm_length_text, sizeof m->erm_length_text, m->erm_length);
    zv_msg_decimal(m->erm_b64_length_text, sizeof m->erm_b64_length_text, (m->erm_length + 2) / 3 * 4);

    zv_msg_envelope_field(output, output_length, m->version, 2, 2);
    zv_msg_envelope_field(output, output_length, m->esk_length_text,
                          (uint32_t)strlen(m->esk_length_text), 4);
    zv_msg_envelope_field(output, output_length, m->esk_b64_length_text,
                          (uint32_t)strlen(m->esk_b64_length_text), 4);
    zv_msg_envelope_field(output, output_length, m->esk_b64, (uint32_t)strlen(m->esk_b64), 512);
    zv_msg_envelope_field(output, output_length, m->erm_length_text,
                          (uint32_t)strlen(m->erm_length_text), 4);
    zv_msg_envelope_field(output, output_length, m->erm_b64_length_text,
                          (uint32_t)strlen(m->erm_b64_length_text), 4);
    zv_msg_envelope_field(output, output_length, m->erm_b64, (uint32_t)strlen(m->erm_b64),
                          ZV_MESSAGE_MAX);
    zv_msg_envelope_field(output, output_length, m->digest_b64, m->digest_b64_length,
                          ZV_MESSAGE_MAX);
out:
    mbedtls_platform_zeroize(counter, sizeof counter);
    zv_qte_release_message_context();
    return ret;
}

/* ---- requests ------------------------------------------------------------ */

/* The envelope of the plain message under the command's certificate, with
 * the session IV and key into the context's keeping item. */
static int zv_msg_envelope(zv_context_t *context, char *output, uint32_t *output_length)
{
    return zv_qte_encrypt_message(output, output_length, &context->keeping_item, context->cert,
                                  context->cert_length);
}

/* "+VELMORAS:<c>,OK," and the envelope, when both fit with the tail; then
 * the result flags `answered`. */
static int zv_msg_answer(zv_context_t *context, const char *envelope, uint32_t envelope_length,
                         int too_long, uint32_t answered)
{
    zv_answer_start(context);
    zv_answer_text(context, "OK,");
    if ((uint64_t)context->message_length + envelope_length + ZV_ANSWER_TAIL_ROOM > ZV_MESSAGE_MAX) {
        ZV_LOGE("message buf len isn't normal(%u)\n", context->message_length + envelope_length);
        return too_long;
    }
    zv_answer_add(context, envelope, envelope_length);
    zv_answer_end(context);
    context->flags[ZV_FLAGS_RESULT] |= answered;
    return 0;
}

static char *zv_msg_output(void)
{
    return (char *)zv_calloc(1, ZV_MESSAGE_MAX);
}

/* Certificate, prefix body, IMEI and model of a token or delete request;
 * IMEI and model go into the keeping item. `codes` are the four failures
 * in this order; the delete request logs the flag words with the first two. */
static int zv_msg_take_identity(zv_context_t *context, const int codes[4], int log_flags)
{
    uint32_t flags = context->flags[ZV_FLAGS_A];
    unsigned long long both = ((unsigned long long)context->flags[ZV_FLAGS_B] << 32) | flags;
    if (!(flags & ZV_REQ_CERT_GIVEN)) {
        if (log_flags)
            ZV_LOGE("certificate doesn't exist(0x%016llx)\n", both);
        else
            ZV_LOGE("Certificate doesn't exist\n");
        return codes[0];
    }
    if (!(flags & ZV_REQ_PREFIX_BODY_GIVEN)) {
        if (log_flags)
            ZV_LOGE("prefixbody doesn't exist(0x%016llx)\n", both);
        else
            ZV_LOGE("qte prefixbody doesn't exist\n");
        return codes[1];
    }
    if (!(flags & ZV_REQ_IMEI_GIVEN)) {
        ZV_LOGE("imei doesn't exist\n");
        return codes[2];
    }
    memcpy(context->keeping_item.imei, context->caller.imei, ZV_IMEI_SIZE);
    if (!(flags & ZV_REQ_MODEL_GIVEN)) {
        ZV_LOGE("model name doesn't exist\n");
        return codes[3];
    }
    memcpy(context->keeping_item.model_name, context->caller.model_name,
           sizeof context->keeping_item.model_name);
    return 0;
}

int zv_qte_make_token_request(zv_context_t *context)
{
    static const int codes[4] = {ZV_CODE(ZV_MM_TOKEN_REQUEST, 0x10), ZV_CODE(ZV_MM_TOKEN_REQUEST, 0x11),
                                 ZV_CODE(ZV_MM_TOKEN_REQUEST, 0x14), ZV_CODE(ZV_MM_TOKEN_REQUEST, 0x15)};
    char *output = context != nullptr ? zv_msg_output() : nullptr;
    ZV_NULL_TEST(ZV_MM_TOKEN_REQUEST, context, output);
    uint32_t output_length = 0;
    int ret = zv_msg_take_identity(context, codes, 0);
    if (ret != 0)
        goto out;
    ret = zv_qte_make_token_message(context);
    if (ret != 0) {
        ZV_LOGE("Failed to make token message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_msg_envelope(context, output, &output_length);
    if (ret != 0) {
        ZV_LOGE("Failed to encrypt message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_msg_answer(context, output, output_length, ZV_CODE(ZV_MM_TOKEN_REQUEST, 0x12),
                        ZV_RES_KEEPING_OUT);
out:
    zv_release(output, ZV_MESSAGE_MAX);
    return ret;
}

int zv_qte_make_delete_request(zv_context_t *context)
{
    static const int codes[4] = {ZV_CODE(ZV_MM_DELETE_REQUEST, 0x11), ZV_CODE(ZV_MM_DELETE_REQUEST, 0x12),
                                 ZV_CODE(ZV_MM_DELETE_REQUEST, 0x15), ZV_CODE(ZV_MM_DELETE_REQUEST, 0x16)};
    char *output = context != nullptr ? zv_msg_output() : nullptr;
    ZV_NULL_TEST(ZV_MM_DELETE_REQUEST, context, output);
    uint32_t output_length = 0;
    unsigned char install_record[sizeof context->install_record.iin] = {};
    int ret = zv_msg_take_identity(context, codes, 1);
    if (ret != 0)
        goto out;
    ret = zv_qte_init_message_context();
    if (ret != 0) {
        ZV_LOGE("Failed to init context(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    if (!(context->flags[ZV_FLAGS_B] & ZV_REQ_INSTALL_RECORD_GIVEN)) {
        ZV_LOGE("Please check iin in payload\n");
        ret = ZV_CODE(ZV_MM_DELETE_MESSAGE, 0x10);
        goto out;
    }
    memcpy(install_record, context->install_record.iin, sizeof install_record);
    ret = zv_token_get_token_id(context);
    if (ret != 0) {
        ZV_LOGE("Failed to get token id(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_qte_make_delete_message(context, install_record);
    if (ret != 0) {
        ZV_LOGE("Failed to make delete message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_msg_envelope(context, output, &output_length);
    if (ret != 0) {
        ZV_LOGE("Failed to encrypt message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_RESERVED_4;
    ret = zv_msg_answer(context, output, output_length, ZV_CODE(ZV_MM_DELETE_REQUEST, 0x13), 0);
out:
    mbedtls_platform_zeroize(install_record, sizeof install_record);
    zv_release(output, ZV_MESSAGE_MAX);
    return ret;
}

int zv_qte_make_recovery_request(zv_context_t *context)
{
    char *output = context != nullptr ? zv_msg_output() : nullptr;
    ZV_NULL_TEST(ZV_MM_RECOVERY_REQUEST, context, output);
    uint32_t output_length = 0;
    int ret = 0;
    if (zv_is_all_zero(context->caller.did, ZV_DID_SIZE) == 0 ||
        !(context->flags[ZV_FLAGS_A] & ZV_REQ_VERSION_CHECK)) {
        ZV_LOGE("Please check did & flags\n");
        ret = ZV_CODE(ZV_MM_RECOVERY_REQUEST, 0x11);
        goto out;
    }
    ret = zv_qte_make_recovery_message(context);
    if (ret != 0) {
        ZV_LOGE("Failed to recovery message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_msg_envelope(context, output, &output_length);
    if (ret != 0) {
        ZV_LOGE("Failed to encrypt message(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_msg_answer(context, output, output_length, ZV_CODE(ZV_MM_RECOVERY_REQUEST, 0x10),
                        ZV_RES_KEEPING_OUT);
out:
    zv_release(output, ZV_MESSAGE_MAX);
    return ret;
}
