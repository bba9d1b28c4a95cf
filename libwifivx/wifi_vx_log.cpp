// The library's own diagnostics: the log stream `log_file` (/efs/recovery//wifi_vx.log,
// or standard output), the size checks that move a grown file to "<path>.old", the
// kernel-log capture into /efs/recovery//dmesg.log, and the small exported utilities
// that nothing in the system calls.
//
// The stream is shared by every call, and the caller may end its thread by cancellation
// at any point: opening the stream, writing a line and the rotation (close, move,
// reopen) each run with cancellation held off, so `log_file` never names a closed
// stream and no line is cut.
#include <wifivx/wifi_vx.h>

#include "wifi_sys.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define LOG_MSG_MAX 512
#define LOG_ROTATE_SIZE 102400
#define DMESG_ROTATE_SIZE 204800
#define DMESG_LOG "/efs/recovery//dmesg.log"
// The marker line used to be an echo command of at most 119 characters; the reason
// keeps the length that command left it.
#define DMESG_REASON_MAX (119 - (int)(sizeof("echo [wifivx: ] >> " DMESG_LOG) - 1))

FILE *log_file = NULL;

static const char *log_tag(unsigned code)
{
    switch (code & 0xF) {
    case 2: return "[I]";
    case 3: return "[E]";
    case 4: return "[C]";
    default: return "[D]";
    }
}

// Formats a message into a cleared buffer, keeping at most LOG_MSG_MAX - 1 characters.
static void log_format(char msg[LOG_MSG_MAX], const char *fmt, va_list ap)
{
    memset(msg, 0, LOG_MSG_MAX);
    vsnprintf(msg, LOG_MSG_MAX, fmt, ap);
}

// Writes one line to the stream (standard output until a file is opened).
static void log_write_line(unsigned code, const char *msg)
{
    if (log_file == NULL)
        log_file = stdout;
    char stamp[32];
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%F %T", &tm);
    const char *marker = ((code >> 4) & 0xF) == 2 ? " *" : "";
    fprintf(log_file, "%s %s %s %s", stamp, log_tag(code), marker, msg);
    fflush(log_file);
}

void wifi_vx_log(unsigned code, const char *fmt, ...)
{
    char msg[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    log_format(msg, fmt, ap);
    va_end(ap);

    int held = wifi_sys_cancel_hold();
    if ((code & 0xF00) != 0x100)
        printf("[Error] Not support (%d) log type\n", (int)(code & 0xF00));
    else
        log_write_line(code, msg);
    wifi_sys_cancel_restore(held);
}

void wifi_vx_log_title(unsigned code, const char *fmt, ...)
{
    (void)code;
    char msg[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    log_format(msg, fmt, ap);
    va_end(ap);
    for (char *p = msg; *p != '\0'; p++) {
        if (*p == '\n')
            *p = ' ';
    }
}

// Opens the log file as the stream and writes its header; on failure the stream is
// standard output with one error line.
static void log_open(const char *path)
{
    char host[WIFI_PATH_MAX];
    log_file = fopen(wifi_sys_path(path, host), "ae");
    if (log_file != NULL) {
        fprintf(log_file, "\n\n%s-----------------------------\n", "wifi_vx_util_log_init");
        fflush(log_file);
        return;
    }
    int err = errno;
    log_file = stdout;
    wifi_vx_log(WIFI_LOG_ERR, "%s: Failed to open %s: %s (%d)\n", "wifi_vx_util_log_init", path,
                strerror(err), err);
}

void wifi_vx_util_log_init(const char *path)
{
    if (log_file != NULL)
        return;
    if (strcmp(path, "stdout") == 0) {
        log_file = stdout;
        return;
    }
    int held = wifi_sys_cancel_hold();
    log_open(path);
    wifi_sys_cancel_restore(held);
}

// Size of a file, or -1 when it is missing or its status cannot be read.
static long long log_file_size(const char *host)
{
    struct stat st;
    if (stat(host, &st) != 0)
        return -1;
    return (long long)st.st_size;
}

// Closes the stream, moves the file to old and reopens it (standard output when that
// fails), then reports what failed to the new stream.
static void log_rotate(const char *host, const char *old)
{
    if (log_file != NULL) {
        fflush(log_file);
        fclose(log_file);
    }
    int rename_err = rename(host, old) != 0 ? errno : 0;
    log_file = fopen(host, "ae");
    int open_err = log_file == NULL ? errno : 0;
    if (log_file == NULL)
        log_file = stdout;

    if (rename_err != 0)
        wifi_vx_log(WIFI_LOG_ERR, "%s: Failed to rename \"%s\" -> \"%s\": %s (%d)\n",
                    "wifi_vx_util_log_check_file_size", host, old, strerror(rename_err), rename_err);
    if (open_err != 0)
        wifi_vx_log(WIFI_LOG_ERR, "%s: Failed to open %s: %s (%d)\n",
                    "wifi_vx_util_log_check_file_size", host, strerror(open_err), open_err);
}

void wifi_vx_util_log_check_file_size(const char *path)
{
    char host[WIFI_PATH_MAX], old[WIFI_PATH_MAX];
    wifi_sys_path(path, host);
    if (log_file == stdout || log_file_size(host) < LOG_ROTATE_SIZE)
        return;
    if (wifi_sys_fmt(old, sizeof(old), "%s.old", host) != 0)
        return;
    int held = wifi_sys_cancel_hold();
    log_rotate(host, old);
    wifi_sys_cancel_restore(held);
    wifi_sys->sync();
}

void wifi_vx_util_dmesg_check_file_size(const char *path)
{
    char host[WIFI_PATH_MAX], old[WIFI_PATH_MAX];
    wifi_sys_path(path, host);
    if (log_file_size(host) < DMESG_ROTATE_SIZE)
        return;
    if (wifi_sys_fmt(old, sizeof(old), "%s.old", host) != 0)
        return;
    if (rename(host, old) != 0) {
        int err = errno;
        wifi_vx_log(WIFI_LOG_ERR, "%s: Failed to rename \"%s\" -> \"%s\": %s (%d)\n",
                    "wifi_vx_util_dmesg_check_file_size", host, old, strerror(err), err);
    }
    wifi_sys->sync();
}

// Appends the marker line "[wifivx: <reason>]" that closes the kernel lines before it.
// Written here rather than by an echo command, so no reason text reaches a shell; the
// line is written whole and its stream closed, whatever cancellation asks meanwhile.
static int dmesg_write_marker(const char *host, const char *reason)
{
    int held = wifi_sys_cancel_hold();
    FILE *f = fopen(host, "ae");
    int ok = f != NULL && fprintf(f, "[wifivx: %.*s]\n", DMESG_REASON_MAX, reason) >= 0;
    if (f != NULL && fclose(f) != 0)
        ok = 0;
    wifi_sys_cancel_restore(held);
    return ok ? 0 : -1;
}

int wifi_run_dmesg(const char *reason)
{
    char dmesg[WIFI_PATH_MAX], host[WIFI_PATH_MAX];
    wifi_sys_path("/system/bin/dmesg", dmesg);
    wifi_sys_path(DMESG_LOG, host);
    int res = wifi_sys_runf("%s -T -c >> %s", dmesg, host);
    res += dmesg_write_marker(host, reason != NULL ? reason : "");
    if (res >= 0)
        wifi_vx_util_dmesg_check_file_size(DMESG_LOG);
    wifi_sys->sync();
    return 0;
}

int __txt_to_mac(const char *text, unsigned char mac[6])
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        char *end = NULL;
        unsigned long v = strtoul(p, &end, 16);
        if (end == p)
            return -1;
        mac[i] = (unsigned char)(v & 0xFF);
        p = end;
        if (i < 5) {
            if (*p == '\0')
                return -1;
            p++;
        }
    }
    wifi_vx_log(WIFI_LOG_INFO, "Converted MAC address [%02x:%02x:%02x:%02x:%02x:%02x]\n", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int __execute_file(const char *path, char *const argv[], char *const envp[])
{
    for (int i = 0; argv[i] != NULL; i++)
        printf("%s ", argv[i]);
    printf("\n");
    fflush(stdout);

    errno = 0;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(1);
    }
    waitpid(pid, NULL, WNOHANG);
    return 0;
}

int _ws_reset(void)
{
    char rm[WIFI_PATH_MAX], conf[WIFI_PATH_MAX], sock[WIFI_PATH_MAX];
    wifi_sys_path("/bin/rm", rm);
    wifi_sys_path("/vendor/etc/wpa_supplicant*", conf);
    wifi_sys_path("/var/run/wpa_supplicant/wlan0", sock);
    char *argv[] = {rm, conf, sock, NULL};
    char *envp[] = {NULL};
    return __execute_file(rm, argv, envp) < 0 ? -1 : 0;
}
