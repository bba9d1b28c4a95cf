/*
 * Legacy token-service requests: the older, unencrypted token, time and
 * recovery request messages.
 */
#ifndef ZV_LEGACY_H
#define ZV_LEGACY_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_REQUEST_TOKEN 0x45
#define ZV_MM_REQUEST_TIME 0x46
#define ZV_MM_REQUEST_RECOVERY 0x6A

/* Token request message into message[51200], its length into *length. */
int zv_request_token(char *message, uint32_t *length, uint32_t flags, const char *did,
                     zv_keeping_item_t *keeping_item, const char *imei, const char *model_name,
                     const char *otp, const char *single_id, const uint16_t *modes,
                     uint16_t mode_count, const char *date);
/* Time request message for the context's verified token. */
int zv_request_time(char *message, uint32_t *length, zv_context_t *context);
ZV_EXPORT int zv_request_recovery(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
