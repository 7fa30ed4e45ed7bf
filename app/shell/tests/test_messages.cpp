/*
 * Tests for the message layer: loading texts from the string table, formatting numbered messages
 * and system error texts, and the error boxes that show a message box and also write to the
 * application log. Each test writes its log into a fresh temporary folder. Message boxes are
 * captured by a recorder, so their texts, types, captions and answers are read back instead of
 * shown. LoggedText strips each line's time stamp so the log can be compared as plain text. SetUp
 * resets the last error to 0 because several functions read it or must leave it as they found it.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "app/shell/FileUtils.h"
#include "app/shell/TLogFile.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/Messages.h"
#include "app/shell/StringTable.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_module.h"
#include "app/shell/tests/temp_dir_and_log_clock.h"

namespace {

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_dir is declared before m_logPath, so the folder already exists when the log path is
        // built from it.
        m_logPath = m_dir / "app.log";
        GetLogFile()->Init(1, 0);
        GetLogFile()->SetPath(m_logPath.wstring());
        // Each test starts from last error 0, for which GetSystemErrorText returns an empty text.
        win::SetLastError(0);
    }
    void TearDown() override
    {
        DeleteLogFile();
        // The hook set in ShowMessageBoxRunsTheHookAndReturnsTheAnswer captures a local by
        // reference, so clearing it keeps a later box from calling into a finished test's
        // variables.
        SetBeforeMessageBoxHook(nullptr);
    }

    // The log's lines without their time stamps.
    std::string LoggedText() const
    {
        std::string text = ReadFileBytesForTest(m_logPath);
        std::string out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            // Time-stamped lines start with '<'. Everything up to and including the first "> " is
            // dropped, so "<05/03/2024 07:08:09.045> x" becomes "x". Other lines are kept whole.
            if (!line.empty() && line[0] == '<') {
                const auto stamp = line.find("> ");
                line = line.substr(stamp + 2);
            }
            // Every line gets a newline back, including a last line that had none. A text ending
            // in a newline adds no empty line, because the loop stops at its end.
            out += line + "\n";
            pos = end + 1;
        }
        return out;
    }

    ScopedTempDir m_dir;
    std::filesystem::path m_logPath;
    MessageBoxRecorder m_boxes;
    // Built from m_boxes, which is declared earlier, so the recorder exists before this member and
    // is destroyed after it.
    ScopedMessageBoxes m_scopedBoxes{&m_boxes};
};

TEST_F(MessagesTest, StringTableHoldsTheTextsUnderTheirNumbers)
{
    EXPECT_EQ(LoadResString(33004), L"Error code");
    EXPECT_EQ(LoadResString(33005), L"System error code");
    EXPECT_EQ(LoadResString(57344), L"Jex Ulvent");
    EXPECT_EQ(LoadResString(100),
              L"OLE initialization failed.  Make sure that the OLE libraries are the correct version.");
    // Message 4032 is string 32832.
    EXPECT_EQ(LoadResString(32832), L"The selected type of certificate request %s is not permitted.");
    EXPECT_EQ(LoadResString(33133), L"'%s' item entered erroneously - 2 signs +  8 figures are expected.");
    // Only a prefix is compared, enough to show that non-ASCII text loads intact.
    EXPECT_EQ(LoadResString(33206).substr(0, 14), L"Obecné jméno j");
    // Ids without a text load as empty.
    for (unsigned id : {33032u, 33033u, 33228u, 33249u, 32802u, 0u, 99999u})
        EXPECT_EQ(LoadResString(id), L"") << id;
}

TEST_F(MessagesTest, LoadResStringKeepsTheLastError)
{
    // Loading a string, whether it has a text or not, must leave the last error as the caller set
    // it.
    win::SetLastError(5);
    LoadResString(33004);
    EXPECT_EQ(win::GetLastError(), 5u);
    LoadResString(12345);
    EXPECT_EQ(win::GetLastError(), 5u);
}

TEST_F(MessagesTest, FormatMessageTextByNumber)
{
    // The second argument chooses whether the "\n\nError code: N" tail is appended. The number in
    // the tail is the message number, not the string id.
    EXPECT_EQ(FormatMessageText(4032, 1, L"QC"),
              L"The selected type of certificate request QC is not permitted.\n\nError code: 4032");
    EXPECT_EQ(FormatMessageText(4032, 0, L"QC"), L"The selected type of certificate request QC is not permitted.");
    EXPECT_EQ(FormatMessageText(4052, 1, 1024, L"Velbrin CSP"),
              L"Key length 1024 is not supported by Velbrin CSP.\n\nError code: 4052");
    // Narrow arguments through %S are taken in the ANSI code page.
    EXPECT_EQ(LoadResString(32851), L"Algorithm %s is not supported by %s.");
    // Numbers 3999 and 4000 give an empty result even with the tail requested, unlike 4002 below.
    EXPECT_EQ(FormatMessageText(3999, 1, L"x"), L"");
    EXPECT_EQ(FormatMessageText(4000, 1), L"");
    // A number without a string gives the tail alone.
    EXPECT_EQ(FormatMessageText(4002, 1), L"\n\nError code: 4002");
    EXPECT_EQ(FormatMessageText(4002, 0), L"");
}

TEST_F(MessagesTest, FormatMessageTextCutsAt1023Characters)
{
    const std::wstring longArgument(2000, L'x');
    const std::wstring text = FormatMessageText(4048, 1, longArgument.c_str());
    // "Unsupported file format.\n" is 25 characters, so cutting the body at 1023 characters leaves
    // 998 of the 2000 x's. The error-code tail is appended after the cut and does not count toward
    // it.
    const std::wstring body = L"Unsupported file format.\n" + std::wstring(1023 - 25, L'x');
    EXPECT_EQ(text, body + L"\n\nError code: 4048");
}

TEST_F(MessagesTest, FormatTextUsesTheIdAsIs)
{
    // FormatText takes the string id directly, not a message number. With a third argument, string
    // 33140 puts that text after a blank line.
    EXPECT_EQ(FormatText(33135, L"Country", 2),
              L"'Country' item entered erroneously - the maximum number of characters is: 2.");
    EXPECT_EQ(FormatText(33140, L"Name", 64, L"value"),
              L"Erroneously entered item 'Name' - the maximum number of characters is: 64\n\nvalue");
    EXPECT_EQ(FormatText(33249, L"x"), L"");
    const std::wstring longName(3000, L'n');
    // A 3000-character argument cannot fit, so the result stops at kFormatTextMax characters.
    EXPECT_EQ(FormatText(33123, longName.c_str()).size(), kFormatTextMax);
}

// VFormatWide takes a va_list, so this variadic wrapper builds one for each call.
int CallVFormatWide(wchar_t* buffer, std::size_t size, std::size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = VFormatWide(buffer, size, count, format, args);
    va_end(args);
    return n;
}

TEST_F(MessagesTest, VFormatWideTruncatesAndTerminates)
{
    wchar_t buffer[16];
    // Within the limits, the return is the count of characters written: 7 for "ab-0007".
    EXPECT_EQ(CallVFormatWide(buffer, 16, 15, L"%s-%04hu", L"ab", static_cast<unsigned short>(7)), 7);
    EXPECT_EQ(std::wstring(buffer), L"ab-0007");
    // The count caps the output at 4 characters. The result is -1, and the buffer still ends with
    // a terminator after "abcd".
    EXPECT_EQ(CallVFormatWide(buffer, 16, 4, L"%s", L"abcdefgh"), -1);
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    // Here the buffer size is the tighter limit: 4 slots hold 3 digits plus the terminator,
    // whatever the count says.
    EXPECT_EQ(CallVFormatWide(buffer, 4, 100, L"%d", 123456), -1);
    EXPECT_EQ(std::wstring(buffer), L"123");
}

TEST_F(MessagesTest, SystemErrorText)
{
    // With last error 0 there is nothing to describe, and the result is empty whether or not the
    // label is requested.
    win::SetLastError(0);
    EXPECT_EQ(GetSystemErrorText(1), L"");
    EXPECT_EQ(GetSystemErrorText(0), L"");

    win::SetLastError(2);
    const std::wstring systemText = win::SystemErrorText(2);
    ASSERT_FALSE(systemText.empty());
    // The code is shown in hex with eight digits and in decimal, then "- " and the system's text.
    // Argument 1 adds the "System error code: " label in front.
    EXPECT_EQ(GetSystemErrorText(0), L"0x00000002 (2)- " + systemText);
    EXPECT_EQ(GetSystemErrorText(1), L"System error code: 0x00000002 (2)- " + systemText);
    // Reading the last error to build the text leaves it unchanged.
    EXPECT_EQ(win::GetLastError(), 2u);

    // A code the system has no text for ends after the numbers.
    std::wstring unused;
    ASSERT_FALSE(win::LookupSystemErrorText(0xE0001234u, unused));
    win::SetLastError(0xE0001234u);
    // 0xE0001234 is 3758101044 in decimal. With no system text, the "- " separator is left out
    // too.
    EXPECT_EQ(GetSystemErrorText(0), L"0xE0001234 (3758101044)");
}

TEST_F(MessagesTest, ErrorBoxWithNumberOnly)
{
    // An empty text with a message number shows the message alone, with its error-code tail.
    ErrorBox(L"", 4044, 1, 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    const auto& box = m_boxes.Boxes()[0];
    EXPECT_EQ(box.text, L"The renewed certificate has not been found.\nIt appears the certificate has not been "
                        L"registered in the personal certificates.\n\nError code: 4044");
    EXPECT_EQ(box.type, MB_ICONERROR);
    EXPECT_EQ(box.caption, L"Jex Ulvent");
    // In the log the entry is framed by a header line and a footer line. The blank line before the
    // tail is dropped, and each line after the header is indented with three tabs.
    EXPECT_EQ(LoggedText(), "============== ErrorBox ===============\n"
                            "\t\t\tThe renewed certificate has not been found.\n"
                            "\t\t\tIt appears the certificate has not been registered in the personal certificates.\n"
                            "\t\t\tError code: 4044\n"
                            "\t\t\t=======================================\n");
}

TEST_F(MessagesTest, ErrorBoxAppendsTheErrorCurrentWhenCalled)
{
    win::SetLastError(5);
    // The given text comes first, then message 4003 with its tail, then the text of the last error
    // as it was at the call (5 here).
    ErrorBox(L"Cannot open the file.", 4003, 1, 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text, L"Cannot open the file.\n\nError in saving the application generated in a "
                                       L"file\n\nError code: 4003\n\nSystem error code: 0x00000005 (5)- " +
                                           win::SystemErrorText(5));
    EXPECT_EQ(win::GetLastError(), 5u);
}

TEST_F(MessagesTest, ErrorBoxLogOnlyShowsNothing)
{
    // The fourth argument 1 sends the text to the log only.
    ErrorBoxA(L"first\n\n\nsecond", 0, 1, 1);
    EXPECT_TRUE(m_boxes.Boxes().empty());
    // Empty lines disappear from the log; no frame for a log-only entry.
    EXPECT_EQ(LoggedText(), "first\n\t\t\tsecond\n");
}

TEST_F(MessagesTest, ErrorBoxIdLeavesUnfilledPlaceholdersEmpty)
{
    // Without arguments, the %s in message 4032 is replaced by nothing, leaving two adjacent
    // spaces.
    ErrorBoxId(4032, 0);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].text,
              L"The selected type of certificate request  is not permitted.\n\nError code: 4032");
}

TEST_F(MessagesTest, ShowMessageBoxRunsTheHookAndReturnsTheAnswer)
{
    int hookCalls = 0;
    SetBeforeMessageBoxHook([&hookCalls] { ++hookCalls; });
    m_boxes.ScriptAnswer(IDNO);
    // The scripted answer comes back as the box's result. 0x33 is the box type this question uses.
    EXPECT_EQ(AskYesNoCancel(L"Delete the key?"), IDNO);
    EXPECT_EQ(hookCalls, 1);
    ASSERT_EQ(m_boxes.Boxes().size(), 1u);
    EXPECT_EQ(m_boxes.Boxes()[0].type, 0x33u);
    EXPECT_EQ(m_boxes.Boxes()[0].text, L"Delete the key?");

    // Unscripted: OK for an OK box, Cancel for a question.
    EXPECT_EQ(ShowMessageBox(L"x", MB_OK), IDOK);
    EXPECT_EQ(AskYesNoCancel(L"y"), IDCANCEL);
    // Each box runs the hook once, and this test shows three boxes.
    EXPECT_EQ(hookCalls, 3);
}

TEST_F(MessagesTest, FileVersionTextComesFromTheBuild)
{
    // An empty path gives an empty text, as does a file without version information such as the
    // log. Argument 0 reads the product version and 1 the file version.
    EXPECT_EQ(GetFileVersionText(L"", 0), L"");
    EXPECT_EQ(GetFileVersionText(GetModulePath(), 0), win::ProductVersion());
    EXPECT_EQ(GetFileVersionText(GetModulePath(), 1), win::FileVersion());
    EXPECT_EQ(GetFileVersionText(m_logPath.wstring(), 0), L"");
}

}  // namespace
