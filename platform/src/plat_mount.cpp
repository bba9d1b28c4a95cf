// Unmounting under the emulated root.
#include "platform/plat_mount.h"
#include "platform/plat_path.h"

#include <errno.h>
#include <sys/mount.h>

int plat_umount(const char *path)
{
    char host[PLAT_PATH_MAX];
    // plat_path takes a relative mount point as relative to the watch's "/".
    if (plat_path(path, host, sizeof(host)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return umount(host);
}
