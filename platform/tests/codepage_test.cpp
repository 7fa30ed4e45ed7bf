/*
 * Tests a Windows-style text conversion layer over the Linux C library: the built-in windows-1250
 * table, UTF-8 decoding and encoding, and the Windows return rules for MultiByteToWideChar and
 * WideCharToMultiByte. Results are checked through return counts and GetLastError. Other tests
 * cover switching the ANSI code page with SetACP, the mapping of names such as "char" and
 * "wchar_t" to iconv charset names, and the conversion helpers that take a charset by name. The
 * ANSI code page is process-wide state, so the test that changes it puts CP_1250 back before it
 * returns.
 */
#include <iconv.h>

#include <cstring>
#include <string>

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_format.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

// Adds nothing to TempRootTest; it only gives these tests a common fixture name.
class WinCodePageTest : public platform_test::TempRootTest { };

// Builds all 256 byte values in order, 0 through 255, including an embedded zero that std::string
// keeps.
std::string AllBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

TEST_F(WinCodePageTest, AllBytesOf1250RoundTrip)
{
    std::string bytes = AllBytes();
    wchar_t wide[256];
    // An explicit length of 256 converts exactly 256 bytes, with no terminator added. A count of
    // 256 shows that no byte was dropped or rejected.
    ASSERT_EQ(MultiByteToWideChar(CP_1250, 0, bytes.data(), 256, wide, 256), 256);
    char back[256];
    // Starts as TRUE, so the later EXPECT_FALSE proves that the call cleared the flag.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_1250, 0, wide, 256, back, 256, nullptr, &usedDefault), 256);
    EXPECT_EQ(std::string(back, 256), bytes);
    EXPECT_FALSE(usedDefault);
    // Each byte maps to a different character.
    for (int i = 0; i < 256; ++i)
        for (int j = i + 1; j < 256; ++j)
            ASSERT_NE(wide[i], wide[j]) << i << " " << j;
}

TEST_F(WinCodePageTest, UndefinedBytesMapToTheSameCodePoint)
{
    // These bytes have no letter assigned in the table; the layer passes each one through as the
    // code point of the same value.
    for (unsigned char b : {0x81, 0x83, 0x88, 0x90, 0x98})
        EXPECT_EQ(Cp1250ToWide(b), static_cast<wchar_t>(b));
    for (int b = 0; b < 0x80; ++b)
        EXPECT_EQ(Cp1250ToWide(static_cast<unsigned char>(b)), static_cast<wchar_t>(b));
}

// The defined bytes must agree with glibc's own CP1250 converter.
TEST_F(WinCodePageTest, DefinedBytesAgreeWithIconv)
{
    iconv_t cd = iconv_open("UTF-32LE", "CP1250");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int compared = 0;
    for (int b = 0x80; b < 0x100; ++b) {
        char in = static_cast<char>(b);
        char* inp = &in;
        size_t inLeft = 1;
        unsigned char out[4] = {};
        char* outp = reinterpret_cast<char*>(out);
        size_t outLeft = 4;
        // Resets the converter's state before each byte, so that an earlier failed byte cannot
        // affect the next conversion.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1))
            continue;  // undefined in iconv
        // Builds the code point from the four little-endian bytes one at a time, so the result
        // does not depend on the host's byte order.
        wchar_t expected = static_cast<wchar_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24));
        EXPECT_EQ(Cp1250ToWide(static_cast<unsigned char>(b)), expected) << std::hex << b;
        ++compared;
    }
    iconv_close(cd);
    EXPECT_EQ(compared, 123);
}

TEST_F(WinCodePageTest, CzechLetters)
{
    struct Case {
        unsigned char byte;
        wchar_t ch;
    } cases[] = {
        {0x8A, L'Š'}, {0x9A, L'š'}, {0x8E, L'Ž'}, {0x9E, L'ž'}, {0xC8, L'Č'},      {0xE8, L'č'}, {0xD8, L'Ř'},
        {0xF8, L'ř'}, {0xCC, L'Ě'}, {0xEC, L'ě'}, {0x8D, L'Ť'}, {0x9D, L'ť'},      {0xCF, L'Ď'}, {0xEF, L'ď'},
        {0xD2, L'Ň'}, {0xF2, L'ň'}, {0xD9, L'Ů'}, {0xF9, L'ů'}, {0xE1, L'á'},      {0xED, L'í'}, {0xFD, L'ý'},
        {0xDA, L'Ú'}, {0xBC, L'Ľ'}, {0xBE, L'ľ'}, {0x80, L'€'}, {0xA0, L'\u00A0'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cp1250ToWide(c.byte), c.ch) << std::hex << int(c.byte);
        EXPECT_EQ(WideToCp1250(c.ch), c.byte) << std::hex << int(c.byte);
    }
    // A whole sentence checks that the string helpers use the same table as the single-byte
    // functions, in both directions.
    EXPECT_EQ(ToWide("P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2", CP_1250), L"Příliš žluťoučký kůň");
    EXPECT_EQ(ToMultiByte(L"Příliš žluťoučký kůň", CP_1250), "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2");
}

TEST_F(WinCodePageTest, AnsiCodePageIs1250ByDefault)
{
    EXPECT_EQ(GetACP(), CP_1250);
    EXPECT_EQ(ToWide("\x8A"), L"Š");
    EXPECT_EQ(ToMultiByte(L"ř"), "\xF8");
    // A code page the layer does not support is rejected and sets ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetACP(1252));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The destructor restores CP_1250 even when an ASSERT below returns early, so later tests
    // start from the default.
    struct Restore {
        ~Restore() { SetACP(CP_1250); }
    } restore;
    ASSERT_TRUE(SetACP(CP_UTF8));
    EXPECT_EQ(GetACP(), CP_UTF8);
    EXPECT_EQ(ToWide("\xC5\x98"), L"Ř");
    // The %S argument is narrow, so FormatW decodes it with the current ANSI code page, which is
    // UTF-8 at this point.
    EXPECT_EQ(FormatW(10, L"%S", "\xC5\x98"), L"Ř");
}

TEST_F(WinCodePageTest, UnmappableCharacterGivesDefaultChar)
{
    // With a 32-bit wchar_t, the emoji is a single element, so the text holds exactly 4 units.
    const wchar_t text[] = L"a\u4E2Db\U0001F600";
    char out[8] = {};
    BOOL used = FALSE;
    ASSERT_EQ(WideCharToMultiByte(CP_1250, 0, text, 4, out, 8, nullptr, &used), 4);
    EXPECT_EQ(std::string(out, 4), "a?b?");
    EXPECT_TRUE(used);
    const char star = '*';
    // A caller-supplied default character replaces '?', and the used-default flag may be null.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 4, out, 8, &star, nullptr), 4);
    EXPECT_EQ(std::string(out, 4), "a*b*");
    // Ł is in the table and maps to 0xA3; Æ is not, so it becomes '?'.
    EXPECT_EQ(ToMultiByte(L"ŁÆ"), "\xA3?");
}

TEST_F(WinCodePageTest, WindowsReturnConventions)
{
    // Size query, with and without the terminating NUL.
    EXPECT_EQ(MultiByteToWideChar(CP_1250, 0, "abc", -1, nullptr, 0), 4);
    // With an explicit length, no terminator is counted: 3, not 4.
    EXPECT_EQ(MultiByteToWideChar(CP_1250, 0, "abc", 3, nullptr, 0), 3);
    // In UTF-8, ž and ť take 2 bytes each and l and u take 1 each, which gives 6 bytes; the NUL
    // brings the total to 7.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"žluť", -1, nullptr, 0, nullptr, nullptr), 7);
    // NUL-terminated input converts the NUL too.
    wchar_t w[8];
    // Filling the buffer with '#' shows that the terminator came from the conversion, since
    // otherwise std::wstring(w) would not stop at "abc".
    std::wmemset(w, L'#', 8);
    ASSERT_EQ(MultiByteToWideChar(CP_1250, 0, "abc", -1, w, 8), 4);
    EXPECT_EQ(std::wstring(w), L"abc");
    // A short buffer: 0 and ERROR_INSUFFICIENT_BUFFER.
    SetLastError(0);
    // Six characters do not fit into 3 slots; the call fails as a whole and returns 0.
    EXPECT_EQ(MultiByteToWideChar(CP_1250, 0, "abcdef", 6, w, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char n[2];
    SetLastError(0);
    // č needs 2 UTF-8 bytes, but only 1 byte is offered.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"č", 1, n, 1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Bad arguments.
    struct Bad {
        int result;
        DWORD error;
    } bad[] = {
        {MultiByteToWideChar(1252, 0, "a", 1, w, 8), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_1250, 0, "a", 0, w, 8), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_1250, 0, nullptr, 1, w, 8), ERROR_INVALID_PARAMETER},
        {MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 8), ERROR_INVALID_FLAGS},
        {WideCharToMultiByte(CP_UTF8, 0, L"a", 1, n, 2, "?", nullptr), ERROR_INVALID_PARAMETER},
        {WideCharToMultiByte(437, 0, L"a", 1, n, 2, nullptr, nullptr), ERROR_INVALID_PARAMETER},
    };
    // The initializers above run in order and each call overwrites the last error, which is why
    // the error codes are checked again separately below.
    for (const auto& b : bad)
        EXPECT_EQ(b.result, 0);
    // Each call set its own error; check the last one and the flag case.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(WideCharToMultiByte(437, 0, L"a", 1, n, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinCodePageTest, Utf8Conversions)
{
    EXPECT_EQ(Utf8ToWide("P\xC5\x99\xC3\xADli\xC5\xA1 \xE2\x82\xAC \xF0\x9F\x98\x80"), L"Příliš € \U0001F600");
    EXPECT_EQ(WideToUtf8(L"Příliš € \U0001F600"), "P\xC5\x99\xC3\xADli\xC5\xA1 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToWide(""), L"");
    EXPECT_EQ(WideToUtf8(L""), "");
}

TEST_F(WinCodePageTest, AsciiReadsTheSameInEveryCodePage)
{
    std::string ascii;
    std::wstring wide;
    for (int i = 0; i < 0x80; ++i) {
        ascii.push_back(static_cast<char>(i));
        wide.push_back(static_cast<wchar_t>(i));
    }
    // ASCII passes through unchanged in every supported page, including CP_ACP and CP_OEMCP.
    for (UINT codePage : {CP_ACP, CP_OEMCP, CP_1250, CP_UTF8})
        EXPECT_EQ(ToWide(ascii, codePage), wide) << codePage;
    // A code page the layer does not know still fails, ASCII or not.
    SetLastError(0);
    EXPECT_EQ(ToWide("abc", 1252), L"");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One byte above ASCII and the text goes through the code page.
    EXPECT_EQ(ToWide("a\x9A", CP_1250), L"a\u0161");
    // On its own, 0x9A is a stray continuation byte in UTF-8, so it decodes to U+FFFD.
    EXPECT_EQ(ToWide("a\x9A", CP_UTF8), L"a\uFFFD");
}

TEST_F(WinCodePageTest, InvalidUtf8BecomesReplacementCharacters)
{
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"a\x80z", L"a\uFFFDz"},                            // lone continuation byte
        {"a\xC3", L"a\uFFFD"},                              // cut sequence at the end
        {"\xC3(", L"\uFFFD("},                              // cut sequence in the middle
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // UTF-16 surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", L"\uFFFD"},                            // cut three-byte sequence
        {"\xFF", L"\uFFFD"},
    };
    // A cut sequence gives one U+FFFD. In an overlong, surrogate or out-of-range sequence, each
    // byte becomes its own U+FFFD.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
    wchar_t w[8];
    SetLastError(0);
    // With MB_ERR_INVALID_CHARS, the same bad input makes the call fail instead of being replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, w, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(WinCodePageTest, InvalidWideToUtf8)
{
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b'};
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, bad, 4, out, 16, nullptr, nullptr);
    // The lone surrogate 0xD800 and the value 0x110000 each become the three-byte UTF-8
    // replacement character.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                                        "b");
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, bad, 4, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(WinCodePageTest, IconvNames)
{
    // Tests run under the C locale, whose codeset means UTF-8 here.
    EXPECT_STREQ(IconvCharsetName("char"), "UTF-8");
    // The name "char" is matched without regard to case.
    EXPECT_STREQ(IconvCharsetName("CHAR"), "UTF-8");
    EXPECT_STREQ(IconvCharsetName("wchar_t"), "UTF-32LE");
    EXPECT_STREQ(IconvCharsetName("CP1250"), "CP1250");
    // Opening a converter with the mapped names shows that iconv accepts them.
    iconv_t cd = iconv_open(IconvCharsetName("wchar_t"), IconvCharsetName("char"));
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    char in[] = "\xC5\xBE";
    char* inp = in;
    size_t inLeft = 2;
    wchar_t out[2] = {};
    char* outp = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    EXPECT_EQ(out[0], L'ž');
}

}  // namespace

TEST_F(WinCodePageTest, CharsetConversionsByName)
{
    // "\x8A" is Š in windows-1250; text stops at the first zero either way.
    EXPECT_EQ(CharsetToWide("\x8A"
                            "ab\0cd",
                            6, "CP1250"),
              L"\u0160ab");
    // Two UTF-8 bytes decode to the same U+0160.
    EXPECT_EQ(CharsetToWide("\xC5\xA0", 2, "UTF-8"), L"\u0160");
    // The length is 4, but the output stops at the embedded L'\0'.
    EXPECT_EQ(WideToCharset(L"\u0160a\0b", 4, "CP1250"), "\x8A"
                                                         "a");
    EXPECT_EQ(WideToCharset(L"\u0160", 1, "UTF-8"), "\xC5\xA0");
    // No input, an unknown charset, or a byte that does not convert: nothing,
    // never a partial result.
    EXPECT_EQ(CharsetToWide(nullptr, 3, "UTF-8"), L"");
    // A zero length gives an empty result even when the pointer is valid.
    EXPECT_EQ(CharsetToWide("abc", 0, "UTF-8"), L"");
    EXPECT_EQ(CharsetToWide("abc", 3, "NO-SUCH-CHARSET"), L"");
    // The valid prefix "ab" is discarded; a failure returns an empty string, not a partial result.
    EXPECT_EQ(CharsetToWide("ab\xFF", 3, "UTF-8"), L"");
    EXPECT_EQ(WideToCharset(L"a\u4E00", 2, "CP1250"), "");
    // On failure, ConvertCharset leaves the output string untouched.
    std::string out = "kept";
    EXPECT_FALSE(ConvertCharset("UTF-8", "wchar_t", "\xFF", 1, out));
    EXPECT_EQ(out, "kept");
    // Long input grows the buffer as the converter asks.
    const std::wstring many(5000, L'\u20AC');
    std::string utf8;
    // The length is given in bytes: 5000 × sizeof(wchar_t).
    ASSERT_TRUE(ConvertCharset("wchar_t", "UTF-8", many.data(), many.size() * sizeof(wchar_t), utf8));
    // Each € takes 3 bytes in UTF-8, so the output must hold 15000 bytes, which is more than any
    // fixed first buffer guess.
    EXPECT_EQ(utf8.size(), 3u * 5000u);
}
