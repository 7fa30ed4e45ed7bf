/*
 * Exercises the file layer against a real temporary folder from TempRootTest. It covers atomic
 * whole-file writes with their modes, refusal of symbolic links, owner-only folders, the last
 * error after failures, UTF-8 wide paths, the platform root taken from the environment, and reads
 * and log opens on paths a user can influence. Failures are forced with real OS limits: a file
 * size limit, a read-only folder and FIFOs. Tests that change process limits or identity run in a
 * forked child, which reports through its exit status: 0 for the expected error, 1 for an
 * unexpected success, 2 for any other error. Names() checks after each failure that no temporary
 * file was left beside the target.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_root.h"
#include "platform/tests/temp_root_test.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

class WinFileTest : public platform_test::TempRootTest {
protected:
    static std::string Read(const fs::path& p)
    {
        // Reads in binary mode so bytes such as an embedded NUL come back exactly as written.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t Mode(const fs::path& p)
    {
        // lstat reports a link's own mode, not its target's. The 07777 mask keeps the permission
        // bits plus setuid, setgid and sticky, so a stray special bit would fail a comparison with
        // 0600.
        struct stat st { };
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Only the given file names are in the folder (no temporary left over).
    static std::vector<std::string> Names(const fs::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // Sorting makes the comparisons independent of the order the directory is listed in.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WinFileTest, WriteFileAtomicCreatesAndReplaces)
{
    fs::path dir = Scratch("out");
    fs::path file = dir / "store.bin";
    // The explicit length 7 keeps the NUL and the trailing 'x'. A plain C string would stop at the
    // NUL, so this checks that the write is length-based. Without a mode argument the file gets
    // 0600; passing 0644 on replace sets the new mode.
    ASSERT_TRUE(WriteFileAtomic(file, std::string("first\0x", 7)));
    EXPECT_EQ(Read(file), std::string("first\0x", 7));
    EXPECT_EQ(Mode(file), 0600u);
    ASSERT_TRUE(WriteFileAtomic(file, "second", 0644));
    EXPECT_EQ(Read(file), "second");
    EXPECT_EQ(Mode(file), 0644u);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"store.bin"});
}

TEST_F(WinFileTest, FailedRenameLeavesOldFileAndNoTemporary)
{
    fs::path dir = Scratch("out");
    // The target is a non-empty folder: the rename fails after the write.
    fs::create_directories(dir / "target" / "inner");
    // Renaming over a non-empty folder fails, so the data is written to a temporary first and only
    // the rename fails. Names() then proves the temporary was removed.
    EXPECT_FALSE(WriteFileAtomic(dir / "target", "data"));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"target"});
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inner"));
}

TEST_F(WinFileTest, FailedWriteLeavesOldFileAndNoTemporary)
{
    fs::path dir = Scratch("out");
    fs::path file = dir / "store.bin";
    ASSERT_TRUE(WriteFileAtomic(file, "old contents"));
    // The child may write only 4 KiB per file: the write fails half-way.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, passing the 4096-byte limit makes the write fail with an error
        // instead of killing the child. The 1 << 20 = 1048576-byte write crosses that limit
        // partway through.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = WriteFileAtomic(file, std::string(1 << 20, 'x'));
        _exit(ok ? 1 : (GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still sees the old contents: a failed write never touched the real file.
    EXPECT_EQ(Read(file), "old contents");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"store.bin"});
}

TEST_F(WinFileTest, ReadOnlyFolderRefusesTheWrite)
{
    fs::path dir = Scratch("ro");
    fs::path file = dir / "store.bin";
    ASSERT_TRUE(WriteFileAtomic(file, "old"));
    // Mode 0500 takes write permission off the folder, so neither a temporary nor a rename can be
    // made inside it.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    // Root ignores folder permissions, so the write is tried as "nobody".
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        // 0711 lets the unprivileged user traverse the root to reach the folder. chown makes that
        // user the folder's owner, so the 0500 owner bits are what refuse the write.
        ASSERT_EQ(chmod(root().c_str(), 0711), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped before the user because after setuid the process could no longer
        // change its group. Exit status 3 marks a failure to drop privileges.
        if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        bool ok = WriteFileAtomic(file, "new");
        _exit(ok ? 1 : (GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"store.bin"});
}

TEST_F(WinFileTest, SymbolicLinksAreNotFollowed)
{
    fs::path dir = Scratch("links");
    fs::path victim = dir / "victim";
    ASSERT_TRUE(WriteFileAtomic(victim, "precious"));
    fs::create_symlink(victim, dir / "link");
    // Opening a link without following it fails with ERROR_CANT_RESOLVE_FILENAME instead of
    // reaching the victim file.
    EXPECT_EQ(OpenNoFollow(dir / "link", O_RDONLY), -1);
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    std::string bytes;
    EXPECT_FALSE(ReadFileBytes(dir / "link", bytes));
    // Writing replaces the link itself, never the file it points at.
    ASSERT_TRUE(WriteFileAtomic(dir / "link", "new"));
    EXPECT_EQ(Read(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(Read(dir / "link"), "new");
    // A link where a folder belongs is refused.
    fs::create_directory_symlink(dir, dir / "dirlink");
    EXPECT_FALSE(CreateOwnerDirectory(dir / "dirlink"));
}

TEST_F(WinFileTest, OwnerOnlyFolders)
{
    // With umask 022, folders built from default modes would come out 0755. Expecting 0700 shows
    // the mode is set regardless of the umask.
    mode_t oldMask = umask(022);  // a usual umask must not loosen the folders
    fs::path deep = root() / "a" / "b" / "c";
    ASSERT_TRUE(CreateOwnerDirectories(deep));
    EXPECT_EQ(Mode(root() / "a"), 0700u);
    EXPECT_EQ(Mode(deep), 0700u);
    EXPECT_TRUE(CreateOwnerDirectories(deep));  // existing is fine
    ASSERT_TRUE(WriteFileAtomic(root() / "plain", "x"));
    // A regular file in the middle of the path makes creation fail rather than be skipped.
    EXPECT_FALSE(CreateOwnerDirectories(root() / "plain" / "sub"));
    umask(oldMask);
}

TEST_F(WinFileTest, MissingFilesSetTheLastError)
{
    std::string bytes;
    EXPECT_FALSE(ReadFileBytes(root() / "missing", bytes));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A write into missing folders fails with ERROR_FILE_NOT_FOUND and does not create them.
    EXPECT_FALSE(WriteFileAtomic(root() / "no" / "such" / "folder", "x"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RemoveFile(root() / "missing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    std::wstring missing = FromPath(root() / "missing");
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // For a folder, GetFileAttributesW returns exactly FILE_ATTRIBUTE_DIRECTORY with no other
    // flags.
    EXPECT_EQ(GetFileAttributesW(FromPath(root()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(WinFileTest, WidePathsAreUtf8)
{
    fs::path p = ToPath(FromPath(root()) + L"/Žluťoučký kůň.txt");
    ASSERT_TRUE(WriteFileAtomic(p, "x"));
    // The escaped bytes must equal what ToPath produced from the wide name, so the on-disk name is
    // checked byte for byte.
    EXPECT_TRUE(fs::exists(root() / "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.txt"));
}

TEST_F(WinFileTest, PlatformRootFollowsTheEnvironment)
{
    EXPECT_EQ(PlatformRoot(), root());
    const char* home = getenv("HOME");
    std::string savedHome = home ? home : "";
    // The root comes from the first of these variables that is set: JEX_PLATFORM_ROOT, then
    // XDG_DATA_HOME, then HOME with .local/share. Each step unsets the one before it.
    unsetenv("JEX_PLATFORM_ROOT");
    setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(PlatformRoot(), fs::path("/xdg/data/jexulvent/platform"));
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(PlatformRoot(), fs::path("/home/tester/.local/share/jexulvent/platform"));
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    setenv("JEX_PLATFORM_ROOT", (root() / "sub").c_str(), 1);
    fs::path made;
    // EnsurePlatformRoot creates the folder with mode 0700 and hands its path back through the out
    // parameter.
    ASSERT_TRUE(EnsurePlatformRoot(&made));
    EXPECT_EQ(made, root() / "sub");
    EXPECT_EQ(Mode(made), 0700u);
}

}  // namespace

// ---- files read from or logged to a path a user can influence ----

namespace {

class UntrustedPathTest : public WinFileTest { };

TEST_F(UntrustedPathTest, OnlyRegularFilesAreReadAndAFifoNeverBlocks)
{
    const fs::path dir = Scratch("read");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path file = dir / "file";
    std::ofstream(file) << "content";
    const fs::path link = dir / "link";
    fs::create_symlink(file, link);

    // A FIFO must be refused without blocking: opening one for reading would otherwise wait for a
    // writer and hang the test. A folder is refused with ERROR_ACCESS_DENIED, and a link is read
    // only when followLinks is true.
    struct Case {
        fs::path path;
        bool followLinks;
        bool readable;
        DWORD error;
    } cases[] = {
        {file, false, true, 0},
        {link, true, true, 0},
        {link, false, false, ERROR_GEN_FAILURE},  // ELOOP
        {fifo, true, false, ERROR_ACCESS_DENIED},
        {dir, true, false, ERROR_ACCESS_DENIED},
        {dir / "none", true, false, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        std::string bytes;
        SetLastError(0);
        EXPECT_EQ(ReadRegularFile(c.path, bytes, c.followLinks), c.readable) << c.path;
        if (c.readable) {
            EXPECT_EQ(bytes, "content");
        } else if (c.error != ERROR_GEN_FAILURE) {
            EXPECT_EQ(GetLastError(), c.error) << c.path;
        }
    }
    // ini files and the registry's values files read through here.
    std::string bytes;
    // ReadFileBytes takes the same path, so it also refuses a FIFO with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ReadFileBytes(fifo, bytes));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(UntrustedPathTest, LogFileIsOursAndOwnerOnlyOrRefused)
{
    const fs::path dir = Scratch("log");
    std::string why;

    const fs::path fresh = dir / "fresh.log";
    int fd = OpenLogFileForAppend(fresh, why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);
    EXPECT_EQ(Mode(fresh), 0600u);

    // An own file others could read or write is tightened before any write.
    const fs::path open = dir / "open.log";
    std::ofstream(open) << "old\n";
    ::chmod(open.c_str(), 0666);
    // The 0666 file is tightened to 0600, and writing appends after the old line rather than
    // truncating it.
    fd = OpenLogFileForAppend(open, why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(Mode(open), 0600u);
    EXPECT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(Read(open), "old\nnew\n");

    struct Refused {
        fs::path path;
        const char* why;
    };
    const fs::path fifoAlone = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifoAlone.c_str(), 0600), 0);
    const fs::path link = dir / "link.log";
    fs::create_symlink(fresh, link);
    // A FIFO with no reader and a link are refused with the layer's own reason. For the folder,
    // the reason is the system's text for the failed open.
    for (const Refused& r : {Refused{fifoAlone, "it is not a regular file"}, Refused{link, "it is a symbolic link"},
                             Refused{dir, "Is a directory"}}) {
        why.clear();
        EXPECT_LT(OpenLogFileForAppend(r.path, why), 0) << r.path;
        EXPECT_EQ(why, r.why) << r.path;
    }

    // A FIFO somebody reads opens, and is refused on the descriptor.
    const int reader = ::open(fifoAlone.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    why.clear();
    EXPECT_LT(OpenLogFileForAppend(fifoAlone, why), 0);
    EXPECT_EQ(why, "it is not a regular file");
    ::close(reader);
}

TEST_F(UntrustedPathTest, LogFileOfAnotherUserIsRefusedUnchanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const fs::path foreign = Scratch("foreign") / "foreign.log";
    std::ofstream(foreign) << "theirs\n";
    // The file is given to an owner other than root and opened to everyone.
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    ::chmod(foreign.c_str(), 0666);
    std::string why;
    EXPECT_LT(OpenLogFileForAppend(foreign, why), 0);
    EXPECT_EQ(why, "it is owned by another user");
    // Content and the 0666 mode are both unchanged, so the ownership refusal happens before any
    // tightening or writing.
    EXPECT_EQ(Read(foreign), "theirs\n");
    EXPECT_EQ(Mode(foreign), 0666u);
}

}  // namespace
