// Start-up and main loop of the service: the core record, the main-loop states,
// the connection socket and the reboot-request pipe to the parent process.
#pragma once

#include "qf_types.h"

#include <pthread.h>

// Main-loop states (2 is never entered).
#define QF_STATE_WAIT_WIFI 0u
#define QF_STATE_CONNECT   1u
#define QF_STATE_DOWNLOAD  3u
#define QF_STATE_UPLOAD    4u
#define QF_STATE_REBOOT    5u

#define QF_DEFAULT_PORT 13579
#define QF_IP_SIZE 16
#define QF_CAUSE_SIZE 100

// Reboot-request words written to the parent's pipe.
typedef int qf_reboot_mode;
#define QF_REBOOT_NORMAL    0  // "Reboot_normal\n" and a NUL
#define QF_REBOOT_QF_UPDATE 1  // "Reboot_qf_update\n"
#define QF_REBOOT_PLAIN     2  // "Reboot"
#define QF_REBOOT_SHUTDOWN  3  // "Shutdown\n"

// The single core record of the process.
struct qf_core_ctx {
    qf_op_mode op_mode;
    unsigned int state;          // written by the main thread only
    char ip[QF_IP_SIZE];         // PC tool address (all 15 characters of a dotted address)
    char cause[QF_CAUSE_SIZE];
    int port;
    int sockfd;                  // current connection, -1 when none
    int pip;                     // pipe to the parent process
    int conn_mode;               // QF_CONN_WPS or QF_CONN_SOFTAP
    pthread_t input_thread;      // download mode only
    pthread_t cm_thread;         // replaced when the input monitor restarts the manager
};

// The core record (for the connection manager and the input monitor).
struct qf_core_ctx *qf_core_get_ctx(void);
unsigned int qf_core_get_state(void);
qf_op_mode qf_core_get_op_mode(void);
int qf_core_get_conn_mode(void);

// Logs the change, shows it on title line 3 and stores it (main thread only).
void qf_core_set_state(unsigned int state);

int qf_core_get_sockfd(void);
void qf_core_close_socket(void);

// Flushes the file systems and writes the request word of `mode` to fd (whole).
void qf_util_reboot(int fd, qf_reboot_mode mode);

// Parses the command line into the core record: 0, or -1 after the usage line.
int qf_core_parse_args(int argc, char **argv);
// Start-up and main loop; returns only when start-up failed (the result of main).
int qf_core_main(int argc, char **argv);
