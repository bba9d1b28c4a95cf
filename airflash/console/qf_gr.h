// Graphics start-up: minui's start-up sequence with the watch-position rotation.
#pragma once

#include <platform/minui.h>

// C++ linkage, as minui's own interface: gr_init is overloaded.

// Starts the first backend of backends[count] that yields a drawing surface:
// 0, or -1 when none does.
int gr_init(const int *backends, int count);
// The watch's list: DRM, then the frame-buffer device (then this host's memory
// backend). 0 when a display runs, -1 otherwise.
int gr_init(void);
