/*
 * Priority time and the signed time message.
 */
#ifndef ZV_PRIORITY_H
#define ZV_PRIORITY_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_CHECK_TIME_MSG 0x47

/* Checks the server time message of `length` bytes at `message` (the
 * context's message field) and writes its answer there. */
int zv_token_check_time_msg(const char *message, uint32_t length, zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
