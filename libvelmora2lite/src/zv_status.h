/*
 * Token status and installation: whether the verified token allows the
 * requested mode, whether it may be installed, and the small accessors the
 * mode and priority-time handlers share.
 */
#ifndef ZV_STATUS_H
#define ZV_STATUS_H

#include <stddef.h>

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_MM_GET_STATUS 0x2E
#define ZV_MM_INSTALL 0x37
#define ZV_MM_IS_FROM_FAC 0x39
#define ZV_MM_GET_EXPIRY 0x51
#define ZV_MM_IS_INSTALLED 0x77
#define ZV_MM_GET_TOKEN_ID 0xE0

#define ZV_MODE_RAC 0xFF0F

#define ZV_ERR_MODE_NOT_IN_TOKEN ZV_CODE(0x2E, 0x12)
#define ZV_ERR_INSTALL_NO_KEEPING ZV_CODE(0x37, 0x10)
#define ZV_ERR_INSTALL_SINGLE_ID ZV_CODE(0x37, 0x11)
#define ZV_ERR_INSTALL_MODEL ZV_CODE(0x37, 0x12)
#define ZV_ERR_INSTALL_NONCE ZV_CODE(0x37, 0x13)
#define ZV_ERR_INSTALL_NONCE_QTE ZV_CODE(0x37, 0x14)
#define ZV_ERR_INSTALL_TYPE ZV_CODE(0x37, 0x18)
#define ZV_ERR_INSTALL_LITE_TYPE ZV_CODE(0x37, 0x19)
#define ZV_FROM_FAC ZV_CODE(0x39, 0x10)             /* a classification, not an error */

int zv_token_get_status(zv_context_t *context);
int zv_token_install(zv_context_t *context);
int zv_token_is_installed(zv_context_t *context);
/* ZV_FROM_FAC for a factory-issued certificate, else 0 or the subject
 * lookup's failure. */
int zv_token_is_from_fac(const unsigned char *certificate, size_t length);
/* Sets result flag 0x400 unless the device id ends in "11"; always 0. */
int zv_token_is_dev_device(zv_context_t *context);
int zv_token_get_token_id(zv_context_t *context);
/* Copies the 8 expiry characters, no terminator. */
int zv_token_get_expiry_date(zv_context_t *context, char *out);

#ifdef __cplusplus
}
#endif

#endif
