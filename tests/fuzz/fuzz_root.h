// Set-up shared by the fuzz targets: a scratch emulated root for AIRFLASH_ROOT, removed
// when the fuzzer exits, and the service's console lines sent to /dev/null (they would
// drown the fuzzer's own output on stderr).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static char fuzz_root_dir[256];

static void fuzz_root_remove(void)
{
    char cmd[300];
    snprintf(cmd, sizeof(cmd), "rm -rf '%s'", fuzz_root_dir);
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", fuzz_root_dir);
}

// Makes the root (with dev/block) and returns its path; aborts when it cannot.
static const char *fuzz_make_root(const char *target)
{
    snprintf(fuzz_root_dir, sizeof(fuzz_root_dir), "/tmp/%s_XXXXXX", target);
    if (mkdtemp(fuzz_root_dir) == NULL)
        abort();
    atexit(fuzz_root_remove);
    char cmd[300];
    snprintf(cmd, sizeof(cmd), "mkdir -p '%s/dev/block'", fuzz_root_dir);
    if (system(cmd) != 0)
        abort();
    setenv("AIRFLASH_ROOT", fuzz_root_dir, 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return fuzz_root_dir;
}
