// qf_zv: the token library's storage callback over the areas of the steady partition
// (the library owns the meaning of the bytes, this module their place), and the
// service's three calls into the library. The ready flag tells the handshake whether
// the last engineering-mode command succeeded.
#include "qf_zv.h"

#include <stdlib.h>
#include <string.h>

#include <velmora2lite/zv_lite.h>

#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_sec.h"
#include "qf_util.h"

#define QF_ZV_PREFIX_LENGTH 12  // "AT+VELMORAS="

struct qf_zv_area {
    uint32_t offset;
    uint32_t size;
    int write;
};

// Indexed by the library's op number (1 to 8).
static const struct qf_zv_area qf_zv_areas[] = {
    {0, 0, 0},
    {0x5000, ZV_TOKEN_AREA_SIZE, 0},  // ZV_IO_READ_TOKEN
    {0x5000, ZV_TOKEN_AREA_SIZE, 1},  // ZV_IO_WRITE_TOKEN
    {0x2040, 32, 0},                  // ZV_IO_READ_INSTALL_RECORD
    {0x2040, 32, 1},                  // ZV_IO_WRITE_INSTALL_RECORD
    {0x20C0, 25, 0},                  // ZV_IO_READ_PRIORITY_TIME
    {0x20C0, 25, 1},                  // ZV_IO_WRITE_PRIORITY_TIME
    {0x2080, 3, 0},                   // ZV_IO_READ_MARKER
    {0x2080, 3, 1},                   // ZV_IO_WRITE_MARKER
};

static struct {
    int ready;
} g_zv;

int qf_zv_io(int op, unsigned char *buf)
{
    if (op < ZV_IO_READ_TOKEN || op > ZV_IO_WRITE_MARKER || buf == NULL) {
        qf_log(QF_LOG_CE, "[ZV] Failed to read of write(%d/%d)\n", op, -2);
        return -1;
    }
    const struct qf_zv_area *area = &qf_zv_areas[op];
    size_t moved = area->write ? qf_emmc_size_write(QF_ZV_STEADY_NODE, buf, area->offset, area->size)
                               : qf_emmc_size_read(QF_ZV_STEADY_NODE, buf, area->offset, area->size);
    if (moved != area->size) {
        qf_log(QF_LOG_CE, "[ZV] Failed to read of write(%d/%d)\n", op, 1);
        return -1;
    }
    return 0;
}

int qf_zv_lite_get_status(int mode)
{
    int ret = zv_lite_get_status(mode, qf_get_security_info()->did, qf_zv_io);
    if (ret != 0)
        qf_log(QF_LOG_CE, "%s: Failed (%d/0x%x)\n", "qf_zv_lite_get_status", mode, (unsigned)ret);
    else
        qf_log(QF_LOG_CI, "%s: Success (%d)\n", "qf_zv_lite_get_status", mode);
    return ret;
}

int qf_zv_lite_install_token(const unsigned char *token, unsigned int length)
{
    // The image is downloaded data: the library takes at most its token area.
    int ret = length > ZV_TOKEN_AREA_SIZE
                  ? -1
                  : zv_lite_install_token(token, (int)length, qf_get_security_info()->did, qf_zv_io);
    if (ret != 0)
        qf_log(QF_LOG_CE, "%s: Failed (0x%x)\n", "qf_zv_lite_install_token", (unsigned)ret);
    else
        qf_log(QF_LOG_CI, "%s: Success (%d)\n", "qf_zv_lite_install_token", 0);
    return ret;
}

// Runs the command after the prefix; the reply fills rx and *rx_length.
static int qf_zv_run(char *line, char *rx, int *rx_length)
{
    line[strcspn(line, "\r\n")] = '\0';
    size_t line_length = strlen(line);
    const char *command = line + (line_length < QF_ZV_PREFIX_LENGTH ? line_length : QF_ZV_PREFIX_LENGTH);
    size_t length = strlen(command);
    if (length > QF_ZV_RX_SIZE) {
        qf_log(QF_LOG_CE, "%s: Invalid Size of in(0x%x) 1\n", "qf_qte_command", (unsigned)length);
        return -1;
    }
    struct security_info *s = qf_get_security_info();
    return zv_lite_qte_command(command, (int)length, s->model, s->did, rx, rx_length, qf_zv_io);
}

int qf_zv_cmd(char *line)
{
    char *rx = (char *)calloc(1, QF_ZV_RX_SIZE);
    if (rx == NULL) {
        qf_log(QF_LOG_CE, "%s: ZV_RX alloc failed\n", "qf_zv_cmd");
        return -1;
    }
    int rx_length = 0;
    int ret = line == NULL ? -1 : qf_zv_run(line, rx, &rx_length);
    if (ret == 0 && (rx_length < 0 || rx_length >= QF_ZV_RX_SIZE))
        ret = -1;  // the library keeps its reply inside the buffer; never send past it
    if (ret == 0) {
        g_zv.ready = 1;
        qf_log(QF_LOG_CI, "%s: Success (%d)\n", "qf_zv_cmd", rx_length);
        qf_util_sock_send(rx, rx_length);
    } else {
        g_zv.ready = 0;
        qf_log(QF_LOG_CE, "%s Failed..(%d)\n", "qf_zv_cmd", ret);
    }
    free(rx);
    return ret;
}

int get_velmora_ready(void)
{
    return g_zv.ready;
}
