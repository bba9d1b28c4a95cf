// The screen: known frames of the memory display read back as PNG files.
#include "qf_gr.h"
#include "qf_ui.h"
#include "screen_root.h"

#include <platform/plat_props.h>

#include <string>

namespace {

// Colours read back from a frame are 0xRRGGBB without alpha, whereas qf_ui_log takes a fourth
// byte: 0x00FF00FF there is green with FF at the end.
const unsigned WHITE = 0xFFFFFF;
const unsigned CYAN = 0x00FFFF;
const unsigned DISK = 0x0B1A33;  // inside of the qf_main image

// Text origin and glyph cell of a 360 x 360 screen with the 9 x 16 font.
const int TEXT_X = 53, TEXT_Y = 53, CELL_W = 9, CELL_H = 16;

enum hue { YELLOW, GREEN, RED };

// Pixels of text of one hue inside glyph cells [first, last) of screen line `line`
// (0..3 title lines, 4..13 log lines).
int text_pixels(const frame &f, int line, int first, int last, hue h)
{
    int n = 0;
    int y0 = TEXT_Y + line * CELL_H;
    for (int y = y0; y < y0 + CELL_H; y++) {
        for (int x = TEXT_X + first * CELL_W; x < TEXT_X + last * CELL_W; x++) {
            unsigned c = f.at(x, y);
            unsigned r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
            // The thresholds count only strongly coloured pixels, so faint ones at a glyph's edge
            // are left out. Each comparison adds 0 or 1.
            if (h == YELLOW)
                n += r > 160 && g > 160 && b < 100;
            else if (h == GREEN)
                n += g > 160 && r < 100;
            else
                n += r > 160 && g < 100;
        }
    }
    return n;
}

class QfUi : public ScreenRoot {
protected:
    void SetUp() override
    {
        ScreenRoot::SetUp();
        // The rotation properties are emptied before the test's qf_ui_init, since a rotated screen
        // would move all the pixel positions used below.
        plat_prop_set("ro.boot.watchpos", "");
        plat_prop_set("ro.minui.default_rotation", "");
        gr_exit();
    }
    void TearDown() override
    {
        gr_exit();
        ScreenRoot::TearDown();
    }
};

TEST_F(QfUi, ProgressBarFillsByPercentClampedAt100)
{
    ASSERT_EQ(0, qf_ui_init(QF_OP_DOWNLOAD));
    EXPECT_EQ(360, gr_fb_width());
    qf_ui_draw_progress_bar_head();
    frame f = latest();
    // The bar spans columns 72 to 287, 216 pixels, and one row of it is sampled. The head draws
    // the empty cyan track without white.
    EXPECT_EQ(216, f.count(CYAN, 72, 293, 288, 294));
    EXPECT_EQ(0, f.count(WHITE, 0, 0, 360, 360));

    qf_ui_draw_progress_bar_update(50);
    f = latest();
    ASSERT_EQ(360, f.width);
    // Half of 216 is 108, so white must give way to cyan at column 72 + 108 = 180.
    EXPECT_EQ(108, f.count(WHITE, 72, 293, 180, 294));
    EXPECT_EQ(108, f.count(CYAN, 180, 293, 288, 294));
    EXPECT_EQ(108 * 10, f.count(WHITE, 0, 0, 360, 360));  // rows 288..297 only
    // These probes lie one pixel outside the bar, to the left, above and below, where the image
    // must be untouched.
    EXPECT_EQ(DISK, f.at(71, 293));
    EXPECT_EQ(DISK, f.at(100, 287));
    EXPECT_EQ(DISK, f.at(100, 298));

    qf_ui_draw_progress_bar_update(150);
    EXPECT_EQ(216, latest().count(WHITE, 72, 293, 288, 294));
    // Going back to 0 must remove the white, so an update has to repaint the track and not only
    // extend the fill.
    qf_ui_draw_progress_bar_update(0);
    EXPECT_EQ(0, latest().count(WHITE, 0, 0, 360, 360));
    qf_ui_draw_progress_bar_tail();
    EXPECT_EQ(216, latest().count(WHITE, 72, 293, 288, 294));
}

TEST_F(QfUi, TitleAndLogLinesKeep29Characters)
{
    ASSERT_EQ(0, qf_ui_init(QF_OP_DOWNLOAD));
    qf_ui_log_clear();
    // Cells count from 0, so cell 28 holds the 29th and last character kept; the 30th would show
    // in cell 29.
    qf_ui_log_title(0, std::string(30, 'M').c_str());
    qf_ui_log_title(1, "next");
    qf_ui_log(std::string(40, 'M').c_str(), 0x00FF00FF);
    qf_ui_log_title(7, "ignored");
    frame f = latest();
    EXPECT_GT(text_pixels(f, 0, 0, 1, YELLOW), 5);
    EXPECT_GT(text_pixels(f, 0, 28, 29, YELLOW), 5);
    EXPECT_EQ(0, text_pixels(f, 0, 29, 31, YELLOW));
    EXPECT_GT(text_pixels(f, 1, 0, 4, YELLOW), 5);
    EXPECT_EQ(0, text_pixels(f, 1, 4, 29, YELLOW));
    EXPECT_GT(text_pixels(f, 4, 28, 29, GREEN), 5);
    EXPECT_EQ(0, text_pixels(f, 4, 29, 31, GREEN));
    // The 40-character message is cut, not wrapped: nothing spills onto the next log line.
    EXPECT_EQ(0, text_pixels(f, 5, 0, 29, GREEN));
}

TEST_F(QfUi, EleventhLogLineOverwritesTheTopLine)
{
    ASSERT_EQ(0, qf_ui_init(QF_OP_DOWNLOAD));
    qf_ui_log_clear();
    for (int i = 0; i < 10; i++)
        qf_ui_log("MMMM", 0x00FF00FF);
    qf_ui_log("MMMM", 0xFF0000FF);
    frame f = latest();
    EXPECT_GT(text_pixels(f, 4, 0, 4, RED), 5);
    // No green may remain under the red text, so the old line is erased before the new one is
    // drawn.
    EXPECT_EQ(0, text_pixels(f, 4, 0, 4, GREEN));
    for (int line = 5; line < 14; line++)
        EXPECT_GT(text_pixels(f, line, 0, 4, GREEN), 5) << line;

    qf_ui_log_clear();
    f = latest();
    EXPECT_EQ(0, text_pixels(f, 4, 0, 29, RED));
    EXPECT_EQ(0, text_pixels(f, 5, 0, 29, GREEN));
}

TEST_F(QfUi, WatchPositionOneTurnsTheScreenUpsideDown)
{
    // Both properties must be set before qf_ui_init, and position "1" has to win over
    // ROTATION_LEFT.
    plat_prop_set("ro.boot.watchpos", "1");
    plat_prop_set("ro.minui.default_rotation", "ROTATION_LEFT");
    ASSERT_EQ(0, qf_ui_init(QF_OP_DOWNLOAD));
    EXPECT_EQ(ROTATION_DOWN, gr_rotation());
    qf_ui_log_title(0, "MMMM");
    qf_ui_draw_progress_bar_head();
    qf_ui_draw_progress_bar_update(50);
    frame f = latest();
    // The bar's row 293 lands on row 66; its filled left half on the right.
    EXPECT_EQ(108, f.count(WHITE, 180, 66, 288, 67));
    // A turned column x lands on 359 - x: the unfilled columns 180..287 end up at 72..179.
    EXPECT_EQ(108, f.count(CYAN, 72, 66, 180, 67));
    // The rows where an upright bar would lie must hold no white.
    EXPECT_EQ(0, f.count(WHITE, 0, 288, 360, 298));
    // Title line 0 (rows 53..68, columns 53..88) lands at the bottom right.
    int yellow = 0;
    for (int y = 359 - 68; y <= 359 - 53; y++)
        for (int x = 359 - 88; x <= 359 - 53; x++) {
            unsigned c = f.at(x, y);
            yellow += (c >> 16) > 160 && ((c >> 8) & 0xFF) > 160 && (c & 0xFF) < 100;
        }
    EXPECT_GT(yellow, 20);
    EXPECT_EQ(0, text_pixels(f, 0, 0, 4, YELLOW));
}

TEST_F(QfUi, MissingImageKeepsThePreviousOne)
{
    ASSERT_EQ(0, qf_ui_init(QF_OP_DOWNLOAD));
    EXPECT_LT(qf_ui_draw_image("no_such_image"), 0);
    // The title call draws a new frame, so the next check sees the background as it is after the
    // failed load.
    qf_ui_log_title(2, "x");
    EXPECT_EQ(DISK, latest().at(180, 250));
    EXPECT_EQ(0, qf_ui_draw_image("qf_low_battery"));
    EXPECT_NE(DISK, latest().at(180, 250));
}

TEST_F(QfUi, WithoutADisplayEveryCallIsHarmless)
{
    // With the directory gone the display cannot open. The calls after the failed qf_ui_init must
    // return without crashing.
    rmdir(path("/tmp/screen").c_str());
    EXPECT_EQ(-1, qf_ui_init(QF_OP_UPLOAD));
    qf_ui_log_title(0, "title");
    qf_ui_log("line", 0xFF0000FF);
    qf_ui_progress_bar_init();
    qf_ui_draw_progress_bar_head();
    qf_ui_draw_progress_bar_update(50);
    // access fails when the file does not exist, which shows that none of the calls wrote a frame.
    EXPECT_NE(0, access(path("/tmp/screen/latest.png").c_str(), F_OK));
}

}  // namespace
