// Pipeline layer: the two stage instances (decompression and flash), their slots,
// request and error queues, registration with the worker's start handshake, and the
// producer- and worker-side operations under each stage's names.
//
// A slot is taken by the producer and released by the worker, so its lock is a flag
// with a mutex and a condition rather than a mutex held across threads. The request
// count of a queue includes the request being processed: a stage is empty only when
// its worker has finished everything pushed. Waits other than the slot wait are
// polls with a growing back-off: a few yields, then sleeps doubling up to 20
// milliseconds, so an idle worker does not keep a processor busy. A request carries
// its partition name whole; a name too long for it is refused, never cut.
#include "v3_smp.h"

#include "qf_log.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct v3_smp_slot {
    pthread_mutex_t lock;
    pthread_cond_t freed;
    int in_use;
    unsigned char *buffer;
};

// What differs between the two copies: names and source lines in the log.
struct v3_smp_names {
    const char *tag;            // "[CD_SMP]" or "[QF_SMP]"
    const char *register_fn;
    int fail_line;
    int nslot_line;
    const char *thread_msg;
    const char *handler_fn;
    int started_line;
    int done_line;
    const char *release_fn;
    int release_line;           // "couldnot get matching buffer"; +2 "unable to unlock"
};

// The state of one stage instance.
struct v3_smp_state {
    unsigned char registered;   // written once by the registrar
    int sync;                   // start handshake word, atomic
    struct v3_smp_param param;
    struct queue requests;
    struct queue errors;
    unsigned char *request_storage;
    unsigned char *error_storage;
    struct v3_smp_slot *slots;
    uint32_t nslot;
    uint32_t next_slot;         // producer only
    int complete_requested;
    void *request_scratch;      // worker only
    void *error_scratch;
    pthread_t thread;
    int stop;                   // atomic: the idle worker ends (unregister only)
};

struct v3_smp_stage {
    const struct v3_smp_names *names;
    void *(*handler)(void *);
    struct v3_smp_state s;
};

// The line numbers are fixed source lines that the tool's logs know, not __LINE__.
static const struct v3_smp_names cd_names = {
    "[CD_SMP]", "cd_v3_smp_register", 517, 435, "\ncd_smp thread\n\n",
    "cd_v3_smp_thread_handler", 394, 405, "cd_release_buffer_in_v3_smp", 139,
};
static const struct v3_smp_names qf_names = {
    "[QF_SMP]", "v3_smp_register", 433, 351, "\nqf_smp thread\n\n",
    "qf_v3_smp_thread_handler", 310, 321, "qf_release_buffer_in_v3_smp", 151,
};

static struct v3_smp_stage g_cd = {&cd_names, cd_v3_smp_thread_handler, {}};
static struct v3_smp_stage g_qf = {&qf_names, qf_v3_smp_thread_handler, {}};

static bool stage_registered(struct v3_smp_stage *st)
{
    return __atomic_load_n(&st->s.registered, __ATOMIC_ACQUIRE) != 0;
}

// ---- waiting ------------------------------------------------------------------

void v3_smp_backoff_init(struct v3_smp_backoff *b)
{
    b->spins = 0;
    b->sleep_ns = V3_SMP_SLEEP_MIN_NS;
}

void v3_smp_backoff_wait(struct v3_smp_backoff *b)
{
    if (b->spins < V3_SMP_SPINS) {
        b->spins++;
        sched_yield();
        return;
    }
    struct timespec ts = {0, b->sleep_ns};
    nanosleep(&ts, NULL);  // an interrupted sleep only makes this wait shorter
    if (b->sleep_ns < V3_SMP_SLEEP_MAX_NS)
        b->sleep_ns = b->sleep_ns * 2 < V3_SMP_SLEEP_MAX_NS ? b->sleep_ns * 2 : V3_SMP_SLEEP_MAX_NS;
}

// ---- registration -------------------------------------------------------------

static void stage_free(struct v3_smp_stage *st)
{
    if (st->s.slots != NULL) {
        for (uint32_t i = 0; i < st->s.nslot; i++) {
            pthread_mutex_destroy(&st->s.slots[i].lock);
            pthread_cond_destroy(&st->s.slots[i].freed);
        }
    }
    free(st->s.slots);
    free(st->s.request_storage);
    free(st->s.error_storage);
    free(st->s.request_scratch);
    free(st->s.error_scratch);
    st->s.slots = NULL;
    st->s.request_storage = NULL;
    st->s.error_storage = NULL;
    st->s.request_scratch = NULL;
    st->s.error_scratch = NULL;
    st->s.nslot = 0;
}

// Slot i: buffer + i * slot size, free. The slot count stays 0 until every lock of
// the table is made, so a failure frees only what was made.
static int stage_make_slots(struct v3_smp_stage *st, uint32_t nslot)
{
    st->s.slots = (struct v3_smp_slot *)calloc(nslot, sizeof(struct v3_smp_slot));
    if (st->s.slots == NULL)
        return V3_SMP_ERR_ALLOC;
    for (uint32_t i = 0; i < nslot; i++) {
        struct v3_smp_slot *slot = &st->s.slots[i];
        if (pthread_mutex_init(&slot->lock, NULL) != 0)
            return V3_SMP_ERR_SLOT_LOCK;
        if (pthread_cond_init(&slot->freed, NULL) != 0) {
            pthread_mutex_destroy(&slot->lock);
            return V3_SMP_ERR_SLOT_LOCK;
        }
        slot->buffer = (unsigned char *)st->s.param.buffer + (size_t)i * st->s.param.slot_size;
        st->s.nslot = i + 1;
    }
    return 0;
}

static int stage_setup(struct v3_smp_stage *st, const struct v3_smp_param *param)
{
    st->s.param = *param;
    st->s.request_scratch = calloc(1, param->request_size);
    st->s.error_scratch = calloc(1, param->error_size);
    if (st->s.request_scratch == NULL || st->s.error_scratch == NULL)
        return V3_SMP_ERR_ALLOC;

    uint32_t nslot = param->slot_size == 0 ? 0 : param->total_size / param->slot_size;
    qf_log(QF_LOG_CI, "%s[%s(%d)]:nslot = %d\n", st->names->tag, "v3_smp_post_init",
           st->names->nslot_line, (int)nslot);
    if (nslot < V3_SMP_MIN_SLOTS)
        return V3_SMP_ERR_FEW_SLOTS;

    st->s.request_storage = (unsigned char *)calloc(nslot, param->request_size);
    st->s.error_storage = (unsigned char *)calloc(nslot, param->error_size);
    if (st->s.request_storage == NULL || st->s.error_storage == NULL)
        return V3_SMP_ERR_ALLOC;
    if (init_queue(&st->s.requests, (int)nslot, st->s.request_storage, (int)param->request_size) != 0 ||
        init_queue(&st->s.errors, (int)nslot, st->s.error_storage, (int)param->error_size) != 0)
        return V3_SMP_ERR_QUEUE;
    int r = stage_make_slots(st, nslot);
    if (r != 0)
        return r;
    st->s.next_slot = 0;
    return 0;
}

// Starts the worker and waits until it runs; it begins work only once the sync word
// is back to 0.
static int stage_start_worker(struct v3_smp_stage *st)
{
    const char *fn = st->names->register_fn;
    if (st->s.param.create_thread == NULL || st->s.param.work == NULL)
        return V3_SMP_ERR_THREAD;
    qf_log(QF_LOG_CI, "%s", st->names->thread_msg);
    if (st->s.param.create_thread(&st->s.thread, st->handler) != 0)
        return V3_SMP_ERR_THREAD;
    qf_log(QF_LOG_CI, "%s: waiting for thread_sync\n", fn);
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (__atomic_load_n(&st->s.sync, __ATOMIC_ACQUIRE) != 1)
        v3_smp_backoff_wait(&wait);
    qf_log(QF_LOG_CI, "%s: thread synced\n", fn);
    st->s.complete_requested = 0;
    __atomic_store_n(&st->s.sync, 0, __ATOMIC_RELEASE);
    return 0;
}

static int stage_register(struct v3_smp_stage *st, struct v3_smp_param *param)
{
    if (stage_registered(st))
        return V3_SMP_ERR_REGISTERED;
    int r = param == NULL ? V3_SMP_ERR_ALLOC : stage_setup(st, param);
    if (r == 0)
        r = stage_start_worker(st);
    if (r != 0) {
        qf_log(QF_LOG_CE, "%s[%s(%d)]: v3_smp_init failed with ret = %d\n", st->names->tag,
               st->names->register_fn, st->names->fail_line, r);
        stage_free(st);
        return r;
    }
    __atomic_store_n(&st->s.registered, 1, __ATOMIC_RELEASE);
    return 0;
}

// Worker start: tells the registrar it runs, waits for the go, then does the
// stage's work.
static void *stage_worker(struct v3_smp_stage *st)
{
    qf_log(QF_LOG_CI, "%s[%s(%d)]: smp started\n", st->names->tag, st->names->handler_fn,
           st->names->started_line);
    __atomic_store_n(&st->s.sync, 1, __ATOMIC_RELEASE);
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (__atomic_load_n(&st->s.sync, __ATOMIC_ACQUIRE) != 0)
        v3_smp_backoff_wait(&wait);
    qf_log(QF_LOG_CI, "%s[%s(%d)]: hand shake done\n", st->names->tag, st->names->handler_fn,
           st->names->done_line);
    return st->s.param.work();
}

// ---- slots ----------------------------------------------------------------------

// Strictly round-robin: waits for the next slot in turn even when another is free.
static void *stage_take_slot(struct v3_smp_stage *st)
{
    if (!stage_registered(st))
        return NULL;
    struct v3_smp_slot *slot = &st->s.slots[st->s.next_slot];
    pthread_mutex_lock(&slot->lock);
    while (slot->in_use)
        pthread_cond_wait(&slot->freed, &slot->lock);
    slot->in_use = 1;
    pthread_mutex_unlock(&slot->lock);
    st->s.next_slot = (st->s.next_slot + 1) % st->s.nslot;
    return slot->buffer;
}

static int stage_release_slot(struct v3_smp_stage *st, void *buffer)
{
    if (stage_registered(st)) {
        for (uint32_t i = 0; i < st->s.nslot; i++) {
            struct v3_smp_slot *slot = &st->s.slots[i];
            if (slot->buffer != buffer)
                continue;
            pthread_mutex_lock(&slot->lock);
            slot->in_use = 0;
            pthread_cond_signal(&slot->freed);
            pthread_mutex_unlock(&slot->lock);
            return 0;
        }
    }
    const struct v3_smp_names *n = st->names;
    qf_log(QF_LOG_CE, "%s[%s(%d)]: couldnot get matching buffer\n", n->tag, n->release_fn,
           n->release_line);
    qf_log(QF_LOG_CE, "%s[%s(%d)]: unable to unlock the buffer\n", n->tag, n->release_fn,
           n->release_line + 2);
    return V3_SMP_ERR_NO_SLOT;
}

// ---- requests and errors --------------------------------------------------------

static int stage_poll_error(struct v3_smp_stage *st, void *error_packet)
{
    if (!stage_registered(st) || error_packet == NULL)
        return 0;
    if (read_from_q(&st->s.errors, error_packet) != 0)
        return 0;
    notify_dequeue_complete(&st->s.errors);
    return 1;
}

// Queues the request (waiting while the stage holds slot-count unprocessed ones),
// then hands over the oldest pending error packet, if any.
static int stage_push(struct v3_smp_stage *st, void *request, void *error_packet)
{
    if (!stage_registered(st))
        return V3_SMP_ERR_UNREGISTERED;
    if (error_packet == NULL)
        return V3_SMP_ERR_NO_PACKET;
    if (request == NULL)
        return V3_SMP_ERR_NO_REQUEST;
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (write_to_q(&st->s.requests, request) != 0)
        v3_smp_backoff_wait(&wait);
    return stage_poll_error(st, error_packet);
}

static int stage_completed(struct v3_smp_stage *st)
{
    if (!stage_registered(st))
        return V3_SMP_ERR_UNREGISTERED;
    return q_empty(&st->s.requests);
}

static int stage_notify_complete(struct v3_smp_stage *st)
{
    if (!stage_registered(st))
        return V3_SMP_ERR_UNREGISTERED;
    st->s.complete_requested = 1;
    return st->s.param.complete != NULL ? st->s.param.complete() : 0;
}

static struct v3_smp_request *stage_next_request(struct v3_smp_stage *st)
{
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (read_from_q(&st->s.requests, st->s.request_scratch) != 0) {
        if (__atomic_load_n(&st->s.stop, __ATOMIC_ACQUIRE))
            pthread_exit(NULL);
        v3_smp_backoff_wait(&wait);
    }
    return (struct v3_smp_request *)st->s.request_scratch;
}

// Waits until the stage has finished everything queued, ends its worker and returns
// the stage to the state of a fresh process. The registered buffer goes back to the
// caller.
static void *stage_unregister(struct v3_smp_stage *st)
{
    if (!stage_registered(st))
        return NULL;
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (q_empty(&st->s.requests) == 0)
        v3_smp_backoff_wait(&wait);
    __atomic_store_n(&st->s.stop, 1, __ATOMIC_RELEASE);
    pthread_join(st->s.thread, NULL);
    void *buffer = st->s.param.buffer;
    pthread_mutex_destroy(&st->s.requests.lock);
    pthread_mutex_destroy(&st->s.errors.lock);
    stage_free(st);
    memset(&st->s, 0, sizeof(st->s));
    return buffer;
}

static void stage_put_error(struct v3_smp_stage *st, const struct v3_smp_error_packet *packet)
{
    if (write_to_q(&st->s.errors, packet) != 0)
        qf_log(QF_LOG_CE, "%s: error queue full, dropped %d\n", st->names->tag, packet->value);
}

int v3_smp_wait_complete(int (*completed)(void), int (*poll_error)(void *error_packet))
{
    struct v3_smp_error_packet packet;
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    for (;;) {
        int empty = completed();
        if (poll_error(&packet))
            return packet.value;
        if (empty != 0)
            return 0;
        v3_smp_backoff_wait(&wait);
    }
}

void v3_smp_wait_empty(int (*completed)(void))
{
    struct v3_smp_backoff wait;
    v3_smp_backoff_init(&wait);
    while (completed() == 0)
        v3_smp_backoff_wait(&wait);
}

// ---- the callbacks both clients register -----------------------------------------

int boot_thread(pthread_t *thread, void *(*start)(void *))
{
    return pthread_create(thread, NULL, start, NULL) == 0 ? 0 : -1;
}

void *get_buffer_pointer(void *request)
{
    return request == NULL ? NULL : ((struct v3_smp_request *)request)->buffer;
}

unsigned get_flash_data_size(void *request)
{
    return request == NULL ? 0 : ((struct v3_smp_request *)request)->length;
}

int v3_smp_request_set_name(struct v3_smp_request *req, const char *name)
{
    size_t n = strlen(name);
    if (n >= sizeof(req->name)) {
        printf("binary name length has overflown\n");
        req->name[0] = '\0';
        return -1;
    }
    memcpy(req->name, name, n + 1);
    return 0;
}

int v3_smp_client_init(const char *fn, int (*registered)(void),
                       int (*register_stage)(struct v3_smp_param *), void *(*work)(void),
                       int (*write)(void *, void *), int (*complete)(void))
{
    // Asked before the allocation: a registered stage keeps its slots, and a failed
    // 120 MiB allocation at a later connection must not put the transfer on its
    // direct path for good.
    if (registered())
        return V3_SMP_ERR_REGISTERED;
    struct v3_smp_param param;
    memset(&param, 0, sizeof(param));
    param.buffer = calloc(1, V3_SMP_TOTAL_SIZE);
    param.total_size = V3_SMP_TOTAL_SIZE;
    param.request_size = sizeof(struct v3_smp_request);
    param.error_size = sizeof(struct v3_smp_error_packet);
    param.slot_size = V3_SMP_SLOT_SIZE;
    param.create_thread = boot_thread;
    param.write = write;
    param.complete = complete;
    param.get_buffer = get_buffer_pointer;
    param.get_size = get_flash_data_size;
    param.work = work;

    int r = param.buffer == NULL ? V3_SMP_ERR_ALLOC : register_stage(&param);
    if (r == 0)
        return 0;
    free(param.buffer);
    if (r != V3_SMP_ERR_REGISTERED) {
        qf_log(QF_LOG_CE, "%s: v3_smp_register failed with error id = %d\n", fn, r);
        qf_log(QF_LOG_CE, "%s: fallback to normal download\n", fn);
    }
    return r;
}

int v3_smp_make_request(struct v3_smp_request *req, const char *name, void *buffer,
                        uint32_t length, int last)
{
    memset(req, 0, sizeof(*req));
    req->buffer = (unsigned char *)buffer;
    req->length = length;
    req->last = last;
    return v3_smp_request_set_name(req, name);
}

int v3_smp_push_result(int pushed, const struct v3_smp_error_packet *packet)
{
    if (pushed == 1)
        return packet->value;
    return pushed == 0 ? 0 : -1;
}

// ---- decompression stage names -------------------------------------------------

int cd_v3_smp_register(struct v3_smp_param *param) { return stage_register(&g_cd, param); }
int cd_v3_smp_registered(void) { return stage_registered(&g_cd); }
void *cd_get_new_buffer_from_v3smp(void) { return stage_take_slot(&g_cd); }
int cd_push_data_to_v3smp_layer(void *request, void *error_packet)
{
    return stage_push(&g_cd, request, error_packet);
}
int cd_are_there_any_error_packet(void *error_packet) { return stage_poll_error(&g_cd, error_packet); }
int cd_release_buffer_in_v3_smp(void *buffer) { return stage_release_slot(&g_cd, buffer); }
int cd_notify_download_complete_to_v3smp(void) { return stage_notify_complete(&g_cd); }
int cd_v3_smp_flash_completed(void) { return stage_completed(&g_cd); }
void *cd_v3_smp_thread_handler(void *) { return stage_worker(&g_cd); }
struct v3_smp_request *cd_v3_smp_next_request(void) { return stage_next_request(&g_cd); }
void cd_v3_smp_request_done(void) { notify_dequeue_complete(&g_cd.s.requests); }
void cd_v3_smp_put_error(const struct v3_smp_error_packet *packet) { stage_put_error(&g_cd, packet); }

// ---- flash stage names ---------------------------------------------------------

int v3_smp_register(struct v3_smp_param *param) { return stage_register(&g_qf, param); }
int v3_smp_registered(void) { return stage_registered(&g_qf); }
void *qf_get_new_buffer_from_v3smp(void) { return stage_take_slot(&g_qf); }
int qf_push_data_to_v3smp_layer(void *request, void *error_packet)
{
    return stage_push(&g_qf, request, error_packet);
}
int qf_are_there_any_error_packet(void *error_packet) { return stage_poll_error(&g_qf, error_packet); }
int qf_release_buffer_in_v3_smp(void *buffer) { return stage_release_slot(&g_qf, buffer); }
int qf_notify_download_complete_to_v3smp(void) { return stage_notify_complete(&g_qf); }
int qf_v3_smp_flash_completed(void) { return stage_completed(&g_qf); }
void *qf_v3_smp_thread_handler(void *) { return stage_worker(&g_qf); }
struct v3_smp_request *qf_v3_smp_next_request(void) { return stage_next_request(&g_qf); }
void qf_v3_smp_request_done(void) { notify_dequeue_complete(&g_qf.s.requests); }
void *qf_v3_smp_unregister(void) { return stage_unregister(&g_qf); }
int qf_v3_smp_write(void *request, void *error_packet)
{
    return g_qf.s.param.write != NULL ? g_qf.s.param.write(request, error_packet) : 0;
}
void qf_v3_smp_put_error(const struct v3_smp_error_packet *packet) { stage_put_error(&g_qf, packet); }
