// Whole-file reading and writing with the application's code-page rules and
// the program's own paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reads the whole file and turns its bytes into wide text through the ANSI
// code page (byte-transparent, so the bytes can be recovered with ToAnsi).
// True only when the path is not empty, the file opened, it is not empty and
// its bytes were read; otherwise `text` is unchanged and the last error tells
// why (except for an empty file).
bool ReadBinaryFile(const std::wstring& path, std::wstring& text, const wchar_t* mode = L"rb");

// The same for callers that need the bytes themselves (a DER certificate).
bool ReadBinaryFile(const std::wstring& path, std::vector<unsigned char>& bytes);

// Writes `text` in code page 1250. The file is created owner-only under a
// temporary name and renamed into place, so a failure never leaves a partial
// file. True only when every write, the close and the rename succeeded.
bool WriteBinaryFile(const std::wstring& path, const std::wstring& text, const wchar_t* mode = L"wb");

// True when the path is given, not empty and names something that exists.
bool FileExists(const wchar_t* path);
bool FileExists(const std::wstring& path);

// The executable's full path, its folder (without a trailing "/") and its
// file name without a final ".exe".
std::wstring GetModulePath();
std::wstring GetModuleDirectory();
std::wstring GetModuleBaseName();
// The file name of `path` after its last "/", cut at its last ".exe"
// (case-sensitive); GetModuleBaseName of any path.
std::wstring BaseNameWithoutExe(const std::wstring& path);

// The current directory; empty when it cannot be read.
std::wstring GetCurrentDirectoryText();
