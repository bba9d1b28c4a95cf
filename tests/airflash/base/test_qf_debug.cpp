// Crash reporter: signal and code names, and real crashes of a forked child whose
// report is read from its standard output.
#include "qf_debug.h"

#include <gtest/gtest.h>

#include <backtrace/Backtrace.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>

// The backtrace library's factory, wrapped at link time: with g_unwind_hangs set it
// blocks for ever, as an unwind does that waits for an allocator lock another thread
// holds. g_unwind_started tells that a report has reached its backtrace.
static volatile bool g_unwind_hangs = false;
static std::atomic<bool> g_unwind_started{false};
extern "C" Backtrace *__real__ZN9Backtrace6CreateEiiP12BacktraceMap(pid_t, pid_t, BacktraceMap *);
extern "C" Backtrace *__wrap__ZN9Backtrace6CreateEiiP12BacktraceMap(pid_t pid, pid_t tid, BacktraceMap *map)
{
    g_unwind_started = true;
    while (g_unwind_hangs)
        pause();
    return __real__ZN9Backtrace6CreateEiiP12BacktraceMap(pid, tid, map);
}

namespace {

struct name_case {
    int signo;
    int code;
    const char *signame;
    const char *codename;
};

TEST(QfDebugNames, SignalAndCodeNames)
{
    const name_case cases[] = {
        {SIGSEGV, 1, "SIGSEGV", "SEGV_MAPERR"},
        {SIGSEGV, 9, "SIGSEGV", "SEGV_MTESERR"},
        {SIGSEGV, 10, "SIGSEGV", "?"},
        {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL"},
        {SIGABRT, SI_USER, "SIGABRT", "SI_USER"},
        {SIGILL, 11, "SIGILL", "ILL_BNDMOD"},
        {SIGILL, 0x80, "SIGILL", "SI_KERNEL"},
        {SIGBUS, 5, "SIGBUS", "BUS_MCEERR_AO"},
        {SIGFPE, 1, "SIGFPE", "FPE_INTDIV"},
        {SIGFPE, 15, "SIGFPE", "FPE_CONDTRAP"},
        {SIGFPE, 16, "SIGFPE", "?"},
        {SIGTRAP, 1, "SIGTRAP", "TRAP_BRKPT"},
        {SIGTRAP, 6, "SIGTRAP", "TRAP_PERF"},
        {SIGTRAP, 5, "SIGTRAP", "TRAP_UNDIAGNOSED"},
        {SIGTRAP, 0x0505, "SIGTRAP", "PTRACE_EVENT_VFORK_DONE"},
        {SIGTRAP, 0x8005, "SIGTRAP", "PTRACE_EVENT_STOP"},
        {SIGTRAP, 0x0105, "SIGTRAP", "PTRACE_EVENT_FORK"},
        {SIGTRAP, 0x0805, "SIGTRAP", "?"},
        {SIGSYS, 2, "SIGSYS", "SYS_USER_DISPATCH"},
        {SIGSTKFLT, -7, "SIGSTKFLT", "SI_DETHREAD"},
        {SIGSTOP, -6, "SIGSTOP", "SI_TKILL"},
        {35, -1, "<debuggerd signal>", "SI_QUEUE"},
        {SIGUSR1, -8, "?", "?"},
    };
    for (const name_case &c : cases) {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = c.signo;
        info.si_code = c.code;
        EXPECT_STREQ(c.signame, get_signame(&info)) << c.signo << "/" << c.code;
        EXPECT_STREQ(c.codename, get_sigcode(&info)) << c.signo << "/" << c.code;
    }
}

// Faulting functions of the child; their names must show in the backtrace.
extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) int
qf_test_null_read(volatile int *p)
{
    return *p + 1;
}

extern "C" __attribute__((noinline)) void qf_test_abort(void)
{
    abort();
    __asm__ volatile("");
}

static volatile int *volatile qf_test_null = nullptr;

static void crash_null_read(void)
{
    qf_test_null_read(qf_test_null);
}

static void *crash_abort_thread(void *)
{
    prctl(PR_SET_NAME, "dump-worker", 0, 0, 0);
    qf_test_abort();
    return nullptr;
}

static void crash_abort_in_thread(void)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, crash_abort_thread, nullptr) == 0)
        pthread_join(t, nullptr);
}

static void crash_with_hanging_unwind(void)
{
    g_unwind_hangs = true;
    crash_null_read();
}

// Aborts once the main thread's report has reached its backtrace.
static void *abort_during_the_report(void *)
{
    while (!g_unwind_started)
        sched_yield();
    qf_test_abort();
    return nullptr;
}

static void crash_twice_with_hanging_unwind(void)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, abort_during_the_report, nullptr) == 0)
        crash_with_hanging_unwind();
}

struct crash_result {
    pid_t pid;
    int status;
    std::string report;
    bool killed;  // still running after the test's bound, ended by the test
};

// Runs crash() in a child with the reporter installed; collects its standard output.
// A child that has not ended after 60 s is killed.
static crash_result run_crash(void (*crash)(void))
{
    crash_result r = {-1, 0, "", false};
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    fflush(stdout);
    r.pid = fork();
    if (r.pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        prctl(PR_SET_NAME, "airflash", 0, 0, 0);
        qf_debug_init();
        crash();
        _exit(0);
    }
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    for (int waited = 0; !r.killed;) {
        if (poll(&p, 1, 1000) == 0) {
            if (++waited < 60)
                continue;
            kill(r.pid, SIGKILL);
            r.killed = true;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        r.report.append(buf, (size_t)n);
    }
    close(fds[0]);
    waitpid(r.pid, &r.status, 0);
    return r;
}

// The child ended by signal signo on its own (not killed by the test's bound).
static testing::AssertionResult ended_by(const crash_result &r, int signo)
{
    if (r.pid <= 0)
        return testing::AssertionFailure() << "no child";
    if (r.killed)
        return testing::AssertionFailure() << "still running at the bound: " << r.report;
    if (!WIFSIGNALED(r.status))
        return testing::AssertionFailure() << "exit status " << WEXITSTATUS(r.status) << ": " << r.report;
    if (WTERMSIG(r.status) != signo)
        return testing::AssertionFailure() << "ended by " << strsignal(WTERMSIG(r.status)) << ": " << r.report;
    return testing::AssertionSuccess();
}

// The ABI line and the register rows of the architecture the tests run on.
#if defined(__arm__)
#define HEX8 "0x[0-9a-f]{8}"
const char *const kAbiLine = "\nABI: 'arm'\n";
const char *const kRegisterRows =
    "\n     r0 " HEX8 "  r1 " HEX8 "  r2 " HEX8 "  r3 " HEX8 "\n"
    "     r4 " HEX8 "  r5 " HEX8 "  r6 " HEX8 "  r7 " HEX8 "\n"
    "     r8 " HEX8 "  r9 " HEX8 "  sl " HEX8 "  fp " HEX8 "\n"
    "     ip " HEX8 "  sp " HEX8 "  lr " HEX8 "  pc " HEX8 "  cpsr " HEX8 "\n"
    "\nbacktrace:\n";
#else
#define HEX16 "0x[0-9a-f]{16}"
const char *const kAbiLine = "\nABI: 'x86_64'\n";
const char *const kRegisterRows =
    "\n     rax " HEX16 "  rbx " HEX16 "  rcx " HEX16 "  rdx " HEX16 "\n"
    "     r8  " HEX16 "  r9  " HEX16 "  r10 " HEX16 "  r11 " HEX16 "\n"
    "     r12 " HEX16 "  r13 " HEX16 "  r14 " HEX16 "  r15 " HEX16 "\n"
    "     rdi " HEX16 "  rsi " HEX16 "\n"
    "     rbp " HEX16 "  rsp " HEX16 "  rip " HEX16 "  eflags " HEX16 "\n"
    "\nbacktrace:\n";
#endif

struct crash_case {
    const char *what;
    void (*crash)(void);
    int signo;
    const char *signal_line;  // "signal ... fault addr" (up to the address for SIGABRT)
    const char *thread_name;
    bool same_thread;         // faulting thread is the main thread
    const char *frame;        // function that must appear in a frame
    bool frame_below_libc;    // the fault is inside the C library, that frame below it
};

// Set by tools/qemu-armhf: the test runs under user-mode emulation.
static bool under_user_emulation(void)
{
    return getenv("AIRFLASH_USER_EMULATION") != nullptr;
}

TEST(QfDebugCrash, ReportThenDeathBySignal)
{
    const crash_case cases[] = {
        {"null read", crash_null_read, SIGSEGV,
         "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0\n", "airflash", true,
         "qf_test_null_read", false},
        {"abort in a thread", crash_abort_in_thread, SIGABRT,
         "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr ", "dump-worker", false,
         "qf_test_abort", true},
    };
    bool unwind_skipped = false;
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        crash_result r = run_crash(c.crash);
        ASSERT_TRUE(ended_by(r, c.signo));

        const std::string &rep = r.report;
        EXPECT_EQ(0u, rep.find("qf_handler()\n")) << rep;
        EXPECT_NE(std::string::npos, rep.find(kAbiLine)) << rep;
        EXPECT_NE(std::string::npos, rep.find(c.signal_line)) << rep;
        EXPECT_TRUE(std::regex_search(rep, std::regex(kRegisterRows))) << rep;

        std::string pid_line = "pid: " + std::to_string(r.pid) + ", tid: ";
        size_t at = rep.find(pid_line);
        ASSERT_NE(std::string::npos, at) << rep;
        size_t tid_end = rep.find(',', at + pid_line.size());
        std::string tid = rep.substr(at + pid_line.size(), tid_end - at - pid_line.size());
        EXPECT_EQ(c.same_thread, tid == std::to_string(r.pid)) << rep;
        EXPECT_EQ(", name: " + std::string(c.thread_name) + "\n",
                  rep.substr(tid_end, rep.find('\n', tid_end) + 1 - tid_end));

        // One report only: the handler never went back into the faulting code.
        EXPECT_EQ(rep.rfind("qf_handler()"), 0u) << rep;

        size_t bt = rep.find("\nbacktrace:\n");
        ASSERT_NE(std::string::npos, bt) << rep;
        if (c.frame_below_libc && under_user_emulation())
            unwind_skipped = true;
        else
            EXPECT_NE(std::string::npos, rep.find(c.frame, bt)) << rep;
    }
    if (unwind_skipped)
        GTEST_SKIP() << "under user-mode emulation the unwind stops in the emulated C library's "
                        "frame: the frame of the abort's caller was not checked";
}

// An unwind that never returns: the fixed part is out, and the process still ends
// by the report's alarm, so the parent can reboot the watch. Another thread that
// faults meanwhile neither writes a report nor ends the process before that bound: the
// report it waits for is never cut short.
TEST(QfDebugCrash, HangingUnwindStillEnds)
{
    const struct {
        const char *what;
        void (*crash)(void);
    } cases[] = {
        {"one fault", crash_with_hanging_unwind},
        {"a second fault in another thread", crash_twice_with_hanging_unwind},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        crash_result r = run_crash(c.crash);
        ASSERT_TRUE(ended_by(r, SIGALRM));
        EXPECT_NE(std::string::npos, r.report.find("signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0\n"))
            << r.report;
        EXPECT_NE(std::string::npos, r.report.find("\nbacktrace:\n")) << r.report;
        EXPECT_EQ(r.report.rfind("qf_handler()"), 0u) << r.report;
    }
}

}  // namespace
