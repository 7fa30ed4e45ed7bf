/*
 * Tests for the shell's file helpers, each run against a fresh temporary folder held by the
 * fixture. They check that wide reads and writes go through the ANSI code page byte for byte, and
 * that failed reads leave the output alone. They also check that writes replace a file whole with
 * mode 0600 and leave no stray file behind, and that module path helpers agree with the running
 * binary. The open-request dialog is tested through the `ScopedFileDialogs` seam, including that
 * the caller's current directory survives it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/FileUtils.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TextUtils.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_module.h"
#include "app/shell/tests/temp_dir_and_log_clock.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own `ScopedTempDir`, joined to names with `/` or read whole through
// `path()`.
class FileUtilsTest : public ::testing::Test {
protected:
    ScopedTempDir m_dir;
};

TEST_F(FileUtilsTest, ReadBinaryFileConvertsThroughTheAnsiCodePage)
{
    const fs::path path = m_dir / "request.req";
    // The CRLF comes back unchanged, so reading does no line-ending conversion.
    WriteFileBytesForTest(path, "P\x8A\x9E\r\nx");
    std::wstring text;
    ASSERT_TRUE(ReadBinaryFile(path.wstring(), text));
    EXPECT_EQ(text, L"PŠž\r\nx");
}

TEST_F(FileUtilsTest, ReadBinaryFileKeepsEveryByteOfBinaryData)
{
    std::string der;
    // All 256 byte values once each, zero included, behind a 4-byte header, making 260 bytes; a
    // reader that stopped at a zero byte or mapped bytes lossily would fail the comparisons below.
    for (int i = 0; i < 256; ++i)
        der += static_cast<char>(i);
    der = "\x30\x82\x01\x00" + der;
    const fs::path path = m_dir / "cert.der";
    WriteFileBytesForTest(path, der);

    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ReadBinaryFile(path.wstring(), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), der);

    // The wide form is byte-transparent: the bytes come back through ToAnsi.
    std::wstring text;
    ASSERT_TRUE(ReadBinaryFile(path.wstring(), text));
    // One wide character per byte, so the wide text is exactly as long as the file.
    ASSERT_EQ(text.size(), der.size());
    EXPECT_EQ(ToAnsi(text), der);
}

TEST_F(FileUtilsTest, ReadBinaryFileFailuresLeaveTheOutputAlone)
{
    std::wstring text = L"unchanged";
    std::vector<unsigned char> bytes{7};

    // An empty file counts as a failed read for both output forms.
    const fs::path empty = m_dir / "empty.req";
    WriteFileBytesForTest(empty, "");
    EXPECT_FALSE(ReadBinaryFile(empty.wstring(), text));
    EXPECT_FALSE(ReadBinaryFile(empty.wstring(), bytes));

    // Cleared first, so the check below proves `ReadBinaryFile` itself set the error code.
    win::SetLastError(0);
    EXPECT_FALSE(ReadBinaryFile((m_dir / "missing.req").wstring(), text));
    EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ReadBinaryFile(L"", text));
    // A folder path fails like a missing file.
    EXPECT_FALSE(ReadBinaryFile(m_dir.path().wstring(), text));

    EXPECT_EQ(text, L"unchanged");
    EXPECT_EQ(bytes, std::vector<unsigned char>{7});
}

TEST_F(FileUtilsTest, WriteBinaryFileWritesCp1250OwnerOnly)
{
    // A non-ASCII name stays a UTF-8 path on disk.
    const std::wstring widePath = m_dir.path().wstring() + L"/žádost.req";
    // The expected name is spelled as raw UTF-8 bytes, so `ToPath` must yield exactly those bytes.
    const fs::path path = m_dir / std::string("\xC5\xBE\xC3\xA1"
                                              "dost.req");
    ASSERT_EQ(win::ToPath(widePath), path);
    ASSERT_TRUE(WriteBinaryFile(widePath, L"EnrollType=JexEnroll\nŠtěpán\n€\u4E2D"));
    // Newlines stay single bytes, the euro sign becomes one byte, and a character the code page
    // lacks comes out as '?'.
    EXPECT_EQ(ReadFileBytesForTest(path), "EnrollType=JexEnroll\n\x8At\xECp\xE1n\n\x80?");

    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner bits are set, whatever the process umask is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FileUtilsTest, WriteBinaryFileReplacesAnExistingFileWhole)
{
    const fs::path path = m_dir / "old.req";
    // The old file is longer than the new text and readable by others, so "new" alone and mode
    // 0600 afterwards show the file was replaced, not overwritten in place.
    WriteFileBytesForTest(path, std::string(5000, 'o'));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(WriteBinaryFile(path.wstring(), L"new"));
    EXPECT_EQ(ReadFileBytesForTest(path), "new");
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileUtilsTest, WriteBinaryFileFailureLeavesNoFile)
{
    EXPECT_FALSE(WriteBinaryFile(L"", L"x"));

    // A folder that does not exist.
    win::SetLastError(0);
    EXPECT_FALSE(WriteBinaryFile((m_dir / "no" / "such.req").wstring(), L"x"));
    // Only checks that some error code was set, not which one.
    EXPECT_NE(win::GetLastError(), 0u);

    // Root ignores permission bits, so the locked-folder case only holds for other users.
    if (::geteuid() != 0) {
        // A folder we may not write to: neither the file nor a temporary one appears.
        const fs::path locked = m_dir / "locked";
        fs::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        EXPECT_FALSE(WriteBinaryFile((locked / "req.req").wstring(), L"secret"));
        EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
        ::chmod(locked.c_str(), 0700);
        EXPECT_TRUE(fs::is_empty(locked));
    }
}

TEST_F(FileUtilsTest, FileExists)
{
    const fs::path path = m_dir / "a.txt";
    WriteFileBytesForTest(path, "a");
    EXPECT_TRUE(FileExists(path.wstring()));
    // A folder also counts as existing, and the `const wchar_t*` form is accepted too.
    EXPECT_TRUE(FileExists(m_dir.path().wstring().c_str()));
    EXPECT_FALSE(FileExists((m_dir / "b.txt").wstring()));
    EXPECT_FALSE(FileExists(L""));
    // A null pointer gives false instead of failing.
    EXPECT_FALSE(FileExists(static_cast<const wchar_t*>(nullptr)));
}

TEST_F(FileUtilsTest, ModulePaths)
{
    const std::wstring path = GetModulePath();
    // The module path is the target of the `/proc/self/exe` link.
    EXPECT_EQ(path, fs::read_symlink("/proc/self/exe").wstring());
    EXPECT_EQ(GetModuleDirectory() + L"/" + GetModuleBaseName(), path);
    EXPECT_EQ(GetModuleBaseName(), L"jex_shell_tests");
    EXPECT_EQ(GetCurrentDirectoryText(), fs::current_path().wstring());
}

TEST(ModuleBaseNameTest, CutsOnlyALowerCaseExeEnding)
{
    const struct {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {
        {L"/opt/jex/jexulvent.exe", L"jexulvent"}, {L"/opt/jex/JEXULVENT.EXE", L"JEXULVENT.EXE"},  // upper case stays
        {L"/opt/jex/jexulvent", L"jexulvent"},     {L"/opt/jex/a.exe.b.exe", L"a.exe.b"},  // the last ".exe" counts
        {L"jexulvent.exe", L"jexulvent"},          {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BaseNameWithoutExe(c.path), c.name) << c.path;
}

// The recorder takes the dialog's place for this scope, so no real window opens.
TEST_F(FileUtilsTest, OpenRequestFileDialogUsesTheSeamAndRestoresTheCurrentDirectory)
{
    FileDialogRecorder dialogs;
    ScopedFileDialogs scoped(&dialogs);
    const fs::path before = fs::current_path();

    dialogs.ScriptAnswer(L"/tmp/chosen.req");
    std::wstring path = L"unchanged";
    EXPECT_TRUE(OpenRequestFileDialog(path, nullptr));
    EXPECT_EQ(path, L"/tmp/chosen.req");

    // An empty scripted answer is a cancel: the call returns false and keeps the caller's path.
    dialogs.ScriptAnswer(L"");  // cancelled
    path = L"unchanged";
    EXPECT_FALSE(OpenRequestFileDialog(path, nullptr));
    EXPECT_EQ(path, L"unchanged");

    // A dialog that moves the current directory does not move the caller's.
    class WanderingDialog final : public IFileDialogs {
    public:
        bool OpenFile(wxWindow*, const OpenFileRequest&, std::wstring& chosen) override
        {
            EXPECT_EQ(::chdir("/"), 0);
            chosen = L"/etc/hosts";
            return true;
        }
    } wandering;
    {
        // While this inner scope lasts it replaces the recorder, so its call is not recorded.
        ScopedFileDialogs inner(&wandering);
        EXPECT_TRUE(OpenRequestFileDialog(path, nullptr));
        EXPECT_EQ(path, L"/etc/hosts");
    }
    // `OpenRequestFileDialog` puts the current directory back even after the dialog moved it to
    // "/".
    EXPECT_EQ(fs::current_path(), before);

    // Two requests came from the recorder's two scripted calls; the wandering dialog's call is not
    // among them.
    ASSERT_EQ(dialogs.Requests().size(), 2u);
    const auto& request = dialogs.Requests()[0];
    EXPECT_TRUE(request.fileMustExist);
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].first, L"Certificate Request");
    EXPECT_EQ(request.filters[0].second, L"*.req");
    EXPECT_EQ(request.filters[1].first, L"All");
    EXPECT_EQ(request.filters[1].second, L"*.*");
    EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
