// Where the watch's fixed paths live on this host.
//
// Every fixed path of the system (/dev/block/..., /sys/..., /efs/..., /system/bin/...)
// goes through plat_path(). On the watch the path is used as it is; on this host it
// resolves under the directory named by AIRFLASH_ROOT, so nothing ever reaches the
// machine's own devices, routes or processes.
#pragma once

#include <stddef.h>

#define PLAT_PATH_MAX 512

// Copies the host path of `fixed` (an absolute watch path) into out[cap].
// Returns 0, or -1 when AIRFLASH_ROOT is unset or the result does not fit.
int plat_path(const char *fixed, char *out, size_t cap);

// The emulated root, or NULL when AIRFLASH_ROOT is unset or empty.
const char *plat_root(void);

// For programs: prints "<prog>: AIRFLASH_ROOT is not set ..." to stderr and returns -1
// when the root is missing; 0 otherwise. Called before anything is touched.
int plat_require_root(const char *prog);
