// Scripted system table and temporary watch root for the library's unit tests.
#include "wifi_fixture.h"
#include "test_files.h"

#include <platform/plat_props.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <fstream>

WifiScript *g_script = nullptr;
WifiReports g_reports;

void wifi_test_cb(int state, wifi_connection_Info_t *info, void *)
{
    g_reports.states.push_back(state);
    g_reports.infos.push_back(*info);
}

static std::string path_after(const std::string &cmd, const char *redirect)
{
    size_t at = cmd.find(redirect);
    if (at == std::string::npos)
        return "";
    std::string rest = cmd.substr(at + strlen(redirect));
    return rest.substr(0, rest.find(' '));
}

static void put(const std::string &path, const std::string &text, bool append)
{
    std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
    f << text;
}

static const std::string &pick(const std::vector<std::string> &outs, size_t &pass)
{
    static const std::string none;
    if (outs.empty())
        return none;
    size_t i = pass < outs.size() ? pass : outs.size() - 1;
    pass++;
    return outs[i];
}

static int fake_run(const char *c)
{
    std::string cmd = c;
    g_script->commands.push_back(cmd);
    for (const std::string &f : g_script->failing) {
        if (cmd.find(f) != std::string::npos)
            return -1;
    }
    if (cmd.find("vx_cli status") != std::string::npos) {
        put(path_after(cmd, "&> "), pick(g_script->status, g_script->status_pass), false);
    } else if (cmd.find("dumpleases") != std::string::npos) {
        put(path_after(cmd, "&> "), pick(g_script->listings, g_script->listing_pass), false);
    } else if (cmd.find("dmesg -T -c") != std::string::npos) {
        put(path_after(cmd, ">> "), "[    1.000000] emulated kernel line\n", true);
    } else if (cmd.rfind("cat ", 0) == 0) {
        std::string text = test_files::read_text(cmd.substr(4, cmd.find(' ', 4) - 4));
        put(path_after(cmd, ">> "), text, true);
    }
    return 0;
}

static pid_t fake_spawn(char *const argv[], const char *)
{
    std::string line;
    for (int i = 0; argv[i] != nullptr; i++)
        line += (i ? " " : "") + std::string(argv[i]);
    g_script->spawned.push_back(line);
    if (g_script->spawn_fails)
        return -1;
    return 4000 + (pid_t)g_script->spawned.size();
}

static int fake_stop(pid_t pid)
{
    g_script->stopped.push_back(pid);
    return 0;
}

static void fake_sleep(unsigned ms)
{
    g_script->slept_ms += ms;
    if (g_script->on_sleep)
        g_script->on_sleep(g_script->slept_ms);
}

static int fake_finit(int, const char *, int)
{
    g_script->finit_calls++;
    if (g_script->finit_result == 0) {
        std::string node = std::string(getenv("AIRFLASH_ROOT")) + WS_OPERSTATE;
        std::filesystem::create_directories(std::filesystem::path(node).parent_path());
        put(node, "up\n", false);
    }
    return g_script->finit_result;
}

static int fake_socket(int, int, int)
{
    if (g_script->socket_fails) {
        errno = EMFILE;
        return -1;
    }
    return 100;
}

static int fake_ioctl(int, unsigned long req, void *arg)
{
    struct ifreq *ifr = (struct ifreq *)arg;
    if (req == SIOCGIFADDR) {
        g_script->addr_tries++;
        if (g_script->addr.empty() || g_script->addr_tries <= g_script->addr_fail_tries) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, g_script->addr.c_str(), &sin.sin_addr);
        memcpy(&ifr->ifr_addr, &sin, sizeof(sin));
        return 0;
    }
    if ((req == SIOCGIFFLAGS && g_script->ifflags_fail == 1) ||
        (req == SIOCSIFFLAGS && g_script->ifflags_fail == 2)) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

static int fake_close(int) { return 0; }
static void fake_sync(void) {}
static int fake_random(void) { return g_script->random_value; }

static const wifi_sys_ops scripted = {
    fake_run, fake_spawn, fake_stop, fake_sleep, fake_finit, fake_socket,
    fake_ioctl, fake_close, fake_sync, fake_random,
};

void WifiTest::SetUp()
{
    char tmpl[] = "/tmp/wifivx-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("AIRFLASH_ROOT", root.c_str(), 1);
    for (const char *d : {"/efs/recovery", "/tmp", "/sys/class/net/wlan0", "/sys/wifi",
                          "/lib/modules", "/data_mirror/vendor/wifi/wpa/sockets"})
        std::filesystem::create_directories(root + d);
    write_file(WS_OPERSTATE, "up\n");
    write_file("/lib/modules/ifxdhd.ko", "module");
    plat_prop_set("ro.product.model", "");
    plat_prop_set("ro.boot.revision", "");

    if (log_file != nullptr && log_file != stdout)
        fclose(log_file);
    log_file = nullptr;
    g_callback = nullptr;
    g_user_data = nullptr;
    memset(&connectionInfo, 0, sizeof(connectionInfo));
    memset(&_ws_procs, 0, sizeof(_ws_procs));
    g_reports = WifiReports();
    script = WifiScript();
    g_script = &script;
    wifi_sys_set_ops(&scripted);
}

void WifiTest::TearDown()
{
    if (log_file != nullptr && log_file != stdout)
        fclose(log_file);
    log_file = nullptr;
    wifi_sys_set_ops(nullptr);
    g_script = nullptr;
    std::filesystem::remove_all(root);
}

void ReportingWifiTest::SetUp()
{
    WifiTest::SetUp();
    ASSERT_EQ(wifi_set_connection_cb(wifi_test_cb, nullptr), 0);
    plat_prop_set("ro.product.model", "QW-7000");
}

void WifiTest::write_file(const std::string &fixed, const std::string &text) const
{
    put(host(fixed), text, false);
}

std::string WifiTest::read_file(const std::string &fixed) const
{
    return test_files::read_text(host(fixed));
}

bool WifiTest::exists(const std::string &fixed) const
{
    return std::filesystem::exists(host(fixed));
}

void WifiTest::remove_file(const std::string &fixed) const
{
    std::filesystem::remove_all(host(fixed));
}

bool WifiTest::ran(const std::string &part) const
{
    return ran_at(part) != std::string::npos;
}

size_t WifiTest::ran_at(const std::string &part) const
{
    for (size_t i = 0; i < script.commands.size(); i++) {
        if (script.commands[i].find(part) != std::string::npos)
            return i;
    }
    return std::string::npos;
}

std::string WifiTest::marker() const
{
    std::string d = read_file("/efs/recovery//dmesg.log");
    size_t at = d.rfind("[wifivx: ");
    return at == std::string::npos ? "" : d.substr(at);
}
