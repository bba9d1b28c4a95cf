// BOTA staging: the staging-area state, the gathering of one image and the append of
// its record. The area header is rewritten only after a record's data is on the device,
// so the count never names a record that is not all there.
#include "qf_bota.h"
#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_util.h"

#include <stdlib.h>
#include <string.h>

struct bota_state {
    uint64_t append_offset;   // next record; 0 until the first record after a reset
    uint32_t record_count;
    uint64_t capacity;        // BOTA partition size in bytes; 0 before the first reset
    unsigned char *gather;    // the image being gathered
    uint64_t gather_cap;
    uint64_t gathered;
};

static struct bota_state g_bota;

static const char *const k_staged[] = {"BOOTLOADER", "LDFW", "TZSW", "TZAR", "RECOVERY", "VBMETA"};

int qf_pit_check_bota_partition(const char *name)
{
    if (name == NULL)
        return 0;
    for (size_t i = 0; i < sizeof(k_staged) / sizeof(k_staged[0]); i++)
        if (strcmp(name, k_staged[i]) == 0)
            return 1;
    return 0;
}

void qf_pit_bota_drop(void)
{
    free(g_bota.gather);
    g_bota.gather = NULL;
    g_bota.gather_cap = 0;
    g_bota.gathered = 0;
}

int qf_pit_bota_info_init(void)
{
    qf_pit_bota_drop();
    struct pit_entry *bota = qf_pit_get_entry_by_name("BOTA");
    if (bota == NULL) {
        qf_log(QF_LOG_CE, "%s: BOTA can not find!!\n", "qf_pit_bota_info_init");
        return -1;
    }
    unsigned char head[BOTA_AREA_HEADER_SIZE] = {0};
    if (qf_emmc_size_read(BOTA_NODE, head, 0, sizeof(head)) == sizeof(head)) {
        if (qf_util_get_le32(head) == BOTA_MAGIC && qf_emmc_erase(bota->first_sector, bota->sector_count) != 0)
            qf_log(QF_LOG_CE, "%s: BOTA Partition Erase Failed!!\n", "qf_pit_bota_info_init");
    }
    g_bota.append_offset = 0;
    g_bota.record_count = 0;
    g_bota.capacity = (uint64_t)bota->sector_count * QF_EMMC_SECTOR;
    return 0;
}

static int write_part(const char *what, const void *buf, uint64_t offset, uint64_t len)
{
    size_t n = 0;
    if (offset + len <= 0xFFFFFFFFu)
        n = qf_emmc_size_write(BOTA_NODE, buf, (uint32_t)offset, (size_t)len);
    if (n != len) {
        qf_log(QF_LOG_CE, "%s: write fails org:%d write:%d\n", what, (int)len, (int)n);
        return -1;
    }
    return 0;
}

// Appends the gathered image as one record; 0, or -1 with the area header unchanged.
static int append_record(const char *file_name)
{
    uint64_t offset = g_bota.record_count == 0 ? BOTA_AREA_HEADER_SIZE : g_bota.append_offset;
    uint64_t end = offset + BOTA_RECORD_HEADER_SIZE + g_bota.gathered;
    if (end > g_bota.capacity) {
        qf_log(QF_LOG_CE, "%s: BOTA Partition Overflow %d (MAX:%d)\n", "make_bota_binary", (int)end,
               (int)g_bota.capacity);
        return -1;
    }
    unsigned char rec[BOTA_RECORD_HEADER_SIZE] = {0};
    if (file_name != NULL)
        memcpy(rec, file_name, strnlen(file_name, BOTA_NAME_LEN - 1));
    qf_util_put_le32(rec + BOTA_NAME_LEN, (uint32_t)g_bota.gathered);
    if (write_part("qf_pit_write_bota_data_header", rec, offset, sizeof(rec)) != 0)
        return -1;
    if (write_part("qf_pit_write_bota_data", g_bota.gather, offset + sizeof(rec), g_bota.gathered) != 0)
        return -1;

    unsigned char head[BOTA_AREA_HEADER_SIZE];
    qf_util_put_le32(head, BOTA_MAGIC);
    qf_util_put_le32(head + 4, g_bota.record_count + 1);
    if (write_part("qf_pit_write_bota_header", head, 0, sizeof(head)) != 0)
        return -1;
    g_bota.record_count++;
    g_bota.append_offset = end;
    return 0;
}

int make_bota_binary(const char *file_name, uint32_t sector_count, const unsigned char *data,
                     uint32_t length, int last)
{
    if (g_bota.gather == NULL) {
        g_bota.gather_cap = (uint64_t)sector_count * QF_EMMC_SECTOR;
        // A partition of 4 GiB or more has no buffer in a 32-bit process.
        g_bota.gather = (unsigned char *)qf_util_malloc64(g_bota.gather_cap);
        if (g_bota.gather == NULL) {
            qf_log(QF_LOG_CE, "%s: bota buf malloc Failed\n", "make_bota_binary");
            g_bota.gather_cap = 0;
            return -1;
        }
        g_bota.gathered = 0;
    }
    if (length > g_bota.gather_cap - g_bota.gathered || (length != 0 && data == NULL)) {
        qf_log(QF_LOG_CE, "%s: BOTA image too large %llu (MAX:%llu)\n", "make_bota_binary",
               (unsigned long long)(g_bota.gathered + length), (unsigned long long)g_bota.gather_cap);
        qf_pit_bota_drop();
        return -1;
    }
    if (length != 0)
        memcpy(g_bota.gather + g_bota.gathered, data, length);
    g_bota.gathered += length;
    if (!last)
        return 0;
    int rc = append_record(file_name);
    qf_pit_bota_drop();
    return rc;
}
