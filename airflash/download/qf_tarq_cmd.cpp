// Download commands: the dispatcher of the 1024-byte commands, the download session
// record it owns, and the commands 100 (negotiation), 101 (PIT transfer), 103 (end of
// session) and 105 (device-information block). Command 102 is the file transfer.
//
// The commands that must not run under queued writes (the USERDATA erase, the table
// write, both ends of the session) first wait for both pipeline stages; an error a
// worker reported by then is answered there. A new table is refused while an image is
// unfinished (pieces of it written or gathered), since the rest of that image would be
// placed by the old layout; an end of session that drops a gathered image fails.
#include "qf_tarq_cmd.h"
#include "cd_smp.h"
#include "qf_bota.h"
#include "qf_core_ctx.h"
#include "qf_devinfo.h"
#include "qf_emmc.h"
#include "qf_flash.h"
#include "qf_log.h"
#include "qf_param.h"
#include "qf_pit.h"
#include "qf_sec.h"
#include "qf_smp.h"
#include "qf_tarq.h"
#include "qf_ui.h"
#include "qf_util.h"
#include "qf_xmit.h"

#include <stdlib.h>
#include <string.h>

#define PIT_CHUNK 500u
#define CMD_UNDEFINED -10

static struct qf_tarq_session g_session = {0, 0, -1, 0, 0, {0}, NULL, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0, 0, 0, 0};
static pthread_mutex_t g_bigbuf_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_bigbuf_cond = PTHREAD_COND_INITIALIZER;

struct qf_tarq_session *qf_tarq_get_session(void)
{
    return &g_session;
}

pthread_mutex_t *get_current_qf_mutex(void)
{
    return &g_bigbuf_mutex;
}

pthread_cond_t *get_current_qf_cond(void)
{
    return &g_bigbuf_cond;
}

// Called with the big-buffer mutex held.
static void bigbuf_wait_free_locked(void (*before_wait)(void))
{
    while (g_session.bigbuf_busy) {
        if (before_wait != NULL)
            before_wait();
        pthread_cond_wait(&g_bigbuf_cond, &g_bigbuf_mutex);
    }
}

void qf_tarq_bigbuf_wait_free(void (*before_wait)(void))
{
    pthread_mutex_lock(&g_bigbuf_mutex);
    bigbuf_wait_free_locked(before_wait);
    pthread_mutex_unlock(&g_bigbuf_mutex);
}

void qf_tarq_bigbuf_claim(void)
{
    pthread_mutex_lock(&g_bigbuf_mutex);
    bigbuf_wait_free_locked(NULL);
    g_session.bigbuf_busy = 1;
    pthread_mutex_unlock(&g_bigbuf_mutex);
}

void qf_tarq_bigbuf_release(void)
{
    pthread_mutex_lock(&g_bigbuf_mutex);
    g_session.bigbuf_busy = 0;
    pthread_cond_broadcast(&g_bigbuf_cond);
    pthread_mutex_unlock(&g_bigbuf_mutex);
}

// The generic failure: the tool sees {-1, -1}, the main loop closes the connection.
static int fail_generic(void)
{
    qf_tarq_send_ack(-1, -1);
    return -1;
}

int qf_tarq_fail_with(int32_t value)
{
    qf_tarq_send_ack(-1, value);
    return fail_generic();
}

// Waits until both pipeline stages have written every queued part; 0, or the first
// non-zero report of a stage.
static int wait_for_writes(void)
{
    int rc = cd_notify_download_complete();
    if (rc != 0)
        return rc;
    return qf_notify_download_complete();
}

// Once both stages are idle: an image was begun and not finished, gathered in the big
// buffer (either road) or with pieces written.
static bool gather_unfinished(void)
{
    return cd_smp_gather_unfinished() || qf_xmit_gather_unfinished();
}

static bool image_unfinished(void)
{
    return gather_unfinished() || qf_flash_image_unfinished();
}

static int cmd_negotiate(const struct tarq_cmd *c)
{
    struct qf_tarq_session *s = &g_session;
    switch ((uint32_t)c->sub) {
    case 0: {
        int32_t asked = c->data[0];
        int32_t max = get_tarqblock_bit() ? 5 : 3;
        int32_t version = asked == 0 ? 2 : (asked < max ? asked : max);
        qf_log(QF_LOG_CI, "%s: data: %d, ver: %d\n", "qf_tarq_get_version", asked, version);
        // A new download: no image of an earlier one may be continued.
        qf_smp_reset_writer();
        qf_ui_progress_bar_init();
        if (qf_pit_bota_info_init() != 0)
            return fail_generic();
        qf_ui_draw_progress_bar_head();
        qf_tarq_send_ack(100, (int32_t)(((uint32_t)version << 16) | 0x8000u));
        return 0;
    }
    case 2:
        s->total_size = (uint64_t)(uint32_t)c->data[0] | ((uint64_t)(uint32_t)c->data[1] << 32);
        qf_tarq_send_ack(100, 0);
        return 0;
    case 5:
        s->packet_size = c->data[0];
        qf_tarq_send_ack(100, 0);
        return 0;
    case 7: {
        int rc = wait_for_writes();
        if (rc != 0)
            return qf_tarq_fail_with(rc);
        struct pit_entry *user = qf_pit_get_entry_by_name("USERDATA");
        if (user == NULL)
            return fail_generic();
        if (qf_emmc_erase(user->first_sector, user->sector_count) != 0)
            qf_tarq_send_ack(-1, 0);
        qf_tarq_send_ack(100, (int32_t)user->first_sector);
        return 0;
    }
    default:
        return fail_generic();
    }
}

// 101/2 in send mode: one 500-byte chunk of the loaded table, raw.
static int pit_send_chunk(struct qf_tarq_session *s, int32_t index)
{
    s->pit_size = PIT_CHUNK;
    s->pit_index = index;
    if (qf_pit_read(s->pit_buffer) != 0) {
        qf_tarq_send_ack(-1, 0);
        return 0;
    }
    uint64_t offset = (uint64_t)(uint32_t)(PIT_CHUNK * (uint32_t)index);
    if (offset > QF_PIT_BUFFER_SIZE)
        offset = QF_PIT_BUFFER_SIZE;
    uint32_t length = QF_PIT_BUFFER_SIZE - (uint32_t)offset;
    if (length > PIT_CHUNK)
        length = PIT_CHUNK;
    if (length == 0)
        return 0;
    int sent = qf_util_sock_send(s->pit_buffer + offset, (int)length);
    if (sent != (int)length) {
        qf_log(QF_LOG_CE, "%s: Failed to send PIT (%d/%d)\n", "qf_tarq_cmd_pit", sent, (int)length);
        return fail_generic();
    }
    return 0;
}

// 101/2 in receive mode: the tool's new table, never more than the buffer holds.
static int pit_receive(struct qf_tarq_session *s, int32_t size)
{
    s->pit_size = size;
    if (size < 0 || size > QF_PIT_BUFFER_SIZE) {
        qf_log(QF_LOG_CE, "%s: Failed to receive PIT (%d/%d)\n", "qf_tarq_cmd_pit", 0, size);
        return fail_generic();
    }
    qf_tarq_send_ack(101, 0);
    memset(s->pit_buffer, 0, sizeof(s->pit_buffer));
    int got = size == 0 ? 0 : qf_util_sock_recv(s->pit_buffer, size);
    if (got != size) {
        qf_log(QF_LOG_CE, "%s: Failed to receive PIT (%d/%d)\n", "qf_tarq_cmd_pit", got, size);
        return fail_generic();
    }
    qf_tarq_send_ack(101, 0);
    return 0;
}

static int pit_complete(struct qf_tarq_session *s)
{
    if (s->pit_mode == 1) {
        qf_log(QF_LOG_CI, "%s: PIT Send complete\n", "qf_tarq_cmd_pit");
        s->pit_mode = -1;
        qf_tarq_send_ack(101, 0);
        return 0;
    }
    if (s->pit_mode == 0) {
        // The table and the security state it reloads must not change under an image
        // write, nor between the pieces of an image.
        int rc = wait_for_writes();
        if (rc != 0)
            return qf_tarq_fail_with(rc);
        if (image_unfinished()) {
            qf_log(QF_LOG_CE, "%s: Image unfinished, PIT not written\n", "qf_tarq_cmd_pit");
            qf_tarq_send_ack(-1, 0);
            return 0;
        }
        if (qf_pit_write(s->pit_buffer, s->pit_size) != 0) {
            qf_tarq_send_ack(-1, 0);
            return 0;
        }
        qf_tarq_send_ack(101, 0);
        qf_log(QF_LOG_CI, "%s: PIT Receive complete\n", "qf_tarq_cmd_pit");
        s->pit_mode = -1;
        return 0;
    }
    qf_log(QF_LOG_CE, "%s: Invalid mode: %d\n", "qf_tarq_cmd_pit", s->pit_mode);
    s->pit_mode = -1;
    return 0;
}

static int cmd_pit(const struct tarq_cmd *c)
{
    struct qf_tarq_session *s = &g_session;
    switch ((uint32_t)c->sub) {
    case 0:
        s->pit_mode = 0;
        qf_tarq_send_ack(101, 0);
        return 0;
    case 1:
        s->pit_mode = 1;
        qf_tarq_send_ack(101, QF_PIT_BUFFER_SIZE);
        return 0;
    case 2:
        if (s->pit_mode == 1)
            return pit_send_chunk(s, c->data[0]);
        if (s->pit_mode == 0)
            return pit_receive(s, c->data[0]);
        return 0;
    case 3:
        return pit_complete(s);
    default:
        return fail_generic();
    }
}

static int cmd_xmit(const struct tarq_cmd *c)
{
    return qf_tarq_cmd_xmit(c);
}

// The end of a session that did not complete: {103, -1}, then the generic failure.
static int close_failed(void)
{
    qf_tarq_send_ack(103, -1);
    return fail_generic();
}

// 103/0: every part written, the big buffer given back and the download marked
// complete. Parts of a gathered image that has not had its last part are dropped with
// the big buffer; the download then stays marked incomplete (byte 2 of the parameter
// word) and the bar is not drawn full.
static int close_session(void)
{
    if (wait_for_writes() != 0)
        return close_failed();
    // Both stages are idle now; no half-gathered image may keep pointing into the big
    // buffer once it is gone.
    bool dropped = gather_unfinished();
    qf_xmit_drop_gather();
    cd_smp_drop_gather();
    qf_tarq_release_bigbuf();
    if (dropped) {
        qf_log(QF_LOG_CE, "%s: Gathered image unfinished, dropped\n", "qf_tarq_cmd_close");
        return close_failed();
    }
    qf_set_param_env(16, 0);
    qf_ui_draw_progress_bar_tail();
    qf_tarq_send_ack(103, 0);
    return 0;
}

// 103/1: the session ends for a reboot, once every part queued before it was written.
// A write or expansion error is answered as at 103/0, and the reboot still follows;
// the download stays marked incomplete.
static int close_for_reboot(void)
{
    int rc = wait_for_writes();
    if (rc == 0) {
        qf_tarq_send_ack(103, 0);
        return 1;
    }
    qf_log(QF_LOG_CE, "%s: Download failed (%d), rebooting\n", "qf_tarq_cmd_close", rc);
    // The stage that did not report may still be writing what came before the error.
    qf_smp_wait_idle();
    close_failed();
    return 1;
}

static int qf_tarq_cmd_close(const struct tarq_cmd *c)
{
    switch ((uint32_t)c->sub) {
    case 0:
        return close_session();
    case 1:
        return close_for_reboot();
    default:  // 475: fixed source line of the log text
        qf_log(QF_LOG_CE, "[TARQ][%s(%d)]: Unknown cmd (%d)\n", "qf_tarq_cmd_close", 475, c->sub);
        return fail_generic();
    }
}

static void devinfo_release(struct qf_tarq_session *s)
{
    free(s->devinfo_buffer);
    s->devinfo_buffer = NULL;
}

static int cmd_devinfo(const struct tarq_cmd *c)
{
    struct qf_tarq_session *s = &g_session;
    switch ((uint32_t)c->sub) {
    case 0:
        devinfo_release(s);
        s->devinfo_buffer = (unsigned char *)calloc(1, QF_DEVINFO_SIZE);
        if (s->devinfo_buffer == NULL || qf_devinfo_read(s->devinfo_buffer, QF_DEVINFO_SIZE) != 0) {
            devinfo_release(s);
            return qf_tarq_fail_with(0);
        }
        qf_tarq_send_ack(105, QF_DEVINFO_SIZE);
        return 0;
    case 1: {
        uint32_t count = (uint32_t)c->data[0];
        int fd = qf_core_get_sockfd();
        if (fd < 0) {
            qf_log(QF_LOG_CE, "%s: Invalid sockfd: %d\n", "qf_tarq_cmd_devinfo", fd);
            devinfo_release(s);
            return fail_generic();
        }
        if (s->devinfo_buffer == NULL)
            return fail_generic();
        if (count != 0) {
            devinfo_release(s);
            qf_log(QF_LOG_CE, "%s: [ERROR] count is under 0, count %d\n", "qf_tarq_cmd_devinfo", (int)count);
            return fail_generic();
        }
        qf_util_sock_send(s->devinfo_buffer, QF_DEVINFO_SIZE);
        return 0;
    }
    case 2:
        if (s->devinfo_buffer == NULL)
            return fail_generic();
        devinfo_release(s);
        qf_tarq_send_ack(105, 0);
        return 0;
    default:
        devinfo_release(s);
        return qf_tarq_fail_with(0);
    }
}

struct cmd_handler {
    int32_t id;
    int (*handle)(const struct tarq_cmd *c);
};

static const struct cmd_handler k_handlers[] = {
    {100, cmd_negotiate},
    {101, cmd_pit},
    {102, cmd_xmit},
    {103, qf_tarq_cmd_close},
    {105, cmd_devinfo},
};

int qf_tarq_handle_cmd(const char *cmd)
{
    if (cmd == NULL) {
        qf_log(QF_LOG_CE, "%s: Err: buf is NULL\n", "qf_tarq_handle_cmd");
        return -1;
    }
    struct tarq_cmd c;
    memcpy(&c, cmd, sizeof(c));
    qf_log(QF_LOG_CI, "%s: <%d.%d:%u>\n", "qf_tarq_handle_cmd", c.id, c.sub, (unsigned)c.data[0]);
    for (size_t i = 0; i < sizeof(k_handlers) / sizeof(k_handlers[0]); i++)
        if (k_handlers[i].id == c.id)
            return k_handlers[i].handle(&c);
    qf_log(QF_LOG_CE, "%s: Undefined req id: %d\n", "qf_tarq_handle_cmd", c.id);
    qf_util_dump_data((const unsigned char *)cmd, QF_TARQ_CMD_SIZE, false);
    // Failure acks always end in the generic failure.
    qf_tarq_send_ack(-1, CMD_UNDEFINED);
    qf_tarq_send_ack(-1, -1);
    return CMD_UNDEFINED;
}
