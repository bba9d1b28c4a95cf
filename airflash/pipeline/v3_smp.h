// Pipeline layer: one large buffer cut into equal slots, a request queue, an error
// queue and one worker thread per stage. The layer exists twice, for the
// decompression stage (names with cd_) and the flash stage (qf_ and v3_smp_).
#pragma once

#include "queue.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error ids of the layer.
#define V3_SMP_ERR_REGISTERED 2     // already registered
#define V3_SMP_ERR_SLOT_LOCK 3      // a slot lock could not be made
#define V3_SMP_ERR_QUEUE 4          // a queue could not be made
#define V3_SMP_ERR_FEW_SLOTS 5      // fewer than V3_SMP_MIN_SLOTS slots
#define V3_SMP_ERR_NO_SLOT 7        // release: no slot holds the buffer
#define V3_SMP_ERR_NO_PACKET 9      // push: no error-packet record
#define V3_SMP_ERR_NO_REQUEST 10    // push: no request
#define V3_SMP_ERR_ALLOC 12         // an allocation failed
#define V3_SMP_ERR_UNREGISTERED 13  // the pipeline is not registered
#define V3_SMP_ERR_THREAD 14        // no create_thread callback, or no thread

#define V3_SMP_MIN_SLOTS 4
#define V3_SMP_TOTAL_SIZE 0x7800000u  // 120 MiB a stage
#define V3_SMP_SLOT_SIZE 0x1E00000u   // 30 MiB a slot
// A request carries a partition name whole: a PIT name has up to 32 characters (the
// table keeps no NUL after one that long), and a cut name could be another entry's.
#define V3_SMP_NAME_LEN 33   // 32 characters and the NUL

// Registration record, filled by the client and copied by the layer.
struct v3_smp_param {
    void *buffer;         // total_size bytes, zero-filled; the layer's after success
    uint32_t total_size;
    uint32_t request_size;
    uint32_t error_size;
    uint32_t slot_size;
    int (*create_thread)(pthread_t *thread, void *(*start)(void *));
    int (*write)(void *request, void *error_packet);
    int (*complete)(void);
    void *(*get_buffer)(void *request);
    unsigned (*get_size)(void *request);
    void *(*work)(void);  // the stage's worker loop, run after the start handshake
};

// One part handed from a stage's producer to its worker.
struct v3_smp_request {
    char name[V3_SMP_NAME_LEN];  // partition name, NUL-terminated, whole
    unsigned char *buffer;       // the slot (or the big buffer) holding the data
    uint32_t length;             // bytes in buffer (compressed: the compressed count)
    int32_t last;                // non-zero on the image's last part
    int32_t reserved;            // 0; the source word of the stage's error packets
    int32_t compressed;          // 1 for LZ4-chunk data (decompression stage)
    uint32_t part_size;          // expanded size of the part (decompression stage)
};

// The record each part moves between the threads: the name, a pointer and five
// 32-bit words, on the watch's 32-bit ARM and on a 64-bit host alike.
static_assert(sizeof(struct v3_smp_request) == (sizeof(void *) == 4 ? 60 : 72),
              "v3_smp_request layout");

// An error a worker reports to its stage's producer.
struct v3_smp_error_packet {
    int32_t source;
    int32_t value;   // negative: what the tool is told
};

// Decompression stage.
int cd_v3_smp_register(struct v3_smp_param *param);
int cd_v3_smp_registered(void);  // 1 once registered, else 0
void *cd_get_new_buffer_from_v3smp(void);
int cd_push_data_to_v3smp_layer(void *request, void *error_packet);
int cd_are_there_any_error_packet(void *error_packet);
int cd_release_buffer_in_v3_smp(void *buffer);
int cd_notify_download_complete_to_v3smp(void);
int cd_v3_smp_flash_completed(void);
void *cd_v3_smp_thread_handler(void *arg);

// Flash stage.
int v3_smp_register(struct v3_smp_param *param);
int v3_smp_registered(void);  // 1 once registered, else 0
void *qf_get_new_buffer_from_v3smp(void);
int qf_push_data_to_v3smp_layer(void *request, void *error_packet);
int qf_are_there_any_error_packet(void *error_packet);
int qf_release_buffer_in_v3_smp(void *buffer);
int qf_notify_download_complete_to_v3smp(void);
int qf_v3_smp_flash_completed(void);
void *qf_v3_smp_thread_handler(void *arg);

// Callbacks both clients register.
int boot_thread(pthread_t *thread, void *(*start)(void *));
void *get_buffer_pointer(void *request);
unsigned get_flash_data_size(void *request);

// Registers a client stage, unless `registered` says it is (V3_SMP_ERR_REGISTERED at
// once, nothing allocated), with a new zero-filled V3_SMP_TOTAL_SIZE buffer in
// V3_SMP_SLOT_SIZE slots, the layer's request and error records, the callbacks both
// clients use and the stage's worker loop `work`. The register function's result: 0,
// V3_SMP_ERR_REGISTERED, or another id after the two failure lines of `fn`, with the
// buffer released; on such a failure the client puts the file transfer on its direct
// path (fallback_mode).
int v3_smp_client_init(const char *fn, int (*registered)(void),
                       int (*register_stage)(struct v3_smp_param *), void *(*work)(void),
                       int (*write)(void *, void *), int (*complete)(void));

// A zero-filled request for one part; 0, or -1 when the name is refused (see
// v3_smp_request_set_name).
int v3_smp_make_request(struct v3_smp_request *req, const char *name, void *buffer,
                        uint32_t length, int last);

// What a client's send returns for a push result: the value of the error packet the
// push took, 0 for none, -1 when the push failed.
int v3_smp_push_result(int pushed, const struct v3_smp_error_packet *packet);

// One polling wait of the layer and its stages: a few yields first, so a partner
// that answers at once is seen at once, then sleeps that double from
// V3_SMP_SLEEP_MIN_NS up to V3_SMP_SLEEP_MAX_NS. A waiter kept busy reacts within a
// fraction of a millisecond, since no sleep is longer than the time already waited;
// an idle one wakes 50 times a second (a wake costs some tens of microseconds of
// processor time), and the first request after a pause waits at most one longest
// sleep.
// A waiter starts with v3_smp_backoff_init and calls v3_smp_backoff_wait after every
// test that found nothing.
#define V3_SMP_SPINS 16
#define V3_SMP_SLEEP_MIN_NS 2000L
#define V3_SMP_SLEEP_MAX_NS 20000000L

struct v3_smp_backoff {
    int spins;       // yields done
    long sleep_ns;   // the next sleep once the yields are done
};

void v3_smp_backoff_init(struct v3_smp_backoff *b);
void v3_smp_backoff_wait(struct v3_smp_backoff *b);

// The complete callback of a stage: waits, polling, until the stage's request
// queue is empty (0) or an error packet arrives (its value).
int v3_smp_wait_complete(int (*completed)(void), int (*poll_error)(void *error_packet));
// Waits, polling, until `completed` (a stage's flash_completed) is non-zero: the stage
// has finished everything queued, or is not registered.
void v3_smp_wait_empty(int (*completed)(void));

// Worker side, for the stages' loops: waits, polling, for the next request of the
// stage and returns it (the worker's scratch record); marks the request read last
// as processed (the slot is released separately).
struct v3_smp_request *cd_v3_smp_next_request(void);
void cd_v3_smp_request_done(void);
struct v3_smp_request *qf_v3_smp_next_request(void);
void qf_v3_smp_request_done(void);

// Worker side: reports an error to the stage's producer (a full error queue drops
// it).
void cd_v3_smp_put_error(const struct v3_smp_error_packet *packet);
void qf_v3_smp_put_error(const struct v3_smp_error_packet *packet);

// Flash worker: runs the registered write callback; 0, or non-zero with the error
// packet filled.
int qf_v3_smp_write(void *request, void *error_packet);

// Copies a partition name whole into a request; 0. A name longer than
// V3_SMP_NAME_LEN - 1 characters is no PIT name, and cut it could name another
// partition: "binary name length has overflown" on standard output, the request's
// name stays empty and the result is -1, so the part must not be queued.
int v3_smp_request_set_name(struct v3_smp_request *req, const char *name);

// Test set-up only: waits until the flash stage has finished everything queued, ends
// its worker and makes it unregistered again, as in a fresh process. The buffer it was
// registered with (the caller's again), or none when it was not registered.
void *qf_v3_smp_unregister(void);

#ifdef __cplusplus
}
#endif
