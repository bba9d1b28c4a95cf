/*
 * zv_qte: engineering-mode text commands. Owns the command table, the
 * ':'-terminated parameter grammar with its digest check, the parsed
 * command parameters (one record per process) and what every answer
 * holds: the worker's answer or NG/NOK with the failure code, closed by
 * the tail. The answer's pieces are written through zv_answer, which the
 * workers below share; nothing below includes this module.
 */
#include <string.h>

#include "zv_answer.h"
#include "zv_crypto.h"
#include "zv_etoken.h"
#include "zv_mode.h"
#include "zv_msg.h"
#include "zv_priority.h"
#include "zv_qte.h"
#include "zv_util.h"

#define ZV_MM_QTE_GET_COMMAND_TYPE 0x4E
#define ZV_MM_QTE_INIT 0x48
#define ZV_MM_QTE_PARSE 0x49
#define ZV_MM_QTE_COMMAND 0x4A

#define ZV_QTE_MAX_FIELDS 12
#define ZV_QTE_DIGEST_HEX 64

static const struct {
    const char *text;
    uint32_t code;
} zv_qte_command_types[] = {
    /* Tested in this order; each text is compared over its own length. */
    {"0,0,", 0xC01E}, {"0,1,", 0xC01C}, {"0,2,", 0xC01F}, {"0,3,", 0xC01D}, {"0,4,", 0xC020},
    {"1,1,0", 0xC01B}, {"1,3,1", 0xC01A}, {"9,0", 0xC024}, {"1,2,0", 0xC012}, {"2,2,", 0xC011},
};

int zv_qte_get_command_type(zv_context_t *context)
{
    ZV_NULL_TEST(ZV_MM_QTE_GET_COMMAND_TYPE, context);
    const char *text = context->message;
    for (size_t i = 0; i < sizeof zv_qte_command_types / sizeof zv_qte_command_types[0]; i++) {
        size_t n = strlen(zv_qte_command_types[i].text);
        if (context->message_length >= n && memcmp(text, zv_qte_command_types[i].text, n) == 0) {
            context->command = zv_qte_command_types[i].code;
            return 0;
        }
    }
    context->command |= 0xC000;
    ZV_LOGI("Unknown command(%02x/%02x/%02x/%02x)\n", (unsigned char)text[0],
            (unsigned char)text[1], (unsigned char)text[2], (unsigned char)text[3]);
    return 0;
}

/* ---- parsed command parameters ---------------------------------------- */

static struct {
    unsigned char *mCert;
    uint32_t mCertLen;
    char *mPrefixBody;
    uint32_t mPrefixBodyLen;
    char *rxivb64;
    uint32_t rxivb64Len;
    char *mEtokenB64;
    uint32_t mEtokenB64Len;
    char *mErsdB64;
    uint32_t mErsdB64Len;
} zv_qte_params;

static void zv_qte_free_param(void *block, uint32_t *length, size_t size)
{
    zv_release(block, size);
    *length = 0;
}

void zv_qte_release_params(void)
{
    zv_qte_free_param(zv_qte_params.mCert, &zv_qte_params.mCertLen, zv_qte_params.mCertLen + 1u);
    zv_qte_free_param(zv_qte_params.mPrefixBody, &zv_qte_params.mPrefixBodyLen,
                      zv_qte_params.mPrefixBodyLen + 1u);
    zv_qte_free_param(zv_qte_params.rxivb64, &zv_qte_params.rxivb64Len, zv_qte_params.rxivb64Len + 1u);
    zv_qte_free_param(zv_qte_params.mEtokenB64, &zv_qte_params.mEtokenB64Len,
                      zv_qte_params.mEtokenB64Len + 1u);
    zv_qte_free_param(zv_qte_params.mErsdB64, &zv_qte_params.mErsdB64Len,
                      zv_qte_params.mErsdB64Len + 1u);
    zv_qte_params.mCert = nullptr;
    zv_qte_params.mPrefixBody = nullptr;
    zv_qte_params.rxivb64 = nullptr;
    zv_qte_params.mEtokenB64 = nullptr;
    zv_qte_params.mErsdB64 = nullptr;
}

/* Field counts and per-field limits in characters of the five parameter
 * types; a field beyond the count has the limit 0. */
typedef struct zv_qte_param_type {
    int field_count;
    uint16_t limit[ZV_QTE_MAX_FIELDS];
    uint16_t digits_only; /* bit i: field i holds only '0'-'9' */
} zv_qte_param_type_t;

static const zv_qte_param_type_t zv_qte_param_types[] = {
    {11, {0, 256, 3, 128, 8, 8, 100, 6, 5, 4096, 64}, (1u << 4) | (1u << 5)},
    {5, {0, 256, 5, 4096, 64}, 0},
    {6, {0, 3, 32, 6, 61440, 64}, (1u << 1) | (1u << 3)},
    {7, {0, 256, 100, 6, 5, 4096, 64}, 0},
    {6, {0, 3, 32, 2048, 2048, 64}, (1u << 1) | (1u << 3)},
};

typedef struct zv_qte_fields {
    int count;
    char *text[ZV_QTE_MAX_FIELDS];
    uint32_t length[ZV_QTE_MAX_FIELDS];
    uint32_t offset[ZV_QTE_MAX_FIELDS];
} zv_qte_fields_t;

/* Splits the working copy in place at every ':'; each field ends at its
 * ':', empty fields count, text after the last ':' is not a field. */
static void zv_qte_split(char *copy, zv_qte_fields_t *fields)
{
    uint32_t pos = 0;
    fields->count = 0;
    for (;;) {
        char *end = strchr(copy + pos, ':');
        if (end == nullptr || fields->count == ZV_QTE_MAX_FIELDS)
            return;
        int i = fields->count++;
        fields->text[i] = copy + pos;
        fields->offset[i] = pos;
        fields->length[i] = (uint32_t)(end - (copy + pos));
        *end = '\0';
        pos += fields->length[i] + 1;
    }
}

static char *zv_qte_copy_text(const char *text, uint32_t length)
{
    char *copy = (char *)zv_calloc(1, (size_t)length + 1);
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

static int zv_qte_check_fields(const zv_qte_param_type_t *table, const zv_qte_fields_t *fields)
{
    for (int i = 0; i < fields->count; i++) {
        /* Lengths only: the fields carry certificates and encrypted tokens. */
        ZV_LOG(ANDROID_LOG_DEBUG, "Param[%d] length %u\n", i, fields->length[i]);
        if (i == 0)
            continue;
        uint32_t limit = i < table->field_count ? table->limit[i] : 0;
        if (fields->length[i] > limit) {
            ZV_LOGE("Improper size of parameter#%d(%d, %d)\n", i, (int)fields->length[i], (int)limit);
            return ZV_CODE(ZV_MM_QTE_PARSE, 0x13);
        }
        if ((table->digits_only & (1u << i)) && zv_is_string_int(fields->text[i]) != 0) {
            ZV_LOGE("Improper type of parameter#%d(%s)\n", i, fields->text[i]);
            return ZV_CODE(ZV_MM_QTE_PARSE, 0x14);
        }
    }
    return 0;
}

/* The digest field holds SHA-256, in hex, of everything in front of it. */
static int zv_qte_check_digest(const char *copy, const zv_qte_fields_t *fields, int digest_field)
{
    unsigned char expected[32] = {};
    unsigned char actual[32] = {};
    zv_hex_to_byte(fields->text[digest_field], (int)fields->length[digest_field], expected);
    int ret = zv_crypto_sha256((const unsigned char *)copy, fields->offset[digest_field], actual);
    if (ret != 0) {
        ZV_LOGE("Failed to make hash(%d)\n", ret);
        return ret;
    }
    if (memcmp(expected, actual, sizeof actual) != 0) {
        ZV_LOGE("Failed to check hash\n");
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x16);
    }
    return 0;
}

/* Request types: certificate (hex) with its decimal byte count, and the
 * prefix body, fields 1 to n-4 with the ':' between them. */
static int zv_qte_keep_request_params(const char *copy, const zv_qte_fields_t *fields, int n)
{
    const char *cert_text = fields->text[n - 2];
    uint32_t cert_chars = fields->length[n - 2];
    uint32_t cert_bytes = cert_chars / 2;
    zv_qte_params.mCert = (unsigned char *)zv_calloc(1, (size_t)cert_chars / 2 + 1);
    if (zv_qte_params.mCert == nullptr) {
        ZV_LOGE("Failed to alloc memory for mCert\n");
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x17);
    }
    zv_hex_to_byte(cert_text, (int)cert_chars, zv_qte_params.mCert);
    zv_qte_params.mCertLen = cert_bytes;
    int declared = zv_atoi(fields->text[n - 3]);
    if (declared < 0 || (uint32_t)declared != cert_bytes) {
        ZV_LOGE("Invalid length of certificate(%d/%d)\n", (int)cert_bytes, declared);
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x18);
    }
    uint32_t start = fields->offset[1];
    uint32_t length = fields->offset[n - 3] - 1 - start;
    if (length > ZV_PREFIX_BODY_MAX) {
        ZV_LOGE("prefix body isn't normal(%u)\n", length);
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x1E);
    }
    zv_qte_params.mPrefixBody = zv_qte_copy_text(copy + start, length);
    if (zv_qte_params.mPrefixBody == nullptr) {
        ZV_LOGE("Failed to alloc memory for mPrefixBody\n");
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x19);
    }
    zv_qte_params.mPrefixBodyLen = length;
    return 0;
}

static int zv_qte_keep_field(char **member, uint32_t *member_length, const zv_qte_fields_t *fields,
                             int i, const char *name, int code)
{
    *member = zv_qte_copy_text(fields->text[i], fields->length[i]);
    if (*member == nullptr) {
        ZV_LOGE("Failed to alloc memory for %s\n", name);
        return code;
    }
    *member_length = fields->length[i];
    return 0;
}

static int zv_qte_parse_command_v1(int type, const char *text)
{
    if (type < 1 || type > (int)(sizeof zv_qte_param_types / sizeof zv_qte_param_types[0])) {
        ZV_LOGE("It's not supported type");
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x11);
    }
    const zv_qte_param_type_t *table = &zv_qte_param_types[type - 1];
    const int n = table->field_count;
    uint32_t text_length = (uint32_t)strlen(text);
    char *copy = zv_qte_copy_text(text, text_length);
    if (copy == nullptr) {
        ZV_LOGE("Failed to alloc cmd memory\n");
        return ZV_CODE(ZV_MM_QTE_PARSE, 0x10);
    }
    char *fields_copy = nullptr;
    zv_qte_fields_t fields;
    int separators = 0;
    for (uint32_t i = 0; i < text_length; i++)
        separators += copy[i] == ':';
    int ret = 0;
    if (separators < n) {
        ZV_LOGE("Improper parameters(type:%08x,%d)\n", (unsigned)type, 1 + separators);
        ret = ZV_CODE(ZV_MM_QTE_PARSE, 0x12);
        goto out;
    }
    /* The types define at most fields 0 to 10: a twelfth field is refused. */
    if (separators > ZV_QTE_MAX_FIELDS - 1) {
        ZV_LOGE("Too many parameters(type:%08x,%d)\n", (unsigned)type, separators);
        ret = ZV_CODE(ZV_MM_QTE_PARSE, 0x1D);
        goto out;
    }
    /* Split a second copy so that `copy` stays the text the digest covers. */
    fields_copy = zv_qte_copy_text(text, text_length);
    if (fields_copy == nullptr) {
        ZV_LOGE("Failed to alloc cmd memory\n");
        ret = ZV_CODE(ZV_MM_QTE_PARSE, 0x10);
        goto out;
    }
    zv_qte_split(fields_copy, &fields);
    ret = zv_qte_check_fields(table, &fields);
    if (ret != 0)
        goto out;
    ret = zv_qte_check_digest(copy, &fields, n - 1);
    if (ret != 0)
        goto out;
    if (type == ZV_QTE_TYPE_TOKEN_REQUEST || type == ZV_QTE_TYPE_DELETE_REQUEST ||
        type == ZV_QTE_TYPE_RECOVERY_REQUEST) {
        ret = zv_qte_keep_request_params(copy, &fields, n);
        goto out;
    }
    ret = zv_qte_keep_field(&zv_qte_params.rxivb64, &zv_qte_params.rxivb64Len, &fields, 2,
                            "rxivb64", ZV_CODE(ZV_MM_QTE_PARSE, 0x1A));
    if (ret != 0)
        goto out;
    if (type == ZV_QTE_TYPE_INSTALL)
        ret = zv_qte_keep_field(&zv_qte_params.mEtokenB64, &zv_qte_params.mEtokenB64Len, &fields, 4,
                                "mEtokenB64", ZV_CODE(ZV_MM_QTE_PARSE, 0x1B));
    else
        ret = zv_qte_keep_field(&zv_qte_params.mErsdB64, &zv_qte_params.mErsdB64Len, &fields, 4,
                                "mErsdB64", ZV_CODE(ZV_MM_QTE_PARSE, 0x1C));
out:
    zv_release(copy, (size_t)text_length + 1);
    zv_release(fields_copy, (size_t)text_length + 1);
    return ret;
}

int zv_qte_init(int type, char *text)
{
    ZV_NULL_TEST(ZV_MM_QTE_INIT, text);
    zv_qte_release_params();
    if (strlen(text) <= 2) {
        ZV_LOGE("cmd length isn't normal(%s)\n", text);
        return ZV_CODE(ZV_MM_QTE_INIT, 0x10);
    }
    if (text[0] != '0' || text[1] != '1') {
        ZV_LOGE("It's not supported version(%d)\n", 0);
        return ZV_CODE(ZV_MM_QTE_INIT, 0x11);
    }
    for (char *p = text; *p != '\0'; p++)
        if (*p == '\r' || *p == '\n')
            *p = '\0';
    return zv_qte_parse_command_v1(type, text);
}

/* ---- command handling ------------------------------------------------- */

typedef struct zv_qte_run {
    char *mode_list;  /* 512-byte scratch for "1,1,0" */
    char model[17];   /* model text of the request commands */
    int params_parsed;
} zv_qte_run_t;

typedef int (*zv_qte_worker_fn)(zv_context_t *context, zv_qte_run_t *run);

/* Parameter text of a command: everything after its four-character prefix. */
static char *zv_qte_param_text(zv_context_t *context)
{
    return context->message + 4;
}

static void zv_qte_default_imei(char *imei, zv_context_t *context)
{
    if (context->flags[ZV_FLAGS_A] & ZV_REQ_IMEI_GIVEN)
        return;
    memcpy(imei, "ffffffffffffff0", ZV_IMEI_SIZE);
    context->flags[ZV_FLAGS_A] |= ZV_REQ_IMEI_GIVEN;
}

static int zv_qte_take_model(zv_context_t *context, const zv_qte_run_t *run, int too_long)
{
    size_t length = strlen(run->model);
    if (length >= 17) {
        ZV_LOGE("model_name isn't normal(%s/%u)\n", run->model, (unsigned)length);
        return too_long;
    }
    memset(context->caller.model_name, 0, sizeof context->caller.model_name);
    memcpy(context->caller.model_name, run->model, length);
    context->flags[ZV_FLAGS_A] |= ZV_REQ_MODEL_GIVEN;
    return 0;
}

/* A kept parameter into its zero-filled context field, with its length and
 * presence flag. The parser bounds `length` to the field's size. */
static void zv_qte_put_param(zv_context_t *context, void *field, size_t field_size, uint32_t *field_length,
                             const void *data, uint32_t length, uint32_t flag)
{
    memset(field, 0, field_size);
    memcpy(field, data, length);
    *field_length = length;
    context->flags[ZV_FLAGS_A] |= flag;
}

/* Prefix body, certificate, IMEI default and model of a parsed request
 * command into the context. The delete request has codes of its own; the
 * recovery request defaults the keeping item's IMEI and keeps a model it
 * was given. */
static int zv_qte_take_request_params(zv_context_t *context, const zv_qte_run_t *run, int type)
{
    int deleting = type == ZV_QTE_TYPE_DELETE_REQUEST;
    int recovery = type == ZV_QTE_TYPE_RECOVERY_REQUEST;
    if (zv_qte_params.mPrefixBody == nullptr) {
        ZV_LOGE("Failed to get prefix_body\n");
        return ZV_CODE(ZV_MM_QTE_COMMAND, deleting ? 0x15 : 0x10);
    }
    zv_qte_put_param(context, context->prefix_body, sizeof context->prefix_body, &context->prefix_body_length,
                     zv_qte_params.mPrefixBody, zv_qte_params.mPrefixBodyLen, ZV_REQ_PREFIX_BODY_GIVEN);
    if (zv_qte_params.mCert == nullptr) {
        ZV_LOGE("Failed to get cert\n");
        return ZV_CODE(ZV_MM_QTE_COMMAND, deleting ? 0x16 : 0x11);
    }
    zv_qte_put_param(context, context->cert, sizeof context->cert, &context->cert_length, zv_qte_params.mCert,
                     zv_qte_params.mCertLen, ZV_REQ_CERT_GIVEN);

    /* The recovery message carries no IMEI: the default goes to the keeping item. */
    zv_qte_default_imei(recovery ? context->keeping_item.imei : context->caller.imei, context);
    if (recovery && (context->flags[ZV_FLAGS_A] & ZV_REQ_MODEL_GIVEN))
        return 0;
    return zv_qte_take_model(context, run, ZV_CODE(ZV_MM_QTE_COMMAND, deleting ? 0x1A : 0x18));
}

static int zv_qte_run_offline_delete(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_qte_delete_token_offline(context);
    if (ret != 0)
        ZV_LOGE("Failed to delete token offline(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_info(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_qte_get_info(context);
    if (ret != 0)
        ZV_LOGE("Failed to get info(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_token_request(zv_context_t *context, zv_qte_run_t *run)
{
    int ret = zv_qte_init(ZV_QTE_TYPE_TOKEN_REQUEST, zv_qte_param_text(context));
    if (ret != 0) {
        ZV_LOGE("Failed to init qte for at command(%d)\n", ret);
        return ret;
    }
    ret = zv_qte_take_request_params(context, run, ZV_QTE_TYPE_TOKEN_REQUEST);
    if (ret != 0)
        return ret;
    ret = zv_qte_make_token_request(context);
    if (ret != 0)
        ZV_LOGE("Failed make request token req msg(0x%08x)\n", (unsigned)ret);
    return ret;
}

/* A kept text parameter into its context field, with its presence flag. */
static int zv_qte_take_text(zv_context_t *context, char *field, size_t field_size, const char *text,
                            uint32_t length, uint32_t flag, const char *name, int missing)
{
    if (text == nullptr) {
        ZV_LOGE("Failed to get %s\n", name);
        return missing;
    }
    memset(field, 0, field_size);
    memcpy(field, text, length < field_size ? length : field_size - 1);
    context->flags[ZV_FLAGS_A] |= flag;
    return 0;
}

/* "0,2," and "0,4,": keeping item, parameters of `type`, the rx IV and the
 * e-token (install) or ERSD (recovery) text. */
static int zv_qte_take_reply_params(zv_context_t *context, int type)
{
    if (!(context->flags[ZV_FLAGS_A] & ZV_REQ_KEEPING_GIVEN)) {
        ZV_LOGE("keeping item doesn't exist\n");
        return ZV_CODE(ZV_MM_QTE_COMMAND, 0x19);
    }
    int ret = zv_qte_init(type, zv_qte_param_text(context));
    if (ret != 0) {
        ZV_LOGE("Failed to init qte for install command(%d)\n", ret);
        return ret;
    }
    ret = zv_qte_take_text(context, context->rx_iv_text, sizeof context->rx_iv_text, zv_qte_params.rxivb64,
                           zv_qte_params.rxivb64Len, ZV_REQ_RX_IV_TEXT, "rxivb64",
                           ZV_CODE(ZV_MM_QTE_COMMAND, 0x12));
    if (ret != 0)
        return ret;
    if (type == ZV_QTE_TYPE_INSTALL)
        return zv_qte_take_text(context, context->etoken_text, sizeof context->etoken_text,
                                zv_qte_params.mEtokenB64, zv_qte_params.mEtokenB64Len, ZV_REQ_ETOKEN_TEXT,
                                "etokenb64", ZV_CODE(ZV_MM_QTE_COMMAND, 0x13));
    return zv_qte_take_text(context, context->recovery, sizeof context->recovery, zv_qte_params.mErsdB64,
                            zv_qte_params.mErsdB64Len, ZV_REQ_ERSD_TEXT, "recovery_b64",
                            ZV_CODE(ZV_MM_QTE_COMMAND, 0x1C));
}

static int zv_qte_run_install(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_qte_take_reply_params(context, ZV_QTE_TYPE_INSTALL);
    if (ret != 0)
        return ret;
    ret = zv_qte_install_token_v1(context);
    if (ret != 0)
        ZV_LOGE("Failed to install qte token(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_delete_request(zv_context_t *context, zv_qte_run_t *run)
{
    int ret = zv_qte_init(ZV_QTE_TYPE_DELETE_REQUEST, zv_qte_param_text(context));
    if (ret != 0) {
        ZV_LOGE("Failed to init qte for at command(%d)\n", ret);
        return ret;
    }
    run->params_parsed = 1;
    ret = zv_qte_take_request_params(context, run, ZV_QTE_TYPE_DELETE_REQUEST);
    if (ret != 0)
        return ret;
    ret = zv_qte_make_delete_request(context);
    if (ret != 0)
        ZV_LOGE("Failed to kame delete req msg(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_recovery_request(zv_context_t *context, zv_qte_run_t *run)
{
    int ret = zv_qte_init(ZV_QTE_TYPE_RECOVERY_REQUEST, zv_qte_param_text(context));
    if (ret != 0) {
        ZV_LOGE("Failed to init qte for at command(%d)\n", ret);
        return ret;
    }
    ret = zv_qte_take_request_params(context, run, ZV_QTE_TYPE_RECOVERY_REQUEST);
    if (ret != 0)
        return ret;
    ret = zv_qte_make_recovery_request(context);
    if (ret != 0)
        ZV_LOGE("Failed to make recovery req msg(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_recovery(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_qte_take_reply_params(context, ZV_QTE_TYPE_RECOVERY);
    if (ret != 0)
        return ret;
    ret = zv_qte_recovery_esi_v1(context);
    if (ret != 0)
        ZV_LOGE("Failed to qte recovery esi(0x%08x)\n", (unsigned)ret);
    return ret;
}

static int zv_qte_run_support(zv_context_t *context, zv_qte_run_t *)
{
    zv_answer_start(context);
    zv_answer_text(context, "OK");
    zv_answer_end(context);
    return 0;
}

static int zv_qte_run_modes(zv_context_t *context, zv_qte_run_t *run)
{
    if (!(context->flags[ZV_FLAGS_A] & ZV_REQ_TOKEN_GIVEN))
        ZV_LOGE("token doesn't exist\n");
    zv_answer_start(context);
    uint32_t length = 0;
    int ret = zv_token_get_only_mode(context, run->mode_list, &length);
    if (ret == 0) {
        zv_answer_text(context, "OK,TOK,");
        zv_update_req_msg(context->message, &context->message_length, run->mode_list, length,
                          nullptr, ZV_MESSAGE_MAX, ZV_MODE_LIST_SIZE);
    } else {
        ZV_LOGE("Failed to get mode information(0x%08x)\n", (unsigned)ret);
        zv_answer_text(context, "NOK,NO_TOKEN,ERROR_INTERNAL,");
        zv_answer_code(context, ret);
    }
    zv_answer_end(context);
    return 0;
}

static int zv_qte_run_set_priority_time(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_token_set_priority_time(context);
    if (ret != 0) {
        ZV_LOGE("Failed to set priority_time(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    zv_answer_end(context);
    return 0;
}

static int zv_qte_run_get_priority_time(zv_context_t *context, zv_qte_run_t *)
{
    int ret = zv_token_get_priority_time(context);
    if (ret != 0) {
        ZV_LOGE("Failed to get priority_time(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    zv_answer_end(context);
    return 0;
}

/* Matched in this order: "0,0,3,0" before "0,0,". */
static const struct {
    const char *text;
    int priority_time; /* failures answer NOK instead of NG */
    int offline_delete;
    zv_qte_worker_fn run;
} zv_qte_commands[] = {
    {"0,0,3,0", 0, 1, zv_qte_run_offline_delete},
    {"9,0", 0, 0, zv_qte_run_info},
    {"0,1,", 0, 0, zv_qte_run_token_request},
    {"0,2,", 0, 0, zv_qte_run_install},
    {"0,0,", 0, 0, zv_qte_run_delete_request},
    {"0,3,", 0, 0, zv_qte_run_recovery_request},
    {"0,4,", 0, 0, zv_qte_run_recovery},
    {"1,3,1", 0, 0, zv_qte_run_support},
    {"1,1,0", 0, 0, zv_qte_run_modes},
    {"2,2,", 1, 0, zv_qte_run_set_priority_time},
    {"1,2,0", 1, 0, zv_qte_run_get_priority_time},
};

static int zv_qte_find_command(const zv_context_t *context)
{
    for (size_t i = 0; i < sizeof zv_qte_commands / sizeof zv_qte_commands[0]; i++) {
        size_t n = strlen(zv_qte_commands[i].text);
        if (context->message_length >= n && memcmp(context->message, zv_qte_commands[i].text, n) == 0)
            return (int)i;
    }
    return -1;
}

static void zv_qte_model_text(const zv_context_t *context, char *model)
{
    memset(model, 0, 17);
    const char *field = context->caller.model_name;
    if (!(context->flags[ZV_FLAGS_A] & ZV_REQ_MODEL_GIVEN) &&
        zv_is_all_zero(field, sizeof context->caller.model_name) == 0) {
        memcpy(model, "UNKNOWN", 7);
        return;
    }
    memcpy(model, field, strnlen(field, sizeof context->caller.model_name));
}

static void zv_qte_failure_answer(zv_context_t *context, int priority_time, int code)
{
    zv_answer_start(context);
    zv_answer_text(context, priority_time ? "NOK" : "NG");
    zv_answer_text(context, ",ERROR_INTERNAL,");
    zv_answer_code(context, code);
}

int zv_qte_command(zv_context_t *context)
{
    if (context == nullptr) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, 1u);
        return ZV_CODE(ZV_MM_QTE_COMMAND, 0x01);
    }
    /* The command text ends inside the message field. */
    if (context->message_length >= ZV_MESSAGE_MAX)
        context->message_length = ZV_MESSAGE_MAX - 1;
    context->message[context->message_length] = '\0';

    zv_qte_run_t run = {};
    context->answer_char = context->message[0];
    int index = zv_qte_find_command(context);
    int priority_time = index >= 0 && zv_qte_commands[index].priority_time;
    int ret = 0;
    run.mode_list = (char *)zv_calloc(1, ZV_MODE_LIST_SIZE);
    if (run.mode_list == nullptr) {
        ZV_LOGE("%s: p(%u) is null.\n", __func__, 2u);
        ret = ZV_CODE(ZV_MM_QTE_COMMAND, 0x02);
    } else if (index < 0) {
        ZV_LOGE("This isn't supported command(%.16s)\n", context->message);
        ret = ZV_CODE(ZV_MM_QTE_COMMAND, 0x17);
    } else {
        zv_qte_model_text(context, run.model);
        ret = zv_qte_commands[index].run(context, &run);
    }
    if (ret != 0)
        zv_qte_failure_answer(context, priority_time, ret);

    zv_answer_tail(context);
    zv_answer_end(context);
    if ((index >= 0 && zv_qte_commands[index].offline_delete) || run.params_parsed)
        context->flags[ZV_FLAGS_RESULT] |= ZV_RES_TOKEN_UNUSABLE | ZV_RES_TOKEN_DELETED;

    zv_free(run.mode_list);
    zv_qte_release_params();
    return 0;
}
