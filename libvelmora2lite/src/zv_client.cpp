/*
 * zv_client: the client check. A mode's extension text (Base64 of
 * "EXT/<n>/<entry>/...") may hold a "client" entry listing the programs
 * allowed to use the mode, each with a uid rule and a signature rule. The
 * client's identity is what the caller wrote into the request.
 */
#include "zv_client.h"

#include <stdlib.h>
#include <string.h>

#include "zv_util.h"

#define ZV_EXT_TEXT_SIZE 2048
#define ZV_EXT_WORK_SIZE 512
/* Fields that fit the decoded text: one character and a separator each. */
#define ZV_EXT_MAX_FIELDS (ZV_EXT_TEXT_SIZE / 2)
#define ZV_CLIENT_NAME_MAX 255
#define ZV_CLIENT_RULE_SIZE 4

#define ZV_ERR_EXT_MODE_RANGE ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x00)
#define ZV_ERR_EXT_NO_MODE ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x11)
#define ZV_ERR_EXT_EMPTY ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x12)
#define ZV_ERR_EXT_NOT_EXT ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x13)
#define ZV_ERR_EXT_BAD_COUNT ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x14)
#define ZV_ERR_EXT_MISSING_TYPE ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x16)
#define ZV_ERR_EXT_NO_HEADER ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x18)
#define ZV_ERR_EXT_NO_MAGIC ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x19)
#define ZV_ERR_EXT_NO_VERSION ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x1A)
#define ZV_ERR_EXT_NO_NUM ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x1B)
#define ZV_ERR_EXT_NO_CLIENT ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x1C)
#define ZV_ERR_EXT_NO_TYPES ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x1D)
#define ZV_ERR_EXT_TOO_LONG ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x1E)

#define ZV_ERR_CLIENT_TYPE ZV_CODE(ZV_MM_CLIENT_VERIFY, 0x10)
#define ZV_ERR_CLIENT_EMPTY ZV_CODE(ZV_MM_CLIENT_VERIFY, 0x11)
#define ZV_ERR_CLIENT_DENIED ZV_CODE(ZV_MM_CLIENT_VERIFY, 0x14)
#define ZV_ERR_CLIENT_MALFORMED ZV_CODE(ZV_MM_CLIENT_VERIFY, 0x15)

static int zv_mode_listed(const zv_token_record_t *record, unsigned mode)
{
    uint32_t count = record->num_of_modes < ZV_MAX_MODES ? record->num_of_modes : ZV_MAX_MODES;
    for (uint32_t i = 0; i < count; i++)
        if (record->modes[i] == mode)
            return 1;
    return 0;
}

/* Base64-decodes the mode's extension and drops its blanks into text. */
static void zv_ext_decode(const zv_token_mode_entry_t *entry, char *text)
{
    char encoded[sizeof entry->ext + 1] = {};
    size_t encoded_length = entry->ext_len < sizeof entry->ext ? entry->ext_len : sizeof entry->ext;
    memcpy(encoded, entry->ext, encoded_length);
    char decoded[ZV_EXT_TEXT_SIZE] = {};
    size_t decoded_length = 0;
    if (zv_base64_decode(encoded, (unsigned char *)decoded, sizeof decoded - 1, &decoded_length) != 0)
        decoded[0] = '\0'; /* not Base64: cannot begin with "EXT" */
    decoded[decoded_length < sizeof decoded ? decoded_length : sizeof decoded - 1] = '\0';
    zv_remove_spaces(decoded, text);
}

/* Splits one type entry's header ("magic:version:count") into the record. */
static int zv_ext_parse_header(const char *entry_text, zv_ext_header_t *header)
{
    char work[ZV_EXT_WORK_SIZE] = {};
    memcpy(work, entry_text, strnlen(entry_text, sizeof work - 1));
    char *save = nullptr;
    char *head = strtok_r(work, ",", &save);
    if (head == nullptr) {
        ZV_LOGE("header is null\n");
        return ZV_ERR_EXT_NO_HEADER;
    }
    char *at = nullptr;
    char *magic = strtok_r(head, ":", &at);
    if (magic == nullptr) {
        ZV_LOGE("magic is null\n");
        return ZV_ERR_EXT_NO_MAGIC;
    }
    ZV_LOGI("magic : %s\n", magic);
    char *version = strtok_r(nullptr, ":", &at);
    if (version == nullptr) {
        ZV_LOGE("version is null\n");
        return ZV_ERR_EXT_NO_VERSION;
    }
    ZV_LOGI("version : %s\n", version);
    char *num = strtok_r(nullptr, ":", &at);
    if (num == nullptr) {
        ZV_LOGE("num is null\n");
        return ZV_ERR_EXT_NO_NUM;
    }
    if (strlen(magic) > sizeof header->magic || strlen(version) > sizeof header->version) {
        ZV_LOGE("Improper extension header(%s/%s)\n", magic, version);
        return ZV_ERR_EXT_TOO_LONG;
    }
    memset(header, 0, sizeof *header);
    memcpy(header->magic, magic, strlen(magic));
    memcpy(header->version, version, strlen(version));
    header->count = (uint32_t)zv_atoi(num);
    ZV_LOGI("num of data : %u\n", header->count);
    return 0;
}

int zv_get_from_extension(const char *type, unsigned mode, const zv_token_record_t *record,
                          zv_ext_header_t *header, char *entry)
{
    ZV_NULL_TEST(ZV_MM_GET_FROM_EXTENSION, type, record, header, entry);
    if (mode >= ZV_MAX_MODES) {
        ZV_LOGE("Requested mode(0x%02x) isn't supported(%u)\n", mode, ZV_MAX_MODES);
        return ZV_ERR_EXT_MODE_RANGE;
    }
    if (!zv_mode_listed(record, mode)) {
        ZV_LOGE("mode#%u doesn't exist\n", mode);
        return ZV_ERR_EXT_NO_MODE;
    }
    const zv_token_mode_entry_t *mode_entry = &record->mode_entries[mode];
    if (mode_entry->ext_len <= 3) {
        ZV_LOGE("Mode(%u)'s extension is empty\n", mode);
        return ZV_ERR_EXT_EMPTY;
    }
    ZV_LOGI("ext - %.*s\n", (int)strnlen(mode_entry->ext, sizeof mode_entry->ext), mode_entry->ext);

    char *text = (char *)calloc(1, ZV_EXT_TEXT_SIZE);
    if (text == nullptr) {
        ZV_LOGE("Failed to allocate ext_type_data\n");
        return ZV_CODE(ZV_MM_GET_FROM_EXTENSION, 0x15);
    }
    zv_ext_decode(mode_entry, text);
    char *types[ZV_EXT_MAX_FIELDS];
    uint32_t type_count = 0;
    int ret = ZV_ERR_EXT_NO_CLIENT;
    if (strncmp(text, "EXT", 3) != 0) {
        ZV_LOGE("Mode%u doesn't use extension\n", mode);
        ret = ZV_ERR_EXT_NOT_EXT;
        goto out;
    }
    ZV_LOGI("decoded data (%zu)\n", strlen(text));
    {
        char *save = nullptr;
        char *first = strlen(text) > 4 ? strtok_r(text + 4, "/", &save) : nullptr;
        if (first == nullptr) {
            ZV_LOGE("Extension isn't exist\n");
            ret = ZV_ERR_EXT_NO_TYPES;
            goto out;
        }
        int announced = zv_atoi(first);
        ZV_LOGI("num_of_type : %u\n", (unsigned)announced);
        if (announced < 1) {
            ZV_LOGE("Invaild extension\n");
            ret = ZV_ERR_EXT_BAD_COUNT;
            goto out;
        }
        for (; type_count < (uint32_t)announced; type_count++) {
            char *field = type_count < ZV_EXT_MAX_FIELDS ? strtok_r(nullptr, "/", &save) : nullptr;
            if (field == nullptr) {
                ZV_LOGE("Num%d typs is null\n", (int)type_count);
                ret = ZV_ERR_EXT_MISSING_TYPE;
                goto out;
            }
            ZV_LOGI("Type#%u : %s\n", type_count, field);
            types[type_count] = field;
        }
    }
    for (uint32_t j = 0; j < type_count; j++) {
        size_t length = strlen(types[j]);
        if (length >= ZV_EXT_WORK_SIZE) {
            ZV_LOGE("Type#%u is too long(%zu)\n", j, length);
            ret = ZV_ERR_EXT_TOO_LONG;
            goto out;
        }
        zv_ext_header_t parsed;
        ret = zv_ext_parse_header(types[j], &parsed);
        if (ret != 0)
            goto out;
        if (strncmp(parsed.magic, "client", 6) == 0 && strncmp(type, "client", 6) == 0) {
            *header = parsed;
            memcpy(entry, types[j], length + 1);
            ret = 0;
            goto out;
        }
        ret = ZV_ERR_EXT_NO_CLIENT;
    }
out:
    zv_release(text, ZV_EXT_TEXT_SIZE);
    return ret;
}

/* One client item "name:uid:sig": 1 when it grants the mode, 0 when it does
 * not match, or a failure code. */
static int zv_client_check_item(const zv_context_t *context, char *item)
{
    char *save = nullptr;
    char *name = strtok_r(item, ":", &save);
    char *uid = strtok_r(nullptr, ":", &save);
    char *sig = strtok_r(nullptr, ":", &save);
    if (name == nullptr || uid == nullptr || sig == nullptr) {
        ZV_LOGE("Improper client data\n");
        return ZV_ERR_CLIENT_MALFORMED;
    }
    /* The rules are 4 characters: longer ones are read by their first 4. */
    char uid_text[ZV_CLIENT_RULE_SIZE + 1] = {};
    char sig_text[ZV_CLIENT_RULE_SIZE + 1] = {};
    memcpy(uid_text, uid, strnlen(uid, ZV_CLIENT_RULE_SIZE));
    memcpy(sig_text, sig, strnlen(sig, ZV_CLIENT_RULE_SIZE));
    const zv_caller_fields_t *caller = &context->caller;
    ZV_LOGI("name : %s\n", name);
    ZV_LOGI("uid : %s(%u)\n", uid_text, (unsigned)zv_atoi(uid_text));
    ZV_LOGI("sig : %s\n", sig_text);

    size_t name_length = strlen(name);
    size_t package_length = strnlen(caller->client_package, sizeof caller->client_package);
    size_t process_length = strnlen(caller->client_process, sizeof caller->client_process);
    int named = name_length <= ZV_CLIENT_NAME_MAX &&
                ((name_length == package_length && memcmp(name, caller->client_package, name_length) == 0) ||
                 (name_length == process_length && memcmp(name, caller->client_process, name_length) == 0));
    if (!named) {
        ZV_LOGE("Failed to check pkg name or proc name\n");
        return 0;
    }
    if (strcmp(uid_text, "NNTC") != 0 && (uint32_t)zv_atoi(uid_text) != caller->client_uid) {
        ZV_LOGE("Failed to check UID (%u/%u)\n", (unsigned)zv_atoi(uid_text), caller->client_uid);
        return 0;
    }
    if (strcmp(sig_text, "pSig") == 0 && caller->client_signature != 0) {
        ZV_LOGE("Failed to check Sig\n");
        return ZV_ERR_CLIENT_DENIED;
    }
    return 1;
}

static int zv_client_check_items(const zv_context_t *context, char *entry, uint32_t count)
{
    char *save = nullptr;
    strtok_r(entry, ",", &save); /* the header */
    for (uint32_t i = 0; i < count; i++) {
        char *item = strtok_r(nullptr, ",", &save);
        if (item == nullptr) {
            ZV_LOGE("Insufficient client data(%u/%u)\n", i, count);
            return ZV_ERR_CLIENT_MALFORMED;
        }
        ZV_LOGI("Client#%u : %s\n", i, item);
        int granted = zv_client_check_item(context, item);
        if (granted == 1)
            return 0;
        if (granted != 0)
            return granted;
    }
    return ZV_ERR_CLIENT_DENIED;
}

int zv_client_verify(zv_context_t *context, const zv_token_record_t *record)
{
    ZV_NULL_TEST(ZV_MM_CLIENT_VERIFY, context, record);
    const zv_caller_fields_t *caller = &context->caller;
    unsigned mode = caller->modes[0];
    ZV_LOGI("Requested mode %0x\n", mode);
    ZV_LOGI("Client process(%.*s), package(%.*s)\n",
            (int)strnlen(caller->client_process, sizeof caller->client_process), caller->client_process,
            (int)strnlen(caller->client_package, sizeof caller->client_package), caller->client_package);
    ZV_LOGI("Client uid(%u), platgorm sig(%u)\n", caller->client_uid, caller->client_signature);

    zv_ext_header_t header;
    char entry[ZV_EXT_ENTRY_SIZE] = {};
    int ret = zv_get_from_extension("client", mode, record, &header, entry);
    if (ret != 0) {
        ZV_LOGE("Failed to get from extension\n");
    } else if (strncmp(entry, "client", 6) != 0) {
        ZV_LOGE("Invaild client type data\n");
        ret = ZV_ERR_CLIENT_TYPE;
    } else if (header.count < 1) {
        ZV_LOGE("Empty data\n");
        ret = ZV_ERR_CLIENT_EMPTY;
    } else {
        ret = zv_client_check_items(context, entry, header.count);
    }
    if (ret == 0)
        ZV_LOGE("Caller is ZV Client\n");
    else
        ZV_LOGI("Caller is not ZV Client\n");
    return ret;
}
