/*
 * Checks the layer's GetPrivateProfileStringW and GetPrivateProfileIntW against an INI file
 * written into the temporary root before each test. The fixture writes CRLF lines with a comment,
 * two sections and values that exercise trimming, quotes, hex, negatives, empty values and UTF-8
 * text. Get fills its buffer with '#' and returns exactly the reported number of characters, so a
 * wrong count shows up. Further tests cover truncation, section and key lists, integer parsing, a
 * missing file, and ANSI and UTF-16 files found by bare name.
 */
#include <fstream>
#include <string>

#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_profile.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

class WinProfileTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        // Kept as a wide string because the profile calls take one.
        path_ = FromPath(root() / "log.ini");
        // The blank after the File value, the quotes around Quoted and the UTF-8 bytes of
        // Other/Name are each checked in Values.
        Write("; comment\r\n"
              "[Log]\r\n"
              "File = /tmp/jex.log \r\n"
              "Level=5\r\n"
              "Quoted=\"  spaced  \"\r\n"
              "Hex=0x1F\r\n"
              "Negative=-3\r\n"
              "Word=abc\r\n"
              "Empty=\r\n"
              "[Other]\r\n"
              "Name=P\xC5\x99\xC3\xADli\xC5\xA1\r\n");
    }
    void Write(const std::string& bytes) { std::ofstream(ToPath(path_), std::ios::binary) << bytes; }
    std::wstring Get(const wchar_t* app, const wchar_t* key, const wchar_t* def = L"def", DWORD size = 256,
                     DWORD* result = nullptr)
    {
        wchar_t buf[256];
        std::wmemset(buf, L'#', 256);
        DWORD r = GetPrivateProfileStringW(app, key, def, buf, size, path_.c_str());
        if (result)
            *result = r;
        // Only the returned count is kept: single values lose their NUL, while lists keep their
        // NUL separators.
        return std::wstring(buf, r);
    }
    std::wstring path_;
};

TEST_F(WinProfileTest, Values)
{
    struct Case {
        const wchar_t* app;
        const wchar_t* key;
        std::wstring value;
    } cases[] = {
        {L"Log", L"File", L"/tmp/jex.log"}, {L"log", L"LEVEL", L"5"},
        {L"Log", L"Quoted", L"  spaced  "}, {L"Log", L"Empty", L""},
        {L"Other", L"Name", L"Příliš"},     {L"Log", L"Missing", L"def"},
        {L"Nowhere", L"File", L"def"},
    };
    // Section and key names match without case, as log/LEVEL shows; a missing key or section gives
    // the default.
    for (const auto& c : cases)
        EXPECT_EQ(Get(c.app, c.key), c.value) << c.app << "/" << c.key;
    // The default loses trailing blanks; a null default is empty.
    EXPECT_EQ(Get(L"Log", L"Missing", L"x y  "), L"x y");
    EXPECT_EQ(Get(L"Log", L"Missing", nullptr), L"");
}

TEST_F(WinProfileTest, TruncationKeepsNSizeMinusOne)
{
    wchar_t buf[8];
    std::wmemset(buf, L'#', 8);
    // nSize 5 leaves room for four characters and a NUL: "/tmp/jex.log" is cut to "/tmp", the
    // return is 4, and buf[5] keeps its '#', so nothing is written past nSize.
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"File", L"", buf, 5, path_.c_str()), 4u);
    EXPECT_EQ(std::wstring(buf, 6), std::wstring(L"/tmp\0#", 6));
    // Exactly fits with its NUL.
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"Level", L"", buf, 2, path_.c_str()), 1u);
    EXPECT_STREQ(buf, L"5");
    // The default is cut the same way.
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"Missing", L"defaultvalue", buf, 4, path_.c_str()), 3u);
    EXPECT_STREQ(buf, L"def");
    // nSize 0 gives 0.
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"File", L"", buf, 0, path_.c_str()), 0u);
}

TEST_F(WinProfileTest, NameLists)
{
    DWORD r = 0;
    // Null section and key list the section names, each ending in NUL; "Log\0Other\0" is 10
    // characters, the return value.
    EXPECT_EQ(Get(nullptr, nullptr, L"", 256, &r), std::wstring(L"Log\0Other\0", 10));
    EXPECT_EQ(r, 10u);
    EXPECT_EQ(Get(L"Other", nullptr, L"", 256, &r), std::wstring(L"Name\0", 5));
    // A list that does not fit ends in two NULs and gives nSize - 2.
    wchar_t buf[8];
    std::wmemset(buf, L'#', 8);
    // With nSize 6 only "Log" fits: buf[3] to buf[5] are NULs, buf[6] keeps its '#', and the
    // return is nSize - 2 = 4.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 6, path_.c_str()), 4u);
    EXPECT_EQ(std::wstring(buf, 7), std::wstring(L"Log\0\0\0#", 7));
}

TEST_F(WinProfileTest, Integers)
{
    struct Case {
        const wchar_t* key;
        int def;
        UINT value;
    } cases[] = {
        {L"Level", 9, 5u}, {L"Hex", 9, 31u},    {L"Negative", 9, static_cast<UINT>(-3)}, {L"Word", 9, 0u},
        {L"Empty", 9, 0u}, {L"Missing", 9, 9u}, {L"Missing", -1, static_cast<UINT>(-1)},
    };
    // Hex is read with its 0x prefix, a negative comes back as its UINT bit pattern, and a word or
    // an empty value gives 0 rather than the default; only a missing key gives the default.
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileIntW(L"Log", c.key, c.def, path_.c_str()), c.value) << c.key;
}

TEST_F(WinProfileTest, MissingFileGivesTheDefaultAndFileNotFound)
{
    wchar_t buf[16];
    SetLastError(0);
    // A missing file still copies the default and returns its length, 4, while setting the last
    // error.
    EXPECT_EQ(GetPrivateProfileStringW(L"Log", L"File", L"none", buf, 16, L"/nonexistent/x.ini"), 4u);
    EXPECT_STREQ(buf, L"none");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetPrivateProfileIntW(L"Log", L"Level", 3, L"/nonexistent/x.ini"), 3u);
}

TEST_F(WinProfileTest, EncodingsAndBareNames)
{
    // ANSI (1250) file in the stand-in Windows folder.
    std::filesystem::create_directories(root() / "windows");
    std::ofstream(root() / "windows" / "jex.ini", std::ios::binary) << "[A]\nName=\x8A\xE8\xF8\n";
    wchar_t buf[16];
    // A bare file name is looked up in the "windows" folder under the root, and a file without a
    // BOM is read as ANSI, three bytes giving three characters.
    EXPECT_EQ(GetPrivateProfileStringW(L"A", L"Name", L"", buf, 16, L"jex.ini"), 3u);
    EXPECT_STREQ(buf, L"Ščř");
    // UTF-16 with BOM.
    std::string utf16 = "\xFF\xFE";
    // Each unit is written low byte first to match the FF FE mark; only the low 16 bits are kept,
    // which is enough for these characters.
    for (wchar_t c : std::wstring(L"[B]\r\nk=ž\r\n")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    // Write replaces log.ini, so Get reads this UTF-16 text through path_.
    Write(utf16);
    EXPECT_EQ(Get(L"B", L"k"), L"ž");
}

}  // namespace
