// Crash reporter.
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

void qf_debug_init(void);

// Names of a signal and of its code, by the signal number and code of the
// information record; "?" when unknown. The texts are static (safe in a handler).
const char *get_signame(const siginfo_t *info);
const char *get_sigcode(const siginfo_t *info);

#ifdef __cplusplus
}
#endif
