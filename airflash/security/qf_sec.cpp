// Device security state.
//
// The bootloader publishes the commercial bit, the tarq-block flag, the
// engineering-mode status, the lock state, the fused rollback count and the
// engineering-mode device id and model as boot properties. The getters read them
// anew at every call; qf_security_info keeps a copy for the token library glue.
#include "qf_sec.h"

#include "qf_log.h"
#include "qf_util.h"
#include "qf_zv.h"

#include <platform/plat_props.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QF_ZV_MODE_ENG 0
#define QF_ZV_MODE_CUST 3
#define QF_ZV_MODE_FAC 10

static struct security_info g_security;

int get_commercial_bit(void)
{
    int v = 0;
    return get_prop_int(&v, "ro.boot.commercial_bit") == 0 ? v : 0;
}

int get_tarqblock_bit(void)
{
    char v[PROPERTY_VALUE_MAX] = {0};
    if (get_prop_str(v, sizeof(v), "ro.boot.tarqblock") != 0)
        return 0;
    return strcmp(v, "true") == 0 ? 1 : 0;
}

int get_zv_status(void)
{
    char v[PROPERTY_VALUE_MAX] = {0};
    if (get_prop_str(v, sizeof(v), "ro.boot.zv.status") != 0)
        return -1;
    // The value is "0x<n>": the prefix is skipped and the rest read as decimal.
    return strlen(v) > 2 ? atoi(v + 2) : 0;
}

int get_device_lock_state(void)
{
    char v[PROPERTY_VALUE_MAX] = {0};
    if (get_prop_str(v, sizeof(v), "ro.boot.device_lock") != 0)
        return 0;
    return strncmp(v, "lock", 4) == 0 ? 1 : 0;
}

int get_rp_version(void)
{
    char v[PROPERTY_VALUE_MAX] = {0};
    if (get_prop_str(v, sizeof(v), "ro.boot.rp") != 0)
        return 0;
    return strcmp(v, "ARP") == 0 ? -1 : atoi(v);
}

int get_zv_did(char *did)
{
    if (did == NULL)
        return -1;
    return get_prop_str(did, QF_DID_SIZE, "ro.boot.zv.did");
}

struct security_info *qf_get_security_info(void)
{
    return &g_security;
}

static void qf_security_report_rp(void)
{
    g_security.rp_version = get_rp_version();
    if (g_security.rp_version < 0)
        qf_log(QF_LOG_SI, "[ZV]RP: ARP");
    else
        qf_log(QF_LOG_SI, "[ZV]RP: %d", g_security.rp_version);
    qf_log(QF_LOG_CI, "[ZV]RP: %d\n", g_security.rp_version);
}

// With status 0: which build kinds the installed token allows.
static void qf_security_report_allowance(void)
{
    int fac = qf_zv_lite_get_status(QF_ZV_MODE_FAC) == 0;
    int eng = qf_zv_lite_get_status(QF_ZV_MODE_ENG) == 0;
    int cust = qf_zv_lite_get_status(QF_ZV_MODE_CUST) == 0;
    if (!fac && !eng && !cust)
        return;
    char text[32];
    snprintf(text, sizeof(text), "[ZV] Allow %s %s %s\n", fac ? "FAC" : " ", eng ? "ENG" : " ",
             cust ? "CUST" : " ");
    qf_log(QF_LOG_SI, "%s", text);
    qf_log(QF_LOG_CI, "%s\n", text);
}

void qf_security_info(void)
{
    struct security_info *s = &g_security;
    s->commercial = get_commercial_bit();
    s->tarq_block = get_tarqblock_bit();
    s->zv_status = get_zv_status();
    s->device_lock = get_device_lock_state();
    get_zv_did(s->did);  // left as it was when absent
    get_prop_str(s->model, sizeof(s->model), "ro.boot.zv.model");

    qf_log(QF_LOG_CI, "MODEL: %s\n", s->model);
    qf_log(QF_LOG_CI, "[ZV]DID: %s\n", s->did);
    qf_log(QF_LOG_CI, "[ZV]COMMERCIAL:%d TARQ:%d\n", s->commercial, s->tarq_block);
    qf_log(QF_LOG_CI, "[ZV]LOCK:%d STATUE:%d\n", s->device_lock, s->zv_status);
    qf_log(QF_LOG_SI, "MODEL: %s", s->model);
    qf_log(QF_LOG_SI, "[ZV]DID: %s", s->did);
    qf_log(QF_LOG_SI, "[ZV]COMMERCIAL:%d TARQ:%d", s->commercial, s->tarq_block);
    qf_log(QF_LOG_SI, "[ZV]LOCK:%d STATUE:%d", s->device_lock, s->zv_status);
    qf_security_report_rp();
    if (s->zv_status == 0)
        qf_security_report_allowance();
}
