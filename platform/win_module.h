// The program's path, its folder, the current folder and the build's version.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace win {

// hModule null = the program (/proc/self/exe). Windows conventions: returns
// the length without NUL; a short buffer gets nSize-1 characters and a NUL,
// the result is nSize and the last error ERROR_INSUFFICIENT_BUFFER. Other
// module handles: 0 with ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD nSize);
// Full path of the program and its folder (no trailing "/"); empty on error.
std::wstring ModulePath();
std::wstring ModuleFolder();

// Windows conventions: with room, the length without NUL; otherwise the
// size needed including the NUL (and nothing written).
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR buffer);
std::wstring CurrentFolder();

// The build's version numbers stand in for the version resource.
struct VersionNumbers {
    WORD major;
    WORD minor;
    WORD patch;
    WORD build;
};
VersionNumbers ProductVersionNumbers();
// "major.minor.patch.build"
std::wstring ProductVersion();
std::wstring FileVersion();

}  // namespace win
