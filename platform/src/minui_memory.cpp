// Memory display backend of this host: one drawing surface of the emulated round
// screen, written as a PNG at every flip under the emulated root's frame directory
// (frame-NNNNNN.png, the last MINUI_FRAMES_KEPT of them, and latest.png, replaced
// atomically), so a person or a test can look at the watch's screen.
#include "minui_backend.h"
#include "platform/plat_path.h"

#include <dirent.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct memory_backend {
    minui_backend base;
    GRSurface surface;
    unsigned char *rgb;  // width x height x 3, the frame as written
    unsigned frame;      // number of the next frame file
    char dir[PLAT_PATH_MAX];
};

// Frames of an earlier run would break the bound: remove them at start.
static void remove_old_frames(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == NULL)
        return;
    struct dirent *e;
    char path[PLAT_PATH_MAX + 300];
    while ((e = readdir(d)) != NULL) {
        size_t n = strlen(e->d_name);
        if (strncmp(e->d_name, "frame-", 6) == 0 && n > 10 && strcmp(e->d_name + n - 4, ".png") == 0) {
            snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
            unlink(path);
        }
    }
    closedir(d);
}

static GRSurface *memory_init(minui_backend *self)
{
    memory_backend *m = (memory_backend *)self;
    struct stat st;
    if (plat_path(MINUI_FRAME_DIR, m->dir, sizeof(m->dir)) != 0 || stat(m->dir, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return NULL;
    GRSurface *s = &m->surface;
    s->width = MINUI_MEMORY_WIDTH;
    s->height = MINUI_MEMORY_HEIGHT;
    s->pixel_bytes = 4;
    s->row_bytes = s->width * 4;
    minui_set_layout(s, gr_pixel_format());
    s->data = (unsigned char *)calloc((size_t)s->row_bytes, (size_t)s->height);
    m->rgb = (unsigned char *)malloc((size_t)s->width * (size_t)s->height * 3);
    if (s->data == NULL || m->rgb == NULL) {
        free(s->data);
        free(m->rgb);
        s->data = NULL;
        m->rgb = NULL;
        return NULL;
    }
    remove_old_frames(m->dir);
    return s;
}

static int write_png(memory_backend *m, const char *path)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)m->surface.width;
    image.height = (png_uint_32)m->surface.height;
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;
    int ok = png_image_write_to_file(&image, path, 0, m->rgb, m->surface.width * 3, NULL);
    png_image_free(&image);
    return ok ? 0 : -1;
}

static GRSurface *memory_flip(minui_backend *self)
{
    memory_backend *m = (memory_backend *)self;
    const GRSurface *s = &m->surface;
    for (int y = 0; y < s->height; y++) {
        const unsigned char *p = s->data + (size_t)y * (size_t)s->row_bytes;
        unsigned char *q = m->rgb + (size_t)y * (size_t)s->width * 3;
        for (int x = 0; x < s->width; x++, p += 4, q += 3) {
            q[0] = p[s->r_off];
            q[1] = p[s->g_off];
            q[2] = p[s->b_off];
        }
    }
    char frame[PLAT_PATH_MAX + 32];
    char path[PLAT_PATH_MAX + 32];
    char tmp[PLAT_PATH_MAX + 32];
    snprintf(frame, sizeof(frame), "%s/frame-%06u.png", m->dir, m->frame);
    int written = write_png(m, frame);
    if (m->frame >= MINUI_FRAMES_KEPT) {
        snprintf(path, sizeof(path), "%s/frame-%06u.png", m->dir, m->frame - MINUI_FRAMES_KEPT);
        unlink(path);
    }
    m->frame++;
    snprintf(path, sizeof(path), "%s/latest.png", m->dir);
    // latest.png is the frame just written, under a second name: one encoding a flip.
    snprintf(tmp, sizeof(tmp), "%s/.latest.png", m->dir);
    unlink(tmp);
    if (written == 0 && link(frame, tmp) == 0)
        rename(tmp, path);
    else if (write_png(m, tmp) == 0)
        rename(tmp, path);
    return &m->surface;
}

static void memory_destroy(minui_backend *self)
{
    memory_backend *m = (memory_backend *)self;
    free(m->surface.data);
    free(m->rgb);
    free(m);
}

minui_backend *minui_memory_create(void)
{
    memory_backend *m = (memory_backend *)calloc(1, sizeof(*m));
    if (m == NULL)
        return NULL;
    m->base.init = memory_init;
    m->base.flip = memory_flip;
    m->base.destroy = memory_destroy;
    return &m->base;
}
