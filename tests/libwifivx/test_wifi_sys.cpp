// The real system table: commands run by the watch's shell under the root (never the
// host's /bin/sh), a missing shell is a failure, and started programs can be ended.
#include "wifi_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

class SysTest : public WifiTest {
protected:
    void SetUp() override
    {
        WifiTest::SetUp();
        wifi_sys_set_ops(nullptr);
        std::filesystem::create_directories(host("/system/bin"));
        std::filesystem::create_symlink("/bin/bash", host("/system/bin/sh"));
    }
};

TEST_F(SysTest, RunsThroughThePlatformShell)
{
    std::string out = host("/tmp/out");
    // "&>" is the platform shell's redirection of both streams; a POSIX sh would
    // background the command instead.
    EXPECT_EQ(wifi_sys->run(("(echo one; echo two >&2) &> " + out).c_str()), 0);
    EXPECT_EQ(read_file("/tmp/out"), "one\ntwo\n");
    int status = wifi_sys->run("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    remove_file("/system/bin/sh");
    EXPECT_EQ(wifi_sys->run("true"), -1);
}

TEST_F(SysTest, CutCommandIsNotRun)
{
    std::string path(WIFI_CMD_MAX, 'x');
    EXPECT_EQ(wifi_sys_runf("touch %s", path.c_str()), -1);
    char out[8];
    EXPECT_EQ(wifi_sys_fmt(out, sizeof(out), "%s", "12345678"), -1);
    EXPECT_STREQ(out, "");
}

TEST_F(SysTest, SpawnedProgramIsEndedAndReaped)
{
    char prog[] = "/bin/sh";
    char c[] = "-c";
    char body[] = "echo started; exec sleep 60";
    char *argv[] = {prog, c, body, nullptr};
    std::string log = host("/tmp/child.log");
    pid_t pid = wifi_sys->spawn(argv, log.c_str());
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && read_file("/tmp/child.log").empty(); i++)
        usleep(10000);
    EXPECT_EQ(wifi_sys->stop(pid), 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(read_file("/tmp/child.log"), "started\n");

    char missing[] = "/nonexistent/program";
    char *bad[] = {missing, nullptr};
    EXPECT_EQ(wifi_sys->spawn(bad, nullptr), -1);
}

TEST_F(SysTest, UnresolvablePathNamesNothing)
{
    unsetenv("AIRFLASH_ROOT");
    char out[WIFI_PATH_MAX];
    EXPECT_STREQ(wifi_sys_path("/tmp/leases", out), "/dev/null/unresolved");
    setenv("AIRFLASH_ROOT", root.c_str(), 1);
}
