/*
 * Tests the hex, Base64, URL and BCD coders. Encoders return allocated text. Decoders return
 * allocated bytes, with the length in an out parameter and a zero byte after the data. A null
 * result is compared as kNull.
 */
#include <gtest/gtest.h>

#include "common/src/jex_common.h"
#include "common/src/tests/malloc_result.h"

using jextest::take;
using jextest::takeBytes;
using jextest::u8;

namespace {

const std::optional<std::string> kNull = std::nullopt;

// Hex digits are uppercase pairs with the separator between pairs only; a null separator joins
// them directly, empty input gives "", and a null source or negative count gives null.
TEST(HexTest, Str2Hex)
{
    struct Case {
        std::string bytes;
        const char* sep;
        std::string expected;
    } cases[] = {
        {"\x01\xAB", ":", "01:AB"},
        {"\x01\xAB", nullptr, "01AB"},
        {"", ":", ""},
        {std::string("\x00\xFF\x10", 3), " - ", "00 - FF - 10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_str2hex(u8(c.bytes), static_cast<int>(c.bytes.size()), c.sep)), c.expected) << c.expected;
    EXPECT_EQ(take(JEX_str2hex(nullptr, 2, nullptr)), kNull);
    EXPECT_EQ(take(JEX_str2hex(u8("ab"), -1, nullptr)), kNull);
}

// Decoding ignores letter case and skips whitespace and colons. An odd digit count, empty text or
// a non-hex character gives null.
TEST(HexTest, Hex2Str)
{
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"0a:Bc", std::string("\x0A\xBC")},
        {"00ff", std::string("\x00\xFF", 2)},
        {" 4A 4b\n4c ", std::string("JKL")},
        {"abc", kNull},
        {"", kNull},
        {"::xyz", kNull},
        {nullptr, kNull},
    };
    for (const auto& c : cases) {
        // The count starts at -7 so the test shows it was written.
        int count = -7;
        unsigned char* r = JEX_hex2str(c.text, &count);
        if (r) {
            EXPECT_EQ(r[count], 0) << "terminating zero byte";
        }
        EXPECT_EQ(takeBytes(r, count), c.expected) << (c.text ? c.text : "NULL");
    }
    unsigned char* r = JEX_hex2str("01", nullptr);  // the count is optional
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 1);
    std::free(r);
}

// With line length 0, the separator goes between every four-character group. A line length is
// rounded up to a multiple of 4, so 6 becomes 8, and no separator follows the last line. A line
// length with no separator, empty input or null data gives null.
TEST(Base64Test, Encode)
{
    std::string hundred(100, '\0');
    for (int i = 0; i < 100; ++i)
        hundred[i] = static_cast<char>(i * 7);
    struct Case {
        std::string bytes;
        int lineLength;
        const char* sep;
        std::optional<std::string> expected;
    } cases[] = {
        {"abc", 0, nullptr, std::string("YWJj")},
        {"a", 0, nullptr, std::string("YQ==")},
        {"ab", 0, nullptr, std::string("YWI=")},
        {"abcdefg", 0, nullptr, std::string("YWJjZGVmZw==")},
        {"abcdefg", 0, "|", std::string("YWJj|ZGVm|Zw==")},                // every group
        {"abcdefghijkl", 6, "\n", std::string("YWJjZGVm\nZ2hpamts")},      // 6 rounds up to 8
        {"abcdefghijkl", 8, "\r\n", std::string("YWJjZGVm\r\nZ2hpamts")},  // no separator at the end
        {"abc", 76, nullptr, kNull},
        {"", 76, "\n", kNull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_Base64Encode(u8(c.bytes), static_cast<int>(c.bytes.size()), c.lineLength, c.sep)),
                  c.expected)
            << c.bytes << "/" << c.lineLength;
    EXPECT_EQ(take(JEX_Base64Encode(nullptr, 3, 0, nullptr)), kNull);

    // The request text: 76-character lines joined by "\n".
    auto text = take(JEX_Base64Encode(u8(hundred), 100, 76, "\n"));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 76u + 1 + 60);
    EXPECT_EQ(text->find('\n'), 76u);
    EXPECT_EQ(text->find('\n', 77), std::string::npos);
    EXPECT_EQ(text->substr(text->size() - 4), "tQ==");  // last byte 0xB5

    // 57 bytes make exactly one full line: no trailing separator.
    auto line = take(JEX_Base64Encode(u8(hundred), 57, 76, "\n"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 76u);
}

// '=' stops decoding and characters outside the alphabet are skipped. A cut-off group such as
// "YWJ" or "Y=", an empty text or a null text gives null.
TEST(Base64Test, Decode)
{
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"YWJj", std::string("abc")},
        {"YW=Jj", std::string("a")},    // "=" ends decoding
        {"YW Jj", std::string("abc")},  // characters outside the alphabet are skipped
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj\nZGVm\r\nZw==", std::string("abcdefg")},
        {"YWJ", kNull},  // ends in the middle of a group
        {"Y=", kNull},
        {"", kNull},
        {nullptr, kNull},
    };
    for (const auto& c : cases) {
        int count = -1;
        unsigned char* r = JEX_Base64Decode(c.text, &count);
        if (r) {
            EXPECT_EQ(r[count], 0);
        }
        EXPECT_EQ(takeBytes(r, count), c.expected) << (c.text ? c.text : "NULL");
    }
}

TEST(Base64Test, RoundTripAllLengthsAndBytes)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    // Lengths 1, 8, ... 295 cover each remainder modulo 3 through 64-character CRLF lines.
    for (int n = 1; n <= 300; n += 7) {
        auto text = take(JEX_Base64Encode(u8(bytes), n, 64, "\r\n"));
        ASSERT_TRUE(text);
        int count = 0;
        unsigned char* decoded = JEX_Base64Decode(text->c_str(), &count);
        EXPECT_EQ(takeBytes(decoded, count), bytes.substr(0, n)) << n;
    }
}

// '+' becomes a space and %XX takes hex in either case. A short or non-hex escape gives null, and
// empty text gives an empty string.
TEST(UrlTest, Decode)
{
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"a+b%20c%2f%2F", std::string("a b c//")},
        {"Plze%C5%88", std::string("Plze\xC5\x88")},
        {"plain", std::string("plain")},
        {"", std::string("")},
        {"%2", kNull},
        {"%", kNull},
        {"%zz", kNull},
        {"%4x", kNull},
        {nullptr, kNull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_UrlDecode(c.text)), c.expected) << (c.text ? c.text : "NULL");
}

// Each byte holds two decimal digits, high nibble first, and a zero high nibble in the first byte
// is left out: 0x05 0x00 gives "500". A nibble above 9, null data or a zero count gives null.
TEST(BcdTest, Bcd2Dec)
{
    struct Case {
        std::string bytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"\x01\x23", std::string("123")},
        {"\x12\x34\x56", std::string("123456")},
        {std::string("\x00\x01", 2), std::string("001")},  // only the first byte's tens digit is dropped
        {std::string("\x05\x00", 2), std::string("500")},
        {"\x9F", kNull},
        {"\xA0", kNull},
        {"\x12\x3A", kNull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_Bcd2Dec(u8(c.bytes), static_cast<int>(c.bytes.size()))), c.expected);
    EXPECT_EQ(take(JEX_Bcd2Dec(nullptr, 2)), kNull);
    EXPECT_EQ(take(JEX_Bcd2Dec(u8("\x12"), 0)), kNull);
}

// An odd digit count gets a leading zero nibble, so "123" gives 01 23. A non-digit or empty text
// gives null. The 13-digit text packs into 7 bytes and must decode back unchanged.
TEST(BcdTest, Dec2Bcd)
{
    struct Case {
        const char* digits;
        std::optional<std::string> expected;
    } cases[] = {
        {"123", std::string("\x01\x23")},
        {"1234", std::string("\x12\x34")},
        {"0", std::string("\x00", 1)},
        {"12a4", kNull},
        {"1:", kNull},  // ':' is '9' + 1: not a digit
        {"", kNull},
        {nullptr, kNull},
    };
    for (const auto& c : cases) {
        int count = -1;
        unsigned char* bcd = JEX_Dec2Bcd(c.digits, &count);
        EXPECT_EQ(takeBytes(bcd, count), c.expected) << (c.digits ? c.digits : "NULL");
    }
    int count = 0;
    unsigned char* bcd = JEX_Dec2Bcd("9876543210123", &count);
    ASSERT_NE(bcd, nullptr);
    EXPECT_EQ(take(JEX_Bcd2Dec(bcd, count)), std::string("9876543210123"));
    std::free(bcd);
}

}  // namespace
