// airflash: the flashing service, started by the recovery environment's parent.
#include "qf_core.h"

#include <platform/plat_path.h>

int main(int argc, char **argv)
{
    // On this host every fixed path lives under the emulated root: without it the
    // service would reach the machine's own devices, so it refuses to start.
    if (plat_require_root("airflash") != 0)
        return 1;
    return qf_core_main(argc, argv);
}
