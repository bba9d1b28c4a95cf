// Partition table: the loaded copy of the PIT at sector 34, its lookups, and the checks
// that a new table from the tool must pass before it replaces the stored one.
#include "qf_pit.h"
#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_param.h"
#include "qf_sec.h"
#include "qf_sig.h"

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
    int64_t device_sectors = -2;
    for (uint32_t i = 0; i < count; i++) {
        struct pit_entry *e = &g_pit.entries[i];
        if (!text_is(e->size_tag, PIT_SIZE_TAG_REMAINED))
            continue;
        if (device_sectors == -2)
            device_sectors = qf_emmc_get_blksize();
        // Without the device size nothing may be written to the partition.
        if (device_sectors < 0 || (uint64_t)device_sectors <= e->first_sector)
            e->sector_count = 0;
        else
            e->sector_count = (uint32_t)((uint64_t)device_sectors - e->first_sector);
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
