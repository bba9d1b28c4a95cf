// The graphics layer's state and its drawing calls: one display, one drawing
// surface, the system font, the current colour, rotation and overscan. Every call
// maps logical coordinates through the rotation and drops pixels outside the
// drawable area, so no call writes outside the surface it draws on.
#include "platform/minui.h"
#include "minui_backend.h"

#include <stdlib.h>
#include <string.h>

static struct {
    minui_backend *backend;
    GRSurface *draw;
    GRFont font;
    int has_font;
    GRRotation rotation;
    int overscan_x, overscan_y;
    PixelFormat format;
    unsigned char r, g, b, a;
} g_gr = {NULL, NULL, {NULL, 0, 0}, 0, ROTATION_NONE, 0, 0, PIXEL_FORMAT_UNKNOWN, 255, 255, 255, 255};

void minui_set_layout(GRSurface *s, PixelFormat format)
{
    // Byte order in memory of each format's pixel.
    static const struct {
        PixelFormat format;
        unsigned char r, g, b, a;
    } layouts[] = {
        {PIXEL_FORMAT_ABGR_8888, 0, 1, 2, 3},  // R G B A
        {PIXEL_FORMAT_RGBX_8888, 0, 1, 2, 3},  // R G B X
        {PIXEL_FORMAT_ARGB_8888, 2, 1, 0, 3},  // B G R A
        {PIXEL_FORMAT_BGRA_8888, 2, 1, 0, 3},  // B G R A
        {PIXEL_FORMAT_RGBA_8888, 3, 2, 1, 0},  // A B G R
    };
    s->r_off = 2, s->g_off = 1, s->b_off = 0, s->a_off = 3;
    for (size_t i = 0; i < sizeof(layouts) / sizeof(layouts[0]); i++) {
        if (layouts[i].format == format) {
            s->r_off = layouts[i].r, s->g_off = layouts[i].g;
            s->b_off = layouts[i].b, s->a_off = layouts[i].a;
        }
    }
}

void gr_set_pixel_format(PixelFormat format) { g_gr.format = format; }
PixelFormat gr_pixel_format(void) { return g_gr.format; }

minui_backend *gr_backend_create(int kind)
{
    switch (kind) {
    case GRAPHICS_BACKEND_DRM: return minui_drm_create();
    case GRAPHICS_BACKEND_FBDEV: return minui_fbdev_create();
    case GRAPHICS_BACKEND_MEMORY: return minui_memory_create();
    default: return NULL;
    }
}

GRSurface *gr_backend_init(minui_backend *backend)
{
    return backend ? backend->init(backend) : NULL;
}

void gr_backend_destroy(minui_backend *backend)
{
    if (backend)
        backend->destroy(backend);
}

void gr_use_backend(minui_backend *backend, GRSurface *draw)
{
    if (g_gr.backend && g_gr.backend != backend)
        g_gr.backend->destroy(g_gr.backend);
    g_gr.backend = backend;
    g_gr.draw = draw;
    g_gr.overscan_x = g_gr.overscan_y = 0;
}

void gr_set_font(GRSurface *texture, int char_width, int char_height)
{
    if (g_gr.has_font && g_gr.font.texture != texture)
        res_free_surface(g_gr.font.texture);
    g_gr.font.texture = texture;
    g_gr.font.char_width = char_width;
    g_gr.font.char_height = char_height;
    g_gr.has_font = texture != NULL && char_width > 0 && char_height > 0;
}

void gr_set_overscan(int percent)
{
    if (g_gr.draw == NULL || percent < 0 || percent >= 50)
        return;
    g_gr.overscan_x = g_gr.draw->width * percent / 100;
    g_gr.overscan_y = g_gr.draw->height * percent / 100;
}

void gr_rotate(GRRotation rotation) { g_gr.rotation = rotation; }
GRRotation gr_rotation(void) { return g_gr.rotation; }
GRSurface *gr_draw_surface(void) { return g_gr.draw; }

void gr_exit(void)
{
    gr_use_backend(NULL, NULL);
    gr_set_font(NULL, 0, 0);
    g_gr.rotation = ROTATION_NONE;
    g_gr.format = PIXEL_FORMAT_UNKNOWN;
}

// Drawable size of the panel before rotation.
static int panel_width(void)
{
    return g_gr.draw ? g_gr.draw->width - 2 * g_gr.overscan_x : 0;
}

static int panel_height(void)
{
    return g_gr.draw ? g_gr.draw->height - 2 * g_gr.overscan_y : 0;
}

static int sideways(void)
{
    return g_gr.rotation == ROTATION_RIGHT || g_gr.rotation == ROTATION_LEFT;
}

int gr_fb_width(void) { return sideways() ? panel_height() : panel_width(); }
int gr_fb_height(void) { return sideways() ? panel_width() : panel_height(); }

// The pixel at logical (x, y), or NULL outside the drawable area.
static unsigned char *pixel_at(int x, int y)
{
    GRSurface *s = g_gr.draw;
    if (s == NULL || s->pixel_bytes != 4 || x < 0 || y < 0 || x >= gr_fb_width() || y >= gr_fb_height())
        return NULL;
    int pw = panel_width(), ph = panel_height();
    int px = x, py = y;
    switch (g_gr.rotation) {
    case ROTATION_RIGHT: px = pw - 1 - y, py = x; break;
    case ROTATION_DOWN: px = pw - 1 - x, py = ph - 1 - y; break;
    case ROTATION_LEFT: px = y, py = ph - 1 - x; break;
    default: break;
    }
    px += g_gr.overscan_x;
    py += g_gr.overscan_y;
    return s->data + (size_t)py * (size_t)s->row_bytes + (size_t)px * 4;
}

// The pixel after p (the one at logical (x, y)) along logical x: the next one in
// memory on an upright panel, else looked up again. Callers stay inside the span
// they clipped to the drawable area.
static unsigned char *next_along_x(unsigned char *p, int x, int y)
{
    return g_gr.rotation == ROTATION_NONE ? p + 4 : pixel_at(x + 1, y);
}

// Narrows [*lo, *hi) to the offsets i for which start + i lies in [0, limit).
static void clip_span(int *lo, int *hi, int start, int limit)
{
    if (*lo < -start)
        *lo = -start;
    if (*hi > limit - start)
        *hi = limit - start;
}

static unsigned char blend(unsigned char src, unsigned char dst, unsigned alpha)
{
    return (unsigned char)((src * alpha + dst * (255 - alpha) + 127) / 255);
}

// Paints the current colour over pixel p with coverage alpha (0..255).
static void paint(unsigned char *p, unsigned alpha)
{
    const GRSurface *s = g_gr.draw;
    alpha = alpha * g_gr.a / 255;
    if (alpha == 0)
        return;
    if (alpha == 255) {  // what the blend gives at full coverage, without the divisions
        p[s->r_off] = g_gr.r;
        p[s->g_off] = g_gr.g;
        p[s->b_off] = g_gr.b;
        p[s->a_off] = 255;
        return;
    }
    p[s->r_off] = blend(g_gr.r, p[s->r_off], alpha);
    p[s->g_off] = blend(g_gr.g, p[s->g_off], alpha);
    p[s->b_off] = blend(g_gr.b, p[s->b_off], alpha);
    p[s->a_off] = 255;
}

const GRFont *gr_sys_font(void) { return g_gr.has_font ? &g_gr.font : NULL; }

int gr_font_size(const GRFont *font, int *x, int *y)
{
    if (font == NULL)
        return -1;
    if (x)
        *x = font->char_width;
    if (y)
        *y = font->char_height;
    return 0;
}

unsigned int gr_get_width(const GRSurface *s) { return s ? (unsigned)s->width : 0; }
unsigned int gr_get_height(const GRSurface *s) { return s ? (unsigned)s->height : 0; }

void gr_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a)
{
    g_gr.r = r, g_gr.g = g, g_gr.b = b, g_gr.a = a;
}

void gr_clear(void)
{
    GRSurface *s = g_gr.draw;
    if (s && s->data)
        memset(s->data, 0, (size_t)s->row_bytes * (size_t)s->height);
}

static int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void gr_fill(int x1, int y1, int x2, int y2)
{
    x1 = clamp(x1, 0, gr_fb_width());
    x2 = clamp(x2, 0, gr_fb_width());
    y1 = clamp(y1, 0, gr_fb_height());
    y2 = clamp(y2, 0, gr_fb_height());
    for (int y = y1; y < y2; y++) {
        unsigned char *p = pixel_at(x1, y);
        for (int x = x1; x < x2 && p != NULL; x++) {
            paint(p, 255);
            p = next_along_x(p, x, y);
        }
    }
}

void gr_blit(const GRSurface *src, int sx, int sy, int w, int h, int dx, int dy)
{
    if (src == NULL || src->data == NULL || src->pixel_bytes != 4)
        return;
    // Only the part inside both the source and the drawable area is copied.
    int i0 = 0, i1 = w, j0 = 0, j1 = h;
    clip_span(&i0, &i1, sx, src->width);
    clip_span(&i0, &i1, dx, gr_fb_width());
    clip_span(&j0, &j1, sy, src->height);
    clip_span(&j0, &j1, dy, gr_fb_height());
    const GRSurface *d = g_gr.draw;
    for (int j = j0; j < j1; j++) {
        const unsigned char *q =
            src->data + (size_t)(sy + j) * (size_t)src->row_bytes + (size_t)(sx + i0) * 4;
        unsigned char *p = pixel_at(dx + i0, dy + j);
        for (int i = i0; i < i1 && p != NULL; i++, q += 4) {
            p[d->r_off] = q[src->r_off];
            p[d->g_off] = q[src->g_off];
            p[d->b_off] = q[src->b_off];
            p[d->a_off] = 255;
            p = next_along_x(p, dx + i, dy + j);
        }
    }
}

// Draws one glyph cell of the font texture at (x, y).
static void draw_glyph(const GRFont *font, int cell, int row, int x, int y)
{
    const GRSurface *t = font->texture;
    // Only the part of the cell inside both the texture and the drawable area.
    int i0 = 0, i1 = font->char_width, j0 = 0, j1 = font->char_height;
    clip_span(&i0, &i1, cell * font->char_width, t->width);
    clip_span(&i0, &i1, x, gr_fb_width());
    clip_span(&j0, &j1, row * font->char_height, t->height);
    clip_span(&j0, &j1, y, gr_fb_height());
    for (int j = j0; j < j1; j++) {
        const unsigned char *a = t->data + (size_t)(row * font->char_height + j) * (size_t)t->row_bytes +
                                 (size_t)(cell * font->char_width + i0);
        unsigned char *p = pixel_at(x + i0, y + j);
        for (int i = i0; i < i1 && p != NULL; i++, a++) {
            paint(p, *a);
            p = next_along_x(p, x + i, y + j);
        }
    }
}

void gr_text(const GRFont *font, int x, int y, const char *s, bool bold)
{
    if (font == NULL || font->texture == NULL || font->texture->pixel_bytes != 1 || s == NULL)
        return;
    int row = (bold && font->texture->height >= 2 * font->char_height) ? 1 : 0;
    for (; *s != '\0'; s++, x += font->char_width) {
        unsigned char c = (unsigned char)*s;
        int cell = (c >= 0x20 && c < 0x7F) ? c - 0x20 : MINUI_FONT_CELLS - 1;
        draw_glyph(font, cell, row, x, y);
    }
}

void gr_flip(void)
{
    if (g_gr.backend && g_gr.draw)
        g_gr.draw = g_gr.backend->flip(g_gr.backend);
}

void gr_flip_wait(void)
{
    if (g_gr.backend && g_gr.backend->settle)
        g_gr.backend->settle(g_gr.backend);
}
