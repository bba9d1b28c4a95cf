/*
 * Token container: parsing of a signed token image into the token record
 * and token header record, and the token's verification for this device.
 */
#ifndef ZV_TOKEN_H
#define ZV_TOKEN_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every read of a block ends before token-information offset + this. */
#define ZV_TOKEN_PARSE_SPAN 69622u

typedef struct zv_token_meta {
    char magic[4];
    uint32_t length;
    uint32_t count;
} zv_token_meta_t;

typedef struct zv_token_element {
    uint16_t type;
    uint16_t length;
} zv_token_element_t;

#define ZV_ERR_TOKEN_NO_TOKEN ZV_CODE(0x2D, 0x10)  /* no "ENG" prefix: no token */

/* Reads a 12-byte block head / 4-byte element head at block + *position
 * when it ends at or before `end`, and advances the position past it. */
int zv_token_get_meta(const unsigned char *block, zv_token_meta_t *meta, uint32_t *position,
                      uint32_t end);
int zv_token_get_element(const unsigned char *block, zv_token_element_t *element,
                         uint32_t *position, uint32_t end);

/* Parses the image (of image_len bytes) into a zeroed token record and the
 * header record. 0 or the first failure code. */
int zv_token_parse(const unsigned char *image, uint32_t image_len, zv_token_record_t *record,
                   zv_token_header_t *header);

/* Parses the integrity block at header->integrity of `buf`, within the
 * parse end that header->token_info and buf_len give. */
int zv_token_parse_integrity_info(zv_token_integrity_t *integrity, const zv_token_header_t *header,
                                  const unsigned char *buf, uint32_t buf_len);

/* Parses and verifies the context's token for the context's device. */
int zv_token_verify_token(zv_context_t *context, zv_token_record_t *record,
                          zv_token_header_t *header);
/* 0 when the 8-digit expiry date is not earlier than the current date. */
int zv_token_check_expiration(const char *expiry, const char *current);

#ifdef __cplusplus
}
#endif

#endif
