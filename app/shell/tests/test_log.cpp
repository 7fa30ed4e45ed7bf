/*
 * Tests `TLogFile`, each against a fresh log path in a temporary folder, with logging on and debug
 * off. A fixed clock makes every line start with `kPrefix`, so whole files can be compared. The
 * tests cover line format, code page conversion, length cuts, switches and error-code
 * preservation. They also cover what may sit at the log path: links, FIFOs, folders and other
 * users' files are refused and recorded once as a process-wide "no log" notice. The notice is
 * reset around every test. Trimming, thread safety and the singleton are checked as well.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/TLogFile.h"
#include "platform/win_error.h"
#include "app/shell/tests/temp_dir_and_log_clock.h"
#include "platform/win_lognotice.h"

namespace {

namespace fs = std::filesystem;

// The prefix every line gets while a `ScopedFixedLogClock` is alive.
constexpr char kPrefix[] = "<05/03/2024 07:08:09.045> ";

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir / "jexulvent.log";
        // First argument turns logging on, second turns debug output on; `SwitchesAndEmptyPath`
        // relies on this order.
        m_log.Init(1, 0);
        m_log.SetPath(m_path.wstring());
        win::ResetNoLogNotice();
    }
    // A refused log leaves its notice for the process; the next test starts clean.
    void TearDown() override { win::ResetNoLogNotice(); }

    std::string Contents() const { return ReadFileBytesForTest(m_path); }

    ScopedTempDir m_dir;
    fs::path m_path;
    TLogFile m_log;
};

TEST_F(LogFileTest, LineFormatWithContinuationTabs)
{
    ScopedFixedLogClock clock;
    // `Log` returns 1 when a line was written and 0 when nothing was.
    EXPECT_EQ(m_log.Log(L"OnURL_Help(): action %s", L"KEY_USAGE"), 1);
    // Each embedded newline is followed by three tabs, and continuation lines get no prefix of
    // their own.
    EXPECT_EQ(m_log.Log(L"first\nsecond\nthird"), 1);
    // Printf-style wide formatting: `%s` takes a wide string, `%S` a narrow one, and width and
    // padding flags apply.
    EXPECT_EQ(m_log.Log(L"%d|%04hu|%S|%-5s|", 42, static_cast<unsigned short>(7), "narrow", L"ab"), 1);
    EXPECT_EQ(Contents(), std::string(kPrefix) + "OnURL_Help(): action KEY_USAGE\n" + kPrefix +
                              "first\n\t\t\tsecond\n\t\t\tthird\n" + kPrefix + "42|0007|narrow|ab   |\n");
}

TEST_F(LogFileTest, RealClockPrefixShape)
{
    m_log.Log(L"x");
    // The real clock's value can't be known, so only the shape of the prefix is matched.
    EXPECT_TRUE(std::regex_match(Contents(), std::regex(R"(<\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}> x\n)")))
        << Contents();
}

TEST_F(LogFileTest, MessagesAreWrittenInTheAnsiCodePage)
{
    ScopedFixedLogClock clock;
    // The euro sign maps to one byte, and a character the code page lacks becomes '?'.
    m_log.Log(L"aplikace ukončena %s", L"€中");
    EXPECT_EQ(Contents(), std::string(kPrefix) + "aplikace ukon\xE8"
                                                 "ena \x80?\n");
}

TEST_F(LogFileTest, LongMessagesAreCutAt8191Characters)
{
    ScopedFixedLogClock clock;
    const std::wstring longText(10000, L'y');
    // 10000 characters are cut to 8191, and the cut line still counts as written.
    EXPECT_EQ(m_log.Log(L"%s", longText.c_str()), 1);
    EXPECT_EQ(Contents(), std::string(kPrefix) + std::string(8191, 'y') + "\n");
}

TEST_F(LogFileTest, SwitchesAndEmptyPath)
{
    ScopedFixedLogClock clock;
    // With debug off, `Debug` writes nothing; a null format gives 0 from both `Log` and `Debug`.
    EXPECT_EQ(m_log.Debug(L"debug off"), 0);
    EXPECT_EQ(m_log.Log(nullptr), 0);
    m_log.SetDebug(1);
    EXPECT_EQ(m_log.Debug(nullptr), 0);
    EXPECT_EQ(m_log.Debug(L"debug %d", 5), 1);
    EXPECT_EQ(Contents(), std::string(kPrefix) + "debug 5\n");

    // Logging off silences both calls even with debug on.
    m_log.Init(0, 1);
    EXPECT_EQ(m_log.Log(L"disabled"), 0);
    EXPECT_EQ(m_log.Debug(L"disabled"), 0);

    // With no path set nothing is written anywhere, and trimming with no path counts as success;
    // the unchanged contents show that nothing leaked into `m_path`.
    TLogFile noPath;
    noPath.Init(1, 1);
    EXPECT_EQ(noPath.Log(L"nowhere"), 0);
    EXPECT_EQ(noPath.TrimFile(), 1);
    EXPECT_EQ(Contents(), std::string(kPrefix) + "debug 5\n");
}

TEST_F(LogFileTest, LoggingKeepsTheLastError)
{
    // The error code seen before a log call is seen after it, both when the write works and when
    // the folder is missing.
    win::SetLastError(0x80090016u);
    m_log.Log(L"CreatePKCS10(): error");
    EXPECT_EQ(win::GetLastError(), 0x80090016u);

    // Also when the file cannot be opened.
    m_log.SetPath((m_dir / "missing" / "x.log").wstring());
    win::SetLastError(87);
    EXPECT_EQ(m_log.Log(L"lost"), 0);
    EXPECT_EQ(win::GetLastError(), 87u);
}

TEST_F(LogFileTest, FileIsOwnerOnlyAndSymbolicLinksAreRefused)
{
    m_log.Log(L"x");
    struct stat st { };
    // `lstat` checks the file itself, not something it may point to.
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path target = m_dir / "target";
    WriteFileBytesForTest(target, "keep");
    const fs::path link = m_dir / "link.log";
    fs::create_symlink(target, link);
    m_log.SetPath(link.wstring());
    // A log path that is a symbolic link is refused, and the link's target keeps its bytes.
    EXPECT_EQ(m_log.Log(L"through a link"), 0);
    EXPECT_EQ(ReadFileBytesForTest(target), "keep");
}

TEST_F(LogFileTest, TrimKeepsTheLast200000BytesOfAFileOver400000)
{
    std::string original;
    // Builds exactly 400001 bytes; the trim keeps the last 200000, starting at offset 200001. At
    // exactly 400000 bytes nothing changes, so the limit is strictly above 400000.
    for (int i = 0; original.size() < 400001; ++i)
        original += "line " + std::to_string(i) + "\n";
    original.resize(400001);

    WriteFileBytesForTest(m_path, original);
    EXPECT_EQ(m_log.TrimFile(), 1);
    EXPECT_EQ(Contents(), original.substr(400001 - 200000));

    const std::string exact = original.substr(0, 400000);
    WriteFileBytesForTest(m_path, exact);
    EXPECT_EQ(m_log.TrimFile(), 1);
    EXPECT_EQ(Contents(), exact);
}

TEST_F(LogFileTest, TrimLeavesMissingFilesAndDisabledLogsAlone)
{
    // A missing log is a successful trim that creates no file.
    EXPECT_EQ(m_log.TrimFile(), 1);
    EXPECT_FALSE(fs::exists(m_path));

    const std::string big(500000, 'b');
    WriteFileBytesForTest(m_path, big);
    // A disabled log is not trimmed, even at 500000 bytes.
    m_log.Init(0, 0);
    EXPECT_EQ(m_log.TrimFile(), 1);
    EXPECT_EQ(Contents().size(), big.size());
}

// What is at the log path decides whether the trim may touch it: only our own
// regular file is read or replaced, and nothing at the path makes it wait.
TEST_F(LogFileTest, TrimTouchesOnlyOurOwnRegularFile)
{
    const std::string big(500000, 'b');
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    };
    const fs::path target = m_dir / "target.log";
    // Each case plants something other than our own regular file at the log path, with the reason
    // its refusal notice must give.
    const Case cases[] = {
        {"FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0); }, "it is not a regular file"},
        {"link to a large log",
         [&] {
             WriteFileBytesForTest(target, big);
             fs::create_symlink(target, m_path);
         },
         "it is a symbolic link"},
        {"folder", [&] { fs::create_directory(m_path); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears whatever the previous case planted, and its notice, before the next plant.
        fs::remove_all(m_path, ec);
        win::ResetNoLogNotice();
        c.plant();
        // In a child: a trim that waits on the FIFO shows as a child that never ends.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(m_log.TrimFile());
        int status = 0;
        pid_t done = 0;
        // Polls for up to 3000 × 10 ms, about 30 seconds, before calling it hung.
        for (int i = 0; i < 3000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_EQ(done, child) << "the trim hung";
        // Exit code 0 means the child's trim refused the path; the parent's own call below must
        // refuse too and leave the notice.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(m_log.TrimFile(), 0);
        EXPECT_EQ(win::NoLogNotice(), "No log is written to '" + m_path.string() + "': " + c.reason);
    }
    // The linked 500000-byte target was never trimmed through the link.
    EXPECT_EQ(ReadFileBytesForTest(target), big);
}

TEST_F(LogFileTest, TrimLeavesAnotherUsersLargeLogAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const std::string theirs(500000, 't');
    WriteFileBytesForTest(m_path, theirs);
    // Giving the file to uid and gid 65534 makes it another user's; this needs root, hence the
    // skip above.
    ASSERT_EQ(::chown(m_path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
    struct stat before { };
    ASSERT_EQ(::lstat(m_path.c_str(), &before), 0);
    EXPECT_EQ(m_log.TrimFile(), 0);
    struct stat after { };
    ASSERT_EQ(::lstat(m_path.c_str(), &after), 0);
    // Same inode, owner and mode: the file was neither replaced nor narrowed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_TRUE(Contents() == theirs);
    EXPECT_EQ(win::NoLogNotice(), "No log is written to '" + m_path.string() + "': it is owned by another user");
}

TEST_F(LogFileTest, TrimNarrowsOurOwnLogToTheOwner)
{
    std::string original;
    for (int i = 0; original.size() < 400001; ++i)
        original += "line " + std::to_string(i) + "\n";
    WriteFileBytesForTest(m_path, original);
    // Our own file left open to everyone is trimmed and narrowed to 0600, with no notice.
    ASSERT_EQ(::chmod(m_path.c_str(), 0666), 0);
    EXPECT_EQ(m_log.TrimFile(), 1);
    EXPECT_EQ(Contents(), original.substr(original.size() - 200000));
    struct stat st { };
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(win::NoLogNotice(), "");
}

// 8 threads each write 1000 lines at once; every line must match the pattern whole, so any mixing
// inside a line fails.
TEST_F(LogFileTest, ThreadsNeverInterleaveInsideALine)
{
    ScopedFixedLogClock clock;
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                m_log.Log(L"thread %d line %d %s", t, i, L"payload-payload-payload-payload-payload");
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::istringstream in(Contents());
    std::string line;
    std::vector<int> next(kThreads, 0);
    int count = 0;
    const std::regex pattern(
        R"(<05/03/2024 07:08:09\.045> thread (\d) line (\d+) payload-payload-payload-payload-payload)");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        const int t = std::stoi(m[1]);
        // Each thread's lines appear whole and in its own order.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        ++count;
    }
    // 8000 matching lines means none were lost.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogSingletonTest, CreatedDisabledAndRecreatedAfterDelete)
{
    // The first call creates the singleton; the second returns the same object, disabled, debug
    // off, with no path.
    TLogFile* log = GetLogFile();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(GetLogFile(), log);
    EXPECT_EQ(log->IsEnabled(), 0);
    EXPECT_EQ(log->IsDebug(), 0);
    EXPECT_EQ(log->GetPath(), L"");
    log->Init(1, 1);
    DeleteLogFile();
    // After `DeleteLogFile`, a fresh disabled log is created even though the old one was enabled;
    // the second delete frees it for later tests.
    EXPECT_EQ(GetLogFile()->IsEnabled(), 0);
    DeleteLogFile();
}

}  // namespace

namespace {

// Records what the program would print on stderr, and forgets the notice.
class NoLogNoticeTest : public LogFileTest {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        win::ResetNoLogNotice();
        // Lines go into `m_announced`; `TearDown` removes this announcer before the fixture goes
        // away, because the lambda holds `this`.
        win::SetNoLogAnnouncer([this](const std::string& line) { m_announced.push_back(line); });
    }
    void TearDown() override
    {
        win::SetNoLogAnnouncer(nullptr);
        LogFileTest::TearDown();
    }
    std::vector<std::string> m_announced;
};

TEST_F(NoLogNoticeTest, RefusedLogIsAnnouncedOnceAndOpensTheNextLog)
{
    ScopedFixedLogClock clock;
    const fs::path target = m_dir / "target.log";
    const fs::path link = m_dir / "link.log";
    fs::create_symlink(target, link);
    m_log.SetPath(link.wstring());
    // Two refused writes, one announcement, and the missing link target is not created.
    EXPECT_EQ(m_log.Log(L"first"), 0);
    EXPECT_EQ(m_log.Log(L"second"), 0);
    const std::string line = "No log is written to '" + link.string() + "': it is a symbolic link";
    ASSERT_EQ(m_announced, std::vector<std::string>{line});
    EXPECT_FALSE(fs::exists(target));

    // The log that does open starts with the same line.
    TLogFile other;
    // A second log with an openable path writes the pending notice as its own first line and does
    // not announce it again.
    other.Init(1, 0);
    other.SetPath(m_path.wstring());
    EXPECT_EQ(other.Log(L"running"), 1);
    EXPECT_EQ(Contents(), std::string(kPrefix) + line + "\n" + kPrefix + "running\n");
    EXPECT_EQ(m_announced.size(), 1u);
}

TEST_F(NoLogNoticeTest, FifoOrForeignFileAtTheLogPathIsRefusedWithoutBlocking)
{
    const fs::path fifo = m_dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    m_log.SetPath(fifo.wstring());
    EXPECT_EQ(m_log.Log(L"never"), 0);  // open() would block on a FIFO without O_NONBLOCK
    ASSERT_EQ(m_announced.size(), 1u);
    EXPECT_EQ(m_announced[0], "No log is written to '" + fifo.string() + "': it is not a regular file");
}

TEST_F(LogFileTest, OwnLogOpenToOthersIsTightenedBeforeTheFirstWrite)
{
    {
        // The stream closes at the end of this block, before the mode is loosened to 0644.
        std::ofstream(m_path) << "old\n";
    }
    ::chmod(m_path.c_str(), 0644);
    // The first successful `Log` narrows our own existing file back to 0600.
    EXPECT_EQ(m_log.Log(L"x"), 1);
    struct stat st { };
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
