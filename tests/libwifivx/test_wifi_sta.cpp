// Station bring-up against the scripted shell and clock: the WPS road to states 1 and 2,
// the driver branch, every failure row with its capture reason, and the tear-down.
#include "wifi_fixture.h"

#include <platform/plat_props.h>

#include <filesystem>
#include <string>

#define DMESG "/efs/recovery//dmesg.log"

static const char *kCompleted =
    "Selected interface 'wlan0'\n"
    "bssid=00:11:22:33:44:55\n"
    "ssid=Home=AP'x\n"
    "wpa_state=COMPLETED\n";

class StaTest : public ReportingWifiTest {
protected:
    void SetUp() override
    {
        ReportingWifiTest::SetUp();
        script.status = {"wpa_state=SCANNING\n", "wpa_state=ASSOCIATED\n", kCompleted};
        script.addr = "192.168.50.23";
    }
};

TEST_F(StaTest, WpsReachesBothStatesWithTheLeasedAddress)
{
    script.addr_fail_tries = 4;
    EXPECT_EQ(wifi_connect(), 0);
    ASSERT_EQ(g_reports.states, (std::vector<int>{1, 2}));
    EXPECT_STREQ(g_reports.infos[0].mac, "00:11:22:33:44:55");
    EXPECT_STREQ(g_reports.infos[0].ssid, "Home");
    EXPECT_STREQ(g_reports.infos[0].ip, "");
    EXPECT_STREQ(g_reports.infos[1].ip, "192.168.50.23");

    EXPECT_TRUE(ran(host("/system/bin/vx_supplicant") +
                    " -t -B -iwlan0 -Dnl80211 -dd -c" + host("/vendor/etc/wifi/vx_supplicant.conf") +
                    " -f" + host("/efs/recovery//vx_supplicant.log")));
    EXPECT_LT(ran_at("vx_cli wps_pbc any"), ran_at("vx_cli status"));
    EXPECT_TRUE(ran(host("/system/bin/ip") + " route add default via 192.168.50.1"));
    ASSERT_EQ(script.spawned.size(), 1u);
    EXPECT_EQ(script.spawned[0], host("/system/bin/dhcp") + " -i wlan0 -S -v -s " +
                                     host("/system/bin/udhcp_script.vx"));
    EXPECT_EQ(script.stopped.size(), 0u) << "the client keeps the lease while the link is up";
    EXPECT_EQ(marker(), "[wifivx: Succeeded to run WPS]\n");
    // Two status passes of 100 ms, four address tries of 1 s; nothing else pauses.
    EXPECT_EQ(script.slept_ms, 200u + 4000u);

    std::string text = log();
    EXPECT_NE(text.find("wpa_state (UNKNOWN) -> (SCANNING)\n"), std::string::npos);
    EXPECT_NE(text.find("[WPS]_ws_check_iface_is_up() count (120))\n"), std::string::npos);
    EXPECT_NE(text.find("Assigned IP[192.168.50.23], SSID[Home], MAC[00:11:22:33:44:55]\n"),
              std::string::npos);
}

TEST_F(StaTest, CompletedWithoutBssidWaitsForALaterBssidLine)
{
    script.status = {"bssid=\nwpa_state=COMPLETED\n", "wpa_state=SCANNING\nbssid=aa:bb:cc:dd:ee:ff\n"};
    EXPECT_EQ(wifi_connect(), 0);
    EXPECT_STREQ(g_reports.infos[0].mac, "aa:bb:cc:dd:ee:ff");
}

TEST_F(StaTest, DriverBranchByModelAndRevision)
{
    struct {
        const char *model, *rev;
        bool node;
        int finit;
        const char *line;
    } cases[] = {
        {"", "15", false, 1, "check args : firmware_path="},
        {"TX-Q45", "15abc", false, 1, "hw rev : 15\n"},
        {"TX-Q30", "15", false, 0, "model common\n"},
        {"TX-Q41", "14", true, 0, "hw rev : 14\n"},
        {"TX-Q44", "20", true, 0, "skip insmod aleady loaded\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.model);
        TearDown();
        SetUp();
        plat_prop_set("ro.product.model", c.model);
        plat_prop_set("ro.boot.revision", c.rev);
        if (!c.node)
            remove_file("/sys/class/net/wlan0");
        int r = wifi_connect();
        EXPECT_EQ(script.finit_calls, c.finit);
        EXPECT_NE(log().find(c.line), std::string::npos);
        if (c.node || c.finit) {
            EXPECT_EQ(r, 0);
        }
        if (std::string(c.rev) == "14") {
            EXPECT_EQ(log().find("insmod"), std::string::npos);
        }
    }
}

TEST_F(StaTest, ModuleLoadFailureEndsWithoutCapture)
{
    plat_prop_set("ro.product.model", "TX-Q42");
    plat_prop_set("ro.boot.revision", "15");
    remove_file("/sys/class/net/wlan0");
    script.finit_result = -1;
    EXPECT_EQ(wifi_connect(), -1);
    EXPECT_NE(log().find("finit_module for \"insmod\" failed: "), std::string::npos);
    EXPECT_NE(log().find("insmod failed\n"), std::string::npos);
    EXPECT_FALSE(exists(DMESG));

    remove_file("/lib/modules/ifxdhd.ko");
    script.finit_calls = 0;
    EXPECT_EQ(wifi_connect(), -1);
    EXPECT_EQ(script.finit_calls, 0);
    EXPECT_NE(log().find("insmod: open(\"/lib/modules/ifxdhd.ko\") failed: at [insmod:"),
              std::string::npos);
    EXPECT_TRUE(g_reports.states.empty());
}

TEST_F(StaTest, RegistrationWaitGivesUpAfterTwentyTests)
{
    remove_file("/sys/class/net/wlan0");
    EXPECT_EQ(wifi_connect(), -1);
    EXPECT_EQ(script.slept_ms, 20000u);
    EXPECT_NE(log().find("[WPS]_ws_check_iface_is_registered() count (100))\n"), std::string::npos);
    EXPECT_EQ(marker(), "[wifivx: Failed to init interface]\n");
    EXPECT_FALSE(ran("vx_supplicant"));
}

TEST_F(StaTest, NodeAppearingAfterNineteenTestsIsInTime)
{
    remove_file("/sys/class/net/wlan0");
    script.on_sleep = [this](unsigned ms) {
        if (ms == 19000) {
            std::filesystem::create_directories(host("/sys/class/net/wlan0"));
            write_file(WS_OPERSTATE, "up\n");
        }
    };
    EXPECT_EQ(wifi_connect(), 0);
    EXPECT_NE(log().find("[WPS]_ws_check_iface_is_registered() count (101))\n"), std::string::npos);
}

TEST_F(StaTest, FailureRowsGiveTheirReasons)
{
    struct {
        const char *name;
        std::function<void(StaTest &)> arrange;
        const char *reason;
        int states;      // callback states seen
        bool deactivate; // the supplicant is terminated
    } cases[] = {
        {"supplicant not started", [](StaTest &t) { t.script.failing = {"vx_supplicant"}; },
         "Failed to  activate interface", 0, false},
        {"interface never up", [](StaTest &t) { t.write_file(WS_OPERSTATE, "down\n"); },
         "Failed to up interface", 0, false},
        {"push-button not run", [](StaTest &t) { t.script.failing = {"wps_pbc"}; },
         "Failed to associate", 0, true},
        {"supplicant never completes",
         [](StaTest &t) { t.script.status = {"wpa_state=SCANNING\n"}; },
         "Failed to check suppConnection", 0, true},
        {"WPS falls back to inactive",
         [](StaTest &t) {
             t.script.status = {"bssid=00:11:22:33:44:55\nwpa_state=ASSOCIATED\n",
                                "wpa_state=INACTIVE\n"};
         },
         "Failed to check suppConnection", 0, true},
        {"DHCP client not started", [](StaTest &t) { t.script.spawn_fails = 1; },
         "Failed to run DHCP", 1, true},
        {"DHCP never answers", [](StaTest &t) { t.script.addr = ""; }, "Failed to run DHCP", 1,
         true},
        {"route not added", [](StaTest &t) { t.script.failing = {"route add"}; },
         "Failed to add default route", 1, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(wifi_connect(), -1);
        EXPECT_EQ(marker(), std::string("[wifivx: ") + c.reason + "]\n");
        EXPECT_EQ(g_reports.states.size(), (size_t)c.states);
        EXPECT_EQ(ran("vx_cli terminate"), c.deactivate);
    }
}

TEST_F(StaTest, StatusPollLimitsAndWpsErrorLine)
{
    script.status = {"wpa_state=SCANNING\n"};
    EXPECT_EQ(wifi_connect(), -1);
    size_t polls = 0;
    for (auto &cmd : script.commands)
        polls += cmd.find("vx_cli status &> " + host("/tmp/wpa_state")) != std::string::npos;
    EXPECT_EQ(polls, 300u);
    EXPECT_NE(log().find("Chk sup..(300)\n"), std::string::npos);
    EXPECT_NE(log().find("Chk sup..(50)\n"), std::string::npos);

    TearDown();
    SetUp();
    script.status = {"wpa_state=ASSOCIATED\nwpa_state=INACTIVE\n"};
    EXPECT_EQ(wifi_connect(), -1);
    EXPECT_NE(log().find("WPS connection error!!! (WPA state was (ASSOCIATED) and current state "
                         "is (INACTIVE))\n"),
              std::string::npos);
}

TEST_F(StaTest, AddressWaitUsesTheUpWaitCounter)
{
    write_file(WS_OPERSTATE, "down\n");
    script.on_sleep = [this](unsigned ms) {
        if (ms == 2000)
            write_file(WS_OPERSTATE, "dormant\n");
    };
    script.addr = "";
    EXPECT_EQ(wifi_connect(), -1);
    EXPECT_NE(log().find("[WPS]_ws_check_iface_is_up() count (118))\n"), std::string::npos);
    EXPECT_EQ(script.addr_tries, 118);
    EXPECT_NE(log().find("Getting local IP(110)\n"), std::string::npos);
    EXPECT_FALSE(ran("route add"));
    EXPECT_EQ(script.stopped.size(), 1u) << "the DHCP client is ended";
}

TEST_F(StaTest, DisconnectEndsTheClientAndDropsTheAddress)
{
    ASSERT_EQ(wifi_connect(), 0);
    write_file("/data_mirror/vendor/wifi/wpa/sockets/wlan0", "");
    script.commands.clear();
    EXPECT_EQ(wifi_disconnect(), 0);
    EXPECT_EQ(script.stopped, (std::vector<int>{4001}));
    EXPECT_TRUE(ran(host("/system/bin/ip") + " addr flush dev wlan0"));
    EXPECT_TRUE(ran(host("/system/bin/vx_cli") + " terminate"));
    EXPECT_TRUE(ran("rm -fr " + host("/data_mirror/vendor/wifi/wpa/sockets")));
    EXPECT_NE(log().find("Succeeded to disconnect in (wifi_disconnect)\n"), std::string::npos);

    // Nothing running: the terminate still runs, the result is 0.
    script.commands.clear();
    EXPECT_EQ(wifi_disconnect(), 0);
    EXPECT_TRUE(ran("vx_cli terminate"));

    script.failing = {"terminate"};
    EXPECT_EQ(wifi_disconnect(), -1);
    EXPECT_EQ(marker(), "[wifivx: Failed to deactivate interface]\n");
}

TEST_F(StaTest, NullCallbackIsRefused)
{
    EXPECT_EQ(wifi_set_connection_cb(nullptr, (void *)1), -1);
    EXPECT_EQ(g_callback, &wifi_test_cb);
    EXPECT_EQ(g_user_data, nullptr);
}
