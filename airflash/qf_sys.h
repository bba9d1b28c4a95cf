// System thread and battery gate.
#pragma once

#include "qf_core.h"

// 0 when start-up may go on (the system thread runs), -1 when it must end.
int qf_sys_init(qf_op_mode mode, const char *cause);
