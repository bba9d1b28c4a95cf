// Download commands: the dispatcher of the 1024-byte commands and the download
// session state it shares with the file transfer and the pipeline workers.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QF_PIT_BUFFER_SIZE 8192

// Download session state: one record for the process, on the main thread (not reset
// between connections), except bigbuf_busy, which the pipeline workers share under
// the big-buffer mutex. The big buffer itself is qf_tarq_get_bigbuf() (qf_tarq.h).
struct qf_tarq_session {
    // negotiation (100)
    uint64_t total_size;       // bytes the tool will send in this session (100/2)
    int32_t packet_size;       // size of one data packet (100/5)
    // PIT transfer (101)
    int32_t pit_mode;          // -1 none, 0 receive, 1 send
    int32_t pit_size;
    int32_t pit_index;
    unsigned char pit_buffer[QF_PIT_BUFFER_SIZE];
    // device-information block (105)
    unsigned char *devinfo_buffer;
    // big buffer and pipelines
    int32_t bigbuf_busy;       // a gathered image waits in the big buffer
    int32_t fallback_mode;     // a pipeline could not be registered: direct path
    // file transfer (102)
    int32_t transfer_kind;     // 0 plain, 5 compressed
    int32_t data_size;         // bytes of the part as sent
    int32_t part_size;         // bytes of the part in the image
    int32_t partition_id;
    int32_t last_part;
    int32_t compressed;
    unsigned char *recv_buffer;
    int32_t bigbuf_offset;     // direct path: bytes of a gathered image in the big buffer
    uint64_t flashed_total;    // part sizes accepted in this connection
    uint32_t recv_length;      // bytes received into recv_buffer since the last end command
    int32_t gather_id;         // partition of the image gathered in the big buffer
};

// 0 handled, 1 end the session with a reboot, negative failure.
int qf_tarq_handle_cmd(const char *cmd);

// A command fails with an error code: the tool gets {-1, value}, then the generic
// failure {-1, -1}; -1 (the main loop then closes the connection). A write or
// expansion error a worker reported is answered so wherever the main thread takes it.
int qf_tarq_fail_with(int32_t value);

struct qf_tarq_session *qf_tarq_get_session(void);

// The big-buffer mutex and condition guarding bigbuf_busy.
pthread_mutex_t *get_current_qf_mutex(void);
pthread_cond_t *get_current_qf_cond(void);

// The big buffer's hand-over between the thread that gathers an image in it and the
// flash worker that writes it, all under the big-buffer mutex. wait_free returns once
// no gathered image holds the buffer, calling `before_wait` (may be NULL) before each
// wait; claim waits likewise and then marks the buffer held; release marks it free
// and wakes every waiter.
void qf_tarq_bigbuf_wait_free(void (*before_wait)(void));
void qf_tarq_bigbuf_claim(void);
void qf_tarq_bigbuf_release(void);

#ifdef __cplusplus
}
#endif
