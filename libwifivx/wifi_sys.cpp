// The real operating-system table of the library: the platform shell run the way the
// platform's system() runs it, programs started without a shell, pauses, module
// loading and interface ioctls. Tests replace the table with wifi_sys_set_ops.
// A start (fork, exec report, pipe closed) is never split by cancellation; a cancelled
// wait for a shell command kills the shell and reaps it, so no child is left behind.
#include "wifi_sys.h"

#include <platform/plat_module.h>
#include <platform/plat_path.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// How long stop gives a child to end on SIGTERM before it is killed.
#define SYS_STOP_POLLS 50
#define SYS_STOP_POLL_MS 100

static void sys_sleep_ms(unsigned ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static pid_t sys_wait(pid_t pid, int *status, int flags)
{
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Forks and execs argv[0]. The child reports a failed exec through a close-on-exec
// pipe, so the parent can tell "could not be started" from "ran and failed".
// out_path, if given, receives the child's standard output and error (appended).
// Runs with cancellation held off: the child and the pipe are always accounted for.
static pid_t sys_start_held(const char *path, char *const argv[], const char *out_path)
{
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pfd[0]);
        if (out_path != NULL) {
            int fd = open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2)
                    close(fd);
            }
        }
        execv(path, argv);
        int err = errno;
        ssize_t ignored = write(pfd[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    close(pfd[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(pfd[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(pfd[0]);
    if (n > 0) {
        sys_wait(pid, NULL, 0);
        errno = err;
        return -1;
    }
    return pid;
}

static pid_t sys_start(const char *path, char *const argv[], const char *out_path)
{
    int held = wifi_sys_cancel_hold();
    pid_t pid = sys_start_held(path, argv, out_path);
    int err = errno;
    wifi_sys_cancel_restore(held);
    errno = err;
    return pid;
}

// Clean-up of a cancelled command wait.
static void sys_end_shell(void *arg)
{
    pid_t pid = *(const pid_t *)arg;
    kill(pid, SIGKILL);
    sys_wait(pid, NULL, 0);
}

static int sys_run(const char *cmd)
{
    char sh[WIFI_PATH_MAX];
    wifi_sys_path("/system/bin/sh", sh);
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)cmd, NULL};
    pid_t pid = sys_start(sh, argv, NULL);
    if (pid < 0)
        return -1;
    int status = 0;
    pid_t waited;
    pthread_cleanup_push(sys_end_shell, &pid);
    waited = sys_wait(pid, &status, 0);
    pthread_cleanup_pop(0);
    return waited < 0 ? -1 : status;
}

static pid_t sys_spawn(char *const argv[], const char *out_path)
{
    return sys_start(argv[0], argv, out_path);
}

static int sys_stop(pid_t pid)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    for (int i = 0; i < SYS_STOP_POLLS; i++) {
        pid_t r = sys_wait(pid, NULL, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return 0;
        sys_sleep_ms(SYS_STOP_POLL_MS);
    }
    kill(pid, SIGKILL);
    return sys_wait(pid, NULL, 0) == pid ? 0 : -1;
}

static int sys_finit_module(int fd, const char *params, int flags)
{
    return plat_finit_module(fd, params, flags);
}

static int sys_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

static int sys_random(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    srand((unsigned)((unsigned long long)tv.tv_sec * 1000000ULL + (unsigned long long)tv.tv_usec));
    return rand();
}

const wifi_sys_ops wifi_sys_real = {
    sys_run, sys_spawn, sys_stop, sys_sleep_ms, sys_finit_module, socket, sys_ioctl, close, sync, sys_random,
};

const wifi_sys_ops *wifi_sys = &wifi_sys_real;

void wifi_sys_set_ops(const wifi_sys_ops *ops)
{
    wifi_sys = ops != NULL ? ops : &wifi_sys_real;
}

int wifi_sys_cancel_hold(void)
{
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

void wifi_sys_cancel_restore(int old)
{
    int ignored;
    pthread_setcancelstate(old, &ignored);
}

const char *wifi_sys_path(const char *fixed, char out[WIFI_PATH_MAX])
{
    if (plat_path(fixed, out, WIFI_PATH_MAX) != 0)
        snprintf(out, WIFI_PATH_MAX, "/dev/null/unresolved");
    return out;
}

static int sys_vfmt(char *out, size_t cap, const char *fmt, va_list ap)
{
    int n = vsnprintf(out, cap, fmt, ap);
    if (n < 0 || (size_t)n >= cap) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int wifi_sys_fmt(char *out, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = sys_vfmt(out, cap, fmt, ap);
    va_end(ap);
    return r;
}

int wifi_sys_runf(const char *fmt, ...)
{
    char cmd[WIFI_CMD_MAX];
    va_list ap;
    va_start(ap, fmt);
    int r = sys_vfmt(cmd, sizeof(cmd), fmt, ap);
    va_end(ap);
    if (r != 0)
        return -1;
    return wifi_sys->run(cmd);
}
