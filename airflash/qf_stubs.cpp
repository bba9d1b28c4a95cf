// Weak stand-ins for modules that are not built yet. Each one is the thinnest
// behaviour that lets the service start, connect and serve the handshake; a
// module's own source file replaces its stand-ins (delete them there too).
#include "cd_smp.h"
#include "qf_cm.h"
#include "qf_core.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_sec.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"
#include "qf_zv.h"

#include <string.h>

#define QF_WEAK __attribute__((weak))

// Connection manager: the link is already up.
QF_WEAK void *qf_cm_main(void *) { return NULL; }
QF_WEAK int qf_cm_wait_for_setup(void) { return 0; }
QF_WEAK char *qf_cm_get_ip_addr(void)
{
    static char none[] = "";
    return none;
}
QF_WEAK void qf_cm_cleanup_resource(void) {}

// Pipelines: not registered, nothing pending.
QF_WEAK int parallel_download_init(void) { return 0; }
QF_WEAK int qf_notify_download_complete(void) { return 0; }
QF_WEAK int compressed_download_init(void) { return 0; }
QF_WEAK int cd_notify_download_complete(void) { return 0; }

// File transfer: every part is refused.
QF_WEAK int qf_tarq_cmd_xmit(const struct tarq_cmd *)
{
    qf_tarq_send_ack(-1, -1);
    return -1;
}

// Token library glue: no library, nothing allowed, no engineering-mode reply.
QF_WEAK int get_velmora_ready(void) { return 0; }
QF_WEAK int qf_zv_cmd(char *line)
{
    if (line != NULL)
        line[strcspn(line, "\r\n")] = '\0';
    qf_log(QF_LOG_CE, "%s Failed..(%d)\n", "qf_zv_cmd", -1);
    return -1;
}
QF_WEAK int qf_zv_lite_get_status(int) { return -1; }
QF_WEAK int qf_zv_lite_install_token(const unsigned char *, unsigned int) { return -1; }
QF_WEAK int qf_zv_io(int, unsigned char *) { return -1; }

// Signer trailer and AVB footer: no trailer, no footer, no AVB partition.
struct SignerInfo;
QF_WEAK const struct SignerInfo *GetSignerInfo(const unsigned char *, uint32_t) { return NULL; }
QF_WEAK int GetSignerVer(const struct SignerInfo *) { return 0; }
QF_WEAK int get_original_image_size(const char *, const unsigned char *, uint32_t) { return -1; }
QF_WEAK int is_avb_target_partition(const char *) { return 0; }
