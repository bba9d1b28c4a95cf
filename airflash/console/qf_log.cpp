// Log of the flashing service.
//
// qf_log formats a message of at most 510 characters and sends it to one
// destination: a time-stamped line on standard output, a coloured line of the
// screen log, or the raw text on standard output. It keeps no state and takes no
// lock of its own: the formatting buffer lives on the caller's stack, each console
// line is one stdio write and a flush, and the screen takes its own mutex.
#include "qf_log.h"
#include "qf_ui.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define QF_LOG_BUF_SIZE 512

static const char *qf_log_level_tag(unsigned level)
{
    switch (level) {
    case QF_LOG_INFO: return "[I]";
    case QF_LOG_ERR:  return "[E]";
    case QF_LOG_CRIT: return "[C]";
    default:          return "[D]";
    }
}

static unsigned qf_log_level_colour(unsigned level)
{
    switch (level) {
    case QF_LOG_INFO: return QF_LOG_COLOUR_INFO;
    case QF_LOG_ERR:
    case QF_LOG_CRIT: return QF_LOG_COLOUR_ERROR;
    default:          return QF_LOG_COLOUR_DEBUG;
    }
}

// Formats into buf[QF_LOG_BUF_SIZE]; the bound of 511 bytes with its terminator
// keeps at most 510 characters.
static void qf_log_format(char *buf, const char *fmt, va_list ap)
{
    memset(buf, 0, QF_LOG_BUF_SIZE);
    vsnprintf(buf, QF_LOG_BUF_SIZE - 1, fmt, ap);
}

static void qf_log_newlines_to_blanks(char *text)
{
    for (char *p = text; *p != '\0'; p++) {
        if (*p == '\n')
            *p = ' ';
    }
}

static void qf_log_console_line(unsigned flags, const char *msg)
{
    char stamp[32] = {0};
    time_t now = time(NULL);
    struct tm tm_now;
    if (localtime_r(&now, &tm_now) != NULL)
        strftime(stamp, sizeof(stamp), "%F %T", &tm_now);
    const char *marker = ((flags & QF_LOG_MARK_MASK) == QF_LOG_MARK) ? " *" : "";
    fprintf(stdout, "%s %s %s %s", stamp, qf_log_level_tag(flags & QF_LOG_LEVEL_MASK),
            marker, msg);
    fflush(stdout);
}

void qf_log(unsigned flags, const char *fmt, ...)
{
    char msg[QF_LOG_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    qf_log_format(msg, fmt, ap);
    va_end(ap);

    switch (flags & QF_LOG_DEST_MASK) {
    case QF_LOG_CONSOLE:
        qf_log_console_line(flags, msg);
        break;
    case QF_LOG_SCREEN:
        qf_log_newlines_to_blanks(msg);
        qf_ui_log(msg, qf_log_level_colour(flags & QF_LOG_LEVEL_MASK));
        break;
    case QF_LOG_RAW:
        fputs(msg, stdout);
        fflush(stdout);
        break;
    default:
        break;
    }
}

void qf_log_title(int index, unsigned flags, const char *fmt, ...)
{
    char text[QF_LOG_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    qf_log_format(text, fmt, ap);
    va_end(ap);
    qf_log_newlines_to_blanks(text);
    if ((flags & QF_LOG_DEST_MASK) == QF_LOG_SCREEN)
        qf_ui_log_title(index, text);
}

void printids(const char *name)
{
    unsigned tid = (unsigned)syscall(SYS_gettid);
    qf_log(QF_LOG_CI, "%s: pid %u tid %u (0x%x)\n", name, (unsigned)getpid(), tid, tid);
}

static bool qf_dump_all_zero(const unsigned char *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

static void qf_dump_line(const unsigned char *data, unsigned offset, unsigned n, bool ascii)
{
    printf("%08x  ", offset);
    for (unsigned i = 0; i < n; i++) {
        printf("%02x ", data[offset + i]);
        if (i == 7)
            putchar(' ');
    }
    if (n < 16)
        return;  // a short last line ends with the dump's final newline
    if (ascii) {
        fputs(" |", stdout);
        for (unsigned i = 0; i < 16; i++) {
            unsigned char c = data[offset + i];
            putchar((c >= 0x20 && c <= 0x7E) ? c : '.');
        }
        putchar('|');
    }
    putchar('\n');
}

void qf_util_dump_data(const unsigned char *data, unsigned int length, bool ascii)
{
    printf("\nDump %u byte\n", length);
    unsigned offset = 0;
    while (data != NULL && offset < length) {
        unsigned n = (length - offset < 16) ? length - offset : 16;
        if (offset > 0 && qf_dump_all_zero(data + offset, n)) {
            // Collapse this line and every following all-zero line into one "*".
            while (offset < length) {
                n = (length - offset < 16) ? length - offset : 16;
                if (!qf_dump_all_zero(data + offset, n))
                    break;
                offset += n;
            }
            fputs("*\n", stdout);
            continue;
        }
        qf_dump_line(data, offset, n, ascii);
        offset += n;
    }
    putchar('\n');
    fflush(stdout);
}
