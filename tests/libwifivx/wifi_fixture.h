// Scripted system for the library's unit tests: a temporary watch root, and a system
// table whose shell, clock, module loader and interface ioctls are played by a script.
#pragma once

#include <wifivx/wifi_vx.h>

#include "wifi_sys.h"
#include "wifi_ws.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

struct WifiScript {
    std::vector<std::string> commands; // every shell command, in order
    std::vector<std::string> spawned;  // argv of every program started without a shell
    std::vector<int> stopped;          // pids handed to stop
    unsigned slept_ms = 0;
    int finit_calls = 0;
    int finit_result = 0;
    int spawn_fails = 0;               // spawn returns -1 when set
    int random_value = 0x1A2B;
    // Substrings of commands whose shell cannot be started (result -1).
    std::vector<std::string> failing;
    // Outputs of "vx_cli status", one per pass; the last one repeats.
    std::vector<std::string> status;
    size_t status_pass = 0;
    // Outputs of dumpleases, one per listing; the last one repeats.
    std::vector<std::string> listings;
    size_t listing_pass = 0;
    // SIOCGIFADDR: fails for this many tries, then gives addr (never when empty).
    int addr_fail_tries = 0;
    std::string addr;
    int addr_tries = 0;
    int ifflags_fail = 0;              // 1: SIOCGIFFLAGS fails, 2: SIOCSIFFLAGS fails
    int socket_fails = 0;
    // Called after every pause with the total slept so far.
    std::function<void(unsigned)> on_sleep;
};

extern WifiScript *g_script;

class WifiTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    std::string host(const std::string &fixed) const { return root + fixed; }
    void write_file(const std::string &fixed, const std::string &text) const;
    std::string read_file(const std::string &fixed) const;
    bool exists(const std::string &fixed) const;
    void remove_file(const std::string &fixed) const;
    // The library log so far.
    std::string log() const { return read_file("/efs/recovery//wifi_vx.log"); }
    // The last marker line of the kernel-log capture, or "".
    std::string marker() const;
    bool ran(const std::string &part) const;
    size_t ran_at(const std::string &part) const; // index of the first matching command

    std::string root;
    WifiScript script;
};

// The bring-up tests' fixture: the callback records into g_reports, and the watch's
// model is "QW-7000".
class ReportingWifiTest : public WifiTest {
public:
    void SetUp() override;
};

// Records callback states and copies of the record at each call.
struct WifiReports {
    std::vector<int> states;
    std::vector<wifi_connection_Info_t> infos;
};
extern WifiReports g_reports;
void wifi_test_cb(int state, wifi_connection_Info_t *info, void *user);
