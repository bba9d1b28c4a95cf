// Connection manager over a scripted Wi-Fi library (the wifi_* functions below take the
// place of libwifivx's): the WPS and soft-AP cycles with the main loop, the reports the
// callback keeps or drops, and the mode switch by SIGUSR1 during each of the manager's
// waits, after which a new manager must work (no lock left held).
#include "qf_cm.h"
#include "qf_types.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

pthread_mutex_t g_rec_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::string> g_titles;
std::vector<std::string> g_calls;

void record(std::vector<std::string> &to, const std::string &text)
{
    pthread_mutex_lock(&g_rec_mutex);
    to.push_back(text);
    pthread_mutex_unlock(&g_rec_mutex);
}

std::vector<std::string> recorded(const std::vector<std::string> &from)
{
    pthread_mutex_lock(&g_rec_mutex);
    std::vector<std::string> copy = from;
    pthread_mutex_unlock(&g_rec_mutex);
    return copy;
}

size_t count_of(const std::string &call)
{
    size_t n = 0;
    for (const std::string &c : recorded(g_calls))
        n += c == call;
    return n;
}

// What the scripted bring-up does.
enum Behaviour { REPORT, FAIL, BLOCK, REPORT_THEN_BLOCK };
struct Report {
    int state;
    bool with_info;
    const char *ip, *ssid;
};

std::atomic<int> g_behaviour{REPORT};
std::atomic<int> g_fail_first{0};     // the first N bring-ups fail
std::atomic<bool> g_in_wait{false};   // the bring-up is blocking now
std::atomic<bool> g_kill_in_title{false}; // SIGUSR1 inside the callback's title call
std::vector<Report> g_reports = {{1, true, "", "HomeAP"}, {2, true, "192.168.100.115", "HomeAP"}};
wifi_connection_cb_t g_cb = nullptr;
wifi_connection_Info_t g_info;

void block_here()
{
    g_in_wait = true;
    for (;;) {
        struct timespec t = {0, 5000000};
        nanosleep(&t, nullptr);
    }
}

int bring_up(const char *name)
{
    record(g_calls, name);
    if (g_fail_first > 0) {
        g_fail_first--;
        return -1;
    }
    if (g_behaviour == BLOCK)
        block_here();
    if (g_behaviour == FAIL)
        return -1;
    for (const Report &r : g_reports) {
        memset(&g_info, 0, sizeof(g_info));
        snprintf(g_info.ip, sizeof(g_info.ip), "%s", r.ip);
        snprintf(g_info.ssid, sizeof(g_info.ssid), "%s", r.ssid);
        g_cb(r.state, r.with_info ? &g_info : nullptr, nullptr);
    }
    if (g_behaviour == REPORT_THEN_BLOCK)
        block_here();
    return 0;
}

} // namespace

extern "C" int wifi_set_connection_cb(wifi_connection_cb_t cb, void *)
{
    g_cb = cb;
    return cb != nullptr ? 0 : -1;
}
extern "C" int wifi_connect(void) { return bring_up("connect"); }
extern "C" int wifi_run_softAp(void) { return bring_up("softap"); }
extern "C" int wifi_disconnect(void)
{
    record(g_calls, "disconnect");
    return 0;
}
extern "C" int wifi_stop_softAp(void)
{
    record(g_calls, "stop_softap");
    return 0;
}

static pthread_t g_manager;

extern "C" void __wrap_qf_ui_log_title(int index, const char *text)
{
    record(g_titles, std::to_string(index) + ":" + text);
    if (g_kill_in_title && strcmp(text, "[WPS] HomeAP") == 0 && g_kill_in_title.exchange(false))
        pthread_kill(pthread_self(), SIGUSR1);
}

class QfCm : public ::testing::Test {
protected:
    void SetUp() override
    {
        pthread_mutex_lock(&g_rec_mutex);
        g_titles.clear();
        g_calls.clear();
        pthread_mutex_unlock(&g_rec_mutex);
        g_behaviour = REPORT;
        g_fail_first = 0;
        g_in_wait = false;
        g_kill_in_title = false;
        g_reports = {{1, true, "", "HomeAP"}, {2, true, "192.168.100.115", "HomeAP"}};
    }

    void start(int mode)
    {
        conn_mode = mode;
        ASSERT_EQ(pthread_create(&g_manager, nullptr, qf_cm_main, &conn_mode), 0);
        running = true;
    }

    // The mode switch: SIGUSR1, then the join must come (the bound only catches a hang).
    void switch_away()
    {
        ASSERT_TRUE(running);
        pthread_kill(g_manager, SIGUSR1);
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 60;
        void *result = nullptr;
        ASSERT_EQ(pthread_clockjoin_np(g_manager, &result, CLOCK_MONOTONIC, &deadline), 0)
            << "manager did not end";
        EXPECT_EQ(result, PTHREAD_CANCELED);
        running = false;
    }

    // A fresh soft-AP manager hands a link to the main loop: nothing was left locked.
    void new_manager_works()
    {
        g_behaviour = REPORT;
        g_reports = {{1, true, "", "Watch-1A2B"}, {2, true, "192.168.49.20", "Watch-1A2B"}};
        start(QF_CONN_SOFTAP);
        EXPECT_EQ(qf_cm_wait_for_setup(), 0);
        EXPECT_STREQ(qf_cm_get_ip_addr(), "192.168.49.20");
        void *p = malloc(64);
        EXPECT_NE(p, nullptr);
        free(p);
        switch_away();
    }

    void wait_for(const std::atomic<bool> &flag)
    {
        for (int i = 0; i < 6000 && !flag; i++)
            usleep(10000);
        ASSERT_TRUE(flag);
    }

    void TearDown() override
    {
        if (running)
            switch_away();
    }

    int conn_mode = 0;
    bool running = false;
};

TEST_F(QfCm, WpsCycleHandsTheLinkToTheMainLoop)
{
    std::string ssid32(32, 'S');
    g_reports = {{1, true, "", ssid32.c_str()}, {2, true, "192.168.100.115", ssid32.c_str()}};
    start(QF_CONN_WPS);
    EXPECT_EQ(qf_cm_wait_for_setup(), 0);
    EXPECT_STREQ(qf_cm_get_ip_addr(), "192.168.100.115") << "all 15 characters kept";
    std::vector<std::string> titles = recorded(g_titles);
    ASSERT_GE(titles.size(), 2u);
    EXPECT_EQ(titles[0], "2:[WPS] Not connected");
    EXPECT_EQ(titles[1], "2:[WPS] " + std::string(31, 'S'));

    // The main loop asks again: the manager lets the link go and brings it up anew.
    // (A first report that came before the first ask has already made one such cycle.)
    size_t before = count_of("connect");
    EXPECT_EQ(qf_cm_wait_for_setup(), 0);
    std::vector<std::string> calls = recorded(g_calls);
    EXPECT_EQ(count_of("connect"), before + 1);
    EXPECT_EQ(count_of("disconnect") + 1, count_of("connect"));
    EXPECT_EQ(calls.back(), "connect");
}

TEST_F(QfCm, FailedBringUpsRetryAtOnce)
{
    g_fail_first = 3;
    start(QF_CONN_WPS);
    EXPECT_EQ(qf_cm_wait_for_setup(), 0);
    // Three failures retried without a disconnect, then one bring-up that held; a report
    // that beat the first ask may have made one extra disconnect-and-connect cycle.
    EXPECT_EQ(count_of("connect"), 4u + count_of("disconnect"));
    EXPECT_LE(count_of("disconnect"), 1u);
}

TEST_F(QfCm, ReportsWithoutAUsableAddressLeaveTheMainLoopWaiting)
{
    g_reports = {{1, false, "", ""},
                 {2, false, "", ""},
                 {2, true, "", "x"},
                 {2, true, "192.168.49.x", "x"},
                 {7, true, "10.0.0.9", "x"},
                 {2, true, "10.0.0.7", "x"}};
    start(QF_CONN_WPS);
    EXPECT_EQ(qf_cm_wait_for_setup(), 0);
    EXPECT_STREQ(qf_cm_get_ip_addr(), "10.0.0.7");
    EXPECT_EQ(recorded(g_titles)[1], "2:[WPS] Unknown");
}

TEST_F(QfCm, SoftApCycleAndCleanup)
{
    g_reports = {{1, true, "", "Watch-00AB"}, {2, true, "192.168.49.21", "Watch-00AB"}};
    start(QF_CONN_SOFTAP);
    EXPECT_EQ(qf_cm_wait_for_setup(), 0);
    EXPECT_STREQ(qf_cm_get_ip_addr(), "192.168.49.21");
    std::vector<std::string> titles = recorded(g_titles);
    EXPECT_EQ(titles[0], "2:[AP] Loading...");
    EXPECT_EQ(titles[1], "2:[AP] Watch-00AB");
    switch_away();
    // A report that beat the first ask made one more stop-and-start cycle of its own.
    size_t stops = count_of("stop_softap");
    EXPECT_EQ(stops + 1, count_of("softap"));
    qf_cm_cleanup_resource();
    EXPECT_EQ(count_of("stop_softap"), stops + 1);
}

TEST_F(QfCm, SwitchDuringEachWait)
{
    struct {
        const char *wait;
        int mode, behaviour;
    } cases[] = {
        {"inside the WPS bring-up", QF_CONN_WPS, BLOCK},
        {"while the WPS link is handed out", QF_CONN_WPS, REPORT},
        {"inside the soft-AP bring-up", QF_CONN_SOFTAP, BLOCK},
        {"while the soft-AP link is handed out", QF_CONN_SOFTAP, REPORT},
        {"in the pause before a soft-AP attempt", QF_CONN_SOFTAP, FAIL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.wait);
        SetUp();
        g_behaviour = c.behaviour;
        start(c.mode);
        if (c.behaviour == BLOCK)
            wait_for(g_in_wait);
        else if (c.behaviour == REPORT)
            EXPECT_EQ(qf_cm_wait_for_setup(), 0);
        else
            usleep(200000); // well inside the first 1 s pause
        switch_away();
        if (c.mode == QF_CONN_WPS) {
            // One disconnect of the clean-up; before it, one for each bring-up that a
            // report beating the first ask made the manager let go.
            size_t before = count_of("disconnect");
            EXPECT_EQ(before + 1, count_of("connect"));
            qf_cm_cleanup_resource();
            EXPECT_EQ(count_of("disconnect"), before + 1);
        }
        new_manager_works();
    }
}

TEST_F(QfCm, SwitchDuringTheCallbackEndsAfterIt)
{
    // SIGUSR1 arrives while the callback draws its title: the callback finishes (its
    // report is kept) and the thread ends at its next wait.
    g_behaviour = REPORT_THEN_BLOCK;
    g_reports = {{1, true, "", "HomeAP"}};
    g_kill_in_title = true;
    start(QF_CONN_WPS);
    wait_for(g_in_wait);
    switch_away();
    std::vector<std::string> titles = recorded(g_titles);
    EXPECT_EQ(titles.back(), "2:[WPS] HomeAP");
    EXPECT_FALSE(g_kill_in_title) << "the signal was sent inside the callback";
    new_manager_works();
}
