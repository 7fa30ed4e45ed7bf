#include "platform/internal/SafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/win_error.h"
#include "platform/win_file.h"

namespace win::internal {

namespace {

std::string WhyNot(const struct stat& st, bool folder)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "it is not a folder" : "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it is owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "other users may write to it";
    return {};
}

}  // namespace

std::string WhyNotOwned(int fd, bool folder)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return std::generic_category().message(errno);
    return WhyNot(st, folder);
}

std::string WhyNotOwnedPath(const std::filesystem::path& path, bool folder, bool* missing)
{
    struct stat st { };
    if (missing != nullptr)
        *missing = false;
    if (::lstat(path.c_str(), &st) != 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT;
        return std::generic_category().message(errno);
    }
    return WhyNot(st, folder);
}

int OpenOwnedFile(const std::filesystem::path& path, std::string* why)
{
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (why != nullptr)
            *why = err == ELOOP ? "it is a symbolic link" : std::generic_category().message(err);
        if (err == ELOOP)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetLastErrorFromErrno(err);
        return -1;
    }
    std::string reason = WhyNotOwned(fd, false);
    if (!reason.empty()) {
        ::close(fd);
        if (why != nullptr)
            *why = std::move(reason);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReadOwnedFile(const std::filesystem::path& path, std::string& bytes, std::string* why)
{
    const int fd = OpenOwnedFile(path, why);
    if (fd < 0)
        return false;
    const bool ok = ReadAll(fd, bytes);
    LastErrorKeeper keep;
    ::close(fd);
    return ok;
}

}  // namespace win::internal
