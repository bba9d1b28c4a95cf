/*
 * Client check: a mode's extension text in the token may restrict the mode
 * to named client programs with uid and signature rules.
 */
#ifndef ZV_CLIENT_H
#define ZV_CLIENT_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_CLIENT_VERIFY 0x52
#define ZV_MM_GET_FROM_EXTENSION 0x53

#define ZV_EXT_ENTRY_SIZE 513      /* a type entry text and its terminator */

#pragma pack(push, 1)
typedef struct zv_ext_header {
    char magic[16];
    char version[2];
    uint32_t count;
} zv_ext_header_t;
#pragma pack(pop)

/* Finds the entry of `type` ("client") in mode `mode`'s extension. */
int zv_get_from_extension(const char *type, unsigned mode, const zv_token_record_t *record,
                          zv_ext_header_t *header, char *entry);
/* 0 when the context's client may use its first requested mode. */
int zv_client_verify(zv_context_t *context, const zv_token_record_t *record);

#ifdef __cplusplus
}
#endif

#endif
