// Storage nodes of the watch: the whole eMMC and its partition nodes.
//
// On the watch /dev/block/mmcblk0 and the partition nodes (/dev/block/param, bota,
// steady, debug) are block devices of the kernel. On this host a node is whatever sits
// at its resolved path (a regular file or a block device such as a loop partition);
// when nothing does, a partition node resolves to the region of the GPT partition of
// the same name (case-insensitive) inside the mmcblk0 image, as the kernel's nodes do.
//
// Every offset and size here is relative to the node's own region; nothing is read or
// written outside it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Offsets of an 8 GiB eMMC pass 4 GiB: every target is built with a 64-bit off_t.
static_assert(sizeof(off_t) == 8, "storage offsets need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

struct plat_block {
    int fd;         // open descriptor, -1 when closed
    int is_blkdev;  // the descriptor is a real block device
    uint64_t base;  // byte offset of the node's region in the descriptor's file
    uint64_t size;  // length of the region in bytes
};

// Opens the node `fixed` (a watch path) with open(2) flags; O_CREAT and O_TRUNC are
// never passed on. Returns 0, or -1 with errno set (ENOENT when neither the node nor
// a partition of that name exists).
int plat_block_open(const char *fixed, int flags, struct plat_block *blk);

// Block-device requests on an open node, in place of ioctl(2): BLKGETSIZE (unsigned
// long sectors), BLKGETSIZE64 (uint64_t bytes) and BLKDISCARD (uint64_t[2] start and
// length in bytes, relative to the region). Real block devices get the real request;
// a regular file answers the size from fstat and discards by punching a hole.
// Returns 0, or -1 with errno set.
int plat_block_ioctl(struct plat_block *blk, unsigned long request, void *arg);

// 1 when the byte position `pos` fits off_t, else 0: a position that does not is
// refused by its caller, never cut.
int plat_block_off_fits(uint64_t pos);

// Closes the node; 0, or -1 with errno set when close fails.
int plat_block_close(struct plat_block *blk);
