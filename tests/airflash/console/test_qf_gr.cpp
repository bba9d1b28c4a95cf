// Graphics start-up: rotation and pixel-format properties, and the backend list.
#include "qf_gr.h"
#include "screen_root.h"

#include <platform/plat_props.h>

namespace {

class QfGr : public ScreenRoot {
protected:
    // The base set-up runs first, then gr_exit drops graphics state left by an earlier test, so
    // the test's own gr_init starts from nothing.
    void SetUp() override
    {
        ScreenRoot::SetUp();
        gr_exit();
    }
    void TearDown() override
    {
        // Graphics closes before the base class tears down. The properties are emptied because a
        // value left set would reach the next test's gr_init.
        gr_exit();
        plat_prop_set("ro.boot.watchpos", "");
        plat_prop_set("ro.minui.default_rotation", "");
        plat_prop_set("ro.minui.pixel_format", "");
        plat_prop_set("ro.minui.overscan_percent", "");
        ScreenRoot::TearDown();
    }
};

TEST_F(QfGr, WatchPositionOverridesTheDefaultRotation)
{
    const struct {
        const char *watchpos;
        const char *rotation;
        GRRotation expected;
    } cases[] = {
        {"", "", ROTATION_NONE},
        {"", "ROTATION_RIGHT", ROTATION_RIGHT},
        {"0", "ROTATION_LEFT", ROTATION_LEFT},
        {"1", "ROTATION_LEFT", ROTATION_DOWN},
        {"1", "", ROTATION_DOWN},
        {"2", "ROTATION_SIDEWAYS", ROTATION_NONE},
    };
    // There is no gr_exit between cases, so a repeated gr_init must read the properties again.
    // Position "1" beats ROTATION_LEFT, while "0" lets it stand.
    for (const auto &c : cases) {
        plat_prop_set("ro.boot.watchpos", c.watchpos);
        plat_prop_set("ro.minui.default_rotation", c.rotation);
        ASSERT_EQ(0, gr_init());
        EXPECT_EQ(c.expected, gr_rotation()) << c.watchpos << " " << c.rotation;
    }
}

TEST_F(QfGr, ColoursSurviveEveryPixelFormat)
{
    const char *formats[] = {"", "ABGR_8888", "RGBX_8888", "ARGB_8888", "BGRA_8888", "RGBA_8888", "bogus"};
    for (const char *format : formats) {
        plat_prop_set("ro.minui.pixel_format", format);
        ASSERT_EQ(0, gr_init());
        // The three channels differ, so an order mix-up shows: red and blue swapped would read
        // back as 0x0080FF.
        gr_color(255, 128, 0, 255);
        gr_fill(0, 0, 10, 10);
        gr_flip();
        EXPECT_EQ(0xFF8000u, latest().at(5, 5)) << format;
    }
}

TEST_F(QfGr, FontCellsAndOverscan)
{
    plat_prop_set("ro.minui.overscan_percent", "10");
    ASSERT_EQ(0, gr_init());
    int w = 0, h = 0;
    ASSERT_EQ(0, gr_font_size(gr_sys_font(), &w, &h));
    EXPECT_EQ(9, w);
    EXPECT_EQ(16, h);
    // Ten percent of 360 is 36 pixels on each side, and 360 - 2 * 36 leaves 288.
    EXPECT_EQ(288, gr_fb_width());
    gr_color(255, 255, 255, 255);
    gr_fill(-50, -50, 1000, 1000);
    gr_flip();
    frame f = latest();
    // Counting over the whole picture proves that the oversized fill was clipped to the inner
    // square.
    EXPECT_EQ(288 * 288, f.count(0xFFFFFF, 0, 0, 360, 360));
    EXPECT_EQ(0xFFFFFFu, f.at(36, 36));
    EXPECT_EQ(0u, f.at(35, 36));
}

TEST_F(QfGr, NoBackendNoDisplay)
{
    // rmdir removes only an empty directory, so this must come before a frame is written.
    rmdir(path("/tmp/screen").c_str());
    EXPECT_EQ(-1, gr_init());
    EXPECT_EQ(nullptr, gr_draw_surface());
    EXPECT_EQ(0, gr_fb_width());
    const int unknown[] = {7};
    EXPECT_EQ(-1, gr_init(unknown, 1));
}

}  // namespace
