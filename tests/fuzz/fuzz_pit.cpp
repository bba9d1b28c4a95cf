// The PIT from the network, on an emulated watch: the tool's new table received with
// 101/0, 101/2 and 101/3 and checked against the loaded one before its signature is
// asked for; and the same bytes as a stored table, loaded at start-up and looked up
// by identifier and name. The watch's own table is put back after every input.
//
// Input: byte 0 = mode (bit 0: stored table instead of received one), the rest is the
// table.
#include "fuzz_root.h"

#include "qf_emmc.h"
#include "qf_pit.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"

#include <string.h>

static unsigned char g_own[PIT_TABLE_SIZE];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_watch("fuzz_pit");
    if (qf_emmc_read(g_own, PIT_SECTOR, sizeof(g_own)) != sizeof(g_own) || qf_pit_init() != 0)
        abort();
    return 0;
}

static int command(int32_t id, int32_t sub, int32_t d0)
{
    static char cmd[QF_TARQ_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    int32_t words[3] = {id, sub, d0};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            cmd[4 * w + b] = (char)((uint32_t)words[w] >> (8 * b));
    return qf_tarq_handle_cmd(cmd);
}

static void received_table(const uint8_t *table, size_t size)
{
    struct fuzz_tool tool;
    fuzz_tool_start(&tool, table, size);
    if (command(101, 0, 0) == 0 && command(101, 2, (int32_t)size) == 0)
        command(101, 3, 0);
    fuzz_tool_stop(&tool);
}

static void stored_table(const uint8_t *table, size_t size)
{
    static unsigned char t[PIT_TABLE_SIZE];
    memset(t, 0, sizeof(t));
    memcpy(t, table, size < sizeof(t) ? size : sizeof(t));
    if (qf_emmc_write(t, PIT_SECTOR, sizeof(t)) != sizeof(t))
        abort();
    if (qf_pit_init() != 0)
        return;
    for (int id = 0; id < 64; id++) {
        struct pit_entry *e = qf_pit_get_entry(id);
        if (e != NULL) {
            char name[PIT_TEXT_LEN + 1] = {0};
            memcpy(name, e->name, qf_pit_text_len(e->name));
            qf_pit_get_entry_by_name(name);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        stored_table(data + 1, size - 1);
    else
        received_table(data + 1, size - 1);
    if (qf_emmc_write(g_own, PIT_SECTOR, sizeof(g_own)) != sizeof(g_own) || qf_pit_init() != 0)
        abort();
    return 0;
}
