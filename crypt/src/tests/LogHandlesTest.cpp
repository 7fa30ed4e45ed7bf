/*
 * Tests for the crypto library's logging: channels opened through a host logger interface, the
 * library channel set up by JexCrypt2_InitLog, and the bridge that routes the JexLog front end to
 * a host channel. They also cover passing the host on to the CRL, OCSP and time-stamp code. The
 * recording host singleton keeps the names of opened and closed channels and every written line,
 * and each test checks them after acting. Logger, level, interface record and base name are
 * process-wide, so the fixture resets them before and after each test to keep tests from seeing
 * one another's state.
 */
#include "crypt/src/CryptUtils.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "log/tests/RecordingHost.h"
#include "ocsp/src/JexOcsp2.h"
#include "tsp/src/JexTsp2.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <openssl/err.h>

namespace {

using JexTestHost::Host;
using JexTestHost::Line;

class CryptLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Host::Instance().Reset();
        // A fresh, zeroed interface record for each test.
        record = JexTestHost::Record();
        JexLog::SetLogger(nullptr);
        JexLog::SetLogLevel(JexLog::LevelNone);
    }
    void TearDown() override
    {
        // Closes any library channel opened by JexCrypt2_InitLog before the globals are reset.
        JexCrypt2_ReleaseLog();
        JexLog::SetLogger(nullptr);
        JexLog::SetLogLevel(JexLog::LevelNone);
        JexCrypt2Lib::SetLoggerInterfaceRecord(nullptr);
        JexCrypt2Lib::SetLogBaseName(nullptr);
    }
    DuzERA2Lib::LoggerInterfaceRecord record{};
};

TEST_F(CryptLogTest, ChannelNamesUnderJexCrypt2)
{
    // Relative names gain the JexCrypt2 prefix, and a leading dot makes the rest absolute. A lone
    // dot opens nothing, so only two channels are listed.
    ASSERT_TRUE(JexCrypt2Lib::InitLoggerInterface(&record));
    JexCrypt2Lib::LoggerInterfaceHandle relative(L"X509Chain");
    JexCrypt2Lib::LoggerInterfaceHandle absolute(L".Abc");
    JexCrypt2Lib::LoggerInterfaceHandle dot(L".");
    EXPECT_FALSE(dot.IsOpen());
    EXPECT_EQ(Host::Instance().opened, (std::vector<std::wstring>{L"JexCrypt2.X509Chain", L"Abc"}));
    // With an empty base name, a relative name is opened as it stands.
    JexCrypt2Lib::SetLogBaseName(L"");
    JexCrypt2Lib::LoggerInterfaceHandle bare(L"Abc");
    EXPECT_EQ(Host::Instance().opened.back(), L"Abc");
}

TEST_F(CryptLogTest, LogOpenSslErrorsWritesAtErrorLevel)
{
    JexCrypt2Lib::InitLoggerInterface(&record);
    JexCrypt2Lib::LoggerInterfaceHandle ch(L"SignedCms");
    ERR_clear_error();
    // With an empty queue this still writes one line at level 2: the prefix followed by the
    // header.
    ch.LogOpenSslErrors("Sign failed");
    ERR_put_error(ERR_LIB_CMS, 0, ERR_R_PASSED_NULL_PARAMETER, "cms.c", 9);
    // An empty prefix writes nothing, but the queue is drained all the same.
    ch.LogOpenSslErrors("");
    const auto lines = Host::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Line{L"JexCrypt2.SignedCms", 2, L"Sign failed openssl errors:\n"}));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptLogTest, InitLogOpensTheLibraryChannelAndInstallsTheBridge)
{
    Host::Instance().Reset(3);  // the host enables up to warnings
    // Opens the library channel and then the bridge's channel. The version line goes to the
    // library channel at level 5.
    ASSERT_TRUE(JexCrypt2_InitLog(&record, false));
    EXPECT_EQ(Host::Instance().opened, (std::vector<std::wstring>{L"JexCrypt2", L"JexCrypt2.JexCrypt2JexLog"}));
    const auto lines = Host::Instance().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, L"JexCrypt2");
    EXPECT_EQ(lines[0].level, 5);
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(lines[0].text.rfind(L"Version:v3.12.2.0,Revision:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(L",Build date:"), std::wstring::npos);
    EXPECT_NE(lines[0].text.find(L",Build time:"), std::wstring::npos);
    EXPECT_TRUE(JexLog::HasLogger());
    // The front-end level follows the host's enabled level.
    EXPECT_EQ(JexLog::GetLogLevel(), 3);

    // The warning (3) is within the front-end level; info (4) is above it, so the last line
    // recorded is the warning.
    JexLog::WarnStream() << "w";
    JexLog::InfoStream() << "dropped";
    EXPECT_EQ(Host::Instance().Lines().back(), (Line{L"JexCrypt2.JexCrypt2JexLog", 3, L"w"}));

    // A second set-up replaces the channel; the bridge and its level stay.
    Host::Instance().enabledUpTo = 5;
    // The second call closes the first library channel. The bridge's level stays 3, although the
    // host now enables up to 5.
    ASSERT_TRUE(JexCrypt2_InitLog(&record, false));
    EXPECT_EQ(Host::Instance().closed, std::vector<std::wstring>{L"JexCrypt2"});
    EXPECT_EQ(JexLog::GetLogLevel(), 3);

    // Release closes the second library channel, which brings the closed list to two.
    ASSERT_TRUE(JexCrypt2_ReleaseLog());
    EXPECT_EQ(JexCrypt2Lib::LibraryChannel(), nullptr);
    EXPECT_EQ(Host::Instance().closed.size(), 2u);
}

TEST_F(CryptLogTest, HostLevelDecidesTheFrontEndLevel)
{
    // Each host level from 0 to 5 becomes the front-end level, overriding the LevelAll set just
    // before.
    for (int upTo : {0, 1, 2, 3, 4, 5}) {
        JexLog::SetLogger(nullptr);
        JexLog::SetLogLevel(JexLog::LevelAll);
        Host::Instance().Reset(upTo);
        ASSERT_TRUE(JexCrypt2_InitLog(&record, false));
        EXPECT_EQ(JexLog::GetLogLevel(), upTo);
    }
}

TEST_F(CryptLogTest, PassOnReachesCrlOcspAndTimeStampCode)
{
    // true passes the host on to the CRL, OCSP and time-stamp code. The host is then reset, so
    // only the three channels opened in the block are listed.
    ASSERT_TRUE(JexCrypt2_InitLog(&record, true));
    Host::Instance().Reset();
    {
        JexLogChannel::Channel crl(JexCrypt2Lib::CrlLogState(), L"X509Crl");
        JexOcsp2Lib::LoggerInterfaceHandle ocsp(L"OcspResponse");
        JexTsp2Lib::LoggerInterfaceHandle tsp(L"TspTimeStamp");
    }
    EXPECT_EQ(Host::Instance().opened,
              (std::vector<std::wstring>{L"CrlLogger.X509Crl", L"JexOcsp2.OcspResponse", L"JexTsp2.TspTimeStamp"}));
    // Disconnecting the three libraries keeps them from logging into later tests.
    JexCrl_InitLog(nullptr);
    JexOcsp2_InitLog(nullptr);
    JexTsp2_InitLog(nullptr);
}

TEST_F(CryptLogTest, WithoutPassOnOnlyTheCryptoLibraryIsConnected)
{
    // Disconnect first, so that a connection left by an earlier test cannot make this one pass.
    JexCrl_InitLog(nullptr);
    JexOcsp2_InitLog(nullptr);
    JexTsp2_InitLog(nullptr);
    ASSERT_TRUE(JexCrypt2_InitLog(&record, false));
    Host::Instance().Reset();
    JexOcsp2Lib::LoggerInterfaceHandle ocsp(L"OcspResponse");
    JexTsp2Lib::LoggerInterfaceHandle tsp(L"TspTimeStamp");
    JexLogChannel::Channel crl(JexCrypt2Lib::CrlLogState(), L"X509Crl");
    // None of the three opens a host channel, because the host was not passed on.
    EXPECT_TRUE(Host::Instance().opened.empty());
}

TEST_F(CryptLogTest, BridgeWritesLevelsAndConversionErrors)
{
    JexCrypt2Lib::InitLoggerInterface(&record);
    JexCrypt2Lib::JexLoggerImplCrypt bridge(L"Bridge");
    // Levels 0, 6 and 7 leave no line; levels 1 to 5 are written with their own numbers.
    for (int level = 0; level <= 7; ++level)
        bridge.Write(static_cast<JexLog::Level>(level), "L" + std::to_string(level));
    // Invalid UTF-8 is replaced by a fixed marker at the same level, while valid two-byte UTF-8
    // becomes one wide character.
    bridge.Write(4, "bad \xff byte");
    bridge.Write(4, "\xc5\xbe");
    const std::vector<Line> expected = {
        {L"JexCrypt2.Bridge", 1, L"L1"},     {L"JexCrypt2.Bridge", 2, L"L2"},
        {L"JexCrypt2.Bridge", 3, L"L3"},     {L"JexCrypt2.Bridge", 4, L"L4"},
        {L"JexCrypt2.Bridge", 5, L"L5"},     {L"JexCrypt2.Bridge", 4, L"<conversion error>"},
        {L"JexCrypt2.Bridge", 4, L"\u017e"},
    };
    EXPECT_EQ(Host::Instance().Lines(), expected);
}

TEST_F(CryptLogTest, BridgeScopesAndExceptions)
{
    JexCrypt2Lib::InitLoggerInterface(&record);
    // The bridge becomes the front-end logger, and level 5 lets the first two scopes through.
    JexLog::SetLogger(std::make_shared<JexCrypt2Lib::JexLoggerImplCrypt>(L"S"));
    JexLog::SetLogLevel(5);
    {
        // Destroying the scope at the end of the block writes the exit line.
        auto scope = JexLog::OpenFuncScope("f.cpp", 10, "Work", 5);
    }
    try {
        // Unwinding through the throw adds ", via exception" to the exit line.
        auto scope = JexLog::OpenFuncScope("f.cpp", 20, "Fail", 4);
        throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    {
        auto scope = JexLog::OpenFuncScope("f.cpp", 30, "Quiet", 6);  // above the level: no scope
    }
    JexLog::SetLogLevel(4);
    // With the level lowered to 4, a level-5 scope is not created at all.
    EXPECT_EQ(JexLog::OpenFuncScope("f.cpp", 40, "Deep", 5), nullptr);
    const std::vector<Line> expected = {
        {L"JexCrypt2.S", 5, L"Enter function Work at f.cpp:10"},
        {L"JexCrypt2.S", 5, L"Exit function Work, entered at f.cpp:10"},
        {L"JexCrypt2.S", 4, L"Enter function Fail at f.cpp:20"},
        {L"JexCrypt2.S", 4, L"Exit function Fail, entered at f.cpp:20, via exception"},
    };
    EXPECT_EQ(Host::Instance().Lines(), expected);
}

}  // namespace
