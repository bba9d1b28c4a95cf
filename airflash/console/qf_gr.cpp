// Graphics start-up. Owns the order of minui's start-up steps (pixel format, font,
// backend, overscan, first flips, rotation) and the watch's own step: a watch worn
// the other way round (ro.boot.watchpos = 1) turns the whole picture by 180 degrees.
#include "qf_gr.h"

#include <platform/plat_props.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static PixelFormat qf_gr_pixel_format(void)
{
    static const struct {
        const char *name;
        PixelFormat format;
    } formats[] = {
        {"ABGR_8888", PIXEL_FORMAT_ABGR_8888}, {"RGBX_8888", PIXEL_FORMAT_RGBX_8888},
        {"ARGB_8888", PIXEL_FORMAT_ARGB_8888}, {"BGRA_8888", PIXEL_FORMAT_BGRA_8888},
        {"RGBA_8888", PIXEL_FORMAT_RGBA_8888},
    };
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.minui.pixel_format", value, "");
    for (size_t i = 0; i < sizeof(formats) / sizeof(formats[0]); i++) {
        if (strcmp(value, formats[i].name) == 0)
            return formats[i].format;
    }
    return PIXEL_FORMAT_UNKNOWN;
}

static GRRotation qf_gr_default_rotation(void)
{
    static const struct {
        const char *name;
        GRRotation rotation;
    } rotations[] = {
        {"ROTATION_RIGHT", ROTATION_RIGHT},
        {"ROTATION_DOWN", ROTATION_DOWN},
        {"ROTATION_LEFT", ROTATION_LEFT},
    };
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.minui.default_rotation", value, "ROTATION_NONE");
    for (size_t i = 0; i < sizeof(rotations) / sizeof(rotations[0]); i++) {
        if (strcmp(value, rotations[i].name) == 0)
            return rotations[i].rotation;
    }
    return ROTATION_NONE;
}

static void qf_gr_init_font(void)
{
    GRSurface *font = NULL;
    int ret = res_create_alpha_surface("font", &font);
    if (ret != 0) {
        printf("Failed to init font: %d, continuing graphic backend initialization without font file\n", ret);
        return;
    }
    gr_set_font(font, font->width / MINUI_FONT_CELLS, font->height / 2);
}

// The first backend of the list that yields a drawing surface becomes the display.
static int qf_gr_start_backend(const int *backends, int count)
{
    for (int i = 0; i < count; i++) {
        minui_backend *backend = gr_backend_create(backends[i]);
        if (backend == NULL) {
            printf("gr_init: minui_backend %d is a nullptr\n", backends[i]);
            continue;
        }
        GRSurface *draw = gr_backend_init(backend);
        if (draw != NULL) {
            gr_use_backend(backend, draw);
            return 0;
        }
        gr_backend_destroy(backend);
    }
    return -1;
}

int gr_init(const int *backends, int count)
{
    char value[PROPERTY_VALUE_MAX];
    char offset[PROPERTY_VALUE_MAX];

    gr_set_pixel_format(qf_gr_pixel_format());
    qf_gr_init_font();
    if (qf_gr_start_backend(backends, count) != 0)
        return -1;

    property_get("ro.minui.overscan_percent", value, "0");
    gr_set_overscan(atoi(value));

    gr_flip();
    gr_flip();
    if (gr_draw_surface() == NULL) {
        printf("gr_init: gr_draw becomes nullptr after gr_flip\n");
        return -1;
    }

    gr_rotate(qf_gr_default_rotation());
    property_get("ro.boot.watchpos", value, "-1");
    property_get("ro.boot.watchpos.param.offset", offset, "-1");
    printf("gr_init: watchposValue : %s\n", value);
    printf("gr_init: watchposOffset : %s\n", offset);
    if (atoi(value) == 1)
        gr_rotate(ROTATION_DOWN);

    if (gr_draw_surface()->pixel_bytes != 4)
        printf("gr_init: Only 4-byte pixel formats supported\n");
    fflush(stdout);
    return 0;
}

int gr_init(void)
{
    static const int backends[] = {GRAPHICS_BACKEND_DRM, GRAPHICS_BACKEND_FBDEV, GRAPHICS_BACKEND_MEMORY};
    return gr_init(backends, (int)(sizeof(backends) / sizeof(backends[0])));
}
