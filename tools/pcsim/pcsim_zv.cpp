// Steps of the engineering-mode text commands: an "AT+VELMORAS=" line and its framed
// reply. Lines go out ended by CR LF and a NUL byte, the end the service waits for once
// an engineering-mode command has succeeded.
#include "pcsim.h"

#include <stdio.h>
#include <string.h>

#define PCSIM_ZV_REPLY_MAX 10240
#define PCSIM_ZV_TAIL "\r\n\r\nOK\r\n"

static int pcsim_zv_send_line(struct pcsim *sim, const char *text)
{
    char line[PCSIM_ZV_REPLY_MAX];
    int n = snprintf(line, sizeof(line), "%s\r\n", text);
    if (n < 0 || (size_t)n + 1 > sizeof(line))
        return pcsim_fail("line too long");
    return pcsim_send_all(sim, line, (size_t)n + 1);  // with its NUL
}

// velmoras CMD [TEXT]: sends "AT+VELMORAS=CMD"; the reply must echo the line, answer
// with "+VELMORAS:" and the command's first character, end with the tail and, when
// given, hold TEXT.
static int verb_velmoras(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc < 2 || argc > 3)
        return pcsim_fail("velmoras CMD [TEXT]");
    char line[PCSIM_ZV_REPLY_MAX];
    snprintf(line, sizeof(line), "AT+VELMORAS=%s", argv[1]);
    pcsim_say("-> greeting \"%s\\r\\n\"", line);
    if (pcsim_zv_send_line(sim, line) != 0)
        return -1;

    char reply[PCSIM_ZV_REPLY_MAX + 1];
    long n = pcsim_recv_until(sim, reply, sizeof(reply), PCSIM_ZV_TAIL);
    char shown[PCSIM_ZV_REPLY_MAX * 4];
    pcsim_escape((const unsigned char *)reply, n > 0 ? (size_t)n : 0, shown, sizeof(shown));
    pcsim_say("<- \"%s\"", shown);
    if (n <= 0)
        return pcsim_fail("no reply to \"%s\"", line);

    char head[PCSIM_ZV_REPLY_MAX + 32];
    snprintf(head, sizeof(head), "%s\r\n+VELMORAS:%c,", line, argv[1][0]);
    size_t tail_len = strlen(PCSIM_ZV_TAIL);
    if (strncmp(reply, head, strlen(head)) != 0)
        return pcsim_fail("reply does not begin with the echoed line and \"+VELMORAS:%c,\"", argv[1][0]);
    if ((size_t)n < strlen(head) + tail_len || memcmp(reply + n - tail_len, PCSIM_ZV_TAIL, tail_len) != 0)
        return pcsim_fail("reply does not end with \"\\r\\n\\r\\nOK\\r\\n\"");
    if (argc == 3 && strstr(reply + strlen(head), argv[2]) == NULL)
        return pcsim_fail("reply lacks \"%s\"", argv[2]);
    return 0;
}
PCSIM_VERB(velmoras, "velmoras CMD [TEXT]     AT+VELMORAS= line; check the framed reply", verb_velmoras);

// tarq-line: the TARQ greeting as a line, as it goes after an engineering-mode command.
static int verb_tarq_line(struct pcsim *sim, int, char **, const char *)
{
    pcsim_say("-> greeting \"TARQ\\r\\n\"");
    if (pcsim_zv_send_line(sim, "TARQ") != 0)
        return -1;
    return pcsim_expect_reply_word(sim);
}
PCSIM_VERB_NAMED(tarq_line, "tarq-line", "tarq-line               TARQ greeting ended by CR LF NUL", verb_tarq_line);
