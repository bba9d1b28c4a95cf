// Resolution of the watch's fixed paths under the emulated root.
#include "platform/plat_path.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *plat_root(void)
{
    const char *root = getenv("AIRFLASH_ROOT");
    if (root == NULL || root[0] == '\0')
        return NULL;
    return root;
}

int plat_path(const char *fixed, char *out, size_t cap)
{
    const char *root = plat_root();
    if (root == NULL || fixed == NULL || out == NULL || cap == 0)
        return -1;
    const char *sep = (fixed[0] == '/') ? "" : "/";
    int n = snprintf(out, cap, "%s%s%s", root, sep, fixed);
    if (n < 0 || (size_t)n >= cap) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int plat_require_root(const char *prog)
{
    if (plat_root() != NULL)
        return 0;
    fprintf(stderr,
            "%s: AIRFLASH_ROOT is not set; it must name the emulated watch's root "
            "(see tools/emulated-watch)\n",
            prog ? prog : "airflash");
    return -1;
}
