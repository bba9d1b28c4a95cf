// Timing and a paced link for the download benchmark: `pace RATE` holds every send to
// RATE bytes a second (0: as fast as the link goes), `mark` arms a measurement that
// starts at the next data command (102/2), and `rate NAME` ends it with one line
// "bench: NAME SECONDS SENT" (seconds and bytes sent on the link since the start).
#include "pcsim.h"

#include <stdio.h>
#include <time.h>

static double g_rate;        // bytes a second, 0 for none
static double g_pace_start;  // when the paced stretch began
static double g_pace_bytes;  // bytes sent since then
static double g_mark;
static unsigned long long g_sent_since_mark;

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void pcsim_pace_sent(size_t n)
{
    g_sent_since_mark += n;
    if (g_rate <= 0)
        return;
    g_pace_bytes += (double)n;
    double due = g_pace_start + g_pace_bytes / g_rate;
    double wait = due - now_seconds();
    if (wait > 0) {
        struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        nanosleep(&ts, NULL);
    }
}

static int verb_pace(struct pcsim *, int argc, char **argv, const char *)
{
    long long v;
    if (argc != 2 || pcsim_parse_int(argv[1], &v) != 0 || v < 0)
        return pcsim_fail("pace BYTES_PER_SECOND");
    g_rate = (double)v;
    g_pace_start = now_seconds();
    g_pace_bytes = 0;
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
    g_pace_start = g_mark;
    g_pace_bytes = 0;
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
