// Upload (dump) protocol of the flashing service.
//
// Owns the dump table that the kernel's dump service maps from /dev/qdrvx, the copy
// of the debug partition that version-2 tables point into, the 512 KiB transfer
// buffer and the command table of the PC tool's dump commands. Everything runs on the
// main thread: qv_kmu_init at start-up, qv_kmu_handle_cmd for every received frame.
//
// The table comes from outside the program, so every region is checked against the
// source it names before a byte is read: a region that begins outside its source is
// refused, one that runs past the source's end is cut at the last byte.
#include "qv_kmu.h"
#include "qf_emmc.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_util.h"

#include <platform/plat_qdrvx.h>

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define QV_KMU_DEBUG_NODE "/dev/block/debug"
#define QV_KMU_DEBUG_NAME "DEBUG"

// Start of the mapping: the dump table (little-endian, as the kernel lays it out).
struct qv_kmu_region_rec {
    uint32_t id;                  // a number shown in the log
    char name[QV_KMU_NAME_LEN];   // not always terminated
    uint64_t start;               // addresses; see is_storage_dump
    uint64_t end;
};

struct qv_kmu_probe_info {
    char model[QV_KMU_MODEL_LEN];
    struct qv_kmu_region_rec regions[QV_KMU_MAX_REGIONS];
};

struct qv_kmu_table_entry {
    uint64_t offset;  // from the start of the mapping
    uint64_t size;
};

struct qv_kmu_dump_table {
    uint32_t magic;
    uint32_t version;
    int32_t count;
    uint8_t unused[44];
    struct qv_kmu_probe_info probe;
    struct qv_kmu_table_entry entries[QV_KMU_MAX_REGIONS];
};

static_assert(sizeof(struct qv_kmu_region_rec) == 40, "region record layout");
static_assert(sizeof(struct qv_kmu_probe_info) == QV_KMU_PROBE_SIZE, "probe information layout");
static_assert(offsetof(struct qv_kmu_dump_table, probe) == QV_KMU_PROBE_OFFSET, "probe offset");
static_assert(offsetof(struct qv_kmu_dump_table, entries) == QV_KMU_TABLE_OFFSET, "table offset");

// The session, one per process.
static struct qv_kmu_state {
    int fd;                                // /dev/qdrvx, kept open; -1 when none
    const unsigned char *map;              // QV_KMU_MAP_SIZE bytes, read-only; NULL when none
    const struct qv_kmu_dump_table *table; // = map
    int version;                           // effective version
    int count;                             // regions, 0..QV_KMU_MAX_REGIONS
    unsigned char *debug_copy;             // version 2: the whole debug partition
    size_t debug_size;
    unsigned char *xfer;                   // QV_KMU_XFER_SIZE bytes
    int selected;                          // region index, -1 = none
    uintptr_t send_start;                  // current send range, end inclusive
    uintptr_t send_end;
} g_kmu = {-1, NULL, NULL, 0, 0, NULL, 0, NULL, -1, 0, 0};

static const unsigned char qv_kmu_ack[QV_KMU_ACK_SIZE] = {0, 0, 0, 0};

int qv_kmu_get_cmd_size(void)
{
    return QV_KMU_CMD_SIZE;
}

bool is_storage_dump(uint64_t start_addr)
{
    uint32_t nibble = (uint32_t)(start_addr >> 44) & 0xFu;  // bits 12-15 of the high word
    return nibble == 0xDu || nibble == 0xEu;
}

// ---- start-up ----------------------------------------------------------------------

static void qv_kmu_close_node(void)
{
    if (g_kmu.map != NULL)
        munmap((void *)g_kmu.map, QV_KMU_MAP_SIZE);
    if (g_kmu.fd >= 0)
        close(g_kmu.fd);
    g_kmu.map = NULL;
    g_kmu.table = NULL;
    g_kmu.fd = -1;
}

static void qv_kmu_release_debug_copy(void)
{
    free(g_kmu.debug_copy);
    g_kmu.debug_copy = NULL;
    g_kmu.debug_size = 0;
}

// Version 2: the whole debug partition into memory; 0 or -1.
static int qv_kmu_store_dump_init(void)
{
    if (qf_pit_init() != 0)
        return -1;
    const struct pit_entry *entry = qf_pit_get_entry_by_name(QV_KMU_DEBUG_NAME);
    if (entry == NULL) {
        qf_log(QF_LOG_CE, "%s: There is no DEBUG Partition\n", "qv_kmu_store_dump_init");
        return -1;
    }
    // The partition's size in 64 bits: one that size_t cannot hold (4 GiB or more in
    // a 32-bit process) gets no copy rather than a short one.
    uint64_t bytes = (uint64_t)entry->sector_count * QF_EMMC_SECTOR;
    unsigned char *copy = (unsigned char *)qf_util_malloc64(bytes);
    size_t size = (size_t)bytes;  // held by size_t once the copy exists
    if (copy == NULL) {
        qf_log(QF_LOG_CE, "%s: Store dump buffer alloc failed\n", "qv_kmu_store_dump_init");
        return -1;
    }
    size_t got = qf_emmc_size_read(QV_KMU_DEBUG_NODE, copy, 0, size);
    if (got != size) {
        qf_log(QF_LOG_CE, "%s: Store dump read failed(%d)\n", "qv_kmu_store_dump_init", (int)got);
        free(copy);
        return -1;
    }
    g_kmu.debug_copy = copy;
    g_kmu.debug_size = size;
    return 0;
}

static void qv_kmu_log_regions(void)
{
    const struct qv_kmu_probe_info *probe = &g_kmu.table->probe;
    qf_log(QF_LOG_CI, "[W_KMU] MODEL: %.*s\n", QV_KMU_MODEL_LEN, probe->model);
    for (int i = 0; i < g_kmu.count; i++) {
        const struct qv_kmu_region_rec *rec = &probe->regions[i];
        const struct qv_kmu_table_entry *ent = &g_kmu.table->entries[i];
        qf_log(QF_LOG_CI, "[%d] %d, %.*s_0x%llx--0x%llx -> 0x%llx %ld\n", i, (int)rec->id,
               QV_KMU_NAME_LEN, rec->name, (unsigned long long)rec->start,
               (unsigned long long)rec->end, (unsigned long long)ent->offset,
               (long)(uint32_t)ent->size);
    }
}

int qv_kmu_dump_info_init(void)
{
    int fd = qf_util_open_watch_path(QDRVX_NODE, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        qf_log(QF_LOG_CI, "%s file open error %d\n", QDRVX_NODE, fd);
        return -1;
    }
    void *map = mmap(NULL, QV_KMU_MAP_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        qf_log(QF_LOG_CI, "mmap error\n");
        return -1;
    }
    g_kmu.fd = fd;
    g_kmu.map = (const unsigned char *)map;
    g_kmu.table = (const struct qv_kmu_dump_table *)map;

    uint32_t magic = g_kmu.table->magic;
    int version = (int)g_kmu.table->version;
    int count = g_kmu.table->count;
    if (magic != QV_KMU_MAGIC) {
        qv_kmu_close_node();
        qf_log(QF_LOG_CE, "%s: Wireless Dump Magic is Invalid (0x%x)\n", "qv_kmu_dump_info_init",
               magic);
        return -1;
    }
    qf_log(QF_LOG_CI, "[W_KMU] Version: %d\n", version);
    qf_log(QF_LOG_CI, "[W_KMU] DUMP Count: %d\n", count);
    // A negative count would pass every unsigned index check later on.
    if (count < 0 || count > QV_KMU_MAX_REGIONS) {
        qv_kmu_close_node();
        qf_log(QF_LOG_CE, "[W_KMU] Dump Count Error (%d)\n", count);
        return -1;
    }
    g_kmu.version = version;
    g_kmu.count = count;

    if (version == 2 && qv_kmu_store_dump_init() != 0) {
        qf_log(QF_LOG_CE, "%s: Store dump init failed.. version changed to v1\n",
               "qv_kmu_dump_info_init");
        g_kmu.version = 1;
    }
    qv_kmu_log_regions();
    return 0;
}

int qv_kmu_init(void)
{
    qf_log(QF_LOG_CI, "%s\n", "qv_kmu_init");
    if (qv_kmu_dump_info_init() != 0) {
        qf_log(QF_LOG_CE, "%s: Failed to init dump info\n", "qv_kmu_init");
        return -1;
    }
    g_kmu.xfer = (unsigned char *)malloc(QV_KMU_XFER_SIZE);
    if (g_kmu.xfer == NULL) {
        qf_log(QF_LOG_CE, "%s: Failed to malloc kmu buffer\n", "qv_kmu_init");
        return -1;
    }
    g_kmu.selected = -1;
    return 0;
}

void qv_kmu_release(void)
{
    qv_kmu_release_debug_copy();
    free(g_kmu.xfer);
    g_kmu.xfer = NULL;
    qv_kmu_close_node();
    g_kmu.version = 0;
    g_kmu.count = 0;
    g_kmu.selected = -1;
}

// ---- sending -----------------------------------------------------------------------

static int qv_kmu_send_ack(void)
{
    int sent = qf_util_sock_send(qv_kmu_ack, QV_KMU_ACK_SIZE);
    if (sent != QV_KMU_ACK_SIZE) {
        qf_log(QF_LOG_CE, "%s: Failed to send \"%s\": %d/%d\n", "qv_kmu_send_ack", "", sent,
               QV_KMU_ACK_SIZE);
        return -1;
    }
    qf_log(QF_LOG_CI, "%s: Ack\n", "qv_kmu_send_ack");
    return 0;
}

int qv_kmu_send_dump(void)
{
    uintptr_t start = g_kmu.send_start;
    uintptr_t end = g_kmu.send_end;
    qf_log(QF_LOG_CI, "%s: Start Addr 0x%llx\n", "qv_kmu_send_dump", (unsigned long long)start);
    while (start <= end) {
        uintptr_t left = end - start;  // one less than the bytes still to send
        size_t n = left < QV_KMU_XFER_SIZE ? (size_t)left + 1 : QV_KMU_XFER_SIZE;
        memset(g_kmu.xfer, 0, QV_KMU_XFER_SIZE);
        memcpy(g_kmu.xfer, (const void *)start, n);
        int sent = qv_util_sock_send(g_kmu.xfer, (int)n);
        if (sent != (int)n) {
            qf_log(QF_LOG_CE, "%s: Failed to send dump: %d/%d\n", "qv_kmu_send_dump", sent, (int)n);
            return -1;
        }
        qf_log(QF_LOG_CI, "%s: Send Addr 0x%llx ++ 0x%llx\n", "qv_kmu_send_dump",
               (unsigned long long)start, (unsigned long long)(start + n));
        if (left < QV_KMU_XFER_SIZE)
            break;  // the last byte is out; start + n may lie past the source
        start += n;
    }
    qf_log(QF_LOG_CI, "%s: End Addr 0x%llx\n", "qv_kmu_send_dump", (unsigned long long)end);
    g_kmu.selected = -1;
    return qv_kmu_send_ack();
}

// ---- commands ----------------------------------------------------------------------

static int qv_kmu_cmd_preamble(const char *)
{
    g_kmu.selected = -1;
    return qv_kmu_send_ack();
}

static int qv_kmu_cmd_probe(const char *)
{
    memset(g_kmu.xfer, 0, QV_KMU_XFER_SIZE);
    memcpy(g_kmu.xfer, &g_kmu.table->probe, QV_KMU_PROBE_SIZE);
    int sent = qv_util_sock_send(g_kmu.xfer, QV_KMU_PROBE_SIZE);
    if (sent != QV_KMU_PROBE_SIZE) {
        qf_log(QF_LOG_CE, "%s: Failed to send probe_info: %d/%d\n", "qv_kmu_cmd_probe", sent,
               QV_KMU_PROBE_SIZE);
        return -1;
    }
    return 0;
}

// Sets the send range to [base + first, base + last] of a source of `size` bytes,
// cutting `last` at the source's end; -1 when the range begins outside the source.
static int qv_kmu_set_range(const unsigned char *base, uint64_t size, uint64_t first,
                            uint64_t last, int index)
{
    if (base == NULL || first >= size) {
        qf_log(QF_LOG_CE, "%s: region %d begins outside its source (0x%llx of 0x%llx)\n",
               "qv_kmu_cmd_data_transfer", index, (unsigned long long)first,
               (unsigned long long)size);
        return -1;
    }
    if (last >= size) {
        qf_log(QF_LOG_CE, "%s: region %d cut at its source's end (0x%llx -> 0x%llx)\n",
               "qv_kmu_cmd_data_transfer", index, (unsigned long long)last,
               (unsigned long long)(size - 1));
        last = size - 1;
    }
    g_kmu.send_start = (uintptr_t)base + (uintptr_t)first;
    g_kmu.send_end = (uintptr_t)base + (uintptr_t)last;
    return 0;
}

static int qv_kmu_cmd_data_transfer(void)
{
    int index = g_kmu.selected;
    const struct qv_kmu_region_rec *rec = &g_kmu.table->probe.regions[index];
    const struct qv_kmu_table_entry *ent = &g_kmu.table->entries[index];
    int ret;
    if (g_kmu.version == 2 && is_storage_dump(rec->start)) {
        qf_log(QF_LOG_CI, "%s: debug storage dump[%.*s]\n", "qv_kmu_cmd_data_transfer",
               QV_KMU_NAME_LEN, rec->name);
        ret = qv_kmu_set_range(g_kmu.debug_copy, g_kmu.debug_size, (uint32_t)rec->start,
                               (uint32_t)rec->end, index);
    } else {
        // The end is the byte at offset + size; an offset + size past 2^64 is cut too.
        uint64_t last = ent->offset + ent->size;
        if (last < ent->offset)
            last = UINT64_MAX;
        ret = qv_kmu_set_range(g_kmu.map, QV_KMU_MAP_SIZE, ent->offset, last, index);
    }
    if (ret != 0)
        return -1;
    qf_log(QF_LOG_CI, "%s:[%d] %.*s_0x%llx--0x%llx -> 0x%llx--0x%llx\n",
           "qv_kmu_cmd_data_transfer", index, QV_KMU_NAME_LEN, rec->name,
           (unsigned long long)rec->start, (unsigned long long)rec->end,
           (unsigned long long)g_kmu.send_start, (unsigned long long)g_kmu.send_end);
    return qv_kmu_send_dump();
}

// "DxFeR" and the region index as a little-endian u32 right after the word.
static int qv_kmu_cmd_search_idx(const char *command)
{
    unsigned char raw[4];
    memcpy(raw, command + 5, sizeof(raw));
    uint32_t index = qf_util_get_le32(raw);
    if (index >= (uint32_t)g_kmu.count) {
        qf_log(QF_LOG_CE, "%s: Invalid packet: %d\n", "qv_kmu_cmd_search_idx", (int)index);
        return -1;
    }
    g_kmu.selected = (int)index;
    qf_log(QF_LOG_CI, "%s: dump index: %d\n", "qv_kmu_cmd_search_idx", (int)index);
    return qv_kmu_cmd_data_transfer();
}

static int qv_kmu_cmd_powerdown(const char *)
{
    if (g_kmu.version == 2)
        qv_kmu_release_debug_copy();
    free(g_kmu.xfer);
    g_kmu.xfer = NULL;
    return 1;
}

// The tool's commands, compared in this order over the length of the word.
struct qv_kmu_cmd {
    const char *word;
    int (*run)(const char *command);  // NULL: accepted, nothing done
};

static const struct qv_kmu_cmd qv_kmu_cmds[] = {
    {"PrEaMbLe", qv_kmu_cmd_preamble},
    {"PrObE", qv_kmu_cmd_probe},
    {"DxFeR", qv_kmu_cmd_search_idx},
    {"AcKnOwLeDgMeNt", NULL},
    {"PoStAmBlE", NULL},
    {"PwRbT", qv_kmu_cmd_powerdown},
};

int qv_kmu_handle_cmd(const char *command)
{
    if (command == NULL) {
        qf_log(QF_LOG_CE, "%s: Err: buf is NULL\n", "qv_kmu_handle_cmd");
        return -1;
    }
    int shown = (int)strnlen(command, QV_KMU_CMD_SIZE);
    qf_log(QF_LOG_CI, "%s: %.*s\n", "qv_kmu_handle_cmd", shown, command);
    for (size_t i = 0; i < sizeof(qv_kmu_cmds) / sizeof(qv_kmu_cmds[0]); i++) {
        const struct qv_kmu_cmd *cmd = &qv_kmu_cmds[i];
        if (strncmp(command, cmd->word, strlen(cmd->word)) != 0)
            continue;
        int ret = cmd->run != NULL ? cmd->run(command) : 0;
        qf_log(QF_LOG_CI, "%s: %.*s finish\n", "qv_kmu_handle_cmd", shown, command);
        return ret;
    }
    qf_log(QF_LOG_CE, "%s: Unknown cmd\n", "qv_kmu_handle_cmd");
    return -1;
}
