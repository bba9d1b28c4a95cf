// Resource images of the graphics layer: PNG files under /res/images decoded with
// libpng into RGBA display surfaces or one-byte grey (alpha) surfaces.
#include "platform/minui.h"
#include "platform/plat_path.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RES_IMAGE_DIR "/res/images/"

// Decodes /res/images/<name>.png in the given libpng format (pixel_bytes a pixel).
static int load_png(const char *name, png_uint_32 format, int pixel_bytes, GRSurface **out)
{
    if (out == NULL)
        return -1;
    *out = NULL;
    if (name == NULL || strchr(name, '/') != NULL)
        return -1;
    char fixed[256];
    char path[PLAT_PATH_MAX];
    int n = snprintf(fixed, sizeof(fixed), RES_IMAGE_DIR "%s.png", name);
    if (n < 0 || (size_t)n >= sizeof(fixed) || plat_path(fixed, path, sizeof(path)) != 0)
        return -1;

    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path))
        return -2;  // missing, unreadable or not a PNG
    image.format = format;
    if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
        png_image_free(&image);
        return -3;
    }
    GRSurface *s = (GRSurface *)calloc(1, sizeof(*s));
    size_t row_bytes = (size_t)image.width * (size_t)pixel_bytes;
    unsigned char *data = (unsigned char *)malloc(row_bytes * image.height);
    if (s == NULL || data == NULL) {
        png_image_free(&image);
        free(s);
        free(data);
        return -4;
    }
    if (!png_image_finish_read(&image, NULL, data, (png_int_32)row_bytes, NULL)) {
        png_image_free(&image);
        free(s);
        free(data);
        return -5;
    }
    s->width = (int)image.width;
    s->height = (int)image.height;
    s->row_bytes = (int)row_bytes;
    s->pixel_bytes = pixel_bytes;
    s->data = data;
    s->r_off = 0, s->g_off = 1, s->b_off = 2, s->a_off = 3;
    *out = s;
    return 0;
}

int res_create_display_surface(const char *name, GRSurface **out)
{
    return load_png(name, PNG_FORMAT_RGBA, 4, out);
}

int res_create_alpha_surface(const char *name, GRSurface **out)
{
    return load_png(name, PNG_FORMAT_GRAY, 1, out);
}

void res_free_surface(GRSurface *surface)
{
    if (surface == NULL)
        return;
    free(surface->data);
    free(surface);
}
