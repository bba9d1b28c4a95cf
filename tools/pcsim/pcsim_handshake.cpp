// Steps of the handshake and the command framing: greetings, raw commands, acks and
// the connection's life.
#include "pcsim.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#define PCSIM_DVIF_MAX 512

// greet TEXT: sends TEXT as it stands (no reply awaited).
static int verb_greet(struct pcsim *sim, int, char **, const char *rest)
{
    char shown[1024];
    pcsim_escape((const unsigned char *)rest, strlen(rest), shown, sizeof(shown));
    pcsim_say("-> greeting \"%s\"", shown);
    return pcsim_send_all(sim, rest, strlen(rest));
}
PCSIM_VERB(greet, "greet TEXT              send a greeting, await nothing", verb_greet);

// dvif: asks for the device-information line and checks its frame and fields.
static int verb_dvif(struct pcsim *sim, int, char **, const char *)
{
    pcsim_say("-> greeting \"DVIF\"");
    if (pcsim_send_all(sim, "DVIF", 4) != 0)
        return -1;
    char line[PCSIM_DVIF_MAX];
    long n = pcsim_recv_until(sim, line, sizeof(line), "@#\r\n");
    char shown[PCSIM_DVIF_MAX * 4];
    pcsim_escape((const unsigned char *)line, n > 0 ? (size_t)n : 0, shown, sizeof(shown));
    pcsim_say("<- \"%s\"", shown);
    static const char *const fields[] = {"MODEL=", ";UN=", ";SALES=", ";VER=", ";DID=", ";@#\r\n"};
    const char *p = line;
    if (n <= 0 || strncmp(line, "@#", 2) != 0)
        return pcsim_fail("device information does not begin with \"@#\"");
    p += 2;
    for (const char *field : fields) {
        const char *at = strstr(p, field);
        if (at == NULL)
            return pcsim_fail("device information lacks \"%s\"", field);
        p = at + strlen(field);
    }
    if (*p != '\0')
        return pcsim_fail("device information has bytes after its end");
    return 0;
}
PCSIM_VERB(dvif, "dvif                    DVIF greeting; check the device-information line", verb_dvif);

int pcsim_expect_reply_word(struct pcsim *sim)
{
    char word[5] = {0};
    long n = pcsim_recv_exact(sim, word, 4);
    pcsim_say("<- \"%s\"", word);
    if (n != 4 || memcmp(word, sim->reply_word, 4) != 0)
        return pcsim_fail("TARQ answered \"%s\" (%ld bytes), expected \"%s\"", word, n, sim->reply_word);
    return 0;
}

// tarq: the greeting that starts the command phase; the reply word must match.
static int verb_tarq(struct pcsim *sim, int, char **, const char *)
{
    pcsim_say("-> greeting \"TARQ\"");
    if (pcsim_send_all(sim, "TARQ", 4) != 0)
        return -1;
    return pcsim_expect_reply_word(sim);
}
PCSIM_VERB(tarq, "tarq                    TARQ greeting; check the reply word", verb_tarq);

// cmd ID SUB [DATA...]: one 1024-byte command.
static int verb_cmd(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc < 3 || argc > 11)
        return pcsim_fail("cmd ID SUB [DATA0..DATA7]");
    long long v[10];
    for (int i = 1; i < argc; i++) {
        if (pcsim_parse_int(argv[i], &v[i - 1]) != 0)
            return pcsim_fail("cmd: \"%s\" is not a number", argv[i]);
    }
    int32_t data[8] = {0};
    for (int i = 0; i < argc - 3; i++)
        data[i] = (int32_t)v[i + 2];
    return pcsim_send_cmd(sim, (int32_t)v[0], (int32_t)v[1], data, argc - 3);
}
PCSIM_VERB(cmd, "cmd ID SUB [DATA...]    send a 1024-byte command", verb_cmd);

// ack FIRST VALUE: the next 8 bytes must be this ack ("*" matches any word).
static int verb_ack(struct pcsim *sim, int argc, char **argv, const char *)
{
    if (argc != 3)
        return pcsim_fail("ack FIRST VALUE");
    long long want[2] = {0, 0};
    int check[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        if (strcmp(argv[i + 1], "*") == 0)
            continue;
        if (pcsim_parse_int(argv[i + 1], &want[i]) != 0)
            return pcsim_fail("ack: \"%s\" is not a number", argv[i + 1]);
        check[i] = 1;
    }
    return pcsim_expect_ack(sim, check[0], (int32_t)want[0], check[1], (int32_t)want[1]);
}
PCSIM_VERB(ack, "ack FIRST VALUE         expect an ack (* matches anything)", verb_ack);

// expect-close: the service must end the connection without sending anything more.
static int verb_expect_close(struct pcsim *sim, int, char **, const char *)
{
    unsigned char b[64];
    long n = pcsim_recv_exact(sim, b, sizeof(b));
    if (n != 0) {
        char shown[512];
        pcsim_escape(b, n > 0 ? (size_t)n : 0, shown, sizeof(shown));
        return pcsim_fail("connection still open (%ld bytes: \"%s\")", n, shown);
    }
    pcsim_say("<- end of stream");
    pcsim_close(sim);
    return 0;
}
PCSIM_VERB_NAMED(expect_close, "expect-close", "expect-close            expect the service to close", verb_expect_close);

static int verb_accept(struct pcsim *sim, int, char **, const char *)
{
    return pcsim_accept(sim);
}
PCSIM_VERB(accept, "accept                  wait for the next connection", verb_accept);

static int verb_close(struct pcsim *sim, int, char **, const char *)
{
    pcsim_say("closing the connection");
    pcsim_close(sim);
    return 0;
}
PCSIM_VERB(close, "close                   drop the connection", verb_close);

static int verb_sleep(struct pcsim *, int argc, char **argv, const char *)
{
    long long ms = 0;
    if (argc != 2 || pcsim_parse_int(argv[1], &ms) != 0 || ms < 0)
        return pcsim_fail("sleep MS");
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    return 0;
}
PCSIM_VERB(sleep, "sleep MS                pause", verb_sleep);
