/*
 * The library's common core entry: request payload in, response payload
 * out, the dispatcher in between. The three caller-facing entry points of
 * the public header are built on it.
 */
#ifndef ZV_ENTRY_H
#define ZV_ENTRY_H

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_LITE_ENTRY 0xE1
#define ZV_MM_LITE_QTE_COMMAND 0xE9
#define ZV_MM_LITE_GET_STATUS 0xEA
#define ZV_MM_LITE_INSTALL_TOKEN 0xEB

#define ZV_LITE_VERSION "30.9.05"

/* 0 when both record conversions succeeded (the command's own result is
 * then the response's status word), else the failing conversion's code or
 * 0xF0E10001. `reserved` is ignored. */
ZV_EXPORT int zv_lite_entry(const zv_request_payload_t *request, void *reserved,
                            zv_response_payload_t *response);

#ifdef __cplusplus
}
#endif

#endif
