// Thread-local last error, errno mapping and the English system texts.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace win {

// Per thread, like the Windows call of the same name.
DWORD GetLastError();
void SetLastError(DWORD code);

// errno -> Win32 code: ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, ENOMEM 8,
// EBUSY 170, EEXIST 80, EINVAL 87, ...; 0 -> 0; unlisted -> ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int err);
// SetLastError(ErrnoToWin32(errno)); returns the code set.
DWORD SetLastErrorFromErrno();
DWORD SetLastErrorFromErrno(int err);

// Stands in for FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM): the English text
// of a code the layer produces, without a line end. Unknown codes give
// "Unknown error".
std::wstring SystemErrorText(DWORD code);
// The same, but false (and `text` untouched) when the table has no text,
// so callers can tell "Windows has a text" from the fallback.
bool LookupSystemErrorText(DWORD code, std::wstring& text);

// Restores the thread's last error when the scope ends (logging and string
// loading must not disturb an error the caller is about to report).
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) { }
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
    DWORD saved() const { return saved_; }

private:
    DWORD saved_;
};

}  // namespace win
