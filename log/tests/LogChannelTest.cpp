/*
 * Tests Channel and LogState against the recording host, a singleton that notes every opened and
 * closed channel name and every written line with its level. SetUp resets the host and installs
 * its record into a fresh LogState. Tests that open several channels reset the host again for each
 * case, so each check sees only its own calls. The cases cover naming, missing or refusing hosts,
 * level routing, the format limit and Windows format meaning, the channel's private record copy
 * and OpenSSL error output.
 */
#include "log/LogChannel.h"
#include "log/tests/RecordingHost.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "platform/win_error.h"

namespace {

using JexTestHost::Host;
using JexTestHost::Line;

class LogChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Host::Instance().Reset();
        auto rec = JexTestHost::Record();
        state.SetRecord(&rec);
    }
    JexLogChannel::LogState state;
};

TEST_F(LogChannelTest, ChannelNaming)
{
    struct Case {
        const wchar_t* base;
        const wchar_t* name;
        const wchar_t* opened;  // null: nothing opens
    };
    // Each row sets the base, opens one channel and expects the host to have opened exactly the
    // given full name, or nothing when the name is null, empty or a lone dot.
    const Case cases[] = {
        {L"JexCrypt2", L".Abc", L"Abc"},
        {L"JexCrypt2", L"Abc", L"JexCrypt2.Abc"},
        {L"", L"Abc", L"Abc"},
        {L"JexTsp2", L".JexCrypt2", L"JexCrypt2"},
        {L"JexCrypt2", L".", nullptr},
        {L"JexCrypt2", L"", nullptr},
        {L"JexCrypt2", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Host::Instance().Reset();
        state.SetBaseName(c.base);
        JexLogChannel::Channel ch(state, c.name);
        if (c.opened) {
            ASSERT_EQ(Host::Instance().opened.size(), 1u);
            EXPECT_EQ(Host::Instance().opened[0], c.opened);
            EXPECT_TRUE(ch.IsOpen());
        } else {
            EXPECT_TRUE(Host::Instance().opened.empty());
            EXPECT_FALSE(ch.IsOpen());
        }
    }
}

TEST_F(LogChannelTest, NoRecordMeansClosedAndSilent)
{
    state.SetRecord(nullptr);
    // With no record the constructor stops before Open, so the channel stays closed and both plain
    // and formatted writes return at once.
    JexLogChannel::Channel ch(state, L"X");
    EXPECT_FALSE(ch.IsErrorEnabled());
    ch.WriteError(L"nothing");
    ch.WriteErrorF(L"%d", 1);
    EXPECT_TRUE(Host::Instance().opened.empty());
    EXPECT_TRUE(Host::Instance().Lines().empty());
}

TEST_F(LogChannelTest, RefusedOpenGivesClosedChannel)
{
    // Open returns false here, so the channel keeps a null handle and every level test reads
    // false.
    Host::Instance().refuseOpen = true;
    JexLogChannel::Channel ch(state, L"X");
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.IsDebugEnabled());
}

TEST_F(LogChannelTest, LevelTestsAndWritersFollowTheHost)
{
    // The host is reset to enable levels up to 3, so fatal, error and warn test true and
    // MostDetailedEnabledLevel stops at 3.
    Host::Instance().Reset(3);
    JexLogChannel::Channel ch(state, L".C");
    EXPECT_TRUE(ch.IsFatalEnabled());
    EXPECT_TRUE(ch.IsErrorEnabled());
    EXPECT_TRUE(ch.IsWarnEnabled());
    EXPECT_FALSE(ch.IsInfoEnabled());
    EXPECT_FALSE(ch.IsDebugEnabled());
    EXPECT_EQ(ch.MostDetailedEnabledLevel(), 3);
    ch.WriteFatal(L"f");
    ch.WriteError(L"e");
    ch.WriteWarn(L"w");
    ch.WriteInfo(L"i");  // writers do not test the level: the host filters
    ch.WriteDebug(L"d");
    // Level 6 has no slot and writes nothing, so the expected list ends at level 5.
    ch.Write(6, L"none");
    const std::vector<Line> expected = {
        {L"C", 1, L"f"}, {L"C", 2, L"e"}, {L"C", 3, L"w"}, {L"C", 4, L"i"}, {L"C", 5, L"d"}};
    EXPECT_EQ(Host::Instance().Lines(), expected);
}

TEST_F(LogChannelTest, FormattedWritesAndTheLengthLimit)
{
    JexLogChannel::Channel ch(state, L".C");
    ch.WriteInfoF(L"%ls=%d", L"n\u00e1zev", 7);
    // 1023 characters plus the terminating zero fill the 1024-character buffer exactly, and one
    // more character makes the line too long.
    const std::wstring fits(1023, L'a');
    const std::wstring tooLong(1024, L'a');
    ch.WriteDebugF(L"%ls", fits.c_str());
    ch.WriteErrorF(L"%ls", tooLong.c_str());
    ch.WriteWarnF(L"%ls", L"");  // nothing formatted: the fixed text too
    const auto lines = Host::Instance().Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (Line{L"C", 4, L"n\u00e1zev=7"}));
    EXPECT_EQ(lines[1].text, fits);
    EXPECT_EQ(lines[2], (Line{L"C", 2, L"Message too long."}));
    EXPECT_EQ(lines[3], (Line{L"C", 3, L"Message too long."}));
}

TEST_F(LogChannelTest, FormatsKeepTheWindowsMeaning)
{
    JexLogChannel::Channel ch(state, L".C");
    const int type = 2;
    // The last error is set before logging so the check below can show that FormatLine's
    // LastErrorKeeper leaves it unchanged.
    win::SetLastError(0x8010002A);
    ch.WriteInfoF(L"Sign(Signer:%s CertSN:%ls)", L"CN=Nov\u00e1k", L"42");
    ch.WriteInfoF(L"Upgrade(Signer:%ls Type:%ld)", L"CN=A", type);  // %ld is 32-bit here
    ch.WriteDebugF(L"narrow %hs and %S", "abc", "def");
    ch.WriteErrorF(L"%n", nullptr);               // refused by the formatter: the fixed text
    EXPECT_EQ(win::GetLastError(), 0x8010002Au);  // logging leaves the last error alone
    const std::vector<Line> expected = {
        {L"C", 4, L"Sign(Signer:CN=Nov\u00e1k CertSN:42)"},
        {L"C", 4, L"Upgrade(Signer:CN=A Type:2)"},
        {L"C", 5, L"narrow abc and def"},
        {L"C", 2, L"Message too long."},
    };
    EXPECT_EQ(Host::Instance().Lines(), expected);
}

TEST_F(LogChannelTest, ChannelKeepsItsOwnCopyAndClosesOnce)
{
    {
        // The channel copied the record when constructed, so clearing the state's record here does
        // not stop its write.
        JexLogChannel::Channel ch(state, L".Keep");
        state.SetRecord(nullptr);
        ch.WriteInfo(L"still here");
        ch.Close();
        // After Close the handle is null, so this write is dropped and the destructor does not
        // close again; the host records one close.
        ch.WriteInfo(L"after close");
    }
    EXPECT_EQ(Host::Instance().Lines(), (std::vector<Line>{{L"Keep", 4, L"still here"}}));
    EXPECT_EQ(Host::Instance().closed, std::vector<std::wstring>{L"Keep"});
}

TEST_F(LogChannelTest, OpenSslErrorsGoOutAtErrorLevel)
{
    JexLogChannel::Channel ch(state, L".C");
    ERR_clear_error();
    ERR_put_error(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE, "file.c", 7);
    // The narrow context text is converted from CP1250. The line must start with the converted
    // text and header and contain the queued error's file and line.
    JexLogChannel::WriteOpenSslErrors(ch, "ctx \x9e", "CP1250");
    EXPECT_EQ(ERR_peek_error(), 0u);
    auto lines = Host::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text.rfind(L"ctx \u017e openssl errors:\n", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(L"file.c:7"), std::wstring::npos) << lines[0].text;

    // An empty text writes nothing, nor does one the code page cannot take;
    // the queue is emptied either way.
    ERR_put_error(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE, "file.c", 7);
    JexLogChannel::WriteOpenSslErrors(ch, "", "CP1250");
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_put_error(ERR_LIB_X509, 0, ERR_R_MALLOC_FAILURE, "file.c", 7);
    // The conversion yields nothing here, so the line count stays at the single line from the
    // first call.
    JexLogChannel::WriteOpenSslErrors(ch, "a\xff", "UTF-8");
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(Host::Instance().Lines().size(), 1u);
}

}  // namespace
