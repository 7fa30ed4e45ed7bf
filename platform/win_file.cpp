#include "platform/win_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace win {

namespace fs = std::filesystem;

std::filesystem::path ToPath(std::wstring_view widePath)
{
    LastErrorKeeper keep;
    return fs::path(ToMultiByte(widePath, CP_UTF8));
}

std::wstring FromPath(const std::filesystem::path& path)
{
    LastErrorKeeper keep;
    return ToWide(path.native(), CP_UTF8);
}

bool CreateOwnerDirectory(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) == 0)
        return true;
    int err = errno;
    if (err == EEXIST) {
        struct stat st { };
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        // A file or a symbolic link where our folder belongs.
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    SetLastErrorFromErrno(err);
    return false;
}

bool CreateOwnerDirectories(const fs::path& dir)
{
    if (dir.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (part == current.root_path() || part == "." || part.empty())
            continue;
        struct stat st { };
        if (::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        if (!CreateOwnerDirectory(current))
            return false;
    }
    return true;
}

int OpenNoFollow(const fs::path& path, int flags, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        SetLastErrorFromErrno();
    return fd;
}

bool ReadFileBytes(const fs::path& path, std::string& bytes)
{
    return ReadRegularFile(path, bytes, false);
}

int OpenRegularFile(const fs::path& path, bool followLinks)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        SetLastErrorFromErrno(err);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    // Reads of a regular file never block; the flag only guarded open().
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReadAll(int fd, std::string& bytes)
{
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    bytes = std::move(data);
    return true;
}

bool ReadRegularFile(const fs::path& path, std::string& bytes, bool followLinks)
{
    int fd = OpenRegularFile(path, followLinks);
    if (fd < 0)
        return false;
    bool ok = ReadAll(fd, bytes);
    LastErrorKeeper keep;
    ::close(fd);
    return ok;
}

int OpenLogFileForAppend(const fs::path& path, std::string& why)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        SetLastErrorFromErrno(err);
        if (err == ELOOP)
            why = "it is a symbolic link";
        else if (err == ENXIO)
            why = "it is not a regular file";  // a FIFO nobody reads
        else
            why = std::generic_category().message(err);
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        why = std::generic_category().message(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it is owned by another user";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        why = "its access rights cannot be narrowed to the owner: " + std::generic_category().message(errno);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

namespace {
bool WriteAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string TempSuffix()
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rng() & 0xFFFFFF);
}
}  // namespace

bool WriteFileAtomicBytes(const fs::path& path, const void* data, std::size_t size, mode_t mode)
{
    if (path.empty() || !path.has_filename()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp += TempSuffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    int err = 0;
    // The mode asked for, whatever the umask took away.
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, static_cast<const char*>(data), size) || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode)
{
    return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

bool WriteFileAtomic(const fs::path& path, const std::vector<BYTE>& bytes, mode_t mode)
{
    return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

bool RemoveFile(const fs::path& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

DWORD GetFileAttributesW(LPCWSTR path)
{
    if (path == nullptr || *path == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    fs::path p = ToPath(path);
    struct stat st { };
    if (::stat(p.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if (::access(p.c_str(), W_OK) != 0)
        return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

bool FileExists(const fs::path& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

}  // namespace win
