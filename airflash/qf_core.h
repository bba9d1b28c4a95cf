// Start-up and main loop of the service: the command line, the main-loop state
// machine over the core record (qf_core_ctx.h) and the reboot-request pipe to the
// parent process.
#pragma once

#include "qf_core_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reboot-request words written to the parent's pipe.
typedef int qf_reboot_mode;
#define QF_REBOOT_NORMAL    0  // "Reboot_normal\n" and a NUL
#define QF_REBOOT_QF_UPDATE 1  // "Reboot_qf_update\n"
#define QF_REBOOT_PLAIN     2  // "Reboot"
#define QF_REBOOT_SHUTDOWN  3  // "Shutdown\n"

// State 0 of the main loop: waits for the link, then changes to state 1 unless the
// input monitor's switch has torn that link down meanwhile (main thread only).
void qf_core_wait_for_link(void);

// Flushes the file systems and writes the request word of `mode` to fd (whole).
void qf_util_reboot(int fd, qf_reboot_mode mode);

// Start-up's threads: the input monitor (download mode) and the connection manager,
// with SIGUSR1's handler in place first and the manager's handle stored before the
// monitor may act on a press; 0, or -1 when the manager could not be started.
int qf_core_start_threads(void);

// Parses the command line into the core record: 0, or -1 after the usage line.
int qf_core_parse_args(int argc, char **argv);
// Start-up and main loop; returns only when start-up failed (the result of main).
int qf_core_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif
