// The library's one door to the operating system.
//
// Everything that starts a program, waits, loads a module or asks the kernel about an
// interface goes through the table `wifi_sys`, so tests can script the shell and the
// clock. Fixed watch paths resolve under the emulated root with wifi_sys_path.
//
// The caller may end its thread by cancellation in the middle of a call. Every step
// whose cancellation points would split two changes that belong together (a log line
// and its stream, a program's start and its record) runs with cancellation held off by
// wifi_sys_cancel_hold; the library's pauses and the waits for a shell command stay
// cancellable, and a cancelled command wait ends and reaps the shell.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define WIFI_PATH_MAX 512
#define WIFI_CMD_MAX 2048

#define WIFI_LOG_INFO 0x112
#define WIFI_LOG_ERR 0x113

struct wifi_sys_ops {
    // Runs cmd as `sh -c cmd` with the platform shell and waits; the wait status, or
    // -1 when the shell cannot be started. A cancelled wait kills and reaps the shell.
    int (*run)(const char *cmd);
    // Starts argv[0] without a shell and without waiting; standard output and error
    // are appended to out_path when it is not NULL. The child's pid, or -1.
    pid_t (*spawn)(char *const argv[], const char *out_path);
    // Ends a child started by spawn (SIGTERM, then SIGKILL) and reaps it; 0 or -1.
    int (*stop)(pid_t pid);
    void (*sleep_ms)(unsigned ms);
    int (*finit_module)(int fd, const char *params, int flags);
    int (*socket)(int domain, int type, int protocol);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
    void (*sync)(void);
    // Seeds the generator with the time of day in microseconds and draws one value.
    int (*random)(void);
};

extern const wifi_sys_ops *wifi_sys;

// Replaces the table (tests); NULL restores the real one.
void wifi_sys_set_ops(const wifi_sys_ops *ops);
extern const wifi_sys_ops wifi_sys_real;

// Holds off cancellation of the calling thread; the state before, which
// wifi_sys_cancel_restore puts back (a pending request then acts at the next
// cancellation point).
int wifi_sys_cancel_hold(void);
void wifi_sys_cancel_restore(int old);

// Host path of a fixed watch path. When it cannot be resolved the result names a path
// under /dev/null, which no open or command can reach.
const char *wifi_sys_path(const char *fixed, char out[WIFI_PATH_MAX]);

// Formats a command into out[cap]; -1 (and an empty text) when it does not fit, so a
// cut command is never run.
int wifi_sys_fmt(char *out, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Runs a command formatted like wifi_sys_fmt; -1 when it does not fit or the shell
// cannot be started.
int wifi_sys_runf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
