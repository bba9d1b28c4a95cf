/*
 * Workers of the e-token text commands: install of the token the token
 * service returned, recovery (refused), offline delete and information.
 */
#ifndef ZV_ETOKEN_H
#define ZV_ETOKEN_H

#include "zv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

int zv_qte_install_token_v1(zv_context_t *context);
int zv_qte_recovery_esi_v1(zv_context_t *context);
int zv_qte_delete_token_offline(zv_context_t *context);
int zv_qte_get_info(zv_context_t *context);

#ifdef __cplusplus
}
#endif

#endif
