// DRM display backend: the first connected connector in its preferred mode, two
// dumb buffers (drawn one, shown the other) exchanged by page flips.
#include "minui_backend.h"
#include "platform/plat_path.h"

#include <drm_fourcc.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#define DRM_CARD "/dev/dri/card0"

struct drm_buffer {
    uint32_t handle;
    uint32_t fb_id;
    uint64_t size;
    GRSurface surface;
};

struct drm_backend {
    minui_backend base;
    int fd;
    uint32_t crtc_id;
    uint32_t connector_id;
    drmModeModeInfo mode;
    drm_buffer buffers[2];
    int shown;           // index of the buffer on screen
    int flip_pending;
};

static uint32_t drm_format(PixelFormat format)
{
    switch (format) {
    case PIXEL_FORMAT_ABGR_8888: return DRM_FORMAT_ABGR8888;
    case PIXEL_FORMAT_RGBX_8888: return DRM_FORMAT_XBGR8888;
    case PIXEL_FORMAT_ARGB_8888: return DRM_FORMAT_ARGB8888;
    case PIXEL_FORMAT_BGRA_8888: return DRM_FORMAT_ARGB8888;
    case PIXEL_FORMAT_RGBA_8888: return DRM_FORMAT_RGBA8888;
    default: return DRM_FORMAT_XRGB8888;
    }
}

static void free_buffer(int fd, drm_buffer *b)
{
    if (b->surface.data && b->surface.data != MAP_FAILED)
        munmap(b->surface.data, b->size);
    b->surface.data = NULL;
    if (b->fb_id)
        drmModeRmFB(fd, b->fb_id);
    b->fb_id = 0;
    if (b->handle) {
        struct drm_mode_destroy_dumb destroy;
        memset(&destroy, 0, sizeof(destroy));
        destroy.handle = b->handle;
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    b->handle = 0;
}

static int create_buffer(drm_backend *d, drm_buffer *b)
{
    struct drm_mode_create_dumb create;
    memset(&create, 0, sizeof(create));
    create.width = d->mode.hdisplay;
    create.height = d->mode.vdisplay;
    create.bpp = 32;
    if (drmIoctl(d->fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0)
        return -1;
    b->handle = create.handle;
    b->size = create.size;
    uint32_t handles[4] = {create.handle, 0, 0, 0};
    uint32_t pitches[4] = {create.pitch, 0, 0, 0};
    uint32_t offsets[4] = {0, 0, 0, 0};
    if (drmModeAddFB2(d->fd, create.width, create.height, drm_format(gr_pixel_format()), handles,
                      pitches, offsets, &b->fb_id, 0) != 0)
        return -1;
    struct drm_mode_map_dumb map;
    memset(&map, 0, sizeof(map));
    map.handle = create.handle;
    if (drmIoctl(d->fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0)
        return -1;
    void *data = mmap(NULL, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, (off_t)map.offset);
    if (data == MAP_FAILED)
        return -1;
    GRSurface *s = &b->surface;
    s->data = (unsigned char *)data;
    s->width = create.width;
    s->height = create.height;
    s->row_bytes = (int)create.pitch;
    s->pixel_bytes = 4;
    minui_set_layout(s, gr_pixel_format());
    memset(s->data, 0, create.size);
    return 0;
}

// The CRTC the connector's encoder drives, or the first one it may drive.
static uint32_t find_crtc(int fd, const drmModeRes *res, const drmModeConnector *conn)
{
    drmModeEncoder *enc = conn->encoder_id ? drmModeGetEncoder(fd, conn->encoder_id) : NULL;
    if (enc) {
        uint32_t crtc = enc->crtc_id;
        drmModeFreeEncoder(enc);
        if (crtc)
            return crtc;
    }
    for (int i = 0; i < conn->count_encoders; i++) {
        enc = drmModeGetEncoder(fd, conn->encoders[i]);
        if (enc == NULL)
            continue;
        for (int c = 0; c < res->count_crtcs && c < 32; c++) {
            if (enc->possible_crtcs & (1u << c)) {
                drmModeFreeEncoder(enc);
                return res->crtcs[c];
            }
        }
        drmModeFreeEncoder(enc);
    }
    return 0;
}

static int pick_output(drm_backend *d)
{
    drmModeRes *res = drmModeGetResources(d->fd);
    if (res == NULL)
        return -1;
    int found = -1;
    for (int i = 0; i < res->count_connectors && found != 0; i++) {
        drmModeConnector *conn = drmModeGetConnector(d->fd, res->connectors[i]);
        if (conn == NULL)
            continue;
        if (conn->connection == DRM_MODE_CONNECTED && conn->count_modes > 0) {
            d->mode = conn->modes[0];
            for (int m = 0; m < conn->count_modes; m++) {
                if (conn->modes[m].type & DRM_MODE_TYPE_PREFERRED) {
                    d->mode = conn->modes[m];
                    break;
                }
            }
            d->crtc_id = find_crtc(d->fd, res, conn);
            d->connector_id = conn->connector_id;
            if (d->crtc_id)
                found = 0;
        }
        drmModeFreeConnector(conn);
    }
    drmModeFreeResources(res);
    return found;
}

static GRSurface *drm_init(minui_backend *self)
{
    drm_backend *d = (drm_backend *)self;
    char path[PLAT_PATH_MAX];
    uint64_t dumb = 0;
    if (plat_path(DRM_CARD, path, sizeof(path)) != 0)
        return NULL;
    d->fd = open(path, O_RDWR | O_CLOEXEC);
    if (d->fd < 0)
        return NULL;
    if (drmGetCap(d->fd, DRM_CAP_DUMB_BUFFER, &dumb) != 0 || dumb == 0 || pick_output(d) != 0 ||
        create_buffer(d, &d->buffers[0]) != 0 || create_buffer(d, &d->buffers[1]) != 0 ||
        drmModeSetCrtc(d->fd, d->crtc_id, d->buffers[0].fb_id, 0, 0, &d->connector_id, 1, &d->mode) != 0) {
        free_buffer(d->fd, &d->buffers[0]);
        free_buffer(d->fd, &d->buffers[1]);
        close(d->fd);
        d->fd = -1;
        return NULL;
    }
    d->shown = 0;
    return &d->buffers[1].surface;
}

static void flip_done(int, unsigned int, unsigned int, unsigned int, void *data)
{
    *(int *)data = 0;
}

// Waits for the page flip asked before, so its buffer may be drawn on again.
static void wait_flip(drm_backend *d)
{
    drmEventContext ev;
    memset(&ev, 0, sizeof(ev));
    ev.version = 2;
    ev.page_flip_handler = flip_done;
    while (d->flip_pending) {
        struct pollfd pfd = {d->fd, POLLIN, 0};
        int r = poll(&pfd, 1, 1000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || drmHandleEvent(d->fd, &ev) != 0) {
            d->flip_pending = 0;  // no event will come: go on
            break;
        }
    }
}

static GRSurface *drm_flip(minui_backend *self)
{
    drm_backend *d = (drm_backend *)self;
    int draw = 1 - d->shown;
    wait_flip(d);
    d->flip_pending = 1;
    if (drmModePageFlip(d->fd, d->crtc_id, d->buffers[draw].fb_id, DRM_MODE_PAGE_FLIP_EVENT,
                        &d->flip_pending) != 0) {
        d->flip_pending = 0;
        drmModeSetCrtc(d->fd, d->crtc_id, d->buffers[draw].fb_id, 0, 0, &d->connector_id, 1, &d->mode);
    }
    d->shown = draw;
    wait_flip(d);
    return &d->buffers[1 - d->shown].surface;
}

static void drm_destroy(minui_backend *self)
{
    drm_backend *d = (drm_backend *)self;
    if (d->fd >= 0) {
        wait_flip(d);
        free_buffer(d->fd, &d->buffers[0]);
        free_buffer(d->fd, &d->buffers[1]);
        close(d->fd);
    }
    free(d);
}

minui_backend *minui_drm_create(void)
{
    drm_backend *d = (drm_backend *)calloc(1, sizeof(*d));
    if (d == NULL)
        return NULL;
    d->fd = -1;
    d->base.init = drm_init;
    d->base.flip = drm_flip;
    d->base.destroy = drm_destroy;
    return &d->base;
}
