// eMMC access: positioned stream transfers on the whole device and on partition nodes,
// the device size and sector discard. Each call owns its node from open to close.
// Positions are 64-bit from the sector number to the seek: one that off_t cannot hold
// is refused as a failed seek, never cut to a position at the start of the device.
#include "qf_emmc.h"
#include "qf_log.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>

#include <platform/plat_block.h>

// One open node as a stream, positioned at `offset` of its region, with the number of
// bytes that may be moved from there (the request cut at the region's end).
struct emmc_stream {
    struct plat_block blk;
    FILE *fp;
    size_t count;
};

static int stream_open(const char *func, const char *path, int writing, uint64_t offset,
                       unsigned int shown_pos, size_t count, struct emmc_stream *s)
{
    s->fp = NULL;
    s->count = 0;
    if (plat_block_open(path, writing ? O_WRONLY : O_RDONLY, &s->blk) != 0) {
        int err = errno;
        qf_log(QF_LOG_CEM, "%s: Failed to open %s: %s (%d)\n", func, path, strerror(err), err);
        return -1;
    }
    s->fp = fdopen(s->blk.fd, writing ? "w" : "r");
    if (s->fp == NULL) {
        int err = errno;
        qf_log(QF_LOG_CEM, "%s: Failed to open %s: %s (%d)\n", func, path, strerror(err), err);
        plat_block_close(&s->blk);
        return -1;
    }
    uint64_t pos = s->blk.base + offset;
    int seek_rc = -1;
    errno = EOVERFLOW;
    if (pos >= offset && plat_block_off_fits(pos))
        seek_rc = fseeko(s->fp, (off_t)pos, SEEK_SET);
    if (seek_rc != 0) {
        int err = errno;
        qf_log(QF_LOG_CEM, "%s: Failed to fseek %u: %s (%d)\n", func, shown_pos, strerror(err), err);
        fclose(s->fp);
        return -1;
    }
    if (offset < s->blk.size)
        s->count = (s->blk.size - offset < count) ? (size_t)(s->blk.size - offset) : count;
    return 0;
}

static size_t stream_read(const char *func, const char *path, void *buf, uint64_t offset,
                          unsigned int shown_pos, size_t count)
{
    struct emmc_stream s;
    if (buf == NULL || stream_open(func, path, 0, offset, shown_pos, count, &s) != 0)
        return 0;
    size_t n = fread(buf, 1, s.count, s.fp);
    fclose(s.fp);
    return n;
}

static size_t stream_write(const char *func, const char *path, const void *buf, uint64_t offset,
                           unsigned int shown_pos, size_t count)
{
    struct emmc_stream s;
    if (buf == NULL || stream_open(func, path, 1, offset, shown_pos, count, &s) != 0)
        return 0;
    size_t n = fwrite(buf, 1, s.count, s.fp);
    // The data reaches the device only when the stream lets go of it.
    if (fflush(s.fp) != 0)
        n = 0;
    if (fclose(s.fp) != 0)
        n = 0;
    return n;
}

// Opens the whole device with `flags` and makes one block-device request on it; 0, or
// -1 after the message of `func`, the descriptor closed on every path.
static int device_request(const char *func, int flags, unsigned long request, void *arg)
{
    struct plat_block blk;
    if (plat_block_open(QF_EMMC_DEVICE, flags, &blk) != 0) {
        int err = errno;
        qf_log(QF_LOG_CEM, "%s: Failed to open %s: %s (%d)\n", func, QF_EMMC_DEVICE, strerror(err), err);
        return -1;
    }
    if (plat_block_ioctl(&blk, request, arg) != 0) {
        int err = errno;
        qf_log(QF_LOG_CEM, "%s: Failed to ioctl %s: %s (%d)\n", func, QF_EMMC_DEVICE, strerror(err),
               err);
        plat_block_close(&blk);
        return -1;
    }
    plat_block_close(&blk);
    return 0;
}

int64_t qf_emmc_get_blksize(void)
{
    unsigned long sectors = 0;
    if (device_request("qf_emmc_get_blksize", O_RDONLY, BLKGETSIZE, &sectors) != 0)
        return -1;
    return (int64_t)sectors;
}

size_t qf_emmc_size_read(const char *path, void *buf, uint32_t offset, size_t count)
{
    return stream_read("qf_emmc_size_read", path, buf, offset, offset, count);
}

size_t qf_emmc_size_write(const char *path, const void *buf, uint32_t offset, size_t count)
{
    return stream_write("qf_emmc_size_write", path, buf, offset, offset, count);
}

size_t qf_emmc_read(void *buf, uint32_t sector, size_t count)
{
    return stream_read("qf_emmc_read", QF_EMMC_DEVICE, buf, (uint64_t)sector * QF_EMMC_SECTOR,
                       sector, count);
}

size_t qf_emmc_write(const void *buf, uint32_t sector, size_t count)
{
    return stream_write("qf_emmc_write", QF_EMMC_DEVICE, buf, (uint64_t)sector * QF_EMMC_SECTOR,
                        sector, count);
}

int qf_emmc_erase(uint32_t first_sector, uint32_t sector_count)
{
    uint64_t range[2] = {(uint64_t)first_sector * QF_EMMC_SECTOR,
                         (uint64_t)sector_count * QF_EMMC_SECTOR};
    return device_request("qf_emmc_erase", O_WRONLY, BLKDISCARD, range);
}
