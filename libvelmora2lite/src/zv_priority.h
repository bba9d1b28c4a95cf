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
#define ZV_MM_SET_PRIORITY_TIME 0x4F
#define ZV_MM_GET_PRIORITY_TIME 0x50

/* Offset of the integrity block in the time message. */
#define ZV_TIME_MSG_INTEGRITY 67u

/* "2,2,<date>" and "1,2,0": the answer text goes into the message field;
 * 0 whenever the context is present. */
int zv_token_set_priority_time(zv_context_t *context);
int zv_token_get_priority_time(zv_context_t *context);

/* Checks the server time message of `length` bytes at `message` (the
 * context's message field) and writes its answer there. */
int zv_token_check_time_msg(char *message, uint32_t length, zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
