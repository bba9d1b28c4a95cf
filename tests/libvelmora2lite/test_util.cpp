// Text, number and Base64 helpers; Base64 is checked against coreutils.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "zv_fixture.h"
#include "zv_util.h"

using zvt::Bytes;

TEST(ZvBase64, MatchesCoreutilsBothWays)
{
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 31, 32, 33, 255, 1000, 4097};
    for (size_t size : sizes) {
        Bytes data = zvt::random_bytes(size, (uint32_t)size + 7);
        data.reserve(1);  // a valid pointer even for no bytes
        zvt::write_file(zvt::work_path("b64.bin"), data);
        std::string expected = zvt::capture("base64 -w0 b64.bin");

        std::string ours(4 * ((size + 2) / 3), '\0');
        ASSERT_EQ(0, zv_base64_encode(data.data(), &ours[0], size));
        EXPECT_EQ(expected, ours) << "size " << size;

        Bytes decoded(size + 3);
        size_t length = 12345;
        ASSERT_EQ(0, zv_base64_decode(expected.c_str(), decoded.data(), size, &length));
        ASSERT_EQ(size, length);
        decoded.resize(length);
        EXPECT_EQ(data, decoded) << "size " << size;
    }
    // And our text decodes with coreutils.
    Bytes data = zvt::random_bytes(100, 3);
    std::string ours(136, '\0');
    zv_base64_encode(data.data(), &ours[0], data.size());
    zvt::write_file(zvt::work_path("ours.txt"), ours);
    zvt::run("base64 -d ours.txt > ours.bin");
    EXPECT_EQ(data, zvt::read_file(zvt::work_path("ours.bin")));
}

TEST(ZvBase64, ShortInputsAndPadding)
{
    const unsigned char ma[] = {0x4D, 0x61};
    char out[8] = {};
    zv_base64_encode(ma, out, 2);
    EXPECT_STREQ("TWE=", out);
    memset(out, 0, sizeof out);
    zv_base64_encode(ma, out, 1);
    EXPECT_STREQ("TQ==", out);

    unsigned char bytes[3];
    size_t length = 0;
    EXPECT_EQ(0, zv_base64_decode("TWE=", bytes, sizeof bytes, &length));
    EXPECT_EQ(2u, length);
    EXPECT_EQ(0, memcmp(bytes, ma, 2));
}

TEST(ZvBase64, DecodeRefusesBadInput)
{
    unsigned char out[16];
    size_t length = 0;
    const struct {
        const char *text;
        int code;
    } cases[] = {
        {"TWE", ZV_ERR_BASE64_LENGTH},      {"TWE=T", ZV_ERR_BASE64_LENGTH},
        {"TW!=", ZV_ERR_BASE64_CHAR},       {"T===", ZV_ERR_BASE64_CHAR},
        {"TQ==TWE=", ZV_ERR_BASE64_CHAR},   {"TW=E", ZV_ERR_BASE64_CHAR},
        {"T\nE=", ZV_ERR_BASE64_CHAR},      {"=AAA", ZV_ERR_BASE64_CHAR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.code, zv_base64_decode(c.text, out, sizeof out, &length)) << c.text;
    // An output that does not fit is refused before anything is written.
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(ZV_ERR_BASE64_SPACE, zv_base64_decode("TWFu", out, 2, &length));
    EXPECT_EQ(0xAA, out[0]);
    EXPECT_EQ(0, zv_base64_decode("TWFu", out, 3, &length));
    EXPECT_EQ(ZV_CODE(0xDB, 3), zv_base64_decode("TWFu", out, 3, nullptr));
}

TEST(ZvStrtokWithNull, KeepsEmptyFieldsAndDropsUnterminatedTail)
{
    const struct {
        const char *text;
        const char *fields[5];
    } cases[] = {
        {"a::b:", {"a", "", "b", nullptr}},
        {"a:b", {"a", nullptr}},
        {"01:ab:", {"01", "ab", nullptr}},
        {"01:ab", {"01", nullptr}},
        {"", {nullptr}},
        {":", {"", nullptr}},
    };
    for (const auto &c : cases) {
        const char *text = c.text;
        for (int i = 0;; i++) {
            char *field = zv_strtok_with_null(text, ":");
            text = nullptr;
            if (c.fields[i] == nullptr) {
                EXPECT_EQ(nullptr, field) << c.text << " field " << i;
                break;
            }
            ASSERT_NE(nullptr, field) << c.text << " field " << i;
            EXPECT_STREQ(c.fields[i], field);
        }
    }
    EXPECT_EQ(nullptr, zv_strtok_with_null(nullptr, ":"));
    EXPECT_EQ(nullptr, zv_strtok_with_null("a:", nullptr));
}

TEST(ZvStrncasecmp, FoldsAsciiLettersAndStopsAtEndOfFirst)
{
    EXPECT_EQ(0, zv_strncasecmp("AB", "abc", 3));
    EXPECT_LT(zv_strncasecmp("abc", "abd", 3), 0);
    EXPECT_GT(zv_strncasecmp("abd", "ABC", 3), 0);
    EXPECT_EQ(0, zv_strncasecmp("x", "y", 0));
    EXPECT_NE(0, zv_strncasecmp("abc", "ab", 3));
    EXPECT_EQ(ZV_CODE(0xF1, 1), zv_strncasecmp(nullptr, "a", 1));
    EXPECT_EQ(ZV_CODE(0xF1, 2), zv_strncasecmp("a", nullptr, 1));
}

TEST(ZvNumbers, ConversionsAndTests)
{
    const struct {
        const char *text;
        int value;
    } atoi_cases[] = {{"-12", -12}, {"", 0}, {"12a3", 123}, {"5-3", 53}, {"20260131", 20260131}};
    for (const auto &c : atoi_cases)
        EXPECT_EQ(c.value, zv_atoi(c.text)) << c.text;

    EXPECT_EQ(1, zv_get_digit_count(0));
    EXPECT_EQ(5, zv_get_digit_count(65295));
    EXPECT_EQ(0, zv_get_digit_count(-1));

    char mode[5];
    zv_itoa_for_mode(65295, mode);
    EXPECT_STREQ("6529", mode);

    EXPECT_EQ(0, zv_is_string_int(""));
    EXPECT_EQ(0, zv_is_string_int("0123"));
    EXPECT_EQ(ZV_CODE(0xDF, 0x10), zv_is_string_int("12 "));
    EXPECT_EQ(ZV_CODE(0xDF, 1), zv_is_string_int(nullptr));

    unsigned char zeros[8] = {};
    EXPECT_EQ(0, zv_is_all_zero(zeros, sizeof zeros));
    zeros[7] = 1;
    EXPECT_EQ(ZV_CODE(0xF0, 0x10), zv_is_all_zero(zeros, sizeof zeros));
    EXPECT_EQ(ZV_CODE(0xF0, 1), zv_is_all_zero(nullptr, 1));

    unsigned char bytes[3] = {};
    zv_hex_to_byte("aB0", 3, bytes);  // odd: low nibble from the terminator
    EXPECT_EQ(0xAB, bytes[0]);
    EXPECT_EQ(0x00, bytes[1]);
    zv_hex_to_byte("zz9f", 4, bytes);  // non-digits count as 0
    EXPECT_EQ(0x00, bytes[0]);
    EXPECT_EQ(0x9F, bytes[1]);

    char out[32];
    zv_remove_spaces(" a\tb\nc\vd\fe\rf g ", out);
    EXPECT_STREQ("abcdefg", out);
}

TEST(ZvCalloc, RefusesZeroAndOverflowingProducts)
{
    EXPECT_EQ(nullptr, zv_calloc(0, 4));
    EXPECT_EQ(nullptr, zv_calloc(4, 0));
    EXPECT_EQ(nullptr, zv_calloc(SIZE_MAX / 2, 3));
    unsigned char *block = (unsigned char *)zv_calloc(16, 4);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0, zv_is_all_zero(block, 64));
    zv_free(block);
}

TEST(ZvUpdateReqMsg, AppendsFieldSeparatorAndTerminatorOrNothing)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    uint32_t pos = 0;
    zv_update_req_msg(buf, &pos, "abc", 3, ":", sizeof buf, 16);
    EXPECT_EQ(4u, pos);
    EXPECT_STREQ("abc:", buf);

    // "de:" plus the terminator needs 4 bytes and only 4 remain: it fits.
    zv_update_req_msg(buf, &pos, "de", 2, ":", sizeof buf, 16);
    EXPECT_EQ(7u, pos);
    EXPECT_STREQ("abc:de:", buf);

    // No room left for even one character with its separator.
    zv_update_req_msg(buf, &pos, "f", 1, ":", sizeof buf, 16);
    EXPECT_EQ(7u, pos);
    EXPECT_STREQ("abc:de:", buf);

    // The separator is counted: 6 + 1 + 1 > 7.
    char small[7];
    pos = 0;
    zv_update_req_msg(small, &pos, "abcdef", 6, ":", sizeof small, 16);
    EXPECT_EQ(0u, pos);
    zv_update_req_msg(small, &pos, "abcdef", 6, nullptr, sizeof small, 16);
    EXPECT_EQ(6u, pos);
    EXPECT_STREQ("abcdef", small);

    // Longer than the field's maximum.
    pos = 0;
    zv_update_req_msg(buf, &pos, "abc", 3, ":", sizeof buf, 2);
    EXPECT_EQ(0u, pos);
}

TEST(ZvRawCopies, BoundedByBothBuffers)
{
    unsigned char buf[4] = {};
    uint32_t offset = 2;
    zv_add_string(buf, sizeof buf, &offset, "abc", 3);
    EXPECT_EQ(2u, offset);
    zv_add_string(buf, sizeof buf, &offset, "ab", 2);
    EXPECT_EQ(4u, offset);

    unsigned char raw[6] = {1, 2, 3, 4, 5, 6}, out[2] = {};
    offset = 4;
    zv_get_data_from_raw(out, sizeof out, raw, sizeof raw, &offset, 3);
    EXPECT_EQ(4u, offset);
    zv_get_data_from_raw(out, 1, raw, sizeof raw, &offset, 2);
    EXPECT_EQ(4u, offset);
    zv_get_data_from_raw(out, sizeof out, raw, sizeof raw, &offset, 2);
    EXPECT_EQ(6u, offset);
    EXPECT_EQ(5, out[0]);
}
