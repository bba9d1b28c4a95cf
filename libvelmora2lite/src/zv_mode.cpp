/*
 * zv_mode: mode queries. Each answer is written into the context (message
 * field, bitmap or usage count) for the response conversion to carry out;
 * every append is bounded by the field it goes into.
 */
#include "zv_mode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_status.h"
#include "zv_util.h"

/* Widest decimal mode id that a mode list accepts. */
#define ZV_MODE_TEXT_MAX 5

static void zv_message_add(zv_context_t *context, uint32_t *position, const char *text, uint32_t length)
{
    zv_add_string((unsigned char *)context->message, ZV_MESSAGE_MAX, position, text, length);
}

static void zv_message_add_text(zv_context_t *context, uint32_t *position, const char *text)
{
    zv_message_add(context, position, text, (uint32_t)strlen(text));
}

int zv_token_get_usage_count(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_USAGE_COUNT, context);
    context->usage_count = ZV_USAGE_COUNT;
    return 0;
}

int zv_token_get_only_mode(zv_context_t *context, char *buffer, uint32_t *length)
{
    ZV_NULL_TEST(ZV_MM_GET_ONLY_MODE, context, length, buffer, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    if (context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_VERIFY_FAILED)
        return ZV_CODE(ZV_MM_GET_ONLY_MODE, 0x16);
    if (zv_strncasecmp(context->caller.did, rec->devices[0].did, ZV_DID_SIZE) != 0) {
        ZV_LOGE("Not matched did\n");
        return ZV_CODE(ZV_MM_GET_ONLY_MODE, 0x12);
    }
    if (rec->num_of_modes > ZV_MAX_MODES) {
        ZV_LOGE("num of modes(%u) is bigger than max(%u)\n", rec->num_of_modes, ZV_MAX_MODES);
        return ZV_CODE(ZV_MM_GET_ONLY_MODE, 0x11);
    }
    uint32_t position = 0;
    for (uint32_t i = 0; i < rec->num_of_modes; i++) {
        /* Room for every 16-bit id: 0xFF0F must read 65295, not 6529. */
        char text[8] = {};
        snprintf(text, sizeof text, "%u", (unsigned)rec->modes[i]);
        uint32_t text_length = (uint32_t)strlen(text);
        if (text_length > ZV_MODE_TEXT_MAX) {
            ZV_LOGE("Mode length isn't normal(%u)\n", text_length);
            return ZV_CODE(ZV_MM_GET_ONLY_MODE, 0x13);
        }
        if (position + text_length + 1 > ZV_MODE_LIST_SIZE) {
            ZV_LOGE("buf isn't enough(%u)\n", text_length);
            ZV_LOGE("%s/%.*s\n", text, (int)position, buffer);
            return ZV_CODE(ZV_MM_GET_ONLY_MODE, 0x14);
        }
        memcpy(buffer + position, text, text_length);
        position += text_length;
        if (i + 1 < rec->num_of_modes)
            buffer[position++] = '_';
    }
    *length = position;
    return 0;
}

int zv_token_get_mode_information(zv_context_t *context)
{
    char *list = (char *)calloc(1, ZV_MODE_LIST_SIZE);
    if (context == nullptr || list == nullptr) {
        free(list);
        ZV_LOGE("%s: p(%u) is null.\n", __func__, context == nullptr ? 1u : 2u);
        return ZV_CODE(ZV_MM_GET_MODE_INFORMATION, context == nullptr ? 1 : 2);
    }
    zv_token_is_dev_device(context);
    int dev = (context->flags[ZV_FLAGS_RESULT] & ZV_RES_DEV_DEVICE) != 0;
    uint32_t position = 0;
    zv_message_add_text(context, &position, "OK");
    zv_message_add_text(context, &position, ",");
    zv_message_add_text(context, &position, dev ? "DEV" : "TOK");

    uint32_t list_length = 0;
    int ret = zv_token_get_only_mode(context, list, &list_length);
    if (ret == 0) {
        /* The list may fill its 511 characters: the answer takes it from the
         * message field, which has room for it. */
        zv_message_add_text(context, &position, ",");
        zv_message_add(context, &position, list, list_length);
    } else {
        ZV_LOGE("Failed to get mode(0x%08x)\n", (unsigned)ret);
        if (dev) {
            ZV_LOGI("This is dev device and no token\n");
        } else {
            memset(context->message, 0, position);
            position = 0;
            zv_message_add_text(context, &position, "NOK");
            zv_message_add_text(context, &position, ",");
            zv_message_add_text(context, &position, "NO_TOKEN");
        }
    }
    context->message_length = position;
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT;
    ZV_LOGI("message size : (%d)\n", (int)position);
    zv_release(list, ZV_MODE_LIST_SIZE);
    return 0;
}

int zv_token_get_mode_information_for_bit(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_MODE_BITS, context, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    if (rec->num_of_modes > ZV_MAX_MODES) {
        ZV_LOGE("num of modes(%u) is bigger than max(%u)\n", rec->num_of_modes, ZV_MAX_MODES);
        return ZV_CODE(ZV_MM_GET_MODE_BITS, 0x12);
    }
    for (uint32_t i = 0; i < rec->num_of_modes; i++) {
        uint32_t id = rec->modes[i];
        if (id >= 64 * 4) {
            ZV_LOGE("Mode flag buffer isn't enough(0x%08x)\n", id);
            return ZV_CODE(ZV_MM_GET_MODE_BITS, 0x13);
        }
        context->mode_bitmap[id / 64] |= (uint64_t)1 << (id % 64);
    }
    const uint64_t *w = context->mode_bitmap;
    ZV_LOGI("%llu,%llu,%llu,%llu\n", (unsigned long long)w[0], (unsigned long long)w[1],
            (unsigned long long)w[2], (unsigned long long)w[3]);
    context->flags[ZV_FLAGS_RESULT] |= ZV_RES_BITMAP_OUT;
    return 0;
}

/* Mode types of the factory-test kind. */
static int zv_mode_is_ft(uint16_t mode_type)
{
    return mode_type <= 4 && mode_type != 1;
}

int zv_ft_token_mode(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_FT_TOKEN_MODE, context, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    if (rec->num_of_modes > ZV_MAX_MODES) {
        ZV_LOGE("num of modes(%u) is bigger than max(%u)\n", rec->num_of_modes, ZV_MAX_MODES);
        return ZV_CODE(ZV_MM_FT_TOKEN_MODE, 0x12);
    }
    uint32_t position = 0;
    for (uint32_t i = 0; i < rec->num_of_modes; i++) {
        uint32_t m = rec->modes[i];
        if (m >= ZV_MAX_MODES) {
            ZV_LOGE("num of modes(%u) is bigger than max(%u)\n", m, ZV_MAX_MODES);
            return ZV_CODE(ZV_MM_FT_TOKEN_MODE, 0x13);
        }
        const zv_token_mode_entry_t *entry = &rec->mode_entries[m];
        if (!zv_mode_is_ft(entry->mode_type))
            continue;
        zv_message_add(context, &position, entry->name, (uint32_t)strnlen(entry->name, sizeof entry->name));
        zv_message_add_text(context, &position, ",");
    }
    if (position > 0) {
        context->message[position - 1] = '\0';
        context->message_length = position - 1;
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT;
    }
    return 0;
}

/* The information line, field by field; a failure leaves the part already
 * written in the field but sets neither its length nor the message flag. */
static int zv_token_write_info(zv_context_t *context, uint32_t *position)
{
    const zv_token_record_t *rec = context->token_record;
    zv_message_add_text(context, position, "01");
    zv_message_add_text(context, position, ",");
    zv_message_add(context, position, (const char *)rec->token_id, sizeof rec->token_id);
    zv_message_add_text(context, position, ",");

    size_t model_length = strnlen(rec->devices[0].model_name, sizeof rec->devices[0].model_name);
    if (model_length >= 17) {
        ZV_LOGI("Invalid length of model\n");
        return ZV_CODE(ZV_MM_GET_INFO, 0x12);
    }
    if (model_length == 0)
        zv_message_add_text(context, position, "NONE");
    else
        zv_message_add(context, position, rec->devices[0].model_name, (uint32_t)model_length);
    zv_message_add_text(context, position, ",");

    size_t issuer_length = strnlen(rec->single_id, sizeof rec->single_id);
    if (issuer_length >= 65) {
        ZV_LOGI("Invalid length of issuer id\n");
        return ZV_CODE(ZV_MM_GET_INFO, 0x13);
    }
    if (issuer_length == 0)
        zv_message_add_text(context, position, "UNKNOWN");
    else
        zv_message_add(context, position, rec->single_id, (uint32_t)issuer_length);
    zv_message_add_text(context, position, ",");

    zv_message_add(context, position, rec->issued_date, 8);
    zv_message_add_text(context, position, ",");
    zv_message_add(context, position, rec->expiry, 8);
    zv_message_add_text(context, position, ",");

    const zv_priority_time_t *priority = &context->priority_time;
    int own_priority = (context->flags[ZV_FLAGS_B] & ZV_REQ_PRIORITY_GIVEN) &&
                       memcmp(priority->token_id, rec->token_id, sizeof rec->token_id) == 0;
    zv_message_add(context, position, own_priority ? priority->date : rec->expiry, 8);
    zv_message_add_text(context, position, ",");

    int fac = zv_token_is_from_fac(rec->integrity.server_cert, rec->integrity.server_cert_len);
    if (fac != 0 && fac != ZV_FROM_FAC) {
        ZV_LOGE("Failed to check location where issued(0x%08x)\n", (unsigned)fac);
        return fac;
    }
    zv_message_add_text(context, position, fac == ZV_FROM_FAC ? "F" : "D");
    zv_message_add_text(context, position, ",");

    uint32_t count = rec->num_of_modes < ZV_MAX_MODES ? rec->num_of_modes : ZV_MAX_MODES;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t m = rec->modes[i];
        /* Ids past the mode database have no entry: shown as index 0. */
        int index = m < ZV_MAX_MODES ? rec->mode_entries[m].index : 0;
        char text[24];
        snprintf(text, sizeof text, "%s%d:999999", i > 0 ? "_" : "", index);
        zv_message_add_text(context, position, text);
    }
    return 0;
}

int zv_token_get_info(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_GET_INFO, context, context ? context->token_record : nullptr);
    uint32_t position = 0;
    int ret = zv_token_write_info(context, &position);
    if (ret == 0) {
        context->message_length = position;
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT;
    }
    ZV_LOGI("message size : (%d)\n", (int)context->message_length);
    return ret;
}

int zv_do_init_core(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_DO_INIT_CORE, context, context ? context->token_record : nullptr);
    const zv_token_record_t *rec = context->token_record;
    uint32_t count = rec->num_of_modes < ZV_MAX_MODES ? rec->num_of_modes : ZV_MAX_MODES;
    uint32_t i = 0;
    while (i < count && rec->modes[i] != ZV_MODE_INIT)
        i++;
    if (i == count) {
        ZV_LOGE("zv init mode doesn't exist in token\n");
        return ZV_CODE(ZV_MM_GET_STATUS, 0x12);
    }
    ZV_LOGI("zv init mode exists in token\n");
    if (context->init_mode != 0) {
        memset(context->scratch, 0, sizeof context->scratch);
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_CORE_INITIALISED | ZV_RES_NO_CORE_INIT;
    } else {
        ZV_LOGE("Don not need to initialize core\n");
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_NO_CORE_INIT;
    }
    return 0;
}

int zv_token_check_kvtz_tok_cond(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_CHECK_KVTZ, context, context ? context->token_record : nullptr);
    if (context->token_record->kvtz_token == 1) {
        ZV_LOGI("token type is kvtz!");
        return 0;
    }
    return ZV_CODE(ZV_MM_CHECK_KVTZ, 0x10);
}
