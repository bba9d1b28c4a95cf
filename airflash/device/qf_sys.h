// System thread and battery gate.
#pragma once

#include "qf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QF_SYS_BATTERY_NODE "/sys/class/power_supply/battery/capacity"
#define QF_SYS_BATTERY_MIN 30       // a level below this is low
#define QF_SYS_PARAM_DN_ERR 16      // boot-parameter byte: a download was interrupted

// 0 when start-up may go on (the system thread runs), -1 when it must end.
int qf_sys_init(qf_op_mode mode, const char *cause);

// Thread entry; the argument is the operating mode by value ((void *)(intptr_t)mode).
// Never returns.
void *qf_sys_main(void *mode);

// The sleeps and the file-system flush of this module go through one table, so a
// test can run the 30 s gate and the 5 s refresh in no time. NULL restores the
// real ones (qf_util_msleep and sync).
struct qf_sys_ops {
    void (*msleep)(unsigned int ms);
    void (*flush)(void);
};
void qf_sys_set_ops(const struct qf_sys_ops *ops);

#ifdef __cplusplus
}
#endif
