// Soft access point against the scripted shell and clock: identity, the road to the
// first lease, the lease reading, failure rows and the stop.
#include "wifi_fixture.h"

#include <platform/plat_props.h>

#include <string>

#define DMESG "/efs/recovery//dmesg.log"

static const char *kHeader =
    "Mac Address       IP Address      Host Name           Expires in\n";

class ApTest : public ReportingWifiTest {
protected:
    void SetUp() override
    {
        ReportingWifiTest::SetUp();
        write_file("/tmp/udhcpd.leases", "");
        script.listings = {kHeader,
                           std::string(kHeader) + "02:aa:bb:cc:dd:ee 192.168.49.20   pc     "
                                                  "       00:59:58\n"};
    }
};

TEST_F(ApTest, FirstLeaseReachesStateTwo)
{
    script.random_value = 0x7F00AB;
    EXPECT_EQ(wifi_run_softAp(), 0);
    ASSERT_EQ(g_reports.states, (std::vector<int>{1, 2}));
    EXPECT_STREQ(g_reports.infos[0].ssid, "QW-7000-00AB");
    EXPECT_STREQ(g_reports.infos[1].ip, "192.168.49.20");
    EXPECT_STREQ(g_reports.infos[1].mac, "02:aa:bb:cc:dd:ee");

    EXPECT_TRUE(ran("echo 00:12:36:47:00:AB > " + host("/sys/wifi/mac_addr")));
    ASSERT_EQ(script.spawned.size(), 2u);
    EXPECT_EQ(script.spawned[0], host("/system/bin/hostapd") + " -t -n QW-7000-00AB " +
                                     host("/vendor/etc/wifi/hostapd.conf"));
    EXPECT_EQ(script.spawned[1],
              host("/system/bin/dhcpd") + " " + host("/vendor/etc/wifi/dhcpd.conf") + " -f -S");
    EXPECT_TRUE(ran(host("/system/bin/ip") +
                    " addr add 192.168.49.1/24 brd 192.168.49.255 dev wlan0"));
    EXPECT_TRUE(ran(host("/system/bin/dumpleases") + " -f " + host("/tmp/udhcpd.leases") +
                    " &> " + host("/tmp/leases")));
    size_t pm = ran_at("wl PM 0");
    ASSERT_LT(pm + 1, script.commands.size());
    EXPECT_EQ(script.commands[pm + 1], host("/system/bin/wl") + " PM");
    EXPECT_EQ(marker(), "[wifivx: Succeeded to run softAP]\n");
    // One listing without a lease (1 s), then the pause after the reading (1 s).
    EXPECT_EQ(script.slept_ms, 2000u);
    // The listing is appended to the library log.
    EXPECT_NE(log().find("02:aa:bb:cc:dd:ee 192.168.49.20"), std::string::npos);
}

TEST_F(ApTest, ModelTextChoosesTheSsid)
{
    std::string m32(32, 'M'), m33(33, 'M');
    struct {
        std::string model;
        const char *ssid;
    } cases[] = {
        {"", "Watch-1A2B"},
        {m32, nullptr},
        {m33, "Watch-1A2B"},
        {"Round Watch", "Round Watch-1A2B"},
        {"a;b 'c' $d", "a;b 'c' $d-1A2B"},
        {"Tab\tWatch", "Watch-1A2B"},
        {"Line\nWatch", "Watch-1A2B"},
        {"Del\x7fWatch", "Watch-1A2B"},
        {"Hi\xc3\xa9", "Watch-1A2B"},
        {"Watch_5.x-1", "Watch_5.x-1-1A2B"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.model);
        plat_prop_set("ro.product.model", c.model.c_str());
        memset(connectionInfo.ssid, 'z', sizeof(connectionInfo.ssid) - 1);
        EXPECT_EQ(wifi_get_ssid_of_softAp(), 0);
        std::string want = c.ssid ? c.ssid : std::string(31, 'M');
        EXPECT_EQ(std::string(connectionInfo.ssid), want);
    }
    EXPECT_NE(log().find("Modelname length error. use default [wifi_get_ssid_of_softAp:"),
              std::string::npos);
}

TEST_F(ApTest, LeaseReading)
{
    struct {
        const char *listing;
        const char *mac, *ip;
    } cases[] = {
        {kHeader, "", ""},
        {"\n\nMac Address IP\n02:00:00:00:00:01\n", "02:00:00:00:00:01", ""},
        {"\nMac Address\n\n02:00:00:00:00:02 192.168.49.21\n02:00:00:00:00:03 192.168.49.22\n",
         "02:00:00:00:00:02", "192.168.49.21"},
        {"02:00:00:00:00:04\r192.168.49.23\r\n", "02:00:00:00:00:04", "192.168.49.23"},
    };
    for (auto &c : cases) {
        write_file("/tmp/leases", c.listing);
        char ip[16] = "old", mac[18] = "old";
        EXPECT_EQ(wifi_get_leased_ip_n_mac(ip, mac), 0);
        EXPECT_STREQ(mac, c.mac);
        EXPECT_STREQ(ip, c.ip);
    }
    remove_file("/tmp/leases");
    char ip[16] = "kept", mac[18] = "kept";
    EXPECT_EQ(wifi_get_leased_ip_n_mac(ip, mac), -1);
    EXPECT_STREQ(ip, "kept");
    EXPECT_STREQ(mac, "kept");
}

TEST_F(ApTest, LeaseWithoutAddressIsNotReported)
{
    script.listings = {std::string(kHeader) + "02:aa:bb:cc:dd:ee\n",
                       std::string(kHeader) + "02:aa:bb:cc:dd:ee 192.168.49.300\n",
                       std::string(kHeader) + "02:aa:bb:cc:dd:ee 192.168.49.30\n"};
    EXPECT_EQ(wifi_run_softAp(), 0);
    ASSERT_EQ(g_reports.states.size(), 2u);
    EXPECT_STREQ(g_reports.infos[1].ip, "192.168.49.30");
}

TEST_F(ApTest, NoClientWithinTheLimitFailsAndStopsTheServers)
{
    script.listings = {kHeader};
    EXPECT_EQ(wifi_run_softAp(), -1);
    EXPECT_EQ(g_reports.states, (std::vector<int>{1}));
    EXPECT_EQ(marker(), "[wifivx: Failed to run DHCP]\n");
    EXPECT_EQ(script.stopped, (std::vector<int>{4001, 4002}));
    EXPECT_GE(script.slept_ms, 500000u);
}

TEST_F(ApTest, ServerLeaseFileThatNeverAppears)
{
    remove_file("/tmp/udhcpd.leases");
    script.on_sleep = [this](unsigned ms) {
        if (ms == 3000)
            write_file("/tmp/udhcpd.leases", "");
    };
    EXPECT_EQ(wifi_run_softAp(), 0);
    EXPECT_EQ(script.slept_ms, 3000u + 1000u + 1000u);
}

TEST_F(ApTest, FailureRowsGiveTheirReasons)
{
    struct {
        const char *name;
        std::function<void(ApTest &)> arrange;
        const char *reason;
        int states;
    } cases[] = {
        {"node absent", [](ApTest &t) { t.remove_file("/sys/class/net/wlan0"); },
         "Failed to init interface", 0},
        {"socket", [](ApTest &t) { t.script.socket_fails = 1; }, "Failed to load firmware", 0},
        {"flag read", [](ApTest &t) { t.script.ifflags_fail = 1; }, "Failed to load firmware", 0},
        {"flag write", [](ApTest &t) { t.script.ifflags_fail = 2; }, "Failed to load firmware", 0},
        {"daemon", [](ApTest &t) { t.script.spawn_fails = 1; }, "Failed to activate interface", 0},
        {"never up", [](ApTest &t) { t.write_file(WS_OPERSTATE, "down\n"); },
         "Failed to up interface", 0},
        {"address", [](ApTest &t) { t.script.failing = {"addr add"}; }, "Failed to run DHCP", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(wifi_run_softAp(), -1);
        EXPECT_EQ(marker(), std::string("[wifivx: ") + c.reason + "]\n");
        EXPECT_EQ(g_reports.states.size(), (size_t)c.states);
        EXPECT_NE(log().find("exit(wifi_run_softAp)\n"), std::string::npos);
        if (std::string(c.reason) == "Failed to load firmware") {
            // Every way the interface fails to come up reports its result before the error.
            size_t res = log().find("ifconfig_up wlan0 = res -1\n");
            ASSERT_NE(res, std::string::npos);
            EXPECT_LT(res, log().find("Failed to ifconfig_up [wifi_run_softAp:"));
        }
        if (std::string(c.name) == "flag write") {
            EXPECT_NE(log().find("[softAP] wifi_ifconfig_up: ioctl(SIOCSIFFLAGS) failed for "
                                 "interface wlan0 (up=1): "),
                      std::string::npos);
        }
    }
}

TEST_F(ApTest, StopEndsWhatWasStartedBeforeItsFilesGo)
{
    ASSERT_EQ(wifi_run_softAp(), 0);
    script.commands.clear();
    script.stopped.clear();
    EXPECT_EQ(wifi_stop_softAp(), 0);
    EXPECT_EQ(script.stopped, (std::vector<int>{4001, 4002}));
    EXPECT_EQ(script.commands[0], host("/usr/bin/killall") + " " + host("/usr/bin/hostapd"));
    EXPECT_EQ(script.commands[1], "rm -rf " + host("/tmp/hostapd"));
    EXPECT_EQ(script.commands[2], host("/system/bin/killall") + " " + host("/system/bin/udhcpd"));
    EXPECT_EQ(script.commands[3], "rm -rf " + host("/tmp/udhcpd.leases"));
    EXPECT_EQ(script.commands[4], "sync");
    EXPECT_EQ(script.commands[5], "sync");

    // Nothing running: the commands still run, the result is 0.
    script.stopped.clear();
    EXPECT_EQ(wifi_stop_softAp(), 0);
    EXPECT_TRUE(script.stopped.empty());

    script.failing = {"killall"};
    EXPECT_EQ(wifi_stop_softAp(), -1);
    EXPECT_EQ(marker(), "[wifivx: Failed to kill hostapd]\n");
}

TEST_F(ApTest, RestartStopsALeftoverDaemon)
{
    write_file(WS_OPERSTATE, "down\n");
    EXPECT_EQ(wifi_run_softAp(), -1); // daemon left running, as the up wait leaves it
    write_file(WS_OPERSTATE, "up\n");
    EXPECT_EQ(wifi_run_softAp(), 0);
    EXPECT_EQ(script.stopped, (std::vector<int>{4001}));
}
