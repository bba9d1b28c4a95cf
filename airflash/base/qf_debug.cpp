// Crash reporter of the flashing service.
//
// One SA_SIGINFO handler for the fatal signals writes a short report to standard
// output: process, thread and its name, the signal and its code by name, the fault
// address, the interrupted registers and a backtrace from the platform's library.
// Then it puts the default action back and raises the signal again, so the process
// ends by that signal and the faulting code never runs again.
//
// The handler may interrupt anything, the allocator and stdio included, so the
// fixed part of the report is built in stack buffers and written with write(2):
// no allocation, no stdio, no lock. The backtrace library cannot work that way
// (it reads the process maps and ELF files into allocated memory), so it runs only
// after the fixed part is out: if the crash happened inside the allocator and the
// unwind blocks, the signal, code, address and registers have already been written.
// An alarm armed as the report begins bounds the whole report: with its default
// action it ends the process a few seconds later. A second thread that faults during
// a report waits past that bound, so the report is never cut short.
#include "qf_debug.h"
#include "qf_util.h"

#include <backtrace/Backtrace.h>

#include <atomic>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#define QF_DEBUG_LINE_MAX 256
#define QF_DEBUG_NAME_SIZE 17
// Time the whole report may take before the alarm ends the process; a normal one,
// backtrace included, needs milliseconds.
#define QF_DEBUG_REPORT_SECONDS 5
// A second thread's fault during a report ends the process only after this wait: by
// then the report has ended it (by its own end or by its alarm).
#define QF_DEBUG_SECOND_FAULT_SECONDS (QF_DEBUG_REPORT_SECONDS + 1)

// The signals handled, in the order they are installed.
static const int qf_debug_signals[] = {
    SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSTKFLT, SIGSYS, SIGTRAP,
};

// Thread id of the thread writing a report; 0 while none is.
static std::atomic<pid_t> qf_debug_owner(0);

// ---- names ---------------------------------------------------------------------

static const char *const qf_ill_codes[] = {
    "ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP", "ILL_PRVOPC", "ILL_PRVREG",
    "ILL_COPROC", "ILL_BADSTK", "ILL_BADIADDR", "ILL_BREAK", "ILL_BNDMOD",
};
static const char *const qf_trap_codes[] = {
    "TRAP_BRKPT", "TRAP_TRACE", "TRAP_BRANCH", "TRAP_HWBKPT", "TRAP_UNDIAGNOSED", "TRAP_PERF",
};
static const char *const qf_bus_codes[] = {
    "BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR", "BUS_MCEERR_AR", "BUS_MCEERR_AO",
};
static const char *const qf_fpe_codes[] = {
    "FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF", "FPE_FLTUND",
    "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB", "FPE_DECOVF", "FPE_DECDIV",
    "FPE_DECERR", "FPE_INVASC", "FPE_INVDEC", "FPE_FLTUNK", "FPE_CONDTRAP",
};
static const char *const qf_segv_codes[] = {
    "SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR", "SEGV_ACCADI",
    "SEGV_ADIDERR", "SEGV_ADIPERR", "SEGV_MTEAERR", "SEGV_MTESERR",
};
static const char *const qf_sys_codes[] = {
    "SYS_SECCOMP", "SYS_USER_DISPATCH",
};

#define QF_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// codes[code - 1] when code is 1..count, else NULL.
static const char *qf_code_from(const char *const *codes, size_t count, int code)
{
    if (code < 1 || (size_t)code > count)
        return NULL;
    return codes[code - 1];
}

static const char *qf_ptrace_event_name(int event)
{
    switch (event) {
    case 1: return "PTRACE_EVENT_FORK";
    case 2: return "PTRACE_EVENT_VFORK";
    case 3: return "PTRACE_EVENT_CLONE";
    case 4: return "PTRACE_EVENT_EXEC";
    case 5: return "PTRACE_EVENT_VFORK_DONE";
    case 6: return "PTRACE_EVENT_EXIT";
    case 7: return "PTRACE_EVENT_SECCOMP";
    case 0x80: return "PTRACE_EVENT_STOP";
    default: return NULL;
    }
}

static const char *qf_general_code_name(int code)
{
    switch (code) {
    case SI_USER: return "SI_USER";
    case SI_KERNEL: return "SI_KERNEL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TIMER: return "SI_TIMER";
    case SI_MESGQ: return "SI_MESGQ";
    case SI_ASYNCIO: return "SI_ASYNCIO";
    case SI_SIGIO: return "SI_SIGIO";
    case SI_TKILL: return "SI_TKILL";
    case -7: return "SI_DETHREAD";
    default: return "?";
    }
}

const char *get_signame(const siginfo_t *info)
{
    switch (info->si_signo) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGSTOP: return "SIGSTOP";
    case SIGSYS: return "SIGSYS";
    case 35: return "<debuggerd signal>";
    default: return "?";
    }
}

const char *get_sigcode(const siginfo_t *info)
{
    int code = info->si_code;
    const char *name = NULL;
    switch (info->si_signo) {
    case SIGILL:
        name = qf_code_from(qf_ill_codes, QF_COUNT(qf_ill_codes), code);
        break;
    case SIGTRAP:
        // The plain codes 1..6 come first: code 5 itself is TRAP_UNDIAGNOSED, not
        // a ptrace event with an empty second byte.
        name = qf_code_from(qf_trap_codes, QF_COUNT(qf_trap_codes), code);
        if (name == NULL && (code & 0xFF) == SIGTRAP)
            name = qf_ptrace_event_name((code >> 8) & 0xFF);
        break;
    case SIGBUS:
        name = qf_code_from(qf_bus_codes, QF_COUNT(qf_bus_codes), code);
        break;
    case SIGFPE:
        name = qf_code_from(qf_fpe_codes, QF_COUNT(qf_fpe_codes), code);
        break;
    case SIGSEGV:
        name = qf_code_from(qf_segv_codes, QF_COUNT(qf_segv_codes), code);
        break;
    case SIGSYS:
        name = qf_code_from(qf_sys_codes, QF_COUNT(qf_sys_codes), code);
        break;
    default:
        break;
    }
    return name != NULL ? name : qf_general_code_name(code);
}

// ---- report lines in stack buffers -----------------------------------------------

// One report line; text[QF_DEBUG_LINE_MAX], silently cut at the bound.
struct qf_debug_line {
    char text[QF_DEBUG_LINE_MAX];
    size_t len;
};

static void qf_line_str(struct qf_debug_line *line, const char *s)
{
    while (*s != '\0' && line->len < QF_DEBUG_LINE_MAX)
        line->text[line->len++] = *s++;
}

// Hexadecimal digits of v, at least min_digits of them (zero-padded).
static void qf_line_hex(struct qf_debug_line *line, unsigned long long v, int min_digits)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0 && n < 16);
    while (n < min_digits && n < 16)
        digits[n++] = '0';
    while (n > 0 && line->len < QF_DEBUG_LINE_MAX)
        line->text[line->len++] = digits[--n];
}

static void qf_line_dec(struct qf_debug_line *line, long long v)
{
    char digits[20];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0 && n < 20);
    if (v < 0)
        qf_line_str(line, "-");
    while (n > 0 && line->len < QF_DEBUG_LINE_MAX)
        line->text[line->len++] = digits[--n];
}

static void qf_line_flush(struct qf_debug_line *line)
{
    qf_util_write_all(STDOUT_FILENO, line->text, line->len);
    line->len = 0;
}

static void qf_debug_text(const char *s)
{
    qf_util_write_all(STDOUT_FILENO, s, strlen(s));
}

// The interrupted registers, in the rows of the architecture the service runs on: the
// watch's 32-bit ARM, or the x86_64 host of the tests and the emulated watch. Each row is
// "     <name> 0x<value>" for its registers, "  " between them, zero-padded to the
// register width.
#if defined(__arm__)
#define QF_DEBUG_ABI "arm"
#define QF_DEBUG_REG_DIGITS 8
#elif defined(__x86_64__)
#define QF_DEBUG_ABI "x86_64"
#define QF_DEBUG_REG_DIGITS 16
#else
#error "the crash reporter knows the registers of 32-bit ARM and x86_64 only"
#endif

struct qf_debug_reg {
    const char *name;
    unsigned long long value;
};

static void qf_debug_reg_line(const struct qf_debug_reg *regs, size_t count)
{
    struct qf_debug_line line;
    line.len = 0;
    for (size_t i = 0; i < count; i++) {
        qf_line_str(&line, i == 0 ? "     " : "  ");
        qf_line_str(&line, regs[i].name);
        qf_line_str(&line, " 0x");
        qf_line_hex(&line, regs[i].value, QF_DEBUG_REG_DIGITS);
    }
    qf_line_str(&line, "\n");
    qf_line_flush(&line);
}

#define QF_DEBUG_ROW(row) qf_debug_reg_line(row, QF_COUNT(row))

#if defined(__arm__)
// The context's fault address is the one the kernel recorded for the fault.
static unsigned long long qf_debug_fault_addr(const ucontext_t *uc)
{
    return uc->uc_mcontext.fault_address;
}

static void qf_debug_registers(const ucontext_t *uc)
{
    const mcontext_t *mc = &uc->uc_mcontext;
    const struct qf_debug_reg row0[] = {
        {"r0", mc->arm_r0}, {"r1", mc->arm_r1}, {"r2", mc->arm_r2}, {"r3", mc->arm_r3}};
    const struct qf_debug_reg row1[] = {
        {"r4", mc->arm_r4}, {"r5", mc->arm_r5}, {"r6", mc->arm_r6}, {"r7", mc->arm_r7}};
    const struct qf_debug_reg row2[] = {
        {"r8", mc->arm_r8}, {"r9", mc->arm_r9}, {"sl", mc->arm_r10}, {"fp", mc->arm_fp}};
    const struct qf_debug_reg row3[] = {
        {"ip", mc->arm_ip}, {"sp", mc->arm_sp}, {"lr", mc->arm_lr}, {"pc", mc->arm_pc},
        {"cpsr", mc->arm_cpsr}};
    QF_DEBUG_ROW(row0);
    QF_DEBUG_ROW(row1);
    QF_DEBUG_ROW(row2);
    QF_DEBUG_ROW(row3);
}
#else
// On x86_64 the kernel reports the faulting address of the context in cr2.
static unsigned long long qf_debug_fault_addr(const ucontext_t *uc)
{
    return (unsigned long long)uc->uc_mcontext.gregs[REG_CR2];
}

static void qf_debug_registers(const ucontext_t *uc)
{
    const greg_t *g = uc->uc_mcontext.gregs;
#define QF_GREG(name, reg) {name, (unsigned long long)g[reg]}
    const struct qf_debug_reg row0[] = {
        QF_GREG("rax", REG_RAX), QF_GREG("rbx", REG_RBX),
        QF_GREG("rcx", REG_RCX), QF_GREG("rdx", REG_RDX)};
    const struct qf_debug_reg row1[] = {
        QF_GREG("r8 ", REG_R8), QF_GREG("r9 ", REG_R9),
        QF_GREG("r10", REG_R10), QF_GREG("r11", REG_R11)};
    const struct qf_debug_reg row2[] = {
        QF_GREG("r12", REG_R12), QF_GREG("r13", REG_R13),
        QF_GREG("r14", REG_R14), QF_GREG("r15", REG_R15)};
    const struct qf_debug_reg row3[] = {QF_GREG("rdi", REG_RDI), QF_GREG("rsi", REG_RSI)};
    const struct qf_debug_reg row4[] = {
        QF_GREG("rbp", REG_RBP), QF_GREG("rsp", REG_RSP),
        QF_GREG("rip", REG_RIP), QF_GREG("eflags", REG_EFL)};
#undef QF_GREG
    QF_DEBUG_ROW(row0);
    QF_DEBUG_ROW(row1);
    QF_DEBUG_ROW(row2);
    QF_DEBUG_ROW(row3);
    QF_DEBUG_ROW(row4);
}
#endif

// The fixed part: header, process and thread, signal and code, registers.
static void qf_debug_report_head(int sig, const siginfo_t *info, const ucontext_t *uc, pid_t tid)
{
    char name[QF_DEBUG_NAME_SIZE];
    memset(name, 0, sizeof(name));
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        strcpy(name, "<name unknown>");

    qf_debug_text("qf_handler()\n");
    qf_debug_text("*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n");
    qf_debug_text("ABI: '" QF_DEBUG_ABI "'\n");

    struct qf_debug_line line;
    line.len = 0;
    qf_line_str(&line, "pid: ");
    qf_line_dec(&line, getpid());
    qf_line_str(&line, ", tid: ");
    qf_line_dec(&line, tid);
    qf_line_str(&line, ", name: ");
    qf_line_str(&line, name);
    qf_line_str(&line, "\n");
    qf_line_flush(&line);

    qf_line_str(&line, "signal ");
    qf_line_dec(&line, sig);
    qf_line_str(&line, " (");
    qf_line_str(&line, get_signame(info));
    qf_line_str(&line, "), code ");
    qf_line_dec(&line, info->si_code);
    qf_line_str(&line, " (");
    qf_line_str(&line, get_sigcode(info));
    qf_line_str(&line, "), fault addr ");
    qf_line_hex(&line, qf_debug_fault_addr(uc), 1);
    qf_line_str(&line, "\n");
    qf_line_flush(&line);

    qf_debug_registers(uc);
    qf_debug_text("\nbacktrace:\n");
}

// The backtrace, through the platform library (allocates: see the top of the file).
// It starts from the interrupted context, so frame 0 is the faulting instruction:
// unwinding from the handler's own stack through the kernel's signal frame loses
// the faulting frames on this platform.
static void qf_debug_report_backtrace(void *context)
{
    Backtrace *bt = Backtrace::Create(BACKTRACE_CURRENT_PROCESS, BACKTRACE_CURRENT_THREAD, nullptr);
    if (bt == nullptr)
        return;
    if (bt->Unwind(0, context)) {
        for (size_t i = 0; i < bt->NumFrames(); i++) {
            std::string frame = bt->FormatFrameData(i);
            frame += "\n";
            qf_util_write_all(STDOUT_FILENO, frame.data(), frame.size());
        }
    }
    delete bt;
}

// Both async-signal-safe: the handler gives a signal its default action back, and
// unblocks it in this thread.
static void qf_debug_default_action(int sig)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, NULL);
}

static void qf_debug_unblock(int sig)
{
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, NULL);
}

// The unwind allocates and may block for ever (a crash inside the allocator with
// another thread alive leaves its lock taken), and the fixed part's writes block while
// standard output is full: SIGALRM with its default action, and unblocked here, ends
// the process if the report is not done in time.
static void qf_debug_arm_alarm(void)
{
    qf_debug_default_action(SIGALRM);
    qf_debug_unblock(SIGALRM);
    alarm(QF_DEBUG_REPORT_SECONDS);
}

// Default action back, the signal raised again for this thread and unblocked, so
// it is delivered here and now: the process ends by it without returning.
static void qf_debug_die(int sig)
{
    qf_debug_default_action(sig);
    syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), sig);
    qf_debug_unblock(sig);
    // A signal whose default action is to be ignored cannot reach here: all the
    // handled ones terminate. Should it still return, leave without running on.
    _exit(128 + sig);
}

static void qf_handler(int sig, siginfo_t *info, void *context)
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    pid_t none = 0;
    if (!qf_debug_owner.compare_exchange_strong(none, tid)) {
        // The reporter itself faulted: no second report. Another thread's crash
        // is being reported: its end or its alarm ends the process first.
        if (none != tid) {
            struct timespec wait = {QF_DEBUG_SECOND_FAULT_SECONDS, 0};
            while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
        }
        qf_debug_die(sig);
    }

    qf_debug_arm_alarm();
    qf_debug_report_head(sig, info, (const ucontext_t *)context, tid);
    qf_debug_report_backtrace(context);
    qf_debug_die(sig);
}

void qf_debug_init(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = qf_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < QF_COUNT(qf_debug_signals); i++)
        sigaction(qf_debug_signals[i], &sa, NULL);
}
