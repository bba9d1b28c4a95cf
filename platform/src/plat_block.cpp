// Storage nodes on this host: node files, block devices, and partition regions of the
// eMMC image found through its GUID partition table. Positions are 64-bit up to the
// system call; one that off_t cannot hold fails with EOVERFLOW instead of being cut.
#include "platform/plat_block.h"
#include "platform/plat_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define EMMC_NODE "/dev/block/mmcblk0"
#define NODE_DIR "/dev/block/"
#define GPT_SECTOR 512u
#define GPT_NAME_UNITS 36

static uint32_t rd32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint64_t rd64(const unsigned char *p)
{
    return (uint64_t)rd32(p) | ((uint64_t)rd32(p + 4) << 32);
}

static int lower_ascii(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Compares a GPT name (UTF-16LE, GPT_NAME_UNITS units) with an ASCII name, ignoring case.
static int gpt_name_is(const unsigned char *utf16, const char *name)
{
    size_t n = strlen(name);
    if (n > GPT_NAME_UNITS)
        return 0;
    for (size_t i = 0; i < GPT_NAME_UNITS; i++) {
        unsigned unit = (unsigned)utf16[2 * i] | ((unsigned)utf16[2 * i + 1] << 8);
        if (i == n)
            return unit == 0;
        if (unit > 0x7F || lower_ascii((int)unit) != lower_ascii((unsigned char)name[i]))
            return 0;
    }
    return 1;
}

int plat_block_off_fits(uint64_t pos)
{
    // The largest off_t: every bit below the sign bit.
    const uint64_t off_max = ((uint64_t)1 << (sizeof(off_t) * 8 - 1)) - 1;
    return pos <= off_max;
}

// 1 when bytes [at, at + len) have off_t positions; else 0 with errno EOVERFLOW.
static int range_fits(uint64_t at, uint64_t len)
{
    if (plat_block_off_fits(at) && plat_block_off_fits(at + len))
        return 1;
    errno = EOVERFLOW;
    return 0;
}

static int read_at(int fd, void *buf, size_t len, uint64_t off)
{
    if (!range_fits(off, len))
        return -1;
    ssize_t n = pread(fd, buf, len, (off_t)off);
    if (n < 0)
        return -1;
    if ((size_t)n != len) {
        errno = EIO;
        return -1;
    }
    return 0;
}

static int fd_size(int fd, int *is_blkdev, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISBLK(st.st_mode)) {
        *is_blkdev = 1;
        return ioctl(fd, BLKGETSIZE64, size) == 0 ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = ENOTBLK;
        return -1;
    }
    *is_blkdev = 0;
    *size = (uint64_t)st.st_size;
    return 0;
}

// Finds the GPT partition `name` in the disk open at fd (of disk_size bytes); fills
// its byte range. Returns 0, or -1 with errno ENOENT when the disk has no such entry.
static int gpt_find(int fd, uint64_t disk_size, const char *name, uint64_t *base, uint64_t *size)
{
    unsigned char hdr[GPT_SECTOR];
    if (read_at(fd, hdr, sizeof(hdr), GPT_SECTOR) != 0)
        return -1;
    if (memcmp(hdr, "EFI PART", 8) != 0) {
        errno = ENOENT;
        return -1;
    }
    uint64_t entries_lba = rd64(hdr + 72);
    uint32_t count = rd32(hdr + 80);
    uint32_t entry_size = rd32(hdr + 84);
    if (entry_size < 128 || entry_size > 4096 || count > 1024) {
        errno = EINVAL;
        return -1;
    }
    unsigned char entry[4096];
    for (uint32_t i = 0; i < count; i++) {
        uint64_t off = entries_lba * GPT_SECTOR + (uint64_t)i * entry_size;
        if (read_at(fd, entry, entry_size, off) != 0)
            return -1;
        if (!gpt_name_is(entry + 56, name))
            continue;
        uint64_t first = rd64(entry + 32);
        uint64_t last = rd64(entry + 40);
        if (last < first || last >= disk_size / GPT_SECTOR) {
            errno = EINVAL;
            return -1;
        }
        *base = first * GPT_SECTOR;
        *size = (last - first + 1) * GPT_SECTOR;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

static int open_region(const char *fixed, int flags, struct plat_block *blk)
{
    size_t dir_len = strlen(NODE_DIR);
    if (strncmp(fixed, NODE_DIR, dir_len) != 0 || strcmp(fixed, EMMC_NODE) == 0 ||
        strchr(fixed + dir_len, '/') != NULL || fixed[dir_len] == '\0') {
        errno = ENOENT;
        return -1;
    }
    char disk[PLAT_PATH_MAX];
    if (plat_path(EMMC_NODE, disk, sizeof(disk)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The table is read on a descriptor of its own: the caller's may be write-only.
    int table_fd = open(disk, O_RDONLY);
    if (table_fd < 0)
        return -1;
    uint64_t disk_size = 0;
    int is_blkdev = 0;
    if (fd_size(table_fd, &is_blkdev, &disk_size) != 0 ||
        gpt_find(table_fd, disk_size, fixed + dir_len, &blk->base, &blk->size) != 0) {
        int saved = errno;
        close(table_fd);
        errno = saved;
        return -1;
    }
    close(table_fd);
    int fd = open(disk, flags);
    if (fd < 0)
        return -1;
    blk->fd = fd;
    blk->is_blkdev = is_blkdev;
    return 0;
}

int plat_block_open(const char *fixed, int flags, struct plat_block *blk)
{
    blk->fd = -1;
    blk->is_blkdev = 0;
    blk->base = 0;
    blk->size = 0;
    if (fixed == NULL) {
        errno = EINVAL;
        return -1;
    }
    flags &= ~(O_CREAT | O_TRUNC | O_EXCL);
    char path[PLAT_PATH_MAX];
    if (plat_path(fixed, path, sizeof(path)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, flags);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        return open_region(fixed, flags, blk);
    }
    if (fd_size(fd, &blk->is_blkdev, &blk->size) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    blk->fd = fd;
    return 0;
}

static int discard(struct plat_block *blk, const uint64_t range[2])
{
    uint64_t start = range[0];
    uint64_t len = range[1];
    // The kernel refuses an empty or unaligned range as well as one past the end.
    if (!blk->is_blkdev && (len == 0 || (start | len) % 512 != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (start > blk->size || len > blk->size - start) {
        errno = EINVAL;
        return -1;
    }
    if (blk->is_blkdev) {
        uint64_t dev_range[2] = {blk->base + start, len};
        return ioctl(blk->fd, BLKDISCARD, dev_range);
    }
    uint64_t at = blk->base + start;
    if (!range_fits(at, len))
        return -1;
    return fallocate(blk->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)at, (off_t)len);
}

int plat_block_ioctl(struct plat_block *blk, unsigned long request, void *arg)
{
    if (blk == NULL || blk->fd < 0 || arg == NULL) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
    case BLKGETSIZE:
        // As the kernel does: a sector count that unsigned long cannot hold is refused.
        if (blk->size / 512 > ULONG_MAX) {
            errno = EFBIG;
            return -1;
        }
        *(unsigned long *)arg = (unsigned long)(blk->size / 512);
        return 0;
    case BLKGETSIZE64:
        *(uint64_t *)arg = blk->size;
        return 0;
    case BLKDISCARD:
        return discard(blk, (const uint64_t *)arg);
    default:
        errno = ENOTTY;
        return -1;
    }
}

int plat_block_close(struct plat_block *blk)
{
    if (blk == NULL || blk->fd < 0)
        return 0;
    int rc = close(blk->fd);
    blk->fd = -1;
    return rc;
}
