// The main loop's record: the operating mode, the main-loop state, the PC tool's
// address, the connection socket, the parent's pipe, the connection mode and the
// thread handles, with its accessors. It needs only the log, so the utilities, the
// connection manager, the power-key monitor and the command dispatcher read it
// without depending on the main loop.
#pragma once

#include "qf_types.h"

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// Main-loop states (2 is never entered).
#define QF_STATE_WAIT_WIFI 0u
#define QF_STATE_CONNECT   1u
#define QF_STATE_DOWNLOAD  3u
#define QF_STATE_UPLOAD    4u
#define QF_STATE_REBOOT    5u

#define QF_DEFAULT_PORT 13579
#define QF_IP_SIZE 16
#define QF_CAUSE_SIZE 100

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
    // Replaced when the input monitor restarts the manager. Both written and read
    // under switch_lock; cm_started is 1 while cm_thread names a manager that was
    // started, and a switch acts only then.
    pthread_t cm_thread;
    int cm_started;
    // Held by start-up from before the input monitor starts until the manager's
    // handle is stored, by the main loop's change from state 0 to 1, and by the input
    // monitor from its decision to switch to the end of the switch: none overlap.
    pthread_mutex_t switch_lock;
};

// The core record (for the connection manager and the input monitor).
struct qf_core_ctx *qf_core_get_ctx(void);
unsigned int qf_core_get_state(void);
qf_op_mode qf_core_get_op_mode(void);
int qf_core_get_conn_mode(void);

// Logs the change, shows it on title line 3 and stores it (main thread only).
void qf_core_set_state(unsigned int state);
// The power-key monitor's switch to soft-AP mode (the only write after start-up).
void qf_core_set_conn_mode(int mode);

int qf_core_get_sockfd(void);
void qf_core_close_socket(void);

#ifdef __cplusplus
}
#endif
