/*
 * zv_cmd: the command dispatcher. One table, indexed by command number,
 * gives each command its log name, the processing flags it needs and its
 * handler; the four steps (print, version, token, processing) run once each
 * in that order and the first failure ends the command.
 */
#include "zv_cmd.h"

#include <stdlib.h>
#include <string.h>

#include "zv_legacy.h"
#include "zv_mode.h"
#include "zv_priority.h"
#include "zv_qte.h"
#include "zv_status.h"
#include "zv_token.h"
#include "zv_util.h"

typedef int (*zv_cmd_fn)(zv_context_t *context);

/* Handlers whose own arguments are fields of the context. */
static int zv_cmd_install(zv_context_t *context)
{
    if (context->flags[ZV_FLAGS_RESULT] & ZV_RES_NO_CORE_INIT)
        return 0; /* core initialisation said there is nothing to install */
    return zv_token_install(context);
}

static int zv_cmd_request_token(zv_context_t *context)
{
    zv_caller_fields_t *caller = &context->caller;
    int ret = zv_request_token(context->message, &context->message_length, context->flags[ZV_FLAGS_A],
                               caller->did, &context->keeping_item, caller->imei, caller->model_name,
                               caller->otp, caller->single_id, caller->modes, caller->mode_count,
                               caller->date);
    /* The message and the new nonce travel back in the response. */
    if (ret == 0)
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_MESSAGE_OUT | ZV_RES_KEEPING_OUT;
    return ret;
}

static int zv_cmd_request_time(zv_context_t *context)
{
    return zv_request_time(context->message, &context->message_length, context);
}

static int zv_cmd_check_time_msg(zv_context_t *context)
{
    return zv_token_check_time_msg(context->message, context->message_length, context);
}

/* A null handler rejects the command (after the token step when the
 * command asks for a token). */
static const struct zv_cmd_entry {
    const char *name;
    uint32_t processing_flags;
    zv_cmd_fn handler;
} zv_cmd_table[ZV_CMD_MAX + 1] = {
    /*  0 */ {nullptr, 0, nullptr},
    /*  1 */ {"ZV_CMD_GET_STATUS", 0x2, zv_token_get_status},
    /*  2 */ {"ZV_CMD_INSTALL_TOKEN", 0x2, zv_cmd_install},
    /*  3 */ {"ZV_CMD_TOKEN_IS_INSTALLED", 0x2, zv_token_is_installed},
    /*  4 */ {nullptr, 0, nullptr},
    /*  5 */ {nullptr, 0, nullptr},
    /*  6 */ {nullptr, 0, nullptr},
    /*  7 */ {nullptr, 0, nullptr},
    /*  8 */ {nullptr, 0x2, nullptr},
    /*  9 */ {nullptr, 0, nullptr},
    /* 10 */ {nullptr, 0, nullptr},
    /* 11 */ {"ZV_CMD_TOKEN_REQUEST", 0, zv_cmd_request_token},
    /* 12 */ {"ZV_CMD_QTE", 0, zv_qte_command},
    /* 13 */ {nullptr, 0x4, nullptr},
    /* 14 */ {nullptr, 0xC, nullptr},
    /* 15 */ {nullptr, 0, nullptr},
    /* 16 */ {"ZV_CMD_GET_TUC", 0, zv_token_get_usage_count},
    /* 17 */ {nullptr, 0x12, zv_qte_command}, /* set priority time: logged as unknown */
    /* 18 */ {nullptr, 0x12, zv_qte_command}, /* get priority time: logged as unknown */
    /* 19 */ {nullptr, 0, nullptr},
    /* 20 */ {"ZV_CMD_GET_MODES", 0x12, zv_token_get_mode_information},
    /* 21 */ {"ZV_CMD_GET_MODES_BIT", 0x2, zv_token_get_mode_information_for_bit},
    /* 22 */ {nullptr, 0x2, nullptr},
    /* 23 */ {"ZV_CMD_TIME_REQUEST", 0x22, zv_cmd_request_time},
    /* 24 */ {"ZV_CMD_TIME_CHECK", 0x22, zv_cmd_check_time_msg},
    /* 25 */ {"ZV_CMD_INIT", 0x4, nullptr},
    /* 26 */ {"ZV_CMD_SUPPORT_QTE_V1", 0x10C, zv_qte_command},
    /* 27 */ {"ZV_CMD_GET_MODES_QTE_V1", 0x12, zv_qte_command},
    /* 28 */ {"ZV_CMD_REQ_TOKEN_QTE_V1", 0, zv_qte_command},
    /* 29 */ {"ZV_CMD_REQ_RECOVERY_QTE_V1", 0xC, zv_qte_command},
    /* 30 */ {"ZV_CMD_DELETE_TOKEN_QTE_V1", 0x2, zv_qte_command},
    /* 31 */ {"ZV_CMD_INSTALL_TOKEN_QTE_V1", 0, zv_qte_command},
    /* 32 */ {"ZV_CMD_RECOVERY_QTE_V1", 0x4, zv_qte_command},
    /* 33 */ {"ZV_CMD_INIT_CORE", 0x10E, nullptr},
    /* 34 */ {"ZV_CMD_GET_MODES_FT", 0x2, zv_ft_token_mode},
    /* 35 */ {"ZV_CMD_GET_INFO", 0x2, zv_token_get_info},
    /* 36 */ {"ZV_CMD_GET_INFO_QTE_V1", 0x12, zv_qte_command},
    /* 37 */ {"ZV_CMD_SYNC_UP_CORE", 0x200, nullptr},
};

/* The table's entry for a command number; numbers outside it have none. */
static const struct zv_cmd_entry *zv_cmd_entry_of(uint32_t n)
{
    return n <= ZV_CMD_MAX ? &zv_cmd_table[n] : nullptr;
}

static void zv_cmd_print(uint32_t n)
{
    const struct zv_cmd_entry *entry = zv_cmd_entry_of(n);
    if (entry == nullptr || entry->name == nullptr) {
        ZV_LOGE("Unknown command(0x%08x)\n", n);
        return;
    }
    ZV_LOGW("%s\n", entry->name);
}

static int zv_cmd_set_version(zv_context_t *context)
{
    const char *did = context->caller.did;
    if ((context->flags[ZV_FLAGS_A] & ZV_REQ_VERSION_CHECK) == 0) {
        ZV_LOGE("Failed to check zv version\n");
        return ZV_ERR_CMD_NO_VERSION;
    }
    if (zv_is_all_zero(did, ZV_DID_SIZE) == 0) {
        ZV_LOGE("did is all zero\n");
        return ZV_ERR_CMD_DID_ZERO;
    }
    if (memcmp(did, "15", 2) != 0 && memcmp(did, "25", 2) != 0) {
        ZV_LOGE("Unknown did(%.16s)\n", did);
        return ZV_ERR_CMD_UNKNOWN_DID;
    }
    context->version = ZV_LIBRARY_VERSION;
    ZV_LOGI("ZV version is %u\n", (unsigned)context->version);
    return 0;
}

/* Loads and verifies the installed token into a new token record kept in
 * the context (released by the response conversion). */
static int zv_cmd_pre_processing(zv_context_t *context, uint32_t n)
{
    uint32_t *processing = &context->flags[ZV_FLAGS_PROCESSING];
    if ((context->flags[ZV_FLAGS_A] & ZV_REQ_TOKEN_GIVEN) == 0) {
        ZV_LOGE("There is no token in context(0x%08x)", n);
        return ZV_ERR_CMD_NO_TOKEN;
    }
    context->token_record = (zv_token_record_t *)calloc(1, sizeof *context->token_record);
    if (context->token_record == nullptr) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, 1u);
        return ZV_CODE(ZV_MM_CMD_PRE_PROCESSING, 1);
    }
    int ret = zv_token_verify_token(context, context->token_record, &context->token_header);
    if (ret != 0) {
        ZV_LOGE("Failed to verify token(0x%08x)\n", (unsigned)ret);
        if ((*processing & ZV_PROC_TOLERATE_VERIFY) == 0)
            return ret;
        ZV_LOGI("But it's ok!(0x%08x)\n", n);
        *processing |= ZV_PROC_VERIFY_FAILED;
    }
    if (*processing & ZV_PROC_KVTZ)
        *processing |= ZV_PROC_4 | ZV_PROC_8;
    return 0;
}

static int zv_cmd_processing(zv_context_t *context, uint32_t n)
{
    const struct zv_cmd_entry *entry = zv_cmd_entry_of(n);
    if (entry == nullptr || entry->handler == nullptr) {
        ZV_LOGE("Unknown command(0x%08x)\n", n);
        return ZV_ERR_CMD_REJECTED;
    }
    int ret = entry->handler(context);
    if (ret != 0)
        ZV_LOGE("Failed to process command(0x%04x/0x%08x)\n", n, (unsigned)ret);
    return ret;
}

int zv_cmd_handler(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_CMD_HANDLER, context);
    if ((context->command & 0xC000u) == 0) {
        ZV_LOGE("Incorrect Command(0x%08x)\n", (unsigned)ZV_ERR_CMD_INCORRECT);
        return ZV_ERR_CMD_INCORRECT;
    }
    uint32_t n = context->command & ~0xC000u;
    context->command = n;
    zv_cmd_print(n);

    int ret = zv_cmd_set_version(context);
    if (ret != 0) {
        ZV_LOGE("Failed to set version(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    const struct zv_cmd_entry *entry = zv_cmd_entry_of(n);
    if (entry != nullptr)
        context->flags[ZV_FLAGS_PROCESSING] |= entry->processing_flags;

    if (context->flags[ZV_FLAGS_PROCESSING] & ZV_PROC_NEEDS_TOKEN) {
        ret = zv_cmd_pre_processing(context, n);
        if (ret != 0) {
            ZV_LOGE("Failed to zv_cmd_pre_processing(0x%08x)\n", (unsigned)ret);
            return ret;
        }
    }
    ret = zv_cmd_processing(context, n);
    if (ret != 0) {
        ZV_LOGE("Failed to zv_cmd_processing(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    return 0;
}
