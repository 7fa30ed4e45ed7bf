/*
 * Checks the Win32-style error layer on a POSIX host: the errno-to-Win32 table, the system message
 * texts, the per-thread last error, the keeper that saves and restores it, and the HRESULT macros.
 * Each test sets the last error itself before reading it, so a value left by earlier code cannot
 * make a check pass by chance.
 */
#include <cerrno>
#include <thread>

#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_format.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

class WinErrorTest : public platform_test::TempRootTest { };

TEST_F(WinErrorTest, ErrnoMapping)
{
    // Each row pairs an errno value with the Win32 code expected for it. The map is many-to-one:
    // EACCES and EPERM both give 5. 0 stays 0, and EDOM is expected to fall to ERROR_GEN_FAILURE.
    struct Case {
        int err;
        DWORD code;
    } cases[] = {
        {0, 0},
        {ENOENT, 2},
        {ENOTDIR, 3},
        {EACCES, 5},
        {EPERM, 5},
        {ENOMEM, 8},
        {EBUSY, 170},
        {EEXIST, 80},
        {EINVAL, 87},
        {ENOSPC, 112},
        {ELOOP, 1921},
        {ENAMETOOLONG, 206},
        {ENOTEMPTY, 145},
        {EBADF, 6},
        {EMFILE, 4},
        {EROFS, 19},
        {EXDEV, 17},
        {EIO, 1117},
        {EDOM, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrnoToWin32(c.err), c.code) << c.err;
        // errno is set first because SetLastErrorFromErrno reads the current errno. The next two
        // checks show it both returns the code and stores it as the last error.
        errno = c.err;
        EXPECT_EQ(SetLastErrorFromErrno(), c.code);
        EXPECT_EQ(GetLastError(), c.code);
    }
}

TEST_F(WinErrorTest, SystemTexts)
{
    // The codes come from several families (plain Win32, NTE_, SCARD_ and HRESULTs). A code with
    // no text, 0x12345678, yields "Unknown error".
    struct Case {
        DWORD code;
        const wchar_t* text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, L"Access is denied."},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
        {ERROR_FILE_EXISTS, L"The file exists."},
        {NTE_EXISTS, L"Object already exists."},
        {NTE_BAD_KEYSET, L"Keyset does not exist"},
        {NTE_FAIL, L"An internal error occurred."},
        {SCARD_E_NO_ACCESS, L"Access is denied to this file."},
        {SCARD_W_CANCELLED_BY_USER, L"The action was cancelled by the user."},
        {E_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
        {0x800A01B6u, L"Object doesn't support this property or method"},
        {0x12345678u, L"Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemErrorText(c.code), c.text) << std::hex << c.code;
    // The "untouched" sentinel proves a failed lookup leaves the output string as it was. For the
    // two NTE_ codes after it, only success is checked, not the wording.
    std::wstring text = L"untouched";
    EXPECT_FALSE(LookupSystemErrorText(0x12345678u, text));
    EXPECT_EQ(text, L"untouched");
    EXPECT_TRUE(LookupSystemErrorText(NTE_UI_REQUIRED, text));
    EXPECT_TRUE(LookupSystemErrorText(NTE_TOKEN_KEYSET_STORAGE_FULL, text));
}

// What logging and string loading do: work that may fail inside, with the
// caller's error kept for the error box that follows.
void LogLikeCall()
{
    LastErrorKeeper keep;
    // The folder does not exist, so RemoveFile fails and would overwrite the last error if the
    // keeper did not restore it.
    RemoveFile("/nonexistent-folder/file");
    (void)FormatW(100, L"%S", "x");
}

TEST_F(WinErrorTest, KeeperRestoresTheErrorAcrossLoggingLikeCalls)
{
    SetLastError(NTE_BAD_KEYSET);
    LogLikeCall();
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    {
        LastErrorKeeper outer;
        SetLastError(ERROR_ACCESS_DENIED);
        {
            // Nested keepers restore innermost first. The inner keeper brings back
            // ERROR_ACCESS_DENIED after SetLastError(0). The outer keeper then brings back
            // NTE_BAD_KEYSET, which was saved before ERROR_ACCESS_DENIED was set.
            LastErrorKeeper inner;
            EXPECT_EQ(inner.saved(), ERROR_ACCESS_DENIED);
            SetLastError(0);
        }
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    // Without a keeper the failing call does set it.
    RemoveFile("/nonexistent-folder/file");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinErrorTest, LastErrorIsPerThread)
{
    SetLastError(SCARD_E_NO_ACCESS);
    // seenByOther starts at 1, so reading 0 proves the new thread began with a cleared last error,
    // not the creator's SCARD_E_NO_ACCESS.
    DWORD seenByOther = 1;
    DWORD otherAfterSet = 0;
    std::thread t([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_BUSY);
        otherAfterSet = GetLastError();
    });
    // join() comes before the reads, so the thread's writes through the captured references are
    // visible. ERROR_BUSY set there does not reach this thread.
    t.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(otherAfterSet, ERROR_BUSY);
    EXPECT_EQ(GetLastError(), SCARD_E_NO_ACCESS);
}

TEST_F(WinErrorTest, HresultHelpers)
{
    // HRESULT_FROM_WIN32 wraps a Win32 code as a failure HRESULT. 0 stays 0, and a value that
    // already is an HRESULT, such as NTE_FAIL, passes through unchanged.
    EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
    EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(NTE_FAIL)), NTE_FAIL);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(E_OUTOFMEMORY)));
    EXPECT_TRUE(SUCCEEDED(0));
}

}  // namespace
