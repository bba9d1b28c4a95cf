/*
 * Command dispatcher: checks the caller and the device id of a command in
 * the context, loads and verifies the installed token when the command
 * needs it, and routes the command to its handler.
 */
#ifndef ZV_CMD_H
#define ZV_CMD_H

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_CMD_HANDLER 0x04
#define ZV_MM_CMD_PROCESSING 0x20
#define ZV_MM_CMD_SET_VERSION 0x76
#define ZV_MM_CMD_PRE_PROCESSING 0xEC

#define ZV_ERR_CMD_INCORRECT ZV_CODE(0x04, 0x10)     /* code without bit 14 or 15 */
#define ZV_ERR_CMD_DID_ZERO ZV_CODE(0x76, 0x10)      /* device id all zero */
#define ZV_ERR_CMD_NO_VERSION ZV_CODE(0x76, 0x11)    /* version check flag missing */
#define ZV_ERR_CMD_UNKNOWN_DID ZV_CODE(0x76, 0x13)   /* device id not "15..." or "25..." */
#define ZV_ERR_CMD_NO_TOKEN ZV_CODE(0xEC, 0x10)      /* command needs a token, none given */
#define ZV_ERR_CMD_REJECTED ZV_CODE(0x20, 0x10)      /* command number without a handler */

/* Version byte the dispatcher writes into the context. */
#define ZV_LIBRARY_VERSION 25

/* Highest command number of the table. */
#define ZV_CMD_MAX 37

/* 0 when the command's handler succeeded, else the first failure code. */
int zv_cmd_handler(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
