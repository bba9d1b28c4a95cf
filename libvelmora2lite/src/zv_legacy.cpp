/*
 * zv_legacy: the older, unencrypted token-service requests built for
 * callers that fill the request payload themselves: the token request in
 * the container's block-and-element form ("ENG" "REQ" "0002"), the time
 * request ("TRQ" with a ':'-separated text) and the 104-byte recovery
 * request ("IRQ"). Each draws a fresh nonce into the keeping item.
 */
#include <string.h>

#include "zv_crypto.h"
#include "zv_legacy.h"
#include "zv_util.h"


#define ZV_TIME_WORK_SIZE 51158u
#define ZV_TIME_HEAD 46u
#define ZV_RECOVERY_SIZE 104u

static void zv_put_le16(unsigned char *out, uint16_t value)
{
    out[0] = (unsigned char)value;
    out[1] = (unsigned char)(value >> 8);
}

static void zv_put_le32(unsigned char *out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

/* Writers over the message; every position stays below 1024 bytes. */
typedef struct zv_writer {
    unsigned char *out;
    uint32_t pos;
} zv_writer_t;

static void zv_put_bytes(zv_writer_t *w, const void *data, uint32_t length)
{
    memcpy(w->out + w->pos, data, length);
    w->pos += length;
}

static void zv_put_u32(zv_writer_t *w, uint32_t value)
{
    zv_put_le32(w->out + w->pos, value);
    w->pos += 4;
}

static void zv_put_block(zv_writer_t *w, const char *magic, uint32_t length, uint32_t count)
{
    zv_put_bytes(w, magic, 4);
    zv_put_u32(w, length);
    zv_put_u32(w, count);
}

static void zv_put_element(zv_writer_t *w, uint16_t type, const void *value, uint16_t length)
{
    zv_put_le16(w->out + w->pos, type);
    zv_put_le16(w->out + w->pos + 2, length);
    w->pos += 4;
    if (length != 0)
        zv_put_bytes(w, value, length);
}

/* ---- token request ------------------------------------------------------ */

int zv_request_token(char *text, uint32_t *length, uint32_t flags, const char *did,
                     zv_keeping_item_t *keeping, const char *imei, const char *model_name,
                     const char *otp, const char *single_id, const uint16_t *modes,
                     uint16_t mode_count, const char *date)
{
    /* Positions as in the argument list; the flag word is passed by value. */
    ZV_NULL_TEST(ZV_MM_REQUEST_TOKEN, text, length, &flags, did, keeping, imei, model_name, otp,
                 single_id, modes, date);
    unsigned char *message = (unsigned char *)text;
    uint32_t m = (uint32_t)strnlen(model_name, 16);
    uint32_t s = (uint32_t)strnlen(single_id, 64);
    uint32_t k = mode_count;
    zv_writer_t w = {message, 0};

    zv_put_bytes(&w, "ENGREQ0002", 10);
    zv_put_u32(&w, 34);
    zv_put_u32(&w, 34);
    zv_put_u32(&w, 76);
    zv_put_u32(&w, 131 + m);
    zv_put_u32(&w, 193 + m + s);
    zv_put_u32(&w, 205 + m + s + 4 * (k <= ZV_MAX_MODES ? k : 0));
    static const unsigned char zero_id[16] = {};
    static const unsigned char one_device[2] = {1, 0};
    zv_put_block(&w, "TOKE", 30, 3);
    zv_put_element(&w, 1, zero_id, sizeof zero_id);
    zv_put_element(&w, 2, nullptr, 0);
    zv_put_element(&w, 3, one_device, sizeof one_device);

    if (m > 16) {
        ZV_LOGE("model name isn't normal(%u)\n", m);
        return ZV_CODE(ZV_MM_REQUEST_TOKEN, 0x10);
    }
    zv_put_block(&w, "DEVI", m + 43, 3);
    zv_put_element(&w, 1, model_name, (uint16_t)m);
    zv_put_element(&w, 2, did, ZV_DID_SIZE);
    if (flags & ZV_REQ_IMEI_GIVEN)
        zv_put_element(&w, 3, imei, ZV_IMEI_SIZE);
    else
        zv_put_element(&w, 3, "```````````````", ZV_IMEI_SIZE);
    memset(keeping->model_name, 0, sizeof keeping->model_name);
    memcpy(keeping->model_name, model_name, m);

    if (s > 64) {
        ZV_LOGE("single id isn't normal(%u)\n", s);
        return ZV_CODE(ZV_MM_REQUEST_TOKEN, 0x11);
    }
    zv_put_block(&w, "ISSU", s + 50, 3);
    zv_put_element(&w, 1, single_id, (uint16_t)s);
    memset(keeping->single_id, 0, sizeof keeping->single_id);
    memcpy(keeping->single_id, single_id, s);
    memcpy(keeping->otp, otp, sizeof keeping->otp);

    int ret = zv_get_random(keeping->nonce, sizeof keeping->nonce);
    if (ret != (int)sizeof keeping->nonce) {
        ZV_LOGE("Failed to generate nonce (0x%08x)\n", (unsigned)ret);
        return ZV_CODE(ZV_MM_REQUEST_TOKEN, 0x12);
    }
    zv_put_element(&w, 2, otp, 6);
    zv_put_element(&w, 3, keeping->nonce, sizeof keeping->nonce);

    if (k > ZV_MAX_MODES) {
        ZV_LOGE("Exceeds the number of modes you can request at a time(%d)\n", (int)k);
        return ZV_CODE(ZV_MM_REQUEST_TOKEN, 0x13);
    }
    zv_put_block(&w, "MODE", 4 * k, k);
    for (uint32_t i = 0; i < k; i++) {
        /* The mode list may sit unaligned in the packed request record. */
        uint16_t mode;
        memcpy(&mode, (const unsigned char *)modes + 2 * i, sizeof mode);
        zv_put_element(&w, mode, nullptr, 0);
    }

    memcpy(keeping->expiry, date, sizeof keeping->expiry);
    zv_put_block(&w, "VALI", 12, 1);
    zv_put_element(&w, 2, date, 8);
    *length = w.pos;
    return 0;
}

/* ---- time request ------------------------------------------------------- */

typedef struct zv_text {
    char *buf;
    uint32_t pos;
} zv_text_t;

static void zv_time_field(zv_text_t *t, const char *data, uint32_t length, uint32_t limit)
{
    zv_update_req_msg(t->buf, &t->pos, data, length, ":", ZV_TIME_WORK_SIZE, limit);
}

static void zv_time_text_field(zv_text_t *t, const char *text, size_t size, uint32_t limit)
{
    zv_time_field(t, text, (uint32_t)strnlen(text, size), limit);
}

static void zv_time_number_field(zv_text_t *t, uint32_t value)
{
    char text[12] = {};
    if ((int32_t)value >= 0)
        zv_snprintf(text, sizeof text, "%d", (int32_t)value);
    zv_time_field(t, text, (uint32_t)strlen(text), 2);
}

static int zv_time_modes_field(zv_text_t *t, const zv_token_record_t *rec)
{
    char joined[513] = {};
    uint32_t pos = 0;
    if (rec->num_of_modes > ZV_MAX_MODES) {
        ZV_LOGE("num of modes(%u) is bigger than max(%u)\n", rec->num_of_modes, ZV_MAX_MODES);
        return ZV_CODE(ZV_MM_REQUEST_TIME, 0x11);
    }
    for (uint32_t i = 0; i < rec->num_of_modes; i++) {
        char id[5] = {};
        zv_itoa_for_mode(rec->modes[i], id);
        uint32_t n = (uint32_t)strlen(id);
        if (n > 5) {
            ZV_LOGE("Mode length isn't normal(%u)\n", n);
            return ZV_CODE(ZV_MM_REQUEST_TIME, 0x12);
        }
        uint32_t needed = n + (i + 1 < rec->num_of_modes ? 1u : 0u);
        if (pos + needed > 512) {
            ZV_LOGE("buf isn't enough(%u)\n", n);
            ZV_LOGE("%s/%s\n", id, joined);
            return ZV_CODE(ZV_MM_REQUEST_TIME, 0x13);
        }
        memcpy(joined + pos, id, n);
        pos += n;
        if (i + 1 < rec->num_of_modes)
            joined[pos++] = '|';
    }
    zv_time_field(t, joined, pos, 512);
    return 0;
}

static int zv_time_cert_uid_field(zv_text_t *t, const zv_token_record_t *rec)
{
    char uid[65] = {};
    int ret = zv_crypto_get_subject_from_cert(rec->integrity.server_cert, rec->integrity.server_cert_len,
                                              "UID=", uid, sizeof uid);
    if (ret != 0) {
        ZV_LOGE("Failed to get uid from cert(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    for (char *p = uid; *p != '\0'; p++)
        if (*p == ':')
            *p = ',';
    zv_time_field(t, uid, (uint32_t)strlen(uid), 64);
    return 0;
}

static int zv_time_text(zv_text_t *t, const zv_context_t *context)
{
    const zv_token_record_t *rec = context->token_record;
    const zv_caller_fields_t *caller = &context->caller;
    zv_time_field(t, caller->did, ZV_DID_SIZE, 16);
    zv_time_field(t, (const char *)rec->token_id, sizeof rec->token_id, 16);
    zv_time_text_field(t, caller->model_name, sizeof caller->model_name, 16);
    zv_time_text_field(t, caller->imei, sizeof caller->imei, 15);
    zv_time_text_field(t, context->devinfo_text5, sizeof context->devinfo_text5, 4);
    zv_time_text_field(t, caller->devinfo_text4, sizeof caller->devinfo_text4, 16);
    zv_time_text_field(t, context->devinfo_text6, sizeof context->devinfo_text6, 8);
    zv_time_number_field(t, caller->devinfo_number1);
    zv_time_number_field(t, caller->devinfo_number2);
    int ret = zv_time_modes_field(t, rec);
    if (ret != 0)
        return ret;

    uint32_t issuer_length = (uint32_t)strnlen(rec->single_id, sizeof rec->single_id);
    if (issuer_length >= 65) {
        ZV_LOGI("Invalid length of issuer id\n");
        return ZV_CODE(ZV_MM_REQUEST_TIME, 0x14);
    }
    if (issuer_length == 0)
        zv_time_field(t, "UNKNOWN", 7, 64);
    else
        zv_time_field(t, rec->single_id, issuer_length, 64);

    char validity[8 + 1 + sizeof(zv_priority_time_t)] = {};
    uint32_t validity_length = 9;
    memcpy(validity, rec->expiry, 8);
    validity[8] = ',';
    if (context->flags[ZV_FLAGS_B] & ZV_REQ_PRIORITY_GIVEN) {
        memcpy(validity + 9, &context->priority_time, sizeof context->priority_time);
        validity_length += sizeof context->priority_time;
    } else {
        memcpy(validity + 9, "NONE", 4);
        validity_length += 4;
    }
    zv_time_field(t, validity, validity_length, 35);
    ret = zv_time_cert_uid_field(t, rec);
    if (ret != 0)
        return ret;

    char text3_source[sizeof caller->devinfo_text3 + 1] = {};
    char text3[sizeof caller->devinfo_text3 + 1] = {};
    memcpy(text3_source, caller->devinfo_text3, sizeof caller->devinfo_text3);
    zv_remove_spaces(text3_source, text3);
    zv_time_field(t, caller->devinfo_code, sizeof caller->devinfo_code, 2);
    zv_time_text_field(t, caller->devinfo_text1, sizeof caller->devinfo_text1, 32);
    zv_time_text_field(t, caller->devinfo_text2, sizeof caller->devinfo_text2, 32);
    zv_time_text_field(t, context->devinfo_text7, sizeof context->devinfo_text7, 16);
    zv_update_req_msg(t->buf, &t->pos, text3, (uint32_t)strlen(text3), nullptr, ZV_TIME_WORK_SIZE,
                      ZV_TIME_WORK_SIZE);
    return 0;
}

int zv_request_time(char *text_out, uint32_t *length, zv_context_t *context)
{
    unsigned char *message = (unsigned char *)text_out;
    char *work = (char *)zv_calloc(1, ZV_TIME_WORK_SIZE);
    int ret = 0;
    zv_text_t text = {work, 0};
    const void *const args[] = {message, length, context,
                                context != nullptr ? context->token_record : nullptr, work};
    unsigned null_at = zv_null_position(args, 5);
    if (null_at != 0) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, null_at);
        ret = ZV_CODE(ZV_MM_REQUEST_TIME, null_at);
        goto out;
    }
    memcpy(message, "ENGTRQ0004", 10);
    ret = zv_get_random(context->keeping_item.nonce, sizeof context->keeping_item.nonce);
    if (ret != (int)sizeof context->keeping_item.nonce) {
        ZV_LOGE("Failed to generate nonce(0x%08x)\n", (unsigned)ret);
        ret = ZV_CODE(ZV_MM_REQUEST_TIME, 0x10);
        goto out;
    }
    memcpy(message + 10, context->keeping_item.nonce, sizeof context->keeping_item.nonce);
    ret = zv_time_text(&text, context);
    if (ret != 0)
        goto out;
    if (text.pos > ZV_MESSAGE_MAX - ZV_TIME_HEAD) {
        ZV_LOGE("time request isn't normal(%u)\n", text.pos);
        ret = ZV_CODE(ZV_MM_REQUEST_TIME, 0x15);
        goto out;
    }
    memcpy(message + ZV_TIME_HEAD, work, text.pos);
    zv_put_le32(message + 42, text.pos);
    *length = ZV_TIME_HEAD + text.pos;
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT | ZV_RES_KEEPING_OUT;
out:
    zv_release(work, ZV_TIME_WORK_SIZE);
    return ret;
}

/* ---- recovery request ---------------------------------------------------- */

int zv_request_recovery(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_REQUEST_RECOVERY, context);
    if (!(context->flags[ZV_FLAGS_A] & ZV_REQ_VERSION_CHECK) ||
        zv_is_all_zero(context->caller.did, ZV_DID_SIZE) == 0) {
        ZV_LOGE("Please check flags and did\n");
        return ZV_CODE(ZV_MM_REQUEST_RECOVERY, 0x12);
    }
    unsigned char *message = (unsigned char *)context->message;
    memcpy(message, "ENGIRQ0002", 10);
    zv_keeping_item_t *keeping = &context->keeping_item;
    int ret = zv_get_random(keeping->nonce, sizeof keeping->nonce);
    if (ret != (int)sizeof keeping->nonce) {
        ZV_LOGE("Failed to get nonce(0x%08x)\n", (unsigned)ret);
        return ZV_CODE(ZV_MM_REQUEST_RECOVERY, 0x10);
    }
    uint32_t s = (uint32_t)strnlen(context->caller.single_id, sizeof context->caller.single_id);
    if (s > 64) {
        ZV_LOGE("single_id size is abnormal(%u)\n", s);
        return ZV_CODE(ZV_MM_REQUEST_RECOVERY, 0x11);
    }
    /* The layout holds 40 characters of the single id, zero-padded. */
    memset(message + 10, 0, 40);
    memcpy(message + 10, context->caller.single_id, s < 40 ? s : 40);
    memcpy(message + 50, context->caller.otp, 6);
    memcpy(message + 56, context->caller.did, ZV_DID_SIZE);
    memcpy(message + 72, keeping->nonce, sizeof keeping->nonce);
    context->message_length = ZV_RECOVERY_SIZE;
    ZV_LOGI("Success to make RecoveryITL req msg!(%u)\n", ZV_RECOVERY_SIZE);
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT | ZV_RES_KEEPING_OUT;
    return 0;
}
