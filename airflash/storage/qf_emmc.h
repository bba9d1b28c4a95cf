// eMMC access: the service's only way to storage. Every call opens the node, makes one
// transfer and closes it again; nothing is cached between calls, and a write is done
// only once the device has it.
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
// count at the node's end or on a failed read. A write returns once the device holds
// its bytes; one that fails at any step, also when the device reports the failure
// only as the bytes are synced, moves 0.
size_t qf_emmc_size_read(const char *path, void *buf, uint32_t offset, size_t count);
size_t qf_emmc_size_write(const char *path, const void *buf, uint32_t offset, size_t count);

// Sector-positioned transfers on the whole eMMC (byte offset sector * 512, 64 bits).
size_t qf_emmc_read(void *buf, uint32_t sector, size_t count);
size_t qf_emmc_write(const void *buf, uint32_t sector, size_t count);

// A run of many small writes that counts as one: qf_emmc_write_cached hands its bytes
// to the kernel without waiting for the device (a failure reported on the spot still
// moves 0), and qf_emmc_sync, 0 or -1, waits until the device holds every cached write
// made since the last sync, or reports that one of them failed. The writes count as
// done only after that sync.
size_t qf_emmc_write_cached(const void *buf, uint32_t sector, size_t count);
int qf_emmc_sync(void);

// Discards sector_count sectors from first_sector; 0, or -1.
int qf_emmc_erase(uint32_t first_sector, uint32_t sector_count);

#ifdef __cplusplus
}
#endif
