// Connection manager: the thread that keeps the Wi-Fi link up for the main loop. It
// brings the link up through libwifivx (WPS station or soft access point), takes the
// library's callback on its own thread and hands the result to the main loop through
// the connected flag under g_cm.mutex; when the main loop asks for a new link, the
// manager tears the old one down and brings it up again.
//
// The mode switch ends the manager with SIGUSR1. The thread runs with cancellation
// disabled and enables it only around its blocking waits (the library's bring-up and
// tear-down calls, the pause before a soft-AP attempt, the condition wait); its
// callback disables it again. SIGUSR1 turns into a deferred cancellation request, so the
// thread ends only at one of those waits: never inside the log, the screen, the
// allocator or with g_cm.mutex held (the condition wait's clean-up handler unlocks it).
// The handler is process-wide: start-up installs it before the monitor and the first
// manager start, so a SIGUSR1 that reaches a manager still starting never meets the
// default action, which would end the whole process.
#include "qf_cm.h"

#include "qf_log.h"
#include "qf_types.h"
#include "qf_util.h"

#include <wifivx/wifi_vx.h>

#include <arpa/inet.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// AddressSanitizer builds (GCC names them one way, clang the other).
#if defined(__SANITIZE_ADDRESS__)
#define QF_CM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QF_CM_ASAN 1
#endif
#endif
#ifdef QF_CM_ASAN
#include <sanitizer/asan_interface.h>
#endif

struct qf_cm_ctx {
    int mode;
    char ip[16];
    char ssid[33];
    unsigned char connected;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int wps_count;  // kept for the whole process, across manager threads
};

static struct qf_cm_ctx g_cm = {
    0, "", "", 0, PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0,
};

// SIGUSR1: ask for this thread's end at its next wait (see the top of the file).
void thread_exit_handler(int sig)
{
    (void)sig;
    pthread_cancel(pthread_self());
}

int qf_cm_install_exit_handler(void)
{
    // The handler's pthread_cancel loads the unwinder at its first use in the process,
    // which allocates: were the signal to land inside malloc, that would deadlock. One
    // backtrace here loads it outside any signal.
    void *frame[1];
    backtrace(frame, 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = thread_exit_handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGUSR1, &sa, NULL);
}

static void qf_cm_cancel_enable(void)
{
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_testcancel();
}

static void qf_cm_cancel_disable(void)
{
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

// One blocking library call during which the thread may be ended.
static int qf_cm_blocking(int (*call)(void))
{
    qf_cm_cancel_enable();
    int ret = call();
    qf_cm_cancel_disable();
    return ret;
}

static void qf_cm_unlock(void *mutex)
{
    pthread_mutex_unlock((pthread_mutex_t *)mutex);
}

// Waits while the link is handed to the main loop.
static void qf_cm_wait_while_connected(void)
{
    pthread_mutex_lock(&g_cm.mutex);
    pthread_cleanup_push(qf_cm_unlock, &g_cm.mutex);
    qf_cm_cancel_enable();
    while (g_cm.connected == 1)
        pthread_cond_wait(&g_cm.cond, &g_cm.mutex);
    qf_cm_cancel_disable();
    pthread_cleanup_pop(1);
}

static void qf_cm_connection_notify(void)
{
    qf_log(QF_LOG_CI, "%s\n", "qf_cm_connection_notify");
    pthread_mutex_lock(&g_cm.mutex);
    g_cm.connected = 1;
    pthread_cond_broadcast(&g_cm.cond);
    pthread_mutex_unlock(&g_cm.mutex);
}

// Runs on the manager thread inside wifi_connect or wifi_run_softAp.
void qf_cm_connection_changed_cb(int state, wifi_connection_Info_t *info, void *user)
{
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    qf_log(QF_LOG_CI, "%s: State: %d, 0x%x", "qf_cm_connection_changed_cb", state,
           (unsigned int)(uintptr_t)user);
    if (state == WIFI_CONN_STATE_CONNECTED) {
        // The title line shows at most 31 characters of the SSID.
        snprintf(g_cm.ssid, sizeof(g_cm.ssid), "%.31s", info != NULL ? info->ssid : "Unknown");
        qf_log(QF_LOG_CI, "%s: SSID: %s", "qf_cm_connection_changed_cb", g_cm.ssid);
        qf_log_title(QF_TITLE_WIFI, QF_LOG_SCREEN, "[%s] %s",
                     g_cm.mode == QF_CONN_SOFTAP ? "AP" : "WPS", g_cm.ssid);
        qf_log(QF_LOG_CI, "Wait for AP connection");
    } else if (state == WIFI_CONN_STATE_COMPLETED) {
        struct in_addr addr;
        if (info == NULL) {
            qf_log(QF_LOG_CE, "%s: Err: data is NULL\n", "qf_cm_connection_changed_cb");
        } else if (inet_pton(AF_INET, info->ip, &addr) != 1) {
            // The main loop would connect to this text: a report without a usable
            // address leaves the link down, and the manager brings it up again.
            qf_log(QF_LOG_CE, "%s: Err: no address in the report [%.15s]\n",
                   "qf_cm_connection_changed_cb", info->ip);
        } else {
            qf_log(QF_LOG_CI, "IP : %s", info->ip);
            qf_log(QF_LOG_CI, "MAC: %s", info->mac);
            snprintf(g_cm.ip, sizeof(g_cm.ip), "%s", info->ip);
            qf_cm_connection_notify();
        }
    }
    pthread_setcancelstate(old, &old);
}

static void qf_cm_connect_wps(void)
{
    for (;;) {
        qf_log_title(QF_TITLE_WIFI, QF_LOG_SCREEN, "[WPS] Not connected");
        g_cm.wps_count++;
        qf_log(QF_LOG_CI, "Searching for AP...%u", (unsigned int)g_cm.wps_count);
        qf_log(QF_LOG_CI, "Run wifi connection, cnt: %d", g_cm.wps_count);
        int ret = qf_cm_blocking(wifi_connect);
        if (ret != 0) {
            qf_log(QF_LOG_CI, "Failed to run wifi connection (%d)", ret);
            continue;
        }
        qf_cm_wait_while_connected();
        qf_log(QF_LOG_CI, "%s: Run wifi disconnection, cnt: %d", "qf_cm_connect_wps",
               g_cm.wps_count);
        qf_cm_blocking(wifi_disconnect);
    }
}

static void qf_cm_pause(unsigned int ms)
{
    qf_cm_cancel_enable();
    qf_util_msleep(ms);
    qf_cm_cancel_disable();
}

static void qf_cm_setup_ap(void)
{
    qf_log(QF_LOG_CI, "%s\n", "qf_cm_setup_ap");
    for (;;) {
        qf_log_title(QF_TITLE_WIFI, QF_LOG_SCREEN, "[AP] Loading...");
        qf_cm_pause(1000);
        int ret = qf_cm_blocking(wifi_run_softAp);
        if (ret != 0) {
            qf_log(QF_LOG_CE, "%s: Failed to run soft AP: %d", "qf_cm_setup_ap", ret);
            continue;
        }
        qf_cm_wait_while_connected();
        qf_cm_blocking(wifi_stop_softAp);
    }
}

static void qf_cm_run(void *conn_mode)
{
    qf_cm_cancel_disable();
    int old;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    printids("qf_cm_main");

    g_cm.mode = __atomic_load_n((int *)conn_mode, __ATOMIC_SEQ_CST);
    memset(g_cm.ip, 0, sizeof(g_cm.ip));
    memset(g_cm.ssid, 0, sizeof(g_cm.ssid));
    pthread_mutex_lock(&g_cm.mutex);
    g_cm.connected = 0;
    pthread_mutex_unlock(&g_cm.mutex);

    if (qf_cm_install_exit_handler() != 0)
        qf_log(QF_LOG_CI, "%s: register of thread_exit_handler failed", "qf_cm_main");

    int ret = wifi_set_connection_cb(qf_cm_connection_changed_cb, NULL);
    if (ret != 0) {
        qf_log(QF_LOG_CE, "%s: Failed to set cb: %d", "qf_cm_main", ret);
        return;
    }
    if (g_cm.mode == QF_CONN_SOFTAP)
        qf_cm_setup_ap();
    else if (g_cm.mode == QF_CONN_WPS)
        qf_cm_connect_wps();
    qf_log(QF_LOG_CE, "%s: Connection manager exit with: %d", "qf_cm_main", 0);
}

#ifdef QF_CM_ASAN
// The end by SIGUSR1 is a cancellation unwind, which drops the frames below
// qf_cm_main without their epilogues. AddressSanitizer's marks of their redzones would
// stay on the stack, where the thread's own exit runs next and is taken for an
// overflow: the clean-up of the outermost frame clears the marks below it.
static void qf_cm_stack_dropped(void *stack_low)
{
    char here;
    if (stack_low != NULL)
        __asan_unpoison_memory_region(stack_low, (size_t)(&here - (char *)stack_low));
}

void *qf_cm_main(void *conn_mode)
{
    void *stack_low = NULL;
    size_t stack_size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &stack_low, &stack_size);
        pthread_attr_destroy(&attr);
    }
    pthread_cleanup_push(qf_cm_stack_dropped, stack_low);
    qf_cm_run(conn_mode);
    pthread_cleanup_pop(0);
    return NULL;
}
#else
void *qf_cm_main(void *conn_mode)
{
    qf_cm_run(conn_mode);
    return NULL;
}
#endif

int qf_cm_wait_for_setup(void)
{
    pthread_mutex_lock(&g_cm.mutex);
    g_cm.connected = 0;
    pthread_cond_broadcast(&g_cm.cond);
    while (g_cm.connected == 0)
        pthread_cond_wait(&g_cm.cond, &g_cm.mutex);
    int connected = g_cm.connected;
    pthread_mutex_unlock(&g_cm.mutex);
    qf_log(QF_LOG_CI, "%s: %s\n", "qf_cm_wait_for_setup", connected ? "Connected" : "Not connected");
    return connected - 1;
}

int qf_cm_is_connected(void)
{
    pthread_mutex_lock(&g_cm.mutex);
    int connected = g_cm.connected == 1;
    pthread_mutex_unlock(&g_cm.mutex);
    return connected;
}

void qf_cm_clear_connected(void)
{
    pthread_mutex_lock(&g_cm.mutex);
    g_cm.connected = 0;
    pthread_mutex_unlock(&g_cm.mutex);
}

char *qf_cm_get_ip_addr(void)
{
    return g_cm.ip;
}

void qf_cm_cleanup_resource(void)
{
    if (g_cm.mode == QF_CONN_SOFTAP)
        wifi_stop_softAp();
    else
        wifi_disconnect();
}
