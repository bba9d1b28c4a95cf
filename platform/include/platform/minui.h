// The recovery graphics layer of the watch (minui-shaped).
//
// One drawing surface, chosen at start-up among the display backends (DRM through
// libdrm with two dumb buffers and page flips, the frame-buffer device, or on this
// host a memory backend that writes every flipped frame as a PNG). Every drawing call
// is clipped to the drawable area and turned by the chosen rotation, so callers work
// in gr_fb_width() x gr_fb_height() coordinates whatever way round the panel is.
//
// The start-up sequence itself (pixel format, font, backend order, overscan,
// rotation) belongs to the program's gr_init(); this layer gives it the pieces.
//
// Resources are PNG files under /res/images (resolved under the emulated root):
// display surfaces are kept as RGBA, alpha surfaces (the font) as one byte a pixel.
// The font image holds 96 glyph cells a row, row 0 regular and row 1 bold; cells
// 0..94 are the characters 0x20..0x7E and cell 95 is drawn for every other byte.
//
// Not thread-safe: the program serialises every call.
#pragma once

#include <stdbool.h>

struct GRSurface {
    int width;
    int height;
    int row_bytes;
    int pixel_bytes;
    unsigned char *data;
    // Byte position of each channel inside a pixel (4-byte surfaces).
    unsigned char r_off, g_off, b_off, a_off;
};

struct GRFont {
    GRSurface *texture;  // alpha surface, 96 cells wide, 2 rows
    int char_width;
    int char_height;
};

enum GRRotation {
    ROTATION_NONE = 0,
    ROTATION_RIGHT = 1,  // 90 degrees clockwise
    ROTATION_DOWN = 2,   // 180 degrees
    ROTATION_LEFT = 3,   // 270 degrees clockwise
};

enum PixelFormat {
    PIXEL_FORMAT_UNKNOWN = 0,
    PIXEL_FORMAT_ABGR_8888,
    PIXEL_FORMAT_RGBX_8888,
    PIXEL_FORMAT_ARGB_8888,
    PIXEL_FORMAT_BGRA_8888,
    PIXEL_FORMAT_RGBA_8888,
};

enum GraphicsBackend {
    GRAPHICS_BACKEND_DRM = 0,
    GRAPHICS_BACKEND_FBDEV = 1,
    // This host's stand-in for the panel: starts only when the emulated root has the
    // frame directory MINUI_FRAME_DIR; every flipped frame is written there, soon
    // after gr_flip, as frame-NNNNNN.png (the last MINUI_FRAMES_KEPT are kept) and
    // latest.png.
    GRAPHICS_BACKEND_MEMORY = 2,
};

#define MINUI_FRAME_DIR "/tmp/screen"
#define MINUI_FRAMES_KEPT 200
#define MINUI_MEMORY_WIDTH 360
#define MINUI_MEMORY_HEIGHT 360
#define MINUI_FONT_CELLS 96

// ---- start-up pieces -------------------------------------------------------

struct minui_backend;

// Pixel format used by the next backend started; UNKNOWN leaves the backend's own.
void gr_set_pixel_format(PixelFormat format);
PixelFormat gr_pixel_format(void);

// NULL for a kind this platform does not know.
minui_backend *gr_backend_create(int kind);
// Starts the backend: its drawing surface, or NULL when the device is not usable.
GRSurface *gr_backend_init(minui_backend *backend);
void gr_backend_destroy(minui_backend *backend);
// Makes a started backend the display (takes ownership) with its drawing surface.
void gr_use_backend(minui_backend *backend, GRSurface *draw);

// Installs the system font (takes ownership of the texture; NULL removes it).
void gr_set_font(GRSurface *texture, int char_width, int char_height);
// Overscan: the drawable area shrinks by percent of the surface on every side.
void gr_set_overscan(int percent);
void gr_rotate(GRRotation rotation);
GRRotation gr_rotation(void);
// The current drawing surface (NULL without a display).
GRSurface *gr_draw_surface(void);
// Stops the display and drops the font; drawing becomes a no-op until a new start.
void gr_exit(void);

// ---- drawing ---------------------------------------------------------------

int gr_fb_width(void);
int gr_fb_height(void);
const GRFont *gr_sys_font(void);
// Character size of the font; 0, or -1 without a font.
int gr_font_size(const GRFont *font, int *x, int *y);
unsigned int gr_get_width(const GRSurface *surface);
unsigned int gr_get_height(const GRSurface *surface);

void gr_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
// Clears the whole drawing surface to black.
void gr_clear(void);
// Fills [x1, x2) x [y1, y2) with the current colour (blended by its alpha).
void gr_fill(int x1, int y1, int x2, int y2);
// Copies w x h pixels of source from (sx, sy) to (dx, dy); no blending.
void gr_blit(const GRSurface *source, int sx, int sy, int w, int h, int dx, int dy);
// Draws text with its top-left corner at (x, y) in the current colour.
void gr_text(const GRFont *font, int x, int y, const char *s, bool bold);
// Shows the drawing surface.
void gr_flip(void);
// Waits until every frame flipped so far is shown (the memory display writes its
// frame files on a thread of its own).
void gr_flip_wait(void);

// ---- resources -------------------------------------------------------------

// Loads /res/images/<name>.png as an RGBA surface into *out; 0, or a negative code.
int res_create_display_surface(const char *name, GRSurface **out);
// Loads /res/images/<name>.png as a one-byte-a-pixel grey surface into *out.
int res_create_alpha_surface(const char *name, GRSurface **out);
void res_free_surface(GRSurface *surface);
