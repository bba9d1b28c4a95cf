// The upload (dump) protocol's command frames as they come from the network: a 4-byte
// little-endian length and the command text, read into the 16-byte command buffer and
// handled as the main loop's upload state does, on an emulated watch whose dump table
// (version 2) serves memory regions and the copy of its debug partition. The commands
// run until one fails, the stream ends or the power-down command ends the session.
//
// Input: the bytes the tool sends on the connection.
#include "fuzz_root.h"

#include "qf_util.h"
#include "qv_kmu.h"

#include <string.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_watch("fuzz_upload");
    if (qv_kmu_init() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct fuzz_tool tool;
    fuzz_tool_start(&tool, data, size);
    static char cmd[QV_KMU_CMD_SIZE];
    int ret = 0;
    for (;;) {
        memset(cmd, 0, sizeof(cmd));
        int n = qv_util_sock_recv(cmd, qv_kmu_get_cmd_size());
        if (n < 0 || n > qv_kmu_get_cmd_size())
            break;
        ret = qv_kmu_handle_cmd(cmd);
        if (ret != 0)
            break;
    }
    fuzz_tool_stop(&tool);
    // The power-down command released the buffers; the service reboots after it, so the
    // next input meets a freshly started session.
    if (ret > 0) {
        qv_kmu_release();
        if (qv_kmu_init() != 0)
            abort();
    }
    return 0;
}
