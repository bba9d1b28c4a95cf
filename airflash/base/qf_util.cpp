// Socket, property and file utilities of the flashing service.
//
// The socket functions (except the connect) always work on the current connection's
// socket, taken from the core record; all receives block, and every send sends all of
// its data. They keep the rules by which the connection finds a dead peer (below): the
// kernel's keepalive while nothing sent is left unacknowledged, the service's own
// watch of the kernel's tries while sent data waits for the peer. Property readers
// follow the platform's "unknown" convention for absent values. Kernel files are read
// through the platform's path resolver.
#include "qf_util.h"
#include "qf_core_ctx.h"
#include "qf_log.h"

#include <platform/plat_path.h>
#include <platform/plat_props.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define QF_SEND_FLAGS (MSG_DONTROUTE | MSG_NOSIGNAL)
#define QF_PROP_ABSENT "unknown"
#define QF_PROP_ABSENT_LEN 7

// Dead-peer detection on the connection. A tool that vanished while the link was down
// never sends its reset, so the service finds a dead peer by itself:
// - Nothing sent is left unacknowledged (the service waits for a command): keepalive.
//   After QF_KEEP_IDLE s of silence the kernel probes every QF_KEEP_INTVL s and fails
//   the pending receive (ETIMEDOUT) once QF_KEEP_CNT probes in a row went unanswered,
//   20 s after the peer's last segment.
// - Sent data waits for the peer (a send waits for room, or a receive follows data the
//   peer has not acknowledged): the kernel sends no keepalive then; it retransmits, or
//   probes the peer's closed window, for about a quarter of an hour before it gives up.
//   The service watches those tries itself (qf_util_wait_peer) and shuts the connection
//   down when they have gone unanswered for too long: retransmissions for the same 20 s
//   as keepalive (a live peer acknowledges data inside its window at once), probes of a
//   closed window for QF_WINDOW_PROBE_MS. Those probes come at most 120 s apart, so one
//   lost probe is forgiven; a peer that dies while its window is closed is found 2.5
//   to 4.5 minutes later (the latter when the window was closed for long).
// No TCP_USER_TIMEOUT: the kernel bounds the probing of a closed window by it too and
// ends the connection when it elapses even while every probe is answered. A tool that
// only stopped reading answers every probe from its TCP stack, so it keeps its
// connection for as long as it stays paused.
#define QF_KEEP_IDLE 5
#define QF_KEEP_INTVL 3
#define QF_KEEP_CNT 5
#define QF_WINDOW_PROBE_MS 150000u
// How often a wait for the peer looks at the kernel's tries.
#define QF_PEER_CHECK_MS 1000

static const struct qf_util_peer_limits qf_util_service_limits = {
    QF_KEEP_IDLE, QF_KEEP_INTVL, QF_KEEP_CNT, QF_WINDOW_PROBE_MS};

// The module's state: the dead-peer limits in force (the service's, unless a test
// shortened them before it connected).
static struct qf_util_state {
    struct qf_util_peer_limits limits;
} g_util = {qf_util_service_limits};

uint32_t qf_be32toh(uint32_t v)
{
    return __builtin_bswap32(v);
}

uint64_t qf_be64toh(uint64_t v)
{
    return __builtin_bswap64(v);
}

uint16_t qf_util_get_le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t qf_util_get_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void *qf_util_malloc64(uint64_t bytes)
{
    if ((uint64_t)(size_t)bytes != bytes)
        return NULL;
    return malloc(bytes > 0 ? (size_t)bytes : 1);
}

void qf_util_put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void qf_util_write_all(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= (size_t)n;
    }
}

// Reads `name` into value[PROPERTY_VALUE_MAX]; -1 (logged) when absent.
static int qf_prop_read(const char *name, char *value)
{
    memset(value, 0, PROPERTY_VALUE_MAX);
    property_get(name, value, QF_PROP_ABSENT);
    if (strncmp(value, QF_PROP_ABSENT, QF_PROP_ABSENT_LEN) == 0) {
        qf_log(QF_LOG_CI, "Not Support write boot param (%s)\n", name);
        return -1;
    }
    return 0;
}

int qf_util_name_in(const char *name, const char *const *list, size_t count)
{
    if (name == NULL)
        return 0;
    for (size_t i = 0; i < count; i++)
        if (strcmp(name, list[i]) == 0)
            return 1;
    return 0;
}

void qf_util_copy_text(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int get_prop_str(char *dst, size_t size, const char *name)
{
    char value[PROPERTY_VALUE_MAX];
    if (dst == NULL || size == 0 || qf_prop_read(name, value) != 0)
        return -1;
    qf_util_copy_text(dst, size, value);
    return 0;
}

int get_prop_int(int *out, const char *name)
{
    char value[PROPERTY_VALUE_MAX];
    if (out == NULL || qf_prop_read(name, value) != 0)
        return -1;
    *out = atoi(value);
    return 0;
}

// Sleeps *req; a signal cuts it short and logs what remained.
static void qf_util_sleep(const struct timespec *req)
{
    struct timespec rem = {0, 0};
    if (nanosleep(req, &rem) != 0 && errno == EINTR)
        qf_log(QF_LOG_CI, "Sleep remain: %ld.%ld\n", (long)rem.tv_sec, rem.tv_nsec / 1000000L);
}

void qf_util_msleep(unsigned int ms)
{
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    qf_util_sleep(&req);
}

void qf_util_set_peer_limits(const struct qf_util_peer_limits *limits)
{
    g_util.limits = limits != NULL ? *limits : qf_util_service_limits;
}

// Keepalive on a connected socket; a failure is logged and the connection is used as
// it is.
static void qf_util_sock_keepalive(int fd)
{
    const struct { int level, name, value; } opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, g_util.limits.keep_idle_s},
        {IPPROTO_TCP, TCP_KEEPINTVL, g_util.limits.keep_intvl_s},
        {IPPROTO_TCP, TCP_KEEPCNT, g_util.limits.keep_cnt},
    };
    for (size_t i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
        if (setsockopt(fd, opts[i].level, opts[i].name, &opts[i].value, sizeof(opts[i].value)) != 0)
            qf_log(QF_LOG_CE, "%s: Failed to set socket option %d: %s (%d)\n", "qf_util_sock_connect",
                   opts[i].name, strerror(errno), errno);
    }
}

int qf_util_sock_connect(const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qf_log(QF_LOG_CE, "%s: Err: socket: %s (%d)\n", "qf_util_sock_connect", strerror(errno), errno);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (address != NULL)
        inet_pton(AF_INET, address, &sa.sin_addr);  // unparsable text leaves 0.0.0.0

    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
        qf_util_sock_keepalive(fd);
        return fd;
    }

    int err = errno;
    if (err == ECONNREFUSED) {
        // The tool is usually not listening yet; pace the caller's retries.
        struct timespec pause = {3, 0};
        qf_util_sleep(&pause);
    } else {
        qf_log(QF_LOG_CE, "Connection fail: %s (%d)\n", strerror(err), err);
    }
    close(fd);
    return -1;
}

// ---- waiting for the peer ----------------------------------------------------------

// Bytes sent on fd that the peer has not acknowledged yet (those not sent at all
// included); 0 when that cannot be told.
static int qf_util_unacked(int fd)
{
    int bytes = 0;
    if (ioctl(fd, SIOCOUTQ, &bytes) != 0)
        return 0;
    return bytes;
}

// How long the kernel's current tries on fd may go unanswered (ms): 0 when it has none
// outstanding, the keepalive total for retransmissions, the window limit for probes of
// a closed window. Only tcp_info's first bytes are read: every kernel fills them, and
// so does every emulator that copies back only an int of it.
static unsigned int qf_util_unanswered_limit(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof(info);
    memset(&info, 0, sizeof(info));
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;  // nothing to judge by: the call that follows reports the socket
    const struct qf_util_peer_limits *l = &g_util.limits;
    if (info.tcpi_retransmits > 0)
        return (unsigned int)(l->keep_idle_s + l->keep_intvl_s * l->keep_cnt) * 1000u;
    return info.tcpi_probes > 0 ? l->window_ms : 0;
}

static unsigned int qf_util_ms_since(const struct timespec *t0)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned int)((now.tv_sec - t0->tv_sec) * 1000 + (now.tv_nsec - t0->tv_nsec) / 1000000);
}

// Waits until fd has room to send (POLLOUT), or (POLLIN) until it has something to
// read or nothing sent is left unacknowledged; 0 then, and whenever fd cannot be
// watched (the call that follows reports its state). -1 with errno ETIMEDOUT once the
// kernel's tries went unanswered for their limit: the connection is then shut down, so
// that the error answer and the close that follow do not wait for the peer again.
static int qf_util_wait_peer(int fd, short events)
{
    struct timespec heard;  // when the kernel last had no try outstanding
    clock_gettime(CLOCK_MONOTONIC, &heard);
    for (;;) {
        if (events == POLLIN && qf_util_unacked(fd) == 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int ready = poll(&p, 1, QF_PEER_CHECK_MS);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return 0;
        unsigned int limit = qf_util_unanswered_limit(fd);
        unsigned int silent = qf_util_ms_since(&heard);
        if (limit == 0) {
            clock_gettime(CLOCK_MONOTONIC, &heard);
        } else if (silent >= limit) {
            qf_log(QF_LOG_CE, "%s: No answer from the peer for %u ms\n", "qf_util_wait_peer", silent);
            shutdown(fd, SHUT_RDWR);
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// recv on fd once the peer has acknowledged what was sent, or is talking.
static ssize_t qf_util_recv_watched(int fd, void *buffer, size_t size, int flags)
{
    if (qf_util_wait_peer(fd, POLLIN) != 0)
        return -1;
    return recv(fd, buffer, size, flags);
}

// Sends all of data[len] on fd; the count sent (fewer only when the connection failed
// or the peer was found dead), or -1 when none of a non-empty buffer went out.
static ssize_t qf_util_send_all(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, QF_SEND_FLAGS | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && qf_util_wait_peer(fd, POLLOUT) == 0)
            continue;
        break;
    }
    return sent > 0 || len == 0 ? (ssize_t)sent : -1;
}

// ---- the connection's primitives ---------------------------------------------------

int qf_util_recv_once(int fd, void *buffer, int size)
{
    return (int)qf_util_recv_watched(fd, buffer, size > 0 ? (size_t)size : 0, 0);
}

int qf_util_sock_recv_end(void *buffer, int size)
{
    unsigned char *buf = (unsigned char *)buffer;
    int fd = qf_core_get_sockfd();
    int total = 0;
    if (buf == NULL || size <= 0)
        return 0;
    for (;;) {
        ssize_t n = qf_util_recv_watched(fd, buf + total, (size_t)(size - total), 0);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                qf_log(QF_LOG_CE, "%s: Failed to recv: %s (%d)\n", "qf_util_sock_recv_end",
                       strerror(errno), errno);
                return -1;
            }
        } else if (n == 0) {
            return total;  // end of stream, or the buffer is full
        } else {
            total += (int)n;
        }
        if (total >= 2 && buf[total - 2] == 0x0A && buf[total - 1] == 0x00)
            return total;
    }
}

int qf_util_sock_recv(void *buffer, int count)
{
    unsigned char *buf = (unsigned char *)buffer;
    int fd = qf_core_get_sockfd();
    if (fd < 0) {
        qf_log(QF_LOG_CE, "%s: Invalid Sockfd:%d\n", "qf_util_sock_recv", fd);
        return -1;
    }
    int total = 0;
    while (total < count) {
        ssize_t n = qf_util_recv_watched(fd, buf + total, (size_t)(count - total), MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            qf_log(QF_LOG_CE, "%s: Failed to recv: %s (%d)\n", "qf_util_sock_recv", strerror(errno), errno);
            return -1;
        }
        if (n == 0)
            break;
        total += (int)n;
    }
    return total;
}

int qv_util_sock_recv(void *buffer, int size)
{
    int fd = qf_core_get_sockfd();
    uint32_t length = 0;
    ssize_t got = qf_util_recv_watched(fd, &length, sizeof(length), MSG_WAITALL);
    if (got != (ssize_t)sizeof(length)) {
        qf_log(QF_LOG_CE, "%s: Failed to recv_bytes size: %d/%d\n", "qv_util_sock_recv", (int)got, 4);
        return -1;
    }
    qf_log(QF_LOG_CI, "%s: packet Size is %d\n", "qv_util_sock_recv", (int)length);
    if (buffer == NULL || size < 0 || length > (uint32_t)size) {
        qf_log(QF_LOG_CE, "%s: frame of %u bytes does not fit %d\n", "qv_util_sock_recv", length, size);
        return -1;
    }
    got = qf_util_recv_watched(fd, buffer, length, MSG_WAITALL);
    if (got < 0)
        return -1;
    return (int)got + 4;
}

int qv_util_sock_send(const void *data, int length)
{
    int fd = qf_core_get_sockfd();
    qf_log(QF_LOG_CI, "%s: packet Size is %d\n", "qv_util_sock_send", length);
    uint32_t word = (uint32_t)length;
    ssize_t sent = qf_util_send_all(fd, &word, sizeof(word));
    if (sent < (ssize_t)sizeof(word)) {
        qf_log(QF_LOG_CE, "%s: Failed to send cmd size: %d/%d\n", "qv_util_sock_send", (int)sent, 4);
        return -1;
    }
    return (int)qf_util_send_all(fd, data, length > 0 ? (size_t)length : 0);
}

int qf_util_sock_send(const void *data, int length)
{
    return (int)qf_util_send_all(qf_core_get_sockfd(), data, length > 0 ? (size_t)length : 0);
}

int qf_util_open_watch_path(const char *path, int flags)
{
    char host[PLAT_PATH_MAX];
    if (path == NULL || plat_path(path, host, sizeof(host)) != 0)
        return -1;
    return open(host, flags);
}

FILE *qf_util_open_watch_file(const char *path)
{
    char host[PLAT_PATH_MAX];
    if (path == NULL || plat_path(path, host, sizeof(host)) != 0)
        return NULL;
    return fopen(host, "r");
}

int qf_util_sysfs_get_string(const char *path, char *buffer, int length)
{
    if (buffer == NULL || length <= 0)
        return -1;
    FILE *f = qf_util_open_watch_file(path);
    if (f == NULL)
        return -1;
    size_t n = fread(buffer, 1, (size_t)length, f);
    fclose(f);
    return n > 0 ? 0 : -1;
}

int qf_util_sysfs_get_int(const char *path, int *out)
{
    if (out == NULL)
        return -1;
    FILE *f = qf_util_open_watch_file(path);
    if (f == NULL)
        return -1;
    int scanned = fscanf(f, "%d", out);
    fclose(f);
    return scanned == 1 ? 0 : -1;
}
