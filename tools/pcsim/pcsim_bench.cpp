// Timing and a paced link for the download benchmark: `pace RATE` holds sending to
// RATE bytes a second (0: as fast as the link goes) with a token bucket of
// PCSIM_PACE_BURST bytes, so time the service keeps the link idle is lost, not made
// up later; `mark` arms a measurement that starts at the next data command (102/2);
// `rate NAME` ends it with one line "bench: NAME SECONDS SENT" (seconds and bytes
// sent on the link since the start); `sync PATH` makes the file PATH and waits until
// the benchmark has removed it (the benchmark reads the service's figures meanwhile).
#include "pcsim.h"
#include "pcsim_pace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#define PCSIM_SYNC_SECONDS 120

static struct pcsim_bucket g_pace;  // rate 0 until a `pace` verb
static double g_mark;
static unsigned long long g_sent_since_mark;

size_t pcsim_pace_allow(size_t len)
{
    return pcsim_bucket_allow(&g_pace, len);
}

void pcsim_pace_sent(size_t n)
{
    g_sent_since_mark += n;
    pcsim_bucket_sent(&g_pace, n);
}

static int verb_pace(struct pcsim *, int argc, char **argv, const char *)
{
    long long v;
    if (argc != 2 || pcsim_parse_int(argv[1], &v) != 0 || v < 0)
        return pcsim_fail("pace BYTES_PER_SECOND");
    pcsim_bucket_start(&g_pace, (double)v);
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
    g_mark = pcsim_now_seconds();
    g_sent_since_mark = 0;
    pcsim_bucket_start(&g_pace, g_pace.rate);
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
    printf("bench: %s %.6f %llu\n", argv[1], pcsim_now_seconds() - g_mark, g_sent_since_mark);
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
    double end = pcsim_now_seconds() + PCSIM_SYNC_SECONDS;
    while (access(argv[1], F_OK) == 0) {
        if (pcsim_now_seconds() > end)
            return pcsim_fail("sync: %s was not removed", argv[1]);
        pcsim_sleep_seconds(0.005);
    }
    return 0;
}
PCSIM_VERB(sync, "sync PATH               make PATH, wait until it is removed", verb_sync);
