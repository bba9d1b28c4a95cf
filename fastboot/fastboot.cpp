// Fastboot HAL module: the IFastboot 1.0 implementation loaded by the fastboot daemon.
// It owns the lookup of a partition's file-system type in the eMMC's GPT (by name, in the
// entries that follow LBA 1, the code in attribute bits 48-51) and the fixed answers of the
// other four queries. Stateless: each lookup opens, reads and closes the device itself.
// The header's entry count is believed only as far as the entry array it leaves room for
// (up to its first usable sector) and the device hold entries; the array is read in
// pieces of 128 entries. The device is larger than 4 GiB: its size and every read
// position are 64-bit.
#include "fastboot.h"

#include "platform/plat_path.h"

#include <android/log.h>
#include <fcntl.h>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::fastboot::V1_0::FileSystemType;
using android::hardware::fastboot::V1_0::IFastboot;
using android::hardware::fastboot::V1_0::Result;
using android::hardware::fastboot::V1_0::Status;

static_assert(sizeof(off_t) == 8, "an eMMC past 4 GiB needs a 64-bit off_t (_FILE_OFFSET_BITS=64)");

#define FB_EXPORT __attribute__((visibility("default")))

#define FB_LOG_TAG "fastboot"
#define FB_DEVICE "/dev/block/mmcblk0"

#define FB_GPT_HEADER_OFFSET 512  // LBA 1
#define FB_GPT_HEADER_SIZE 512
#define FB_GPT_FIRST_USABLE_OFFSET 40 // 64-bit LBA: the entry array ends before it
#define FB_GPT_COUNT_OFFSET 80    // 32-bit number of partition entries
#define FB_GPT_ENTRIES_OFFSET 1024 // LBA 2
#define FB_GPT_ENTRY_SIZE 128
#define FB_GPT_READ_ENTRIES 128   // one read: the usual 16 KiB array whole
#define FB_SECTOR_SIZE 512
#define FB_GPT_NAME_UNITS 36

#define FB_NO_DEVICE_TEXT "mmcblk0 not generate in dev folder."
#define FB_OEM_TEXT "Command not supported in default implementation"

/* ---- log ---- */

#define FB_LOG(prio, ...) fb_log((prio), __FILE__, __LINE__, __VA_ARGS__)

static void fb_log(int prio, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static void fb_log(int prio, const char *file, unsigned line, const char *fmt, ...)
{
    if (!__android_log_is_loggable(prio, FB_LOG_TAG, ANDROID_LOG_INFO))
        return;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    struct __android_logger_data data;
    memset(&data, 0, sizeof(data));
    data.struct_size = sizeof(data);
    data.buffer_id = LOG_ID_DEFAULT;
    data.priority = prio;
    data.tag = FB_LOG_TAG;
    data.file = file;
    data.line = line;
    __android_log_write_logger_data(&data, msg);
}

/* ---- GPT ---- */

static uint32_t fb_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t fb_le64(const unsigned char *p)
{
    return (uint64_t)fb_le32(p) | (uint64_t)fb_le32(p + 4) << 32;
}

// Entries to walk: the header's count, bounded by the whole entries that fit between
// LBA 2 and the header's first usable sector and that the device holds, so a hostile
// count neither walks the device nor reads past its end. An unreadable header counts 0.
static uint64_t fb_gpt_entry_limit(int fd)
{
    unsigned char header[FB_GPT_HEADER_SIZE];
    memset(header, 0, sizeof(header));
    ssize_t got = pread(fd, header, sizeof(header), FB_GPT_HEADER_OFFSET);
    if (got < FB_GPT_COUNT_OFFSET + 4)
        return 0;
    uint64_t count = fb_le32(header + FB_GPT_COUNT_OFFSET);
    uint64_t first_usable = fb_le64(header + FB_GPT_FIRST_USABLE_OFFSET);
    uint64_t array_end = UINT64_MAX;
    if (first_usable <= UINT64_MAX / FB_SECTOR_SIZE)
        array_end = first_usable * FB_SECTOR_SIZE;

    // The array ends where off_t ends too, so every read position below fits it.
    off_t size = lseek(fd, 0, SEEK_END);
    uint64_t device_end = size > 0 ? (uint64_t)size : 0;
    if (array_end > device_end)
        array_end = device_end;
    uint64_t held = 0;
    if (array_end > FB_GPT_ENTRIES_OFFSET)
        held = (array_end - FB_GPT_ENTRIES_OFFSET) / FB_GPT_ENTRY_SIZE;
    return count < held ? count : held;
}

// The name as compared: the low byte of each UTF-16 unit, up to the first zero or all 36.
static void fb_gpt_entry_name(const gpt_entry *entry, char name[FB_GPT_NAME_UNITS + 1])
{
    int i = 0;
    for (; i < FB_GPT_NAME_UNITS; i++) {
        unsigned char low = entry->name[2 * i];
        if (low == 0)
            break;
        name[i] = (char)low;
    }
    name[i] = '\0';
}

// Finds the first entry named `wanted` (case-sensitive). Returns 1 with the entry in
// *found, 0 when no entry of the walk carries the name. A read that stops short of what
// was asked logs the entry it stopped in, skips it and goes on after it.
static int fb_gpt_find(int fd, const char *wanted, gpt_entry *found)
{
    uint64_t limit = fb_gpt_entry_limit(fd);
    gpt_entry batch[FB_GPT_READ_ENTRIES];
    uint64_t i = 0;
    while (i < limit) {
        uint64_t left = limit - i;
        size_t asked = left < FB_GPT_READ_ENTRIES ? (size_t)left : FB_GPT_READ_ENTRIES;
        off_t at = (off_t)(FB_GPT_ENTRIES_OFFSET + i * FB_GPT_ENTRY_SIZE);
        ssize_t got = pread(fd, batch, asked * sizeof(batch[0]), at);
        size_t whole = got > 0 ? (size_t)got / sizeof(batch[0]) : 0;
        for (size_t k = 0; k < whole; k++) {
            char name[FB_GPT_NAME_UNITS + 1];
            fb_gpt_entry_name(&batch[k], name);
            if (strcmp(name, wanted) == 0) {
                FB_LOG(ANDROID_LOG_INFO, "Partition Name : %sfound in part entry", wanted);
                *found = batch[k];
                return 1;
            }
        }
        i += whole;
        if (whole < asked) {
            FB_LOG(ANDROID_LOG_ERROR, "READ Error in pit_entry #%llu", (unsigned long long)i);
            i++;
        }
    }
    return 0;
}

FB_EXPORT FileSystemType get_fs_type(const gpt_entry *entry)
{
    switch (entry->attributes[6] & 0x0F) {
    case 2:
        return FileSystemType::RAW;
    case 3:
        return FileSystemType::EXT4;
    default:
        return FileSystemType::F2FS;
    }
}

// Type of the partition named `wanted`. A name the table lacks answers F2FS with
// SUCCESS; only a device that cannot be opened fails.
static Status fb_partition_type(const char *wanted, FileSystemType *type)
{
    char path[PLAT_PATH_MAX];
    int fd = -1;
    if (plat_path(FB_DEVICE, path, sizeof(path)) == 0)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FB_LOG(ANDROID_LOG_ERROR, "file open error");
        *type = FileSystemType::F2FS;
        return Status::FAILURE_UNKNOWN;
    }
    gpt_entry entry;
    if (fb_gpt_find(fd, wanted, &entry)) {
        *type = get_fs_type(&entry);
    } else {
        FB_LOG(ANDROID_LOG_INFO, "Partition Name : %s not found in part entry", wanted);
        *type = FileSystemType::F2FS;
    }
    close(fd);
    return Status::SUCCESS;
}

/* ---- interface ---- */

namespace {

class Fastboot final : public IFastboot {
public:
    Return<void> getPartitionType(const hidl_string &partitionName,
                                  getPartitionType_cb _hidl_cb) override
    {
        FileSystemType type = FileSystemType::F2FS;
        Status status = fb_partition_type(partitionName.c_str(), &type);
        const char *text = (status == Status::SUCCESS) ? "" : FB_NO_DEVICE_TEXT;
        _hidl_cb(type, Result{status, text});
        return Void();
    }

    Return<void> doOemCommand(const hidl_string & /*oemCmd*/, doOemCommand_cb _hidl_cb) override
    {
        _hidl_cb(Result{Status::FAILURE_UNKNOWN, FB_OEM_TEXT});
        return Void();
    }

    Return<void> getVariant(getVariant_cb _hidl_cb) override
    {
        _hidl_cb("NA", Result{Status::SUCCESS, ""});
        return Void();
    }

    Return<void> getOffModeChargeState(getOffModeChargeState_cb _hidl_cb) override
    {
        _hidl_cb(false, Result{Status::SUCCESS, ""});
        return Void();
    }

    Return<void>
    getBatteryVoltageFlashingThreshold(getBatteryVoltageFlashingThreshold_cb _hidl_cb) override
    {
        _hidl_cb(0, Result{Status::SUCCESS, ""});
        return Void();
    }
};

} // namespace

FB_EXPORT IFastboot *HIDL_FETCH_IFastboot(const char * /*name*/)
{
    return new (std::nothrow) Fastboot();
}
