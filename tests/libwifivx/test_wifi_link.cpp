// The library against the real supplicant (wired driver), DHCP tools and shell of the
// emulated watch, on a veth pair: wlan0 in this test's own network namespace, pc0 in a
// second one that plays the PC. Root only; nothing outside the two namespaces is touched
// and every process started in them is ended.
#include <wifivx/wifi_vx.h>

#include "test_files.h"
#include "wifi_ws.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

static std::vector<int> g_states;
static std::vector<wifi_connection_Info_t> g_infos;

static void link_cb(int state, wifi_connection_Info_t *info, void *)
{
    g_states.push_back(state);
    g_infos.push_back(*info);
}

static std::string ns_of(pid_t pid)
{
    char buf[64] = {0};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

using test_files::read_text;
using test_files::sh;
using test_files::sh_out;

class LinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        // A network namespace of our own for wlan0, and a private mount namespace whose
        // /sys shows it (the emulated root's /sys/class/net points there).
        ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        umount2("/sys", MNT_DETACH);
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
        ASSERT_EQ(sh("ip link set lo up"), 0);
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        char tmpl[] = "/tmp/wifivx-link-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(sh(std::string(TEST_SOURCE_DIR) + "/tools/emulated-watch build " + root +
                     " >/dev/null"),
                  0);
        setenv("AIRFLASH_ROOT", root.c_str(), 1);

        // The PC's namespace is held by one sleeping child.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(p[0]);
            char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            ssize_t ignored = write(p[1], &ok, 1);
            (void)ignored;
            close(p[1]);
            pause();
            _exit(0);
        }
        close(p[1]);
        char ok = 0;
        ASSERT_EQ(read(p[0], &ok, 1), 1);
        close(p[0]);
        ASSERT_EQ(ok, 1);
        pc_ns = "/proc/" + std::to_string(holder) + "/ns/net";
        own_ns = ns_of(getpid());
        ASSERT_EQ(sh("ip link add wlan0 type veth peer name pc0 netns " + std::to_string(holder)),
                  0);
        ASSERT_EQ(sh("ip link set wlan0 up"), 0);
        ASSERT_EQ(pc("ip link set lo up && ip link set pc0 up"), 0);

        if (log_file != nullptr && log_file != stdout)
            fclose(log_file);
        log_file = nullptr;
        memset(&_ws_procs, 0, sizeof(_ws_procs));
        memset(&connectionInfo, 0, sizeof(connectionInfo));
        g_states.clear();
        g_infos.clear();
        ASSERT_EQ(wifi_set_connection_cb(link_cb, nullptr), 0);
    }

    void TearDown() override
    {
        if (root.empty())
            return;
        for (pid_t pid : pc_children) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        kill_namespace_processes(pc_ns.empty() ? "" : ns_of(holder));
        kill_namespace_processes(own_ns);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        sh("ip link del wlan0 2>/dev/null");
        if (log_file != nullptr && log_file != stdout)
            fclose(log_file);
        log_file = nullptr;
        std::filesystem::remove_all(root);
    }

    int pc(const std::string &cmd) { return sh("nsenter --net=" + pc_ns + " sh -c '" + cmd + "'"); }

    // Starts a program on the PC's side; ended in TearDown.
    void pc_start(const std::string &cmd)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/nsenter", "nsenter", ("--net=" + pc_ns).c_str(), "sh", "-c",
                  ("exec " + cmd).c_str(), (char *)nullptr);
            _exit(127);
        }
        pc_children.push_back(pid);
    }

    // Names (comm) of the processes in a namespace other than this test and the holder.
    std::vector<std::string> namespace_processes(const std::string &ns)
    {
        std::vector<std::string> names;
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return names;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid <= 0 || pid == getpid() || pid == holder)
                continue;
            if (!ns.empty() && ns_of(pid) == ns)
                names.push_back(read_text("/proc/" + std::to_string(pid) + "/comm"));
        }
        closedir(d);
        return names;
    }

    // The processes left in a namespace once it has emptied, or after 30 s: a daemon told
    // to end through its control socket ends in its own time, which a loaded machine
    // stretches past the library's pause.
    std::vector<std::string> processes_left(const std::string &ns)
    {
        std::vector<std::string> names = namespace_processes(ns);
        for (int i = 0; i < 300 && !names.empty(); i++) {
            usleep(100000);
            names = namespace_processes(ns);
        }
        return names;
    }

    void kill_namespace_processes(const std::string &ns)
    {
        if (ns.empty())
            return;
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid > 0 && pid != getpid() && pid != holder && ns_of(pid) == ns) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, WNOHANG);
            }
        }
        closedir(d);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::string root, pc_ns, own_ns;
    pid_t holder = -1;
    std::vector<pid_t> pc_children;
};

TEST_F(LinkTest, StationJoinsTakesALeaseAndLetsGo)
{
    ASSERT_EQ(pc("ip addr add 192.168.50.1/24 dev pc0"), 0);
    pc_start("/usr/bin/busybox udhcpd -f " + root + "/pc/udhcpd.conf");

    ASSERT_EQ(wifi_connect(), 0);
    ASSERT_EQ(g_states, (std::vector<int>{1, 2}));
    EXPECT_STREQ(g_infos[0].ssid, "EmulatedPC");
    EXPECT_STREQ(g_infos[0].mac, "01:80:c2:00:00:03"); // the wired driver's PAE address
    std::string ip = g_infos[1].ip;
    struct in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_EQ(ip.rfind("192.168.50.1", 0), 0u) << ip;
    EXPECT_NE(sh_out("ip -4 addr show dev wlan0").find("inet " + ip + "/24"), std::string::npos);
    EXPECT_NE(sh_out("ip route show default").find("via 192.168.50.1 dev wlan0"),
              std::string::npos);
    EXPECT_NE(read_text(root + "/efs/recovery//dmesg.log").find("[wifivx: Succeeded to run WPS]\n"),
              std::string::npos);
    EXPECT_NE(read_text(root + "/tmp/standins.log").find("/system/bin/dmesg -T -c"), std::string::npos);

    EXPECT_EQ(wifi_disconnect(), 0);
    EXPECT_EQ(sh_out("ip -4 addr show dev wlan0").find("inet "), std::string::npos);
    EXPECT_TRUE(processes_left(own_ns).empty()) << "supplicant or DHCP client left";
}

TEST_F(LinkTest, SoftApLeasesToThePcAndStopsClean)
{
    pc_start("/usr/bin/busybox udhcpc -f -i pc0 -T 1 -t 1000 -s " + root + "/pc/udhcpc.script");

    ASSERT_EQ(wifi_run_softAp(), 0);
    ASSERT_EQ(g_states, (std::vector<int>{1, 2}));
    std::string ssid = g_infos[0].ssid;
    EXPECT_EQ(ssid.rfind("QW-7000-", 0), 0u) << ssid;
    std::string ip = g_infos[1].ip;
    EXPECT_EQ(ip.rfind("192.168.49.", 0), 0u) << ip;
    std::string pc_link = sh_out("nsenter --net=" + pc_ns + " ip -o link show pc0");
    EXPECT_NE(pc_link.find(std::string("link/ether ") + g_infos[1].mac), std::string::npos)
        << pc_link << " vs " << g_infos[1].mac;
    EXPECT_NE(sh_out("ip -4 addr show dev wlan0").find("inet 192.168.49.1/24"),
              std::string::npos);
    std::string standins = read_text(root + "/tmp/standins.log");
    EXPECT_NE(standins.find("/system/bin/hostapd -t -n " + ssid + " " + root +
                            "/vendor/etc/wifi/hostapd.conf"),
              std::string::npos);
    EXPECT_NE(standins.find("/system/bin/wl PM 0"), std::string::npos);
    EXPECT_NE(read_text(root + "/sys/wifi/mac_addr").find("00:12:36:47:"), std::string::npos);

    EXPECT_EQ(wifi_stop_softAp(), 0);
    EXPECT_TRUE(processes_left(own_ns).empty()) << "access-point daemon or server left";
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/udhcpd.leases"));
}
