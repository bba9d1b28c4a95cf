// eMMC access: the service's only way to storage. Every call opens the node, makes one
// transfer and closes it again; nothing is cached between calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QF_EMMC_DEVICE "/dev/block/mmcblk0"
#define QF_EMMC_SECTOR 512u

// Size of the whole eMMC in 512-byte sectors, or -1.
int64_t qf_emmc_get_blksize(void);

// Byte-offset transfers on a partition node (/dev/block/param, bota, steady, debug).
// Return the bytes moved: 0 when the node cannot be opened or positioned, fewer than
// count at the node's end or on a failed transfer (a failed flush or close moves 0).
size_t qf_emmc_size_read(const char *path, void *buf, uint32_t offset, size_t count);
size_t qf_emmc_size_write(const char *path, const void *buf, uint32_t offset, size_t count);

// Sector-positioned transfers on the whole eMMC (byte offset sector * 512, 64 bits).
size_t qf_emmc_read(void *buf, uint32_t sector, size_t count);
size_t qf_emmc_write(const void *buf, uint32_t sector, size_t count);

// Discards sector_count sectors from first_sector; 0, or -1.
int qf_emmc_erase(uint32_t first_sector, uint32_t sector_count);

#ifdef __cplusplus
}
#endif
