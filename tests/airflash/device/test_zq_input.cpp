// Power-key monitor: the node search over device lists, and key events written into
// a FIFO standing for the event node, with the connection manager and the screen
// calls recorded.
#include "qf_cm.h"
#include "qf_core.h"
#include "qf_core_ctx.h"
#include "screen_calls.h"
#include "temp_root.h"
#include "zq_input.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

// A link report of the Wi-Fi library, as the connection manager's callback takes it.
static void report_link(const char *what, const char *ip)
{
    record_call(what);
    wifi_connection_Info_t info;
    memset(&info, 0, sizeof(info));
    snprintf(info.ip, sizeof(info.ip), "%s", ip);
    qf_cm_connection_changed_cb(WIFI_CONN_STATE_COMPLETED, &info, NULL);
}

// Set by the race test: the new manager keeps a soft-AP link reported until told to
// stop, as the real one brings its access point up whenever the main loop asks.
static std::atomic<bool> g_new_manager_serves{false};
static std::atomic<bool> g_new_manager_stop{false};

static void record_manager_end(void *) { record_call("manager ended"); }

// The WPS manager that start-up starts: slow to start, it is nowhere near any set-up of
// its own when the presses come, and ends only through the SIGUSR1 handler start-up put
// in place (at its next cancellation point).
static void slow_wps_manager(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    pthread_cleanup_push(record_manager_end, NULL);
    for (;;)
        pause();
    pthread_cleanup_pop(0);
}

extern "C" void *__wrap_qf_cm_main(void *mode)
{
    record_call("cm_main:" + std::to_string(*(int *)mode));
    if (*(int *)mode == QF_CONN_WPS)
        slow_wps_manager();
    while (g_new_manager_serves && !g_new_manager_stop) {
        if (!qf_cm_is_connected())
            report_link("link:softap", "192.168.49.20");
        sched_yield();
    }
    return NULL;
}
extern "C" void __wrap_qf_cm_cleanup_resource(void) { record_call("cleanup"); }

namespace {

const char POWER_AND_GPIO[] =
    "I: Bus=0019 Vendor=0001 Product=0001 Version=0100\n"
    "N: Name=\"gpio-keys\"\n"
    "H: Handlers=kbd event0 \n"
    "\n"
    "I: Bus=0019 Vendor=0001 Product=0001 Version=0100\n"
    "N: Name=\"power-keys\"\n"
    "P: Phys=power-keys/input0\n"
    "H: Handlers=kbd event2 \n";

// Old connection manager: ends when SIGUSR1 reaches it.
void *fake_manager(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int sig = 0;
    sigwait(&set, &sig);
    record_call("manager ended");
    return NULL;
}

int index_of(const std::vector<std::string> &calls, const std::string &what)
{
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i] == what)
            return (int)i;
    return -1;
}

// What a switch does, in order, on every thread.
const std::vector<std::string> kSwitchCalls = {"clear", "title2:Connection MODE Change", "manager ended",
                                               "cleanup", "cm_main:1"};

class ZqInput : public TempRootTest {
protected:
    qf_core_ctx &core = *qf_core_get_ctx();  // the monitor reads the process's record
    pthread_t monitor;
    int writer = -1;
    bool fixture_manager = true;  // core.cm_thread is the fake manager of SetUp

    void SetUp() override
    {
        TempRootTest::SetUp();
        clear_calls();
        memset(&core, 0, sizeof(core));
        pthread_mutex_init(&core.switch_lock, NULL);
        core.state = QF_STATE_WAIT_WIFI;
        core.conn_mode = QF_CONN_WPS;
        // SIGUSR1 stays blocked so that the fake manager takes it with sigwait.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, NULL);
        ASSERT_EQ(0, pthread_create(&core.cm_thread, NULL, fake_manager, NULL));
        core.cm_started = 1;
    }
    void TearDown() override
    {
        if (writer >= 0)
            close(writer);
        if (fixture_manager && !switched()) {
            pthread_kill(core.cm_thread, SIGUSR1);
            pthread_join(core.cm_thread, NULL);
        }
        TempRootTest::TearDown();
    }
    bool switched() { return core.conn_mode == QF_CONN_SOFTAP; }

    // Device list and FIFO node; the node's path.
    std::string make_node(const char *devices, const char *node)
    {
        write_node("/proc/bus/input", "devices", devices);
        write_node("/dev/input", ".keep", "");
        std::string fifo = std::string(root) + "/dev/input/" + node;
        EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
        return fifo;
    }
    // The node and the monitor thread (over `ctx`, else the test's own core record); then
    // opens the node for writing once the monitor has opened it for reading.
    void start(const char *devices, const char *node, qf_core_ctx *ctx = nullptr)
    {
        std::string fifo = make_node(devices, node);
        ASSERT_EQ(0, pthread_create(&monitor, NULL, zq_input_monitor, ctx != nullptr ? ctx : &core));
        ASSERT_TRUE(wait_until([&] {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        }));
    }
    void send(unsigned short type, unsigned short code, int value)
    {
        struct input_event ev;
        memset(&ev, 0, sizeof(ev));
        ev.type = type;
        ev.code = code;
        ev.value = value;
        ASSERT_EQ((ssize_t)sizeof(ev), write(writer, &ev, sizeof(ev)));
    }
    void press(int value) { send(EV_KEY, KEY_POWER, value); }
    // Waits until the monitor has handled everything written: a last event that is no
    // key goes after it, and once the monitor has read that one (the node is empty), it
    // has handled every event before it.
    void drained()
    {
        send(EV_SYN, SYN_REPORT, 0);
        ASSERT_TRUE(wait_until([&] {
            int left = 0;
            return ioctl(writer, FIONREAD, &left) == 0 && left == 0;
        }));
    }
    void expect_switch()
    {
        pthread_join(monitor, NULL);
        pthread_join(core.cm_thread, NULL);  // the new manager
        EXPECT_EQ(kSwitchCalls, calls_of(pthread_self(), true));
        EXPECT_EQ(QF_CONN_SOFTAP, core.conn_mode);
    }
};

TEST_F(ZqInput, FindsTheEventNodeOfThePowerKey)
{
    const struct {
        const char *devices;  // NULL: no device list
        const char *node;     // NULL: not found
    } cases[] = {
        {POWER_AND_GPIO, "/dev/input/event2"},
        {"N: Name=\"gpio-keys\"\nH: Handlers=kbd event0 \n", "/dev/input/event0"},
        {"N: Name=\"power-keys\"\nB: PROP=0\nH: Handlers=sysrq kbd event3 leds\n", "/dev/input/event3"},
        {"N: Name=\"power-keys\"\nH: Handlers=kbd event5\n", "/dev/input/event5"},
        {"N: Name=\"touch\"\nH: Handlers=event1 \n", NULL},
        {"N: Name=\"power-keys\"\nB: PROP=0\n", NULL},
        {"N: Name=\"power-keys\"\nH: Handlers=kbd \n", NULL},
        {"", NULL},
        {NULL, NULL},
    };
    for (const auto &c : cases) {
        std::string list = std::string(root) + "/proc/bus/input/devices";
        unlink(list.c_str());
        if (c.devices)
            write_node("/proc/bus/input", "devices", c.devices);
        char path[256] = "";
        int ret = zq_input_get_event_name(path, sizeof(path));
        if (c.node) {
            EXPECT_EQ(0, ret) << c.devices;
            EXPECT_STREQ(c.node, path);
        } else {
            EXPECT_EQ(-1, ret) << (c.devices ? c.devices : "(none)");
        }
    }
    // The monitor ends at once when the node cannot be found.
    ASSERT_EQ(0, pthread_create(&monitor, NULL, zq_input_monitor, &core));
    pthread_join(monitor, NULL);
    EXPECT_TRUE(calls_of(pthread_self(), true).empty());
}

TEST_F(ZqInput, TwoPressesWhileWaitingForWifiSwitchToSoftAp)
{
    start(POWER_AND_GPIO, "event2");
    press(1);
    press(0);
    drained();
    EXPECT_TRUE(calls_of(pthread_self(), true).empty());
    press(1);
    expect_switch();
}

TEST_F(ZqInput, PressAndAutoRepeatCountAsTwo)
{
    start(POWER_AND_GPIO, "event2");
    press(1);
    press(2);
    expect_switch();
}

TEST_F(ZqInput, PressesDuringADownloadSwitchOnceBackInState0)
{
    core.state = QF_STATE_DOWNLOAD;
    start(POWER_AND_GPIO, "event2");
    press(1);
    press(0);
    press(1);
    press(0);
    drained();
    EXPECT_TRUE(calls_of(pthread_self(), true).empty());
    __atomic_store_n(&core.state, QF_STATE_WAIT_WIFI, __ATOMIC_SEQ_CST);  // the monitor reads it
    press(0);
    expect_switch();
}

// Presses in soft-AP mode, other events, and presses with no manager started (start-up
// could not start one, so there is no thread to end): nothing is signalled or switched.
TEST_F(ZqInput, OtherEventsSoftApModeAndNoManagerOnlyCount)
{
    const struct {
        int conn_mode;
        unsigned short type, code;
        int cm_started;
    } cases[] = {
        {QF_CONN_SOFTAP, EV_KEY, KEY_POWER, 1},
        {QF_CONN_WPS, EV_KEY, KEY_VOLUMEDOWN, 1},
        {QF_CONN_WPS, EV_SYN, KEY_POWER, 1},
        {QF_CONN_WPS, EV_KEY, KEY_POWER, 0},
    };
    for (const auto &c : cases) {
        clear_calls();
        core.conn_mode = c.conn_mode;
        core.cm_started = c.cm_started;
        unlink((std::string(root) + "/dev/input/event2").c_str());
        start(POWER_AND_GPIO, "event2");
        for (int i = 0; i < 3; i++) {
            send(c.type, c.code, 1);
            send(c.type, c.code, 0);
        }
        close(writer);  // end of the node: the monitor ends
        writer = -1;
        pthread_join(monitor, NULL);
        EXPECT_TRUE(calls_of(pthread_self(), true).empty())
            << c.type << "/" << c.code << " manager started " << c.cm_started;
    }
    core.conn_mode = QF_CONN_WPS;
}

// Start-up with the presses already waiting in the node: the monitor reads them at once,
// while the manager has not even begun its own set-up. The process survives (SIGUSR1
// meets the manager's handler, not its default action) and the switch happens.
class ZqInputStartUp : public ZqInput {
protected:
    void SetUp() override
    {
        ZqInput::SetUp();
        pthread_kill(core.cm_thread, SIGUSR1);  // start-up starts its own manager
        pthread_join(core.cm_thread, NULL);
        fixture_manager = false;
        core.cm_started = 0;
        clear_calls();
    }
};

TEST_F(ZqInputStartUp, PressesQueuedBeforeStartSwitch)
{
    std::string fifo = make_node(POWER_AND_GPIO, "event2");
    writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // open for reading too: writes never block
    ASSERT_GE(writer, 0);
    press(1);
    press(0);
    press(1);
    press(0);

    ASSERT_EQ(0, qf_core_start_threads());
    pthread_join(core.input_thread, NULL);
    pthread_join(core.cm_thread, NULL);  // the new manager
    EXPECT_EQ(QF_CONN_SOFTAP, core.conn_mode);
    std::vector<std::string> calls = calls_of(pthread_self(), true);
    ASSERT_FALSE(calls.empty());
    // The old manager's start, whenever it came, was before its end.
    auto started = std::find(calls.begin(), calls.end(), "cm_main:0");
    ASSERT_NE(calls.end(), started);
    EXPECT_LT(started - calls.begin(), index_of(calls, "manager ended"));
    calls.erase(started);
    EXPECT_EQ(kSwitchCalls, calls);
}

// The WPS manager of the race: reports its link when the race starts, then ends at
// SIGUSR1 as the real one does at its next wait.
struct race_start {
    std::atomic<bool> go{false};
    int spin = 0;
};

void spin_for(int n)
{
    for (volatile int i = 0; i < n; i++) {
    }
}

void *racing_wps_manager(void *arg)
{
    race_start *r = (race_start *)arg;
    while (!r->go)
        sched_yield();
    spin_for(r->spin);
    report_link("link:wps", "192.168.50.1");
    return fake_manager(NULL);  // then ends as the old manager does
}

// The second press and the WPS link arrive together, many times over: either the main
// loop leaves state 0 over the WPS link and nothing switches, or the switch is complete
// before the loop leaves state 0, over the soft AP's link. Which side wins depends on
// the machine's speed (a sanitizer slows one side more than the other), so the head
// start moves towards the side that lost the last round: the rounds gather where both
// outcomes happen.
TEST_F(ZqInput, SwitchAndTheLinkComingUpNeverOverlap)
{
    qf_core_ctx *g = qf_core_get_ctx();
    std::minstd_rand rng(7);
    g_new_manager_serves = true;
    int switches = 0, stays = 0, overlaps = 0;
    int head_start = 0;  // > 0: the press waits longer; < 0: the link report does
    std::vector<std::string> first_overlap;
    for (int round = 0; round < 150; round++) {
        __atomic_store_n(&g->state, QF_STATE_WAIT_WIFI, __ATOMIC_SEQ_CST);
        __atomic_store_n(&g->conn_mode, QF_CONN_WPS, __ATOMIC_SEQ_CST);
        // The flag is set, so that its clearing shows that the main loop waits.
        report_link("stale", "192.168.50.1");
        clear_calls();
        race_start r;
        r.spin = (int)(rng() % 40000) + (head_start < 0 ? -head_start : 0);
        ASSERT_EQ(0, pthread_create(&g->cm_thread, NULL, racing_wps_manager, &r));
        unlink((std::string(root) + "/dev/input/event2").c_str());
        start(POWER_AND_GPIO, "event2", g);
        press(1);
        drained();

        std::thread loop([] {
            while (qf_core_get_state() == QF_STATE_WAIT_WIFI)
                qf_core_wait_for_link();
        });
        ASSERT_TRUE(wait_until([] { return !qf_cm_is_connected(); }));
        int press_spin = (int)(rng() % 40000) + (head_start > 0 ? head_start : 0);
        r.go = true;
        spin_for(press_spin);
        press(1);
        loop.join();
        close(writer);  // the monitor ends, if it has not switched
        writer = -1;
        pthread_join(monitor, NULL);
        bool switched = __atomic_load_n(&g->conn_mode, __ATOMIC_SEQ_CST) == QF_CONN_SOFTAP;
        if (switched)
            g_new_manager_stop = true;
        else
            pthread_kill(g->cm_thread, SIGUSR1);
        pthread_join(g->cm_thread, NULL);
        g_new_manager_stop = false;

        std::vector<std::string> calls = calls_of(pthread_self(), true);
        int left = index_of(calls, "title3:Connected!!");
        int cm_started = index_of(calls, "cm_main:1");
        int ap_link = index_of(calls, "link:softap");
        bool sound = switched ? (cm_started >= 0 && ap_link > cm_started && left > ap_link)
                              : (left >= 0 && index_of(calls, "clear") < 0);
        if (!sound && overlaps++ == 0)
            first_overlap = calls;
        (switched ? switches : stays)++;
        int step = 2000 + (head_start < 0 ? -head_start : head_start) / 4;
        head_start += switched ? step : -step;
    }
    g_new_manager_serves = false;
    std::string seen;
    for (const std::string &c : first_overlap)
        seen += c + "; ";
    EXPECT_EQ(0, overlaps) << "of " << switches << " switches and " << stays
                           << " links kept; first: " << seen;
    EXPECT_GT(switches, 0);
    EXPECT_GT(stays, 0);
}

}  // namespace
