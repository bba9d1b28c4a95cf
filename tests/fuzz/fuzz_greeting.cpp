// Greetings before the command phase: the input is what the PC tool sends on a fresh
// connection, read greeting after greeting as the main loop does until one fails or
// starts the command phase. The service's answers are read and dropped.
#include "fuzz_root.h"

#include "qf_tarq.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_root("fuzz_greeting");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct fuzz_tool tool;
    fuzz_tool_start(&tool, data, size);
    for (int i = 0; i < 16; i++) {
        if (qf_init_handler_cmd(tool.sv[0]) != 0)
            break;
    }
    fuzz_tool_stop(&tool);
    return 0;
}
