/*
 * Tests the text helpers with tables of conversions, strftime cuts and OpenSSL queue texts, and
 * checks that the test clock can be frozen at a value and released. Failed conversions are
 * expected to give empty results, never partial ones.
 */
#include "log/LogText.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

namespace {

TEST(LogText, ToWideTable)
{
    struct Case {
        const char* text;
        const char* cp;
        std::wstring expected;
    };
    const Case cases[] = {
        {"\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd", "UTF-8", L"\u017elu\u0165ou\u010dk\u00fd"},
        {"\xc5\xbe", "char", L"\u017e"},  // "char": the locale's codeset, UTF-8 under C
        {"\x9e\x9d", "CP1250", L"\u017e\u0165"},
        {"abc", "ASCII", L"abc"},
        {"a\xff"
         "b",
         "UTF-8", L""},  // invalid sequence: no partial result
        {"\xc3\xa1", "ASCII", L""},
        {"abc", "no-such-codepage", L""},
        {"", "UTF-8", L""},
    };
    // Lengths come from char_traits, so each row converts exactly its bytes without a terminator.
    for (const auto& c : cases)
        EXPECT_EQ(JexLogText::ToWide(c.text, std::char_traits<char>::length(c.text), c.cp), c.expected) << c.text;
    // A null pointer with a nonzero length still gives an empty result.
    EXPECT_EQ(JexLogText::ToWide(nullptr, 3, "UTF-8"), L"");
}

TEST(LogText, FromWideTable)
{
    EXPECT_EQ(JexLogText::FromWide(L"\u017e", 1, "UTF-8"), "\xc5\xbe");
    EXPECT_EQ(JexLogText::FromWide(L"\u017e", 1, "CP1250"), "\x9e");
    EXPECT_EQ(JexLogText::FromWide(L"\u017e", 1, "ASCII"), "");
    EXPECT_EQ(JexLogText::FromWide(L"abc", 3, "ASCII"), "abc");
}

TEST(LogText, ZeroTerminatedForms)
{
    EXPECT_EQ(JexLogText::ToWide("\x9e\x9d", "CP1250"), L"\u017e\u0165");
    EXPECT_EQ(JexLogText::ToWide("", "UTF-8"), L"");
    EXPECT_EQ(JexLogText::ToWide(nullptr, "UTF-8"), L"");
    EXPECT_EQ(JexLogText::FromWide(L"\u017e\u0165", "CP1250"), "\x9e\x9d");
    EXPECT_EQ(JexLogText::FromWide(L"\u017e", "ASCII"), "");
    EXPECT_EQ(JexLogText::FromWide(nullptr, "UTF-8"), "");
}

TEST(LogText, TimeText)
{
    EXPECT_EQ(JexLogText::TimeText("%d.%m.%Y %H:%M:%S", 1700000000, false, "UTF-8"), L"14.11.2023 22:13:20");
    // An empty format makes strftime return 0, hence an empty text.
    EXPECT_EQ(JexLogText::TimeText("", 0, false, "UTF-8"), L"");
    const std::string hundred(100, 'x');
    // A 100-letter format is copied through by strftime and cut to its first 79 characters.
    EXPECT_EQ(JexLogText::TimeText(hundred.c_str(), 0, false, "UTF-8"), std::wstring(79, L'x'));
}

TEST(LogText, OpenSslErrorsText)
{
    ERR_clear_error();
    // With the queue cleared first, the result is exactly the text followed by the header.
    EXPECT_EQ(JexLogText::OpenSslErrorsText("a"), "a openssl errors:\n");
    ERR_put_error(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE, "file.c", 7);
    const std::string withQueue = JexLogText::OpenSslErrorsText("ctx");
    EXPECT_EQ(withQueue.rfind("ctx openssl errors:\n", 0), 0u);
    EXPECT_NE(withQueue.find("file.c:7"), std::string::npos) << withQueue;
    EXPECT_EQ(ERR_peek_error(), 0u);  // queue cleared
    ERR_put_error(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE, "file.c", 7);
    // An empty text gives an empty result yet still clears the queued error.
    EXPECT_EQ(JexLogText::OpenSslErrorsText(""), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace

#include "log/JexClock.h"

#include <ctime>

namespace {

TEST(JexClock, FreezeAndUnfreeze)
{
    // Freeze makes Now return the given value until Unfreeze restores the running clock, which is
    // no longer at 1234.
    jex::Clock::Freeze(1234);
    EXPECT_EQ(jex::Clock::Now(), 1234);
    jex::Clock::Unfreeze();
    EXPECT_NE(jex::Clock::Now(), 1234);
}

}  // namespace
