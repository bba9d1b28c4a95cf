// Module loading of the emulated watch: a readable module file "loads", nothing more.
#include "platform/plat_module.h"

#include <errno.h>
#include <sys/stat.h>

int plat_finit_module(int fd, const char *params, int flags)
{
    (void)params;
    (void)flags;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}
