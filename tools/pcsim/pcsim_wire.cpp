// Wire primitives of the simulator: whole sends, bounded receives, little-endian
// packing of the 1024-byte command and the 8-byte ack.
#include "pcsim.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

void pcsim_put_le32(unsigned char *p, int32_t v)
{
    uint32_t u = (uint32_t)v;
    p[0] = (unsigned char)(u & 0xFF);
    p[1] = (unsigned char)((u >> 8) & 0xFF);
    p[2] = (unsigned char)((u >> 16) & 0xFF);
    p[3] = (unsigned char)((u >> 24) & 0xFF);
}

int32_t pcsim_get_le32(const unsigned char *p)
{
    uint32_t u = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    return (int32_t)u;
}

int pcsim_send_all(struct pcsim *sim, const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    while (len > 0) {
        ssize_t n = send(sim->conn_fd, p, pcsim_pace_allow(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return pcsim_fail("send: %s", n < 0 ? strerror(errno) : "nothing sent");
        p += n;
        len -= (size_t)n;
        pcsim_pace_sent((size_t)n);
    }
    return 0;
}

long pcsim_recv_exact(struct pcsim *sim, void *buf, size_t len)
{
    unsigned char *p = (unsigned char *)buf;
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(sim->conn_fd, p + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;  // timeout or error
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (long)got;
}

long pcsim_recv_until(struct pcsim *sim, char *buf, size_t cap, const char *suffix)
{
    size_t got = 0;
    size_t slen = strlen(suffix);
    buf[0] = '\0';
    while (got + 1 < cap) {
        ssize_t n = recv(sim->conn_fd, buf + got, cap - 1 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
        buf[got] = '\0';
        if (got >= slen && memcmp(buf + got - slen, suffix, slen) == 0)
            break;
    }
    buf[got] = '\0';
    return (long)got;
}

int pcsim_send_cmd(struct pcsim *sim, int32_t id, int32_t sub, const int32_t *data, int ndata)
{
    unsigned char cmd[PCSIM_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    pcsim_put_le32(cmd + 0, id);
    pcsim_put_le32(cmd + 4, sub);
    for (int i = 0; i < ndata && i < 8; i++)
        pcsim_put_le32(cmd + 8 + 4 * i, data[i]);
    pcsim_say("-> cmd %d/%d", id, sub);
    return pcsim_send_all(sim, cmd, sizeof(cmd));
}

int pcsim_expect_ack(struct pcsim *sim, int want_first, int32_t first, int want_value, int32_t value)
{
    unsigned char ack[PCSIM_ACK_SIZE];
    long n = pcsim_recv_exact(sim, ack, sizeof(ack));
    if (n != (long)sizeof(ack))
        return pcsim_fail("ack: received %ld of 8 bytes", n);
    int32_t got_first = pcsim_get_le32(ack);
    int32_t got_value = pcsim_get_le32(ack + 4);
    pcsim_say("<- ack {%d, %d}", got_first, got_value);
    if ((want_first && got_first != first) || (want_value && got_value != value))
        return pcsim_fail("ack {%d, %d} is not the expected {%d, %d}", got_first, got_value, first, value);
    return 0;
}

void pcsim_escape(const unsigned char *data, size_t len, char *out, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < len && o + 5 < cap; i++) {
        unsigned char c = data[i];
        const char *named = NULL;
        switch (c) {
        case '\n': named = "\\n"; break;
        case '\r': named = "\\r"; break;
        case '\t': named = "\\t"; break;
        case '\0': named = "\\0"; break;
        case '\\': named = "\\\\"; break;
        case '"':  named = "\\\""; break;
        default: break;
        }
        if (named != NULL)
            o += (size_t)snprintf(out + o, cap - o, "%s", named);
        else if (c >= 0x20 && c <= 0x7E)
            out[o++] = (char)c;
        else
            o += (size_t)snprintf(out + o, cap - o, "\\x%02x", c);
    }
    out[o] = '\0';
}
