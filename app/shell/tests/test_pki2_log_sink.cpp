/*
 * Tests for the logging sink handed to the PKI library through a table of twelve callbacks.
 * InitOps fills the table. SetFileAndLevel sets the file, level and locale that the next Open
 * captures into a new handle. Handles the sink did not make, or has already closed, are rejected
 * by Validate and ignored by the callbacks tried on them. Lines are written in UTF-8 with a fixed
 * time stamp from ScopedFixedLogClock, so whole file contents can be compared. Writes must keep
 * the last error, and they may share the file with the application's TLogFile running on another
 * thread.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/TLogFile.h"
#include "app/shell/Pki2LogSink.h"
#include "platform/win_error.h"
#include "app/shell/tests/temp_dir_and_log_clock.h"

namespace {

using DuzERA2Lib::LoggerInterfaceHandleRef;
using DuzERA2Lib::LoggerInterfaceRecord;

// The stamp every sink line gets while ScopedFixedLogClock is active.
constexpr char kPrefix[] = "<2024-03-05 07:08:09.045> ";

class Pki2LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = (m_dir / "jexulvent.log").string();
        // The fixture's table is filled once, and tests call the sink through it as the library
        // would.
        Pki2LogSink::InitOps(&m_ops);
    }
    void TearDown() override
    {
        // Handles still open are closed so none carries over to the next test. Closing one twice
        // is ignored, as DestroyedHandlesAreNoLongerValid shows.
        for (auto handle : m_handles)
            m_ops.Close(handle);
        // Resets the shared file and level, so the next test starts with level 0.
        Pki2LogSink::SetFileAndLevel("", 0, "");
    }

    LoggerInterfaceHandleRef Open(int level)
    {
        // File and level must be set before Open, because a handle keeps the values current at its
        // creation.
        Pki2LogSink::SetFileAndLevel(m_path.c_str(), level, "C");
        LoggerInterfaceHandleRef handle = nullptr;
        // The handle comes back through the out pointer. Open returns false when that pointer is
        // null.
        EXPECT_TRUE(m_ops.Open(L"DUZERA2_FLOG", &handle));
        EXPECT_NE(handle, nullptr);
        m_handles.push_back(handle);
        return handle;
    }

    void LogAll(LoggerInterfaceHandleRef handle)
    {
        m_ops.WriteFatal(handle, L"fatal");
        m_ops.WriteError(handle, L"error");
        m_ops.WriteWarn(handle, L"warn");
        m_ops.WriteInfo(handle, L"info");
        m_ops.WriteDebug(handle, L"debug");
    }

    std::string Contents() const { return ReadFileBytesForTest(m_path); }

    ScopedTempDir m_dir;
    std::string m_path;
    LoggerInterfaceRecord m_ops{};
    std::vector<LoggerInterfaceHandleRef> m_handles;
    ScopedFixedLogClock m_clock;
};

TEST_F(Pki2LogSinkTest, InitOpsFillsTheTwelveSlotsInOrder)
{
    LoggerInterfaceRecord ops;
    // Filling the record with 0xAB first means any slot left unset would fail its comparison.
    std::memset(&ops, 0xAB, sizeof ops);
    Pki2LogSink::InitOps(&ops);
    EXPECT_EQ(ops.Open, &Pki2LogSink::Create);
    EXPECT_EQ(ops.Close, &Pki2LogSink::Destroy);
    EXPECT_EQ(ops.IsFatalEnabled, &Pki2LogSink::IsFatalEnabled);
    EXPECT_EQ(ops.IsErrorEnabled, &Pki2LogSink::IsErrorEnabled);
    EXPECT_EQ(ops.IsWarnEnabled, &Pki2LogSink::IsWarnEnabled);
    EXPECT_EQ(ops.IsInfoEnabled, &Pki2LogSink::IsInfoEnabled);
    EXPECT_EQ(ops.IsDebugEnabled, &Pki2LogSink::IsDebugEnabled);
    EXPECT_EQ(ops.WriteFatal, &Pki2LogSink::LogFatal);
    EXPECT_EQ(ops.WriteError, &Pki2LogSink::LogError);
    EXPECT_EQ(ops.WriteWarn, &Pki2LogSink::LogWarn);
    EXPECT_EQ(ops.WriteInfo, &Pki2LogSink::LogInfo);
    EXPECT_EQ(ops.WriteDebug, &Pki2LogSink::LogDebug);
    // A null table is accepted and ignored.
    Pki2LogSink::InitOps(nullptr);  // no crash
}

TEST_F(Pki2LogSinkTest, RecordFields)
{
    // The handle is the sink's own record, so it can be cast and its fields read.
    const auto* record = static_cast<const Pki2LogSink*>(Open(4));
    EXPECT_EQ(record->m_size, 60);
    EXPECT_EQ(record->m_magic, 0x3D5ECCFDu);
    EXPECT_EQ(record->m_level, 4);
    EXPECT_EQ(record->m_path, m_path);
    // The module name is "DUZERA2" for a handle opened as "DUZERA2_FLOG".
    EXPECT_EQ(record->m_module, L"DUZERA2");
}

TEST_F(Pki2LogSinkTest, LineFormatInUtf8)
{
    const auto handle = Open(5);
    LogAll(handle);
    m_ops.WriteInfo(handle, L"Version: v2.1.0.0 – Čeština %s\nnext");
    const std::string p(kPrefix);
    // Each line is the stamp, then the level name padded to five characters ("WARN ", "INFO "),
    // the module, " - " and the message. The message is written in UTF-8, and "%s" is written
    // literally rather than formatted. An embedded newline is kept as it is, before the line's own
    // newline.
    EXPECT_EQ(Contents(), p + "FATAL DUZERA2 - fatal\n" + p + "ERROR DUZERA2 - error\n" + p + "WARN  DUZERA2 - warn\n" +
                              p + "INFO  DUZERA2 - info\n" + p + "DEBUG DUZERA2 - debug\n" + p +
                              "INFO  DUZERA2 - Version: v2.1.0.0 \xE2\x80\x93 \xC4\x8C"
                              "e\xC5\xA1tina %s\nnext\n");
}

TEST_F(Pki2LogSinkTest, LevelGating)
{
    struct Case {
        int level;
        bool enabled[5];
        const char* levels;
    };
    // Level n enables the first n of fatal, error, warn, info and debug. Level 3 allows fatal,
    // error and warn, so the file holds "FEW".
    const Case cases[] = {
        {0, {false, false, false, false, false}, ""},
        {1, {true, false, false, false, false}, "F"},
        {3, {true, true, true, false, false}, "FEW"},
        {5, {true, true, true, true, true}, "FEWID"},
    };
    for (const auto& c : cases) {
        // Removing the file keeps earlier cases' lines out of this case's contents.
        std::remove(m_path.c_str());
        const auto handle = Open(c.level);
        EXPECT_EQ(m_ops.IsFatalEnabled(handle), c.enabled[0]) << c.level;
        EXPECT_EQ(m_ops.IsErrorEnabled(handle), c.enabled[1]) << c.level;
        EXPECT_EQ(m_ops.IsWarnEnabled(handle), c.enabled[2]) << c.level;
        EXPECT_EQ(m_ops.IsInfoEnabled(handle), c.enabled[3]) << c.level;
        EXPECT_EQ(m_ops.IsDebugEnabled(handle), c.enabled[4]) << c.level;
        LogAll(handle);
        std::string written;
        const std::string contents = Contents();
        // The character after each "> " is the first letter of that line's level name.
        for (std::size_t pos = 0; (pos = contents.find("> ", pos)) != std::string::npos; pos += 2)
            written += contents[pos + 2];
        EXPECT_EQ(written, c.levels) << c.level;
    }
}

TEST_F(Pki2LogSinkTest, HandlesKeepTheLevelAndFileOfTheirCreation)
{
    const auto early = Open(3);
    const std::string otherPath = (m_dir / "other.log").string();
    // Changing the shared settings after Open affects only handles opened later.
    Pki2LogSink::SetFileAndLevel(otherPath.c_str(), 5, "C");
    EXPECT_FALSE(m_ops.IsInfoEnabled(early));
    m_ops.WriteDebug(early, L"not written");
    m_ops.WriteWarn(early, L"to the first file");
    EXPECT_EQ(Contents(), std::string(kPrefix) + "WARN  DUZERA2 - to the first file\n");
    // Nothing reaches the new file, since no handle was opened after the change.
    EXPECT_EQ(ReadFileBytesForTest(otherPath), "");
}

TEST_F(Pki2LogSinkTest, UnknownHandlesAreIgnoredByEveryCallback)
{
    Open(5);
    // A block shaped like a record but not made by the sink, and a null handle.
    struct Fake {
        std::int32_t size = 60;
        std::uint32_t magic = 0x3D5ECCFD;
        int level = 5;
    } fake;
    int garbage[16] = {};
    for (LoggerInterfaceHandleRef handle :
         {static_cast<void*>(nullptr), static_cast<void*>(&fake), static_cast<void*>(garbage)}) {
        // Validate returns null for each of these. The callbacks called afterwards neither write
        // nor alter the memory, as the unchanged size field shows.
        EXPECT_EQ(Pki2LogSink::Validate(handle), nullptr);
        EXPECT_FALSE(m_ops.IsFatalEnabled(handle));
        EXPECT_FALSE(m_ops.IsDebugEnabled(handle));
        LogAll(handle);
        m_ops.Close(handle);
    }
    EXPECT_EQ(Contents(), "");
    EXPECT_EQ(fake.size, 60);

    // Open refuses a null out pointer.
    EXPECT_FALSE(m_ops.Open(L"x", nullptr));
}

TEST_F(Pki2LogSinkTest, DestroyedHandlesAreNoLongerValid)
{
    Pki2LogSink::SetFileAndLevel(m_path.c_str(), 5, "C");
    LoggerInterfaceHandleRef handle = nullptr;
    ASSERT_TRUE(m_ops.Open(L"CRYPT2", &handle));
    EXPECT_EQ(Pki2LogSink::Validate(handle), handle);
    m_ops.Close(handle);
    // After Close the handle no longer validates, and the level checks report false for it.
    EXPECT_EQ(Pki2LogSink::Validate(handle), nullptr);
    EXPECT_FALSE(m_ops.IsFatalEnabled(handle));
    m_ops.Close(handle);  // a second release is ignored
}

TEST_F(Pki2LogSinkTest, LoggingKeepsTheLastError)
{
    const auto handle = Open(5);
    // After a write, the sink must leave the caller's last error as it found it.
    win::SetLastError(0x8010006Eu);
    m_ops.WriteError(handle, L"x");
    EXPECT_EQ(win::GetLastError(), 0x8010006Eu);

    // Also when the file cannot be opened (skipped silently).
    Pki2LogSink::SetFileAndLevel((m_dir / "no" / "x.log").string().c_str(), 5, "C");
    LoggerInterfaceHandleRef lost = nullptr;
    // The folder "no" does not exist, so the file cannot be opened. Open still succeeds, and
    // writes are skipped without changing the last error.
    ASSERT_TRUE(m_ops.Open(L"x", &lost));
    // Kept so TearDown closes it.
    m_handles.push_back(lost);
    win::SetLastError(5);
    m_ops.WriteFatal(lost, L"lost");
    EXPECT_EQ(win::GetLastError(), 5u);
}

TEST_F(Pki2LogSinkTest, LocaleIsSetOnlyForANonZeroLevel)
{
    // The test assumes the process starts in the "C" locale.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_EQ(before, "C");
    // Level 0 leaves LC_CTYPE alone even when a locale name is given.
    Pki2LogSink::SetFileAndLevel(m_path.c_str(), 0, "C.UTF-8");
    EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "C");

    Pki2LogSink::SetFileAndLevel(m_path.c_str(), 2, "C.UTF-8");
    EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), "C.UTF-8");
    // The numeric locale stays "C".
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C");
    // Restores "C" for every category so later tests see the starting locale again.
    std::setlocale(LC_ALL, "C");
}

TEST_F(Pki2LogSinkTest, SharesTheFileWithTheApplicationLog)
{
    const auto handle = Open(4);
    TLogFile log;
    log.Init(1, 0);
    // The application log writes to the same file as the sink handle.
    log.SetPath(m_dir.path().wstring() + L"/jexulvent.log");

    std::thread sinkThread([&] {
        for (int i = 0; i < 500; ++i)
            m_ops.WriteInfo(handle, L"from the library");
    });
    for (int i = 0; i < 500; ++i)
        log.Log(L"from the application");
    sinkThread.join();

    const std::string contents = Contents();
    std::size_t lines = 0;
    for (std::size_t pos = 0, end; (end = contents.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string line = contents.substr(pos, end - pos);
        // Every line must come out whole from one writer, never mixed with the other. The
        // application log uses its own stamp format over the same fixed clock.
        EXPECT_TRUE(line == std::string(kPrefix) + "INFO  DUZERA2 - from the library" ||
                    line == "<05/03/2024 07:08:09.045> from the application")
            << line;
        ++lines;
    }
    // 500 lines from each writer, none lost.
    EXPECT_EQ(lines, 1000u);
}

}  // namespace
