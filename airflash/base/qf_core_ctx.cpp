// The main loop's record and its accessors.
//
// One record for the process. The main thread writes it; the state and the
// connection mode are also read (and the mode written once) by the power-key
// monitor, so both are accessed atomically; the manager's thread handle, which the
// monitor replaces, only under the switch lock.
#include "qf_core_ctx.h"

#include "qf_log.h"

#include <unistd.h>

static struct qf_core_ctx g_core = {
    QF_OP_DOWNLOAD, QF_STATE_WAIT_WIFI, {0}, {0}, QF_DEFAULT_PORT, -1, 0, QF_CONN_WPS, {}, {}, 0,
    PTHREAD_MUTEX_INITIALIZER,
};

static const char *const g_state_titles[] = {
    "Connect Waiting..", "Connected!!", "", "Downloading!!", "Uploading..", "Shutdown!!",
};

struct qf_core_ctx *qf_core_get_ctx(void) { return &g_core; }
unsigned int qf_core_get_state(void) { return __atomic_load_n(&g_core.state, __ATOMIC_SEQ_CST); }
qf_op_mode qf_core_get_op_mode(void) { return g_core.op_mode; }
int qf_core_get_conn_mode(void) { return __atomic_load_n(&g_core.conn_mode, __ATOMIC_SEQ_CST); }
int qf_core_get_sockfd(void) { return g_core.sockfd; }

void qf_core_set_conn_mode(int mode)
{
    __atomic_store_n(&g_core.conn_mode, mode, __ATOMIC_SEQ_CST);
}

void qf_core_set_state(unsigned int state)
{
    qf_log(QF_LOG_CI, "%s: %d -> %d\n", "qf_core_set_state", (int)g_core.state, (int)state);
    if (state < sizeof(g_state_titles) / sizeof(g_state_titles[0]))
        qf_log_title(QF_TITLE_STATE, QF_LOG_SCREEN, "%s", g_state_titles[state]);
    __atomic_store_n(&g_core.state, state, __ATOMIC_SEQ_CST);
}

void qf_core_close_socket(void)
{
    qf_log(QF_LOG_CI, "%s\n", "qf_core_close_socket");
    if (g_core.sockfd >= 0) {
        close(g_core.sockfd);
        g_core.sockfd = -1;
    }
}
