// eMMC access: positioned stream transfers on the whole device and on partition nodes,
// the device size and sector discard. Each call owns its node from open to close.
// Positions are 64-bit from the sector number to the seek: one that off_t cannot hold
// is refused as a failed seek, never cut to a position at the start of the device.
// A write is done only once the device holds it: the call returns after fdatasync, and
// a failure the device reports on the way there fails that call, never a later one.
// The one exception, the cached sector write, leaves that point to its caller's next
// qf_emmc_sync, which must come before the caller reports its writes done.
#include "qf_emmc.h"
#include "qf_log.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// The first failed step of a write, with its errno; later steps still run (the stream
// is closed on every path), but the first failure is the one reported.
struct write_failure {
    const char *call;
    int err;
};

static void step_failed(struct write_failure *f, const char *call)
{
    if (f->call != NULL)
        return;
    f->call = call;
    f->err = errno;
}

// The kernel takes a write into its page cache and writes it out later; an error of
// the device (a full backing store, a failed sector) is reported only to a sync, and
// close of a block device does not wait for one. So a durable write is flushed from
// the stream and synced to the device before the call counts it; the first step that
// fails is logged with its errno and the whole write counts as 0 bytes.
static size_t stream_write(const char *func, const char *path, const void *buf, uint64_t offset,
                           unsigned int shown_pos, size_t count, int durable)
{
    struct emmc_stream s;
    if (buf == NULL || stream_open(func, path, 1, offset, shown_pos, count, &s) != 0)
        return 0;
    struct write_failure f = {NULL, 0};
    size_t n = fwrite(buf, 1, s.count, s.fp);
    if (n != s.count)
        step_failed(&f, "fwrite");
    if (fflush(s.fp) != 0)
        step_failed(&f, "fflush");
    if (durable && fdatasync(fileno(s.fp)) != 0)
        step_failed(&f, "fdatasync");
    if (fclose(s.fp) != 0)
        step_failed(&f, "fclose");
    if (f.call == NULL)
        return n;
    qf_log(QF_LOG_CEM, "%s: Failed to %s %u: %s (%d)\n", func, f.call, shown_pos, strerror(f.err),
           f.err);
    return 0;
}

static int device_open(const char *func, int flags, struct plat_block *blk)
{
    if (plat_block_open(QF_EMMC_DEVICE, flags, blk) == 0)
        return 0;
    int err = errno;
    qf_log(QF_LOG_CEM, "%s: Failed to open %s: %s (%d)\n", func, QF_EMMC_DEVICE, strerror(err), err);
    return -1;
}

// Opens the whole device with `flags` and makes one block-device request on it; 0, or
// -1 after the message of `func`, the descriptor closed on every path.
static int device_request(const char *func, int flags, unsigned long request, void *arg)
{
    struct plat_block blk;
    if (device_open(func, flags, &blk) != 0)
        return -1;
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
    return stream_write("qf_emmc_size_write", path, buf, offset, offset, count, 1);
}

size_t qf_emmc_read(void *buf, uint32_t sector, size_t count)
{
    return stream_read("qf_emmc_read", QF_EMMC_DEVICE, buf, (uint64_t)sector * QF_EMMC_SECTOR,
                       sector, count);
}

size_t qf_emmc_write(const void *buf, uint32_t sector, size_t count)
{
    return stream_write("qf_emmc_write", QF_EMMC_DEVICE, buf, (uint64_t)sector * QF_EMMC_SECTOR,
                        sector, count, 1);
}

size_t qf_emmc_write_cached(const void *buf, uint32_t sector, size_t count)
{
    return stream_write("qf_emmc_write_cached", QF_EMMC_DEVICE, buf,
                        (uint64_t)sector * QF_EMMC_SECTOR, sector, count, 0);
}

// A descriptor opened now still sees a write-out error that no sync has reported yet,
// so this reports the failures of every cached write since the last sync.
int qf_emmc_sync(void)
{
    struct plat_block blk;
    if (device_open("qf_emmc_sync", O_RDONLY, &blk) != 0)
        return -1;
    struct write_failure f = {NULL, 0};
    if (fdatasync(blk.fd) != 0)
        step_failed(&f, "fdatasync");
    if (plat_block_close(&blk) != 0)
        step_failed(&f, "close");
    if (f.call == NULL)
        return 0;
    qf_log(QF_LOG_CEM, "%s: Failed to %s %s: %s (%d)\n", "qf_emmc_sync", f.call, QF_EMMC_DEVICE,
           strerror(f.err), f.err);
    return -1;
}

int qf_emmc_erase(uint32_t first_sector, uint32_t sector_count)
{
    uint64_t range[2] = {(uint64_t)first_sector * QF_EMMC_SECTOR,
                         (uint64_t)sector_count * QF_EMMC_SECTOR};
    return device_request("qf_emmc_erase", O_WRONLY, BLKDISCARD, range);
}
