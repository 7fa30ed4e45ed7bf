// The formatter's cost follows its output, not the field width: counted in
// bytes allocated while formatting (never in time).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/win_format.h"

namespace {
// Gate for the counting in the replaced operator new below. It is set only inside AllocatedBy, so
// allocations made by gtest or by the test's own setup are not counted.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};

// Bytes allocated by `call`.
template <class F>
std::size_t AllocatedBy(F call)
{
    // The counter is zeroed before the gate opens, and the gate closes before the total is read.
    // The sum therefore covers only the allocations made while `call` runs.
    g_allocated = 0;
    g_counting = true;
    call();
    g_counting = false;
    return g_allocated;
}
}  // namespace

// Replacing the global operator new lets the test see every allocation made through new, including
// string growth inside the formatter. A zero-size request still asks malloc for 1 byte, so it gets
// a distinct block.
void* operator new(std::size_t n)
{
    if (g_counting)
        g_allocated += n;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Pairs with the malloc in operator new. The sized form is replaced too, so sized deallocation
// also goes to free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// Ceiling for one formatting call. A formatter that built a 16,000,000-character field would
// allocate at least 16,000,000 bytes even at one byte per character, far above 64 KiB.
constexpr std::size_t kSmall = 64 * 1024;

TEST(WinFormatCost, HugeWidthsIntoASmallBufferCostLittle)
{
    wchar_t buf[64];
    int result = 0;
    const std::size_t bytes = AllocatedBy([&] {
        // Eight fields of 16,000,000 characters each come to 128,000,000 characters. The output is
        // cut at the 64 the buffer holds. The first field is right-aligned padding, so all 64 are
        // spaces, and the -1 result reports the cut.
        result = win::snwprintf_ms(buf, 64,
                                   L"%16000000d%16000000d%16000000d%16000000d%16000000d%16000000d"
                                   L"%16000000d%16000000d",
                                   1, 2, 3, 4, 5, 6, 7, 8);
    });
    EXPECT_EQ(result, -1);
    // Because the output fills the whole count, no NUL is written, and all 64 characters are
    // compared.
    EXPECT_EQ(std::wstring(buf, 64), std::wstring(64, L' '));
    EXPECT_LT(bytes, kSmall);
}

TEST(WinFormatCost, EveryPaddedConversionStaysWithinTheRoom)
{
    // Each case pads or zero-fills to a width or precision of millions.
    struct Case {
        const wchar_t* fmt;
        std::wstring head;  // what the first characters are
    } cases[] = {
        {L"%-16000000d|", L"42"},  {L"%016000000d", L"0000"}, {L"%.16000000d", L"0000"},  {L"%16000000s", L"    "},
        {L"%-16000000s", L"x   "}, {L"%16000000c", L"    "},  {L"%16000000.2f", L"    "}, {L"%016000000.2f", L"0000"},
        {L"%.16000000f", L"1.50"}, {L"%.16000000e", L"1.50"}, {L"%#016000000x", L"0x00"}, {L"%16000000p", L"    "},
    };
    // Each result is capped at 100 characters, so only the first 100 characters of the padded
    // field appear. The head check shows which side the padding or zero fill went to.
    for (const Case& c : cases) {
        std::wstring text;
        const std::wstring fmt = c.fmt;
        std::size_t bytes = 0;
        // Picks an argument that matches the conversion letter. Formats containing 'f' or 'e' get
        // a double, 's' a wide string, 'c' a wide char, 'p' a pointer, and the rest (d, x) the int
        // 42. No format in the table holds two of these letters, so the order of the checks picks
        // nothing.
        if (fmt.find(L'f') != std::wstring::npos || fmt.find(L'e') != std::wstring::npos)
            bytes = AllocatedBy([&] { text = win::FormatW(100, c.fmt, 1.5); });
        else if (fmt.find(L's') != std::wstring::npos)
            bytes = AllocatedBy([&] { text = win::FormatW(100, c.fmt, L"x"); });
        else if (fmt.find(L'c') != std::wstring::npos)
            bytes = AllocatedBy([&] { text = win::FormatW(100, c.fmt, L'x'); });
        else if (fmt.find(L'p') != std::wstring::npos)
            bytes = AllocatedBy([&] { text = win::FormatW(100, c.fmt, &text); });
        else
            bytes = AllocatedBy([&] { text = win::FormatW(100, c.fmt, 42); });
        // Every field is far wider than 100, so each result is cut to exactly the cap.
        EXPECT_EQ(text.size(), 100u) << c.fmt;
        EXPECT_EQ(text.substr(0, c.head.size()), c.head) << c.fmt;
        EXPECT_LT(bytes, kSmall) << c.fmt;
    }
}

TEST(WinFormatCost, WidthsAndFlagsOfFloatsAsTheCLibrary)
{
    // Each format is compared with the C library's snprintf for zero, a negative, a tiny and a
    // huge value. For example, "%020.1500f" of 1e300 gives 301 digits, a point and 1500 decimals
    // (1802 characters), which fits the 4096 buffer.
    const char* formats[] = {"%10.3f", "%-10.3f|",  "%010.3f", "%+010.2e", "% 12g",     "%#12.4g",
                             "%012a",  "%-+12.1E|", "%08.3f",  "%5f",      "%020.1500f"};
    for (const char* f : formats) {
        for (double v : {0.0, -1.5, 3.14159, 1e300, -2.5e-10}) {
            char expected[4096];
            std::snprintf(expected, sizeof expected, f, v);
            EXPECT_EQ(win::FormatA(4096, f, v), expected) << f << " " << v;
        }
    }
    // Precision beyond the exact digits adds exact zeros, before an exponent.
    char expected[8192];
    // The double nearest 0.1 has a finite exact decimal expansion. Asking for 2500 digits
    // therefore checks that the digits match exactly and are then padded with zeros, ahead of any
    // exponent.
    for (const char* f : {"%.2500f", "%.2500e", "%#.2500g", "%.2500g", "%.2500a"}) {
        std::snprintf(expected, sizeof expected, f, 0.1);
        EXPECT_EQ(win::FormatA(8192, f, 0.1), expected) << f;
    }
}

}  // namespace
