#include "app/shell/LogFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win_file.h"

namespace {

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
