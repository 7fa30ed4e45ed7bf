/*
 * Unit tests for the win string helpers, each run under TempRootTest. Case folding must reach
 * accented letters even under the C locale. CompareNoCase must order nullptr before the empty
 * string. wtoi must read a decimal prefix and saturate when the value overflows.
 */
#include <climits>
#include <clocale>

#include "platform/win_string.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

class WinStringTest : public platform_test::TempRootTest { };

TEST_F(WinStringTest, CaseFoldingIgnoresTheProcessLocale)
{
    // The process runs under the C locale, where towupper knows ASCII only.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(ToUpper(L"příliš žluťoučký kůň úpěl ďábelské ódy"), L"PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY");
    EXPECT_EQ(ToLower(L"PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ ĽŔĹ"), L"příliš žluťoučký kůň ľŕĺ");
    EXPECT_EQ(ToUpper(L"abc123-_"), L"ABC123-_");
    // ß has no one-character capital, so folding that single character leaves it unchanged.
    EXPECT_EQ(ToUpperChar(L'ß'), L'ß');
}

TEST_F(WinStringTest, CompareNoCase)
{
    // The results are compared for equality, so CompareNoCase must return exactly -1, 0 or 1, not
    // just a value of the right sign.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int result;
    } cases[] = {
        {L"Čas", L"čAS", 0}, {L"ŽLUŤ", L"žluť", 0}, {L"a", L"B", -1},      {L"b", L"A", 1},    {L"ab", L"abc", -1},
        {L"abc", L"AB", 1},  {L"", L"", 0},         {nullptr, nullptr, 0}, {nullptr, L"", -1}, {L"", nullptr, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareNoCase(c.a, c.b), c.result) << (c.a ? c.a : L"null") << " " << (c.b ? c.b : L"null");
    EXPECT_TRUE(EqualsNoCase(L"Software\\Jex", L"SOFTWARE\\jex"));
    EXPECT_FALSE(EqualsNoCase(L"Jex", L"Jexx"));
}

TEST_F(WinStringTest, Wtoi)
{
    struct Case {
        const wchar_t* text;
        int value;
    } cases[] = {
        {L"42", 42},
        {L"  -17x", -17},
        {L"+5", 5},
        {L"abc", 0},
        {L"", 0},
        {nullptr, 0},
        {L"2147483647", INT_MAX},
        {L"99999999999", INT_MAX},
        {L"-99999999999", INT_MIN},
        {L"0x10", 0},
        {L"007", 7},
    };
    // Leading spaces and a sign are read, and parsing stops at the first non-digit, so "0x10"
    // gives 0 and "007" gives 7. Out-of-range text clamps to INT_MAX or INT_MIN.
    for (const auto& c : cases)
        EXPECT_EQ(wtoi(c.text), c.value) << (c.text ? c.text : L"null");
}

}  // namespace
