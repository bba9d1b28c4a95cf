// Inside the graphics layer: what a display backend provides, and the channel
// layouts shared by the backends.
#pragma once

#include "platform/minui.h"

struct minui_backend {
    // Starts the device: the first drawing surface, or NULL.
    GRSurface *(*init)(minui_backend *self);
    // Shows the drawing surface; returns the surface to draw the next frame on.
    GRSurface *(*flip)(minui_backend *self);
    // Waits until every flipped frame is shown; NULL for a device that shows it at
    // the flip.
    void (*settle)(minui_backend *self);
    // Stops the device and frees the backend itself.
    void (*destroy)(minui_backend *self);
};

minui_backend *minui_drm_create(void);
minui_backend *minui_fbdev_create(void);
minui_backend *minui_memory_create(void);

// Sets the channel positions of a 4-byte surface for a pixel format; UNKNOWN gives
// the order of a little-endian XRGB word (blue, green, red, unused).
void minui_set_layout(GRSurface *surface, PixelFormat format);
