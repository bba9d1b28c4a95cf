// The service's log: one entry point for every message, a flags word choosing the
// level, an optional marker and one destination (console line, screen log or raw
// console text), plus the screen's title lines and a hex dump for the console.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flags word: level in bits 0-3, marker in bits 4-7, destination in bits 8-11.
#define QF_LOG_LEVEL_MASK 0x00Fu
#define QF_LOG_MARK_MASK  0x0F0u
#define QF_LOG_DEST_MASK  0xF00u

#define QF_LOG_INFO  2u
#define QF_LOG_ERR   3u
#define QF_LOG_CRIT  4u

#define QF_LOG_MARK  0x020u   // adds " *" (storage failures)

#define QF_LOG_CONSOLE 0x100u // time-stamped console line
#define QF_LOG_SCREEN  0x200u // a line of the on-screen log, coloured by level
#define QF_LOG_RAW     0x400u // the text alone, to the console

// The values in use.
#define QF_LOG_CI   0x112u  // console info
#define QF_LOG_CE   0x113u  // console error
#define QF_LOG_CEM  0x123u  // console error with the storage marker
#define QF_LOG_SI   0x212u  // screen info (green)
#define QF_LOG_SE   0x213u  // screen error (red)

// A formatted message keeps at most this many characters.
#define QF_LOG_MSG_MAX 510

// Screen colours (0xRRGGBBAA) by level.
#define QF_LOG_COLOUR_INFO  0x00FF00FFu
#define QF_LOG_COLOUR_ERROR 0xFF0000FFu
#define QF_LOG_COLOUR_DEBUG 0x0000FFFFu

// Title lines of the screen; qf_log_title takes one of these (or 0..3).
enum qf_log_title {
    QF_TITLE_MODE = 0,   // operating mode and battery, or the kind of greeting
    QF_TITLE_CAUSE = 1,  // the cause text
    QF_TITLE_WIFI = 2,   // the Wi-Fi state
    QF_TITLE_STATE = 3,  // the main-loop state
};

void qf_log(unsigned flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sets title line `index` when the destination of `flags` is the screen (0x200).
void qf_log_title(int index, unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs "<name>: pid %u tid %u (0x%x)\n" for the calling thread.
void printids(const char *name);

// Hex dump of data[length] on standard output, 16 bytes a line, zero runs as "*".
void qf_util_dump_data(const unsigned char *data, unsigned int length, bool ascii);

#ifdef __cplusplus
}
#endif
