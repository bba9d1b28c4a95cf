// The 1024-byte download commands on an emulated watch, on the direct path (no
// pipelines): a run of commands and, behind them, what the tool sends on the
// connection (data packets, a PIT). Parts of images go down the image writer into
// the emulated eMMC.
//
// Input: byte 0 = number of commands (low 3 bits, plus one); then per command 40 bytes,
// its id, sub and data[0..7] as little-endian words (the rest of the 1024 bytes is
// zero); the remaining bytes are the connection's stream.
#include "fuzz_root.h"

#include "qf_flash.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include <string.h>

#define WORDS_SIZE 40

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_watch("fuzz_command");
    return 0;
}

static void end_of_connection(void)
{
    qf_xmit_reset();
    qf_flash_reset();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t count = (size_t)(data[0] & 7) + 1;
    if (size < 1 + count * WORDS_SIZE)
        return 0;
    const uint8_t *stream = data + 1 + count * WORDS_SIZE;
    struct fuzz_tool tool;
    fuzz_tool_start(&tool, stream, size - 1 - count * WORDS_SIZE);

    struct qf_tarq_session *s = qf_tarq_get_session();
    s->fallback_mode = 1;
    static char cmd[QF_TARQ_CMD_SIZE];
    for (size_t i = 0; i < count; i++) {
        memset(cmd, 0, sizeof(cmd));
        memcpy(cmd, data + 1 + i * WORDS_SIZE, WORDS_SIZE);
        if (qf_tarq_handle_cmd(cmd) != 0)
            break;
    }
    end_of_connection();
    fuzz_tool_stop(&tool);
    return 0;
}
