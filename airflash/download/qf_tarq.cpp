// Download handshake and command framing.
//
// Before the binary command phase the PC tool sends text greetings: "DVIF" asks for
// the device-information line, "AT+VELMORAS=" carries an engineering-mode command
// and "TARQ" starts the command phase (answered with the reply word; the session's
// big buffer is allocated here). Acks are two little-endian int32 words in one send.
#include "qf_tarq.h"

#include "qf_devinfo.h"
#include "qf_log.h"
#include "qf_util.h"
#include "qf_zv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

static unsigned char *g_bigbuf;

int qf_tarq_get_cmd_size(void)
{
    return QF_TARQ_CMD_SIZE;
}

unsigned char *qf_tarq_get_bigbuf(void)
{
    return g_bigbuf;
}

void qf_tarq_release_bigbuf(void)
{
    free(g_bigbuf);
    g_bigbuf = NULL;
}

int qf_tarq_send_ack(int first, int value)
{
    unsigned char ack[QF_TARQ_ACK_SIZE];
    qf_log(QF_LOG_CI, "%s: %d:%d\n", "qf_tarq_send_ack", first, value);
    qf_util_put_le32(ack, (uint32_t)first);
    qf_util_put_le32(ack + 4, (uint32_t)value);
    int sent = qf_util_sock_send(ack, QF_TARQ_ACK_SIZE);
    if (sent != QF_TARQ_ACK_SIZE) {
        qf_log(QF_LOG_CE, "%s: Failed to send ack: %d/%d\n", "qf_tarq_send_ack", sent, QF_TARQ_ACK_SIZE);
        return -1;
    }
    return 0;
}

// "TARQ": the reply word, then the big buffer (kept when a session left one).
static int qf_tarq_greeting_tarq(void)
{
    qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "TARQ MODE");
    qf_util_sock_send(QF_TARQ_REPLY_WORD, 4);
    if (g_bigbuf == NULL)
        g_bigbuf = (unsigned char *)malloc(QF_BIGBUF_SIZE);
    if (g_bigbuf == NULL) {
        qf_log(QF_LOG_CE, "%s: Failed to alloc bigbuf\n", "qf_init_handler_cmd");
        return -1;
    }
    return 1;
}

static int qf_tarq_greeting_dvif(char *reply)
{
    qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "DVIF");
    make_dvif_string(reply);
    qf_util_sock_send(reply, (int)strnlen(reply, QF_TARQ_REPLY_SIZE - 1));
    return 0;
}

static int qf_tarq_greeting_zv(char *line)
{
    qf_log_title(QF_TITLE_MODE, QF_LOG_SCREEN, "VELMORAS MODE");
    qf_zv_cmd(line);
    return 0;
}

// Reads one greeting into greeting[size + 1] (always terminated); the count or -1.
static int qf_tarq_read_greeting(int socket, char *greeting, int size, int ready)
{
    if (ready)
        return qf_util_sock_recv_end(greeting, size);
    int n;
    do {
        n = qf_util_recv_once(socket, greeting, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int qf_init_handler_cmd(int socket)
{
    char reply[QF_TARQ_REPLY_SIZE];
    memset(reply, 0, sizeof(reply));
    int ready = get_velmora_ready();
    int size = ready ? QF_TARQ_ZV_GREETING_SIZE : QF_TARQ_GREETING_SIZE;
    char *greeting = (char *)calloc(1, (size_t)size + 1);
    if (greeting == NULL)
        return -1;

    int ret = -1;
    int n = qf_tarq_read_greeting(socket, greeting, size, ready);
    if (n < 0) {
        qf_log(QF_LOG_CE, "%s: Failed to recv To: %s (%d)\n", "qf_init_handler_cmd", strerror(errno), errno);
    } else if (strncasecmp(greeting, "TARQ", 4) == 0) {
        ret = qf_tarq_greeting_tarq();
    } else if (strncasecmp(greeting, "DVIF", 4) == 0) {
        ret = qf_tarq_greeting_dvif(reply);
    } else if (strncasecmp(greeting, "AT+VELMORAS=", 12) == 0) {
        ret = qf_tarq_greeting_zv(greeting);
    }
    free(greeting);
    return ret;
}
