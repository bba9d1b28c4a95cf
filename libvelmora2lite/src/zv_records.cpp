/*
 * zv_records: turns a request payload into the call's context and the
 * context into a response payload. Only the parts whose presence flag is
 * set are copied; lengths are checked against their fields before any copy.
 * The byte layouts of the payloads are pinned at compile time below.
 */
#include "zv_records.h"

#include <mbedtls/platform_util.h>
#include <stdlib.h>
#include <string.h>

#include "zv_util.h"

/* ---- layouts --------------------------------------------------------- */

#define ZV_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(zv_keeping_item_t) == 237, "keeping item");
ZV_AT(zv_keeping_item_t, expiry, 64);
ZV_AT(zv_keeping_item_t, model_name, 72);
ZV_AT(zv_keeping_item_t, nonce, 88);
ZV_AT(zv_keeping_item_t, otp, 120);
ZV_AT(zv_keeping_item_t, iin, 126);
ZV_AT(zv_keeping_item_t, did, 158);
ZV_AT(zv_keeping_item_t, imei, 174);
ZV_AT(zv_keeping_item_t, session_iv, 189);
ZV_AT(zv_keeping_item_t, session_key, 205);
static_assert(sizeof(zv_install_record_t) == 32, "install record");
static_assert(sizeof(zv_priority_time_t) == 25, "priority time");
ZV_AT(zv_priority_time_t, token_id, 8);
ZV_AT(zv_priority_time_t, count, 24);

ZV_AT(zv_request_payload_t, code, 1);
ZV_AT(zv_request_payload_t, header_flags, 5);
ZV_AT(zv_request_payload_t, caller, 37);
ZV_AT(zv_caller_fields_t, did, 0);
ZV_AT(zv_caller_fields_t, imei, 16);
ZV_AT(zv_caller_fields_t, single_id, 31);
ZV_AT(zv_caller_fields_t, model_name, 95);
ZV_AT(zv_caller_fields_t, otp, 111);
ZV_AT(zv_caller_fields_t, date, 117);
ZV_AT(zv_caller_fields_t, client_process, 125);
ZV_AT(zv_caller_fields_t, client_package, 381);
ZV_AT(zv_caller_fields_t, client_uid, 637);
ZV_AT(zv_caller_fields_t, client_signature, 641);
ZV_AT(zv_caller_fields_t, mode_count, 645);
ZV_AT(zv_caller_fields_t, modes, 647);
ZV_AT(zv_caller_fields_t, devinfo_word, 903);
ZV_AT(zv_caller_fields_t, devinfo_code, 907);
ZV_AT(zv_caller_fields_t, devinfo_text1, 909);
ZV_AT(zv_caller_fields_t, devinfo_text2, 941);
ZV_AT(zv_caller_fields_t, devinfo_number1, 973);
ZV_AT(zv_caller_fields_t, devinfo_number2, 977);
ZV_AT(zv_caller_fields_t, devinfo_text3, 981);
ZV_AT(zv_caller_fields_t, devinfo_text4, 1013);
static_assert(sizeof(zv_caller_fields_t) == 1029, "caller fields");
ZV_AT(zv_request_payload_t, keeping_item, 1066);
ZV_AT(zv_request_payload_t, client_check, 1303);
ZV_AT(zv_request_payload_t, devinfo_text5, 1307);
ZV_AT(zv_request_payload_t, devinfo_text6, 1311);
ZV_AT(zv_request_payload_t, install_record, 1319);
ZV_AT(zv_request_payload_t, priority_time, 1351);
ZV_AT(zv_request_payload_t, devinfo_text7, 1376);
ZV_AT(zv_request_payload_t, payload_flags, 1392);
ZV_AT(zv_request_payload_t, token, 1424);
ZV_AT(zv_request_payload_t, message_length, 71056);
ZV_AT(zv_request_payload_t, message, 71060);
ZV_AT(zv_request_payload_t, cert_length, 122260);
ZV_AT(zv_request_payload_t, cert, 122264);
ZV_AT(zv_request_payload_t, prefix_body_length, 126360);
ZV_AT(zv_request_payload_t, prefix_body, 126364);
ZV_AT(zv_request_payload_t, rx_iv_text, 126876);
ZV_AT(zv_request_payload_t, extra, 126940);
static_assert(sizeof(zv_request_payload_t) == 138204, "request payload");

ZV_AT(zv_response_payload_t, version, 4);
ZV_AT(zv_response_payload_t, command, 5);
ZV_AT(zv_response_payload_t, flags, 9);
ZV_AT(zv_response_payload_t, keeping_item, 13);
ZV_AT(zv_response_payload_t, mode_bitmap, 250);
ZV_AT(zv_response_payload_t, priority_time, 282);
ZV_AT(zv_response_payload_t, flags2, 307);
ZV_AT(zv_response_payload_t, token, 311);
ZV_AT(zv_response_payload_t, message_length, 69943);
ZV_AT(zv_response_payload_t, message, 69947);
static_assert(sizeof(zv_response_payload_t) == 121147, "response payload");

/* A stored mode-database entry head (172 bytes) is copied straight onto
 * the first five fields of the in-memory entry. */
ZV_AT(zv_token_mode_entry_t, name, 2);
ZV_AT(zv_token_mode_entry_t, mode_type, 162);
ZV_AT(zv_token_mode_entry_t, attr_size, 164);
ZV_AT(zv_token_mode_entry_t, num_of_attrs, 168);
ZV_AT(zv_token_mode_entry_t, dui, 172);
static_assert(sizeof(zv_token_device_t) == 47, "token device");
ZV_AT(zv_token_header_t, type, 3);
ZV_AT(zv_token_header_t, version, 6);
ZV_AT(zv_token_header_t, token_info, 12);
ZV_AT(zv_token_header_t, devices, 16);
ZV_AT(zv_token_header_t, issuer, 2016);
ZV_AT(zv_token_header_t, integrity, 2036);

/* The context keeps the payload's fields in the payload's order. */
static_assert(offsetof(zv_context_t, flags) < offsetof(zv_context_t, caller) &&
                  offsetof(zv_context_t, devinfo_text6) < offsetof(zv_context_t, token) &&
                  offsetof(zv_context_t, token) < offsetof(zv_context_t, message_length) &&
                  offsetof(zv_context_t, extra) < offsetof(zv_context_t, version) &&
                  offsetof(zv_context_t, keeping_item) < offsetof(zv_context_t, scratch) &&
                  offsetof(zv_context_t, scratch) < offsetof(zv_context_t, token_record),
              "context order");

/* ---- helpers --------------------------------------------------------- */

void zv_release(void *block, size_t size)
{
    if (block == nullptr)
        return;
    mbedtls_platform_zeroize(block, size);
    free(block);
}

static int zv_context_set_manadatory_fields(const zv_request_payload_t *request, zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_MANDATORY_FIELDS, request, context);
    context->command = request->code;
    for (int i = 0; i < ZV_FLAG_WORDS; i++)
        context->flags[i] = request->header_flags[i];
    memcpy(&context->caller, &request->caller, sizeof context->caller);
    memcpy(context->devinfo_text5, request->devinfo_text5, sizeof context->devinfo_text5);
    memcpy(context->devinfo_text6, request->devinfo_text6, sizeof context->devinfo_text6);
    memcpy(context->devinfo_text7, request->devinfo_text7, sizeof context->devinfo_text7);
    return 0;
}

/* Copies the optional parts whose flags are set; a length is stored before
 * it is checked and a failure stops the copy there. */
static int zv_context_copy_optional(const zv_request_payload_t *request, zv_context_t *context)
{
    uint32_t payload_a = request->payload_flags[ZV_FLAGS_A];
    uint32_t payload_b = request->payload_flags[ZV_FLAGS_B];
    uint32_t header_a = request->header_flags[ZV_FLAGS_A];
    uint32_t header_b = request->header_flags[ZV_FLAGS_B];

    if (payload_a & ZV_REQ_TOKEN_GIVEN)
        memcpy(context->token, request->token, sizeof context->token);
    if (payload_a & ZV_REQ_MESSAGE_GIVEN) {
        uint32_t length = request->message_length;
        context->message_length = length;
        if (length < 1 || length > ZV_MESSAGE_MAX) {
            ZV_LOGE("please check message length(%u)\n", length);
            return ZV_CODE(ZV_MM_MAKE_REQUEST, 0x11);
        }
        memcpy(context->message, request->message, length);
    }
    if (payload_b & ZV_REQ_RECOVERY_GIVEN) {
        uint32_t length = request->message_length;
        context->message_length = length;
        if (length < 1 || length > ZV_RECOVERY_MAX) {
            ZV_LOGE("please check recovery message length(%u)\n", length);
            return ZV_CODE(ZV_MM_MAKE_REQUEST, 0x14);
        }
        memcpy(context->recovery, request->message, length);
    }
    if (payload_a & ZV_REQ_CERT_GIVEN) {
        uint32_t length = request->cert_length;
        context->cert_length = length;
        if (length < 1 || length > ZV_CERT_MAX) {
            ZV_LOGE("please check certificate length(%u)\n", length);
            return ZV_CODE(ZV_MM_MAKE_REQUEST, 0x12);
        }
        memcpy(context->cert, request->cert, length);
    }
    if (payload_a & ZV_REQ_PREFIX_BODY_GIVEN) {
        uint32_t length = request->prefix_body_length;
        context->prefix_body_length = length;
        if (length < 1 || length > ZV_PREFIX_BODY_MAX) {
            ZV_LOGE("please check qte prefixbody length(%u)\n", length);
            return ZV_CODE(ZV_MM_MAKE_REQUEST, 0x13);
        }
        memcpy(context->prefix_body, request->prefix_body, length);
    }
    if (header_a & ZV_REQ_KEEPING_GIVEN)
        memcpy(&context->keeping_item, &request->keeping_item, sizeof context->keeping_item);
    if (header_b & ZV_REQ_INSTALL_RECORD_GIVEN)
        memcpy(&context->install_record, &request->install_record, sizeof context->install_record);
    if (header_b & ZV_REQ_PRIORITY_GIVEN)
        memcpy(&context->priority_time, &request->priority_time, sizeof context->priority_time);
    if (payload_a & ZV_REQ_EXTRA_GIVEN)
        memcpy(context->extra, request->extra, sizeof context->extra);
    if (payload_a & ZV_REQ_RX_IV_GIVEN)
        memcpy(context->rx_iv_text, request->rx_iv_text, sizeof context->rx_iv_text);
    return 0;
}

/* ---- conversions ------------------------------------------------------ */

int zv_context_make_request(const zv_request_payload_t *request, zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_MAKE_REQUEST, request, context);
    int ret = 0;
    if (request->version != 1) {
        ZV_LOGE("payload version isn't matched(%02x/%02x)\n", request->version, 1);
        ret = ZV_CODE(ZV_MM_MAKE_REQUEST, 0x10);
        goto out;
    }
    ZV_LOGW("ZV C/C : %08x/%08x\n", (unsigned)request->code, (unsigned)request->client_check);

    ret = zv_context_set_manadatory_fields(request, context);
    if (ret != 0) {
        ZV_LOGE("Failed to set mandatory fields(0x%08x)\n", (unsigned)ret);
        goto out;
    }
    ret = zv_context_copy_optional(request, context);
    if (ret != 0)
        goto out;
    for (int i = 0; i < ZV_FLAG_WORDS; i++)
        context->flags[i] |= request->payload_flags[i];

    if (request->code == ZV_CMD_QTE) {
        int type = zv_qte_get_command_type(context);
        if (type != 0)
            ZV_LOGE("Failed to get command type(0x%08x)\n", (unsigned)type);
        else
            ZV_LOGI("Converted cmd type 0x%08x\n", (unsigned)context->command);
    }
out:
    ZV_LOGW("\n");
    return ret;
}

int zv_context_make_response(zv_response_payload_t *response, zv_context_t *context, int result)
{
    ZV_NULL_TEST(ZV_MM_MAKE_RESPONSE, response, context);
    int ret = 0;
    uint32_t result_flags = context->flags[ZV_FLAGS_RESULT];
    static const uint32_t mirrored[] = {ZV_RES_RESERVED_80, ZV_RES_TOKEN_UNUSABLE, ZV_RES_NO_CORE_INIT,
                                        ZV_RES_OUT_OF_DATE, ZV_RES_TOKEN_INSTALLED, ZV_RES_TOKEN_DELETED};

    response->status = (uint32_t)result;
    response->version = 1;
    response->command = context->command;
    // Command 16 answers its usage count, but only once it succeeded: a failure keeps its code.
    if (context->command == 16 && result == 0)
        response->status = context->usage_count;

    if (result_flags & ZV_RES_TOKEN_OUT) {
        response->flags2 |= ZV_RESP2_TOKEN;
        memcpy(response->token, context->token, sizeof response->token);
    }
    if (result_flags & ZV_RES_MESSAGE_OUT) {
        response->flags2 |= ZV_RESP2_MESSAGE;
        response->message_length = context->message_length;
        if (context->message_length < 1 || context->message_length > ZV_MESSAGE_MAX) {
            ZV_LOGE("%s : please check message length(%u)\n", __func__, context->message_length);
            ret = ZV_CODE(ZV_MM_MAKE_RESPONSE, 0x10);
            goto out;
        }
        memcpy(response->message, context->message, context->message_length);
    }
    if (result_flags & ZV_RES_KEEPING_OUT) {
        response->flags |= ZV_RES_KEEPING_OUT;
        memcpy(&response->keeping_item, &context->keeping_item, sizeof response->keeping_item);
    }
    if (result_flags & ZV_RES_BITMAP_OUT) {
        response->flags |= ZV_RES_BITMAP_OUT;
        memcpy(response->mode_bitmap, context->mode_bitmap, sizeof response->mode_bitmap);
    }
    if (result_flags & ZV_RES_PRIORITY_OUT) {
        response->flags |= ZV_RES_PRIORITY_OUT;
        memcpy(&response->priority_time, &context->priority_time, sizeof response->priority_time);
    }
    for (size_t i = 0; i < sizeof mirrored / sizeof mirrored[0]; i++)
        response->flags |= result_flags & mirrored[i];
out:
    mbedtls_platform_zeroize(context->scratch, sizeof context->scratch);
    zv_release(context->token_record, sizeof *context->token_record);
    context->token_record = nullptr;
    ZV_LOGW("\n");
    return ret;
}
