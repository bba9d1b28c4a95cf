// Partition table: the loaded copy of the PIT at sector 34, its lookups, and the checks
// that a new table from the tool must pass before it replaces the stored one. A
// "remained" entry never covers the backup GPT: it ends at the last usable sector of a
// valid primary GPT, and at the device's end only where there is none.
#include "qf_pit.h"
#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_param.h"
#include "qf_sec.h"
#include "qf_sig.h"
#include "qf_util.h"

#include <string.h>

static struct pit_table g_pit;

// Partitions whose place a new table may not change, in the order they are checked.
static const char *const k_protected[] = {"LDFW", "TZSW", "TZAR", "VBMETA", "BOTA", "RECOVERY", "UH"};
#define PROTECTED_NAME_CMP 8

size_t qf_pit_text_len(const char field[PIT_TEXT_LEN])
{
    size_t n = 0;
    while (n < PIT_TEXT_LEN && field[n] != '\0')
        n++;
    return n;
}

void qf_pit_text(char dst[PIT_TEXT_LEN + 1], const char field[PIT_TEXT_LEN])
{
    memcpy(dst, field, PIT_TEXT_LEN);
    dst[PIT_TEXT_LEN] = '\0';
}

static int text_is(const char field[PIT_TEXT_LEN], const char *text)
{
    size_t n = strlen(text);
    return qf_pit_text_len(field) == n && memcmp(field, text, n) == 0;
}

// Entries a lookup may visit: never more than fit in the table.
static uint32_t entry_count(const struct pit_table *t)
{
    return t->header.count < PIT_MAX_ENTRIES ? t->header.count : PIT_MAX_ENTRIES;
}

static int find_index(const struct pit_table *t, const char *name)
{
    uint32_t count = entry_count(t);
    for (uint32_t i = 0; i < count; i++)
        if (text_is(t->entries[i].name, name))
            return (int)i;
    return -1;
}

// ---- GPT: where the partitions may end ----

// The primary GPT header at sector 1 and its entry array; the backup table (the last 33
// sectors on a device partitioned the usual way) lies after the last usable sector.
#define GPT_HEADER_SECTOR 1u
#define GPT_HEADER_MIN 92u
#define GPT_ENTRY_MIN 128u
#define GPT_ENTRIES_MAX (1u << 20)   // bytes of entry array this reader checks at most
#define GPT_CHUNK 16384u

static uint64_t gpt_le64(const unsigned char *p)
{
    return (uint64_t)qf_util_get_le32(p) | (uint64_t)qf_util_get_le32(p + 4) << 32;
}

// CRC-32 of the GPT (reflected, polynomial 0xEDB88320), continued from `crc`.
static uint32_t gpt_crc32(uint32_t crc, const unsigned char *p, size_t n)
{
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// CRC of `bytes` bytes of entry array from `sector`, read in chunks; 0 when a read fails.
static int gpt_entries_crc(uint32_t sector, uint32_t bytes, uint32_t *crc)
{
    static unsigned char chunk[GPT_CHUNK];
    uint32_t sum = 0;
    for (uint32_t done = 0; done < bytes;) {
        uint32_t n = bytes - done < GPT_CHUNK ? bytes - done : GPT_CHUNK;
        if (qf_emmc_read(chunk, sector + done / QF_EMMC_SECTOR, n) != n)
            return 0;
        sum = gpt_crc32(sum, chunk, n);
        done += n;
    }
    *crc = sum;
    return 1;
}

// The last usable sector of a valid primary GPT on a device of `device_sectors`, or -1
// without one. Valid as a GPT reader takes it: signature, header and entry-array CRCs,
// and a usable range inside the device.
static int64_t gpt_last_usable(int64_t device_sectors)
{
    unsigned char h[QF_EMMC_SECTOR];
    if (device_sectors <= 0 || qf_emmc_read(h, GPT_HEADER_SECTOR, sizeof(h)) != sizeof(h))
        return -1;
    if (memcmp(h, "EFI PART", 8) != 0)
        return -1;
    uint32_t header_size = qf_util_get_le32(h + 12);
    if (header_size < GPT_HEADER_MIN || header_size > sizeof(h))
        return -1;
    uint32_t header_crc = qf_util_get_le32(h + 16);
    memset(h + 16, 0, 4);
    if (gpt_crc32(0, h, header_size) != header_crc)
        return -1;
    uint64_t first_usable = gpt_le64(h + 40), last_usable = gpt_le64(h + 48);
    uint64_t entries_lba = gpt_le64(h + 72);
    uint32_t count = qf_util_get_le32(h + 80), entry_size = qf_util_get_le32(h + 84);
    if (gpt_le64(h + 24) != GPT_HEADER_SECTOR || first_usable > last_usable ||
        last_usable >= (uint64_t)device_sectors || entries_lba >= first_usable ||
        entries_lba > UINT32_MAX - GPT_ENTRIES_MAX / QF_EMMC_SECTOR)
        return -1;
    if (entry_size < GPT_ENTRY_MIN || entry_size % GPT_ENTRY_MIN != 0 ||
        (uint64_t)count * entry_size > GPT_ENTRIES_MAX)
        return -1;
    uint32_t crc = 0;
    if (!gpt_entries_crc((uint32_t)entries_lba, count * entry_size, &crc) ||
        crc != qf_util_get_le32(h + 88))
        return -1;
    return (int64_t)last_usable;
}

// The sector after the last one a "remained" partition may use: the end of the GPT's
// usable range where the device holds a valid GPT (its backup table lies behind it),
// else the device's end; -1 when the device size is unknown.
static int64_t remained_end(void)
{
    int64_t device_sectors = qf_emmc_get_blksize();
    if (device_sectors < 0)
        return -1;
    int64_t last_usable = gpt_last_usable(device_sectors);
    return last_usable < 0 ? device_sectors : last_usable + 1;
}

int qf_pit_init(void)
{
    qf_security_info();
    qf_log(QF_LOG_CI, "%s: 0x%x\n", "qf_pit_init", PIT_SECTOR);
    memset(&g_pit, 0, sizeof(g_pit));
    if (qf_emmc_read(&g_pit, PIT_SECTOR, sizeof(g_pit)) == 0) {
        qf_log(QF_LOG_CE, "%s: Failed to read PIT\n", "qf_pit_init");
        memset(&g_pit, 0, sizeof(g_pit));
        return -1;
    }
    qf_log(QF_LOG_CI, "%s: Magic: 0x%x\n", "qf_pit_init", g_pit.header.magic);
    qf_log(QF_LOG_CI, "%s: Count: %d\n", "qf_pit_init", (int)g_pit.header.count);
    if (g_pit.header.magic != PIT_MAGIC) {
        qf_log(QF_LOG_CE, "%s: Err: pit magic mismatch! 0x%x:0x%x\n", "qf_pit_init",
               g_pit.header.magic, PIT_MAGIC);
        // A foreign table must not be looked up as if it were one.
        memset(&g_pit, 0, sizeof(g_pit));
        return -1;
    }
    uint32_t count = entry_count(&g_pit);
    int64_t end = -2;
    for (uint32_t i = 0; i < count; i++) {
        struct pit_entry *e = &g_pit.entries[i];
        if (!text_is(e->size_tag, PIT_SIZE_TAG_REMAINED))
            continue;
        if (end == -2)
            end = remained_end();
        // Without the device size nothing may be written to the partition.
        if (end < 0 || (uint64_t)end <= e->first_sector)
            e->sector_count = 0;
        else
            e->sector_count = (uint32_t)((uint64_t)end - e->first_sector);
    }
    return 0;
}

struct pit_entry *qf_pit_get_entry(int identifier)
{
    uint32_t count = entry_count(&g_pit);
    for (uint32_t i = 0; i < count; i++)
        if (g_pit.entries[i].identifier == identifier)
            return &g_pit.entries[i];
    return NULL;
}

struct pit_entry *qf_pit_get_entry_by_name(const char *name)
{
    if (name == NULL)
        return NULL;
    int i = find_index(&g_pit, name);
    return i < 0 ? NULL : &g_pit.entries[i];
}

int qf_pit_read(void *dst)
{
    memcpy(dst, &g_pit, sizeof(g_pit));
    return 0;
}

// Protected partitions keep their index, place and (in 8 characters) their name.
static int check_protected(const struct pit_table *cur, const struct pit_table *nt)
{
    static const struct pit_entry absent = {};
    for (size_t p = 0; p < sizeof(k_protected) / sizeof(k_protected[0]); p++) {
        const char *name = k_protected[p];
        int j = find_index(cur, name);
        if (j < 0) {
            qf_log(QF_LOG_CE, "%s: Can not found\n", "qf_pit_check_valid");
            return -1;
        }
        const struct pit_entry *ce = &cur->entries[j];
        const struct pit_entry *ne = (uint32_t)j < nt->header.count ? &nt->entries[j] : &absent;
        if (ce->first_sector != ne->first_sector || ce->sector_count != ne->sector_count ||
            strncmp(ne->name, name, PROTECTED_NAME_CMP) != 0) {
            qf_log(QF_LOG_CE, "%s: %s mismatch start %d : %d, num %d : %d, name %.32s\n",
                   "qf_pit_check_valid", name, (int)ce->first_sector, (int)ne->first_sector,
                   (int)ce->sector_count, (int)ne->sector_count, ne->name);
            return -1;
        }
    }
    return 0;
}

// Every entry stays clear of sectors 0-49 and inside the device.
static int check_bounds(const struct pit_table *nt)
{
    int64_t device_sectors = qf_emmc_get_blksize();
    if (device_sectors < 0) {
        qf_log(QF_LOG_CE, "%s: Unknown device size\n", "qf_pit_check_valid");
        return -1;
    }
    for (uint32_t i = 0; i < nt->header.count; i++) {
        const struct pit_entry *e = &nt->entries[i];
        uint64_t first = e->first_sector;
        uint64_t end = first + e->sector_count;
        int remained = text_is(e->size_tag, PIT_SIZE_TAG_REMAINED);
        int bad = remained ? (first < PIT_FIRST_FREE_SECTOR || first >= (uint64_t)device_sectors)
                           : (e->sector_count != 0 &&
                              (first < PIT_FIRST_FREE_SECTOR || end > (uint64_t)device_sectors));
        if (bad) {
            qf_log(QF_LOG_CE, "%s: %.32s out of range start %u num %u\n", "qf_pit_check_valid",
                   e->name, e->first_sector, e->sector_count);
            return -1;
        }
    }
    return 0;
}

static int check_valid(const struct pit_table *nt)
{
    if (nt->header.magic != PIT_MAGIC) {
        qf_log(QF_LOG_CE, "%s: MAGIC mismatch (0x%x != 0x%x)\n", "qf_pit_check_valid",
               nt->header.magic, PIT_MAGIC);
        return -1;
    }
    if (nt->header.count == 0) {
        qf_log(QF_LOG_CE, "%s: Count error: %d\n", "qf_pit_check_valid", 0);
        return -1;
    }
    if (check_protected(&g_pit, nt) != 0)
        return -1;
    return check_bounds(nt);
}

int qf_pit_write(const void *data, int size)
{
    static struct pit_table nt;
    memset(&nt, 0, sizeof(nt));
    if (data != NULL && size > 0)
        memcpy(&nt, data, size < PIT_TABLE_SIZE ? (size_t)size : sizeof(nt));
    uint64_t actual = PIT_HEADER_SIZE + (uint64_t)PIT_ENTRY_SIZE * nt.header.count;
    qf_log(QF_LOG_CI, "%s: size: %d (actual: %d)\n", "qf_pit_write", size,
           actual > 0x7FFFFFFF ? 0x7FFFFFFF : (int)actual);
    if (size >= PIT_TABLE_SIZE || actual >= PIT_TABLE_SIZE) {
        qf_log(QF_LOG_CE, "%s: PIT size is too large!\n", "qf_pit_write");
        return -1;
    }
    if (data == NULL || size < PIT_HEADER_SIZE || actual > (uint64_t)size) {
        qf_log(QF_LOG_CE, "%s: PIT size is too small!\n", "qf_pit_write");
        return -1;
    }
    if (check_valid(&nt) != 0) {
        qf_log(QF_LOG_CI, "%s: Invalid PIT.. Skip Write\n", "qf_pit_write");
        return -1;
    }
    if (check_signature("PIT", (const unsigned char *)data, (unsigned int)size) < 0) {
        qf_log(QF_LOG_SE, "Secure Check Failed PIT\n");
        return -1;
    }
    qf_log(QF_LOG_CI, "secure check success for PIT\n");
    size_t written = qf_emmc_write(data, PIT_SECTOR, (size_t)size);
    if (written != (size_t)size) {
        qf_log(QF_LOG_CE, "%s: Failed to emmc write: %d\n", "qf_pit_write", (int)written);
        return -1;
    }
    if (qf_pit_init() != 0) {
        qf_log(QF_LOG_CE, "%s: Failed to init partition table\n", "qf_pit_write");
        return -1;
    }
    static const unsigned char zero_sector[QF_EMMC_SECTOR] = {0};
    qf_emmc_write(zero_sector, 0, sizeof(zero_sector));
    qf_set_param_env(8, 1);
    qf_log(QF_LOG_CI, "%s: done\n", "qf_pit_write");
    return 0;
}
