// Small helpers shared by the whole service: the TCP connect to the PC tool and the
// receive/send primitives on the current connection, property readers, readers of
// small kernel text files, a bounded text copy, a whole-buffer write, a millisecond
// sleep and byte-order conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t qf_be32toh(uint32_t v);
uint64_t qf_be64toh(uint64_t v);
// Little-endian loads of p[0..1] and p[0..3], and the store of v at p[0..3], least
// significant byte first.
uint16_t qf_util_get_le16(const unsigned char *p);
uint32_t qf_util_get_le32(const unsigned char *p);
void qf_util_put_le32(unsigned char *p, uint32_t v);

// malloc of a 64-bit size (at least one byte). A size that size_t cannot hold (4 GiB
// or more in a 32-bit process) is refused with NULL, never cut to a shorter buffer.
void *qf_util_malloc64(uint64_t bytes);

// Writes all of data[len] to fd, retrying short writes and interruptions; stops at
// the first failure. Only write(2): safe inside a signal handler.
void qf_util_write_all(int fd, const void *data, size_t len);

// Copies at most size - 1 characters of src into dst[size] and terminates it.
void qf_util_copy_text(char *dst, size_t size, const char *src);

// Property readers: a value that is empty or begins with "unknown" is absent (-1,
// destination untouched). get_prop_str copies at most size - 1 characters and
// terminates; get_prop_int stores atoi of the value.
int get_prop_str(char *dst, size_t size, const char *name);
int get_prop_int(int *out, const char *name);

// A connected IPv4 TCP socket to address:port, or -1 (a refused connect costs 3 s).
// The socket watches its peer under the limits below (qf_util.cpp says how).
int qf_util_sock_connect(const char *address, int port);

// Dead-peer limits of the connection: keepalive's idle time and probe interval (in
// seconds) and its unanswered probes, whose total also bounds unanswered
// retransmissions; and how long (ms) the kernel's probes of the peer's closed window
// may go unanswered. The service keeps its own values; tests shorten them (NULL
// restores the service's values). Read at every connect and every wait for the peer.
struct qf_util_peer_limits {
    int keep_idle_s;
    int keep_intvl_s;
    int keep_cnt;
    unsigned int window_ms;
};
void qf_util_set_peer_limits(const struct qf_util_peer_limits *limits);

void qf_util_msleep(unsigned int ms);

// The functions below work on the current connection (qf_core_get_sockfd()).
// Every send uses MSG_DONTROUTE (and MSG_NOSIGNAL: a dropped peer is seen at the
// next receive, never as a signal) and sends all of its data, waiting for room for as
// long as the peer answers. Every receive blocks; while data sent before it is still
// unacknowledged, it first waits for the peer in the same way. A peer found dead in
// such a wait fails the call with errno ETIMEDOUT and shuts the connection down.

// One receive of at most size bytes (no flags) on `fd`, after that wait; recv's result.
int qf_util_recv_once(int fd, void *buffer, int size);

// Receives until the last two bytes received are 0x0A 0x00, the stream ends or
// size bytes were read; returns the count, or -1. The data is not terminated.
int qf_util_sock_recv_end(void *buffer, int size);
// Receives count bytes (fewer only at end of stream); -1 on error.
int qf_util_sock_recv(void *buffer, int count);
// Receives one length-prefixed frame into buffer[size]; returns payload + 4, or -1.
// A frame announcing more than size bytes is refused (-1) before anything is read
// into the buffer; the caller then drops the connection.
int qv_util_sock_recv(void *buffer, int size);
// Sends one length-prefixed frame; returns the payload's count sent, or -1.
int qv_util_sock_send(const void *data, int length);
// Sends data[length]; the count sent (fewer than length only when the connection
// failed or the peer was found dead), or -1 when nothing went out.
int qf_util_sock_send(const void *data, int length);

// Opens the watch's fixed path `path` (resolved under the emulated root): with
// open(2)'s `flags`, the descriptor or -1; as a stream for reading, the stream or NULL.
int qf_util_open_watch_path(const char *path, int flags);
FILE *qf_util_open_watch_file(const char *path);

// Small kernel text files. `path` is the watch's path (resolved under the emulated
// root). get_string reads at most length bytes, adds no terminator, and returns 0
// when at least one byte was read; get_int scans one decimal integer.
int qf_util_sysfs_get_string(const char *path, char *buffer, int length);
int qf_util_sysfs_get_int(const char *path, int *out);

// 1 when `name` equals one of list[0..count-1] exactly (case-sensitive), else 0 (also
// for a NULL name). The partition classes of the image checks are such lists.
int qf_util_name_in(const char *name, const char *const *list, size_t count);

#ifdef __cplusplus
}
#endif
