// Partition table (PIT): the device's own table of partitions at sector 34 of the eMMC,
// loaded at start-up, looked up by identifier and name, sent to and replaced by the tool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PIT_MAGIC 0x12349876u
#define PIT_SECTOR 34u
#define PIT_TABLE_SIZE 8192
#define PIT_HEADER_SIZE 28
#define PIT_ENTRY_SIZE 132
#define PIT_MAX_ENTRIES 61          // (8192 - 28) / 132
#define PIT_TEXT_LEN 32
#define PIT_IMAGE_KIND_SPARSE 5
#define PIT_FIRST_FREE_SECTOR 50    // sectors 0-49: MBR, GPT header and entries, the PIT
#define PIT_SIZE_TAG_REMAINED "remained"

struct pit_header {
    uint32_t magic;
    uint32_t count;
    uint8_t reserved[20];
};

struct pit_entry {
    uint32_t reserved0;
    uint32_t reserved1;
    int32_t identifier;            // the download commands name partitions by it
    uint32_t reserved3;
    int32_t image_kind;            // PIT_IMAGE_KIND_SPARSE, or any other value for raw
    uint32_t first_sector;
    uint32_t sector_count;
    uint32_t reserved7;
    uint32_t reserved8;
    char name[PIT_TEXT_LEN];       // NUL-terminated within its 32 bytes, or not at all
    char file_name[PIT_TEXT_LEN];
    char size_tag[PIT_TEXT_LEN];   // "remained": runs to the GPT's last usable sector, or
                                   // to the device's end without a valid GPT
};

struct pit_table {
    struct pit_header header;
    struct pit_entry entries[PIT_MAX_ENTRIES];
    uint8_t tail[PIT_TABLE_SIZE - PIT_HEADER_SIZE - PIT_MAX_ENTRIES * PIT_ENTRY_SIZE];
};

static_assert(sizeof(struct pit_header) == PIT_HEADER_SIZE, "pit_header layout");
static_assert(sizeof(struct pit_entry) == PIT_ENTRY_SIZE, "pit_entry layout");
static_assert(sizeof(struct pit_table) == PIT_TABLE_SIZE, "pit_table layout");

// Loads the table (reading the security state first). 0, or -1 when it cannot be read
// or its magic is wrong; the loaded table is then empty.
int qf_pit_init(void);

// First loaded entry with that identifier, or NULL.
struct pit_entry *qf_pit_get_entry(int identifier);

// First loaded entry whose name equals `name` exactly, or NULL.
struct pit_entry *qf_pit_get_entry_by_name(const char *name);

// Copies the whole loaded table (PIT_TABLE_SIZE bytes) to dst; 0.
int qf_pit_read(void *dst);

// Checks, verifies and stores a new table of `size` bytes, then reloads it. 0, or -1
// with the stored and loaded tables untouched when it is refused.
int qf_pit_write(const void *data, int size);

// Length of a text field of an entry: the bytes before its NUL, at most 32.
size_t qf_pit_text_len(const char field[PIT_TEXT_LEN]);

// A text field of an entry as a terminated string (the table does not promise the NUL).
void qf_pit_text(char dst[PIT_TEXT_LEN + 1], const char field[PIT_TEXT_LEN]);

#ifdef __cplusplus
}
#endif
