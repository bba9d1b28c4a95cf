/*
 * zv_verify: decides whether the context's token may be trusted on this
 * device: parse, signature under a server certificate that chains to the
 * built-in authority, device binding and, when asked, the expiry dates.
 */
#include <string.h>

#include "zv_crypto.h"
#include "zv_token.h"
#include "zv_util.h"

#define ZV_MM_VERIFY_TOKEN 0xF6
#define ZV_MM_CHECK_EXPIRATION 0x23
#define ZV_MM_DEVICE_BINDING 0x22

/* A signed range that is not positive or passes the token area. */
#define ZV_ERR_SIGNED_RANGE ZV_CODE(0xF6, 0x10)

int zv_token_check_expiration(const char *expiry, const char *current)
{
    ZV_NULL_TEST(ZV_MM_CHECK_EXPIRATION, expiry, current);
    char expiry_text[9] = {};
    char current_text[9] = {};
    memcpy(expiry_text, expiry, 8);
    memcpy(current_text, current, 8);
    uint32_t expiry_value = (uint32_t)zv_atoi(expiry_text);
    uint32_t current_value = (uint32_t)zv_atoi(current_text);
    if (expiry_value == 0 || current_value == 0) {
        ZV_LOGE("zv_atoi isn't working(%s/%u, %s/%u)\n", expiry_text, expiry_value, current_text,
                current_value);
        return ZV_CODE(ZV_MM_CHECK_EXPIRATION, 0x10);
    }
    if (expiry_value < current_value) {
        ZV_LOGE("token is expired(%s/%s, %u/%u)\n", expiry_text, current_text, expiry_value,
                current_value);
        return ZV_CODE(ZV_MM_CHECK_EXPIRATION, 0x11);
    }
    return 0;
}

/* The signature covers the image from its start to the integrity block,
 * counted from a token-information block placed right after the header. */
static int zv_token_verify_token_signature(const zv_context_t *context, const zv_token_record_t *rec,
                                           const zv_token_header_t *header)
{
    int64_t signed_len = (int64_t)header->integrity - (int64_t)header->token_info + 42 +
                         4 * (int64_t)rec->num_of_devices;
    if (signed_len <= 0 || signed_len > ZV_TOKEN_SIZE) {
        ZV_LOGE("Unexpected signed length(%lld)\n", (long long)signed_len);
        return ZV_ERR_SIGNED_RANGE;
    }
    return zv_crypto_verify_rsa_signature(rec->integrity.server_cert, rec->integrity.server_cert_len,
                                          rec->integrity.sig, rec->integrity.sig_len,
                                          context->token, (size_t)signed_len);
}

/* The first device whose id matches from its third character binds the
 * token; the family prefix is not compared. */
static int zv_token_check_device(const zv_context_t *context, const zv_token_record_t *rec)
{
    char did[ZV_DID_SIZE + 1] = {};
    for (uint32_t i = 0; i < rec->num_of_devices; i++) {
        memset(did, 0, sizeof did);
        memcpy(did, rec->devices[i].did, ZV_DID_SIZE);
        if (zv_strncasecmp(context->caller.did + 2, did + 2, ZV_DID_SIZE - 2) == 0)
            return 0;
    }
    ZV_LOGE("Installed token isn't for this device(%.16s/%s)\n", context->caller.did, did);
    return ZV_CODE(ZV_MM_DEVICE_BINDING, 0x10);
}

static int zv_token_check_dates(zv_context_t *context, const zv_token_record_t *rec)
{
    uint32_t *result_flags = &context->flags[ZV_FLAGS_RESULT];
    int ret = zv_token_check_expiration(rec->expiry, context->caller.date);
    if (ret != 0) {
        *result_flags |= ZV_RES_TOKEN_UNUSABLE | ZV_RES_OUT_OF_DATE;
        ZV_LOGE("Failed to check expiration(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    zv_priority_time_t priority = {};
    if (context->flags[ZV_FLAGS_B] & ZV_REQ_PRIORITY_GIVEN)
        priority = context->priority_time;
    if (memcmp(priority.token_id, rec->token_id, sizeof priority.token_id) != 0)
        return 0; /* a priority time of another token */
    ret = zv_token_check_expiration(priority.date, context->caller.date);
    if (ret != 0) {
        *result_flags |= ZV_RES_TOKEN_UNUSABLE | ZV_RES_OUT_OF_DATE;
        ZV_LOGE("Failed to check expiration[P](0x%08x)\n", (unsigned)ret);
        return ret;
    }
    return 0;
}

int zv_token_verify_token(zv_context_t *context, zv_token_record_t *rec, zv_token_header_t *header)
{
    ZV_NULL_TEST(ZV_MM_VERIFY_TOKEN, context, rec, header);
    int ret = zv_token_parse(context->token, sizeof context->token, rec, header);
    if (ret != 0) {
        ZV_LOGE("Failed to parse token(0x%08x)\n", (unsigned)ret);
        if (ret == ZV_ERR_TOKEN_NO_TOKEN)
            context->flags[ZV_FLAGS_PROCESSING] |= ZV_PROC_NO_TOKEN;
        return ret;
    }
    ret = zv_token_verify_token_signature(context, rec, header);
    if (ret != 0) {
        ZV_LOGE("Failed to verify signature(0x%08x)\n", (unsigned)ret);
        ZV_LOGE("Failed to verify token(0x%08x)\n", (unsigned)ret);
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_TOKEN_UNUSABLE;
        return ret;
    }
    ret = zv_token_check_device(context, rec);
    if (ret != 0)
        return ret;
    if (context->flags[ZV_FLAGS_A] & ZV_REQ_DATE_GIVEN) {
        ret = zv_token_check_dates(context, rec);
        if (ret != 0)
            return ret;
    }
    if (rec->kvtz_token == 1) {
        ZV_LOGI("token type is kvtz!");
        context->flags[ZV_FLAGS_PROCESSING] |= ZV_PROC_KVTZ;
    }
    ZV_LOGI("Token is verified\n");
    return 0;
}
