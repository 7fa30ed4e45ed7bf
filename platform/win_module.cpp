/*
 * Answers the Windows questions about the program's path, the current folder and the version from
 * Linux sources. /proc/self/exe gives the program, getcwd gives the folder, and build macros give
 * the version; each macro falls back to 0 when the build does not define it. Paths are read as
 * bytes and converted from UTF-8. The Windows-style calls follow the platform's buffer rules:
 * truncation through CopyTruncating, or the size-needed answer of GetCurrentDirectoryW.
 */
#include "platform/win_module.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

#ifndef JEX_VERSION_MAJOR
#define JEX_VERSION_MAJOR 0
#endif
#ifndef JEX_VERSION_MINOR
#define JEX_VERSION_MINOR 0
#endif
#ifndef JEX_VERSION_PATCH
#define JEX_VERSION_PATCH 0
#endif
#ifndef JEX_VERSION_BUILD
#define JEX_VERSION_BUILD 0
#endif

namespace win {

namespace {
// readlink neither ends the text with a NUL nor reports truncation. A result that fills the whole
// buffer may therefore be cut, so the buffer doubles (256, 512, ...) until the path fits with room
// to spare.
bool ReadExePath(std::string& out)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            out.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// Copies with GetModuleFileNameW's truncation rule.
DWORD CopyTruncating(const std::wstring& text, LPWSTR buffer, DWORD nSize)
{
    if (nSize == 0 || buffer == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The test is strict: a text of length nSize needs nSize + 1 wide characters with its NUL, so
    // it takes the truncating branch.
    if (text.size() < nSize) {
        std::wmemcpy(buffer, text.data(), text.size());
        buffer[text.size()] = L'\0';
        return static_cast<DWORD>(text.size());
    }
    std::wmemcpy(buffer, text.data(), nSize - 1);
    buffer[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}
}  // namespace

std::wstring ModulePath()
{
    std::string path;
    if (!ReadExePath(path))
        return {};
    // The conversion runs under LastErrorKeeper, so it leaves the thread's last error as it was.
    LastErrorKeeper keep;
    return ToWide(path, CP_UTF8);
}

std::wstring ModuleFolder()
{
    std::wstring path = ModulePath();
    // "/opt/app/bin/tool" gives "/opt/app/bin", and a program at the root gives "/". A path with
    // no '/' gives empty, and so does the empty result of a failed ModulePath.
    auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return {};
    if (slash == 0)
        return L"/";
    return path.substr(0, slash);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD nSize)
try {
    const guard::InLayer inLayer;
    if (module != nullptr) {
        // Only the program itself has a path here.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string path;
    // A readlink failure has already set the last error from errno, so 0 is returned as it stands.
    if (!ReadExePath(path))
        return 0;
    std::wstring wide;
    {
        LastErrorKeeper keep;
        wide = ToWide(path, CP_UTF8);
    }
    return CopyTruncating(wide, buffer, nSize);
} catch (...) {
    return guard::Win32Failure<DWORD>("GetModuleFileNameW", 0);
}

std::wstring CurrentFolder()
{
    std::vector<char> buf(256);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr)
            break;
        // getcwd fails with ERANGE when the buffer is too small, and only then is the buffer
        // doubled. Any other errno ends the call with that error as the last error.
        if (errno != ERANGE) {
            SetLastErrorFromErrno();
            return {};
        }
        buf.resize(buf.size() * 2);
    }
    LastErrorKeeper keep;
    return ToWide(buf.data(), CP_UTF8);
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR buffer)
try {
    const guard::InLayer inLayer;
    std::wstring cwd = CurrentFolder();
    // An empty result means CurrentFolder failed and has set the last error.
    if (cwd.empty())
        return 0;
    // Without a buffer or without room, nothing is written and the size including the NUL is
    // returned: "/home" with nBufferLength 5 returns 6.
    if (buffer == nullptr || cwd.size() >= nBufferLength)
        return static_cast<DWORD>(cwd.size() + 1);
    std::wmemcpy(buffer, cwd.data(), cwd.size());
    buffer[cwd.size()] = L'\0';
    return static_cast<DWORD>(cwd.size());
} catch (...) {
    return guard::Win32Failure<DWORD>("GetCurrentDirectoryW", 0);
}

VersionNumbers ProductVersionNumbers()
{
    // Each macro value is cast to WORD, so only its low 16 bits reach the version.
    return VersionNumbers{static_cast<WORD>(JEX_VERSION_MAJOR), static_cast<WORD>(JEX_VERSION_MINOR),
                          static_cast<WORD>(JEX_VERSION_PATCH), static_cast<WORD>(JEX_VERSION_BUILD)};
}

std::wstring ProductVersion()
{
    VersionNumbers v = ProductVersionNumbers();
    return std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"." + std::to_wstring(v.patch) + L"." +
           std::to_wstring(v.build);
}

// The file version has no number of its own; it is always the product version.
std::wstring FileVersion()
{
    return ProductVersion();
}

}  // namespace win
