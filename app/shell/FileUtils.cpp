#include "app/shell/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/shell/MessageBoxService.h"
#include "app/shell/TextUtils.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_module.h"

namespace {

// Reads a whole regular file; the last error is set on failure.
bool ReadWholeFile(const std::wstring& path, std::string& bytes)
{
    if (path.empty()) {
        win::SetLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only a regular file, and open() never waits on a FIFO.
    const int fd = win::OpenRegularFile(win::ToPath(path), true);
    if (fd < 0)
        return false;
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        win::SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            win::SetLastErrorFromErrno();
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;  // the file shrank while we read it
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    bytes = std::move(data);
    return true;
}

bool WriteAll(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadBinaryFile(const std::wstring& path, std::wstring& text, const wchar_t* /*mode*/)
{
    // Text and binary modes are the same here; the callers pass binary.
    std::string bytes;
    if (!ReadWholeFile(path, bytes) || bytes.empty())
        return false;
    text = ToWide(bytes);
    return true;
}

bool ReadBinaryFile(const std::wstring& path, std::vector<unsigned char>& bytes)
{
    std::string data;
    if (!ReadWholeFile(path, data) || data.empty())
        return false;
    bytes.assign(data.begin(), data.end());
    return true;
}

bool WriteBinaryFile(const std::wstring& path, const std::wstring& text, const wchar_t* /*mode*/)
{
    if (path.empty()) {
        win::SetLastError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    // Request files are written in code page 1250 whatever the ANSI code page
    // is; the path itself stays UTF-8.
    const std::string bytes = WideToAnsi(text.c_str(), text.size(), win::CP_1250);
    if (!text.empty() && bytes.empty())
        return false;  // conversion failed, last error set
    // Request files carry the revocation password: owner-only, and never a
    // half-written file in place of the old one.
    return win::WriteFileAtomic(win::ToPath(path), bytes, 0600);
}

bool OpenRequestFileDialog(std::wstring& path, wxWindow* owner)
{
    const std::wstring current = GetCurrentDirectoryText();

    OpenFileRequest request;
    request.filters = {{L"Certificate Request", L"*.req"}, {L"All", L"*.*"}};
    request.fileMustExist = true;

    std::wstring chosen;
    const bool ok = GetFileDialogs().OpenFile(owner, request, chosen);

    // The dialog may move the current directory; the caller's stays.
    if (!current.empty()) {
        std::error_code ec;
        std::filesystem::current_path(win::ToPath(current), ec);
    }
    if (ok)
        path = chosen;
    return ok;
}

bool FileExists(const wchar_t* path)
{
    if (!path || !*path)
        return false;
    return win::GetFileAttributesW(path) != win::INVALID_FILE_ATTRIBUTES;
}

bool FileExists(const std::wstring& path)
{
    return FileExists(path.c_str());
}

std::wstring GetModulePath()
{
    return win::ModulePath();
}

std::wstring GetModuleDirectory()
{
    const std::wstring path = GetModulePath();
    const auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return path;
    return path.substr(0, slash);
}

std::wstring GetModuleBaseName()
{
    return BaseNameWithoutExe(GetModulePath());
}

std::wstring BaseNameWithoutExe(const std::wstring& path)
{
    const auto slash = path.rfind(L'/');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // The ".exe" ending is cut case-sensitively, as the original did.
    const auto ext = name.rfind(L".exe");
    if (ext != std::wstring::npos)
        name.erase(ext);
    return name;
}

std::wstring GetCurrentDirectoryText()
{
    return win::CurrentFolder();
}

bool AppendToLogFile(const std::string& path, std::string_view bytes, std::string* why)
{
    std::string reason;
    const int fd = win::OpenLogFileForAppend(path, reason);
    if (fd < 0) {
        if (why)
            *why = reason;
        return false;
    }
    // One write per record with O_APPEND: lines of concurrent writers never
    // interleave inside a line.
    const bool written = WriteAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

namespace {

// The last `keep` bytes of an open file; false when they cannot be read.
bool ReadTail(int fd, long long size, long long keep, std::string& tail)
{
    std::string data(static_cast<std::size_t>(keep), '\0');
    const off_t offset = static_cast<off_t>(size - keep);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    tail = std::move(data);
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool TrimLogFile(const std::string& path, long long threshold, long long keep, std::string& why)
{
    why.clear();
    struct stat named { };
    if (::lstat(path.c_str(), &named) != 0)
        return errno == ENOENT;
    // The append's open decides whether the file is ours to touch. Its
    // descriptor is write-only, so the checked file itself is opened again
    // for reading through it, never the path.
    const int checked = win::OpenLogFileForAppend(path, why);
    if (checked < 0)
        return false;
    const int fd = ::open(("/proc/self/fd/" + std::to_string(checked)).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
    std::string tail;
    const bool cut = ok && st.st_size > threshold;
    if (cut)
        ok = ReadTail(fd, st.st_size, keep, tail);
    if (fd >= 0)
        ::close(fd);
    ::close(checked);
    if (!cut || !ok)
        return ok;
    // The kept part starts at a byte position, so its first line is usually
    // partial. Only the file that was checked is replaced.
    if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, st))
        return false;
    return win::WriteFileAtomic(path, tail, 0600);
}
