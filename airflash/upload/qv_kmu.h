// Upload (dump) protocol.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_KMU_CMD_SIZE 16            // command buffer; a frame carries at most 12 bytes
#define QV_KMU_MAP_SIZE 0x3C00000u    // mapping of /dev/qdrvx
#define QV_KMU_MAGIC 0x4B4D5544u      // "DUMK"
#define QV_KMU_MAX_REGIONS 128
#define QV_KMU_MODEL_LEN 16
#define QV_KMU_NAME_LEN 20
#define QV_KMU_PROBE_OFFSET 56        // probe information in the mapping
#define QV_KMU_PROBE_SIZE 5136        // model text and 128 region records of 40 bytes
#define QV_KMU_TABLE_OFFSET 5192      // region table: 128 x {u64 offset, u64 size}
#define QV_KMU_XFER_SIZE 0x80000      // largest data frame
#define QV_KMU_ACK_SIZE 4             // the short ack: 4 zero bytes, no length word

// Maps the dump table and, for version 2, copies the debug partition; allocates the
// transfer buffer. 0, or -1 (start-up ends).
int qv_kmu_init(void);
int qv_kmu_get_cmd_size(void);
// `command` is the zero-filled command buffer of qv_kmu_get_cmd_size() bytes.
// Negative: failure; 0: next command; 1: end the connection and reboot normally.
int qv_kmu_handle_cmd(const char *command);

// The mapping and its checks (part of qv_kmu_init); 0 or -1.
int qv_kmu_dump_info_init(void);
// Sends the current send range in frames, then the short ack; 0 or -1.
int qv_kmu_send_dump(void);
// A region record whose start address has 0xD or 0xE in bits 12-15 of its high word
// lies in the debug partition (version 2 tables).
bool is_storage_dump(uint64_t start_addr);

// Unmaps, closes and frees everything, so that qv_kmu_init can run again.
void qv_kmu_release(void);

#ifdef __cplusplus
}
#endif
