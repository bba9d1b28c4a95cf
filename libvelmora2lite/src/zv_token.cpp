/*
 * zv_token: the parser of the signed token container. Nothing in the image
 * is trusted here: every block is read through one bounded window that ends
 * at the parse end, offsets at or past it fail on the block head, and text
 * values are copied within their fields' widths.
 */
#include "zv_token.h"

#include <string.h>

#include "zv_util.h"

#define ZV_MM_GET_META 0x24
#define ZV_MM_GET_ELEMENT 0x25
#define ZV_MM_TOKEN_INFO 0x26
#define ZV_MM_DEVICE_INFO 0x27
#define ZV_MM_ISSUER_INFO 0x28
#define ZV_MM_MODE_INFO 0x29
#define ZV_MM_VALIDITY_INFO 0x2A
#define ZV_MM_INTEGRITY_INFO 0x2B
#define ZV_MM_MODE_DB 0x2C
#define ZV_MM_TOKEN_PARSE 0x2D

#define ZV_MODE_ENTRY_HEAD 172u
#define ZV_MODE_ENTRY_MIN_WINDOW 2236u
#define ZV_MODE_ATTR_SIZE_MAX 8192u

static uint16_t zv_le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t zv_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* ---- bounded reads --------------------------------------------------- */

int zv_token_get_meta(const unsigned char *block, zv_token_meta_t *meta, uint32_t *position,
                      uint32_t end)
{
    if ((uint64_t)*position + 12 > end) {
        ZV_LOGE("offset isn't normal(%u/%u)\n", *position, end);
        return ZV_CODE(ZV_MM_GET_META, 0x10);
    }
    const unsigned char *p = block + *position;
    memcpy(meta->magic, p, 4);
    meta->length = zv_le32(p + 4);
    meta->count = zv_le32(p + 8);
    *position += 12;
    return 0;
}

int zv_token_get_element(const unsigned char *block, zv_token_element_t *element,
                         uint32_t *position, uint32_t end)
{
    if ((uint64_t)*position + 4 > end) {
        ZV_LOGE("offset isn't normal(%u/%u)\n", *position, end);
        return ZV_CODE(ZV_MM_GET_ELEMENT, 0x10);
    }
    element->type = zv_le16(block + *position);
    element->length = zv_le16(block + *position + 2);
    *position += 4;
    return 0;
}

/* One block's window: its start in the image and the room up to the parse
 * end. A block that starts at or past the parse end has no room at all. */
struct zv_block {
    const unsigned char *base;
    uint32_t end;
    uint32_t pos;
};

static zv_block zv_token_open_block(const unsigned char *image, uint32_t parse_end, uint32_t offset)
{
    zv_block blk;
    blk.base = offset < parse_end ? image + offset : image;
    blk.end = offset < parse_end ? parse_end - offset : 0;
    blk.pos = 0;
    return blk;
}

static uint32_t zv_token_parse_end(uint32_t token_info, uint32_t buf_len)
{
    uint64_t span_end = (uint64_t)token_info + ZV_TOKEN_PARSE_SPAN;
    return span_end < buf_len ? (uint32_t)span_end : buf_len;
}

static int zv_token_read_meta(zv_block *blk, zv_token_meta_t *meta)
{
    int ret = zv_token_get_meta(blk->base, meta, &blk->pos, blk->end);
    if (ret != 0)
        ZV_LOGE("Failed to get meta(0x%08x)\n", (unsigned)ret);
    return ret;
}

/* Reads the next element head and locates its value inside the window.
 * head_code 0: no room test of its own (the element read's code stands). */
static int zv_token_next_element(zv_block *blk, zv_token_element_t *el, const unsigned char **value,
                                 int head_code, int fit_code)
{
    if (head_code != 0 && (uint64_t)blk->pos + 4 > blk->end) {
        ZV_LOGE("offset isn't normal(%u/%u)\n", blk->pos, blk->end);
        return head_code;
    }
    int ret = zv_token_get_element(blk->base, el, &blk->pos, blk->end);
    if (ret != 0) {
        ZV_LOGE("Failed to get element(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if ((uint64_t)blk->pos + el->length > blk->end) {
        // The validity, integrity and mode database blocks log the type without "0x".
        unsigned mm = ((unsigned)fit_code >> 16) & 0xFFu;
        if (mm == ZV_MM_VALIDITY_INFO || mm == ZV_MM_INTEGRITY_INFO || mm == ZV_MM_MODE_DB)
            ZV_LOGE("offset isn't normal(%08x/%u/%u)\n", el->type, blk->pos + el->length, blk->end);
        else
            ZV_LOGE("offset isn't normal(0x%08x/%u/%u)\n", el->type, blk->pos + el->length, blk->end);
        return fit_code;
    }
    *value = blk->base + blk->pos;
    blk->pos += el->length;
    return 0;
}

/* ---- element tables ---------------------------------------------------- */

/* Where an element's value goes: a field of `size` bytes at `offset` in
 * the block's target record; `exact` requires the length to equal `size`,
 * else it may be up to `size`. `length_at` names a u16 length field. */
struct zv_field_rule {
    uint16_t type;
    uint16_t size;
    bool exact;
    size_t offset;
    size_t length_at;
    int code;
    const char *name;
};

#define ZV_NO_LENGTH ((size_t)-1)

static const zv_field_rule *zv_find_rule(const zv_field_rule *rules, size_t count, uint16_t type)
{
    for (size_t i = 0; i < count; i++)
        if (rules[i].type == type)
            return &rules[i];
    return nullptr;
}

static int zv_token_store(const zv_field_rule *rule, unsigned char *target, const unsigned char *value,
                          uint16_t length)
{
    if (rule->exact ? length != rule->size : length > rule->size) {
        ZV_LOGE("Unexpected %s size(%u)\n", rule->name, length);
        return rule->code;
    }
    memset(target + rule->offset, 0, rule->size);
    memcpy(target + rule->offset, value, length);
    if (rule->length_at != ZV_NO_LENGTH) {
        uint16_t stored = length;
        memcpy(target + rule->length_at, &stored, sizeof stored);
    }
    return 0;
}

/* Reads `count` elements of a block into `target` by its rule table;
 * unknown types are skipped by their length. */
static int zv_token_parse_elements(zv_block *blk, uint32_t count, const zv_field_rule *rules,
                                   size_t rule_count, unsigned char *target, int head_code,
                                   int fit_code)
{
    for (uint32_t i = 0; i < count; i++) {
        zv_token_element_t el;
        const unsigned char *value = nullptr;
        int ret = zv_token_next_element(blk, &el, &value, head_code, fit_code);
        if (ret != 0)
            return ret;
        const zv_field_rule *rule = zv_find_rule(rules, rule_count, el.type);
        if (rule == nullptr) {
            ZV_LOGE("Unknown type(0x%04x)\n", el.type);
            continue;
        }
        ret = zv_token_store(rule, target, value, el.length);
        if (ret != 0)
            return ret;
    }
    return 0;
}

#define ZV_REC(field) offsetof(zv_token_record_t, field)
#define ZV_DEV(field) offsetof(zv_token_device_t, field)
#define ZV_INT(field) offsetof(zv_token_integrity_t, field)
#define ZV_ENT(field) offsetof(zv_token_mode_entry_t, field)

static const zv_field_rule zv_device_rules[] = {
    {1, 16, false, ZV_DEV(model_name), ZV_NO_LENGTH, ZV_CODE(0x27, 0x14), "model name"},
    {2, 16, false, ZV_DEV(did), ZV_NO_LENGTH, ZV_CODE(0x27, 0x15), "did"},
    {3, 15, false, ZV_DEV(imei), ZV_NO_LENGTH, ZV_CODE(0x27, 0x16), "imei"},
};

static const zv_field_rule zv_issuer_rules[] = {
    {1, 64, false, ZV_REC(single_id), ZV_NO_LENGTH, ZV_CODE(0x28, 0x13), "single id"},
    {2, 6, true, ZV_REC(otp), ZV_NO_LENGTH, ZV_CODE(0x28, 0x14), "otp"},
    {3, 32, true, ZV_REC(nonce), ZV_NO_LENGTH, ZV_CODE(0x28, 0x15), "nonce"},
    {0x1001, 40, false, ZV_REC(system_id), ZV_NO_LENGTH, ZV_CODE(0x28, 0x16), "system id"},
    {0x1002, 16, false, ZV_REC(ip_addr), ZV_NO_LENGTH, ZV_CODE(0x28, 0x17), "ip addr"},
    {0x1003, 24, false, ZV_REC(mac_addr), ZV_NO_LENGTH, ZV_CODE(0x28, 0x18), "mac addr"},
};

static const zv_field_rule zv_validity_rules[] = {
    {1, 8, true, ZV_REC(issued_date), ZV_NO_LENGTH, ZV_CODE(0x2A, 0x12), "issued date"},
    {2, 8, true, ZV_REC(expiry), ZV_NO_LENGTH, ZV_CODE(0x2A, 0x13), "expiry"},
};

static const zv_field_rule zv_integrity_rules[] = {
    {1, 512, false, ZV_INT(sig), ZV_INT(sig_len), ZV_CODE(0x2B, 0x13), "sig"},
    {2, 4096, false, ZV_INT(server_cert), ZV_INT(server_cert_len), ZV_CODE(0x2B, 0x14), "server cert"},
};

static const zv_field_rule zv_mode_attr_rules[] = {
    {1, 2, false, ZV_ENT(dui), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x14), "dui"},
    {2, 1, false, ZV_ENT(hidden), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x15), "hidden"},
    {3, 1, false, ZV_ENT(mtuc), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x16), "mtuc"},
    {4, 4, false, ZV_ENT(mtuc_value), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x17), "mtuc_value"},
    {5, 1, false, ZV_ENT(exclusive), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x18), "exclusive"},
    {6, 2, false, ZV_ENT(used_once), ZV_NO_LENGTH, ZV_CODE(0x2C, 0x19), "used_once"},
    {7, 2048, false, ZV_ENT(ext), ZV_ENT(ext_len), ZV_CODE(0x2C, 0x1A), "ext"},
};

#define ZV_COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* ---- blocks ------------------------------------------------------------ */

static int zv_token_parse_token_info(zv_block *blk, zv_token_record_t *rec)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "TOKE", 4) != 0) {
        ZV_LOGE("TOKE(%02x/%02x/%02x/%02x)\n", (unsigned char)meta.magic[0],
                (unsigned char)meta.magic[1], (unsigned char)meta.magic[2],
                (unsigned char)meta.magic[3]);
        return ZV_CODE(ZV_MM_TOKEN_INFO, 0x10);
    }
    for (uint32_t i = 0; i < meta.count; i++) {
        zv_token_element_t el;
        const unsigned char *value = nullptr;
        ret = zv_token_next_element(blk, &el, &value, ZV_CODE(ZV_MM_TOKEN_INFO, 0x11),
                                    ZV_CODE(ZV_MM_TOKEN_INFO, 0x12));
        if (ret != 0)
            return ret;
        switch (el.type) {
        case 1:
            if (el.length != 16) {
                ZV_LOGE("Unexpected token id size(%u)\n", el.length);
                return ZV_CODE(ZV_MM_TOKEN_INFO, 0x13);
            }
            memcpy(rec->token_id, value, 16);
            break;
        case 2:
            if (el.length != 2) {
                ZV_LOGE("Unexpected device info size(%u)\n", el.length);
                return ZV_CODE(ZV_MM_TOKEN_INFO, 0x14);
            }
            memcpy(rec->device_info, value, 2);
            break;
        case 3:
            if (el.length != 2) {
                ZV_LOGE("Unexpected num of device size(%u)\n", el.length);
                return ZV_CODE(ZV_MM_TOKEN_INFO, 0x15);
            }
            if (zv_le16(value) > ZV_MAX_DEVICES) {
                ZV_LOGE("Invalid num of devices(%u)\n", zv_le16(value));
                return ZV_CODE(ZV_MM_TOKEN_INFO, 0x16);
            }
            rec->num_of_devices = zv_le16(value);
            break;
        case 4:
            if (el.length != 1) {
                ZV_LOGE("%s : Unexpected num of kvtz token(%02x)\n", __func__, rec->kvtz_token);
                return ZV_CODE(ZV_MM_TOKEN_INFO, 0x17);
            }
            rec->kvtz_token = value[0];
            break;
        default:
            ZV_LOGE("unknown type(0x%04x)\n", el.type);
            break;
        }
    }
    return 0;
}

static int zv_token_parse_device_info(zv_block *blk, zv_token_device_t *device)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "DEVI", 4) != 0) {
        ZV_LOGE("device info magic error\n");
        return ZV_CODE(ZV_MM_DEVICE_INFO, 0x11);
    }
    return zv_token_parse_elements(blk, meta.count, zv_device_rules, ZV_COUNT(zv_device_rules),
                                   (unsigned char *)device, ZV_CODE(ZV_MM_DEVICE_INFO, 0x12),
                                   ZV_CODE(ZV_MM_DEVICE_INFO, 0x13));
}

static int zv_token_parse_issuer_info(zv_block *blk, zv_token_record_t *rec)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "ISSU", 4) != 0) {
        ZV_LOGE("issuer info magic error\n");
        return ZV_CODE(ZV_MM_ISSUER_INFO, 0x10);
    }
    return zv_token_parse_elements(blk, meta.count, zv_issuer_rules, ZV_COUNT(zv_issuer_rules),
                                   (unsigned char *)rec, ZV_CODE(ZV_MM_ISSUER_INFO, 0x11),
                                   ZV_CODE(ZV_MM_ISSUER_INFO, 0x12));
}

/* Each element is a bare 4-byte head whose type is a mode id; producers
 * write length 0 and no value follows. The magic is not tested. */
static int zv_token_parse_mode_info(zv_block *blk, zv_token_record_t *rec)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (meta.count > ZV_MAX_MODES) {
        ZV_LOGE("num of modes is bigger than max(%u)\n", meta.count);
        return ZV_CODE(ZV_MM_MODE_INFO, 0x10);
    }
    rec->num_of_modes = (uint16_t)meta.count;
    for (uint32_t i = 0; i < meta.count; i++) {
        if ((uint64_t)blk->pos + 4 > blk->end) {
            ZV_LOGE("offset isn't normal(%u/%u)\n", blk->pos, blk->end);
            return ZV_CODE(ZV_MM_MODE_INFO, 0x11);
        }
        zv_token_element_t el;
        ret = zv_token_get_element(blk->base, &el, &blk->pos, blk->end);
        if (ret != 0) {
            ZV_LOGE("Failed to get element(0x%08x)\n", (unsigned)ret);
            return ret;
        }
        rec->modes[i] = el.type;
    }
    return 0;
}

static int zv_token_parse_validity_info(zv_block *blk, zv_token_record_t *rec)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "VALI", 4) != 0) {
        ZV_LOGE("validity info magic error\n");
        return ZV_CODE(ZV_MM_VALIDITY_INFO, 0x10);
    }
    return zv_token_parse_elements(blk, meta.count, zv_validity_rules, ZV_COUNT(zv_validity_rules),
                                   (unsigned char *)rec, ZV_CODE(ZV_MM_VALIDITY_INFO, 0x11),
                                   ZV_CODE(ZV_MM_VALIDITY_INFO, 0x10));
}

int zv_token_parse_integrity_info(zv_token_integrity_t *integrity, const zv_token_header_t *header,
                                  const unsigned char *buf, uint32_t buf_len)
{
    ZV_NULL_TEST(ZV_MM_INTEGRITY_INFO, integrity, header, buf);
    uint32_t parse_end = zv_token_parse_end(header->token_info, buf_len);
    zv_block blk = zv_token_open_block(buf, parse_end, header->integrity);
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(&blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "INTE", 4) != 0) {
        ZV_LOGE("INTE(%02x/%02x/%02x/%02x)\n", (unsigned char)meta.magic[0],
                (unsigned char)meta.magic[1], (unsigned char)meta.magic[2],
                (unsigned char)meta.magic[3]);
        return ZV_CODE(ZV_MM_INTEGRITY_INFO, 0x10);
    }
    return zv_token_parse_elements(&blk, meta.count, zv_integrity_rules,
                                   ZV_COUNT(zv_integrity_rules), (unsigned char *)integrity,
                                   ZV_CODE(ZV_MM_INTEGRITY_INFO, 0x11),
                                   ZV_CODE(ZV_MM_INTEGRITY_INFO, 0x12));
}

static int zv_token_parse_mode_entry(zv_block *blk, zv_token_record_t *rec)
{
    if (blk->end - blk->pos < ZV_MODE_ENTRY_MIN_WINDOW) {
        ZV_LOGE("offset isn't normal(%u/%u)\n", blk->pos, blk->end);
        return ZV_CODE(ZV_MM_MODE_DB, 0x1B);
    }
    const unsigned char *head = blk->base + blk->pos;
    uint16_t index = zv_le16(head);
    if (index >= ZV_MAX_MODES) {
        ZV_LOGE("Index is invalid(%u)", index);
        return ZV_CODE(ZV_MM_MODE_DB, 0x1C);
    }
    zv_token_mode_entry_t *entry = &rec->mode_entries[index];
    memset(entry, 0, sizeof *entry);
    memcpy(entry, head, ZV_MODE_ENTRY_HEAD);
    blk->pos += ZV_MODE_ENTRY_HEAD;
    ZV_LOGW("%.160s(0x%04x)\n", entry->name, index);

    for (uint32_t i = 0; i < entry->num_of_attrs; i++) {
        if (entry->attr_size > ZV_MODE_ATTR_SIZE_MAX) {
            ZV_LOGE("Unexpected mode attr size(%u)\n", entry->attr_size);
            return ZV_CODE(ZV_MM_MODE_DB, 0x12);
        }
        int ret = zv_token_parse_elements(blk, 1, zv_mode_attr_rules, ZV_COUNT(zv_mode_attr_rules),
                                          (unsigned char *)entry, 0, ZV_CODE(ZV_MM_MODE_DB, 0x13));
        if (ret != 0)
            return ret;
    }
    return 0;
}

static int zv_token_parse_mode_db(zv_block *blk, zv_token_record_t *rec)
{
    zv_token_meta_t meta;
    int ret = zv_token_read_meta(blk, &meta);
    if (ret != 0)
        return ret;
    if (memcmp(meta.magic, "MODB", 4) != 0) {
        ZV_LOGE("mode db magic error(%02x/%02x/%02x/%02x)\n", (unsigned char)meta.magic[0],
                (unsigned char)meta.magic[1], (unsigned char)meta.magic[2],
                (unsigned char)meta.magic[3]);
        return ZV_CODE(ZV_MM_MODE_DB, 0x10);
    }
    if (meta.count > ZV_MAX_MODES) {
        ZV_LOGE("Unexpected num of mode(%u)\n", meta.count);
        return ZV_CODE(ZV_MM_MODE_DB, 0x11);
    }
    for (uint32_t i = 0; i < meta.count; i++) {
        ret = zv_token_parse_mode_entry(blk, rec);
        if (ret != 0)
            return ret;
    }
    return 0;
}

/* ---- the container --------------------------------------------------- */

/* Offset-table word at `at`, read only inside the image. */
static int zv_token_table_word(const unsigned char *image, uint32_t image_len, uint32_t at,
                               uint32_t *word)
{
    if ((uint64_t)at + 4 > image_len) {
        ZV_LOGE("offset isn't normal(%u/%u)\n", at, image_len);
        return ZV_CODE(ZV_MM_TOKEN_PARSE, 0x14);
    }
    *word = zv_le32(image + at);
    return 0;
}

static int zv_token_check_header(const unsigned char *image, uint32_t image_len,
                                 zv_token_header_t *header)
{
    static const char *const types[] = {"RMA", "RSD", "RWS", "RSS", "RJS"};
    if (image_len < 10) {
        ZV_LOGE("Token Prefix isn't matched(%02x/%02x/%02x)\n", 0u, 0u, 0u);
        return ZV_ERR_TOKEN_NO_TOKEN;
    }
    memcpy(header->prefix, image, 10);
    if (memcmp(image, "ENG", 3) != 0) {
        ZV_LOGE("Token Prefix isn't matched(%02x/%02x/%02x)\n", image[0], image[1], image[2]);
        return ZV_ERR_TOKEN_NO_TOKEN;
    }
    bool known = false;
    for (size_t i = 0; i < ZV_COUNT(types); i++)
        known = known || memcmp(image + 3, types[i], 3) == 0;
    if (!known) {
        ZV_LOGE("This token type isn't support(%02x/%02x/%02x)\n", image[3], image[4], image[5]);
        return ZV_CODE(ZV_MM_TOKEN_PARSE, 0x11);
    }
    if (memcmp(image + 6, "0002", 4) != 0) {
        ZV_LOGE("Token version isn't matched(%02x/%02x/%02x/%02x)\n", image[6], image[7], image[8],
                image[9]);
        return ZV_CODE(ZV_MM_TOKEN_PARSE, 0x12);
    }
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t word = 0;
        int ret = zv_token_table_word(image, image_len, 14 + 4 * i, &word);
        if (ret != 0)
            return ret;
        if (word > ZV_TOKEN_SIZE) {
            ZV_LOGE("[%u] offset isn't normal(%u)\n", i, word);
            return ZV_CODE(ZV_MM_TOKEN_PARSE, 0x14);
        }
    }
    return 0;
}

/* Reads the table words that follow the device offsets into the header. */
static int zv_token_read_table(const unsigned char *image, uint32_t image_len, uint16_t devices,
                               zv_token_header_t *header)
{
    uint32_t *const after_devices[] = {&header->issuer, &header->mode_info, &header->validity,
                                       &header->integrity, &header->mode_db, &header->group_db};
    for (uint32_t i = 0; i < devices; i++) {
        int ret = zv_token_table_word(image, image_len, 18 + 4 * i, &header->devices[i]);
        if (ret != 0)
            return ret;
    }
    uint32_t at = 18 + 4u * devices;
    for (size_t i = 0; i < ZV_COUNT(after_devices); i++, at += 4) {
        int ret = zv_token_table_word(image, image_len, at, after_devices[i]);
        if (ret != 0)
            return ret;
    }
    return 0;
}

int zv_token_parse(const unsigned char *image, uint32_t image_len, zv_token_record_t *rec,
                   zv_token_header_t *header)
{
    ZV_NULL_TEST(ZV_MM_TOKEN_PARSE, image, rec, header);
    int ret = zv_token_check_header(image, image_len, header);
    if (ret != 0)
        return ret;

    header->token_info = zv_le32(image + 14);
    uint32_t parse_end = zv_token_parse_end(header->token_info, image_len);
    zv_block blk = zv_token_open_block(image, parse_end, header->token_info);
    ret = zv_token_parse_token_info(&blk, rec);
    if (ret != 0) {
        ZV_LOGE("Failed to parse token info(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    ret = zv_token_read_table(image, image_len, rec->num_of_devices, header);
    if (ret != 0)
        return ret;

    for (uint32_t i = 0; i < rec->num_of_devices; i++) {
        blk = zv_token_open_block(image, parse_end, header->devices[i]);
        ret = zv_token_parse_device_info(&blk, &rec->devices[i]);
        if (ret != 0) {
            ZV_LOGE("Failed to parse device info(0x%08x)\n", (unsigned)ret);
            return ret;
        }
    }
    blk = zv_token_open_block(image, parse_end, header->issuer);
    ret = zv_token_parse_issuer_info(&blk, rec);
    if (ret != 0) {
        ZV_LOGE("Failed to parse issuer info(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    blk = zv_token_open_block(image, parse_end, header->mode_info);
    ret = zv_token_parse_mode_info(&blk, rec);
    if (ret != 0) {
        ZV_LOGE("Failed to parse mode info(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    blk = zv_token_open_block(image, parse_end, header->validity);
    ret = zv_token_parse_validity_info(&blk, rec);
    if (ret != 0) {
        ZV_LOGE("Failed to parse validity info(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    ret = zv_token_parse_integrity_info(&rec->integrity, header, image, image_len);
    if (ret != 0) {
        ZV_LOGE("Failed to parse integrity info(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    blk = zv_token_open_block(image, parse_end, header->mode_db);
    ret = zv_token_parse_mode_db(&blk, rec);
    if (ret != 0) {
        ZV_LOGE("Failed to parse mode db(0x%08x)\n", (unsigned)ret);
        return ret;
    }
    if ((uint64_t)header->group_db + 4 > parse_end || memcmp(image + header->group_db, "GRDB", 4) != 0) {
        ZV_LOGE("group_db_info parse error\n");
        return ZV_CODE(ZV_MM_TOKEN_PARSE, 0x13);
    }
    return 0;
}
