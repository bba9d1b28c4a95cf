// Set-up shared by the fuzz targets: a scratch emulated root for AIRFLASH_ROOT (bare,
// or a whole emulated watch), removed when the fuzzer exits; the service's console
// lines sent to /dev/null (they would drown the fuzzer's own output on stderr); and a
// PC-tool side that feeds bytes into a fresh connection.
#pragma once

#include "qf_core.h"

#include <platform/plat_props.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static char fuzz_root_dir[256];

static inline void fuzz_root_remove(void)
{
    char cmd[600];
    snprintf(cmd, sizeof(cmd), "rm -rf '%s' '%s.keys'", fuzz_root_dir, fuzz_root_dir);
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", fuzz_root_dir);
}

static inline void fuzz_quiet_console(void)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// Makes the root (with dev/block) and returns its path; aborts when it cannot. The
// root is on tmpfs where there is one: every eMMC write is synced to its device, and
// on a disk that sync, not the code under test, would take most of each run.
static inline const char *fuzz_make_root(const char *target)
{
    snprintf(fuzz_root_dir, sizeof(fuzz_root_dir), "/dev/shm/%s_XXXXXX", target);
    if (mkdtemp(fuzz_root_dir) == NULL) {
        snprintf(fuzz_root_dir, sizeof(fuzz_root_dir), "/tmp/%s_XXXXXX", target);
        if (mkdtemp(fuzz_root_dir) == NULL)
            abort();
    }
    atexit(fuzz_root_remove);
    char cmd[300];
    snprintf(cmd, sizeof(cmd), "mkdir -p '%s/dev/block'", fuzz_root_dir);
    if (system(cmd) != 0)
        abort();
    setenv("AIRFLASH_ROOT", fuzz_root_dir, 1);
    fuzz_quiet_console();
    return fuzz_root_dir;
}

// A whole emulated watch (eMMC with GPT and PIT, signature node, properties).
static inline const char *fuzz_make_watch(const char *target)
{
    fuzz_make_root(target);
    char cmd[600];
    snprintf(cmd, sizeof(cmd), "'%s/tools/emulated-watch' build '%s' >/dev/null",
             AIRFLASH_SOURCE_DIR, fuzz_root_dir);
    if (system(cmd) != 0)
        abort();
    plat_prop_load();
    return fuzz_root_dir;
}

struct fuzz_tool {
    int sv[2];
    const uint8_t *data;
    size_t size;
    pthread_t thread;
};

// Plays the tool: sends the bytes, ends its side of the stream, drains the answers.
static inline void *fuzz_tool_run(void *arg)
{
    struct fuzz_tool *t = (struct fuzz_tool *)arg;
    size_t sent = 0;
    while (sent < t->size) {
        ssize_t n = send(t->sv[1], t->data + sent, t->size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    shutdown(t->sv[1], SHUT_WR);
    char sink[4096];
    while (read(t->sv[1], sink, sizeof(sink)) > 0) {
    }
    return NULL;
}

// A new connection whose peer sends data[size]; it becomes the current connection.
static inline void fuzz_tool_start(struct fuzz_tool *t, const uint8_t *data, size_t size)
{
    t->data = data;
    t->size = size;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, t->sv) != 0 ||
        pthread_create(&t->thread, NULL, fuzz_tool_run, t) != 0)
        abort();
    qf_core_get_ctx()->sockfd = t->sv[0];
}

static inline void fuzz_tool_stop(struct fuzz_tool *t)
{
    qf_core_get_ctx()->sockfd = -1;
    shutdown(t->sv[0], SHUT_RDWR);
    pthread_join(t->thread, NULL);
    close(t->sv[0]);
    close(t->sv[1]);
}
