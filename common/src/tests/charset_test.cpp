/*
 * Tests the charset conversions: JEX_ConvertFromUTF8 with its replacement and escape options and
 * caller-supplied buffers, JEX_ConvertCharset between two named charsets, the variants that
 * unescape hex before converting, JEX_UnescapeHex flags, UTF-8 decoding, validity and prefix
 * copying. A null result is compared as kNull through take.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "common/src/jex_common.h"
#include "common/src/tests/malloc_result.h"

using jextest::take;

namespace {

const std::optional<std::string> kNull = std::nullopt;

// "Příliš žluťoučký kůň úpěl ďábelské ódy" in UTF-8 and in windows-1250.
const char kCzechUtf8[] =
    "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\xBAp\xC4\x9Bl "
    "\xC4\x8F\xC3\xA1\x62\x65lsk\xC3\xA9 \xC3\xB3\x64y";
const char kCzechCp1250[] =
    "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1\x62\x65lsk\xE9 \xF3\x64y";

// With neither a replacement nor an escape, an unconvertible character fails the whole conversion.
// A replacement string, which can be longer than one character, takes its place. Escape writes
// each UTF-8 byte as a backslash and two uppercase hex digits and wins over a replacement. An
// unknown charset fails even with both options set.
TEST(ConvertFromUtf8Test, UnconvertibleCharacters)
{
    struct Case {
        const char* charset;
        const char* replacement;
        int escape;
        std::optional<std::string> expected;
    } cases[] = {
        {"ISO-8859-1", nullptr, 0, kNull},
        {"ISO-8859-1", "?", 0, std::string("Plze?")},
        {"ISO-8859-1", "<>", 0, std::string("Plze<>")},
        {"ISO-8859-1", nullptr, 1, std::string("Plze\\C5\\88")},
        {"ISO-8859-1", "?", 1, std::string("Plze\\C5\\88")},  // escape wins
        {"CP1250", nullptr, 0, std::string("Plze\xF2")},
        {"UTF-8", nullptr, 0, std::string("Plze\xC5\x88")},
        {"char", nullptr, 0, std::string("Plze\xC5\x88")},  // C locale: UTF-8
        {"NO-SUCH-CHARSET", "?", 1, kNull},
    };
    // A null buffer with size 0 asks the function to allocate the result.
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, "Plze\xC5\x88", c.charset, c.replacement, c.escape)), c.expected)
            << c.charset << " " << (c.replacement ? c.replacement : "-") << " " << c.escape;
}

TEST(ConvertFromUtf8Test, CzechDiacritics)
{
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, kCzechUtf8, "CP1250", nullptr, 0)), std::string(kCzechCp1250));
    // Both names for the charset must give the same bytes.
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, kCzechUtf8, "WINDOWS-1250", nullptr, 0)), std::string(kCzechCp1250));
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, kCzechUtf8, "ISO-8859-1", nullptr, 0)), kNull);
    // Latin-1 holds á, é, í, ó, ú, ý but none of the háčky.
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0,
                                       "\xC4\x8C"
                                       "esk\xC3\xA1 \xC5\xA1\xC3\xA9",
                                       "ISO-8859-1", "_", 0)),
              std::string("_esk\xE1 _\xE9"));
    EXPECT_EQ(take(JEX_ConvertCharset(kCzechCp1250, "CP1250", "UTF-8")), std::string(kCzechUtf8));
    EXPECT_EQ(take(JEX_ConvertCharset("\xE1\xE9", "ISO-8859-1", "CP1250")), std::string("\xE1\xE9"));
    // JEX_ConvertCharset has no replacement option: an unconvertible character or an unknown
    // charset gives null, while empty input gives an empty string.
    EXPECT_EQ(take(JEX_ConvertCharset(kCzechUtf8, "UTF-8", "ISO-8859-1")), kNull);
    EXPECT_EQ(take(JEX_ConvertCharset("", "UTF-8", "CP1250")), std::string(""));
    EXPECT_EQ(take(JEX_ConvertCharset("x", "UTF-8", "NO-SUCH-CHARSET")), kNull);
}

TEST(ConvertFromUtf8Test, OutputGrowsPastTheInitialRoom)
{
    // Escapes: each two-byte č becomes six characters.
    std::string many;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        many += "\xC4\x8D"
                "a";
        // Each three-byte input unit becomes seven output characters, so 300 bytes of input grow
        // to 700.
        expected += "\\C4\\8Da";
    }
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, many.c_str(), "ISO-8859-1", nullptr, 1)), expected);

    // A wider charset: every character takes four bytes.
    std::string ascii(300, 'a');
    char* wide = JEX_ConvertFromUTF8(nullptr, 0, (ascii + kCzechUtf8).c_str(), "wchar_t", nullptr, 0);
    ASSERT_NE(wide, nullptr);
    std::wstring expectedWide = std::wstring(300, L'a') +
                                L"P\u0159\u00EDli\u0161 \u017Elu\u0165ou\u010Dk\u00FD "
                                L"k\u016F\u0148 \u00FAp\u011Bl \u010F\u00E1belsk\u00E9 \u00F3dy";
    // The result is read as a wide string, so it must end in a full-width zero.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(wide)), expectedWide);
    std::free(wide);

    char* utf16 = JEX_ConvertFromUTF8(nullptr, 0, "\xC5\x88x", "UTF-16LE", nullptr, 0);
    ASSERT_NE(utf16, nullptr);
    // 0x148 becomes 48 01 and 'x' becomes 78 00, followed by two zero bytes: the terminator is a
    // whole UTF-16 code unit.
    EXPECT_EQ(std::string(utf16, 6), std::string("\x48\x01x\0\0\0", 6));
    std::free(utf16);
}

TEST(ConvertFromUtf8Test, CallerBufferIsNeverOverrun)
{
    char out[16];
    std::memset(out, '#', sizeof out);
    // The converted text fits with its terminator in 6 bytes, so the caller's buffer is returned.
    EXPECT_EQ(JEX_ConvertFromUTF8(out, 6, "Plze\xC5\x88", "CP1250", nullptr, 0), out);
    EXPECT_STREQ(out, "Plze\xF2");

    // Too small for the text, for the escapes and for the terminator.
    struct Case {
        size_t size;
        const char* charset;
        int escape;
    } cases[] = {{3, "CP1250", 0}, {5, "CP1250", 0}, {8, "ISO-8859-1", 1}, {10, "ISO-8859-1", 1}};
    for (const auto& c : cases) {
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(JEX_ConvertFromUTF8(out, c.size, "Plze\xC5\x88", c.charset, nullptr, c.escape), nullptr) << c.size;
        // Bytes from the given size onward must keep their '#' fill, which shows no write went
        // past the limit.
        for (size_t i = c.size; i < sizeof out; ++i)
            ASSERT_EQ(out[i], '#') << c.size << " at " << i;
    }
    std::memset(out, '#', sizeof out);
    // The ten escaped characters plus the terminator need exactly 11 bytes.
    EXPECT_EQ(JEX_ConvertFromUTF8(out, 11, "Plze\xC5\x88", "ISO-8859-1", nullptr, 1), out);
    EXPECT_STREQ(out, "Plze\\C5\\88");
    EXPECT_EQ(out[11], '#');
}

TEST(ConvertFromUtf8Test, InvalidInputAndArguments)
{
    // An invalid UTF-8 sequence cannot be skipped as one character.
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, "a\xC5x", "ISO-8859-1", "?", 1)), kNull);
    // A null text or a null charset gives null, but empty text gives an empty string.
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, nullptr, "CP1250", nullptr, 0)), kNull);
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, "a", nullptr, nullptr, 0)), kNull);
    EXPECT_EQ(take(JEX_ConvertFromUTF8(nullptr, 0, "", "CP1250", nullptr, 0)), std::string(""));
}

// The escaped variants first turn the escapes back into bytes (a backslash before another
// character yields that character) and then convert. The plain forms fail on an unconvertible
// character, the Ex forms take the same replacement and escape options as JEX_ConvertFromUTF8, and
// the X forms read the \xHH style.
TEST(ConvertFromEscapedUtf8Test, UnescapesThenConverts)
{
    EXPECT_EQ(take(JEX_ConvertFromEscapedUTF8(nullptr, 0, "Plze\\C5\\88\\, a.s.", "CP1250")),
              std::string("Plze\xF2, a.s."));
    EXPECT_EQ(take(JEX_ConvertFromEscapedUTF8(nullptr, 0, "Plze\\C5\\88", "ISO-8859-1")), kNull);
    EXPECT_EQ(take(JEX_ConvertFromEscapedUTF8Ex(nullptr, 0, "Plze\\C5\\88", "ISO-8859-1", "?", 0)),
              std::string("Plze?"));
    EXPECT_EQ(take(JEX_ConvertFromEscapedUTF8Ex(nullptr, 0, "Plze\\C5\\88", "ISO-8859-1", nullptr, 1)),
              std::string("Plze\\C5\\88"));
    EXPECT_EQ(take(JEX_ConvertFromXEscapedUTF8(nullptr, 0, "Plze\\xC5\\x88", "CP1250")), std::string("Plze\xF2"));
    EXPECT_EQ(take(JEX_ConvertFromXEscapedUTF8Ex(nullptr, 0, "Plze\\xC5\\x88", "ISO-8859-1", "?", 0)),
              std::string("Plze?"));
    EXPECT_EQ(take(JEX_ConvertFromEscapedUTF8(nullptr, 0, nullptr, "CP1250")), kNull);
}

// Flag 1 decodes backslash-plus-two-hex escapes; outside one, a backslash is dropped and the next
// character is kept, so "\x41" gives "x41". Flag 2 decodes \x escapes and copies anything else,
// including "\41", unchanged. Flag 3 does both and flag 0 copies the text as it is.
TEST(UnescapeHexTest, Flags)
{
    struct Case {
        const char* text;
        int flags;
        std::string expected;
    } cases[] = {
        {"\\41\\42c", 1, "ABc"}, {"a\\,b\\\\c", 1, "a,b\\c"},  // another character is taken literally
        {"\\4g", 1, "4g"},       {"end\\", 1, "end\\"},        // a final backslash stays
        {"\\x41", 1, "x41"},     {"\\x41\\x4a", 2, "AJ"},     {"\\xZZ", 2, "\\xZZ"},  // not an escape: copied unchanged
        {"\\41", 2, "\\41"},     {"\\x4", 2, "\\x4"},         {"\\x41\\42", 3, "AB"}, {"plain", 0, "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(JEX_UnescapeHex(nullptr, 0, c.text, c.flags)), c.expected) << c.text;
    EXPECT_EQ(JEX_UnescapeHex(nullptr, 0, nullptr, 1), nullptr);

    char out[4] = {'#', '#', '#', '#'};
    // "ABC" with its terminator needs 4 bytes, so 3 gives null and out[3] stays untouched.
    EXPECT_EQ(JEX_UnescapeHex(out, 3, "\\41\\42\\43", 1), nullptr);  // "ABC" needs 4 bytes
    EXPECT_EQ(out[3], '#');
    EXPECT_EQ(JEX_UnescapeHex(out, 4, "\\41\\42\\43", 1), out);
    EXPECT_STREQ(out, "ABC");
}

// JEX_UTF8Decode returns the number of bytes consumed, or -1. It accepts forms of up to six bytes,
// overlong forms and surrogates. It rejects a stray continuation byte, a 0xFE lead byte, a bad
// continuation byte and a sequence longer than the count, and a count of 0 gives 0. The code point
// is only checked when the result is positive.
TEST(Utf8Test, Decode)
{
    struct Case {
        std::string bytes;
        int count;
        int length;
        uint32_t codePoint;
    } cases[] = {
        {"A", 1, 1, 0x41},
        {"\xC5\x88", 2, 2, 0x148},
        {"\xE2\x82\xAC", 3, 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xF8\x88\x80\x80\x80", 5, 5, 0x200000},
        {"\xFC\x84\x80\x80\x80\x80", 6, 6, 0x4000000},
        {"\xC0\x80", 2, 2, 0},           // overlong forms are accepted
        {"\xED\xA0\x80", 3, 3, 0xD800},  // and surrogates
        {"\x80", 1, -1, 0},
        {"\xFE", 1, -1, 0},
        {"\xC5\x41", 2, -1, 0},
        {"\xC5\x88", 1, -1, 0},  // longer than the count
        {"A", 0, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        int n = JEX_UTF8Decode(jextest::u8(c.bytes), c.count, &cp);
        EXPECT_EQ(n, c.length) << testing::PrintToString(c.bytes);
        if (n > 0) {
            EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(Utf8Test, ValidityAndPrefix)
{
    // A null or empty text counts as valid, while a lead byte cut off at the end does not.
    EXPECT_EQ(JEX_IsValidUTF8(nullptr), 1);
    EXPECT_EQ(JEX_IsValidUTF8(""), 1);
    EXPECT_EQ(JEX_IsValidUTF8(kCzechUtf8), 1);
    EXPECT_EQ(JEX_IsValidUTF8("ab\xC5"), 0);
    EXPECT_EQ(JEX_IsValidUTF8(kCzechCp1250), 0);

    struct Case {
        const char* text;
        size_t limit;
        int result;
        std::string copied;
    } cases[] = {
        {"Plze\xC5\x88", 5, 0, "Plze"},  // ň does not fit whole
        {"Plze\xC5\x88", 6, 0, "Plze\xC5\x88"},
        {"Plze\xC5\x88", 100, 0, "Plze\xC5\x88"},
        {"ab\xFF"
         "cd",
         10, 1, "ab"},
        {"abc", 0, 0, ""},
    };
    for (const auto& c : cases) {
        char dst[32];
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(JEX_Utf8CopyPrefix(dst, sizeof dst, c.text, c.limit), c.result) << c.text;
        EXPECT_EQ(std::string(dst), c.copied) << c.text;
    }
    char small[4];
    // A 4-byte destination holds three characters and the terminator, whatever the limit.
    EXPECT_EQ(JEX_Utf8CopyPrefix(small, sizeof small, "Plze\xC5\x88", 10), 0);  // held to the buffer
    EXPECT_STREQ(small, "Plz");
    EXPECT_EQ(JEX_Utf8CopyPrefix(nullptr, 4, "a", 1), 1);
    EXPECT_EQ(JEX_Utf8CopyPrefix(small, sizeof small, nullptr, 1), 1);
}

}  // namespace
