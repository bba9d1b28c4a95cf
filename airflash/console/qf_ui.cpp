// The screen. Owns the screen model (mode image, four title lines, the ten-line log
// ring, the progress bar) and its mutex; every change redraws the whole model and
// flips, under the mutex, so any thread may change the screen.
#include "qf_ui.h"

#include "qf_gr.h"
#include "qf_log.h"

#include <pthread.h>
#include <string.h>

#define QF_UI_TITLES 4
#define QF_UI_LOG_LINES 10
#define QF_UI_TEXT_MAX 29  // characters a screen line keeps

struct qf_ui_ctx {
    GRSurface *image;
    int image_width;
    int image_height;
    char title[QF_UI_TITLES][QF_UI_TEXT_MAX + 1];
    char log[QF_UI_LOG_LINES][QF_UI_TEXT_MAX + 1];
    unsigned int log_colour[QF_UI_LOG_LINES];  // 0xRRGGBBAA
    int bar_visible;
    int bar_x0, bar_y, bar_x1;
    int text_x, text_y;
    float bar_step;     // pixels per percent
    float bar_height;
    int fill_width;
    unsigned int fill_colour;
    unsigned int frame_colour;
    int next_log;
};

static struct qf_ui_ctx g_ui;
static pthread_mutex_t g_ui_mutex = PTHREAD_MUTEX_INITIALIZER;

static void qf_ui_set_colour(unsigned int rgba)
{
    gr_color((unsigned char)(rgba >> 24), (unsigned char)(rgba >> 16), (unsigned char)(rgba >> 8),
             (unsigned char)rgba);
}

// Copies at most QF_UI_TEXT_MAX characters of text into line and terminates it.
static void qf_ui_copy_line(char *line, const char *text)
{
    memset(line, 0, QF_UI_TEXT_MAX + 1);
    if (text != NULL)
        strncpy(line, text, QF_UI_TEXT_MAX);
}

static void qf_ui_blit_image(void)
{
    if (g_ui.image == NULL)
        return;
    gr_blit(g_ui.image, 0, 0, g_ui.image_width, g_ui.image_height, (gr_fb_width() - g_ui.image_width) / 2,
            (gr_fb_height() - g_ui.image_height) / 2);
}

void qf_draw_backgrounds(void)
{
    int width = gr_fb_width();
    int height = gr_fb_height();
    const GRFont *font = gr_sys_font();
    int char_height = 0;
    gr_font_size(font, NULL, &char_height);

    gr_clear();
    gr_color(0, 0, 0, 255);
    gr_fill(0, 0, width, height);
    qf_ui_blit_image();

    int y = g_ui.text_y;
    for (int i = 0; i < QF_UI_TITLES; i++, y += char_height) {
        gr_color(255, 255, 0, 255);
        gr_text(font, g_ui.text_x, y, g_ui.title[i], false);
    }
    for (int i = 0; i < QF_UI_LOG_LINES; i++, y += char_height) {
        qf_ui_set_colour(g_ui.log_colour[i]);
        gr_text(font, g_ui.text_x, y, g_ui.log[i], false);
    }
    if (g_ui.bar_visible) {
        int bottom = (int)(g_ui.bar_height + (float)g_ui.bar_y);
        qf_ui_set_colour(g_ui.frame_colour);
        gr_fill(g_ui.bar_x0, g_ui.bar_y, g_ui.bar_x1, bottom);
        qf_ui_set_colour(g_ui.fill_colour);
        gr_fill(g_ui.bar_x0, g_ui.bar_y, g_ui.bar_x0 + g_ui.fill_width, bottom);
    }
}

// Ends a change of the model: redraw, show, release the mutex.
static void qf_ui_redraw_unlock(void)
{
    qf_draw_backgrounds();
    gr_flip();
    pthread_mutex_unlock(&g_ui_mutex);
}

int qf_ui_init(qf_op_mode mode)
{
    pthread_mutex_lock(&g_ui_mutex);
    int ret = gr_init();
    // The first title line starts at the upper-left point of the circle inscribed in
    // the screen (135 degrees).
    int r = gr_fb_width() / 2;
    g_ui.text_x = r + (int)((double)r * -0.7071064345681316);
    g_ui.text_y = r - (int)((double)r * 0.7071071278047935);
    pthread_mutex_unlock(&g_ui_mutex);
    if (ret < 0)
        qf_log(QF_LOG_CI, "%s: failed (%d)\n", "qf_ui_init", ret);

    if (mode == QF_OP_UPLOAD) {
        qf_ui_draw_image("qv_main");
    } else {
        qf_ui_progress_bar_init();
        qf_ui_draw_image("qf_main");
    }
    qf_log(QF_LOG_CI, "%s: done\n", "qf_ui_init");
    return ret;
}

int qf_ui_draw_image(const char *name)
{
    GRSurface *image = NULL;
    pthread_mutex_lock(&g_ui_mutex);
    int ret = res_create_display_surface(name, &image);
    if (ret >= 0 && image != NULL) {
        res_free_surface(g_ui.image);
        g_ui.image = image;
        g_ui.image_width = (int)gr_get_width(image);
        g_ui.image_height = (int)gr_get_height(image);
        qf_ui_blit_image();
        gr_flip();
    }
    pthread_mutex_unlock(&g_ui_mutex);
    if (ret < 0)
        qf_log(QF_LOG_CI, "%s: create display surface err %d\n", "qf_ui_draw_image", ret);
    return ret;
}

void qf_ui_progress_bar_init(void)
{
    pthread_mutex_lock(&g_ui_mutex);
    int width = gr_fb_width();
    int height = gr_fb_height();
    g_ui.bar_x0 = (int)(width * 0.2);
    g_ui.bar_x1 = (int)(width * 0.8);
    g_ui.bar_step = (float)(g_ui.bar_x1 - g_ui.bar_x0) / 100.0f;
    g_ui.bar_height = (float)(height * 0.03);
    g_ui.bar_y = (int)(height * 0.8);
    g_ui.fill_width = 0;
    g_ui.fill_colour = 0xFFFFFFFFu;
    g_ui.frame_colour = 0x00FFFFFFu;
    int x0 = g_ui.bar_x0, x1 = g_ui.bar_x1, y = g_ui.bar_y;
    double step = g_ui.bar_step, bar_height = g_ui.bar_height;
    pthread_mutex_unlock(&g_ui_mutex);
    qf_log(QF_LOG_CI, "%s: pbar (%d, %d) ~ (%d, %d), size: %f x %f\n", "qf_ui_progress_bar_init", x0, y, x1,
           y, step, bar_height);
}

void qf_ui_draw_progress_bar_head(void)
{
    pthread_mutex_lock(&g_ui_mutex);
    g_ui.bar_visible = 1;
    g_ui.fill_width = 0;
    qf_ui_redraw_unlock();
}

void qf_ui_draw_progress_bar_update(unsigned int percent)
{
    if (percent > 100)
        percent = 100;
    pthread_mutex_lock(&g_ui_mutex);
    g_ui.fill_width = (int)(unsigned int)((float)percent * g_ui.bar_step);
    qf_ui_redraw_unlock();
}

void qf_ui_draw_progress_bar_tail(void)
{
    pthread_mutex_lock(&g_ui_mutex);
    g_ui.fill_width = g_ui.bar_x1 - g_ui.bar_x0;
    qf_ui_redraw_unlock();
}

void qf_ui_log_clear(void)
{
    pthread_mutex_lock(&g_ui_mutex);
    memset(g_ui.log, 0, sizeof(g_ui.log));
    g_ui.next_log = 0;
    qf_ui_redraw_unlock();
}

void qf_ui_log_title(int index, const char *text)
{
    if (index < 0 || index >= QF_UI_TITLES)
        return;
    pthread_mutex_lock(&g_ui_mutex);
    qf_ui_copy_line(g_ui.title[index], text);
    qf_ui_redraw_unlock();
}

void qf_ui_log(const char *text, unsigned int colour)
{
    pthread_mutex_lock(&g_ui_mutex);
    // The ring wraps to the top: the 11th line overwrites line 0.
    if (g_ui.next_log < 1 || g_ui.next_log >= QF_UI_LOG_LINES)
        g_ui.next_log = 0;
    qf_ui_copy_line(g_ui.log[g_ui.next_log], text);
    g_ui.log_colour[g_ui.next_log] = colour;
    g_ui.next_log++;
    qf_ui_redraw_unlock();
}
