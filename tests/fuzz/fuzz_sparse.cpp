// Sparse image stream: the header check and the writer, fed one image in pieces whose
// sizes the input chooses, over a small emulated eMMC. Every piece is a buffer of its
// own exact size, so a read past a piece is caught; nothing may be written outside the
// partition (guard areas before and after it, and the device file may not grow).
//
// Input: byte 0 = piece count - 1 (low 4 bits), byte 1 = flags (bit 0: the partition is
// SUPER), then one little-endian u16 length for every piece but the last, then the
// image. The last piece takes what is left.
#include "qf_ext4.h"

#include "fuzz_root.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const uint32_t kGuardSectors = 128;
static const uint32_t kFirst = kGuardSectors;
static const uint32_t kSectors = 4096;  // 2 MiB partition
static const uint32_t kLast = kFirst + kSectors - 1;
static const off_t kDeviceBytes = (off_t)(kFirst + kSectors + kGuardSectors) * 512;

static char g_device[512];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *root = fuzz_make_root("fuzz_sparse");
    snprintf(g_device, sizeof(g_device), "%s/dev/block/mmcblk0", root);
    int fd = open(g_device, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, kDeviceBytes) != 0)
        abort();
    close(fd);
    return 0;
}

static bool all_zero(int fd, off_t offset, size_t count)
{
    static unsigned char buf[kGuardSectors * 512];
    static const unsigned char zeros[kGuardSectors * 512] = {0};
    if (count > sizeof(buf) || pread(fd, buf, count, offset) != (ssize_t)count)
        return false;
    return memcmp(buf, zeros, count) == 0;
}

static void check_guards(void)
{
    int fd = open(g_device, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        abort();
    if (st.st_size != kDeviceBytes || !all_zero(fd, 0, kGuardSectors * 512) ||
        !all_zero(fd, (off_t)(kLast + 1) * 512, kGuardSectors * 512)) {
        fprintf(stderr, "fuzz_sparse: write outside the partition\n");
        abort();
    }
    close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t pieces = (size_t)(data[0] & 0x0F) + 1;
    const char *name = (data[1] & 1) ? "SUPER" : "USERDATA";
    size_t pos = 2;
    uint32_t lengths[16];
    for (size_t i = 0; i + 1 < pieces; i++) {
        if (pos + 2 > size)
            return 0;
        lengths[i] = (uint32_t)data[pos] | ((uint32_t)data[pos + 1] << 8);
        pos += 2;
    }
    const uint8_t *img = data + pos;
    size_t img_size = size - pos;
    lengths[pieces - 1] = 0;

    size_t start = 0;
    for (size_t i = 0; i < pieces; i++) {
        bool last = i + 1 == pieces;
        size_t len = last ? img_size - start : lengths[i];
        if (len > img_size - start)
            len = img_size - start;
        unsigned char *piece = (unsigned char *)malloc(len ? len : 1);
        if (piece == NULL)
            abort();
        if (len > 0)
            memcpy(piece, img + start, len);
        int rc = 0;
        if (i == 0 && check_ext4_compressed_image(piece, (uint32_t)len, kSectors) != 0)
            rc = -1;
        if (rc == 0)
            rc = write_ext4_compressed_image(name, piece, (uint32_t)len, kFirst, kLast, last);
        free(piece);
        start += len;
        if (rc != 0)
            break;
    }
    check_guards();
    return 0;
}
