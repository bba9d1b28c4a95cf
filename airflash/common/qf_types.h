// Types the service's layers share: the operating mode and the connection mode.
// A leaf: it includes nothing, so the screen and the system thread need not see the
// main loop to name a mode.
#pragma once

// Operating mode.
typedef int qf_op_mode;
#define QF_OP_DOWNLOAD 0
#define QF_OP_UPLOAD   2

// Connection mode.
#define QF_CONN_WPS    0
#define QF_CONN_SOFTAP 1
