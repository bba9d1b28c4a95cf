// Upload sessions end to end: airflash in upload mode on an emulated watch against the
// PC-tool simulator on loopback, playing the parent process (the request pipe) here.
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kTop = TEST_SOURCE_DIR;
const std::string kOut = std::string(TEST_BINARY_DIR) + "/out";
// The service as this build starts it (under the emulator in a cross build).
const std::string kAirflash = AIRFLASH_TEST_BIN;

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env_add,
            const std::string &out_file, int keep_fd)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.push_back(*e);
    env.insert(env.end(), env_add.begin(), env_add.end());
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    (void)keep_fd;  // descriptors without FD_CLOEXEC are inherited as they are
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit status of pid within seconds, or -1000 after killing it.
int wait_for(pid_t pid, int seconds)
{
    int status = 0;
    for (int i = 0; i < seconds * 10; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1000;
}

void stop(pid_t pid)
{
    if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) == pid)
        return;
    kill(pid, SIGTERM);
    if (wait_for(pid, 5) == -1000)
        ADD_FAILURE() << "process " << pid << " needed SIGKILL";
}

using test_files::read_text;

// Reads what arrives on fd within seconds (until end of stream or 64 bytes).
std::string read_pipe(int fd, int seconds)
{
    std::string got;
    struct pollfd p = {fd, POLLIN, 0};
    while (got.size() < 64 && poll(&p, 1, seconds * 1000) > 0) {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
        if (got.find('\0') != std::string::npos)
            break;
    }
    return got;
}

class UploadSession : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv_kmu_session.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        work_ = tmpl;
        root_ = work_ + "/watch";
        std::string build = kTop + "/tools/emulated-watch build " + root_ + " > " + work_ + "/build.log 2>&1";
        ASSERT_EQ(0, system(build.c_str())) << read_text(work_ + "/build.log");
        std::ifstream list(root_ + "/dump-regions");
        std::string line;
        while (std::getline(list, line))
            regions_++;
        ASSERT_GT(regions_, 0);
    }

    void TearDown() override
    {
        stop(airflash_);
        stop(sim_);
        std::string rm = "rm -rf '" + work_ + "' '" + root_ + ".keys'";
        ASSERT_EQ(0, system(rm.c_str()));
    }

    // Starts the simulator with steps; returns its port, or -1.
    int start_sim(const std::vector<std::string> &steps)
    {
        // On the PC's side of the emulated link; the PC's address is its lease from the watch.
        std::vector<std::string> args = {kTop + "/tools/emulated-watch", "pc", root_, "--",
                                         kOut + "/airflash-pcsim", "--address", "0.0.0.0",
                                         "--port", "0", "--port-file", work_ + "/port",
                                         "--timeout", "40"};
        args.insert(args.end(), steps.begin(), steps.end());
        sim_ = spawn(args, {}, work_ + "/sim.log", -1);
        // The namespaces come up first: on a loaded machine that takes a while. The
        // simulator writes the file whole (renamed into place), or ends on failure.
        for (int i = 0; i < 600 && sim_ > 0; i++) {
            std::string port = read_text(work_ + "/port");
            if (!port.empty())
                return atoi(port.c_str());
            if (waitpid(sim_, nullptr, WNOHANG) == sim_) {
                sim_ = -1;
                break;
            }
            usleep(100000);
        }
        return -1;
    }

    // Starts airflash in upload mode on the emulated watch (soft access point); the
    // parent's side prints the request word as "request: ...".
    void start_airflash(int port)
    {
        airflash_ = spawn({kTop + "/tools/emulated-watch", "run", root_, "--", "--mode", "upload",
                           "--ip", "127.0.0.1", "--port", std::to_string(port)},
                          {"AIRFLASH_BIN=" + kAirflash}, work_ + "/airflash.log", -1);
    }

    // Starts airflash by itself in upload mode (start-up only, no link); returns the read
    // end of its request pipe.
    int start_airflash_alone(int port)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        airflash_ = spawn({kAirflash, "--mode", "upload", "--ip", "127.0.0.1", "--port",
                           std::to_string(port), "--pip", std::to_string(fds[1])},
                          {"AIRFLASH_ROOT=" + root_}, work_ + "/airflash.log", fds[1]);
        close(fds[1]);
        return fds[0];
    }

    std::string work_, root_;
    int regions_ = 0;
    pid_t sim_ = -1, airflash_ = -1;
};

const std::string kRebootNormal("Reboot_normal\n\0", 15);

TEST_F(UploadSession, EveryRegionThenPowerDownAsksForANormalReboot)
{
    // Refusals first, each dropping the connection with the error ack; then a whole
    // session on the next connection.
    int port = start_sim({"preamble", "kmu-dxfer " + std::to_string(regions_), "ack -1 0",
                          "expect-close", "accept", "kmu preamble", "ack -1 0", "expect-close",
                          "accept", "preamble", "probe", "dump " + root_, "pwrbt", "expect-close"});
    ASSERT_GT(port, 0);
    start_airflash(port);
    ASSERT_GT(airflash_, 0);
    EXPECT_EQ(0, wait_for(airflash_, 90));
    airflash_ = -1;
    int sim_rc = wait_for(sim_, 30);
    sim_ = -1;
    std::string sim_log = read_text(work_ + "/sim.log");
    EXPECT_EQ(0, sim_rc) << sim_log;
    EXPECT_NE(std::string::npos, sim_log.find("all steps passed")) << sim_log;

    std::string log = read_text(work_ + "/airflash.log");
    EXPECT_NE(std::string::npos, log.find("\nrequest: Reboot_normal\\n\\0\n")) << log;
    EXPECT_NE(std::string::npos, log.find("qf_cm_connection_notify"));
    EXPECT_NE(std::string::npos, log.find("qv_kmu_cmd_search_idx: Invalid packet: " + std::to_string(regions_)));
    EXPECT_NE(std::string::npos, log.find("qv_kmu_handle_cmd: Unknown cmd"));
    // The watch has a DEBUG partition: a version-2 table, two regions from its copy.
    EXPECT_NE(std::string::npos, log.find("[W_KMU] Version: 2\n"));
    EXPECT_NE(std::string::npos, log.find("debug storage dump[DBG_LOG]"));
    EXPECT_NE(std::string::npos, log.find("debug storage dump[DBG_RESET]"));
}

TEST_F(UploadSession, CountOf129EndsStartUp)
{
    int fd = open((root_ + "/dev/qdrvx").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char count[4] = {129, 0, 0, 0};
    ASSERT_EQ(4, pwrite(fd, count, 4, 8));
    close(fd);

    int pip = start_airflash_alone(1);  // never reached
    ASSERT_GE(pip, 0);
    std::string request = read_pipe(pip, 30);
    close(pip);
    EXPECT_EQ(255, wait_for(airflash_, 30));  // main returned -1
    airflash_ = -1;
    EXPECT_TRUE(request == kRebootNormal) << request;
    std::string log = read_text(work_ + "/airflash.log");
    EXPECT_NE(std::string::npos, log.find("[W_KMU] Dump Count Error (129)")) << log;
}

}  // namespace
