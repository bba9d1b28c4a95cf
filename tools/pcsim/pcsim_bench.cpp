// Timing and a paced link for the download benchmark: `pace RATE` holds sending to
// RATE bytes a second (0: as fast as the link goes) with a token bucket of
// PCSIM_PACE_BURST bytes, so time the service keeps the link idle is lost, not made
// up later; `mark` arms a measurement that starts at the next data command (102/2);
// `rate NAME` ends it with one line "bench: NAME SECONDS SENT" (seconds and bytes
// sent on the link since the start); `sync PATH` makes the file PATH and waits until
// the benchmark has removed it (the benchmark reads the service's figures meanwhile).
#include "pcsim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#define PCSIM_PACE_BURST 65536.0
#define PCSIM_SYNC_SECONDS 120

static double g_rate;        // bytes a second, 0 for none
static double g_tokens;      // bytes that may go out now, at most PCSIM_PACE_BURST
static double g_tokens_at;   // when g_tokens was last brought up to date
static double g_mark;
static unsigned long long g_sent_since_mark;

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pace_sleep(double seconds)
{
    struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void pace_refill(void)
{
    double now = now_seconds();
    g_tokens += (now - g_tokens_at) * g_rate;
    if (g_tokens > PCSIM_PACE_BURST)
        g_tokens = PCSIM_PACE_BURST;
    g_tokens_at = now;
}

static void pace_reset(void)
{
    g_tokens = PCSIM_PACE_BURST;
    g_tokens_at = now_seconds();
}

size_t pcsim_pace_allow(size_t len)
{
    if (g_rate <= 0)
        return len;
    size_t n = len < (size_t)PCSIM_PACE_BURST ? len : (size_t)PCSIM_PACE_BURST;
    pace_refill();
    if (g_tokens < (double)n) {
        pace_sleep(((double)n - g_tokens) / g_rate);
        pace_refill();
    }
    return n;
}

void pcsim_pace_sent(size_t n)
{
    g_sent_since_mark += n;
    if (g_rate > 0)
        g_tokens -= (double)n;
}

static int verb_pace(struct pcsim *, int argc, char **argv, const char *)
{
    long long v;
    if (argc != 2 || pcsim_parse_int(argv[1], &v) != 0 || v < 0)
        return pcsim_fail("pace BYTES_PER_SECOND");
    g_rate = (double)v;
    pace_reset();
    pcsim_say("-> pace %lld bytes/s", v);
    return 0;
}
PCSIM_VERB(pace, "pace RATE               hold sending to RATE bytes a second (0: off)", verb_pace);

static int g_armed;

void pcsim_bench_data_begins(void)
{
    if (!g_armed)
        return;
    g_armed = 0;
    g_mark = now_seconds();
    g_sent_since_mark = 0;
    pace_reset();
}

static int verb_mark(struct pcsim *, int, char **, const char *)
{
    g_armed = 1;
    return 0;
}
PCSIM_VERB(mark, "mark                    start a measurement at the next 102/2", verb_mark);

static int verb_rate(struct pcsim *, int argc, char **argv, const char *)
{
    if (argc != 2)
        return pcsim_fail("rate NAME");
    printf("bench: %s %.6f %llu\n", argv[1], now_seconds() - g_mark, g_sent_since_mark);
    fflush(stdout);
    return 0;
}
PCSIM_VERB(rate, "rate NAME               end a measurement: seconds and bytes sent", verb_rate);

static int verb_sync(struct pcsim *, int argc, char **argv, const char *)
{
    if (argc != 2)
        return pcsim_fail("sync PATH");
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return pcsim_fail("sync: %s: cannot make it", argv[1]);
    close(fd);
    double end = now_seconds() + PCSIM_SYNC_SECONDS;
    while (access(argv[1], F_OK) == 0) {
        if (now_seconds() > end)
            return pcsim_fail("sync: %s was not removed", argv[1]);
        pace_sleep(0.005);
    }
    return 0;
}
PCSIM_VERB(sync, "sync PATH               make PATH, wait until it is removed", verb_sync);
