// airflash-pcsim: plays the PC flashing tool.
//
//   airflash-pcsim [--address A] [--port P] [--port-file FILE] [--timeout SECONDS]
//                  [--reply-word W] [--script FILE] STEP...
//
// Listens on A:P (A 127.0.0.1 unless given; 0 picks a free port; it is printed and written to
// --port-file), accepts the service's connection and runs the steps in order (from
// --script, one per line with # comments, then the arguments). Exit status 0 when
// every step succeeded.
#include "pcsim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PCSIM_MAX_VERBS 64
#define PCSIM_LINE_MAX 4096

static struct pcsim_verb g_verbs[PCSIM_MAX_VERBS];
static int g_nverbs;

void pcsim_register_verb(const char *name, const char *usage, pcsim_verb_fn run)
{
    if (g_nverbs < PCSIM_MAX_VERBS)
        g_verbs[g_nverbs++] = {name, usage, run};
}

void pcsim_say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

int pcsim_fail(const char *fmt, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    fputs("pcsim: FAIL: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return -1;
}

void pcsim_progress(const char *label, uint64_t done, uint64_t total)
{
    static uint64_t last_step = UINT64_MAX;
    uint64_t pct = total ? done * 100 / total : 100;
    uint64_t step = pct / 5;
    if (step == last_step && done != total)
        return;
    last_step = (done == total) ? UINT64_MAX : step;
    pcsim_say("progress: %s %llu/%llu (%llu%%)", label, (unsigned long long)done,
              (unsigned long long)total, (unsigned long long)pct);
}

static int pcsim_listen(struct pcsim *sim, const char *address, int port, const char *port_file)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return pcsim_fail("socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return pcsim_fail("not an IPv4 address: %s", address);
    socklen_t len = sizeof(sa);
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
        close(fd);
        return pcsim_fail("listen on %s:%d: %s", address, port, strerror(errno));
    }
    sim->listen_fd = fd;
    int actual = ntohs(sa.sin_port);
    pcsim_say("listening on %s:%d", address, actual);
    if (port_file != NULL) {
        char tmp[PCSIM_LINE_MAX];
        snprintf(tmp, sizeof(tmp), "%s.tmp", port_file);
        FILE *f = fopen(tmp, "w");
        if (f == NULL)
            return pcsim_fail("cannot write %s", tmp);
        fprintf(f, "%d\n", actual);
        fclose(f);
        rename(tmp, port_file);  // readers never see a half-written file
    }
    return 0;
}

int pcsim_accept(struct pcsim *sim)
{
    pcsim_close(sim);
    struct pollfd p = {sim->listen_fd, POLLIN, 0};
    if (poll(&p, 1, sim->timeout_ms) <= 0)
        return pcsim_fail("no connection within %d ms", sim->timeout_ms);
    int fd = accept4(sim->listen_fd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0)
        return pcsim_fail("accept: %s", strerror(errno));
    struct timeval tv = {sim->timeout_ms / 1000, (sim->timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sim->conn_fd = fd;
    pcsim_say("accepted a connection");
    return 0;
}

void pcsim_close(struct pcsim *sim)
{
    if (sim->conn_fd >= 0) {
        close(sim->conn_fd);
        sim->conn_fd = -1;
    }
}

int pcsim_parse_int(const char *text, long long *out)
{
    char *end = NULL;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return -1;
    *out = v;
    return 0;
}

static const struct pcsim_verb *pcsim_find_verb(const char *name)
{
    for (int i = 0; i < g_nverbs; i++) {
        if (strcmp(g_verbs[i].name, name) == 0)
            return &g_verbs[i];
    }
    return NULL;
}

// Runs one step: splits it into words and hands it to its verb.
static int pcsim_run_step(struct pcsim *sim, const char *step)
{
    char line[PCSIM_LINE_MAX];
    snprintf(line, sizeof(line), "%s", step);
    const char *p = step;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *rest = p + strcspn(p, " \t");
    while (*rest == ' ' || *rest == '\t')
        rest++;

    char *argv[PCSIM_MAX_ARGS];
    int argc = 0;
    char *save = NULL;
    for (char *w = strtok_r(line, " \t", &save); w != NULL && argc < PCSIM_MAX_ARGS;
         w = strtok_r(NULL, " \t", &save))
        argv[argc++] = w;
    if (argc == 0)
        return 0;
    const struct pcsim_verb *verb = pcsim_find_verb(argv[0]);
    if (verb == NULL)
        return pcsim_fail("unknown step \"%s\"", step);
    if (sim->conn_fd < 0 && strcmp(argv[0], "accept") != 0 && strcmp(argv[0], "sleep") != 0 &&
        pcsim_accept(sim) != 0)
        return -1;
    return verb->run(sim, argc, argv, rest);
}

static int pcsim_run_script_file(struct pcsim *sim, const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return pcsim_fail("cannot read %s", path);
    char line[PCSIM_LINE_MAX];
    int ret = 0;
    while (ret == 0 && fgets(line, sizeof(line), f) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        const char *s = line + strspn(line, " \t");
        if (*s == '\0' || *s == '#')
            continue;
        ret = pcsim_run_step(sim, s);
    }
    fclose(f);
    return ret;
}

static void pcsim_usage(void)
{
    fprintf(stderr,
            "usage: airflash-pcsim [--address A] [--port P] [--port-file FILE] [--timeout SECONDS]\n"
            "                      [--reply-word W] [--script FILE] STEP...\n"
            "steps:\n");
    for (int i = 0; i < g_nverbs; i++)
        fprintf(stderr, "  %s\n", g_verbs[i].usage);
}

int main(int argc, char **argv)
{
    struct pcsim sim;
    memset(&sim, 0, sizeof(sim));
    sim.listen_fd = -1;
    sim.conn_fd = -1;
    sim.timeout_ms = 20000;
    snprintf(sim.reply_word, sizeof(sim.reply_word), "%s", "LOKE");
    int port = 0;
    const char *address = "127.0.0.1";
    const char *port_file = NULL;
    const char *script = NULL;
    signal(SIGPIPE, SIG_IGN);

    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        const char *opt = argv[i];
        if (strcmp(opt, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(opt, "--help") == 0 || i + 1 >= argc) {
            pcsim_usage();
            return 2;
        }
        const char *val = argv[++i];
        if (strcmp(opt, "--port") == 0)
            port = atoi(val);
        else if (strcmp(opt, "--address") == 0)
            address = val;
        else if (strcmp(opt, "--port-file") == 0)
            port_file = val;
        else if (strcmp(opt, "--timeout") == 0)
            sim.timeout_ms = atoi(val) * 1000;
        else if (strcmp(opt, "--reply-word") == 0)
            snprintf(sim.reply_word, sizeof(sim.reply_word), "%s", val);
        else if (strcmp(opt, "--script") == 0)
            script = val;
        else {
            pcsim_usage();
            return 2;
        }
    }
    if (pcsim_listen(&sim, address, port, port_file) != 0)
        return 1;

    int ret = 0;
    if (script != NULL)
        ret = pcsim_run_script_file(&sim, script);
    for (; ret == 0 && i < argc; i++)
        ret = pcsim_run_step(&sim, argv[i]);

    pcsim_close(&sim);
    close(sim.listen_fd);
    pcsim_say(ret == 0 ? "pcsim: all steps passed" : "pcsim: stopped at a failed step");
    return ret == 0 ? 0 : 1;
}
