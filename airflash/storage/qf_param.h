// Boot-parameter word: four one-byte flags in the param partition, kept across reboots.
// A byte is named by its bit shift in the little-endian word (0, 8, 16 or 24).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QF_PARAM_NODE "/dev/block/param"
#define QF_PARAM_OFFSET_PROP "ro.boot.qf.param.offset"

// Stores the low 8 bits of value in byte `id`; 0, or -1 when the offset property is
// missing, the word cannot be read whole or the write-back fails.
int qf_set_param_env(int id, int value);

// The value 0..255 of byte `id`; 0 when the property is missing or the word unreadable.
int qf_get_param_env(int id);

#ifdef __cplusplus
}
#endif
