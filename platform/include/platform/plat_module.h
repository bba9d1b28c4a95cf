// Loading a kernel module.
//
// On the watch the Wi-Fi driver is loaded with finit_module(2). On this host the
// emulated watch has no driver to load and the machine's own kernel must never be
// changed, so the stand-in accepts any readable module file without loading it.
#pragma once

// finit_module(fd, params, flags): 0, or -1 with errno set (EBADF when fd is not a
// readable regular file).
int plat_finit_module(int fd, const char *params, int flags);
