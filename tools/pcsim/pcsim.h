// The PC-tool simulator's core, shared by its feature files.
//
// The simulator listens on a loopback port, accepts the service's connection and runs
// a script of steps, one command-line argument each ("tarq", "cmd 100 0 4", ...).
// Every step names a verb; a feature file adds its verbs with PCSIM_VERB. Wire records
// are packed here by hand, little-endian, independently of the service's headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PCSIM_CMD_SIZE 1024
#define PCSIM_ACK_SIZE 8
#define PCSIM_MAX_ARGS 32

struct pcsim {
    int listen_fd;
    int conn_fd;            // -1 when no connection
    int timeout_ms;         // bound of every wait on the service
    char reply_word[5];     // the expected answer to "TARQ"
};

// A verb gets its words (argv[0] is the verb) and the text after the verb.
typedef int (*pcsim_verb_fn)(struct pcsim *sim, int argc, char **argv, const char *rest);

struct pcsim_verb {
    const char *name;
    const char *usage;
    pcsim_verb_fn run;
};

void pcsim_register_verb(const char *name, const char *usage, pcsim_verb_fn run);

// Registers a verb at start-up: PCSIM_VERB(tarq, "tarq", verb_tarq);
#define PCSIM_VERB(id, usage, fn)                                         \
    static int pcsim_reg_##id = (pcsim_register_verb(#id, usage, fn), 0)

// Verbs whose name is not a C identifier.
#define PCSIM_VERB_NAMED(id, name, usage, fn)                             \
    static int pcsim_reg_##id = (pcsim_register_verb(name, usage, fn), 0)

// Output: every exchange is one line on standard output.
void pcsim_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A failure line on standard error; returns -1 for the verb to return.
int pcsim_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "progress: <label> done/total (p%)" lines, at most one per 5 %.
void pcsim_progress(const char *label, uint64_t done, uint64_t total);

// Waits for the next connection (closing the current one); 0 or -1 on timeout.
int pcsim_accept(struct pcsim *sim);
void pcsim_close(struct pcsim *sim);
// Sends all bytes; 0 or -1.
int pcsim_send_all(struct pcsim *sim, const void *data, size_t len);
// Receives exactly len bytes; returns the count (fewer at end of stream) or -1 on a
// timeout or error.
long pcsim_recv_exact(struct pcsim *sim, void *buf, size_t len);
// Receives what arrives until the data ends with `suffix` (or end of stream / the
// buffer is full); returns the count or -1. buf is terminated.
long pcsim_recv_until(struct pcsim *sim, char *buf, size_t cap, const char *suffix);

void pcsim_put_le32(unsigned char *p, int32_t v);
int32_t pcsim_get_le32(const unsigned char *p);

// Sends a 1024-byte command {id, sub, data[0..ndata-1]}.
int pcsim_send_cmd(struct pcsim *sim, int32_t id, int32_t sub, const int32_t *data, int ndata);
// Receives the 4-byte answer to a TARQ greeting and checks it against the reply word.
int pcsim_expect_reply_word(struct pcsim *sim);
// Receives one ack; checks it against {first, value} unless the want_ flag is 0.
int pcsim_expect_ack(struct pcsim *sim, int want_first, int32_t first, int want_value, int32_t value);

// Numbers in scripts: decimal, 0x hex, negative; 0 and *out, or -1.
int pcsim_parse_int(const char *text, long long *out);
// Writes data[len] in C escapes into out[cap].
void pcsim_escape(const unsigned char *data, size_t len, char *out, size_t cap);

// File transfer (pcsim_xmit.cpp): reads a whole file (malloc'ed), 0 or -1; sends one
// part's data command and its packets with their acks, 0 or -1.
int pcsim_load_file(const char *path, unsigned char **data, size_t *size);
int pcsim_send_data(struct pcsim *sim, const unsigned char *data, size_t size);
// The answer to a part's end command (102/3): 0 for {102, 0}; when the image may fail,
// 1 for a refusal ({-1, v < 0}, then {-1, -1}); else -1. After an image that may fail
// and took every part: 103/0 must answer the refusal ({103, -1}, {-1, -1}); 0 or -1.
int pcsim_end_answer(struct pcsim *sim, int may_fail);
int pcsim_refused_at_end(struct pcsim *sim);

// Sending rate and timing (pcsim_bench.cpp): before a send of len bytes, how many may
// go now (when a rate is set (pace) it sleeps until the bucket holds them); after
// every send, the bytes that went.
size_t pcsim_pace_allow(size_t len);
void pcsim_pace_sent(size_t n);
// Called before every data command (102/2): the first one after `mark` starts the
// measurement.
void pcsim_bench_data_begins(void);
