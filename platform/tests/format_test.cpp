/*
 * Checks the Windows-style formatter against tables of cases. Each CASE calls FormatW with a
 * 1000-character cap as the table is built, and the loop compares that result with the expected
 * text, printing the format on a mismatch. The cases cover string and character conversions whose
 * width letters follow the Windows meaning in wide output, integer length modifiers including I64
 * and a 32-bit l, and the truncation results of vsnwprintf_ms and snwprintf_ms. They also cover
 * the silent cut of FormatW, the refusal of %n, the narrow FormatA and snprintf_ms counterparts,
 * and that formatting keeps the thread's last error.
 */
#include <cstdint>
#include <string>

#include "platform/win_error.h"
#include "platform/win_format.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

class WinFormatTest : public platform_test::TempRootTest { };

struct Case {
    const wchar_t* fmt;
    std::wstring expected;
    std::wstring actual;
};

// The macro takes the expected text first, but the struct stores the format first. So CASE(L"abc",
// L"%s", L"abc") becomes {L"%s", L"abc", FormatW(1000, L"%s", L"abc")}.
#define CASE(expected, fmt, ...)                                                                                       \
    Case                                                                                                               \
    {                                                                                                                  \
        fmt, expected, FormatW(1000, fmt, __VA_ARGS__)                                                                 \
    }

TEST_F(WinFormatTest, StringsHaveTheWindowsMeaning)
{
    // Typed null pointers pass a pointer of the right kind through the variadic call. Both widths
    // must print "(null)".
    const wchar_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // In wide output, %s, %ls and %ws take wide strings, and %S, %hs and %hS take narrow ones. A
    // negative width from * left-justifies ("%*s|" with -6 gives "abc   |"). A negative precision
    // means none, so all six characters print. A width smaller than the text, as in %2s, never
    // cuts it.
    Case cases[] = {
        CASE(L"abc", L"%s", L"abc"),
        CASE(L"abc", L"%ls", L"abc"),
        CASE(L"abc", L"%ws", L"abc"),
        CASE(L"abc", L"%S", "abc"),
        CASE(L"abc", L"%hs", "abc"),
        CASE(L"abc", L"%hS", "abc"),
        CASE(L"abc", L"%lS", L"abc"),
        CASE(L"Š|č", L"%S|%hs", "\x8A", "\xE8"),  // narrow text is ANSI (1250)
        CASE(L"  abc", L"%5s", L"abc"),
        CASE(L"abc  |", L"%-5s|", L"abc"),
        CASE(L"ab", L"%.2s", L"abcdef"),
        CASE(L"   ab", L"%5.2s", L"abcdef"),
        CASE(L"ab   |", L"%-5.2S|", "abcdef"),
        CASE(L"abc", L"%.*s", 3, L"abcdef"),
        CASE(L"   abc", L"%*s", 6, L"abc"),
        CASE(L"abc   |", L"%*s|", -6, L"abc"),
        CASE(L"  ab", L"%*.*s", 4, 2, L"abcdef"),
        CASE(L"abcdef", L"%.*s", -1, L"abcdef"),
        CASE(L"abc", L"%2s", L"abc"),
        CASE(L"(null)", L"%s", nullWide),
        CASE(L"(null)", L"%S", nullNarrow),
        CASE(L"x", L"%c", L'x'),
        CASE(L"ř", L"%c", L'ř'),
        CASE(L"y", L"%C", 'y'),
        CASE(L"č", L"%hc", static_cast<char>(0xE8)),
        CASE(L"  z", L"%3c", L'z'),
        CASE(L"Error 5 in file.txt: Access", L"Error %d in %s: %S", 5, L"file.txt", "Access"),
        CASE(L"100%", L"%d%%", 100),
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.fmt;
}

TEST_F(WinFormatTest, Integers)
{
    // Among the edge rows: "%.0d" of 0 prints nothing, and "%hu" of 65537 keeps the low 16 bits,
    // giving 1. "%hhd" of 255 reads it as a signed byte, giving -1, and "%#x" of 0 prints "0" with
    // no prefix.
    Case cases[] = {
        CASE(L"-5", L"%d", -5),
        CASE(L"42", L"%i", 42),
        CASE(L"   42", L"%5d", 42),
        CASE(L"42   |", L"%-5d|", 42),
        CASE(L"-0042", L"%05d", -42),
        CASE(L"+7", L"%+d", 7),
        CASE(L" 7", L"% d", 7),
        CASE(L"005", L"%.3d", 5),
        CASE(L"  005", L"%5.3d", 5),
        CASE(L"  005", L"%05.3d", 5),  // zero flag ignored with a precision
        CASE(L"", L"%.0d", 0),
        CASE(L"-2147483648", L"%d", INT32_MIN),
        CASE(L"4294967295", L"%u", 4294967295u),
        CASE(L"4000000000", L"%lu", static_cast<DWORD>(4000000000u)),  // l is 32-bit, as on Windows
        CASE(L"-1", L"%ld", static_cast<LONG>(-1)),
        CASE(L"ff", L"%x", 255),
        CASE(L"FF", L"%X", 255),
        CASE(L"0xff", L"%#x", 255),
        CASE(L"0", L"%#x", 0),
        CASE(L"0000BEEF", L"%08X", 0xBEEFu),
        CASE(L"0x8009000F", L"0x%08X", NTE_EXISTS),
        CASE(L"10", L"%o", 8),
        CASE(L"010", L"%#o", 8),
        CASE(L"9007199254740993", L"%I64d", 9007199254740993LL),
        CASE(L"18446744073709551615", L"%I64u", UINT64_MAX),
        CASE(L"-1", L"%lld", -1LL),
        CASE(L"123456789012", L"%zu", static_cast<size_t>(123456789012ULL)),
        CASE(L"1", L"%hu", 65537),
        CASE(L"07", L"%02hu", static_cast<unsigned short>(7)),
        CASE(L"2026-01-05 09:07:03.045", L"%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu", static_cast<WORD>(2026),
             static_cast<WORD>(1), static_cast<WORD>(5), static_cast<WORD>(9), static_cast<WORD>(7),
             static_cast<WORD>(3), static_cast<WORD>(45)),
        CASE(L"-1", L"%hhd", 255),
        CASE(L"0000000000001234", L"%p", reinterpret_cast<void*>(0x1234)),
        CASE(L"3.14", L"%.2f", 3.14159),
        CASE(L"  3.1", L"%5.1f", 3.14159),
        CASE(L"1.500000e+00", L"%e", 1.5),
        CASE(L"0.0001", L"%g", 0.0001),
        CASE(L"%y", L"%y", 0),  // not a conversion: kept as written
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.fmt;
}

// A variadic shim, so that the va_list entry point vsnwprintf_ms is called directly with arguments
// the test controls.
int CallV(wchar_t* buf, size_t count, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vsnwprintf_ms(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

TEST_F(WinFormatTest, TruncationLikeVsnwprintf)
{
    // The 11 slots are prefilled with '#', so each row shows exactly which slots the call wrote.
    // "abc" plus "def" is 6 characters. A count of 10 gets them plus a NUL, a count of 6 gets them
    // with no NUL and a result of 6, a count of 4 gets four characters and -1, and a count of 0
    // leaves every slot alone.
    struct T {
        size_t count;
        int result;
        std::wstring content;  // what the buffer holds afterwards, up to the sentinel
    } cases[] = {
        {10, 6, std::wstring(L"abcdef\0####", 11)},  // fits: NUL written
        {6, 6, L"abcdef####"},                       // exactly fits: no NUL, length returned
        {4, -1, L"abcd######"},                      // cut: count chars, no NUL, -1
        {0, -1, L"##########"},
    };
    for (const auto& c : cases) {
        wchar_t buf[11];
        std::wmemset(buf, L'#', 11);
        EXPECT_EQ(CallV(buf, c.count, L"%s%S", L"abc", "def"), c.result) << c.count;
        EXPECT_EQ(std::wstring(buf, c.content.size()), c.content) << c.count;
    }
}

// The first argument caps the length of the result, and a cut is not reported. For example, 9000
// x's plus "!" under a cap of 8191 yield exactly 8191 characters.
TEST_F(WinFormatTest, FormatWCutsOffSilently)
{
    EXPECT_EQ(FormatW(3, L"%s", L"abcdef"), L"abc");
    EXPECT_EQ(FormatW(6, L"%s", L"abcdef"), L"abcdef");
    EXPECT_EQ(FormatW(0, L"%s", L"abcdef"), L"");
    std::wstring longText(9000, L'x');
    EXPECT_EQ(FormatW(8191, L"%s!", longText.c_str()).size(), 8191u);
}

// With %n in the format, snwprintf_ms returns -1 and never writes through the pointer, so n stays
// 0. FormatW returns an empty string, dropping even the "ab" before it.
TEST_F(WinFormatTest, PercentNIsRefused)
{
    int n = 0;
    wchar_t buf[16];
    EXPECT_EQ(snwprintf_ms(buf, 16, L"ab%n", &n), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(FormatW(100, L"ab%n", &n), L"");
}

// The narrow side converts wide arguments (%S, %ls, %C) into the narrow code page. A character
// with no narrow form, such as U+4E2D, becomes '?'. snprintf_ms cuts like its wide twin, writing 4
// bytes and returning -1.
TEST_F(WinFormatTest, NarrowCounterpart)
{
    EXPECT_EQ(FormatA(100, "%s|%S|%ls|%hs|%C", "a", L"č", L"ž", "b", L'ř'), "a|\xE8|\x9E|b|\xF8");
    EXPECT_EQ(FormatA(100, "%5.2s|%-4d|%lu", "xyz", 7, static_cast<DWORD>(4000000000u)), "   xy|7   |4000000000");
    EXPECT_EQ(FormatA(100, "%S", L"\u4E2D"), "?");
    char buf[4];
    EXPECT_EQ(snprintf_ms(buf, 4, "%s", "abcdef"), -1);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

// An error set before formatting survives a call that converts narrow text. A caller can therefore
// format a message after a failure and still read that failure's error.
TEST_F(WinFormatTest, FormattingKeepsTheLastError)
{
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(FormatW(100, L"%S %s", "\x8A", L"x"), L"Š x");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
