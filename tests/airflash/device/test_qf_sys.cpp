// Battery gate and system thread, with the sleeps and the flush through the module's
// seam and the screen calls recorded.
#include "qf_sys.h"
#include "screen_calls.h"
#include "temp_root.h"

#include <stdint.h>

namespace {

int g_param_flag;  // byte 2 of the boot-parameter word
unsigned g_refreshes_left;
std::string g_root;
pthread_mutex_t g_sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_sleep_cond = PTHREAD_COND_INITIALIZER;
int g_charge_polls;

void write_level(const char *level)
{
    std::string dir = g_root + "/sys/class/power_supply/battery";
    std::string cmd = "mkdir -p " + dir;
    ASSERT_EQ(0, system(cmd.c_str()));
    FILE *f = fopen((dir + "/capacity").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(level, f);
    fclose(f);
}

// Sleeps return at once. The charge poll raises the level to 30 at its second
// call; the system thread's refresh raises it to 81 and, once its budget is used
// up, sleeps for good.
void fake_msleep(unsigned ms)
{
    record_call("sleep:" + std::to_string(ms));
    if (ms == 2000 && ++g_charge_polls == 2)
        write_level("30\n");
    if (ms != 5000)
        return;
    pthread_mutex_lock(&g_sleep_mutex);
    if (g_refreshes_left == 0) {
        for (;;)
            pthread_cond_wait(&g_sleep_cond, &g_sleep_mutex);
    }
    g_refreshes_left--;
    pthread_mutex_unlock(&g_sleep_mutex);
    write_level("81\n");
}

void fake_flush(void) { record_call("flush"); }

const qf_sys_ops g_fake_ops = {fake_msleep, fake_flush};

class QfSys : public TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        g_root = root;
        g_param_flag = 0;
        g_refreshes_left = 0;
        g_charge_polls = 0;
        clear_calls();
        qf_sys_set_ops(&g_fake_ops);
    }
    void TearDown() override
    {
        qf_sys_set_ops(NULL);
        TempRootTest::TearDown();
    }
    // Calls made by threads other than this one.
    std::vector<std::string> thread_calls()
    {
        std::vector<std::string> others;
        pthread_mutex_lock(&g_calls_mutex);
        for (const screen_call &c : g_calls)
            if (!pthread_equal(c.thread, pthread_self()))
                others.push_back(c.text);
        pthread_mutex_unlock(&g_calls_mutex);
        return others;
    }
};

}  // namespace

extern "C" int __wrap_qf_ui_draw_image(const char *name)
{
    record_call(std::string("image:") + name);
    return 0;
}
extern "C" void __wrap_qf_ui_log(const char *text, unsigned colour)
{
    char hex[16];
    snprintf(hex, sizeof(hex), "%08X", colour);
    record_call(std::string("log:") + hex + ":" + text);
}
extern "C" int __wrap_qf_get_param_env(int id) { return id == 16 ? g_param_flag : 0; }

namespace {

TEST_F(QfSys, LowBatteryWithoutAnInterruptedDownloadEndsStartUp)
{
    const struct {
        const char *level;  // NULL: no battery node
        const char *title;
    } cases[] = {
        {"29\n", "title0:Low BAT: 29% "},
        {NULL, "title0:Low BAT: -1% "},
        {"garbage\n", "title0:Low BAT: -1% "},
    };
    for (const auto &c : cases) {
        clear_calls();
        if (c.level)
            write_level(c.level);
        else
            unlink((g_root + "/sys/class/power_supply/battery/capacity").c_str());
        EXPECT_EQ(-1, qf_sys_init(QF_OP_DOWNLOAD, "cause"));
        std::vector<std::string> expected = {
            "image:qf_low_battery", c.title, "log:FF0000FF:Charging the BAT up to 30% ", "sleep:30000",
        };
        EXPECT_EQ(expected, calls_of(pthread_self(), true));
    }
}

TEST_F(QfSys, InterruptedDownloadWaitsUntilTheBatteryReaches30)
{
    write_level("29\n");
    g_param_flag = 1;
    ASSERT_EQ(0, qf_sys_init(QF_OP_DOWNLOAD, "from pc"));
    std::vector<std::string> expected = {
        "image:qf_low_battery", "title0:Low BAT: 29% ", "log:FF0000FF:Charging the BAT up to 30% ",
        "sleep:30000", "title0:BAT:29% [DN_ERR] ", "sleep:2000", "title0:BAT:29% [DN_ERR] ", "sleep:2000",
        "clear", "image:qf_main", "title1:from pc ",
    };
    EXPECT_EQ(expected, calls_of(pthread_self()));
    ASSERT_TRUE(wait_until([&] { return thread_calls().size() >= 3; }));
    std::vector<std::string> system_thread = {"title0:DOWNLOAD MODE [BAT:30%] ", "flush", "sleep:5000"};
    EXPECT_EQ(system_thread, thread_calls());
}

TEST_F(QfSys, UploadModeAndGoodBatteryPassAtOnce)
{
    const struct {
        qf_op_mode mode;
        const char *level;
        const char *image;
        const char *title;
    } cases[] = {
        {QF_OP_UPLOAD, "5\n", "image:qv_main", "title0:UPLOAD MODE [BAT:5%] "},
        {QF_OP_DOWNLOAD, "30\n", "image:qf_main", "title0:DOWNLOAD MODE [BAT:30%] "},
    };
    for (const auto &c : cases) {
        clear_calls();
        write_level(c.level);
        ASSERT_EQ(0, qf_sys_init(c.mode, "x"));
        std::vector<std::string> expected = {c.image, "title1:x "};
        EXPECT_EQ(expected, calls_of(pthread_self()));
        ASSERT_TRUE(wait_until([this] { return thread_calls().size() >= 3; }));
        EXPECT_EQ(c.title, thread_calls()[0]);
    }
}

TEST_F(QfSys, SystemThreadRefreshesEveryFiveSeconds)
{
    write_level("80\n");
    g_refreshes_left = 2;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, NULL, qf_sys_main, (void *)(intptr_t)1));
    pthread_detach(thread);
    std::vector<std::string> expected = {
        "title0:UNKNOWN MODE [BAT:80%] ", "flush", "sleep:5000",
        "title0:UNKNOWN MODE [BAT:81%] ", "flush", "sleep:5000",
        "title0:UNKNOWN MODE [BAT:81%] ", "flush", "sleep:5000",
    };
    ASSERT_TRUE(wait_until([&] { return thread_calls().size() >= expected.size(); }));
    EXPECT_EQ(expected, thread_calls());
}

}  // namespace
