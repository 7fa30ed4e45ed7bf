/*
 * Tests the core Logger's name padding, line format, level filter and hex dump layout, and its
 * size-based rotation into numbered backups. It also tests that the logger refuses to write
 * through a symbolic link, a folder, a FIFO or a file owned by another user, with the refusal
 * reported through win::NoLogNotice. The fixture gives each test a fresh temporary directory and
 * log path, and clears the notice before and after. ErrorInChild runs one log call in a child
 * process, so a write that would block shows up as a failed child instead of a hung run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/win_lognotice.h"
#include "storecore/src/Logger.h"
#include "storecore/src/tests/ProcessHelpers.h"

using Sorvat::Core::Logger;
namespace fs = std::filesystem;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "jex_corelog_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "Sorvat.log").string();
        log.SetPath(path);
        log.SetName("MgrcExt-core");
        // The notice is cleared so each test sees only what it caused itself.
        win::ResetNoLogNotice();
    }
    void TearDown() override
    {
        win::ResetNoLogNotice();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string Read(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static unsigned Mode(const std::string& p)
    {
        struct stat st { };
        // lstat reads a link's own mode rather than its target's; a missing path gives 0.
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Logs one error in a child process, so that a write that blocks is
    // reported (-1) instead of hanging the suite; 0 when it returned.
    int ErrorInChild(const char* text)
    {
        return storecore_test::Reap(storecore_test::Spawn([&] {
            log.Error("%s", text);
            return 0;
        }));
    }

    fs::path dir;
    std::string path;
    Logger log;
};

TEST_F(LoggerTest, NameIsFourteenCharactersBlankPadded)
{
    // Names are cut or blank-padded to 14 characters, and a null name keeps the previous one.
    EXPECT_STREQ(log.GetName(), "MgrcExt-core  ");
    log.SetName("A name that is far too long");
    EXPECT_STREQ(log.GetName(), "A name that is");
    log.SetName(nullptr);
    EXPECT_STREQ(log.GetName(), "A name that is");
}

TEST_F(LoggerTest, LineFormatAndLevelFiltering)
{
    // At level 2, Error, Warning and Log(2) are written, while Info, InfoDump and Log(3) are not.
    // Log(4) is not written even at level 4, so exactly three lines appear.
    log.SetLevel(2);
    log.Error("card %d gone", 7);
    log.Warning("%s", "careful");
    log.Info("not written");
    const unsigned char bytes[4] = {1, 2, 3, 4};
    log.InfoDump(bytes, 4, "dump not written");
    log.Log(2, "through Log");
    log.Log(3, "not written");
    log.SetLevel(4);
    log.Log(4, "debug never through Log");

    const std::string text = Read(path);
    const std::string pid = std::to_string(getpid());
    // Each line holds a millisecond timestamp, the level padded to seven characters, the padded
    // name plus a space, the pid with a dash and a number, and then the message.
    std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\| (Error  |Warning) \\| MgrcExt-core   \\| " +
                    pid + "-\\d+ \\| (card 7 gone|careful|through Log)");
    std::istringstream lines(text);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST_F(LoggerTest, HexDumpRows)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>(0x41 + i);
    // In the text column the newline byte shows as '.', while 0x99 is copied as it is.
    data[1] = 0x0A;
    data[2] = 0x99;
    const std::string dump = Logger::HexDump(data, 20);
    const std::string row1 = "                   0000   41 0A 99 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   A.\x99"
                             "DEFGHIJKLMNOP\n";
    // Spaces stand in for the hex columns of the absent bytes, so the text column of the short row
    // lines up with the first row.
    const std::string row2 =
        "                   0010   51 52 53 54 " + std::string(3 * 3 + 4 + 8 * 3, ' ') + "  QRST\n";
    EXPECT_EQ(dump, row1 + row2);
    // A length of 65536 gives an empty dump.
    EXPECT_EQ(Logger::HexDump(data, 65536), "");

    log.SetLevel(3);
    log.InfoDump(data, 20, "dump");
    // InfoDump writes the dump rows directly after its message line.
    EXPECT_NE(Read(path).find(" | dump\n" + row1 + row2), std::string::npos);
}

TEST_F(LoggerTest, RotationShiftsBackupsUpToTheFirstMissingOne)
{
    WriteFile(path + ".bup1", "backup 1");
    WriteFile(path + ".bup3", "backup 3");
    log.SetLevel(1);
    log.SetRotation(0, 3);  // any content is above the limit
    // The old bup1 moves to bup2 because bup2 was free, and the shift stops there, leaving bup3
    // untouched. The log itself becomes bup1, and no file remains at the log path.
    log.Error("crossing");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(Read(path + ".bup1").find("crossing"), std::string::npos);
    EXPECT_EQ(Read(path + ".bup2"), "backup 1");
    EXPECT_EQ(Read(path + ".bup3"), "backup 3");
}

TEST_F(LoggerTest, ZeroBackupsKeepOneAndTheOldestIsDropped)
{
    WriteFile(path + ".bup1", "old");
    log.SetLevel(1);
    // With zero backups, one is still kept: the log replaces the old bup1, and nothing goes to
    // bup2.
    log.SetRotation(0, 0);
    log.Error("first");
    EXPECT_NE(Read(path + ".bup1").find("first"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + ".bup2"));

    log.SetRotation(10, 1);  // below the limit: no rotation
    log.Error("second");
    EXPECT_NE(Read(path).find("second"), std::string::npos);
}

TEST_F(LoggerTest, SymbolicLinkOrFolderIsNotWritten)
{
    const std::string target = (dir / "elsewhere").string();
    WriteFile(target, "");
    fs::create_symlink(target, path);
    log.SetLevel(1);
    // errno is set first so the test can check that the logger leaves it unchanged.
    int saved = errno = 1234;
    log.Error("redirected?");
    EXPECT_EQ(errno, saved);
    // Nothing goes through the link into its target, and a folder at the path is still a folder
    // afterwards.
    EXPECT_EQ(Read(target), "");

    fs::remove(path);
    fs::create_directory(path);
    log.Error("into a folder?");
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(LoggerTest, OwnLogIsOwnerOnly)
{
    log.SetLevel(1);
    log.Error("fresh");
    // A newly created log has mode 0600.
    EXPECT_EQ(Mode(path), 0600u);

    // A log left readable and writable by everyone is narrowed before the line goes in.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    log.Error("narrowed");
    EXPECT_EQ(Mode(path), 0600u);
    const std::string text = Read(path);
    EXPECT_NE(text.find("| fresh\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| narrowed\n"), std::string::npos) << text;
    // Narrowing the mode is not a refusal, so no notice is set.
    EXPECT_EQ(win::NoLogNotice(), "");
}

// A FIFO at the log path or at a backup's name never blocks the logger and
// receives nothing; the refused path is said once.
TEST_F(LoggerTest, FifoAtTheLogPathOrABackupNeverBlocks)
{
    log.SetLevel(1);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // With no reader, opening a FIFO for writing can wait indefinitely; the child returning 0
    // shows the logger did not block.
    EXPECT_EQ(ErrorInChild("into nobody's FIFO"), 0);

    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ErrorInChild("into a read FIFO"), 0);
    char byte = 0;
    // Nothing arrives at the open reader.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);

    log.Error("notice");
    EXPECT_EQ(win::NoLogNotice(), "No log is written to '" + path + "': it is not a regular file");

    // Rotation only looks at whether a backup's name is taken.
    fs::remove(path);
    ASSERT_EQ(::mkfifo((path + ".bup1").c_str(), 0600), 0);
    log.SetRotation(0, 3);
    // The FIFO at bup1 is shifted to bup2 by rename without being opened, and the log takes bup1.
    EXPECT_EQ(ErrorInChild("rotated past a FIFO"), 0);
    EXPECT_NE(Read(path + ".bup1").find("rotated past a FIFO"), std::string::npos);
    struct stat st { };
    ASSERT_EQ(::lstat((path + ".bup2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LoggerTest, AnotherUsersLogIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    WriteFile(path, "their line\n");
    // The file goes to uid and gid 65534 and is opened to everyone. The logger must neither append
    // to it nor change its mode.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    log.SetLevel(1);
    log.Error("ours");
    EXPECT_EQ(Read(path), "their line\n");
    EXPECT_EQ(Mode(path), 0666u);
    EXPECT_EQ(win::NoLogNotice(), "No log is written to '" + path + "': it is owned by another user");
}

}  // namespace
