// Weak stand-ins for modules that are not built yet. Each one is the thinnest
// behaviour that lets the service start, connect and serve the handshake; a
// module's own source file replaces its stand-ins (delete them there too).
#include "cd_smp.h"
#include "qf_cm.h"
#include "qf_core.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_sec.h"
#include "qf_sig.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include <stdlib.h>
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
// Registration fails, which puts the file transfer on its direct path; the flash stage
// lends its one slot to the main thread for that path.
#define QF_STUB_SLOT_SIZE 0x1E00000u
#define QF_STUB_NOT_REGISTERED 13
static unsigned char *g_stub_slot;
static bool g_stub_slot_taken;

QF_WEAK int parallel_download_init(void)
{
    qf_tarq_get_session()->fallback_mode = 1;
    return QF_STUB_NOT_REGISTERED;
}
QF_WEAK int qf_notify_download_complete(void) { return 0; }
QF_WEAK int compressed_download_init(void)
{
    qf_tarq_get_session()->fallback_mode = 1;
    return QF_STUB_NOT_REGISTERED;
}
QF_WEAK int cd_notify_download_complete(void) { return 0; }
QF_WEAK void *cd_get_new_buffer(void) { return NULL; }
QF_WEAK int cd_release_buffer(void *) { return 7; }
QF_WEAK int send_to_compressed_download(const char *, void *, uint32_t, int, int, uint32_t)
{
    return -1;
}
QF_WEAK void *qf_get_new_buffer(void)
{
    if (g_stub_slot == NULL)
        g_stub_slot = (unsigned char *)malloc(QF_STUB_SLOT_SIZE);
    if (g_stub_slot == NULL || g_stub_slot_taken)
        return NULL;
    g_stub_slot_taken = true;
    return g_stub_slot;
}
QF_WEAK int qf_release_buffer(void *buffer)
{
    if (buffer == NULL || buffer != g_stub_slot || !g_stub_slot_taken)
        return 7;
    g_stub_slot_taken = false;
    return 0;
}
