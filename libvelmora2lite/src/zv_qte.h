/*
 * Engineering-mode text commands ("AT+VELMORAS=" without its prefix).
 */
#ifndef ZV_QTE_H
#define ZV_QTE_H

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the text command in the context's message field and leaves its
 * answer there with result flag 0x1; always 0. */
int zv_qte_command(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
