// Crash reporter.
#pragma once

void qf_debug_init(void);
