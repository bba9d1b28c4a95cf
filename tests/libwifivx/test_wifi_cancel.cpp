// The library ended by cancellation, the way the connection manager's mode switch ends
// it: a thread that holds cancellation off except around the library's calls logs,
// connects, disconnects and runs the soft access point against stand-in programs
// under a fake root, and is cancelled at a random moment; the clean-up then runs on
// the test's thread. After each round the log stream must still be the open log file,
// the record of started programs must be empty, and no program the library started may
// be left running or unreaped. Two fixed moments are tested on their own: a wait for a
// shell command, and the instant after a program has started.
#include "wifi_fixture.h"

#include "test_files.h"

#include <platform/plat_props.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#define LOG "/efs/recovery//wifi_vx.log"

namespace {

// The real shell, programs and stops; pauses shortened a hundredfold but still real
// sleeps (cancellation points); the interface ioctls and the file-system flush scripted.
void short_sleep(unsigned ms)
{
    wifi_sys_real.sleep_ms(ms / 100);
}

wifi_sys_ops stand_in_ops()
{
    wifi_sys_ops ops = wifi_sys_real;
    const wifi_sys_ops *scripted = wifi_sys; // the fixture's table
    ops.sleep_ms = short_sleep;
    ops.finit_module = scripted->finit_module;
    ops.socket = scripted->socket;
    ops.ioctl = scripted->ioctl;
    ops.close = scripted->close;
    ops.sync = scripted->sync;
    return ops;
}

// The manager's pattern: cancellation enabled only around each library call, and a
// request made meanwhile acted on as the call begins.
int cancellable(int (*call)(void))
{
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_testcancel();
    int r = call();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return r;
}

int log_burst(void)
{
    for (int i = 0; i < 20; i++) {
        wifi_vx_log(WIFI_LOG_INFO, "burst line %d\n", i);
        wifi_vx_util_log_check_file_size(LOG);
    }
    return 0;
}

// What the thread repeats until it is cancelled (or the pass returns 1): lines and
// size checks alone (the log's rotation then fills most of the time), the whole link
// cycle, or one command that does not end by itself.
int logging_pass(void)
{
    cancellable(log_burst);
    return 0;
}

int link_pass(void)
{
    cancellable(log_burst);
    cancellable(wifi_connect);
    cancellable(wifi_disconnect);
    cancellable(wifi_run_softAp);
    cancellable(wifi_stop_softAp);
    return 0;
}

int endless_command(void)
{
    return wifi_sys->run("exec sleep 600");
}

int command_pass(void)
{
    cancellable(endless_command);
    return 0;
}

typedef int (*pass_fn)(void);

__attribute__((noinline)) void library_loop(pass_fn pass)
{
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    while (pass() == 0) {
    }
}

// AddressSanitizer clears a stack's shadow for longjmp and exceptions but not for the
// unwinding of a cancelled thread, and its own thread exit runs just below the entry
// function, where the stale redzones of the frames just ended would be. The entry
// function, not instrumented itself, keeps those frames a stretch lower.
__attribute__((no_sanitize_address)) void *library_thread(void *pass)
{
    volatile char gap[32768];
    gap[0] = 0;
    library_loop((pass_fn)pass);
    return (void *)(uintptr_t)gap[0];
}

void cancel_handler(int)
{
    pthread_cancel(pthread_self());
}

// Ends the thread as the mode switch does: SIGUSR1, whose handler cancels the thread.
// ThreadSanitizer refuses a thread that ends inside its signal handler, so under it
// the cancellation is asked for directly; the library sees the same request.
void end_thread(pthread_t t)
{
#if defined(__SANITIZE_THREAD__)
    pthread_cancel(t);
#else
    pthread_kill(t, SIGUSR1);
#endif
}

// Joins the thread; PTHREAD_CANCELED if it was cancelled. The bound only catches a
// thread that can no longer be ended (a timed join the thread sanitizer knows).
void *join_library_thread(pthread_t t)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    void *result = nullptr;
    int r = pthread_timedjoin_np(t, &result, &deadline);
    EXPECT_EQ(r, 0) << "the thread did not end";
    return r == 0 ? result : nullptr;
}

void install_cancel_handler(struct sigaction *saved)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = cancel_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, saved);
}

// Children of this process, running or unreaped.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    std::string me = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = test_files::read_text(std::string("/proc/") + e->d_name + "/stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        // "pid (comm) state ppid ..."
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 &&
            std::to_string(ppid) == me)
            out.push_back((pid_t)atoi(e->d_name));
    }
    closedir(d);
    return out;
}

std::string command_of(pid_t pid)
{
    // "pid (comm) state ...": the name stays readable after the program has ended.
    std::string stat = test_files::read_text("/proc/" + std::to_string(pid) + "/stat");
    return stat.substr(0, stat.find(')') + 4);
}

void end_children(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

class CancelTest : public WifiTest {
protected:
    void SetUp() override
    {
        WifiTest::SetUp();
        plat_prop_set("ro.product.model", "QW-7000");
        script.addr = "192.168.50.100";
        ops = stand_in_ops();
        wifi_sys_set_ops(&ops);
        std::filesystem::create_directories(host("/system/bin"));
        std::filesystem::create_symlink("/bin/bash", host("/system/bin/sh"));
        stand_in("vx_supplicant", "exit 0");
        stand_in("vx_cli", "[ \"$1\" = status ] && printf 'bssid=02:00:00:00:00:01\\n"
                           "ssid=EmulatedPC\\nwpa_state=COMPLETED\\n'; exit 0");
        stand_in("dhcp", "exec sleep 600");
        stand_in("hostapd", "exec sleep 600");
        stand_in("dhcpd", ": > \"$AIRFLASH_ROOT/tmp/udhcpd.leases\"; exec sleep 600");
        stand_in("dumpleases", "printf 'Mac Address       IP Address      Host Name  Expires\\n"
                               "02:00:00:00:00:20 192.168.49.20   pc         00:09:59\\n'");
        stand_in("dmesg", "echo '[    1.000000] kernel line'");
        for (const char *quiet : {"ip", "wl", "killall", "sync"})
            stand_in(quiet, "exit 0");
        std::filesystem::create_directories(host("/usr/bin"));
        std::filesystem::copy_file(host("/system/bin/killall"), host("/usr/bin/killall"));
        // The shell's own "sync" command finds the stand-in first.
        saved_path = getenv("PATH");
        setenv("PATH", (host("/system/bin") + ":" + saved_path).c_str(), 1);

        // A ".old" that cannot be replaced keeps the log at its limit: every size check
        // closes the log, fails to move it and opens it again.
        write_file(LOG, std::string(102400, 'x'));
        std::filesystem::create_directories(host(LOG ".old/keep"));

        install_cancel_handler(&saved_usr1);
        // Opened as by the manager's first call; the bare lines would go to stdout.
        wifi_vx_util_log_init(LOG);
    }

    void TearDown() override
    {
        sigaction(SIGUSR1, &saved_usr1, nullptr);
        setenv("PATH", saved_path.c_str(), 1);
        end_children(own_children());
        WifiTest::TearDown();
    }

    void stand_in(const char *name, const std::string &body)
    {
        std::string path = host(std::string("/system/bin/") + name);
        write_file(std::string("/system/bin/") + name, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    void clean_up_and_check(int round);

    wifi_sys_ops ops;
    std::string saved_path;
    struct sigaction saved_usr1;
};

// The clean-up, from the test's thread as after the manager's end, then the checks.
void CancelTest::clean_up_and_check(int round)
{
    wifi_disconnect();
    wifi_stop_softAp();

    EXPECT_EQ(_ws_procs.hostapd, 0);
    EXPECT_EQ(_ws_procs.dhcp_server, 0);
    EXPECT_EQ(_ws_procs.dhcp_client, 0);
    std::vector<pid_t> left = own_children();
    for (pid_t pid : left)
        ADD_FAILURE() << "left running or unreaped: " << command_of(pid);
    end_children(left);

    ASSERT_NE(log_file, nullptr);
    ASSERT_NE(log_file, stdout);
    std::string mark = "after round " + std::to_string(round) + "\n";
    wifi_vx_log(WIFI_LOG_INFO, "%s", mark.c_str());
    EXPECT_NE(log().find(mark), std::string::npos) << "the log stream is not the log file";
}

TEST_F(CancelTest, CancelledCallsLeaveTheLogAndTheProgramRecordWhole)
{
    struct {
        const char *name;
        pass_fn pass;
        int rounds;
    } cases[] = {
        {"logging", logging_pass, 50},
        {"link cycle", link_pass, 12},
    };
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One pass uncancelled gives the span the random moments are drawn from.
        auto t0 = std::chrono::steady_clock::now();
        c.pass();
        long span_us = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count();
        ASSERT_TRUE(own_children().empty());
        std::uniform_int_distribution<long> moment(0, span_us);
        for (int round = 0; round < c.rounds && !HasFailure(); round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            pthread_t t;
            ASSERT_EQ(pthread_create(&t, nullptr, library_thread, (void *)c.pass), 0);
            usleep((useconds_t)moment(rng));
            end_thread(t);
            ASSERT_EQ(join_library_thread(t), PTHREAD_CANCELED);
            clean_up_and_check(round);
        }
    }
}

TEST_F(CancelTest, CancelledCommandWaitEndsTheShell)
{
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, library_thread, (void *)command_pass), 0);
    for (int i = 0; i < 3000 && own_children().empty(); i++)
        usleep(10000);
    ASSERT_EQ(own_children().size(), 1u);
    end_thread(t);
    ASSERT_EQ(join_library_thread(t), PTHREAD_CANCELED);
    std::vector<pid_t> left = own_children();
    for (pid_t pid : left)
        ADD_FAILURE() << "left running or unreaped: " << command_of(pid);
}

// The scripted system whose start is followed by a cancellation point once the program
// runs, as the real start's report of the exec is one; the thread has asked for its
// own end just before.
const wifi_sys_ops *g_scripted = nullptr;
const char *g_cancel_after = nullptr;
pid_t g_started = 0;

pid_t cancelling_spawn(char *const argv[], const char *out_path)
{
    pid_t pid = g_scripted->spawn(argv, out_path);
    std::string prog = argv[0];
    size_t n = strlen(g_cancel_after);
    if (prog.size() >= n && prog.compare(prog.size() - n, n, g_cancel_after) == 0) {
        g_started = pid;
        pthread_cancel(pthread_self());
        pthread_testcancel();
    }
    return pid;
}

int (*g_bring_up)(void) = nullptr;

int bring_up_once(void)
{
    cancellable(g_bring_up);
    return 1;
}

class StartRecordTest : public ReportingWifiTest {
protected:
    void SetUp() override
    {
        ReportingWifiTest::SetUp();
        g_scripted = wifi_sys;
        ops = *wifi_sys;
        ops.spawn = cancelling_spawn;
        wifi_sys_set_ops(&ops);
        script.status = {"bssid=02:00:00:00:00:01\nssid=EmulatedPC\nwpa_state=COMPLETED\n"};
        script.addr = "192.168.50.100";
    }

    wifi_sys_ops ops;
};

TEST_F(StartRecordTest, AStartedProgramIsRecordedBeforeTheThreadCanEnd)
{
    struct {
        const char *program;
        int (*bring_up)(void);
        pid_t *record;
        int (*clean_up)(void);
    } cases[] = {
        {"/system/bin/dhcp", wifi_connect, &_ws_procs.dhcp_client, wifi_disconnect},
        {"/system/bin/hostapd", wifi_run_softAp, &_ws_procs.hostapd, wifi_stop_softAp},
        {"/system/bin/dhcpd", wifi_run_softAp, &_ws_procs.dhcp_server, wifi_stop_softAp},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        g_cancel_after = c.program;
        g_bring_up = c.bring_up;
        g_started = 0;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, library_thread, (void *)bring_up_once), 0);
        join_library_thread(t);
        ASSERT_GT(g_started, 0);
        EXPECT_EQ(*c.record, g_started);

        c.clean_up();
        EXPECT_EQ(*c.record, 0);
        bool stopped = std::find(script.stopped.begin(), script.stopped.end(), g_started) !=
                       script.stopped.end();
        EXPECT_TRUE(stopped) << "the clean-up did not stop the program it started";
    }
}

} // namespace
