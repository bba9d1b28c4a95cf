// BOTA staging: bootloader-class images gathered whole and appended as records to the
// staging area at the start of the BOTA partition, for the bootloader to apply.
//
// Area (little-endian): u32 magic 0xBB5574AA, u32 record count, then the records back
// to back; a record is a 36-byte header (32-byte NUL-padded file name, u32 data length)
// and the data.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOTA_NODE "/dev/block/bota"
#define BOTA_MAGIC 0xBB5574AAu
#define BOTA_AREA_HEADER_SIZE 8u
#define BOTA_RECORD_HEADER_SIZE 36u
#define BOTA_NAME_LEN 32u

// 1 when images of this partition are staged (BOOTLOADER, LDFW, TZSW, TZAR, RECOVERY,
// VBMETA), else 0.
int qf_pit_check_bota_partition(const char *name);

// Start of a download: drops any partly gathered image, discards the partition when it
// holds records and restarts the area. 0, or -1 when the PIT has no "BOTA" entry.
int qf_pit_bota_info_init(void);

// Gathers one piece of a staged image (the partition is sector_count sectors); the last
// piece appends the whole image as one record. 0, or -1 (the image is then dropped).
int make_bota_binary(const char *file_name, uint32_t sector_count, const unsigned char *data,
                     uint32_t length, int last);

// Drops a partly gathered image (a failed image or a new session).
void qf_pit_bota_drop(void);

#ifdef __cplusplus
}
#endif
