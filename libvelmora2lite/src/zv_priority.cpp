/*
 * zv_priority: the token service's own date for the installed token. The
 * priority time ("2,2,<date>" sets, "1,2,0" reports) lives in the caller's
 * 25-byte record; both commands answer in text and never fail after their
 * null tests. The time message (command 24) is a server message signed
 * over the kept nonce; its RTD command 1 answers an encrypted
 * acknowledgement. The nonce is cleared by every check and never logged.
 */
#include <string.h>

#include <mbedtls/platform_util.h>

#include "zv_answer.h"
#include "zv_crypto.h"
#include "zv_priority.h"
#include "zv_status.h"
#include "zv_token.h"
#include "zv_util.h"

#define ZV_PRIORITY_MAX_COUNT 5
#define ZV_DATE_SIZE 8

/* ---- priority time ----------------------------------------------------- */

static int zv_priority_no_token(const zv_context_t *context)
{
    return (context->flags[ZV_FLAGS_RESULT] & ZV_RES_TOKEN_UNUSABLE) ||
           (context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_NO_TOKEN);
}

static void zv_priority_answer_count(zv_context_t *context, unsigned count)
{
    char text[4];
    zv_snprintf(text, sizeof text, "%u", count);
    zv_answer_text(context, text);
}

/* The date behind "2,2," checked against the token; 0 when the record in
 * the context was updated. */
static int zv_priority_set(zv_context_t *context, const char *date, char *expiry)
{
    int ret;
    if (zv_is_all_zero(date, ZV_DATE_SIZE) == 0) {
        ZV_LOGE("Failed to set priority time, server_date is all zero\n");
        return ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x12);
    }
    for (int i = 0; i < ZV_DATE_SIZE; i++) {
        if (date[i] < '0' || date[i] > '9') {
            ZV_LOGE("date isn't normal(%s)\n", date);
            return ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x13);
        }
    }
    ret = zv_token_get_expiry_date(context, expiry);
    if (ret != 0) {
        ZV_LOGE("Failed to get expiry date(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if (memcmp(expiry, date, ZV_DATE_SIZE) < 0) {
        ZV_LOGE("over date(%.8s/%s)\n", expiry, date);
        return ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x10);
    }
    ret = zv_token_get_token_id(context);
    if (ret != 0) {
        ZV_LOGE("Failed to get token id(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if (!(context->flags[ZV_FLAGS_B] & ZV_REQ_PRIORITY_GIVEN)) {
        ZV_LOGI("There is no priority time in payload\n");
        return ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x14);
    }
    zv_priority_time_t *record = &context->priority_time;
    unsigned count = 1;
    if (zv_is_all_zero(record, sizeof *record) == 0) {
        ZV_LOGI("Not exists priority time");
    } else if (memcmp(record->token_id, context->token_id, sizeof record->token_id) == 0) {
        ZV_LOGI("Matched TID\n");
        if (record->count >= ZV_PRIORITY_MAX_COUNT) {
            ZV_LOGE("Failed to set priority_time, Excceed count(%d)!\n", record->count);
            return ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x11);
        }
        count = record->count + 1u;
    }
    memcpy(record->date, date, ZV_DATE_SIZE);
    memcpy(record->token_id, context->token_id, sizeof record->token_id);
    record->count = (unsigned char)count;
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_PRIORITY_OUT;
    return 0;
}

int zv_token_set_priority_time(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_SET_PRIORITY_TIME, context);
    char *date = (char *)zv_calloc(1, ZV_DATE_SIZE + 1);
    ZV_NULL_TEST(ZV_MM_SET_PRIORITY_TIME, context, date);
    char expiry[ZV_DATE_SIZE + 1] = {};
    int outcome;
    if (context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_VERIFY_FAILED) {
        ZV_LOGI("Pass setting priority time, because token isn't normal\n");
        outcome = ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x16);
    } else {
        memcpy(date, context->message + 4, ZV_DATE_SIZE);
        outcome = zv_priority_set(context, date, expiry);
    }

    zv_answer_start(context);
    zv_answer_text(context, outcome == 0 ? "OK," : "NOK,");
    if (zv_priority_no_token(context)) {
        zv_answer_text(context, "NO_TOKEN");
    } else if (outcome == ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x10)) {
        zv_answer_text(context, "BEYOND_GENERAL,");
        zv_answer_add(context, expiry, ZV_DATE_SIZE);
    } else if (outcome == ZV_CODE(ZV_MM_SET_PRIORITY_TIME, 0x11)) {
        zv_answer_text(context, "EXCEEDED");
    } else if (outcome != 0) {
        zv_answer_text(context, "ERROR_INTERNAL,");
        zv_answer_code(context, outcome);
        ZV_LOGE("Some process is wrong(0x%08x)\n", (unsigned)outcome);
    } else {
        zv_answer_add(context, context->priority_time.date, ZV_DATE_SIZE);
        zv_answer_text(context, ",");
        zv_priority_answer_count(context, context->priority_time.count);
    }
    ZV_LOGI("%s : result %d(%s)\n", __func__, 0, context->message);
    zv_free(date);
    return 0;
}

/* Outcome of "1,2,0"; with a record of the installed token `record` is set. */
static int zv_priority_get(zv_context_t *context, char *expiry, const zv_priority_time_t **record)
{
    int ret = zv_token_get_expiry_date(context, expiry);
    if (ret != 0) {
        ZV_LOGE("Failed to get expiry date(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    ret = zv_token_get_token_id(context);
    if (ret != 0) {
        ZV_LOGI("Failed to get token id(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    const zv_priority_time_t *stored = &context->priority_time;
    if (!(context->flags[ZV_FLAGS_B] & ZV_REQ_PRIORITY_GIVEN)) {
        ZV_LOGI("There is no priority time in payload\n");
    } else if (zv_is_all_zero(stored, sizeof *stored) == 0) {
        ZV_LOGI("priority time not set");
    } else if (memcmp(stored->token_id, context->token_id, sizeof stored->token_id) != 0) {
        ZV_LOGE("Not Matched token id\n");
        print_msg_hex("token_id", context->token_id, sizeof context->token_id);
        print_msg_hex("esi_token_id", stored->token_id, sizeof stored->token_id);
    } else {
        *record = stored;
    }
    return 0;
}

int zv_token_get_priority_time(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_PRIORITY_TIME, context);
    char expiry[ZV_DATE_SIZE + 1] = {};
    const zv_priority_time_t *record = nullptr;
    int outcome;
    if (context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_VERIFY_FAILED) {
        ZV_LOGI("Pass getting priority time, because token isn't normal\n");
        outcome = ZV_CODE(ZV_MM_GET_PRIORITY_TIME, 0x10);
    } else {
        outcome = zv_priority_get(context, expiry, &record);
    }

    zv_answer_start(context);
    if (outcome == 0) {
        /* The earlier of the token's expiry and the service's date counts. */
        const char *effective = expiry;
        if (record != nullptr && memcmp(expiry, record->date, ZV_DATE_SIZE) > 0)
            effective = record->date;
        zv_answer_text(context, "OK,");
        zv_answer_add(context, effective, ZV_DATE_SIZE);
        zv_answer_text(context, ",");
        zv_answer_add(context, expiry, ZV_DATE_SIZE);
        zv_answer_text(context, ",");
        if (record != nullptr)
            zv_answer_add(context, record->date, ZV_DATE_SIZE);
        else
            zv_answer_text(context, "NONE");
        zv_answer_text(context, ",");
        zv_priority_answer_count(context, record != nullptr ? record->count : 0u);
    } else if (zv_priority_no_token(context)) {
        zv_answer_text(context, "NOK,NO_TOKEN");
    } else {
        zv_answer_text(context, "NOK,ERROR_INTERNAL,");
        zv_answer_code(context, outcome);
        ZV_LOGE("Some process is wrong(0x%08x)\n", (unsigned)outcome);
    }
    ZV_LOGI("result %s\n", context->message);
    return 0;
}

/* ---- time message ------------------------------------------------------ */

#define ZV_TIME_MSG_DATE 10
#define ZV_TIME_MSG_RTD 18
#define ZV_TIME_MSG_NONCE 19
#define ZV_TIME_MSG_IV 51
#define ZV_TIME_SIGNED_SIZE 73
#define ZV_RTD_ACK_SIZE 64

static int zv_time_msg_header(const unsigned char *message)
{
    if (memcmp(message, "ENG", 3) != 0) {
        ZV_LOGE("Unknown header magic(%02x/%02x/%02x\n", message[0], message[1], message[2]);
        return ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x10);
    }
    if (memcmp(message + 3, "TRS", 3) != 0) {
        ZV_LOGE("Unknown type(%02x/%02x/%02x)\n", message[3], message[4], message[5]);
        return ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x11);
    }
    if (memcmp(message + 6, "0004", 4) != 0) {
        ZV_LOGE("Unknown version(%02x/%02x/%02x/%02x)\n", message[6], message[7], message[8],
                message[9]);
        return ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x12);
    }
    return 0;
}

/* RTD command 1: the nonce decrypted with key set 2 goes back, after the
 * DID and 16 zero bytes, encrypted under a fresh IV. */
static int zv_time_msg_rtd_ack(zv_context_t *context, const unsigned char *encrypted_nonce,
                               const unsigned char *nonce_iv, unsigned char *answer, uint32_t *position)
{
    unsigned char ack[ZV_RTD_ACK_SIZE] = {};
    unsigned char encrypted_ack[ZV_RTD_ACK_SIZE] = {};
    unsigned char iv[16] = {};
    size_t length = 0;
    int ret = zv_wb_aes_ctr_decrypt(encrypted_nonce, 32, ack + 32, &length, nonce_iv, 2);
    if (ret != 0) {
        ZV_LOGE("Failed to wb-decrypt(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    if (length != 32) {
        ZV_LOGE("Incorrect decryption nonce size\n");
        ret = ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x15);
        goto out;
    }
    ret = zv_get_random(iv, sizeof iv);
    if (ret != (int)sizeof iv) {
        ZV_LOGE("Failed to generate iv(0x%08x)\n", (unsigned)ret);
        ret = ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x13);
        goto out;
    }
    memcpy(ack, context->caller.did, ZV_DID_SIZE);
    ret = zv_wb_aes_ctr_encrypt(ack, sizeof ack, encrypted_ack, &length, iv, 2);
    if (ret != 0) {
        ZV_LOGE("Failed to wb-encrypt(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    if (length != ZV_RTD_ACK_SIZE) {
        ZV_LOGE("Incorrect encryption rtd ack size\n");
        ret = ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x16);
        goto out;
    }
    memcpy(answer + *position, "ENGTAK0003", 10);
    *position += 10;
    memcpy(answer + *position, encrypted_ack, sizeof encrypted_ack);
    *position += sizeof encrypted_ack;
    memcpy(answer + *position, iv, sizeof iv);
    *position += sizeof iv;
out:
    mbedtls_platform_zeroize(ack, sizeof ack);
    return ret;
}

static int zv_time_msg_check(unsigned char *message, uint32_t length, zv_context_t *context,
                             zv_token_integrity_t *integrity, unsigned char *signed_data)
{
    if (length < ZV_TIME_MSG_INTEGRITY || length > ZV_MESSAGE_MAX) {
        ZV_LOGE("time message length isn't normal(%u)\n", length);
        return ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x17);
    }
    int ret = zv_time_msg_header(message);
    if (ret != 0)
        return ret;
    zv_token_header_t header = {};
    header.integrity = ZV_TIME_MSG_INTEGRITY;
    ret = zv_token_parse_integrity_info(integrity, &header, message, length);
    if (ret != 0) {
        ZV_LOGE("Failed to check integrity(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    memcpy(signed_data, context->keeping_item.nonce, 32);
    memcpy(signed_data + 32, context->caller.did, ZV_DID_SIZE);
    ret = zv_token_get_token_id(context);
    if (ret != 0) {
        ZV_LOGE("Failed to get token id(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    memcpy(signed_data + 48, context->token_id, 16);
    memcpy(signed_data + 64, message + ZV_TIME_MSG_DATE, ZV_DATE_SIZE);
    signed_data[72] = message[ZV_TIME_MSG_RTD];
    ret = zv_crypto_verify_rsa_signature(integrity->server_cert, integrity->server_cert_len,
                                         integrity->sig, integrity->sig_len, signed_data,
                                         ZV_TIME_SIGNED_SIZE);
    if (ret != 0) {
        ZV_LOGE("Failed to verify signature(0x%08x)\n", (unsigned)ret);
        return ret;
    }

    /* The answer overwrites the message: take what it needs first. */
    unsigned char rtd = message[ZV_TIME_MSG_RTD];
    unsigned char date[ZV_DATE_SIZE];
    unsigned char encrypted_nonce[32];
    unsigned char nonce_iv[16];
    memcpy(date, message + ZV_TIME_MSG_DATE, sizeof date);
    memcpy(encrypted_nonce, message + ZV_TIME_MSG_NONCE, sizeof encrypted_nonce);
    memcpy(nonce_iv, message + ZV_TIME_MSG_IV, sizeof nonce_iv);
    uint32_t position = 0;
    message[position++] = rtd;
    memcpy(message + position, date, sizeof date);
    position += sizeof date;
    switch (rtd) {
    case 0:
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT;
        break;
    case 1:
        ret = zv_time_msg_rtd_ack(context, encrypted_nonce, nonce_iv, message, &position);
        if (ret == 0)
            context->flags[ZV_FLAGS_RESULT] |= ZV_RES_TOKEN_UNUSABLE | ZV_RES_MESSAGE_OUT;
        break;
    case 2:
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_TOKEN_UNUSABLE | ZV_RES_MESSAGE_OUT;
        break;
    default:
        ZV_LOGE("Failed to parse RTD command  : (0x%02x)\n", rtd);
        ret = ZV_CODE(ZV_MM_CHECK_TIME_MSG, 0x14);
        break;
    }
    mbedtls_platform_zeroize(encrypted_nonce, sizeof encrypted_nonce);
    if (ret == 0)
        context->message_length = position;
    return ret;
}

int zv_token_check_time_msg(char *text, uint32_t length, zv_context_t *context)
{
    unsigned char *message = (unsigned char *)text;
    zv_token_integrity_t *integrity =
        message != nullptr && context != nullptr
            ? (zv_token_integrity_t *)zv_calloc(1, sizeof(zv_token_integrity_t))
            : nullptr;
    ZV_NULL_TEST(ZV_MM_CHECK_TIME_MSG, message, context, integrity);
    unsigned char signed_data[ZV_TIME_SIGNED_SIZE] = {};
    int ret = zv_time_msg_check(message, length, context, integrity, signed_data);
    /* The keeping item goes back with its nonce cleared, whatever the outcome. */
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_KEEPING_OUT;
    mbedtls_platform_zeroize(signed_data, sizeof signed_data);
    mbedtls_platform_zeroize(context->keeping_item.nonce, sizeof context->keeping_item.nonce);
    zv_release(integrity, sizeof *integrity);
    return ret;
}
