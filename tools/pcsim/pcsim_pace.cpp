// The token bucket of the PC side's sends (pcsim_pace.h). A wait only ever makes the
// bucket fuller: tokens never exceed the burst, so a stall of the receiver cannot be
// caught up afterwards.
#include "pcsim_pace.h"

#include <errno.h>
#include <time.h>

double pcsim_now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void pcsim_sleep_seconds(double seconds)
{
    struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void bucket_refill(struct pcsim_bucket *b)
{
    double now = pcsim_now_seconds();
    b->tokens += (now - b->at) * b->rate;
    if (b->tokens > PCSIM_PACE_BURST)
        b->tokens = PCSIM_PACE_BURST;
    b->at = now;
}

void pcsim_bucket_start(struct pcsim_bucket *b, double rate)
{
    b->rate = rate;
    b->tokens = PCSIM_PACE_BURST;
    b->at = pcsim_now_seconds();
}

size_t pcsim_bucket_allow(struct pcsim_bucket *b, size_t len)
{
    if (b->rate <= 0)
        return len;
    size_t n = len < (size_t)PCSIM_PACE_BURST ? len : (size_t)PCSIM_PACE_BURST;
    bucket_refill(b);
    if (b->tokens < (double)n) {
        pcsim_sleep_seconds(((double)n - b->tokens) / b->rate);
        bucket_refill(b);
    }
    return n;
}

void pcsim_bucket_sent(struct pcsim_bucket *b, size_t n)
{
    if (b->rate > 0)
        b->tokens -= (double)n;
}
