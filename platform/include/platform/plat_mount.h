// Unmounting the watch's file systems.
//
// On the watch the recovery environment runs from "/", so the relative mount points
// the service names ("cache", "efs") are the watch's own. On this host they resolve
// under the emulated root like every fixed path, so nothing the machine itself has
// mounted is ever touched.
#pragma once

// Unmounts the mount point `path` ("cache", or an absolute watch path); the result of
// umount(2): 0, or -1 with errno set (also when AIRFLASH_ROOT is unset).
int plat_umount(const char *path);
