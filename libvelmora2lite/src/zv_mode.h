/*
 * Mode queries: what the token in the context grants, as a mode list text,
 * a 256-bit bitmap, the factory-test mode names, an information line and a
 * fixed usage count.
 */
#ifndef ZV_MODE_H
#define ZV_MODE_H

#include <stdint.h>

#include "zv_log.h"
#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_GET_USAGE_COUNT 0x3A
#define ZV_MM_GET_MODE_INFORMATION 0x3B
#define ZV_MM_GET_MODE_BITS 0x3C
#define ZV_MM_GET_ONLY_MODE 0x4D
#define ZV_MM_DO_INIT_CORE 0x6C
#define ZV_MM_FT_TOKEN_MODE 0x73
#define ZV_MM_GET_INFO 0x75
#define ZV_MM_CHECK_KVTZ 0x79

#define ZV_MODE_LIST_SIZE 512      /* mode list buffer, terminator included */
#define ZV_USAGE_COUNT 99999999u
#define ZV_MODE_INIT 31

int zv_token_get_usage_count(zv_context_t *context);
/* The token's mode ids as "0_3_10" into buffer[512] (no terminator written)
 * and its length into *length. */
int zv_token_get_only_mode(zv_context_t *context, char *buffer, uint32_t *length);
int zv_token_get_mode_information(zv_context_t *context);
int zv_token_get_mode_information_for_bit(zv_context_t *context);
int zv_ft_token_mode(zv_context_t *context);
int zv_token_get_info(zv_context_t *context);
ZV_EXPORT int zv_do_init_core(zv_context_t *context);
ZV_EXPORT int zv_token_check_kvtz_tok_cond(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
