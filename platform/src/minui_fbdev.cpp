// Frame-buffer display backend: draws into memory and copies the frame into the
// mapped frame-buffer device at every flip.
#include "minui_backend.h"
#include "platform/plat_path.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#define FB_DEVICE "/dev/graphics/fb0"

struct fbdev_backend {
    minui_backend base;
    int fd;
    unsigned char *map;
    size_t map_size;
    int line_length;
    GRSurface surface;
};

static void fbdev_close(fbdev_backend *f)
{
    if (f->map)
        munmap(f->map, f->map_size);
    f->map = NULL;
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    free(f->surface.data);
    f->surface.data = NULL;
}

static GRSurface *fbdev_init(minui_backend *self)
{
    fbdev_backend *f = (fbdev_backend *)self;
    char path[PLAT_PATH_MAX];
    if (plat_path(FB_DEVICE, path, sizeof(path)) != 0)
        return NULL;
    f->fd = open(path, O_RDWR | O_CLOEXEC);
    if (f->fd < 0)
        return NULL;
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    if (ioctl(f->fd, FBIOGET_FSCREENINFO, &fix) != 0 || ioctl(f->fd, FBIOGET_VSCREENINFO, &var) != 0 ||
        var.bits_per_pixel != 32 || var.xres == 0 || var.yres == 0 ||
        (size_t)fix.line_length * var.yres > fix.smem_len || fix.line_length < var.xres * 4) {
        fbdev_close(f);
        return NULL;
    }
    void *map = mmap(NULL, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
    if (map == MAP_FAILED) {
        fbdev_close(f);
        return NULL;
    }
    f->map = (unsigned char *)map;
    f->map_size = fix.smem_len;
    f->line_length = (int)fix.line_length;
    GRSurface *s = &f->surface;
    s->width = (int)var.xres;
    s->height = (int)var.yres;
    s->pixel_bytes = 4;
    s->row_bytes = s->width * 4;
    s->r_off = (unsigned char)(var.red.offset / 8);
    s->g_off = (unsigned char)(var.green.offset / 8);
    s->b_off = (unsigned char)(var.blue.offset / 8);
    s->a_off = (unsigned char)(6 - s->r_off - s->g_off - s->b_off);
    s->data = (unsigned char *)calloc((size_t)s->row_bytes, (size_t)s->height);
    if (s->data == NULL || s->a_off > 3) {
        fbdev_close(f);
        return NULL;
    }
    return s;
}

static GRSurface *fbdev_flip(minui_backend *self)
{
    fbdev_backend *f = (fbdev_backend *)self;
    const GRSurface *s = &f->surface;
    for (int y = 0; y < s->height; y++)
        memcpy(f->map + (size_t)y * (size_t)f->line_length, s->data + (size_t)y * (size_t)s->row_bytes,
               (size_t)s->row_bytes);
    return &f->surface;
}

static void fbdev_destroy(minui_backend *self)
{
    fbdev_backend *f = (fbdev_backend *)self;
    fbdev_close(f);
    free(f);
}

minui_backend *minui_fbdev_create(void)
{
    fbdev_backend *f = (fbdev_backend *)calloc(1, sizeof(*f));
    if (f == NULL)
        return NULL;
    f->fd = -1;
    f->base.init = fbdev_init;
    f->base.flip = fbdev_flip;
    f->base.destroy = fbdev_destroy;
    return &f->base;
}
