/*
 * zv_status: token status and installation. Decides whether the verified
 * token in the context allows the requested mode and whether it may be
 * installed, and holds the accessors the mode and priority-time handlers
 * share. Nothing here touches storage: the caller writes the token area.
 */
#include "zv_status.h"

#include <string.h>

#include "zv_client.h"
#include "zv_crypto.h"
#include "zv_util.h"

#define ZV_UID_SIZE 64
#define ZV_UID_FIELDS 5

int zv_token_get_status(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_STATUS, context, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    uint16_t mode = context->caller.modes[0];

    if (mode == ZV_MODE_RAC && (context->flags[ZV_FLAGS_A] & ZV_REQ_DATE_GIVEN)) {
        ZV_LOGI("This is RAC\n");
    } else {
        uint32_t count = rec->num_of_modes < ZV_MAX_MODES ? rec->num_of_modes : ZV_MAX_MODES;
        uint32_t i = 0;
        while (i < count && rec->modes[i] != mode)
            i++;
        if (i == count) {
            ZV_LOGE("Requested mode(0x%04x) isn't exists in token\n", mode);
            return ZV_ERR_MODE_NOT_IN_TOKEN;
        }
        ZV_LOGI("Requested mode(0x%04x) is exists in token\n", mode);
    }
    /* The lite entry points speak for the device itself: no client check. */
    if ((context->flags[ZV_FLAGS_A] & ZV_REQ_LITE_INSTALL) ||
        (context->flags[ZV_FLAGS_B] & ZV_REQ_LITE_CALLER))
        return 0;
    int ret = zv_client_verify(context, rec);
    if (ret != 0)
        ZV_LOGE("Failed to verify client(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_token_type_is(const zv_context_t *context, const char *a, const char *b)
{
    const char *type = context->token_header.type;
    return memcmp(type, a, 3) == 0 || memcmp(type, b, 3) == 0;
}

static void zv_token_log_type(const zv_context_t *context)
{
    const unsigned char *t = (const unsigned char *)context->token_header.type;
    ZV_LOGE("Not support token type(%02x/%02x/%02x)\n", t[0], t[1], t[2]);
}

/* A token-service install must answer the request it was issued for. */
static int zv_token_check_keeping_item(const zv_context_t *context, const zv_token_record_t *rec)
{
    const zv_keeping_item_t *item = &context->keeping_item;
    if ((context->flags[ZV_FLAGS_A] & ZV_REQ_KEEPING_GIVEN) == 0) {
        ZV_LOGE("Keeping item isn't exists\n");
        return ZV_ERR_INSTALL_NO_KEEPING;
    }
    if (memcmp(item->single_id, rec->single_id, sizeof item->single_id) != 0) {
        ZV_LOGE("Requested single id isn't matched\n");
        return ZV_ERR_INSTALL_SINGLE_ID;
    }
    if (memcmp(item->model_name, rec->devices[0].model_name, sizeof item->model_name) != 0) {
        ZV_LOGE("Rueqested model name isn't matched\n");
        return ZV_ERR_INSTALL_MODEL;
    }
    if (memcmp(item->nonce, rec->nonce, sizeof item->nonce) != 0) {
        ZV_LOGE("Requested nonce isn't matched\n");
        return ZV_ERR_INSTALL_NONCE;
    }
    if (!zv_token_type_is(context, "RMA", "RSD")) {
        zv_token_log_type(context);
        return ZV_ERR_INSTALL_TYPE;
    }
    return 0;
}

int zv_token_install(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_INSTALL, context, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    int ret = 0;

    if (context->command == 31) {
        if (memcmp(context->keeping_item.nonce, rec->nonce, sizeof rec->nonce) != 0) {
            ZV_LOGE("Requested nonce isn't matched\n");
            return ZV_ERR_INSTALL_NONCE_QTE;
        }
    } else if (context->command == 2 && (context->flags[ZV_FLAGS_A] & ZV_REQ_LITE_INSTALL)) {
        if (!zv_token_type_is(context, "RWS", "RSS")) {
            zv_token_log_type(context);
            return ZV_ERR_INSTALL_LITE_TYPE;
        }
    } else if (context->command == 2) {
        ret = zv_token_check_keeping_item(context, rec);
        if (ret != 0)
            return ret;
    }
    memcpy(context->token_id, rec->token_id, sizeof context->token_id);
    /* A kvtz token passes the rules but is never marked installed. */
    if ((context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_KVTZ) == 0)
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_TOKEN_INSTALLED;
    return 0;
}

int zv_token_is_installed(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_IS_INSTALLED, context, context ? context->token_record : nullptr);
    return 0;
}

int zv_token_is_from_fac(const unsigned char *certificate, size_t length)
{
    ZV_NULL_TEST(ZV_MM_IS_FROM_FAC, certificate);
    char uid[ZV_UID_SIZE] = {};
    int ret = zv_crypto_get_subject_from_cert(certificate, length, "UID=", uid, sizeof uid);
    if (ret != 0) {
        ZV_LOGE("Failed to get uid from cert(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    uid[sizeof uid - 1] = '\0';
    char *fields[ZV_UID_FIELDS] = {};
    int count = 0;
    for (char *f = zv_strtok(uid, ":"); f != nullptr && count < ZV_UID_FIELDS; f = zv_strtok(nullptr, ":"))
        fields[count++] = f;
    if (count < 3) {
        ZV_LOGE("No server type\n");
        return 0;
    }
    if (strncmp(fields[2], "10", 2) == 0) {
        ZV_LOGI("This is cert from factory\n");
        return ZV_FROM_FAC;
    }
    return 0;
}

int zv_token_is_dev_device(zv_context_t *context)
{
    if (context == nullptr)
        return 0;
    const char *did = context->caller.did;
    if (!(did[14] == '1' && did[15] == '1'))
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_DEV_DEVICE;
    return 0;
}

int zv_token_get_token_id(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_TOKEN_ID, context, context ? context->token_record : nullptr);
    memcpy(context->token_id, context->token_record->token_id, sizeof context->token_id);
    return 0;
}

int zv_token_get_expiry_date(zv_context_t *context, char *out)
{
    ZV_NULL_TEST(ZV_MM_GET_EXPIRY, context, out, context ? context->token_record : nullptr);
    memcpy(out, context->token_record->expiry, 8);
    return 0;
}
