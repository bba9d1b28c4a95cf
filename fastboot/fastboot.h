// Exports of the fastboot HAL module android.hardware.fastboot@1.0-impl-mock.k2t4404.
#pragma once

#include "platform/hidl/IFastboot.h"

#include <stdint.h>

// One GPT partition entry, 128 bytes as stored on the device (little-endian).
struct gpt_entry {
    unsigned char type_guid[16];
    unsigned char unique_guid[16];
    unsigned char first_lba[8];
    unsigned char last_lba[8];
    unsigned char attributes[8]; // bits 48-51 (low nibble of byte 6): file-system code
    unsigned char name[72];      // 36 UTF-16LE code units
};
static_assert(sizeof(gpt_entry) == 128, "gpt_entry is one 128-byte table slot");

extern "C" {
// File-system code of the entry to the type: 2 RAW, 3 EXT4, anything else F2FS.
android::hardware::fastboot::V1_0::FileSystemType get_fs_type(const gpt_entry *entry);

// Factory called by the daemon's passthrough loader; `name` (the instance) is not used.
android::hardware::fastboot::V1_0::IFastboot *HIDL_FETCH_IFastboot(const char *name);
}
