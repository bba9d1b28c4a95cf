/*
 * Text, number and Base64 helpers used by every module of the library.
 */
#ifndef ZV_UTIL_H
#define ZV_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "zv_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of this module. */
#define ZV_MM_IS_STRING_INT 0xDF
#define ZV_MM_IS_ALL_ZERO 0xF0
#define ZV_MM_STRNCASECMP 0xF1
#define ZV_MM_UPDATE_REQ_MSG 0xF9
#define ZV_MM_BASE64_DECODE 0xDB

#define ZV_ERR_BASE64_LENGTH ZV_CODE(0xDB, 0x10)   /* length not a multiple of 4 */
#define ZV_ERR_BASE64_CHAR ZV_CODE(0xDB, 0x11)     /* character outside the alphabet */
#define ZV_ERR_BASE64_SPACE ZV_CODE(0xDB, 0x12)    /* output does not fit */

ZV_EXPORT void *zv_calloc(size_t size, size_t count);
ZV_EXPORT void *zv_malloc(size_t size);
ZV_EXPORT void zv_free(void *block);

ZV_EXPORT int zv_get_digit_count(int value);
ZV_EXPORT int zv_atoi(const char *text);
ZV_EXPORT void zv_itoa_for_mode(unsigned value, char *buf);
ZV_EXPORT int zv_tolower(int c);
ZV_EXPORT void zv_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

ZV_EXPORT int zv_is_string_int(const char *text);
ZV_EXPORT int zv_is_all_zero(const void *buf, size_t length);
ZV_EXPORT int zv_strncasecmp(const char *a, const char *b, size_t n);

ZV_EXPORT void zv_hex_to_byte(const char *text, int length, unsigned char *out);
ZV_EXPORT void print_msg_hex(const char *label, const unsigned char *data, size_t length);

ZV_EXPORT void zv_remove_spaces(const char *in, char *out);
ZV_EXPORT char *zv_strtok(char *text, const char *delimiters);
ZV_EXPORT char *zv_strtok_with_null(const char *text, const char *delimiter);
ZV_EXPORT void zv_add_string(unsigned char *buf, uint32_t size, uint32_t *offset,
                             const void *data, uint32_t length);
ZV_EXPORT void zv_set_data_to_raw(const void *data, uint32_t data_length, unsigned char *buf,
                                  uint32_t size, uint32_t *offset, uint32_t length);
ZV_EXPORT void zv_get_data_from_raw(void *out, uint32_t out_size, const unsigned char *raw,
                                    uint32_t raw_size, uint32_t *offset, uint32_t length);
ZV_EXPORT void zv_update_req_msg(char *buf, uint32_t *position, const char *field,
                                 uint32_t field_length, const char *separator,
                                 uint32_t buf_size, uint32_t max_length);

/* Writes 4 * ceil(length / 3) characters, no terminator. */
ZV_EXPORT int zv_base64_encode(const unsigned char *data, char *out, size_t length);
/* Decodes the NUL-terminated text into at most out_size bytes and stores
 * their number in *out_length; refuses bad lengths, characters and padding. */
ZV_EXPORT int zv_base64_decode(const char *text, unsigned char *out, size_t out_size,
                               size_t *out_length);

#ifdef __cplusplus
}
#endif

#endif
