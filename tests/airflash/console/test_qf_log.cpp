// The log's flags word: levels, marker, destinations, the 510-character bound, the
// screen's newline handling and colours, and the hex dump.
#include "qf_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The screen calls are wrapped at link time so that the test sees what reaches them.
struct screen_call {
    // -1 marks a log line; a title keeps the index it was called with.
    int index;
    std::string text;
    unsigned colour;
};
static std::vector<screen_call> g_screen;

// C linkage keeps the name unmangled, which the linker's symbol wrapping needs to find it.
extern "C" void __wrap_qf_ui_log(const char *text, unsigned int colour)
{
    g_screen.push_back({-1, text, colour});
}
extern "C" void __wrap_qf_ui_log_title(int index, const char *text)
{
    g_screen.push_back({index, text, 0});
}

static std::string console_of(unsigned flags, const char *msg)
{
    // The capture must start before qf_log writes. Passing msg through "%s" keeps a percent sign
    // in it from being read as a format.
    testing::internal::CaptureStdout();
    qf_log(flags, "%s", msg);
    return testing::internal::GetCapturedStdout();
}

// "YYYY-MM-DD HH:MM:SS " followed by `rest`.
static bool stamped(const std::string &line, const std::string &rest)
{
    // A 'd' stands for one digit and other characters must match as they are. Without the
    // terminating zero the shape is 20 characters long.
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    // This check keeps line[i] in range below; the empty output of a dropped message ends here.
    if (line.size() < sizeof(shape) - 1)
        return false;
    for (size_t i = 0; i < sizeof(shape) - 1; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    return line.substr(sizeof(shape) - 1) == rest;
}

TEST(QfLog, ConsoleLineHasTimeTagMarkerAndMessage)
{
    // The flags read digit by digit: in 0x113 the 1 on the left selects the console, the middle 1
    // is the marker value and the 3 is the level, here [E].
    EXPECT_TRUE(stamped(console_of(0x113, "x\n"), "[E]  x\n"));
    EXPECT_TRUE(stamped(console_of(0x123, "x\n"), "[E]  * x\n"));
    EXPECT_TRUE(stamped(console_of(0x112, "open"), "[I]  open")) << "no newline of its own";
}

TEST(QfLog, LevelTags)
{
    // Levels 2, 3 and 4 have tags of their own; the values tried on either side of them fall back
    // to [D].
    struct { unsigned level; const char *tag; } cases[] = {
        {0, "[D]"}, {1, "[D]"}, {2, "[I]"}, {3, "[E]"}, {4, "[C]"}, {5, "[D]"}, {15, "[D]"},
    };
    for (const auto &c : cases) {
        std::string line = console_of(0x100 | c.level, "m");
        EXPECT_NE(line.find(std::string(" ") + c.tag + "  m"), std::string::npos) << c.level << ": " << line;
    }
}

TEST(QfLog, OnlyMarkerValueTwoAddsTheMarker)
{
    // Marker value 3 contains the bit of value 2, so this fails if the marker is tested as a bit
    // and not compared as a whole.
    EXPECT_EQ(console_of(0x133, "m").find(" *"), std::string::npos);
    EXPECT_EQ(console_of(0x113, "m").find(" *"), std::string::npos);
    EXPECT_NE(console_of(0x123, "m").find("[E]  * m"), std::string::npos);
}

TEST(QfLog, RawTextAndDroppedDestinations)
{
    // Destination 0x400 writes the text alone, with no time or tag, and leaves the inner newline
    // as it is.
    EXPECT_EQ(console_of(0x400, "raw\ntext"), "raw\ntext");
    g_screen.clear();
    // 0x300 combines the console and screen values yet reaches neither, so destinations are not
    // bits to be joined. The last entry works out to 0x013: a level and a marker with no
    // destination.
    for (unsigned flags : {0x000u, 0x300u, 0x800u, 0x113u & 0x0FFu}) {
        EXPECT_EQ(console_of(flags, "gone"), "") << flags;
    }
    EXPECT_TRUE(g_screen.empty());
}

TEST(QfLog, MessageKeepsAtMost510Characters)
{
    std::string big(600, 'a');
    // Raw output has no prefix, so the captured length is exactly that of the shortened message.
    EXPECT_EQ(console_of(0x400, big.c_str()), std::string(510, 'a'));
    g_screen.clear();
    qf_log(0x212, "%s", big.c_str());
    ASSERT_EQ(g_screen.size(), 1u);
    EXPECT_EQ(g_screen[0].text.size(), 510u);
}

TEST(QfLog, ScreenLineTurnsNewlinesIntoBlanksAndColoursByLevel)
{
    g_screen.clear();
    // Both newlines become blanks, the last one too, so the expected text ends in a blank.
    qf_log(0x212, "two\nwords\n");
    qf_log(0x213, "bad");
    qf_log(0x214, "worse");
    // Level 0 and the unlisted level 5 must share the debug colour, just as they share the [D]
    // tag.
    qf_log(0x210, "debug");
    qf_log(0x215, "debug");
    ASSERT_EQ(g_screen.size(), 5u);
    EXPECT_EQ(g_screen[0].text, "two words ");
    EXPECT_EQ(g_screen[0].colour, 0x00FF00FFu);
    EXPECT_EQ(g_screen[1].colour, 0xFF0000FFu);
    EXPECT_EQ(g_screen[2].colour, 0xFF0000FFu);
    EXPECT_EQ(g_screen[3].colour, 0x0000FFFFu);
    EXPECT_EQ(g_screen[4].colour, 0x0000FFFFu);
}

TEST(QfLog, TitleOnlyWithScreenDestination)
{
    g_screen.clear();
    qf_log_title(QF_TITLE_STATE, 0x200, "%s\n", "Connected!!");
    // The console destination must not reach the title call, so only the first title is recorded.
    qf_log_title(1, 0x100, "ignored");
    ASSERT_EQ(g_screen.size(), 1u);
    EXPECT_EQ(g_screen[0].index, 3);
    EXPECT_EQ(g_screen[0].text, "Connected!! ");
}

static std::string dump_of(const std::vector<unsigned char> &data, bool ascii)
{
    testing::internal::CaptureStdout();
    qf_util_dump_data(data.data(), (unsigned)data.size(), ascii);
    return testing::internal::GetCapturedStdout();
}

TEST(QfLogDump, ZeroRunsCollapseIntoOneStar)
{
    // 48 bytes make three rows of 16. The middle row is all zero and becomes the star, and the
    // next offset printed is 0x20, which is 32.
    std::vector<unsigned char> data(48, 0);
    data[0] = 0x41;
    data[32] = 0x42;
    EXPECT_EQ(dump_of(data, false),
              "\nDump 48 byte\n"
              "00000000  41 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 \n"
              "*\n"
              "00000020  42 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 \n"
              "\n");
    data[32] = 0;  // the run reaches the end: the dump ends after the star
    EXPECT_EQ(dump_of(data, false),
              "\nDump 48 byte\n"
              "00000000  41 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 \n"
              "*\n"
              "\n");
}

TEST(QfLogDump, ShortLastLineAsciiAndEmpty)
{
    // Twenty bytes give one full row and a rest of four, 0x40 to 0x43.
    std::vector<unsigned char> data(20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(0x30 + i);
    // 0x7F takes the place of '1' and is not printable, so the text column shows a dot for it.
    data[1] = 0x7F;
    // Only the full row carries the text column; the short row ends after its hex bytes even with
    // ascii on.
    EXPECT_EQ(dump_of(data, true),
              "\nDump 20 byte\n"
              "00000000  30 7f 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0.23456789:;<=>?|\n"
              "00000010  40 41 42 43 \n");
    // With no data the heading and the closing blank line are still printed.
    EXPECT_EQ(dump_of({}, false), "\nDump 0 byte\n\n");
}
