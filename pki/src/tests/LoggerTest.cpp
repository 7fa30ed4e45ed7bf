/*
 * Exercises the library's logging front end against two back ends: the recording Host from
 * LoggingTest.h, installed through a LoggerInterfaceRecord, and the default file sink that log.ini
 * in the module folder turns on. LoggerTest covers channel naming under a prefix, the threshold
 * taken from the levels the host reports enabled, level gating of Log streams, function-scope
 * Start and Exit lines, and releasing and replacing the logger. DefaultLoggerTest points the
 * module folder at a temporary directory, writes log.ini and checks the level rules, the line
 * layout, file modes, symbolic links and writing from an exit handler. DefaultSinkFileTest calls
 * the sink's operation table directly on files of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "pki/src/framework/DefaultLogSink.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_lognotice.h"

using namespace DuzERA2Lib;
using PkiTest::Host;

namespace {

// Adds nothing to LoggingTest, so each test starts with no logger, record or prefix and with the
// Host reset to all five levels enabled.
class LoggerTest : public PkiTest::LoggingTest { };

// Only a record is set here and SetLogger is never called, so just the naming rules of
// LoggerInterfaceHandle are exercised.
TEST_F(LoggerTest, ChannelNamesFollowPrefixRules)
{
    struct Case {
        const wchar_t* prefix;
        const wchar_t* name;
        const wchar_t* opened;  // null: nothing opened
    };
    // The table gives the rules: prefix "DuzERA2" with "Channel" opens "DuzERA2.Channel", a
    // leading dot drops both prefix and dot, an empty prefix adds no separator, and a name that is
    // empty, only a dot or null opens nothing.
    const Case cases[] = {
        {L"DuzERA2", L"Channel", L"DuzERA2.Channel"},
        {L"DuzERA2", L".Channel", L"Channel"},
        {L"", L"Channel", L"Channel"},
        {L"", L".Channel", L"Channel"},
        {L"DuzERA2", L"", nullptr},
        {L"DuzERA2", L".", nullptr},
        {L"DuzERA2", nullptr, nullptr},
    };
    auto record = PkiTest::Record();
    SetLoggerInterfaceRecord(&record);
    for (const Case& c : cases) {
        // Reset per case, so opened[0] and the closed count below refer to this case alone.
        Host::Get().Reset();
        SetLoggerNamePrefix(c.prefix);
        {
            // The inner block bounds the handle's life, so its destructor has run before closed is
            // counted.
            LoggerInterfaceHandle handle(c.name);
            if (c.opened) {
                ASSERT_EQ(1u, Host::Get().opened.size()) << c.opened;
                EXPECT_EQ(c.opened, Host::Get().opened[0]);
                EXPECT_NE(nullptr, handle.GetHandle());
            } else {
                EXPECT_TRUE(Host::Get().opened.empty());
                // With no channel open the handle reports even Fatal as disabled.
                EXPECT_FALSE(handle.IsFatalEnabled());
            }
        }
        // The destructor closes what was opened.
        EXPECT_EQ(c.opened ? 1u : 0u, Host::Get().closed.size());
    }
}

// SetLogger opens two channels in this order: the prefixed FLOG channel first, then the bare
// prefix, which carries the library's own lines.
TEST_F(LoggerTest, SetLoggerOpensFlogChannelAndUnprefixedLogger)
{
    AttachHost();
    const auto opened = Host::Get().opened;
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(L"DuzERA2.DuzERA2_FLOG", opened[0]);
    EXPECT_EQ(L"DuzERA2", opened[1]);
    // The version text goes to the library's channel at Debug.
    const auto debug = Host::Get().Texts(5);
    ASSERT_FALSE(debug.empty());
    // A find result of 0 means the text starts with this prefix; the revision that follows is not
    // checked.
    EXPECT_EQ(0u, debug[0].find(L"Product: DuzERA2, Version: v2.1.0.0, Revision: "));
}

// AttachHost sets Host.maxLevel, so levels 1..maxLevel answer enabled; the threshold must equal
// maxLevel, 0 when no level is enabled.
TEST_F(LoggerTest, ThresholdComesFromHighestEnabledLevel)
{
    for (int maxLevel = 0; maxLevel <= 5; ++maxLevel) {
        AttachHost(maxLevel);
        EXPECT_EQ(maxLevel, GetLogThreshold());
    }
}

TEST_F(LoggerTest, WarnOnlyHostGetsNoInfoDebugOrTrace)
{
    AttachHost(3);
    // Drops what SetLogger wrote while attaching, keeping the level at 3.
    Host::Get().Reset(3);
    // Streams for levels above the threshold of 3 are unbound and discard their text.
    EXPECT_FALSE(Log::Info().IsBound());
    EXPECT_FALSE(Log::Debug().IsBound());
    EXPECT_TRUE(Log::Warning().IsBound());
    {
        // A scope at level 5 is above the threshold, so no scope object is made and null comes
        // back.
        auto scope = OpenFuncScope("file.cpp", 12, "DuzERA2Lib::X::Y", 5);
        EXPECT_EQ(nullptr, scope);
    }
    Host::Get().Reset(3);  // the probe above wrote an empty Warning line
    Log::Warning() << "w " << 3;
    Log::Info() << "i";
    const auto lines = Host::Get().Lines();
    // Only the Warning survives; its pieces are joined into one text on the unprefixed "DuzERA2"
    // channel.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(L"DuzERA2", lines[0].channel);
    EXPECT_EQ(3, lines[0].level);
    EXPECT_EQ(L"w 3", lines[0].text);
}

TEST_F(LoggerTest, FunctionScopeWritesStartAndExit)
{
    AttachHost();
    Host::Get().Reset();
    {
        // Level 5 is enabled here, so a scope object comes back; leaving the block writes the Exit
        // line.
        auto scope = OpenFuncScope("src/file.cpp", 42, "DuzERA2Lib::IProvider::GetFreeESignSlots", 5);
        ASSERT_NE(nullptr, scope);
    }
    const auto debug = Host::Get().Texts(5);
    ASSERT_EQ(2u, debug.size());
    EXPECT_EQ(L"Start function DuzERA2Lib::IProvider::GetFreeESignSlots at src/file.cpp:42", debug[0]);
    EXPECT_EQ(L"Exit function DuzERA2Lib::IProvider::GetFreeESignSlots", debug[1]);
}

TEST_F(LoggerTest, DynamicLevelsAndUnexpectedLevel)
{
    AttachHost();
    Host::Get().Reset();
    // Levels 1 to 5 go one-to-one to the Fatal..Debug writes, so line i-1 holds level i.
    for (int level = 1; level <= 5; ++level)
        Log::Dynamic(level) << "level " << level;
    // 6 lies outside 1..5: the text is dropped and an Error line (level 2) reports the bad level
    // in its place.
    Log::Dynamic(6) << "lost";
    const auto lines = Host::Get().Lines();
    ASSERT_EQ(6u, lines.size());
    for (int level = 1; level <= 5; ++level) {
        EXPECT_EQ(level, lines[level - 1].level);
        EXPECT_EQ(L"level " + std::to_wstring(level), lines[level - 1].text);
    }
    EXPECT_EQ(2, lines[5].level);
    EXPECT_EQ(L"Unexpected level in Log::Dynamic", lines[5].text);
}

// Without an Open function no channel can exist: SetLogger still returns 0, the threshold stays 0
// and even Fatal writes nothing.
TEST_F(LoggerTest, RecordWithoutOpenLogsNothing)
{
    auto record = PkiTest::Record();
    record.Open = nullptr;
    EXPECT_EQ(0, DuzERA2_SetLogger(&record, false));
    EXPECT_EQ(0, GetLogThreshold());
    Log::Fatal() << "nothing";
    EXPECT_TRUE(Host::Get().Lines().empty());
}

TEST_F(LoggerTest, FailingOpenLeavesHandleClosed)
{
    // Set after the fixture's Reset, which clears openFails; it holds until the next Reset.
    Host::Get().openFails = true;
    auto record = PkiTest::Record();
    EXPECT_EQ(0, DuzERA2_SetLogger(&record, false));
    EXPECT_EQ(0, GetLogThreshold());
    Log::Error() << "nothing";
    EXPECT_TRUE(Host::Get().Lines().empty());
}

// Once released, the function-scope macro, an Error stream and a logged raise must all run without
// writing; the exception is still thrown.
TEST_F(LoggerTest, ReleasedLoggerWritesNothingAndDoesNotFail)
{
    AttachHost();
    DuzERA2_ReleaseLogger();
    Host::Get().Reset();
    EXPECT_FALSE(HasLogger());
    {
        DUZERA2_FUNC_SCOPE("DuzERA2Lib::Test::Traced");
        Log::Error() << "gone";
    }
    EXPECT_THROW(RaiseDuzERA2ExceptionLogged(101, L"x"), DuzERA2Exception);
    EXPECT_TRUE(Host::Get().Lines().empty());
    // Release closed both channels.
}

// A second SetLogger first closes the channels of the first, in the order they were opened.
TEST_F(LoggerTest, SetLoggerTwiceReplacesChannels)
{
    AttachHost();
    auto record = PkiTest::Record();
    Host::Get().Reset();
    ASSERT_EQ(0, DuzERA2_SetLogger(&record, false));
    const auto closed = Host::Get().closed;
    ASSERT_EQ(2u, closed.size());
    EXPECT_EQ(L"DuzERA2.DuzERA2_FLOG", closed[0]);
    EXPECT_EQ(L"DuzERA2", closed[1]);
}

// ---- default logger ----

class DefaultLoggerTest : public PkiTest::LoggingTest {
protected:
    // Points the library's module folder at a temporary directory, so log.ini is read from there
    // and not from the program's real folder.
    void SetUp() override
    {
        LoggingTest::SetUp();
        TestHooks::SetModuleDirectory(module.path.string());
    }
    // Every file starts with the [DefaultLogger] section header; body holds the key lines.
    void WriteIni(const std::string& body) { std::ofstream(module.path / "log.ini") << "[DefaultLogger]\n" << body; }
    // The log lies under the platform root that LoggingTest sets through JEX_PLATFORM_ROOT, in
    // root/log.
    std::filesystem::path LogFile() const { return root.path / "root" / "log" / kDefaultLogFileName; }
    // A log file that does not exist reads as an empty string.
    std::string ReadLog() const
    {
        std::ifstream in(LogFile());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Holds log.ini apart from the platform root, so the ini and the log never share a folder.
    PkiTest::TempDir module;
};

TEST_F(DefaultLoggerTest, IniRulesGiveLevel)
{
    struct Case {
        const char* ini;  // null: no log.ini at all
        bool installed;
        int level;
    };
    // The rules in the table: State must be exactly "on", case included; a LogLevel that is
    // missing, above 5 or not a digit gives 5; 0 is kept as 0.
    const Case cases[] = {
        {nullptr, false, 0},
        {"State=on\nLogLevel=4\n", true, 4},
        {"State=on\n", true, 5},
        {"State=on\nLogLevel=7\n", true, 5},
        {"State=on\nLogLevel=x\n", true, 5},
        {"State=on\nLogLevel=0\n", true, 0},
        {"State=on\nLogLevel=2\n", true, 2},
        // The value is read through a 2-character buffer: one digit.
        {"State=on\nLogLevel=12\n", true, 1},
        {"State=off\nLogLevel=4\n", false, 0},
        {"State=ON\n", false, 0},
        {"State=yes\n", false, 0},
        {"State=\n", false, 0},
        {"LogLevel=3\n", false, 0},
    };
    for (const Case& c : cases) {
        // Clear drops the logger of the previous case but also empties the module directory, so it
        // is set again next.
        Clear();
        TestHooks::SetModuleDirectory(module.path.string());
        // Removed first so that a case with no ini really finds none.
        std::filesystem::remove(module.path / "log.ini");
        if (c.ini)
            WriteIni(c.ini);
        int level = -1;
        // Reports whether the ini would install a logger; level is an output and starts at -1.
        const bool on = LoadDefaultLoggerConfig(level);
        EXPECT_EQ(c.installed, on) << (c.ini ? c.ini : "(none)");
        // Initialization returns 0 whether or not a logger gets installed.
        EXPECT_EQ(0, InitializeDefaultLogger()) << (c.ini ? c.ini : "(none)");
        EXPECT_EQ(c.installed, HasLogger()) << (c.ini ? c.ini : "(none)");
        if (c.installed) {
            EXPECT_EQ(c.level, GetLogThreshold()) << c.ini;
        }
    }
}

TEST_F(DefaultLoggerTest, WritesOwnerOnlyFileInUserFolderWithLineFormat)
{
    WriteIni("State=on\nLogLevel=4\n");
    ASSERT_EQ(0, InitializeDefaultLogger());
    Log::Info() << "hello " << L"w\u00e9rld";
    Log::Debug() << "not at level 4";
    const std::string log = ReadLog();
    // A millisecond timestamp in angle brackets, the level padded to five characters, "DUZERA2 -
    // ", then the text; the wide é is written as its UTF-8 bytes C3 A9.
    const std::regex line(R"(<\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}> INFO  DUZERA2 - hello w\xC3\xA9rld\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_EQ(std::string::npos, log.find("not at level 4"));
    struct stat st { };
    ASSERT_EQ(0, stat(LogFile().c_str(), &st));
    // The log file is readable and writable by its owner only, and its folder is open to the owner
    // only.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(LogFile().parent_path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(DefaultLoggerTest, LevelZeroWritesNothing)
{
    WriteIni("State=on\nLogLevel=0\n");
    ASSERT_EQ(0, InitializeDefaultLogger());
    Log::Fatal() << "nothing";
    // Level 0 turns every level off, so even Fatal leaves the file empty or absent.
    EXPECT_EQ("", ReadLog());
}

TEST_F(DefaultLoggerTest, SymbolicLinkAtLogNameIsNotFollowed)
{
    const auto folder = root.path / "root" / "log";
    std::filesystem::create_directories(folder);
    const auto victim = module.path / "victim.txt";
    std::ofstream(victim) << "keep";
    // A link at the log's own name points to a file outside the log folder.
    std::filesystem::create_symlink(victim, LogFile());
    WriteIni("State=on\n");
    ASSERT_EQ(0, InitializeDefaultLogger());
    Log::Error() << "must not land in the victim";
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The link's target must keep its content after an Error line is logged.
    EXPECT_EQ("keep", content);
}

// The library closes its channel while static objects are destroyed at
// program end; the sink must still be there then. An exit handler registered
// before the sink was first used runs after the sink's own statics would go.
char g_exitLog[512];
// Paths are copied into fixed char buffers so the exit handler needs no object that static
// destruction may already have destroyed.
char g_exitDirs[2][512];

// Runs from atexit in the death-test child: logs, reads the file back, removes both temporary
// folders (their destructors never run on this path) and reports by exit code, 0 when the line was
// written and 3 when it is missing.
void WriteAtExit()
{
    Log::Error() << "written at exit";
    std::ifstream in(g_exitLog);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    for (const char* dir : g_exitDirs)
        std::filesystem::remove_all(dir, ec);
    // _Exit ends the process at once, so no later handler or destructor can change the code.
    std::_Exit(content.find("written at exit") != std::string::npos ? 0 : 3);
}

TEST_F(DefaultLoggerTest, SinkOutlivesStaticDestruction)
{
    // The threadsafe style runs the child in a freshly started copy of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit(1) only starts shutdown; code 0 can come only from WriteAtExit, and 2 means
    // initialization failed.
    EXPECT_EXIT(
        {
            std::snprintf(g_exitLog, sizeof g_exitLog, "%s", LogFile().c_str());
            std::snprintf(g_exitDirs[0], sizeof g_exitDirs[0], "%s", root.path.c_str());
            std::snprintf(g_exitDirs[1], sizeof g_exitDirs[1], "%s", module.path.c_str());
            std::atexit(&WriteAtExit);
            WriteIni("State=on\n");
            if (InitializeDefaultLogger() != 0)
                std::_Exit(2);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DefaultLoggerTest, SinkLineLayout)
{
    // With false the timestamp prefix that file lines carry is left out; level names are padded to
    // five characters, null text becomes empty and % sequences pass through unchanged.
    EXPECT_EQ("ERROR DUZERA2 - text\n", DefaultLogSink::FormatLine(2, L"text", false));
    EXPECT_EQ("WARN  DUZERA2 - \n", DefaultLogSink::FormatLine(3, nullptr, false));
    EXPECT_EQ("DEBUG DUZERA2 - %s %n\n", DefaultLogSink::FormatLine(5, L"%s %n", false));
    EXPECT_EQ("FATAL DUZERA2 - x\n", DefaultLogSink::FormatLine(1, L"x", false));
    EXPECT_EQ("INFO  DUZERA2 - x\n", DefaultLogSink::FormatLine(4, L"x", false));
}

// With no log.ini the null record installs nothing yet still returns 0; once the ini turns logging
// on, the same call installs the default logger at the ini's level.
TEST_F(DefaultLoggerTest, SetLoggerWithNullRecordUsesDefaultLogger)
{
    EXPECT_EQ(0, DuzERA2_SetLogger(nullptr, false));
    EXPECT_FALSE(HasLogger());
    WriteIni("State=on\nLogLevel=3\n");
    EXPECT_EQ(0, DuzERA2_SetLogger(nullptr, false));
    EXPECT_TRUE(HasLogger());
    EXPECT_EQ(3, GetLogThreshold());
}

}  // namespace

namespace {

// The default sink on its own: one handle writing to a file of the test.
class DefaultSinkFileTest : public ::testing::Test {
protected:
    // Clears any pending notice and fills m_ops with the sink's own functions.
    void SetUp() override
    {
        win::ResetNoLogNotice();
        DefaultLogSink::InitOps(&m_ops);
    }
    void TearDown() override
    {
        // An empty path and level 0 detach the sink from the test's file.
        DefaultLogSink::SetFileAndLevel("", 0);
        win::ResetNoLogNotice();
    }
    // Each call sets the path at Debug, opens a handle, writes one Info line and closes it.
    void WriteInfo(const std::string& path, const wchar_t* text)
    {
        DefaultLogSink::SetFileAndLevel(path, LOGGER_LEVEL_DEBUG);
        LoggerInterfaceHandleRef handle = nullptr;
        ASSERT_TRUE(m_ops.Open(L"test", &handle));
        m_ops.WriteInfo(handle, text);
        m_ops.Close(handle);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    LoggerInterfaceRecord m_ops{};
    PkiTest::TempDir m_dir;
};

TEST_F(DefaultSinkFileTest, WhyAnotherLogIsMissingIsItsFirstRecord)
{
    // A notice stored before the log exists becomes its first record, as a Warn line, and is
    // written only once: the second write adds only "second".
    win::ReportNoLog("/nowhere/app.log", "it is a symbolic link");
    const std::string path = m_dir.path.string() + "/default.log";
    WriteInfo(path, L"first");
    WriteInfo(path, L"second");
    const std::string text = Read(path);
    const std::regex expected(
        R"(<[^>]+> WARN  DUZERA2 - No log is written to '/nowhere/app\.log': it is a symbolic link\n)"
        R"(<[^>]+> INFO  DUZERA2 - first\n<[^>]+> INFO  DUZERA2 - second\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(DefaultSinkFileTest, FifoOrOpenFileAtTheLogPath)
{
    const std::string fifo = m_dir.path.string() + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteInfo(fifo, L"lost");  // returns: open() never waits on the FIFO
    // A FIFO is refused as a non-regular file, and the reason is kept as the pending notice.
    EXPECT_EQ(win::NoLogNotice(), "No log is written to '" + fifo + "': it is not a regular file");

    // An own file that others can read loses those bits before the write.
    const std::string open = m_dir.path.string() + "/open.log";
    std::ofstream(open) << "";
    ::chmod(open.c_str(), 0666);
    // The file made with mode 0666 is narrowed to 0600 and the line is appended to it.
    WriteInfo(open, L"kept");
    struct stat st { };
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(Read(open).find("INFO  DUZERA2 - kept\n"), std::string::npos);
}

}  // namespace
