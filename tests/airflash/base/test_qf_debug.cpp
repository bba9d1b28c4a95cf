// Crash reporter: signal and code names, and real crashes of a forked child whose
// report is read from its standard output.
#include "qf_debug.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

struct crash_result {
    pid_t pid;
    int status;
    std::string report;
};

// Runs crash() in a child with the reporter installed; collects its standard output.
static crash_result run_crash(void (*crash)(void))
{
    crash_result r = {-1, 0, ""};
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
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.report.append(buf, (size_t)n);
    close(fds[0]);
    waitpid(r.pid, &r.status, 0);
    return r;
}

struct crash_case {
    const char *what;
    void (*crash)(void);
    int signo;
    const char *signal_line;  // "signal ... fault addr" (up to the address for SIGABRT)
    const char *thread_name;
    bool same_thread;         // faulting thread is the main thread
    const char *frame;        // function that must appear in a frame
};

TEST(QfDebugCrash, ReportThenDeathBySignal)
{
    const crash_case cases[] = {
        {"null read", crash_null_read, SIGSEGV,
         "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0\n", "airflash", true,
         "qf_test_null_read"},
        {"abort in a thread", crash_abort_in_thread, SIGABRT,
         "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr ", "dump-worker", false,
         "qf_test_abort"},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.what);
        crash_result r = run_crash(c.crash);
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.report;
        EXPECT_EQ(c.signo, WTERMSIG(r.status));

        const std::string &rep = r.report;
        EXPECT_EQ(0u, rep.find("qf_handler()\n")) << rep;
        EXPECT_NE(std::string::npos, rep.find("\nABI: 'x86_64'\n")) << rep;
        EXPECT_NE(std::string::npos, rep.find(c.signal_line)) << rep;
        EXPECT_NE(std::string::npos, rep.find("     rax 0x")) << rep;
        EXPECT_NE(std::string::npos, rep.find("  rip 0x")) << rep;

        std::string pid_line = "pid: " + std::to_string(r.pid) + ", tid: ";
        size_t at = rep.find(pid_line);
        ASSERT_NE(std::string::npos, at) << rep;
        size_t tid_end = rep.find(',', at + pid_line.size());
        std::string tid = rep.substr(at + pid_line.size(), tid_end - at - pid_line.size());
        EXPECT_EQ(c.same_thread, tid == std::to_string(r.pid)) << rep;
        EXPECT_EQ(", name: " + std::string(c.thread_name) + "\n",
                  rep.substr(tid_end, rep.find('\n', tid_end) + 1 - tid_end));

        size_t bt = rep.find("\nbacktrace:\n");
        ASSERT_NE(std::string::npos, bt) << rep;
        EXPECT_NE(std::string::npos, rep.find(c.frame, bt)) << rep;
        // One report only: the handler never went back into the faulting code.
        EXPECT_EQ(rep.rfind("qf_handler()"), 0u) << rep;
    }
}

}  // namespace
