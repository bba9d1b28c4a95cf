// Library log: line format, refused destinations, rotation, the stdout fallback, the
// kernel-log capture and the MAC text conversion.
#include "wifi_fixture.h"

#include <string>

#define LOG "/efs/recovery//wifi_vx.log"
#define DMESG "/efs/recovery//dmesg.log"

using LogTest = WifiTest;

TEST_F(LogTest, LevelTagAndMarkerComeFromTheCode)
{
    struct {
        unsigned code;
        const char *expect;
    } cases[] = {
        {0x112, " [I]  info\n"},
        {0x113, " [E]  error\n"},
        {0x114, " [C]  critical\n"},
        {0x115, " [D]  other\n"},
        {0x123, " [E]  * marked\n"},
    };
    wifi_vx_util_log_init(LOG);
    const char *msgs[] = {"info\n", "error\n", "critical\n", "other\n", "marked\n"};
    for (size_t i = 0; i < 5; i++)
        wifi_vx_log(cases[i].code, "%s", msgs[i]);
    std::string text = log();
    EXPECT_EQ(text.rfind("\n\nwifi_vx_util_log_init-----------------------------\n", 0), 0u);
    for (auto &c : cases)
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.expect;
    // "%F %T" stamp before the tag: "YYYY-MM-DD HH:MM:SS [I]"
    size_t at = text.find(" [I]");
    ASSERT_GE(at, 19u);
    EXPECT_EQ(text[at - 19 + 4], '-');
    EXPECT_EQ(text[at - 19 + 10], ' ');
}

TEST_F(LogTest, RefusedDestinationOnlyPrintsANotice)
{
    wifi_vx_util_log_init(LOG);
    testing::internal::CaptureStdout();
    wifi_vx_log(0x212, "dropped\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Error] Not support (512) log type\n");
    EXPECT_EQ(log().find("dropped"), std::string::npos);
}

TEST_F(LogTest, LongMessageKeeps511Characters)
{
    wifi_vx_util_log_init(LOG);
    std::string msg(600, 'x');
    wifi_vx_log(0x112, "%s", msg.c_str());
    std::string text = log();
    size_t at = text.find("[I]  ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + 5), std::string(511, 'x'));
}

TEST_F(LogTest, LogRotatesAtItsLimitAndReplacesTheOldCopy)
{
    write_file(LOG ".old", "older generation");
    wifi_vx_util_log_init(LOG);
    write_file(LOG, std::string(102399, 'a'));
    wifi_vx_util_log_check_file_size(LOG);
    EXPECT_EQ(read_file(LOG ".old"), "older generation");

    write_file(LOG, std::string(102400, 'b'));
    wifi_vx_util_log_check_file_size(LOG);
    EXPECT_EQ(read_file(LOG ".old"), std::string(102400, 'b'));
    wifi_vx_log(0x112, "after\n");
    std::string text = log();
    EXPECT_NE(text.find("after\n"), std::string::npos);
    EXPECT_LT(text.size(), 200u);
}

TEST_F(LogTest, StdoutStreamNeverRotatesButCaptureDoes)
{
    wifi_vx_util_log_init("stdout");
    EXPECT_EQ(log_file, stdout);
    testing::internal::CaptureStdout();
    wifi_vx_log(0x112, "to stdout\n");
    write_file(LOG, std::string(102400, 'a'));
    wifi_vx_util_log_check_file_size(LOG);
    write_file(DMESG, std::string(204800, 'k'));
    wifi_run_dmesg("reason");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[I]  to stdout\n"), std::string::npos);
    EXPECT_FALSE(exists(LOG ".old"));
    EXPECT_TRUE(exists(DMESG ".old"));
    EXPECT_NE(read_file(DMESG ".old").find("k[    1.000000] emulated kernel line\n[wifivx: reason]\n"),
              std::string::npos);
}

TEST_F(LogTest, UnopenableLogFallsBackToStdout)
{
    remove_file("/efs/recovery");
    testing::internal::CaptureStdout();
    wifi_vx_util_log_init(LOG);
    wifi_vx_log(0x112, "still logged\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log_file, stdout);
    EXPECT_NE(out.find("[E]  wifi_vx_util_log_init: Failed to open " LOG ": "), std::string::npos);
    EXPECT_NE(out.find("still logged\n"), std::string::npos);
}

TEST_F(LogTest, CaptureAppendsKernelLinesThenItsMarker)
{
    wifi_vx_util_log_init(LOG);
    EXPECT_EQ(wifi_run_dmesg("Failed to  activate interface"), 0);
    EXPECT_EQ(read_file(DMESG),
              "[    1.000000] emulated kernel line\n[wifivx: Failed to  activate interface]\n");
    EXPECT_TRUE(ran("/system/bin/dmesg -T -c >> " + host(DMESG)));

    // A capture file at its limit moves aside at the next capture.
    write_file(DMESG, std::string(204800, 'k'));
    wifi_run_dmesg("next");
    EXPECT_EQ(read_file(DMESG ".old").substr(0, 204800), std::string(204800, 'k'));
    EXPECT_FALSE(exists(DMESG));
}

TEST_F(LogTest, LongReasonIsCut)
{
    wifi_vx_util_log_init(LOG);
    std::string reason(200, 'r');
    wifi_run_dmesg(reason.c_str());
    std::string text = read_file(DMESG);
    size_t at = text.find("[wifivx: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at), "[wifivx: " + std::string(76, 'r') + "]\n");
}

TEST_F(LogTest, TextToMac)
{
    wifi_vx_util_log_init(LOG);
    unsigned char mac[6] = {0};
    EXPECT_EQ(__txt_to_mac("00:12:36:47:1a:2b", mac), 0);
    const unsigned char want[6] = {0x00, 0x12, 0x36, 0x47, 0x1A, 0x2B};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    EXPECT_NE(log().find("Converted MAC address [00:12:36:47:1a:2b]\n"), std::string::npos);

    unsigned char part[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(__txt_to_mac("00:12:36", part), -1);
    const unsigned char three[6] = {0x00, 0x12, 0x36, 9, 9, 9};
    EXPECT_EQ(memcmp(part, three, 6), 0);
}
