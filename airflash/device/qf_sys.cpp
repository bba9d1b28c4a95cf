// System thread and battery gate. Owns the start-up check that refuses a download on
// a low battery unless a download was interrupted (then it waits on screen until the
// battery has charged), and the system thread that keeps title line 0 (mode and
// battery) up to date and flushes the file systems every 5 seconds.
#include "qf_sys.h"

#include "qf_log.h"
#include "qf_param.h"
#include "qf_ui.h"
#include "qf_util.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define QF_SYS_GATE_WAIT_MS 30000
#define QF_SYS_CHARGE_POLL_MS 2000
#define QF_SYS_REFRESH_MS 5000

static void qf_sys_flush(void) { sync(); }

static const struct qf_sys_ops g_sys_real_ops = {qf_util_msleep, qf_sys_flush};
static const struct qf_sys_ops *g_sys_ops = &g_sys_real_ops;

void qf_sys_set_ops(const struct qf_sys_ops *ops)
{
    g_sys_ops = ops ? ops : &g_sys_real_ops;
}

// The battery level in percent, -1 when the node cannot be read.
static int qf_sys_battery_level(void)
{
    int level = -1;
    if (qf_util_sysfs_get_int(QF_SYS_BATTERY_NODE, &level) != 0)
        return -1;
    return level;
}

// Download mode on a low battery: 0 once the battery has charged after an
// interrupted download, -1 when start-up must end.
static int qf_sys_battery_gate(int level)
{
    if (qf_ui_draw_image("qf_low_battery") < 0)
        qf_log(QF_LOG_CE, "%s: Failed to display low batt image\n", "qf_sys_init");
    qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "Low BAT: %d%%\n", level);
    qf_log(QF_LOG_SE, "Charging the BAT up to %d%%\n", QF_SYS_BATTERY_MIN);
    g_sys_ops->msleep(QF_SYS_GATE_WAIT_MS);
    if (qf_get_param_env(QF_SYS_PARAM_DN_ERR) == 0)
        return -1;
    do {
        qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "BAT:%d%% [DN_ERR]\n", level);
        g_sys_ops->msleep(QF_SYS_CHARGE_POLL_MS);
        level = qf_sys_battery_level();
    } while (level < QF_SYS_BATTERY_MIN);
    qf_ui_log_clear();
    return 0;
}

int qf_sys_init(qf_op_mode mode, const char *cause)
{
    if (mode == QF_OP_UPLOAD) {
        if (qf_ui_draw_image("qv_main") < 0)
            qf_log(QF_LOG_CE, "%s: Failed to display upload main image\n", "qf_sys_init");
    } else {
        int level = qf_sys_battery_level();
        if (level < QF_SYS_BATTERY_MIN && qf_sys_battery_gate(level) != 0)
            return -1;
        if (qf_ui_draw_image("qf_main") < 0)
            qf_log(QF_LOG_CE, "%s: Failed to display download main image\n", "qf_sys_init");
    }

    pthread_t thread;
    if (pthread_create(&thread, NULL, qf_sys_main, (void *)(intptr_t)mode) != 0) {
        qf_log(QF_LOG_CE, "%s: Failed to create sys_thread\n", "qf_sys_init");
        return -1;
    }
    pthread_detach(thread);  // runs for the life of the process
    qf_log_title(QF_TITLE_CAUSE, QF_LOG_SCREEN, "%s\n", cause ? cause : "");
    return 0;
}

void *qf_sys_main(void *arg)
{
    qf_op_mode mode = (qf_op_mode)(intptr_t)arg;
    char mode_text[15];

    printids("qf_sys_main");
    if (mode == QF_OP_DOWNLOAD)
        strcpy(mode_text, "DOWNLOAD MODE");
    else if (mode == QF_OP_UPLOAD)
        strcpy(mode_text, "UPLOAD MODE");
    else
        strcpy(mode_text, "UNKNOWN MODE");

    for (;;) {
        qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "%s [BAT:%d%%]\n", mode_text, qf_sys_battery_level());
        g_sys_ops->flush();
        g_sys_ops->msleep(QF_SYS_REFRESH_MS);
    }
    return NULL;
}
