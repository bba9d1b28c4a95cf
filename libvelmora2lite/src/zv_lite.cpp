/*
 * zv_lite: the library's entry points. Each caller-facing call builds a
 * request payload from its arguments and what it reads through the caller's
 * storage callback, runs zv_lite_entry, performs the storage writes the
 * response asks for, and zero-fills both payloads before it returns. The
 * only state kept between calls is the keeping item of a token-service
 * request, waiting for its install.
 */
#include <velmora2lite/zv_lite.h>

#include <mbedtls/platform_util.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_cmd.h"
#include "zv_entry.h"
#include "zv_util.h"

#define ZV_QTE_PREFIX "AT+VELMORAS="
#define ZV_QTE_PREFIX_LENGTH 12
#define ZV_QTE_TAIL "\r\n\r\nOK\r\n"
/* NG reply bytes besides the echoed command (the NUL not counted). */
#define ZV_QTE_NG_OVERHEAD 45
/* OK reply bytes besides the command and the answer (the NUL not counted). */
#define ZV_QTE_OK_OVERHEAD 14

#define ZV_ERR_QTE_LENGTH ZV_CODE(ZV_MM_LITE_QTE_COMMAND, 0x10)
#define ZV_ERR_QTE_WIPE_BUFFER ZV_CODE(ZV_MM_LITE_QTE_COMMAND, 0x11)
#define ZV_ERR_QTE_NO_MESSAGE ZV_CODE(ZV_MM_LITE_QTE_COMMAND, 0x12)
#define ZV_ERR_QTE_REPLY_TOO_LONG ZV_CODE(ZV_MM_LITE_QTE_COMMAND, 0x13)
#define ZV_ERR_INSTALL_LENGTH ZV_CODE(ZV_MM_LITE_INSTALL_TOKEN, 0x10)

static const char zv_marker_del[3] = {'D', 'E', 'L'};
static const char zv_marker_ins[3] = {'I', 'N', 'S'};

/* The keeping item of the last successful token or recovery request,
 * consumed (and wiped) by the next install command. */
static struct {
    zv_keeping_item_t kept;
} g_zv_lite;

/* ---- common core ------------------------------------------------------ */

int zv_lite_entry(const zv_request_payload_t *request, void *, zv_response_payload_t *response)
{
    ZV_LOGI("Velmora Lite(%s) Here\n", ZV_LITE_VERSION);
    zv_context_t *context = (zv_context_t *)calloc(1, sizeof *context);
    if (context == nullptr) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, 1u);
        return ZV_CODE(ZV_MM_LITE_ENTRY, 1);
    }
    int ret = zv_context_make_request(request, context);
    if (ret != 0) {
        ZV_LOGE("Failed make context(0x%08x)\n", (unsigned)ret);
    } else {
        int result = zv_cmd_handler(context);
        if (result != 0)
            ZV_LOGE("Failed cmd processing(0x%08x)\n", (unsigned)result);
        else
            ZV_LOGI("command result %d\n", result);
        ret = zv_context_make_response(response, context, result);
        if (ret != 0)
            ZV_LOGE("Failed make context_response(0x%08x)\n", (unsigned)ret);
    }
    zv_release(context->token_record, sizeof *context->token_record);
    zv_release(context, sizeof *context);
    ZV_LOGI("Velmora Lite Bye\n");
    return ret;
}

/* ---- helpers of the caller-facing calls -------------------------------- */

struct zv_lite_call {
    zv_request_payload_t *request;
    zv_response_payload_t *response;
};

static void zv_lite_call_open(struct zv_lite_call *call, uint32_t code)
{
    call->request = (zv_request_payload_t *)calloc(1, sizeof *call->request);
    call->response = (zv_response_payload_t *)calloc(1, sizeof *call->response);
    if (call->request != nullptr) {
        call->request->version = 1;
        call->request->code = code;
        /* Every entry point speaks for the device: version check on, client
         * check off. */
        call->request->header_flags[ZV_FLAGS_A] |= ZV_REQ_VERSION_CHECK;
        call->request->header_flags[ZV_FLAGS_B] |= ZV_REQ_LITE_CALLER;
    }
}

static void zv_lite_call_close(struct zv_lite_call *call)
{
    zv_release(call->request, sizeof *call->request);
    zv_release(call->response, sizeof *call->response);
    call->request = nullptr;
    call->response = nullptr;
}

/* First null argument, logged as the named function's p(position); 0 when
 * all are present. */
static unsigned zv_lite_null_test(const char *function, const void *const *args, unsigned count)
{
    unsigned p = zv_null_position(args, count);
    if (p != 0)
        ZV_LOGE("%s: p(%u) is null.\n", function, p);
    return p;
}

static int zv_lite_io(zv_client_io_t io, int op, unsigned char *buf)
{
    int ret = io(op, buf);
    if (ret != 0)
        ZV_LOGE("Failed client io(0x%08x, 0x%08x)\n", (unsigned)op, (unsigned)ret);
    return ret;
}

/* Runs the request; 0, the entry's failure or the command's status. */
static int zv_lite_run(struct zv_lite_call *call)
{
    int ret = zv_lite_entry(call->request, nullptr, call->response);
    if (ret != 0) {
        ZV_LOGE("Failed to process command = 0x%08x\n", (unsigned)ret);
        return ret;
    }
    if (call->response->status != 0) {
        ZV_LOGE("Failed to get status(0x%08x)\n", (unsigned)call->response->status);
        return (int)call->response->status;
    }
    return 0;
}

/* ---- status and install ------------------------------------------------ */

int zv_lite_get_status(int mode, const char *did, zv_client_io_t io)
{
    struct zv_lite_call call;
    zv_lite_call_open(&call, ZV_CMD_GET_STATUS);
    const void *args[] = {(const void *)io, call.request, call.response, did};
    int ret = (int)zv_lite_null_test(__func__, args, 4);
    if (ret != 0) {
        ret = ZV_CODE(ZV_MM_LITE_GET_STATUS, ret);
        goto out;
    }
    ret = zv_lite_io(io, ZV_IO_READ_TOKEN, call.request->token);
    if (ret != 0)
        goto out;
    call.request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_TOKEN_GIVEN;
    memcpy(call.request->caller.did, did, ZV_DID_SIZE);
    call.request->caller.mode_count = 1;
    call.request->caller.modes[0] = (uint16_t)mode;
    ret = zv_lite_run(&call);
out:
    zv_lite_call_close(&call);
    return ret;
}

int zv_lite_install_token(const unsigned char *token, int len, const char *did, zv_client_io_t io)
{
    struct zv_lite_call call;
    zv_lite_call_open(&call, ZV_CMD_INSTALL_TOKEN);
    const void *args[] = {token, did, (const void *)io, call.request, call.response};
    int ret = (int)zv_lite_null_test(__func__, args, 5);
    if (ret != 0) {
        ret = ZV_CODE(ZV_MM_LITE_INSTALL_TOKEN, ret);
        goto out;
    }
    /* The image comes from a download: it must fit the token field. */
    if (len < 0 || len > ZV_TOKEN_SIZE) {
        ZV_LOGE("Please check token length(%d)\n", len);
        ret = ZV_ERR_INSTALL_LENGTH;
        goto out;
    }
    memcpy(call.request->token, token, (size_t)len);
    call.request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_TOKEN_GIVEN;
    call.request->header_flags[ZV_FLAGS_A] |= ZV_REQ_LITE_INSTALL;
    memcpy(call.request->caller.did, did, ZV_DID_SIZE);
    ret = zv_lite_run(&call);
    if (ret != 0)
        goto out;
    /* The whole field: the image and the zero bytes after it. */
    ret = zv_lite_io(io, ZV_IO_WRITE_TOKEN, call.request->token);
out:
    zv_lite_call_close(&call);
    return ret;
}

/* ---- text commands ----------------------------------------------------- */

enum zv_qte_kind {
    ZV_QTE_DELETE_OFFLINE,   /* "0,0,3,0" */
    ZV_QTE_GET_INFO,         /* "9,0" */
    ZV_QTE_REQ_TOKEN,        /* "0,1," */
    ZV_QTE_INSTALL,          /* "0,2," */
    ZV_QTE_DELETE,           /* "0,0," */
    ZV_QTE_REQ_RECOVERY,     /* "0,3," */
    ZV_QTE_RECOVERY,         /* "0,4," */
    ZV_QTE_SUPPORT,          /* "1,3,1" */
    ZV_QTE_GET_MODES,        /* "1,1,0" */
    ZV_QTE_SET_PRIORITY,     /* "2,2," */
    ZV_QTE_GET_PRIORITY,     /* "1,2,0" */
    ZV_QTE_OTHER
};

/* What is read from storage before the library runs. */
#define ZV_QTE_READ_TOKEN 0x1u
#define ZV_QTE_READ_INSTALL_RECORD 0x2u
#define ZV_QTE_READ_PRIORITY 0x4u
#define ZV_QTE_WIPE 0x8u         /* zero token area and "DEL" before the run */
#define ZV_QTE_KEEPING_IN 0x10u  /* the kept keeping item goes into the request */

/* Tested in this order; each text is compared over its own length. The
 * log number is the one "Unknown command type" shows (0 when not logged). */
static const struct zv_qte_kind_entry {
    const char *text;
    enum zv_qte_kind kind;
    uint32_t prepare;
    unsigned log_number;
} zv_qte_kinds[] = {
    {"0,0,3,0", ZV_QTE_DELETE_OFFLINE, ZV_QTE_WIPE, 0},
    {"9,0", ZV_QTE_GET_INFO, ZV_QTE_READ_TOKEN, 0},
    {"0,1,", ZV_QTE_REQ_TOKEN, 0, 1},
    {"0,2,", ZV_QTE_INSTALL, ZV_QTE_KEEPING_IN, 0},
    {"0,0,", ZV_QTE_DELETE, ZV_QTE_READ_INSTALL_RECORD | ZV_QTE_READ_TOKEN | ZV_QTE_WIPE, 0},
    {"0,3,", ZV_QTE_REQ_RECOVERY, 0, 4},
    {"0,4,", ZV_QTE_RECOVERY, 0, 5},
    {"1,3,1", ZV_QTE_SUPPORT, 0, 8},
    {"1,1,0", ZV_QTE_GET_MODES, ZV_QTE_READ_TOKEN, 0},
    {"2,2,", ZV_QTE_SET_PRIORITY, ZV_QTE_READ_TOKEN | ZV_QTE_READ_PRIORITY, 0},
    {"1,2,0", ZV_QTE_GET_PRIORITY, ZV_QTE_READ_TOKEN | ZV_QTE_READ_PRIORITY, 0},
};

static const struct zv_qte_kind_entry zv_qte_other = {"", ZV_QTE_OTHER, 0, 0xFFFF};

static const struct zv_qte_kind_entry *zv_qte_classify(const char *cmd, int len)
{
    for (size_t i = 0; i < sizeof zv_qte_kinds / sizeof zv_qte_kinds[0]; i++) {
        size_t n = strlen(zv_qte_kinds[i].text);
        if ((size_t)len >= n && memcmp(cmd, zv_qte_kinds[i].text, n) == 0)
            return &zv_qte_kinds[i];
    }
    return &zv_qte_other;
}

/* Zero token area and "DEL" marker of the delete commands. They run before
 * the library does and stay done when the command fails later; a failed
 * write is logged and does not stop the command. */
static int zv_qte_wipe(zv_client_io_t io)
{
    unsigned char *zeros = (unsigned char *)calloc(1, ZV_TOKEN_SIZE);
    if (zeros == nullptr) {
        ZV_LOGE("Failed to allocate buffer\n");
        return ZV_ERR_QTE_WIPE_BUFFER;
    }
    zv_lite_io(io, ZV_IO_WRITE_TOKEN, zeros);
    free(zeros);
    unsigned char marker[3];
    memcpy(marker, zv_marker_del, sizeof marker);
    zv_lite_io(io, ZV_IO_WRITE_MARKER, marker);
    return 0;
}

static int zv_qte_prepare(const struct zv_qte_kind_entry *kind, zv_request_payload_t *request,
                          zv_client_io_t io)
{
    int ret = 0;
    if (kind->log_number != 0)
        ZV_LOGI("Unknown command type(0x%08x)\n", kind->log_number);
    if (kind->prepare & ZV_QTE_READ_INSTALL_RECORD) {
        ret = zv_lite_io(io, ZV_IO_READ_INSTALL_RECORD, request->install_record.iin);
        if (ret != 0)
            return ret;
        request->header_flags[ZV_FLAGS_B] |= ZV_REQ_INSTALL_RECORD_GIVEN;
    }
    if (kind->prepare & ZV_QTE_READ_TOKEN) {
        ret = zv_lite_io(io, ZV_IO_READ_TOKEN, request->token);
        if (ret != 0)
            return ret;
        request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_TOKEN_GIVEN;
    }
    if (kind->prepare & ZV_QTE_READ_PRIORITY) {
        ret = zv_lite_io(io, ZV_IO_READ_PRIORITY_TIME, (unsigned char *)&request->priority_time);
        if (ret != 0)
            return ret;
        request->header_flags[ZV_FLAGS_B] |= ZV_REQ_PRIORITY_GIVEN;
    }
    if (kind->prepare & ZV_QTE_WIPE) {
        ret = zv_qte_wipe(io);
        if (ret != 0)
            return ret;
    }
    if (kind->prepare & ZV_QTE_KEEPING_IN) {
        request->keeping_item = g_zv_lite.kept;
        request->header_flags[ZV_FLAGS_A] |= ZV_REQ_KEEPING_GIVEN;
    }
    return 0;
}

/* Storage writes and the kept keeping item after a successful command. */
static int zv_qte_store(const struct zv_qte_kind_entry *kind, zv_response_payload_t *response,
                        zv_client_io_t io)
{
    int ret = 0;
    int has_token = (response->flags2 & ZV_RESP2_TOKEN) != 0;
    if (kind->kind == ZV_QTE_INSTALL && has_token) {
        ret = io(ZV_IO_WRITE_INSTALL_RECORD, g_zv_lite.kept.iin);
        if (ret != 0) {
            ZV_LOGE("Failed client io(0x%08x, 0x%08x\n", (unsigned)ZV_IO_WRITE_INSTALL_RECORD, (unsigned)ret);
            return ret;
        }
        unsigned char marker[3];
        memcpy(marker, zv_marker_ins, sizeof marker);
        zv_lite_io(io, ZV_IO_WRITE_MARKER, marker);
    }
    if (response->flags & ZV_RES_PRIORITY_OUT) {
        ret = zv_lite_io(io, ZV_IO_WRITE_PRIORITY_TIME, (unsigned char *)&response->priority_time);
        if (ret != 0)
            return ret;
    }
    if (has_token) {
        ret = zv_lite_io(io, ZV_IO_WRITE_TOKEN, response->token);
        if (ret != 0)
            return ret;
    }
    if (response->flags & ZV_RES_KEEPING_OUT)
        g_zv_lite.kept = response->keeping_item;
    return 0;
}

/* Replies are bounded by the caller's reply buffer (the service's 10240
 * bytes): a reply that would not fit is never written. */
static int zv_qte_write_ok(const char *cmd, int len, const zv_response_payload_t *response,
                           char *out, int *out_len)
{
    uint32_t message_length = response->message_length;
    size_t total = ZV_QTE_OK_OVERHEAD + (size_t)len + message_length;
    if (total + 1 > ZV_LITE_REPLY_MAX) {
        ZV_LOGE("Reply doesn't fit(%zu/%d)\n", total + 1, ZV_LITE_REPLY_MAX);
        return ZV_ERR_QTE_REPLY_TOO_LONG;
    }
    char *p = out;
    memcpy(p, ZV_QTE_PREFIX, ZV_QTE_PREFIX_LENGTH);
    p += ZV_QTE_PREFIX_LENGTH;
    memcpy(p, cmd, (size_t)len);
    p += len;
    memcpy(p, "\r\n", 2);
    p += 2;
    memcpy(p, response->message, message_length);
    p += message_length;
    *p = '\0';
    *out_len = (int)total;
    ZV_LOGI("Result : %u/%.*s\n", message_length, (int)message_length, response->message);
    return 0;
}

static int zv_qte_write_ng(const char *cmd, int len, int code, char *out, int *out_len)
{
    int echoed = (cmd == nullptr || len < 0) ? 0 : len;
    size_t total = ZV_QTE_NG_OVERHEAD + (size_t)echoed;
    if (total + 1 > ZV_LITE_REPLY_MAX) {
        ZV_LOGE("Reply doesn't fit(%zu/%d)\n", total + 1, ZV_LITE_REPLY_MAX);
        return code;
    }
    char answer = echoed > 0 ? cmd[0] : 'U';
    char *p = out;
    memcpy(p, ZV_QTE_PREFIX, ZV_QTE_PREFIX_LENGTH);
    p += ZV_QTE_PREFIX_LENGTH;
    if (echoed > 0)
        memcpy(p, cmd, (size_t)echoed);
    p += echoed;
    /* "\r\n+VELMORAS:" c ",NG," XXXXXXXX "\r\n\r\nOK\r\n" NUL */
    snprintf(p, 34, "\r\n+VELMORAS:%c,NG,%08X" ZV_QTE_TAIL, answer, (unsigned)code);
    *out_len = (int)total;
    return 0;
}

int zv_lite_qte_command(const char *cmd, int len, const char *model, const char *did, char *out,
                        int *out_len, zv_client_io_t io)
{
    struct zv_lite_call call;
    const struct zv_qte_kind_entry *kind = nullptr;
    int ret = 0;
    zv_lite_call_open(&call, ZV_CMD_QTE);
    const void *args[] = {cmd, model, did, out, out_len, (const void *)io, call.request, call.response};
    unsigned p = zv_lite_null_test(__func__, args, 8);
    if (p != 0) {
        ret = ZV_CODE(ZV_MM_LITE_QTE_COMMAND, p);
        goto out;
    }
    if (len < 0 || len > ZV_MESSAGE_MAX) {
        ZV_LOGE("Please check command length(%u)\n", (unsigned)len);
        ret = ZV_ERR_QTE_LENGTH;
        goto out;
    }
    memcpy(call.request->message, cmd, (size_t)len);
    call.request->message_length = (uint32_t)len;
    call.request->payload_flags[ZV_FLAGS_A] |= ZV_REQ_MESSAGE_GIVEN;
    memcpy(call.request->caller.did, did, ZV_DID_SIZE);
    memcpy(call.request->caller.model_name, model, strnlen(model, sizeof call.request->caller.model_name));
    call.request->header_flags[ZV_FLAGS_A] |= ZV_REQ_MODEL_GIVEN;

    kind = zv_qte_classify(cmd, len);
    ret = zv_qte_prepare(kind, call.request, io);
    if (ret != 0) {
        kind = nullptr; /* the library did not run: the kept item stays */
        goto out;
    }
    ret = zv_lite_run(&call);
    if (ret == 0)
        ret = zv_qte_store(kind, call.response, io);
    if (ret == 0) {
        if (call.response->flags2 & ZV_RESP2_MESSAGE) {
            ret = zv_qte_write_ok(cmd, len, call.response, out, out_len);
        } else {
            ZV_LOGE("No return message");
            ret = ZV_ERR_QTE_NO_MESSAGE;
        }
    }
out:
    /* An install consumes the kept keeping item whatever its outcome. */
    if (kind != nullptr && kind->kind == ZV_QTE_INSTALL)
        mbedtls_platform_zeroize(&g_zv_lite.kept, sizeof g_zv_lite.kept);
    zv_lite_call_close(&call);
    if (ret != 0 && out != nullptr && out_len != nullptr)
        return zv_qte_write_ng(cmd, len, ret, out, out_len);
    return ret;
}
