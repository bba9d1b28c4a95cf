// The token bucket that paces the PC side's sends: at most PCSIM_PACE_BURST bytes
// held, filled at `rate` bytes a second, so time the receiver keeps the link idle is
// lost, not made up later. The simulator's `pace` verb and the benchmark's floor
// pace with this one bucket, so both sides of a paced figure see the same link.
#pragma once

#include <stddef.h>

#define PCSIM_PACE_BURST 65536.0

struct pcsim_bucket {
    double rate;    // bytes a second, 0 for unpaced
    double tokens;  // bytes that may go out now, at most PCSIM_PACE_BURST
    double at;      // when tokens was last brought up to date
};

double pcsim_now_seconds(void);
// Sleeps for `seconds`, resuming after interruptions.
void pcsim_sleep_seconds(double seconds);

// A full bucket from now on, filled at `rate` (0: unpaced).
void pcsim_bucket_start(struct pcsim_bucket *b, double rate);
// How much of len bytes may go out now (at most PCSIM_PACE_BURST when paced), after
// waiting until the bucket holds it.
size_t pcsim_bucket_allow(struct pcsim_bucket *b, size_t len);
// n bytes went out.
void pcsim_bucket_sent(struct pcsim_bucket *b, size_t n);
