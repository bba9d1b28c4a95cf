// Start-up: the command line, the reboot-request words and a start-up failure.
#include "qf_core.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

// Start-up calls of other modules, wrapped at link time.
static int g_sys_init_result = 0;
extern "C" int __wrap_qf_sys_init(int, const char *) { return g_sys_init_result; }
extern "C" int __wrap_qf_ui_init(int) { return 0; }
extern "C" void __wrap_qf_debug_init(void) {}

static int parse(std::vector<std::string> args, std::string *err = nullptr)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int ret = qf_core_parse_args((int)args.size(), argv.data());
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return ret;
}

TEST(QfCoreArgs, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"airflash"},
        {"airflash", "--help"},
        {"airflash", "-h", "--ip", "1.2.3.4"},
        {"airflash", "--bogus", "--ip", "1.2.3.4"},
        {"airflash", "-x", "--ip", "1.2.3.4"},
        {"airflash", "--port", "1234"},
        {"airflash", "--ip", "1.2.3"},
        {"airflash", "--ip", "256.1.1.1"},
        {"airflash", "--ip", "host.example"},
        {"airflash", "--ip", "0192.168.100.200"},
        {"airflash", "--ip", "1.2.3.4", "--port", "0"},
        {"airflash", "--ip", "1.2.3.4", "--port", "abc"},
        {"airflash", "--ip", "1.2.3.4", "--port", "65536"},
        {"airflash", "--ip", "1.2.3.4", "--port", "-5"},
        {"airflash", "--ip"},
        {"airflash", "--mode", "upload", "--port", "1234"},
        {"airflash", "--mode", "upload", "--ip", "0", "--mode", "download"},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(parse(c, &err), -1) << c.back();
        EXPECT_EQ(err, "Usage: airflash {IPv4 Address} [Port]\n") << c.back();
    }
}

TEST(QfCoreArgs, OptionsFillTheCoreRecord)
{
    struct qf_core_ctx *core = qf_core_get_ctx();
    ASSERT_EQ(parse({"airflash", "--mode", "upload-now", "--ip=192.168.100.200", "-p", "65535",
                     "--pip", "7", "-c", "cause text", "stray"}),
              0);
    EXPECT_EQ(core->op_mode, QF_OP_UPLOAD);
    EXPECT_STREQ(core->ip, "192.168.100.200");  // all 15 characters
    EXPECT_EQ(core->port, 65535);
    EXPECT_EQ(core->pip, 7);
    EXPECT_STREQ(core->cause, "cause text");

    std::string long_cause(150, 'c');
    ASSERT_EQ(parse({"airflash", "--mode", "Upload", "-i", "10.0.0.1", "--ip", "10.0.0.2", "--cause",
                     long_cause}),
              0);
    EXPECT_EQ(core->op_mode, QF_OP_DOWNLOAD);  // the comparison is case-sensitive
    EXPECT_STREQ(core->ip, "10.0.0.2");        // later options win
    EXPECT_EQ(std::string(core->cause), std::string(98, 'c'));
    ASSERT_EQ(parse({"airflash", "--mode", "upload", "--mode", "whatever", "-i", "10.0.0.1"}), 0);
    EXPECT_EQ(core->op_mode, QF_OP_DOWNLOAD);
}

// Upload mode connects to the PC's lease, never to the address option: it must be
// given, but any text is taken.
TEST(QfCoreArgs, UploadTakesAnyAddressText)
{
    struct qf_core_ctx *core = qf_core_get_ctx();
    const std::vector<std::vector<std::string>> cases = {
        {"airflash", "--mode", "upload", "--ip", "0"},
        {"airflash", "--ip", "host.example", "--mode", "upload"},
        {"airflash", "--mode", "upload", "-i", "0192.168.100.200"},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(parse(c, &err), 0) << c[2] << " " << c[4];
        EXPECT_EQ(err, "");
        EXPECT_EQ(core->op_mode, QF_OP_UPLOAD);
    }
    EXPECT_STREQ(core->ip, "0192.168.100.20");  // bounded by the field
    // A parse without "mode" is a download again, whatever the last one was.
    EXPECT_EQ(parse({"airflash", "--ip", "0"}), -1);
}

static std::string pipe_bytes(int rfd)
{
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(rfd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    return out;
}

TEST(QfCoreReboot, RequestWords)
{
    const struct { int mode; std::string bytes; } cases[] = {
        {0, std::string("Reboot_normal\n\0", 15)},
        {1, "Reboot_qf_update\n"},
        {2, "Reboot"},
        {3, "Shutdown\n"},
        {4, ""},
        {-1, ""},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        testing::internal::CaptureStdout();
        qf_util_reboot(fds[1], c.mode);
        std::string out = testing::internal::GetCapturedStdout();
        close(fds[1]);
        EXPECT_EQ(pipe_bytes(fds[0]), c.bytes) << c.mode;
        // The mode is logged (and the file systems flushed) before it is looked at.
        std::string mode_line = "qf_util_reboot: mode: " + std::to_string(c.mode) + "\n";
        size_t at = out.find(mode_line);
        EXPECT_NE(at, std::string::npos) << out;
        std::string unknown = "qf_util_reboot: Unknown reboot mode: " + std::to_string(c.mode) + "\n";
        if (c.bytes.empty()) {
            EXPECT_NE(out.find(unknown), std::string::npos) << out;
            EXPECT_GT(out.find(unknown), at) << out;
        } else
            EXPECT_EQ(out.find(unknown), std::string::npos) << out;
        close(fds[0]);
    }
}

TEST(QfCoreStartup, RefusedStartWritesRebootNormal)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::vector<std::string> args = {"airflash", "--mode", "download", "--ip", "127.0.0.1", "--pip",
                                     std::to_string(fds[1])};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    g_sys_init_result = -1;
    testing::internal::CaptureStdout();
    int ret = qf_core_main((int)args.size(), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    g_sys_init_result = 0;
    close(fds[1]);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("main: Exit with ret: -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<airflash-tools vCONFIG_BUILD_VERSION>: \"127.0.0.1:"), std::string::npos);
    EXPECT_EQ(pipe_bytes(fds[0]), std::string("Reboot_normal\n\0", 15));
    close(fds[0]);
}

TEST(QfCoreSocket, CloseForgetsTheSocket)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    qf_core_get_ctx()->sockfd = fds[0];
    qf_core_close_socket();
    EXPECT_EQ(qf_core_get_sockfd(), -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
    qf_core_close_socket();                  // harmless without a socket
    close(fds[1]);
}
