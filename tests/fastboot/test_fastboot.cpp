// The fastboot HAL module loaded as the daemon loads it (dlopen, then the factory), over
// GPT images written by sgdisk into the emulated root's /dev/block/mmcblk0.
#include "fastboot.h"
#include "test_files.h"

#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using android::hardware::hidl_string;
using android::hardware::fastboot::V1_0::FileSystemType;
using android::hardware::fastboot::V1_0::IFastboot;
using android::hardware::fastboot::V1_0::Result;
using android::hardware::fastboot::V1_0::Status;

namespace {

// 36 code units, the whole name field.
const char kName36[] = "0123456789abcdefghijklmnopqrstuvwxyZ";

std::vector<std::string> g_log;

void capture_log(const struct __android_logger_data *, const char *msg)
{
    g_log.push_back(msg);
}

bool logged(const std::string &line)
{
    for (const std::string &l : g_log)
        if (l == line)
            return true;
    return false;
}

int run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using test_files::read_file;
using test_files::write_file;

struct Answer {
    int calls;
    FileSystemType type;
    Status status;
    std::string message;
};

class FastbootTest : public ::testing::Test {
protected:
    // The table as sgdisk writes it: 12 slots, all used, the last one RAW so that a
    // name that is not found cannot pass for the type of the entry read last.
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/fastboot_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        root_ = dir;
        ASSERT_EQ(0, mkdir((root_ + "/dev").c_str(), 0755));
        ASSERT_EQ(0, mkdir((root_ + "/dev/block").c_str(), 0755));
        std::string img = root_ + "/gpt.img";
        ASSERT_EQ(0, truncate_file(img, 256 * 1024));
        std::vector<std::string> args = {SGDISK, "-a", "1", "-S", "12"};
        struct Part {
            const char *name;
            std::vector<int> bits;
        } parts[] = {
            {"system", {0, 48, 49, 60, 63}}, // code 3 among other attribute bits
            {"", {49}},                       // code 2
            {"ŶťŮŤůŲ", {48, 49}},             // units 0x0176 0x0165 ...: low bytes "vendor"
            {"abĀcd", {49}},                  // U+0100 has a zero low byte: compares as "ab"
            {kName36, {48, 49}},
            {"cache", {48, 49}},
            {"cache", {49}},                  // the duplicate, later in the table
            {"userdata", {}},                 // code 0
            {"misc", {48, 50}},               // code 5
            {"efs", {48, 49, 52}},            // code 3, bit 52 above the code
            {"param", {48, 49, 50, 51}},      // code 15
            {"last", {49}},
        };
        int n = 1;
        for (const Part &p : parts) {
            std::string num = std::to_string(n);
            std::string sector = std::to_string(40 + n);
            args.insert(args.end(), {"-n", num + ":" + sector + ":" + sector, "-c", num + ":" + p.name});
            for (int bit : p.bits)
                args.insert(args.end(), {"-A", num + ":set:" + std::to_string(bit)});
            n++;
        }
        args.push_back(img);
        ASSERT_EQ(0, run(args));
        image_ = read_file(img);
        ASSERT_EQ(256u * 1024, image_.size());

        handle_ = dlopen(FASTBOOT_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle_) << dlerror();
        __android_log_set_logger(capture_log);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }

    static void TearDownTestSuite()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
        handle_ = nullptr;
        run({"/bin/rm", "-rf", root_});
    }

    static int truncate_file(const std::string &path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        int rc = ftruncate(fd, size);
        close(fd);
        return rc;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, handle_);
        auto fetch = reinterpret_cast<IFastboot *(*)(const char *)>(
            dlsym(handle_, "HIDL_FETCH_IFastboot"));
        ASSERT_NE(nullptr, fetch);
        hal_ = fetch("default");
        ASSERT_NE(nullptr, hal_);
        hal_->incStrong(this);
        setenv("AIRFLASH_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(install(image_.data(), image_.size()));
        g_log.clear();
    }

    void TearDown() override
    {
        if (hal_ != nullptr)
            hal_->decStrong(this);
        hal_ = nullptr;
    }

    static bool install(const unsigned char *data, size_t size)
    {
        return write_file(root_ + "/dev/block/mmcblk0", data, size);
    }

    Answer partition_type(const char *name)
    {
        Answer a = {0, FileSystemType::RAW, Status::NOT_SUPPORTED, "unset"};
        hal_->getPartitionType(name, [&a](FileSystemType type, const Result &r) {
            a.calls++;
            a.type = type;
            a.status = r.status;
            a.message = r.message.c_str();
        });
        return a;
    }

    // A successful answer, with the log line that tells whether the name was found.
    void expect_type(const char *name, FileSystemType type, bool found)
    {
        g_log.clear();
        Answer a = partition_type(name);
        EXPECT_EQ(1, a.calls);
        EXPECT_EQ(type, a.type);
        EXPECT_EQ(Status::SUCCESS, a.status);
        EXPECT_EQ("", a.message);
        std::string line = std::string("Partition Name : ") + name +
                           (found ? "found in part entry" : " not found in part entry");
        EXPECT_TRUE(logged(line)) << line;
    }

    static std::string root_;
    static std::vector<unsigned char> image_;
    static void *handle_;
    IFastboot *hal_ = nullptr;
};

std::string FastbootTest::root_;
std::vector<unsigned char> FastbootTest::image_;
void *FastbootTest::handle_ = nullptr;

TEST_F(FastbootTest, PartitionTypeFromTheTable)
{
    const std::string name35(kName36, 35);
    const std::string name37 = std::string(kName36) + "!";
    struct {
        const char *name;
        FileSystemType type;
        bool found;
    } cases[] = {
        {"system", FileSystemType::EXT4, true},
        {"System", FileSystemType::F2FS, false}, // case-sensitive
        {"", FileSystemType::RAW, true},         // the first entry with an empty name
        {"vendor", FileSystemType::EXT4, true},  // low bytes of high-byte units
        {"ŶťŮŤůŲ", FileSystemType::F2FS, false},
        {"ab", FileSystemType::RAW, true},
        {"abĀcd", FileSystemType::F2FS, false},
        {"abcd", FileSystemType::F2FS, false},
        {kName36, FileSystemType::EXT4, true},
        {name35.c_str(), FileSystemType::F2FS, false},
        {name37.c_str(), FileSystemType::F2FS, false},
        {"cache", FileSystemType::EXT4, true}, // the first of two wins
        {"userdata", FileSystemType::F2FS, true},
        {"misc", FileSystemType::F2FS, true},
        {"efs", FileSystemType::EXT4, true},
        {"param", FileSystemType::F2FS, true},
        {"last", FileSystemType::RAW, true},
        {"nosuch", FileSystemType::F2FS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_type(c.name, c.type, c.found);
    }
}

// The header's entry count is believed only as far as the device holds whole entries.
TEST_F(FastbootTest, WalkBoundedByCountAndDevice)
{
    struct {
        const char *label;
        long long count; // header count to write, or -1 to keep sgdisk's 12
        size_t size;     // bytes of the image kept on the device
        const char *name;
        FileSystemType type;
        bool found;
    } cases[] = {
        {"count 0", 0, 256 * 1024, "system", FileSystemType::F2FS, false},
        {"huge count, found", 0xFFFFFFFFll, 256 * 1024, "last", FileSystemType::RAW, true},
        {"huge count, missing", 0xFFFFFFFFll, 256 * 1024, "nosuch", FileSystemType::F2FS, false},
        {"three entries held", -1, 1024 + 3 * 128, "vendor", FileSystemType::EXT4, true},
        {"fourth entry cut", -1, 1024 + 3 * 128 + 127, "ab", FileSystemType::F2FS, false},
        {"header only", -1, 1024, "system", FileSystemType::F2FS, false},
        {"header cut", -1, 560, "system", FileSystemType::F2FS, false},
        {"empty device", -1, 0, "", FileSystemType::F2FS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> img(image_.begin(), image_.begin() + c.size);
        if (c.count >= 0)
            for (int i = 0; i < 4; i++)
                img[512 + 80 + i] = (unsigned char)((unsigned long long)c.count >> (8 * i));
        ASSERT_TRUE(install(img.data(), img.size()));
        expect_type(c.name, c.type, c.found);
    }
}

// The entry array ends where the header's first usable sector (its byte 40) begins: an
// entry past it is not read, whatever the count says.
TEST_F(FastbootTest, WalkEndsAtTheFirstUsableSector)
{
    struct {
        const char *label;
        unsigned long long first_usable;
        const char *name;
        FileSystemType type;
        bool found;
    } cases[] = {
        {"eight entries before it", 4, "userdata", FileSystemType::F2FS, true},
        {"ninth entry past it", 4, "misc", FileSystemType::F2FS, false},
        {"at the array's own start", 2, "system", FileSystemType::F2FS, false},
        {"before the entries", 0, "system", FileSystemType::F2FS, false},
        {"beyond 64-bit bytes", 0xFFFFFFFFFFFFFFFFull, "last", FileSystemType::RAW, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> img(image_);
        for (int i = 0; i < 4; i++)
            img[512 + 80 + i] = 0xFF;
        for (int i = 0; i < 8; i++)
            img[512 + 40 + i] = (unsigned char)(c.first_usable >> (8 * i));
        ASSERT_TRUE(install(img.data(), img.size()));
        expect_type(c.name, c.type, c.found);
    }
}

// Bytes this process has read so far, all descriptors together.
static unsigned long long bytes_read()
{
    unsigned long long rchar = 0;
    FILE *f = fopen("/proc/self/io", "r");
    if (f == nullptr)
        return 0;
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "rchar: %llu", &rchar) == 1)
            break;
    fclose(f);
    return rchar;
}

// A header claiming 0xFFFFFFFF entries on a 2 GiB device: an absent name is answered
// from the entry array alone, not from a walk over the whole device.
TEST_F(FastbootTest, HostileCountOnALargeDevice)
{
    const std::string dev = root_ + "/dev/block/mmcblk0";
    ASSERT_EQ(0, truncate_file(dev, 2ll << 30));
    ASSERT_EQ(0, run({SGDISK, "-n", "1:2048:4095", "-c", "1:system", "-A", "1:set:48", "-A",
                      "1:set:49", dev}));
    std::vector<unsigned char> count = {0xFF, 0xFF, 0xFF, 0xFF}; // no checksum is read
    ASSERT_TRUE(test_files::write_file_at(dev, 512 + 80, count.data(), count.size()));

    unsigned long long before = bytes_read();
    expect_type("nosuch", FileSystemType::F2FS, false);
    unsigned long long read = bytes_read() - before;
    EXPECT_GT(read, 0u) << "no read counted: /proc/self/io missing?";
    EXPECT_LT(read, 1u << 20); // the array of 128 entries is 16 KiB
    expect_type("system", FileSystemType::EXT4, true);
}

// The watch's eMMC is larger than 4 GiB: the table is walked on an 8 GiB device too.
TEST_F(FastbootTest, EightGiBDevice)
{
    ASSERT_EQ(0, truncate((root_ + "/dev/block/mmcblk0").c_str(), 8ll << 30));
    expect_type("system", FileSystemType::EXT4, true);
    expect_type("last", FileSystemType::RAW, true);
}

TEST_F(FastbootTest, MissingDeviceFails)
{
    ASSERT_EQ(0, unlink((root_ + "/dev/block/mmcblk0").c_str()));
    Answer a = partition_type("system");
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(FileSystemType::F2FS, a.type);
    EXPECT_EQ(Status::FAILURE_UNKNOWN, a.status);
    EXPECT_EQ("mmcblk0 not generate in dev folder.", a.message);
    EXPECT_TRUE(logged("file open error"));

    unsetenv("AIRFLASH_ROOT"); // no root: the watch path is never tried on this host
    a = partition_type("system");
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(Status::FAILURE_UNKNOWN, a.status);
}

TEST_F(FastbootTest, FixedAnswers)
{
    for (const char *cmd : {"oem unlock", ""}) {
        int calls = 0;
        hal_->doOemCommand(cmd, [&](const Result &r) {
            calls++;
            EXPECT_EQ(Status::FAILURE_UNKNOWN, r.status);
            EXPECT_STREQ("Command not supported in default implementation", r.message.c_str());
        });
        EXPECT_EQ(1, calls);
    }

    int calls = 0;
    hal_->getVariant([&](const hidl_string &variant, const Result &r) {
        calls++;
        EXPECT_STREQ("NA", variant.c_str());
        EXPECT_EQ(Status::SUCCESS, r.status);
        EXPECT_STREQ("", r.message.c_str());
    });
    hal_->getOffModeChargeState([&](bool state, const Result &r) {
        calls++;
        EXPECT_FALSE(state);
        EXPECT_EQ(Status::SUCCESS, r.status);
        EXPECT_STREQ("", r.message.c_str());
    });
    hal_->getBatteryVoltageFlashingThreshold([&](int32_t threshold, const Result &r) {
        calls++;
        EXPECT_EQ(0, threshold);
        EXPECT_EQ(Status::SUCCESS, r.status);
        EXPECT_STREQ("", r.message.c_str());
    });
    EXPECT_EQ(3, calls);
}

// The factory ignores the instance name; get_fs_type maps an entry read from the table.
TEST_F(FastbootTest, FactoryAndTypeExport)
{
    auto fetch = reinterpret_cast<IFastboot *(*)(const char *)>(
        dlsym(handle_, "HIDL_FETCH_IFastboot"));
    IFastboot *other = fetch(nullptr);
    ASSERT_NE(nullptr, other);
    ASSERT_NE(hal_, other);
    other->incStrong(nullptr);
    other->decStrong(nullptr);

    auto fs_type = reinterpret_cast<FileSystemType (*)(const gpt_entry *)>(
        dlsym(handle_, "get_fs_type"));
    ASSERT_NE(nullptr, fs_type);
    gpt_entry entry;
    memcpy(&entry, image_.data() + 1024, sizeof(entry)); // "system"
    EXPECT_EQ(FileSystemType::EXT4, fs_type(&entry));
    memcpy(&entry, image_.data() + 1024 + 6 * 128, sizeof(entry)); // the second "cache"
    EXPECT_EQ(FileSystemType::RAW, fs_type(&entry));
}

} // namespace
