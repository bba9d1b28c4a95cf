// Token container parser: limits, bounds and the code of each failure,
// over images from the test token builder (unsigned: parsing only).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zv_fixture.h"
#include "zv_token.h"

using zvt::Bytes;

namespace {

std::vector<std::string> g_log;

void capture_log(const struct __android_logger_data *, const char *msg)
{
    g_log.push_back(msg);
}

// The first captured line that contains `part`, or "".
std::string logged_with(const std::string &part)
{
    for (const std::string &l : g_log)
        if (l.find(part) != std::string::npos)
            return l;
    return "";
}

struct Parse : ::testing::Test {
    std::unique_ptr<zv_token_record_t> rec{new zv_token_record_t()};
    zv_token_header_t header{};

    int parse(const Bytes &image)
    {
        EXPECT_FALSE(image.empty());
        Bytes area = zvt::token_area(image);
        memset(rec.get(), 0, sizeof *rec);
        return zv_token_parse(area.data(), (uint32_t)area.size(), rec.get(), &header);
    }
    static void put32(Bytes &image, size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; i++)
            image[at + i] = (unsigned char)(value >> (8 * i));
    }
    static uint32_t get32(const Bytes &image, size_t at)
    {
        return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | (uint32_t)image[at + 3] << 24;
    }
};

TEST_F(Parse, FillsTheRecordsFromAWellFormedImage)
{
    Bytes image = zvt::make_token("--did 15ABCDEF01234567 --did 25XYZ --entries 0,7 --kvtz 1");
    ASSERT_EQ(0, parse(image));
    EXPECT_EQ(2, rec->num_of_devices);
    EXPECT_EQ(0, memcmp(rec->devices[1].did, "25XYZ\0", 6));
    EXPECT_EQ(0, memcmp(rec->devices[0].model_name, "QT-5100", 7));
    EXPECT_EQ(1, rec->kvtz_token);
    EXPECT_STREQ("SINGLE-ID-SIGNED-FIELD", rec->single_id);
    EXPECT_STREQ("20301231", rec->expiry);
    EXPECT_EQ(3, rec->num_of_modes);
    EXPECT_EQ(10, rec->modes[2]);
    EXPECT_STREQ("MODE-7-1", rec->mode_entries[7].name);
    EXPECT_EQ(16, rec->mode_entries[7].ext_len);
    EXPECT_EQ(256, rec->integrity.sig_len);
    EXPECT_EQ(0, memcmp(header.prefix, "ENGRMA0002", 10));
    EXPECT_EQ(get32(image, 14), header.token_info);
    EXPECT_EQ(get32(image, 18 + 4 * 2 + 12), header.integrity);
}

TEST_F(Parse, LimitsOfCountsAndLengths)
{
    const struct {
        std::string args;
        int code;
    } cases[] = {
        {"--devices 500", 0},
        {"--devices 501", ZV_CODE(0x26, 0x16)},
        {"--modes 128", 0},
        {"--modes 129", ZV_CODE(0x29, 0x10)},
        {"--entries 127", 0},
        {"--entries 128", ZV_CODE(0x2C, 0x1C)},
        {"--entries 1 --mtuc-value-len 4", 0},
        {"--entries 1 --mtuc-value-len 5", ZV_CODE(0x2C, 0x17)},
        {"--entries 1 --ext-len 2048", 0},
        {"--entries 1 --ext-len 2049", ZV_CODE(0x2C, 0x1A)},
        {"--entries 1 --unknown", 0},
        {"--type RJS", 0},
        {"--type XYZ", ZV_CODE(0x2D, 0x11)},
        {"--no-device-count", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.code, parse(zvt::make_token(c.args))) << c.args;
}

TEST_F(Parse, LaterEntryWithTheSameIndexWins)
{
    ASSERT_EQ(0, parse(zvt::make_token("--entries 3,3")));
    EXPECT_STREQ("MODE-3-1", rec->mode_entries[3].name);
}

TEST_F(Parse, OffsetsOutsideTheParseEndFail)
{
    Bytes image = zvt::make_token("");
    const size_t issuer_word = 18 + 4;  // one device
    Bytes bad = image;
    put32(bad, issuer_word, 0x11001);
    EXPECT_EQ(ZV_CODE(0x2D, 0x14), parse(bad));
    put32(bad, issuer_word, 0x11000);  // passes the table check, fails on the head
    EXPECT_EQ(ZV_CODE(0x24, 0x10), parse(bad));
    put32(bad, issuer_word, 0x11000 - 11);
    EXPECT_EQ(ZV_CODE(0x24, 0x10), parse(bad));
    put32(bad, issuer_word, 0xFFFFFFF0);
    EXPECT_EQ(ZV_CODE(0x2D, 0x14), parse(bad));

    // A later device word is not range-checked but still held by the parse end.
    Bytes many = zvt::make_token("--devices 9");
    put32(many, 18 + 4 * 8, 0xFFFFFFF0);
    EXPECT_EQ(ZV_CODE(0x24, 0x10), parse(many));
}

TEST_F(Parse, ModeEntryNeedsItsWholeWindow)
{
    Bytes image = zvt::make_token("--entries 2");
    const size_t modb_word = 18 + 4 + 16;
    uint32_t modb = get32(image, modb_word);
    uint32_t grdb = get32(image, modb_word + 4);
    Bytes block(image.begin() + modb, image.begin() + grdb);
    Bytes area = zvt::token_area(image);
    // Entry start 2235 bytes before the end of the area: too close.
    uint32_t at = 0x11000 - 2235 - 12;
    std::copy(block.begin(), block.end(), area.begin() + at);
    put32(area, modb_word, at);
    EXPECT_EQ(ZV_CODE(0x2C, 0x1B), parse(area));
    at -= 1;  // 2236: accepted
    std::copy(block.begin(), block.end(), area.begin() + at);
    put32(area, modb_word, at);
    EXPECT_EQ(0, parse(area));
}

TEST_F(Parse, MagicsAndPrefix)
{
    Bytes image = zvt::make_token("");
    const struct {
        size_t word;
        const char *magic;
        int code;
    } cases[] = {
        {14, "TOKX", ZV_CODE(0x26, 0x10)}, {18, "DEVX", ZV_CODE(0x27, 0x11)},
        {22, "ISSX", ZV_CODE(0x28, 0x10)}, {26, "MODX", 0},  // mode information: not tested
        {30, "VALX", ZV_CODE(0x2A, 0x10)}, {34, "INTX", ZV_CODE(0x2B, 0x10)},
        {38, "MODX", ZV_CODE(0x2C, 0x10)}, {42, "GRDX", ZV_CODE(0x2D, 0x13)},
    };
    for (const auto &c : cases) {
        Bytes bad = image;
        memcpy(&bad[get32(image, c.word)], c.magic, 4);
        EXPECT_EQ(c.code, parse(bad)) << c.magic;
    }
    Bytes bad = image;
    bad[0] = 'X';
    EXPECT_EQ(ZV_CODE(0x2D, 0x10), parse(bad));
}

TEST_F(Parse, IntegrityBlockOfAShortMessageStaysInsideItsBuffer)
{
    // A message whose integrity block ends the buffer; the header record
    // holds only the integrity position, as for the signed time message.
    Bytes image = zvt::make_token("");
    uint32_t inte = get32(image, 18 + 4 * 4);
    Bytes block(image.begin() + inte, image.end());
    std::unique_ptr<unsigned char[]> exact(new unsigned char[block.size()]);
    memcpy(exact.get(), block.data(), block.size());
    zv_token_header_t only{};
    only.integrity = 0;
    ASSERT_EQ(0, zv_token_parse_integrity_info(&rec->integrity, &only, exact.get(),
                                               (uint32_t)block.size()));
    EXPECT_EQ(256, rec->integrity.sig_len);
    // One byte short: the certificate value no longer fits; this block logs
    // the type as bare hexadecimal.
    g_log.clear();
    __android_log_set_logger(capture_log);
    EXPECT_EQ(ZV_CODE(0x2B, 0x12), zv_token_parse_integrity_info(&rec->integrity, &only, exact.get(),
                                                                 (uint32_t)block.size() - 1));
    __android_log_set_logger(__android_log_stderr_logger);
    std::string line = logged_with("offset isn't normal(");
    EXPECT_NE(std::string::npos, line.find("offset isn't normal(00000002/")) << line;
    only.integrity = (uint32_t)block.size();
    EXPECT_EQ(ZV_CODE(0x24, 0x10), zv_token_parse_integrity_info(&rec->integrity, &only, exact.get(),
                                                                 (uint32_t)block.size()));
}

}  // namespace
