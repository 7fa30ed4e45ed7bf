#include "app/shell/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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
