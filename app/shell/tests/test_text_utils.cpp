/*
 * Tests for the text helpers: page names from URLs, splitting, replacing, erasing and finding
 * substrings, trimming, comparison and case change, diacritic folding, small record types, hex
 * parsing and printing, and conversion between wide text and the ANSI or UTF-8 code pages. Each
 * helper is checked on edge cases such as empty or null input, missing separators and values that
 * overflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/TextUtils.h"
#include "platform/win_codepage.h"

namespace {

TEST(TextUtilsTest, GetPageName)
{
    // The name is the text from the last '/', slash included. Text without a '/' gives an empty
    // name.
    EXPECT_EQ(GetPageName(L"res:///usr/bin/jexulvent/data_qc.htm"), L"/data_qc.htm");
    // A '/' inside a query string counts too.
    EXPECT_EQ(GetPageName(L"res://x/home.htm?a=b/c"), L"/c");
    EXPECT_EQ(GetPageName(L""), L"");
    EXPECT_EQ(GetPageName(L"home.htm"), L"");
}

TEST(TextUtilsTest, SplitAt)
{
    struct Case {
        std::wstring text, separator, before, after;
    };
    // Only the first separator splits. A missing or empty separator leaves the whole text before
    // and nothing after.
    const Case cases[] = {
        {L"a=b=c", L"=", L"a", L"b=c"}, {L"abc", L"=", L"abc", L""}, {L"abc", L"", L"abc", L""},
        {L"=x", L"=", L"", L"x"},       {L"x=", L"=", L"x", L""},    {L"key<>value", L"<>", L"key", L"value"},
    };
    for (const auto& c : cases) {
        const auto parts = SplitAt(c.text, c.separator);
        EXPECT_EQ(parts.first, c.before) << c.text;
        EXPECT_EQ(parts.second, c.after) << c.text;
    }
}

TEST(TextUtilsTest, SplitTextKeepsEmptyPiecesAndDropsOnlyTheLastOnRequest)
{
    std::vector<std::wstring> pieces;
    EXPECT_TRUE(SplitText(L"a;;b;", L";", pieces));
    EXPECT_EQ(pieces, (std::vector<std::wstring>{L"a", L"", L"b", L""}));

    pieces.clear();
    // The fourth argument drops only the final empty piece; the empty piece between ";;" stays.
    EXPECT_TRUE(SplitText(L"a;;b;", L";", pieces, true));
    EXPECT_EQ(pieces, (std::vector<std::wstring>{L"a", L"", L"b"}));

    pieces = {L"kept"};
    // Pieces are appended to what the vector already holds.
    EXPECT_TRUE(SplitText(L"x,y", L",", pieces));
    EXPECT_EQ(pieces, (std::vector<std::wstring>{L"kept", L"x", L"y"}));

    pieces.clear();
    // Empty text or an empty separator returns false and adds nothing.
    EXPECT_FALSE(SplitText(L"", L";", pieces));
    EXPECT_FALSE(SplitText(L"abc", L"", pieces));
    EXPECT_TRUE(pieces.empty());
}

TEST(TextUtilsTest, ReplaceAllResumesAfterTheReplacement)
{
    std::wstring text = L"a\nb\n\nc";
    // The search resumes after each inserted text, so the newline inside the replacement is not
    // replaced again.
    EXPECT_EQ(ReplaceAll(L"\n", L"\n\t\t\t", text), L"a\n\t\t\tb\n\t\t\t\n\t\t\tc");

    std::wstring collapse = L"x\n\n\n\ny";
    // In one pass over four newlines, each pair becomes one newline and the search moves past it,
    // leaving two.
    ReplaceAll(L"\n\n", L"\n", collapse);
    EXPECT_EQ(collapse, L"x\n\ny");

    std::wstring untouched = L"abc";
    // An empty pattern changes nothing.
    EXPECT_EQ(ReplaceAll(L"", L"z", untouched), L"abc");
}

TEST(TextUtilsTest, EraseAllSearchesFromTheStartEachTime)
{
    std::wstring text = L"-----BEGIN-----BEGIN CERT";
    EraseAll(L"-----BEGIN", text);
    EXPECT_EQ(text, L" CERT");

    std::wstring nested = L"aabb";
    EraseAll(L"ab", nested);  // "aabb" -> "ab" -> ""
    EXPECT_EQ(nested, L"");
}

TEST(TextUtilsTest, FindKeyword)
{
    int end = 99;
    // The return is the keyword's start, 8, and end receives start plus length: 8 + 8 = 16.
    EXPECT_EQ(FindKeyword(L"res://x/URL_REQ_QC", L"URL_REQ_", &end), 8);
    EXPECT_EQ(end, 16);

    end = 99;
    // When the keyword is not found, both the return and end are -1.
    EXPECT_EQ(FindKeyword(L"abc", L"zz", &end), -1);
    EXPECT_EQ(end, -1);

    end = 99;
    // An empty or null keyword returns -1 without touching end.
    EXPECT_EQ(FindKeyword(L"abc", L"", &end), -1);
    EXPECT_EQ(end, 99);
    EXPECT_EQ(FindKeyword(L"abc", nullptr, &end), -1);
    EXPECT_EQ(end, 99);
    // The end pointer may be left out.
    EXPECT_EQ(FindKeyword(L"abc", L"c"), 2);
}

TEST(TextUtilsTest, TrimSpacesAndTrimLeftChars)
{
    std::wstring text = L"  a b \t ";
    TrimSpaces(text);
    EXPECT_EQ(text, L"a b \t");  // only U+0020 counts as a blank

    std::wstring blanks = L"    ";
    TrimSpaces(blanks);
    // Text made only of blanks trims to empty.
    EXPECT_EQ(blanks, L"");

    std::wstring number = L"000120";
    TrimLeftChars(number, L"0");
    EXPECT_EQ(number, L"120");

    std::wstring all = L"0000";
    TrimLeftChars(all, L"0");
    EXPECT_EQ(all, L"");
}

TEST(TextUtilsTest, CompareNoCaseHandlesNulls)
{
    EXPECT_EQ(CompareNoCase(nullptr, nullptr), 0);
    // A null string sorts before any string, and two nulls compare equal.
    EXPECT_EQ(CompareNoCase(nullptr, L"a"), -1);
    EXPECT_EQ(CompareNoCase(L"a", nullptr), 1);
    // Letters outside ASCII also compare without regard to case.
    EXPECT_EQ(CompareNoCase(L"Žluť", L"žLUŤ"), 0);
    EXPECT_LT(CompareNoCase(L"abc", L"ABD"), 0);
}

TEST(TextUtilsTest, ChangeCaseIsLocaleFree)
{
    EXPECT_EQ(ToUpperCopy(L"příliš žluťoučký kůň"), L"PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ");
    // Mode 0 lowers the case.
    EXPECT_EQ(ChangeCase(L"ŠŤASTNÝ Kůň", 0), L"šťastný kůň");
}

TEST(TextUtilsTest, FoldDiacritics)
{
    // Letters in the table lose their marks.
    EXPECT_EQ(FoldDiacritics(L"Šťastný Kůň"), L"Stastny Kun");
    EXPECT_EQ(FoldDiacritics(L"áäčďéěíĺľňóôőöŕšťúůűüýřžÁÄČĎÉĚÍĹĽŇÓÔŐÖŔŠŤÚŮŰÜÝŘŽ"),
              L"aacdeeillnoooorstuuuuyrzAACDEEILLNOOOORSTUUUUYRZ");
    // Letters outside the table stay as they are.
    EXPECT_EQ(FoldDiacritics(L"ßøñ~"), L"ßøñ~");
}

TEST(TextUtilsTest, SmallRecords)
{
    std::vector<IdText> rows;
    // Empty text is rejected and no row is added.
    EXPECT_FALSE(AddIdText(rows, 33055, L""));
    EXPECT_TRUE(AddIdText(rows, 33055, L"secret"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 33055);
    EXPECT_EQ(rows[0].text, L"secret");

    EXPECT_EQ(OptionalText(L"x", 1), L"x");
    // A zero flag or a null text gives an empty string.
    EXPECT_EQ(OptionalText(L"x", 0), L"");
    EXPECT_EQ(OptionalText(nullptr, 1), L"");

    const PairRecord pair(KeyTextRecord{-42, L"text"});
    EXPECT_EQ(pair.text, L"text");
    // The key is stored as its decimal text.
    EXPECT_EQ(pair.keyText, L"-42");

    EXPECT_EQ(GetUpnOidText(), L"1.3.6.1.4.1.311.20.2.3");
}

TEST(TextUtilsTest, HexToInt)
{
    struct Case {
        std::wstring text;
        int value;
    };
    // "ffffffff" wraps to -1 in a 32-bit int, and an empty text gives 0.
    const Case cases[] = {
        {L"0x1F", 31},
        {L"1f", 31},
        {L"1F", 31},
        {L"", 0},
        {L"X10", 16},
        {L"ffffffff", -1},
        // Only the last eight digits count.
        {L"123456789", 0x23456789},
        // Other characters count with their code minus '0' ('g' = 55).
        {L"g", 55},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexToInt(c.text), c.value) << std::string(c.text.begin(), c.text.end());
}

TEST(TextUtilsTest, BytesToHexText)
{
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    // Digits are lowercase, and the separator goes between groups of the given size, never after
    // the last.
    EXPECT_EQ(BytesToHexText(bytes, 3, 1, L":"), L"01:ab:ff");
    // With groups of two bytes, the parts are "01ab" and "ff00".
    EXPECT_EQ(BytesToHexText(bytes, 4, 2, L" "), L"01ab ff00");
    EXPECT_EQ(BytesToHexText(bytes, 4, 1), L"01abff00");
    EXPECT_EQ(BytesToHexText(bytes, 0, 1, L":"), L"");
    // A group size of 0 with a separator must not divide by zero.
    EXPECT_EQ(BytesToHexText(bytes, 2, 0, L":"), L"01ab");
}

TEST(TextUtilsTest, AnsiCodePageRoundTripsEveryByte)
{
    // The checks below rely on the ANSI code page being 1250.
    ASSERT_EQ(win::GetACP(), 1250u);
    std::string all;
    for (int i = 1; i < 256; ++i)
        all += static_cast<char>(i);
    // Every byte value from 1 to 255 must map to exactly one wide character and back.
    const std::wstring wide = ToWide(all);
    ASSERT_EQ(wide.size(), all.size());
    EXPECT_EQ(ToAnsi(wide), all);

    // cp1250: 0x8A is Š, 0x9E is ž, 0xE8 is č.
    EXPECT_EQ(AnsiToWide("\x8A\x9E\xE8"), L"Šžč");
    EXPECT_EQ(ToAnsi(L"Šžč"), "\x8A\x9E\xE8");
    // Characters without a mapping become the default character.
    EXPECT_EQ(ToAnsi(L"a€b\u4E2D"), "a\x80"
                                    "b?");
    // With an explicit code page and length, UTF-8 output is produced. A null pointer or a zero
    // length gives an empty string.
    EXPECT_EQ(WideToAnsi(L"Šž", 2, win::CP_UTF8), "Šž");
    EXPECT_EQ(WideToAnsi(nullptr, 3, win::CP_ACP), "");
    EXPECT_EQ(WideToAnsi(L"abc", 0, win::CP_ACP), "");
    EXPECT_EQ(AnsiToWide(nullptr), L"");
    EXPECT_EQ(ToWide(std::string()), L"");
}

}  // namespace
