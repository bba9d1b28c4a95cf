// The graphics layer on the memory display: clipping of every drawing call, the
// fallback glyph, and the bounded frame files.
#include <platform/minui.h>

#include "../airflash/screen_root.h"

#include <dirent.h>

namespace {

class Minui : public ScreenRoot {
protected:
    void SetUp() override
    {
        ScreenRoot::SetUp();
        minui_backend *b = gr_backend_create(GRAPHICS_BACKEND_MEMORY);
        ASSERT_NE(nullptr, b);
        GRSurface *draw = gr_backend_init(b);
        ASSERT_NE(nullptr, draw);
        gr_use_backend(b, draw);
        GRSurface *font = NULL;
        ASSERT_EQ(0, res_create_alpha_surface("font", &font));
        gr_set_font(font, font->width / MINUI_FONT_CELLS, font->height / 2);
    }
    void TearDown() override
    {
        gr_exit();
        ScreenRoot::TearDown();
    }
};

// Lit pixels of the frame in [x0, x1) x [y0, y1).
int lit(const frame &f, int x0, int y0, int x1, int y1)
{
    return (x1 - x0) * (y1 - y0) - f.count(0, x0, y0, x1, y1);
}

TEST_F(Minui, DrawingIsClippedAtEveryEdge)
{
    GRSurface *image = NULL;
    ASSERT_EQ(0, res_create_display_surface("qf_main", &image));
    gr_clear();
    gr_blit(image, 0, 0, 360, 360, 300, -300);            // only its bottom-left corner shows
    gr_blit(image, 350, 350, 100, 100, 0, 0);             // source rectangle past its edge
    gr_color(255, 255, 255, 255);
    gr_text(gr_sys_font(), 355, 200, "MMMM", false);       // runs off the right edge
    gr_text(gr_sys_font(), -20, -8, "MMMM", true);        // starts above and left
    gr_fill(-10, 340, 5, 400);
    gr_flip();
    frame f = latest();
    EXPECT_GT(lit(f, 300, 0, 360, 60), 0);
    EXPECT_EQ(0, lit(f, 10, 10, 20, 20));                 // nothing of the past-the-edge source
    EXPECT_GT(lit(f, 355, 200, 360, 216), 0);
    EXPECT_EQ(5 * 20, f.count(0xFFFFFF, 0, 340, 5, 360));
    res_free_surface(image);
}

TEST_F(Minui, BytesOutsidePrintableAsciiDrawTheFallbackGlyph)
{
    const char *texts[] = {"\x7f", "\x01", "\xc3\xa9", "\xff"};
    gr_color(255, 255, 255, 255);
    gr_clear();
    gr_text(gr_sys_font(), 0, 0, texts[0], false);
    gr_flip();
    frame expected = latest();
    ASSERT_GT(lit(expected, 0, 0, 9, 16), 10);
    for (const char *t : texts) {
        gr_clear();
        gr_text(gr_sys_font(), 0, 0, t, false);
        gr_flip();
        frame f = latest();
        for (size_t i = 0; i < strlen(t); i++)
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 9; x++)
                    ASSERT_EQ(expected.at(x, y), f.at(x + 9 * (int)i, y)) << (int)(unsigned char)t[0];
    }
}

TEST_F(Minui, EachFrameShowsTheSurfaceAsItWasFlipped)
{
    // Flipped faster than they are encoded: each file still shows its own frame.
    const unsigned colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int round = 0; round < 3; round++)
        for (unsigned c : colours) {
            gr_color((unsigned char)(c >> 16), (unsigned char)(c >> 8), (unsigned char)c, 255);
            gr_fill(0, 0, 360, 360);
            gr_flip();
        }
    gr_flip_wait();
    for (int i = 0; i < 12; i++) {
        frame f;
        char name[64];
        snprintf(name, sizeof(name), "/tmp/screen/frame-%06d.png", i);
        ASSERT_TRUE(read_frame(path(name), &f)) << name;
        EXPECT_EQ(360 * 360, f.count(colours[i % 4], 0, 0, 360, 360)) << name;
    }
    EXPECT_EQ(0xFFFFFFu, latest().at(0, 0));
}

TEST_F(Minui, OnlyTheLastFramesAreKept)
{
    for (int i = 0; i < MINUI_FRAMES_KEPT + 5; i++)
        gr_flip();
    gr_flip_wait();
    int frames = 0;
    DIR *d = opendir(path("/tmp/screen").c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d))
        frames += strncmp(e->d_name, "frame-", 6) == 0;
    closedir(d);
    EXPECT_EQ(MINUI_FRAMES_KEPT, frames);
    EXPECT_EQ(0, access(path("/tmp/screen/frame-000204.png").c_str(), F_OK));
    EXPECT_NE(0, access(path("/tmp/screen/frame-000004.png").c_str(), F_OK));
    EXPECT_EQ(0, access(path("/tmp/screen/latest.png").c_str(), F_OK));
}

}  // namespace
