// Decompression stage: the first pipeline stage. The main thread receives each part
// into one of this stage's slots; the worker expands compressed parts (one LZ4 block
// or one stored run per MiB of output) and forwards every part to the flash stage
// (expanded straight into the flash-stage slot), or gathers the parts of a large
// boot-class image in the big buffer and forwards the whole image with its last part.
//
// Every size from the tool is checked before it is used: a chunk must lie within the
// bytes received, must expand to exactly its share of the part, and the chunks must
// add up to the part's size. An error is reported once, with a negative value; until
// the next download session the worker then only releases the slots it is given. An
// error the tool has not been told of stays queued into the next session.
#include "cd_smp.h"

#include "qf_flash.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_util.h"
#include "qf_xmit.h"
#include "v3_smp.h"

#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CD_SCRATCH_SIZE V3_SMP_SLOT_SIZE

static_assert(V3_SMP_NAME_LEN == PIT_TEXT_LEN + 1, "a request carries a PIT name whole");

// Source lines of the error reports, as the tool's logs know them.
#define CD_ERR_CHUNK 301
#define CD_ERR_GATHER 333
#define CD_ERR_FORWARD 349

// Worker state; the main thread resets it only while the stage is empty.
struct cd_smp_state {
    unsigned char *scratch;       // CD_SCRATCH_SIZE bytes: a gathered image's expanded part
    uint32_t gather_offset;       // bytes of the gathered image in the big buffer
    char gather_name[V3_SMP_NAME_LEN];
    uint32_t chunk_size;          // the most recent chunk handled, for error reports
    int failed;                   // an error was reported in this session
};
static struct cd_smp_state g_cd_smp;

// Only the flash worker writes; the decompression copy exists for the registration.
static int eMMC_write_callback(void *, void *error_packet)
{
    struct v3_smp_error_packet *packet = (struct v3_smp_error_packet *)error_packet;
    packet->source = 0;
    packet->value = -1;
    printf("[CD_SMP]%s: Error while eMMC write, ret = %d\n", "eMMC_write_callback", -1);
    return 1;
}

static int download_complete_callback(void)
{
    return v3_smp_wait_complete(cd_v3_smp_flash_completed, cd_are_there_any_error_packet);
}

void cd_smp_drop_gather(void)
{
    g_cd_smp.gather_offset = 0;
    g_cd_smp.gather_name[0] = '\0';
}

int cd_smp_gather_unfinished(void)
{
    return g_cd_smp.gather_offset != 0;
}

// A new download session on the registered stage: it is empty, a partly gathered
// image is forgotten. An error not yet reported stays queued: the tool gets it at the
// next part or at the end of the session.
static void cd_smp_new_session(void)
{
    v3_smp_wait_empty(cd_v3_smp_flash_completed);
    g_cd_smp.failed = 0;
    cd_smp_drop_gather();
    g_cd_smp.chunk_size = 0;
}

int compressed_download_init(void)
{
    const char *fn = "compressed_download_init";
    int r = v3_smp_client_init(fn, cd_v3_smp_registered, cd_v3_smp_register,
                               decomp_data_from_v3_smp_layer, eMMC_write_callback,
                               download_complete_callback);
    if (r == V3_SMP_ERR_REGISTERED)
        cd_smp_new_session();
    else if (r != 0)
        qf_tarq_get_session()->fallback_mode = 1;
    qf_log(QF_LOG_CI, "%s: completed successfully\n", fn);
    return 0;
}

void *cd_get_new_buffer(void)
{
    return cd_get_new_buffer_from_v3smp();
}

int cd_release_buffer(void *buffer)
{
    return cd_release_buffer_in_v3_smp(buffer);
}

int send_to_compressed_download(const char *name, void *buffer, uint32_t part_size, int last,
                                int compressed, uint32_t data_size)
{
    if (qf_tarq_get_session()->fallback_mode)
        return flash_binary(name, (unsigned char *)buffer, part_size, last);
    struct v3_smp_request req;
    if (v3_smp_make_request(&req, name, buffer, compressed ? data_size : part_size, last) != 0) {
        cd_release_buffer_in_v3_smp(buffer);  // not queued: no worker gives it back
        return -1;
    }
    req.compressed = compressed;
    req.part_size = part_size;
    struct v3_smp_error_packet packet = {0, 0};
    return v3_smp_push_result(cd_push_data_to_v3smp_layer(&req, &packet), &packet);
}

int cd_notify_download_complete(void)
{
    // Nothing was queued to a stage that is not registered.
    if (qf_tarq_get_session()->fallback_mode ||
        cd_v3_smp_flash_completed() == V3_SMP_ERR_UNREGISTERED)
        return 0;
    return cd_notify_download_complete_to_v3smp();
}

// ---- worker ---------------------------------------------------------------------

// Reports an error once: the value the tool gets is negative whatever went wrong.
static void decomp_error_notice(const struct v3_smp_request *req, int line, int32_t value)
{
    qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: Error in parallel download(%d/%d)\n",
           "decomp_error_notice", line, req->reserved, value);
    struct v3_smp_error_packet packet = {req->reserved, value};
    cd_v3_smp_put_error(&packet);
    g_cd_smp.failed = 1;
    g_cd_smp.gather_offset = 0;
}

// The error value of a chunk failure: the chunk's size, negated.
static int32_t cd_chunk_error_value(void)
{
    uint32_t n = g_cd_smp.chunk_size & 0x7FFFFFFFu;
    return n == 0 ? -1 : -(int32_t)n;
}

// Bytes chunk `index` of `count` expands to: 1 MiB, except the last chunk of an
// image's last part, which holds the rest of the part.
static uint32_t cd_expected_size(const struct v3_smp_request *req, uint32_t index, uint32_t count)
{
    if (index + 1 < count || !req->last)
        return CD_CHUNK_SIZE;
    uint32_t rest = req->part_size % CD_CHUNK_SIZE;
    return rest == 0 ? CD_CHUNK_SIZE : rest;
}

int cd_expand_part(const struct v3_smp_request *req, unsigned char *scratch,
                   uint32_t scratch_size, uint32_t *out_size)
{
    const unsigned char *in = req->buffer;
    uint32_t length = req->length;
    uint32_t part = req->part_size;
    if (scratch == NULL || (int32_t)part < 1 || part > scratch_size) {
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: part of %d bytes cannot be expanded\n",
               "decomp_data_from_v3_smp_layer", CD_ERR_CHUNK, (int32_t)part);
        return cd_chunk_error_value();
    }
    uint32_t count = (part + CD_CHUNK_SIZE - 1) / CD_CHUNK_SIZE;
    uint32_t ipos = 0, opos = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (length < 4 || ipos > length - 4) {
            qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: chunk %u header beyond %u bytes\n",
                   "decomp_data_from_v3_smp_layer", CD_ERR_CHUNK, i, length);
            return cd_chunk_error_value();
        }
        uint32_t h = qf_util_get_le32(in + ipos);
        uint32_t avail = length - ipos - 4;   // payload bytes the part still has
        uint32_t room = part - opos;          // output the part still has
        g_cd_smp.chunk_size = h;
        if (h & CD_CHUNK_STORED) {
            uint32_t n = h & ~CD_CHUNK_STORED;
            if (n > avail || n > room) {
                qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: stored chunk %u of %u bytes overruns "
                       "the part\n", "decomp_data_from_v3_smp_layer", CD_ERR_CHUNK, i, n);
                return cd_chunk_error_value();
            }
            memcpy(scratch + opos, in + ipos + 4, n);
            opos += n;
            ipos += 4 + n;
            continue;
        }
        uint32_t expect = cd_expected_size(req, i, count);
        if (h > avail || expect > room) {
            qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: chunk %u of %u bytes overruns the part\n",
                   "decomp_data_from_v3_smp_layer", CD_ERR_CHUNK, i, h);
            return cd_chunk_error_value();
        }
        int r = LZ4_decompress_safe((const char *)in + ipos + 4, (char *)scratch + opos, (int)h,
                                    (int)expect);
        if (r != (int)expect) {
            qf_log(QF_LOG_CE, "LZ4 decompress failed(%u : %u %u)\n", (unsigned)r, h,
                   scratch_size);
            return cd_chunk_error_value();
        }
        opos += expect;
        ipos += 4 + h;
    }
    if (opos != part) {
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: chunks give %u of %u bytes\n",
               "decomp_data_from_v3_smp_layer", CD_ERR_CHUNK, opos, part);
        return cd_chunk_error_value();
    }
    *out_size = opos;
    return 0;
}

// Forwards a part through a flash-stage slot: a compressed part is expanded straight
// into the slot, a plain one copied there.
static void cd_forward_part(const struct v3_smp_request *req)
{
    unsigned char *slot = (unsigned char *)qf_get_new_buffer();
    if (slot == NULL) {
        decomp_error_notice(req, CD_ERR_FORWARD, -1);
        return;
    }
    uint32_t size = req->length;
    if (req->compressed) {
        int r = cd_expand_part(req, slot, V3_SMP_SLOT_SIZE, &size);
        if (r != 0) {
            qf_release_buffer(slot);
            decomp_error_notice(req, CD_ERR_CHUNK, r);
            return;
        }
    } else {
        memcpy(slot, req->buffer, size);
    }
    int r = send_to_parallel_download(req->name, slot, size, req->last);
    if (r != 0)
        decomp_error_notice(req, CD_ERR_FORWARD, r < 0 ? r : -r);
}

// 321, like the other line numbers of this file's log texts, is a fixed source line
// the tool's logs know.
static void cd_log_bigbuf_wait(void)
{
    qf_log(QF_LOG_CI, "[CD_SMP][%s(%d)]: Wait BIGBUF mutex\n", "decomp_data_from_v3_smp_layer",
           321);
}

// Adds a part to the gathered image; at its last part forwards the whole image.
static void cd_gather_part(const struct v3_smp_request *req, const unsigned char *src,
                           uint32_t size)
{
    // The flash stage may still be writing the gathered image before.
    qf_tarq_bigbuf_wait_free(cd_log_bigbuf_wait);
    unsigned char *bigbuf = qf_tarq_get_bigbuf();
    uint32_t offset = g_cd_smp.gather_offset;
    if (bigbuf == NULL || offset > QF_BIGBUF_SIZE || size > QF_BIGBUF_SIZE - offset) {
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: %u bytes do not fit behind %u in the big buffer\n",
               "decomp_data_from_v3_smp_layer", CD_ERR_GATHER, size, offset);
        decomp_error_notice(req, CD_ERR_GATHER, cd_chunk_error_value());
        return;
    }
    memcpy(bigbuf + offset, src, size);
    g_cd_smp.gather_offset = offset + size;
    memcpy(g_cd_smp.gather_name, req->name, sizeof(g_cd_smp.gather_name));
    if (!req->last)
        return;

    qf_tarq_bigbuf_claim();
    uint32_t total = g_cd_smp.gather_offset;
    g_cd_smp.gather_offset = 0;
    g_cd_smp.gather_name[0] = '\0';
    int r = send_to_parallel_download(req->name, bigbuf, total, req->last);
    if (r != 0)
        decomp_error_notice(req, CD_ERR_FORWARD, r < 0 ? r : -r);
}

static bool cd_is_gathered(const char *name)
{
    struct pit_entry *e = qf_pit_get_entry_by_name(name);
    return e != NULL && check_to_bigbuf((unsigned)e->identifier) != 0;
}

static void cd_process(const struct v3_smp_request *req)
{
    if (req->buffer == NULL) {  // 355: fixed source line of the log text
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: Error in completing(%d)\n",
               "decomp_data_from_v3_smp_layer", 355, 11);
        decomp_error_notice(req, CD_ERR_FORWARD, -1);
        return;
    }
    bool gathered = cd_is_gathered(req->name);
    if (g_cd_smp.gather_offset != 0 &&
        (!gathered || strncmp(g_cd_smp.gather_name, req->name, V3_SMP_NAME_LEN) != 0)) {
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: %s arrived inside the gathered image of %s\n",
               "decomp_data_from_v3_smp_layer", CD_ERR_GATHER, req->name, g_cd_smp.gather_name);
        decomp_error_notice(req, CD_ERR_GATHER, -1);
        return;
    }
    if (req->length > V3_SMP_SLOT_SIZE) {
        decomp_error_notice(req, CD_ERR_CHUNK, -1);
        return;
    }
    if (!gathered) {
        cd_forward_part(req);
        return;
    }
    const unsigned char *src = req->buffer;
    uint32_t size = req->length;
    if (req->compressed) {
        int r = cd_expand_part(req, g_cd_smp.scratch, CD_SCRATCH_SIZE, &size);
        if (r != 0) {
            decomp_error_notice(req, CD_ERR_CHUNK, r);
            return;
        }
        src = g_cd_smp.scratch;
    }
    cd_gather_part(req, src, size);
}

void *decomp_data_from_v3_smp_layer(void)
{
    const char *fn = "decomp_data_from_v3_smp_layer";
    pthread_setname_np(pthread_self(), "cd_smp");  // for per-thread processor figures
    g_cd_smp.scratch = (unsigned char *)malloc(CD_SCRATCH_SIZE);
    // Compressed parts of gathered images then fail; the rest still pass. 263: fixed
    // source line.
    if (g_cd_smp.scratch == NULL)
        qf_log(QF_LOG_CE, "[CD_SMP][%s(%d)]: decombuf malloc failed\n", fn, 263);
    qf_log(QF_LOG_CI, "%s: running..\n", fn);
    for (;;) {
        struct v3_smp_request *req = cd_v3_smp_next_request();
        if (!g_cd_smp.failed)
            cd_process(req);
        void *buffer = get_buffer_pointer(req);
        if (buffer != NULL)
            cd_release_buffer_in_v3_smp(buffer);
        cd_v3_smp_request_done();
    }
    return NULL;
}
