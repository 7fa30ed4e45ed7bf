// Whole-file reading and writing with the application's code-page rules, the
// open-file dialog for stored requests, and the program's own paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class wxWindow;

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

// Lets the user pick a stored request (".req"); the current directory is the
// same afterwards. True when a file was chosen.
bool OpenRequestFileDialog(std::wstring& path, wxWindow* owner);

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

// ---- File primitives shared by the log writers (paths are UTF-8) ----

// Appends `bytes` in one write, creating the file owner-only. A symbolic
// link, a FIFO or anything but a regular file of our own at `path` is
// refused; group/other bits of our own file are removed first. False when
// the file cannot be opened or written; `why` then says why it was refused.
bool AppendToLogFile(const std::string& path, std::string_view bytes, std::string* why = nullptr);

// Cuts a log longer than `threshold` bytes to its last `keep` bytes, replacing
// it in one step (a failure leaves the old file). The file goes through the
// same safe open as an append (no link, no waiting on a FIFO, only our own
// regular file, owner-only) before anything is read or replaced; a missing
// file is left missing. True when there was nothing to do or the cut is
// done; false otherwise, with `why` saying why the file was refused.
bool TrimLogFile(const std::string& path, long long threshold, long long keep, std::string& why);
