/*
 * Engineering-mode text commands ("AT+VELMORAS=" lines): command codes,
 * the parameter parser and the command handler that answers them.
 */
#ifndef ZV_QTE_H
#define ZV_QTE_H

#include <stdint.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request codes of the text commands, set by zv_qte_get_command_type. */
#define ZV_CMD_SET_PRIORITY_TIME 0xC011
#define ZV_CMD_GET_PRIORITY_TIME 0xC012
#define ZV_CMD_SUPPORT_QTE_V1 0xC01A
#define ZV_CMD_GET_MODES_QTE_V1 0xC01B
#define ZV_CMD_REQ_TOKEN_QTE_V1 0xC01C
#define ZV_CMD_REQ_RECOVERY_QTE_V1 0xC01D
#define ZV_CMD_DELETE_TOKEN_QTE_V1 0xC01E
#define ZV_CMD_INSTALL_TOKEN_QTE_V1 0xC01F
#define ZV_CMD_RECOVERY_QTE_V1 0xC020
#define ZV_CMD_GET_INFO_QTE_V1 0xC024

/* Parameter types of zv_qte_init. */
enum {
    ZV_QTE_TYPE_TOKEN_REQUEST = 1,
    ZV_QTE_TYPE_DELETE_REQUEST = 2,
    ZV_QTE_TYPE_INSTALL = 3,
    ZV_QTE_TYPE_RECOVERY_REQUEST = 4,
    ZV_QTE_TYPE_RECOVERY = 5
};

int zv_qte_get_command_type(zv_context_t *context);
/* Runs the text command in the context's message field and leaves its
 * answer there with result flag 0x1; always 0. */
int zv_qte_command(zv_context_t *context);
int zv_qte_init(int type, char *text);
void zv_qte_release_params(void);

#ifdef __cplusplus
}
#endif

#endif
