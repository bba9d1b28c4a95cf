// Power-key monitor. Owns the search of the power key's input event node and the
// one switch of the connection mode from WPS to the soft access point: two presses
// of the power key while the main loop waits for Wi-Fi end the WPS connection
// manager and start a soft-AP one. The switch acts only on a manager whose handle
// start-up stored under the switch lock (start-up holds it until then, so presses read
// earlier count, and the decision waits for the manager); the manager's SIGUSR1
// handler is in place before either thread starts.
#include "zq_input.h"

#include "qf_cm.h"
#include "qf_core_ctx.h"
#include "qf_log.h"
#include "qf_ui.h"
#include "qf_util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define ZQ_INPUT_LINE_SIZE 1024
#define ZQ_INPUT_PATH_SIZE 256
#define ZQ_INPUT_EV_KEY 1
#define ZQ_INPUT_KEY_POWER 116

// Reads lines into line[ZQ_INPUT_LINE_SIZE] until one contains needle; 0 when found.
static int zq_input_find_line(FILE *f, char *line, const char *needle)
{
    while (fgets(line, ZQ_INPUT_LINE_SIZE, f) != NULL) {
        if (strstr(line, needle) != NULL)
            return 0;
    }
    return -1;
}

// The event handler named in a "Handlers=" line, as "/dev/input/eventN".
static int zq_input_node_from_handlers(const char *line, char *path, int size)
{
    const char *event = strstr(strstr(line, "Handlers="), "event");
    if (event == NULL)
        return -1;
    size_t len = strcspn(event, " \t\r\n");
    int n = snprintf(path, (size_t)size, "/dev/input/%.*s", (int)len, event);
    return (n < 0 || n >= size) ? -1 : 0;
}

int zq_input_get_event_name(char *path, int size)
{
    char line[ZQ_INPUT_LINE_SIZE];
    int ret = -1;

    FILE *f = qf_util_open_watch_file(ZQ_INPUT_DEVICES);
    if (f == NULL) {
        qf_log(QF_LOG_CE, "%s: Failed to open %s: %s\n", "zq_input_get_event_name", ZQ_INPUT_DEVICES,
               strerror(errno));
        return -1;
    }
    if (fgets(line, sizeof(line), f) == NULL) {
        qf_log(QF_LOG_CE, "%s: Failed to read %s\n", "zq_input_get_event_name", ZQ_INPUT_DEVICES);
        goto out;
    }
    if (strstr(line, "power-keys") == NULL && zq_input_find_line(f, line, "power-keys") != 0) {
        rewind(f);
        if (zq_input_find_line(f, line, "gpio-keys") != 0) {
            qf_log(QF_LOG_CE, "%s: not found input dev\n", "zq_input_get_event_name");
            goto out;
        }
    }
    if (strstr(line, "Handlers=") == NULL && zq_input_find_line(f, line, "Handlers=") != 0) {
        qf_log(QF_LOG_CE, "%s: not found Handlers\n", "zq_input_get_event_name");
        goto out;
    }
    ret = zq_input_node_from_handlers(line, path, size);
out:
    fclose(f);
    if (ret == 0)
        qf_log(QF_LOG_CI, "%s: event_node: [%s]\n", "zq_input_monitor", path);
    return ret;
}

// Ends the WPS connection manager and starts a soft-AP one in its place. A link the
// old manager reported is forgotten with it, so the main loop waits for the new one.
static void zq_input_switch_mode(struct qf_core_ctx *core)
{
    qf_ui_log_clear();
    qf_log_title(QF_TITLE_WIFI, QF_LOG_SCREEN, "Connection MODE Change");
    // The manager's SIGUSR1 handler ends that thread; it holds no lock when it does.
    pthread_kill(core->cm_thread, SIGUSR1);
    pthread_join(core->cm_thread, NULL);
    qf_cm_clear_connected();
    qf_cm_cleanup_resource();
    qf_core_set_conn_mode(QF_CONN_SOFTAP);
    core->cm_started = pthread_create(&core->cm_thread, NULL, qf_cm_main, &core->conn_mode) == 0;
    if (!core->cm_started)
        qf_log(QF_LOG_CE, "%s: Failed to create connection_manager\n", "zq_input_monitor");
}

// Under the switch lock. Without a started manager there is no thread to signal.
static int zq_input_may_switch(const struct qf_core_ctx *core, int presses)
{
    return presses >= ZQ_INPUT_NEEDED_PRESSES && core->cm_started &&
           qf_core_get_state() == QF_STATE_WAIT_WIFI && qf_core_get_conn_mode() == QF_CONN_WPS;
}

// The decision and the switch under the core record's switch lock: the main loop
// cannot leave state 0 between them. 1 when it switched.
static int zq_input_switch_if_waiting(struct qf_core_ctx *core, int presses)
{
    pthread_mutex_lock(&core->switch_lock);
    int may = zq_input_may_switch(core, presses);
    if (may)
        zq_input_switch_mode(core);
    pthread_mutex_unlock(&core->switch_lock);
    return may;
}

void *zq_input_monitor(void *arg)
{
    struct qf_core_ctx *core = (struct qf_core_ctx *)arg;
    char node[ZQ_INPUT_PATH_SIZE];
    int presses = 0;

    printids("zq_input_monitor");
    if (zq_input_get_event_name(node, sizeof(node)) != 0) {
        qf_log(QF_LOG_CE, "%s: Failed to get input event path\n", "zq_input_monitor");
        return NULL;
    }
    int fd = qf_util_open_watch_path(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qf_log(QF_LOG_CE, "%s: Failed to open: %s\n", "zq_input_monitor", node);
        return NULL;
    }

    struct input_event ev;
    while (read(fd, &ev, sizeof(ev)) == (ssize_t)sizeof(ev)) {
        if (ev.type != ZQ_INPUT_EV_KEY || ev.code != ZQ_INPUT_KEY_POWER)
            continue;
        if (ev.value != 0) {
            presses++;
            qf_log(QF_LOG_CI, "%s: key pressed %d/%d\n", "zq_input_monitor", presses, ZQ_INPUT_NEEDED_PRESSES);
        }
        if (zq_input_switch_if_waiting(core, presses))
            break;
    }
    close(fd);
    return NULL;
}
