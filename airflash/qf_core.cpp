// Start-up and main loop of the flashing service.
//
// Owns the command line, the main-loop state machine that waits for the Wi-Fi link,
// connects to the PC tool, runs the download or upload command loop and finally asks
// the parent to reboot, and the reboot-request pipe. The core record it fills and
// its accessors live in qf_core_ctx.cpp. All socket traffic with the tool happens on
// the main thread. Start-up keeps the power-key monitor from acting on a press before
// the connection manager it would end is in place.
#include "qf_core.h"

#include "cd_smp.h"
#include "qf_cm.h"
#include "qf_debug.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_sys.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_ui.h"
#include "qf_util.h"
#include "qf_xmit.h"
#include "qv_kmu.h"
#include "zq_input.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QF_BUILD_VERSION "CONFIG_BUILD_VERSION"
#define QF_USAGE "Usage: airflash {IPv4 Address} [Port]\n"

static struct qf_core_ctx &g_core = *qf_core_get_ctx();

// The command buffer of the current mode; lives across connections until a
// command fails or a handler ends the connection.
static char *g_cmd_buf;
static int g_cmd_size;

void qf_util_reboot(int fd, qf_reboot_mode mode)
{
    static const struct { const char *word; size_t len; } words[] = {
        {"Reboot_normal\n", 15},  // with its NUL
        {"Reboot_qf_update\n", 17},
        {"Reboot", 6},
        {"Shutdown\n", 9},
    };
    qf_log(QF_LOG_CI, "%s: mode: %d\n", "qf_util_reboot", mode);
    sync();
    if (mode < 0 || mode > QF_REBOOT_SHUTDOWN) {
        qf_log(QF_LOG_CE, "%s: Unknown reboot mode: %d\n", "qf_util_reboot", mode);
        return;
    }
    qf_util_write_all(fd, words[mode].word, words[mode].len);
}

static void qf_core_usage(void)
{
    fputs(QF_USAGE, stderr);
}

// A dotted IPv4 address of at most 15 characters.
static int qf_core_valid_ip(const char *text)
{
    struct in_addr addr;
    return strlen(text) < QF_IP_SIZE && inet_pton(AF_INET, text, &addr) == 1;
}

int qf_core_parse_args(int argc, char **argv)
{
    enum { OPT_MODE = 256, OPT_PIP };
    static const struct option options[] = {
        {"mode", required_argument, NULL, OPT_MODE},
        {"ip", required_argument, NULL, 'i'},
        {"port", required_argument, NULL, 'p'},
        {"pip", required_argument, NULL, OPT_PIP},
        {"cause", required_argument, NULL, 'c'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    int have_ip = 0;
    int ip_valid = 0;
    int ok = argc > 1;
    opterr = 0;
    optind = 0;  // full re-initialisation, so the parse can be repeated
    g_core.op_mode = QF_OP_DOWNLOAD;
    int opt;
    while (ok && (opt = getopt_long(argc, argv, "i:p:c:h", options, NULL)) != -1) {
        switch (opt) {
        case OPT_MODE:
            if (strncmp(optarg, "download", 8) == 0)
                g_core.op_mode = QF_OP_DOWNLOAD;
            else if (strncmp(optarg, "upload", 6) == 0)
                g_core.op_mode = QF_OP_UPLOAD;
            else
                g_core.op_mode = QF_OP_DOWNLOAD;
            break;
        case 'i':
            // Checked after the parse: only download mode connects to this address.
            ip_valid = qf_core_valid_ip(optarg);
            qf_util_copy_text(g_core.ip, sizeof(g_core.ip), optarg);
            have_ip = 1;
            break;
        case 'p':
            g_core.port = atoi(optarg);
            ok = g_core.port >= 1 && g_core.port <= 65535;
            break;
        case OPT_PIP:
            g_core.pip = atoi(optarg);
            break;
        case 'c':
            qf_util_copy_text(g_core.cause, QF_CAUSE_SIZE - 1, optarg);  // at most 98 characters
            break;
        default:  // "help" and every option not in the table
            ok = 0;
            break;
        }
    }
    if (ok && have_ip && !ip_valid && g_core.op_mode == QF_OP_DOWNLOAD)
        ok = 0;
    if (!ok || !have_ip) {
        qf_core_usage();
        return -1;
    }
    return 0;
}

// Releases the command buffer so that the next connection allocates a new one.
static void qf_core_release_cmd_buf(void)
{
    free(g_cmd_buf);
    g_cmd_buf = NULL;
}

static void qf_core_connect_failed(void)
{
    if (qf_core_get_conn_mode() == QF_CONN_SOFTAP)
        qf_util_msleep(1000);  // retry the connect, the access point stays up
    else
        qf_core_set_state(QF_STATE_WAIT_WIFI);  // restart the link
}

// Download mode: answers greetings until the command phase begins; 0 or -1.
static int qf_core_handshake(int sockfd)
{
    // Parts the last connection queued may still be on their way to the eMMC. The
    // greetings reach the token library and the big buffer, which the flash worker
    // uses too, so they wait until both stages are idle.
    qf_smp_wait_idle();
    int ret;
    do {
        ret = qf_init_handler_cmd(sockfd);
    } while (ret == 0);
    return ret == 1 ? 0 : -1;
}

static void qf_core_connect_to_server(void)
{
    const char *host = g_core.ip;
    if (qf_core_get_conn_mode() == QF_CONN_SOFTAP) {
        host = qf_cm_get_ip_addr();
        if (host == NULL)
            host = "";
    }
    qf_log(QF_LOG_CI, "%s: %s:%d\n", "qf_core_connect_to_server", host, g_core.port);

    int sockfd = qf_util_sock_connect(host, g_core.port);
    if (sockfd < 0) {
        qf_core_connect_failed();
        return;
    }
    qf_log(QF_LOG_CI, "Connected to %s", host);
    g_core.sockfd = sockfd;
    if (g_core.op_mode == QF_OP_DOWNLOAD && qf_core_handshake(sockfd) != 0) {
        g_core.sockfd = -1;
        close(sockfd);
        qf_core_connect_failed();
        return;
    }

    qf_log(QF_LOG_CI, "%s: Connection established\n", "qf_core_connect_to_server");
    unsigned int next;
    if (g_core.op_mode == QF_OP_UPLOAD) {
        g_cmd_size = qv_kmu_get_cmd_size();
        next = QF_STATE_UPLOAD;
    } else {
        g_cmd_size = qf_tarq_get_cmd_size();
        parallel_download_init();
        compressed_download_init();
        next = QF_STATE_DOWNLOAD;
    }
    qf_core_set_state(next);
    if (g_cmd_buf == NULL)
        g_cmd_buf = (char *)malloc((size_t)g_cmd_size);
    if (g_cmd_buf == NULL) {
        qf_log(QF_LOG_CE, "%s: failed to malloc cmd buffer\n", "qf_core_main_loop");
        qf_core_close_socket();  // the connection is abandoned
        qf_core_set_state(QF_STATE_CONNECT);
    }
}

static void qf_core_command_failed(void)
{
    qf_tarq_send_ack(-1, 0);
    qf_core_close_socket();
    // Nothing of a part or an image of the ended connection may carry over.
    if (g_core.op_mode == QF_OP_DOWNLOAD)
        qf_xmit_reset();
    qf_core_set_state(QF_STATE_CONNECT);
    qf_core_release_cmd_buf();
}

// One command of the download (tarq) or upload (kmu) loop.
static void qf_core_run_cmd(const char *name, int (*recv_fn)(void *, int),
                            int (*handle_fn)(const char *))
{
    memset(g_cmd_buf, 0, (size_t)g_cmd_size);
    int n = recv_fn(g_cmd_buf, g_cmd_size);
    if (n < 0 || n > g_cmd_size) {
        qf_log(QF_LOG_CE, "%s: Failed to recv cmd (%d > %d)\n", name, n, g_cmd_size);
        qf_core_command_failed();
        return;
    }
    int ret = handle_fn(g_cmd_buf);
    if (ret < 0) {
        qf_log(QF_LOG_CE, "%s: Failed to handle cmd\n", name);
        qf_core_command_failed();
    } else if (ret > 0) {
        qf_core_release_cmd_buf();
        qf_core_set_state(QF_STATE_REBOOT);
    }
}

static void qf_core_process_cmd(void)
{
    qf_core_run_cmd("qf_core_process_cmd", qf_util_sock_recv, qf_tarq_handle_cmd);
}

static void qv_core_process_cmd(void)
{
    qf_core_run_cmd("qv_core_process_cmd", qv_util_sock_recv, qv_kmu_handle_cmd);
}

static void qf_core_reboot(void)
{
    qf_log(QF_LOG_CI, "Rebooting...");
    qf_core_close_socket();
    qf_cm_cleanup_resource();
    qf_util_reboot(g_core.pip, g_core.op_mode == QF_OP_UPLOAD ? QF_REBOOT_NORMAL : QF_REBOOT_QF_UPDATE);
    for (;;)
        pause();  // the parent reboots the watch
}

// The input monitor may decide to switch to the soft AP just as the link comes up: the
// switch lock keeps its decision and switch apart from this change of state. A switch
// that came first ended the manager whose link woke this wait and cleared the connected
// flag; the loop then stays in state 0 and waits for the new manager's link, never
// connecting over the one being torn down.
void qf_core_wait_for_link(void)
{
    while (qf_cm_wait_for_setup() != 0) {
    }
    pthread_mutex_lock(&g_core.switch_lock);
    if (qf_cm_is_connected())
        qf_core_set_state(QF_STATE_CONNECT);
    pthread_mutex_unlock(&g_core.switch_lock);
}

static void qf_core_main_loop(void)
{
    for (;;) {
        switch (g_core.state) {
        case QF_STATE_WAIT_WIFI:
            qf_core_wait_for_link();
            break;
        case QF_STATE_CONNECT:
            qf_core_connect_to_server();
            break;
        case QF_STATE_DOWNLOAD:
            qf_core_process_cmd();
            break;
        case QF_STATE_UPLOAD:
            qv_core_process_cmd();
            break;
        case QF_STATE_REBOOT:
        default:
            qf_core_reboot();
            break;
        }
    }
}

// The input monitor starts first, but may not act on a press before the manager it
// would end can be ended: SIGUSR1's handler is installed (process-wide) before either
// thread starts, and the switch lock is held until the manager's handle is stored. A
// monitor that has counted its presses by then switches as soon as the lock is free.
int qf_core_start_threads(void)
{
    qf_cm_install_exit_handler();  // on failure each manager tries again and logs it
    pthread_mutex_lock(&g_core.switch_lock);
    if (g_core.op_mode == QF_OP_UPLOAD) {
        qf_log(QF_LOG_CI, "Airdump Mode\n");
        g_core.conn_mode = QF_CONN_SOFTAP;
    } else {
        qf_log(QF_LOG_CI, "Airflash Mode\n");
        g_core.conn_mode = QF_CONN_WPS;
        pthread_create(&g_core.input_thread, NULL, zq_input_monitor, &g_core);
    }
    g_core.cm_started = pthread_create(&g_core.cm_thread, NULL, qf_cm_main, &g_core.conn_mode) == 0;
    int started = g_core.cm_started;
    pthread_mutex_unlock(&g_core.switch_lock);
    return started ? 0 : -1;
}

static int qf_core_start_failed(int ret)
{
    qf_log(QF_LOG_CE, "%s: Exit with ret: %d\n", "main", ret);
    qf_util_reboot(g_core.pip, QF_REBOOT_NORMAL);
    return ret;
}

int qf_core_main(int argc, char **argv)
{
    if (qf_core_parse_args(argc, argv) != 0)
        return -1;
    // A dropped tool must show up at the next receive, never kill the service.
    signal(SIGPIPE, SIG_IGN);

    qf_log(QF_LOG_CI, "[%d] <airflash-tools v%s>: \"%s:%d:%d:%s\"\n", (int)getpid(), QF_BUILD_VERSION,
           g_core.ip, g_core.port, g_core.pip, g_core.cause);
    qf_debug_init();
    qf_ui_init(g_core.op_mode);
    if (qf_sys_init(g_core.op_mode, g_core.cause) != 0)
        return qf_core_start_failed(-1);

    if (qf_core_start_threads() != 0)
        return qf_core_start_failed(3);

    int ret = (g_core.op_mode == QF_OP_UPLOAD) ? qv_kmu_init() : qf_pit_init();
    if (ret != 0)
        return qf_core_start_failed(ret);

    qf_core_main_loop();
    return 0;
}
