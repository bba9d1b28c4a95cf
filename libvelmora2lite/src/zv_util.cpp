/*
 * zv_util: allocation wrappers, decimal and hexadecimal conversions, string
 * tests, the tokeniser that keeps empty fields, the ':'-separated request
 * message builder, Base64 and the labelled hex dump. Owns the tokeniser
 * state (one per process; callers never overlap).
 */
#include "zv_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- allocation ---------------------------------------------------- */

void *zv_calloc(size_t size, size_t count)
{
    if (size == 0 || count == 0) {
        ZV_LOGI("size * count(%u,%u) is 0\n", (unsigned)count, (unsigned)size);
        return nullptr;
    }
    if (count > SIZE_MAX / size) {
        ZV_LOGI("Failed to allocate memory(size = %u)\n", (unsigned)size);
        return nullptr;
    }
    void *block = calloc(count, size);
    if (block == nullptr)
        ZV_LOGI("Failed to allocate memory(size = %u)\n", (unsigned)(size * count));
    return block;
}

void *zv_malloc(size_t size)
{
    if (size == 0) {
        ZV_LOGI("size is 0\n");
        return nullptr;
    }
    void *block = calloc(1, size);
    if (block == nullptr)
        ZV_LOGE("Failed to allocate memory\n");
    return block;
}

void zv_free(void *block)
{
    free(block);
}

/* ---- numbers and characters ---------------------------------------- */

int zv_get_digit_count(int value)
{
    if (value < 0)
        return 0;
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        digits++;
    }
    return digits;
}

int zv_atoi(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    int negative = text[0] == '-';
    /* Accumulated unsigned: an overlong text wraps instead of overflowing. */
    uint32_t value = 0;
    for (const char *p = text; *p != '\0'; p++)
        if (*p >= '0' && *p <= '9')
            value = value * 10u + (uint32_t)(*p - '0');
    if (negative)
        value = 0u - value;
    return (int)value;
}

void zv_itoa_for_mode(unsigned value, char *buf)
{
    if (buf == nullptr) {
        ZV_LOGE("buf is null\n");
        return;
    }
    snprintf(buf, 5, "%u", value);
}

int zv_tolower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

void zv_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    if (buf == nullptr) {
        ZV_LOGE("buf is null\n");
        return;
    }
    if (fmt == nullptr) {
        ZV_LOGE("rgx is null\n");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

/* ---- tests and comparisons ----------------------------------------- */

int zv_is_string_int(const char *text)
{
    ZV_NULL_TEST(ZV_MM_IS_STRING_INT, text);
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            ZV_LOGI("%s isn't string int\n", text);
            return ZV_CODE(ZV_MM_IS_STRING_INT, 0x10);
        }
    }
    return 0;
}

int zv_is_all_zero(const void *buf, size_t length)
{
    ZV_NULL_TEST(ZV_MM_IS_ALL_ZERO, buf);
    const unsigned char *bytes = (const unsigned char *)buf;
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0)
            return ZV_CODE(ZV_MM_IS_ALL_ZERO, 0x10);
    return 0;
}

int zv_strncasecmp(const char *a, const char *b, size_t n)
{
    ZV_NULL_TEST(ZV_MM_STRNCASECMP, a, b);
    for (size_t i = 0; i < n; i++) {
        if (a[i] == '\0')
            return 0;
        int ca = zv_tolower((unsigned char)a[i]);
        int cb = zv_tolower((unsigned char)b[i]);
        if (ca != cb)
            return ca - cb;
    }
    return 0;
}

/* ---- hexadecimal ---------------------------------------------------- */

static unsigned char zv_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned char)(c - '0');
    if (c >= 'A' && c <= 'F')
        return (unsigned char)(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return (unsigned char)(c - 'a' + 10);
    return 0;
}

void zv_hex_to_byte(const char *text, int length, unsigned char *out)
{
    if (text == nullptr || out == nullptr || length <= 0)
        return;
    /* An odd length takes its low nibble from the text's terminator. */
    for (int i = 0; i < length; i += 2)
        out[i / 2] = (unsigned char)(zv_nibble(text[i]) << 4 | zv_nibble(text[i + 1]));
}

void print_msg_hex(const char *label, const unsigned char *data, size_t length)
{
    if (label == nullptr || data == nullptr)
        return;
    char line[16 * 3 + 1];
    for (size_t start = 0; start < length; start += 16) {
        size_t used = 0;
        for (size_t i = start; i < length && i < start + 16; i++)
            used += (size_t)snprintf(line + used, sizeof line - used, "%02x ", data[i]);
        line[used] = '\0';
        ZV_LOGE("%s : %s\n", label, line);
    }
}

/* ---- strings and message building ----------------------------------- */

void zv_remove_spaces(const char *in, char *out)
{
    if (in == nullptr || out == nullptr)
        return;
    char *dst = out;
    for (const char *p = in; *p != '\0'; p++)
        if (strchr("\t\n\v\f\r ", *p) == nullptr)
            *dst++ = *p;
    *dst = '\0';
}

static char *zv_strtok_save;

char *zv_strtok(char *text, const char *delimiters)
{
    return strtok_r(text, delimiters, &zv_strtok_save);
}

/* State of zv_strtok_with_null: the text being split and the last field
 * handed out, which the next call releases. */
static struct {
    const char *text;
    size_t length;
    size_t position;
    char *last_field;
} zv_tokeniser;

char *zv_strtok_with_null(const char *text, const char *delimiter)
{
    if (delimiter == nullptr)
        return nullptr;
    if (text != nullptr) {
        zv_tokeniser.text = text;
        zv_tokeniser.length = strlen(text);
        zv_tokeniser.position = 0;
    }
    free(zv_tokeniser.last_field);
    zv_tokeniser.last_field = nullptr;
    if (zv_tokeniser.text == nullptr || zv_tokeniser.position >= zv_tokeniser.length)
        return nullptr;

    const char *start = zv_tokeniser.text + zv_tokeniser.position;
    size_t rest = zv_tokeniser.length - zv_tokeniser.position;
    const char *end = (const char *)memchr(start, delimiter[0], rest);
    if (end == nullptr)
        return nullptr; /* a field counts only when a delimiter ends it */

    size_t field_length = (size_t)(end - start);
    char *field = (char *)malloc(field_length + 1);
    if (field == nullptr) {
        ZV_LOGE("Failed to allocate return value\n");
        return nullptr;
    }
    memcpy(field, start, field_length);
    field[field_length] = '\0';
    zv_tokeniser.position += field_length + 1;
    zv_tokeniser.last_field = field;
    return field;
}

void zv_add_string(unsigned char *buf, uint32_t size, uint32_t *offset, const void *data,
                   uint32_t length)
{
    if (buf == nullptr || offset == nullptr || data == nullptr)
        return;
    if (*offset > size || length > size - *offset) {
        ZV_LOGE("cannot add string (buf size(%u), offset+string size (%u) [(%u) + (%u)] \n",
                size, *offset + length, *offset, length);
        return;
    }
    memcpy(buf + *offset, data, length);
    *offset += length;
}

void zv_set_data_to_raw(const void *data, uint32_t data_length, unsigned char *buf, uint32_t size,
                        uint32_t *offset, uint32_t length)
{
    if (data_length < length) {
        ZV_LOGE("cannot set data (data size(%u), data max(%u)\n", data_length, length);
        return;
    }
    zv_add_string(buf, size, offset, data, length);
}

void zv_get_data_from_raw(void *out, uint32_t out_size, const unsigned char *raw, uint32_t raw_size,
                          uint32_t *offset, uint32_t length)
{
    if (out == nullptr || raw == nullptr || offset == nullptr)
        return;
    if (*offset > raw_size || length > raw_size - *offset) {
        ZV_LOGE("cannot get data (offset(%u), raw size(%u)\n", *offset, raw_size);
        return;
    }
    if (length > out_size) {
        ZV_LOGE("cannot get data (data size(%u), data max(%u)\n", length, out_size);
        return;
    }
    memcpy(out, raw + *offset, length);
    *offset += length;
}

static int zv_update_req_msg_checked(char *buf, uint32_t *position, const char *field,
                                     uint32_t field_length, const char *separator,
                                     uint32_t buf_size, uint32_t max_length)
{
    ZV_NULL_TEST(ZV_MM_UPDATE_REQ_MSG, buf, position, field);
    if (field_length > max_length) {
        ZV_LOGE("input buffer isn't normal(%u/%u)\n", field_length, max_length);
        return ZV_CODE(ZV_MM_UPDATE_REQ_MSG, 0x10);
    }
    /* Room for the field, its separator and the terminator. */
    uint32_t needed = field_length + (separator != nullptr ? 1u : 0u) + 1u;
    if (*position > buf_size || needed > buf_size - *position || needed < field_length) {
        ZV_LOGE("%.*s/%.*s\n", (int)(*position < buf_size ? *position : buf_size), buf,
                (int)field_length, field);
        return ZV_CODE(ZV_MM_UPDATE_REQ_MSG, 0x11);
    }
    memcpy(buf + *position, field, field_length);
    *position += field_length;
    if (separator != nullptr)
        buf[(*position)++] = separator[0];
    buf[*position] = '\0';
    return 0;
}

void zv_update_req_msg(char *buf, uint32_t *position, const char *field, uint32_t field_length,
                       const char *separator, uint32_t buf_size, uint32_t max_length)
{
    int ret = zv_update_req_msg_checked(buf, position, field, field_length, separator, buf_size,
                                        max_length);
    if (ret != 0)
        ZV_LOGE("Failed to update msg (%08x)\n", (unsigned)ret);
}

/* ---- Base64 (RFC 4648 alphabet, '=' padding) ------------------------ */

static const char zv_b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int zv_base64_encode(const unsigned char *data, char *out, size_t length)
{
    ZV_NULL_TEST(ZV_MM_BASE64_DECODE, data, out);
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        size_t left = length - i;
        uint32_t group = (uint32_t)data[i] << 16;
        if (left > 1)
            group |= (uint32_t)data[i + 1] << 8;
        if (left > 2)
            group |= data[i + 2];
        out[o++] = zv_b64_alphabet[(group >> 18) & 63];
        out[o++] = zv_b64_alphabet[(group >> 12) & 63];
        out[o++] = left > 1 ? zv_b64_alphabet[(group >> 6) & 63] : '=';
        out[o++] = left > 2 ? zv_b64_alphabet[group & 63] : '=';
    }
    return 0;
}

static int zv_b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int zv_base64_decode(const char *text, unsigned char *out, size_t out_size, size_t *out_length)
{
    ZV_NULL_TEST(ZV_MM_BASE64_DECODE, text, out, out_length);
    size_t length = strlen(text);
    if (length % 4 != 0) {
        ZV_LOGE("Unexpected base64 length(%u)\n", (unsigned)length);
        return ZV_ERR_BASE64_LENGTH;
    }
    size_t padding = 0;
    if (length > 0 && text[length - 1] == '=')
        padding = text[length - 2] == '=' ? 2 : 1;
    size_t decoded = length / 4 * 3 - padding;
    if (decoded > out_size) {
        ZV_LOGE("base64 output doesn't fit(%u/%u)\n", (unsigned)decoded, (unsigned)out_size);
        return ZV_ERR_BASE64_SPACE;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; i += 4) {
        int last_group = i + 4 == length;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; k++) {
            int v = zv_b64_value(text[i + k]);
            /* '=' only closes the last group: "x===" is never valid. */
            if (v < 0 && !(last_group && text[i + k] == '=' && k >= 4 - padding)) {
                ZV_LOGE("Unexpected base64 character at %u\n", (unsigned)(i + k));
                return ZV_ERR_BASE64_CHAR;
            }
            group = group << 6 | (uint32_t)(v < 0 ? 0 : v);
        }
        unsigned char bytes[3] = {(unsigned char)(group >> 16), (unsigned char)(group >> 8),
                                  (unsigned char)group};
        for (size_t k = 0; k < 3 && o < decoded; k++)
            out[o++] = bytes[k];
    }
    *out_length = decoded;
    return 0;
}
