// Memory display backend of this host: one drawing surface of the emulated round
// screen, written as a PNG for every flip under the emulated root's frame directory
// (frame-NNNNNN.png, the last MINUI_FRAMES_KEPT of them, and latest.png, replaced
// atomically), so a person or a test can look at the watch's screen.
//
// A flip only copies the surface into a ring of MEMORY_QUEUE frames; an encoder
// thread writes them in order, so the drawing thread does not pay for the PNG
// encoding. A flip waits only while the ring is full; gr_flip_wait (and the end of
// the process or of the backend) waits until every flipped frame is written.
#include "minui_backend.h"
#include "platform/plat_path.h"

#include <dirent.h>
#include <png.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MEMORY_QUEUE 8

struct memory_backend {
    minui_backend base;
    GRSurface surface;
    unsigned char *rgb;  // width x height x 3, the frame as written; encoder only
    unsigned frame;      // number of the next frame file; encoder only
    char dir[PLAT_PATH_MAX];
    size_t frame_bytes;  // row_bytes x height, one frame of the ring
    unsigned char *ring; // MEMORY_QUEUE x frame_bytes
    pthread_mutex_t lock;
    pthread_cond_t queued;   // a frame was flipped, or stop
    pthread_cond_t written;  // a frame was written
    unsigned long flipped;   // frames put in the ring; under lock
    unsigned long encoded;   // frames written; under lock, flipped - encoded <= MEMORY_QUEUE
    int stop;
    int has_encoder;         // the encoder thread runs; else flips write at once
    pthread_t encoder;
};

// The backend whose queued frames the end of the process waits for.
static memory_backend *g_memory_live;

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

static int write_png(memory_backend *m, const char *path);

// The frame files of one frame held in the ring (or the surface itself).
static void memory_write_frame(memory_backend *m, const unsigned char *pixels)
{
    const GRSurface *s = &m->surface;
    for (int y = 0; y < s->height; y++) {
        const unsigned char *p = pixels + (size_t)y * (size_t)s->row_bytes;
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
}

static void *memory_encode(void *arg)
{
    memory_backend *m = (memory_backend *)arg;
    pthread_mutex_lock(&m->lock);
    for (;;) {
        while (m->encoded == m->flipped && !m->stop)
            pthread_cond_wait(&m->queued, &m->lock);
        if (m->encoded == m->flipped)
            break;  // stopped, and every frame is written
        const unsigned char *pixels = m->ring + (m->encoded % MEMORY_QUEUE) * m->frame_bytes;
        pthread_mutex_unlock(&m->lock);
        memory_write_frame(m, pixels);  // flips do not touch this frame of the ring
        pthread_mutex_lock(&m->lock);
        m->encoded++;
        pthread_cond_broadcast(&m->written);
    }
    pthread_mutex_unlock(&m->lock);
    return NULL;
}

static void memory_wait_written(memory_backend *m)
{
    if (!m->has_encoder)
        return;
    pthread_mutex_lock(&m->lock);
    unsigned long target = m->flipped;
    while (m->encoded < target)
        pthread_cond_wait(&m->written, &m->lock);
    pthread_mutex_unlock(&m->lock);
}

static void memory_wait_at_exit(void)
{
    if (g_memory_live != NULL)
        memory_wait_written(g_memory_live);
}

// Without a ring or a thread the backend still works: every flip then writes at once.
static void memory_start_encoder(memory_backend *m)
{
    static int exit_hook;
    if (m->ring == NULL)
        return;
    // With default attributes these initialisations cannot fail.
    pthread_mutex_init(&m->lock, NULL);
    pthread_cond_init(&m->queued, NULL);
    pthread_cond_init(&m->written, NULL);
    if (pthread_create(&m->encoder, NULL, memory_encode, m) != 0) {
        pthread_cond_destroy(&m->written);
        pthread_cond_destroy(&m->queued);
        pthread_mutex_destroy(&m->lock);
        return;
    }
    m->has_encoder = 1;
    pthread_setname_np(m->encoder, "minui_png");
    g_memory_live = m;
    if (!exit_hook && atexit(memory_wait_at_exit) == 0)
        exit_hook = 1;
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
    m->frame_bytes = (size_t)s->row_bytes * (size_t)s->height;
    m->ring = (unsigned char *)malloc(m->frame_bytes * MEMORY_QUEUE);
    remove_old_frames(m->dir);
    memory_start_encoder(m);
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
    if (!m->has_encoder) {
        memory_write_frame(m, m->surface.data);
        return &m->surface;
    }
    pthread_mutex_lock(&m->lock);
    while (m->flipped - m->encoded >= MEMORY_QUEUE)
        pthread_cond_wait(&m->written, &m->lock);
    memcpy(m->ring + (m->flipped % MEMORY_QUEUE) * m->frame_bytes, m->surface.data, m->frame_bytes);
    m->flipped++;
    pthread_cond_signal(&m->queued);
    pthread_mutex_unlock(&m->lock);
    return &m->surface;
}

static void memory_settle(minui_backend *self)
{
    memory_wait_written((memory_backend *)self);
}

static void memory_destroy(minui_backend *self)
{
    memory_backend *m = (memory_backend *)self;
    if (m->has_encoder) {
        pthread_mutex_lock(&m->lock);
        m->stop = 1;
        pthread_cond_signal(&m->queued);
        pthread_mutex_unlock(&m->lock);
        pthread_join(m->encoder, NULL);  // writes every queued frame first
        pthread_cond_destroy(&m->queued);
        pthread_cond_destroy(&m->written);
        pthread_mutex_destroy(&m->lock);
    }
    if (g_memory_live == m)
        g_memory_live = NULL;
    free(m->ring);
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
    m->base.settle = memory_settle;
    m->base.destroy = memory_destroy;
    return &m->base;
}
