// File transfer (command 102).
//
// For each part of an image the tool sends a data command (the bytes, in packets of
// the negotiated size, each acknowledged with its index) and an end command naming
// the partition, the part's size and whether it is the image's last part. The data is
// received straight into a pipeline slot, or into the big buffer for the later parts
// of a large boot-class image gathered whole. The end command hands the part to the
// decompression stage, or on the direct path (no pipelines) to the image writer.
//
// Every size from the tool is checked before it is used: nothing is received past
// the buffer the part goes to, and nothing is written but the bytes received. A slot
// is taken only once the part's size is accepted and is given back on every path.
#include "qf_xmit.h"

#include "cd_smp.h"
#include "qf_flash.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_smp.h"
#include "qf_tarq_cmd.h"
#include "qf_ui.h"
#include "qf_util.h"

#include <string.h>

#define XMIT_KIND_PLAIN 0
#define XMIT_KIND_COMPRESSED 5

// The slot the current part was received into, while the main thread still holds it,
// and whether it is a decompression-stage slot (pipeline mode) or a flash-stage one.
static void *g_held_slot;
static bool g_held_from_cd;
// Data arrived since the last end command.
static bool g_data_pending;

static const char *const gathered_partitions[] = {
    "RADIO", "BOOT", "RECOVERY", "TQV_FW", "TQV_CP", "INIT_BOOT", "VENDOR_BOOT",
};

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

static int generic_failure(void)
{
    qf_tarq_send_ack(-1, -1);
    return -1;
}

// A refused size or type: {-1, -1}, then the generic failure.
static int refuse(void)
{
    return qf_tarq_fail_with(-1);
}

static bool direct_path(const struct qf_tarq_session *s)
{
    return s->fallback_mode != 0;
}

static void release_held_slot(void)
{
    if (g_held_slot != NULL && g_held_from_cd)
        cd_release_buffer(g_held_slot);
    else if (g_held_slot != NULL)
        qf_release_buffer(g_held_slot);
    g_held_slot = NULL;
}

// Ends a gathered image: the big buffer is free for the next one.
static void drop_gather(struct qf_tarq_session *s)
{
    s->bigbuf_offset = 0;
    qf_tarq_bigbuf_release();
    s->gather_id = -1;
}

void qf_xmit_drop_gather(void)
{
    struct qf_tarq_session *s = qf_tarq_get_session();
    // In pipeline mode the big buffer belongs to the workers until they are done with
    // it; only the direct path gathers on this thread.
    if (direct_path(s) && (s->bigbuf_offset != 0 || s->bigbuf_busy != 0))
        drop_gather(s);
}

int qf_xmit_gather_unfinished(void)
{
    struct qf_tarq_session *s = qf_tarq_get_session();
    return direct_path(s) && s->bigbuf_offset != 0;
}

void qf_xmit_reset(void)
{
    struct qf_tarq_session *s = qf_tarq_get_session();
    release_held_slot();
    g_data_pending = false;
    s->recv_length = 0;
    s->flashed_total = 0;
    qf_xmit_drop_gather();
    // On the direct path the writer runs on this thread; a pipeline's writer is
    // reset by its own worker.
    if (direct_path(s))
        qf_flash_reset();
}

int check_to_bigbuf(unsigned partition_id)
{
    struct pit_entry *e = qf_pit_get_entry((int)partition_id);
    if (e == NULL)
        return 0;
    char name[PIT_TEXT_LEN + 1];
    qf_pit_text(name, e->name);
    return qf_util_name_in(name, gathered_partitions, COUNT_OF(gathered_partitions)) &&
           (uint64_t)e->sector_count * 512u > QF_XMIT_SLOT_SIZE;
}

static void log_words(const struct tarq_cmd *cmd, int line)
{
    const int32_t *d = cmd->data;
    qf_log(QF_LOG_CI, "%s:%d ndata[0~7]: %d/%d/%d/%d/%d/%d/%d/%d\n", "qf_tarq_cmd_xmit", line,
           d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

// Hands `size` bytes of `buffer` on as one part of partition `id`; the hand-on's result.
static int hand_on(struct qf_tarq_session *s, unsigned char *buffer, uint32_t size)
{
    struct pit_entry *e = qf_pit_get_entry(s->partition_id);
    if (e == NULL) {
        qf_log(QF_LOG_CE, "%s: Invalid partition id: %d\n", "qf_tarq_cmd_xmit", s->partition_id);
        return -1;
    }
    char name[PIT_TEXT_LEN + 1];
    qf_pit_text(name, e->name);
    if (direct_path(s))
        return flash_binary(name, buffer, size, s->last_part);
    // The decompression worker gives the slot back.
    g_held_slot = NULL;
    return send_to_compressed_download(name, buffer, size, s->last_part, s->compressed,
                                       (uint32_t)s->data_size);
}

int qf_core_write_to_emmc(void)
{
    struct qf_tarq_session *s = qf_tarq_get_session();
    return hand_on(s, s->recv_buffer, (uint32_t)s->part_size);
}

static int xmit_begin(struct qf_tarq_session *s, const struct tarq_cmd *cmd)
{
    s->transfer_kind = cmd->sub;
    qf_tarq_send_ack(102, 0);
    return 0;
}

// Receives the part's packets at dest; returns the bytes received. Each complete
// packet is acknowledged with its index.
static uint64_t recv_packets(unsigned char *dest, uint32_t packets, uint32_t packet_size)
{
    uint64_t received = 0;
    for (uint32_t index = 0; index < packets; index++) {
        int n = qf_util_sock_recv(dest + received, (int)packet_size);
        if (n > 0)
            received += (uint32_t)n;
        if (n != (int)packet_size)
            break;
        qf_tarq_send_ack(0, (int)index);
    }
    return received;
}

static int xmit_data(struct qf_tarq_session *s, const struct tarq_cmd *cmd)
{
    log_words(cmd, 328);
    s->data_size = cmd->data[0];
    if ((uint32_t)s->data_size > QF_BIGBUF_SIZE) {
        qf_log(QF_LOG_CE, "%s: Binary Size is too bigger than buffer\n", "qf_tarq_cmd_xmit");
        return refuse();
    }
    if (s->packet_size < 1 || (uint32_t)s->packet_size > QF_XMIT_SLOT_SIZE) {
        qf_log(QF_LOG_CE, "%s: Invalid packet size: %d\n", "qf_tarq_cmd_xmit", s->packet_size);
        return refuse();
    }
    bool direct = direct_path(s);
    if (direct && s->transfer_kind == XMIT_KIND_COMPRESSED) {
        // Without the decompression stage the chunks would land in the partition as
        // they are.
        qf_log(QF_LOG_SE, "%s: Compressed data needs the decompression stage\n",
               "qf_tarq_cmd_xmit");
        return refuse();
    }

    // The tool may now send the data; whether it fits its buffer is answered after.
    qf_tarq_send_ack(102, 0);

    // Whole packets only: the last one is padded, and even no data takes one packet.
    // The room is known before a slot is taken, so a refused part takes none.
    uint32_t packet = (uint32_t)s->packet_size;
    uint32_t data = (uint32_t)s->data_size;
    uint32_t packets = data == 0 ? 1 : (uint32_t)(((uint64_t)data + packet - 1) / packet);
    uint64_t padded = (uint64_t)packets * packet;
    bool into_bigbuf = direct && s->bigbuf_offset != 0;
    uint64_t room = into_bigbuf ? QF_BIGBUF_SIZE - (uint32_t)s->bigbuf_offset : QF_XMIT_SLOT_SIZE;
    if (padded > room) {
        qf_log(QF_LOG_CE, "%s: Binary Size is too bigger than buffer\n", "qf_tarq_cmd_xmit");
        return refuse();
    }

    // A data command that repeats one without its end command replaces that part.
    release_held_slot();
    g_data_pending = false;
    s->recv_length = 0;

    unsigned char *buffer;
    s->compressed = !direct && s->transfer_kind == XMIT_KIND_COMPRESSED;
    if (into_bigbuf)
        buffer = qf_tarq_get_bigbuf();
    else if (direct)
        buffer = (unsigned char *)qf_get_new_buffer();
    else
        buffer = (unsigned char *)cd_get_new_buffer();
    if (buffer == NULL) {
        qf_log(QF_LOG_CE, "%s: Failed to get empty buffer\n", "qf_tarq_cmd_xmit");
        return generic_failure();
    }
    s->recv_buffer = buffer;
    if (!into_bigbuf) {
        g_held_slot = buffer;
        g_held_from_cd = !direct;
    }

    unsigned char *dest = buffer + (into_bigbuf ? (uint32_t)s->bigbuf_offset : 0);
    qf_log(QF_LOG_CI, "%s: Download %d byte (packet: %d)\n", "qf_core_recv_data", s->data_size,
           s->packet_size);
    uint64_t received = recv_packets(dest, packets, packet);
    qf_log(QF_LOG_CI, "%s: ret: %d\n", "qf_core_recv_data", (int)received);
    if (received != padded) {
        // A part cut short is never handed on: its slot goes back at once.
        release_held_slot();
        return generic_failure();
    }
    s->recv_length = data;
    g_data_pending = true;
    return 0;
}

// Direct path, a part of a gathered image that is not the last: the first part moves
// from its slot to the start of the big buffer, later ones arrived there in place.
static int gather_part(struct qf_tarq_session *s)
{
    uint64_t end = (uint64_t)(uint32_t)s->bigbuf_offset + (uint32_t)s->part_size;
    if (end > QF_XMIT_GATHER_MAX) {
        qf_log(QF_LOG_CE, "%s: Gathered image too large: %llu\n", "qf_tarq_cmd_xmit",
               (unsigned long long)end);
        release_held_slot();
        drop_gather(s);
        return generic_failure();
    }
    if (s->bigbuf_offset == 0) {
        unsigned char *bigbuf = qf_tarq_get_bigbuf();
        if (bigbuf == NULL) {
            qf_log(QF_LOG_CE, "%s: Failed to get empty buffer\n", "qf_tarq_cmd_xmit");
            release_held_slot();
            return generic_failure();
        }
        qf_tarq_bigbuf_claim();
        memcpy(bigbuf, s->recv_buffer, (uint32_t)s->part_size);
        release_held_slot();
        s->recv_buffer = bigbuf;
        s->gather_id = s->partition_id;
    }
    s->bigbuf_offset = (int32_t)end;
    return 0;
}

// Direct path, the last part of a gathered image: the whole image in one write (from
// the slot when the image came as a single part).
static int gather_last(struct qf_tarq_session *s)
{
    uint64_t total = (uint64_t)(uint32_t)s->bigbuf_offset + (uint32_t)s->part_size;
    int r = -1;
    if (total > QF_XMIT_GATHER_MAX) {
        qf_log(QF_LOG_CE, "%s: Gathered image too large: %llu\n", "qf_tarq_cmd_xmit",
               (unsigned long long)total);
    } else {
        unsigned char *image = s->bigbuf_offset != 0 ? qf_tarq_get_bigbuf() : s->recv_buffer;
        r = hand_on(s, image, (uint32_t)total);
    }
    release_held_slot();
    drop_gather(s);
    if (total > QF_XMIT_GATHER_MAX)
        return generic_failure();
    return r < 0 ? qf_tarq_fail_with(r) : 0;
}

// Hands the part on whole; the slot goes back after a direct write.
static int common_step(struct qf_tarq_session *s)
{
    int r = hand_on(s, s->recv_buffer, (uint32_t)s->part_size);
    if (direct_path(s))
        release_held_slot();
    return r < 0 ? qf_tarq_fail_with(r) : 0;
}

static void qf_core_update_progress_bar(struct qf_tarq_session *s)
{
    s->flashed_total += (uint32_t)s->part_size;
    uint64_t percent = 0;
    if (s->total_size != 0)
        percent = s->flashed_total * 100 / s->total_size;
    if (percent > 100)
        percent = 100;
    qf_log(QF_LOG_CI, "%s:[ TO:%llu / CU: %llu] %d%%\n", "qf_core_update_progress_bar",
           (unsigned long long)s->total_size, (unsigned long long)s->flashed_total, (int)percent);
    qf_ui_draw_progress_bar_update((unsigned)percent);
}

// Reads the end record by binary type; 0, or -1 for an unknown type.
static int read_end_record(struct qf_tarq_session *s, const struct tarq_cmd *cmd)
{
    const int32_t *d = cmd->data;
    if (d[0] == 0) {
        s->part_size = d[1];
        s->partition_id = d[4];
        s->last_part = d[5];
        return 0;
    }
    if (d[0] == 1) {
        s->part_size = d[1];
        s->last_part = d[4];
        s->partition_id = d[6];
        return 0;
    }
    qf_log(QF_LOG_CE, "%s: Invalid binary type: %d\n", "qf_tarq_cmd_xmit", d[0]);
    return -1;
}

static int xmit_end(struct qf_tarq_session *s, const struct tarq_cmd *cmd)
{
    log_words(cmd, 360);
    bool pending = g_data_pending;
    uint32_t received = s->recv_length;
    g_data_pending = false;
    s->recv_length = 0;
    if (read_end_record(s, cmd) != 0) {
        release_held_slot();
        return refuse();
    }
    if (!pending) {
        qf_log(QF_LOG_CE, "%s: No data received for this part\n", "qf_tarq_cmd_xmit");
        return refuse();
    }
    // A compressed part's size is its expanded size, which the decompression stage
    // bounds; a plain part is at most the bytes that arrived.
    if (s->part_size <= 0 || (!s->compressed && (uint32_t)s->part_size > received)) {
        qf_log(QF_LOG_CE, "%s: Invalid part size: %d (received %u)\n", "qf_tarq_cmd_xmit",
               s->part_size, received);
        release_held_slot();
        return refuse();
    }

    if (qf_pit_get_entry(s->partition_id) == NULL) {
        qf_log(QF_LOG_CE, "%s: Invalid partition id: %d\n", "qf_tarq_cmd_xmit", s->partition_id);
        release_held_slot();
        if (s->bigbuf_offset != 0)
            drop_gather(s);
        return generic_failure();
    }

    int r;
    bool direct = direct_path(s);
    bool plain_type = cmd->data[0] == 0;
    bool gathered = direct && plain_type && (s->last_part == 0 || s->last_part == 1) &&
                    check_to_bigbuf((unsigned)s->partition_id);
    if (direct && s->bigbuf_offset != 0 && !(gathered && s->partition_id == s->gather_id)) {
        // The part was received behind an unfinished gathered image; neither can go on.
        qf_log(QF_LOG_CE, "%s: Gathered image of %d unfinished\n", "qf_tarq_cmd_xmit",
               s->gather_id);
        drop_gather(s);
        return refuse();
    }
    if (!gathered)
        r = common_step(s);
    else if (s->last_part == 0)
        r = gather_part(s);
    else
        r = gather_last(s);
    if (r != 0)
        return r;

    qf_core_update_progress_bar(s);
    qf_tarq_send_ack(102, 0);
    return 0;
}

typedef int (*xmit_handler)(struct qf_tarq_session *s, const struct tarq_cmd *cmd);

static const struct {
    uint32_t sub;
    xmit_handler run;
} xmit_subs[] = {
    {0, xmit_begin}, {5, xmit_begin}, {2, xmit_data}, {6, xmit_data}, {3, xmit_end}, {7, xmit_end},
};

int qf_tarq_cmd_xmit(const struct tarq_cmd *cmd)
{
    struct qf_tarq_session *s = qf_tarq_get_session();
    for (size_t i = 0; i < COUNT_OF(xmit_subs); i++)
        if ((uint32_t)cmd->sub == xmit_subs[i].sub)
            return xmit_subs[i].run(s, cmd);
    release_held_slot();
    return generic_failure();
}
