// Flash stage: the second pipeline stage, whose worker hands every part to the image
// writer in the order the parts were queued, releases their slots and, after a
// gathered image, hands the big buffer back to the decompression stage.
//
// A failed write is reported once through the stage's error queue; until the next
// download session the worker then keeps taking parts and releasing their slots (and
// the big buffer) without writing, so that no producer waits forever. The report stays
// queued until a producer takes it, in a later session if need be.
#include "qf_smp.h"

#include "cd_smp.h"
#include "qf_flash.h"
#include "qf_log.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"
#include "v3_smp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct qf_smp_state {
    int failed;              // worker only (and the session reset, stages idle)
    uint64_t written_total;  // bytes handed to the writer
};
static struct qf_smp_state g_qf_smp;

static int eMMC_write_callback(void *request, void *error_packet)
{
    struct v3_smp_request *req = (struct v3_smp_request *)request;
    int r = flash_binary(req->name, req->buffer, req->length, req->last);
    if (r == 0)
        return 0;
    struct v3_smp_error_packet *packet = (struct v3_smp_error_packet *)error_packet;
    packet->source = 0;
    packet->value = r < 0 ? r : -r;  // the file transfer only fails on negative values
    qf_log(QF_LOG_CE, "[QF_SMP]%s: Error while eMMC write, ret = %d\n", "eMMC_write_callback", r);
    return 1;
}

static int download_complete_callback(void)
{
    return v3_smp_wait_complete(qf_v3_smp_flash_completed, qf_are_there_any_error_packet);
}

// Waits, polling, until the decompression stage and then this stage have finished
// everything queued; a stage that is not registered counts as empty.
void qf_smp_wait_idle(void)
{
    v3_smp_wait_empty(cd_v3_smp_flash_completed);
    v3_smp_wait_empty(qf_v3_smp_flash_completed);
}

void qf_smp_reset_writer(void)
{
    // Nor may a partly gathered image of the last download take in the next one's parts.
    if (!qf_tarq_get_session()->fallback_mode) {
        qf_smp_wait_idle();
        cd_smp_drop_gather();
    } else {
        qf_xmit_drop_gather();
    }
    qf_flash_reset();
}

// A new download session on registered stages: nothing of the last one stays queued
// and the writer starts a new image; an error the tool was not told of stays queued
// for the next part or the end of the session. Both workers are idle here, so the
// main thread may touch their state and the writer.
static void qf_smp_new_session(void)
{
    qf_smp_wait_idle();
    g_qf_smp.failed = 0;
    qf_flash_reset();
}

int parallel_download_init(void)
{
    const char *fn = "parallel_download_init";
    int r = v3_smp_client_init(fn, v3_smp_registered, v3_smp_register,
                               flash_data_from_v3_smp_layer, eMMC_write_callback,
                               download_complete_callback);
    if (r == V3_SMP_ERR_REGISTERED)
        qf_smp_new_session();
    else if (r != 0)
        qf_tarq_get_session()->fallback_mode = 1;
    qf_log(QF_LOG_CI, "%s: completed successfully\n", fn);
    return 0;
}

void *qf_get_new_buffer(void)
{
    return qf_get_new_buffer_from_v3smp();
}

int qf_release_buffer(void *buffer)
{
    return qf_release_buffer_in_v3_smp(buffer);
}

// A part's buffer back to where it came from: the big buffer to the decompression
// stage, which may gather the next image in it; a slot to this stage.
static void qf_smp_give_back(void *buffer)
{
    if (buffer == qf_tarq_get_bigbuf())
        qf_tarq_bigbuf_release();
    else
        qf_release_buffer_in_v3_smp(buffer);
}

int send_to_parallel_download(const char *name, void *buffer, unsigned long length, int last)
{
    if (qf_tarq_get_session()->fallback_mode)
        return flash_binary(name, (unsigned char *)buffer, (uint32_t)length, last);
    struct v3_smp_request req;
    if (v3_smp_make_request(&req, name, buffer, (uint32_t)length, last) != 0) {
        qf_smp_give_back(buffer);  // not queued: the worker never sees it
        return -1;
    }
    struct v3_smp_error_packet packet = {0, 0};
    return v3_smp_push_result(qf_push_data_to_v3smp_layer(&req, &packet), &packet);
}

int qf_notify_download_complete(void)
{
    // Nothing was queued to a stage that is not registered.
    if (qf_tarq_get_session()->fallback_mode ||
        qf_v3_smp_flash_completed() == V3_SMP_ERR_UNREGISTERED)
        return 0;
    return qf_notify_download_complete_to_v3smp();
}

// Writes one part unless the stage has failed in this session; a failure is
// reported once.
static void qf_smp_write(struct v3_smp_request *req, struct v3_smp_error_packet *packet)
{
    if (g_qf_smp.failed)
        return;
    if (qf_v3_smp_write(req, packet) != 0) {
        // 265: fixed source line of the log text
        qf_log(QF_LOG_CE, "[V3_SMP][%s(%d)]: Error in flashing\n", "flash_data_from_v3_smp_layer",
               265);
        qf_v3_smp_put_error(packet);
        g_qf_smp.failed = 1;
        return;
    }
    g_qf_smp.written_total += get_flash_data_size(req);
}

void *flash_data_from_v3_smp_layer(void)
{
    struct v3_smp_error_packet packet;
    g_qf_smp.failed = 0;  // a new worker has failed at nothing yet
    pthread_setname_np(pthread_self(), "qf_smp");  // for per-thread processor figures
    for (;;) {
        struct v3_smp_request *req = qf_v3_smp_next_request();
        qf_smp_write(req, &packet);
        void *buffer = get_buffer_pointer(req);
        if (buffer == NULL)  // 278: fixed source line of the log text
            qf_log(QF_LOG_CE, "[V3_SMP][%s(%d)]: Error in completing(%d)\n",
                   "flash_data_from_v3_smp_layer", 278, 11);
        else
            qf_smp_give_back(buffer);
        // Always marked processed, or the end-of-session wait would never end.
        qf_v3_smp_request_done();
    }
    return NULL;
}
