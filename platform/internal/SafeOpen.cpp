/*
 * Opens the user's own state files and folders so that the object checked is the object used. Each
 * open adds O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC. A failed open goes through Refuse, which sets
 * the last error and a reason. A successful one goes through Checked, which runs fstat and
 * WhyNotOwn on the descriptor and closes it when refused. The read and secret-file functions build
 * on those opens and keep errno before closing. EuidScope's thread-local counter lets one geteuid
 * reading serve every owner check made while a scope is open.
 */
#include "platform/internal/SafeOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/win_error.h"
#include "platform/win_file.h"

namespace win::internal {

namespace {

// The effective user an EuidScope read, and how many scopes are open.
thread_local uid_t t_scopedEuid = 0;
// Counts the nested scopes on this thread. Only the outermost sets t_scopedEuid, and EffectiveUser
// trusts it only while this is positive. Being thread-local, a scope on one thread never changes
// another thread's checks.
thread_local int t_scopes = 0;

// A refused open: the reason from errno where open() itself refused.
int Refuse(int err, std::string& why)
{
    // A missing file is not a refusal: `why` is left empty so callers can tell "not there" from
    // "refused", and the last error comes from errno.
    if (err == ENOENT) {
        why.clear();
        SetLastErrorFromErrno(err);
        return -1;
    }
    // ELOOP is what O_NOFOLLOW answers for a final symbolic link, so it is reported as a link and
    // as access denied.
    if (err == ELOOP) {
        why = "it is a symbolic link";
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (err == ENXIO || err == ENOTDIR || err == EISDIR) {
        // These three are all the wrong kind of object, so they are refusals (access denied) with
        // a reason in plain words.
        why = err == ENXIO ? "it is not a regular file" : err == EISDIR ? "it is a folder" : "it is not a folder";
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        // Any other errno keeps both its system message and its mapped last error.
        why = std::generic_category().message(err);
        SetLastErrorFromErrno(err);
    }
    return -1;
}

// Checks the open descriptor; closes it and returns -1 when refused. A file
// keeps O_NONBLOCK: it is a regular file by now, where the flag does nothing.
int Checked(int fd, bool wantFolder, std::string& why, struct stat* seen)
{
    struct stat st { };
    // fstat on the descriptor, not stat on the path, so nothing can swap the path between the
    // check and the use.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Refuse(err, why);
    }
    // An empty reason means accepted. Any reason closes the descriptor, so a refused open never
    // leaks one.
    why = WhyNotOwn(st, wantFolder);
    if (!why.empty()) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    if (seen != nullptr)
        *seen = st;
    return fd;
}

}  // namespace

uid_t EffectiveUser()
{
    // Outside every scope, each check costs one geteuid call.
    return t_scopes > 0 ? t_scopedEuid : ::geteuid();
}

std::string WhyNotOwn(const struct stat& st, bool wantFolder)
{
    // Checks run in order, so the first failing one names the reason. For example, a FIFO owned by
    // another user answers "it is not a regular file", and a file of ours with mode 0664 answers
    // "other users may write to it".
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (wantFolder && !S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (!wantFolder && S_ISDIR(st.st_mode))
        return "it is a folder";
    if (!wantFolder && !S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != EffectiveUser())
        return "it is owned by another user";
    // Only write bits refuse here: 0644 passes, while 0664 and 0646 do not. Read bits are narrowed
    // only for secret files.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "other users may write to it";
    return {};
}

EuidScope::EuidScope()
{
    // The post-increment means only the step from zero to one reads geteuid; inner scopes keep the
    // outer reading.
    if (t_scopes++ == 0)
        t_scopedEuid = ::geteuid();
}

// `known` is used only when this is the outermost scope; an enclosing scope's reading wins.
EuidScope::EuidScope(uid_t known)
{
    if (t_scopes++ == 0)
        t_scopedEuid = known;
}

EuidScope::~EuidScope()
{
    // t_scopedEuid is left as it was, but it is unused once the count is back to zero.
    --t_scopes;
}

std::string WhyNotOwned(int fd, bool folder)
{
    struct stat st { };
    // Returns errno's message without setting the last error.
    if (::fstat(fd, &st) != 0)
        return std::generic_category().message(errno);
    return WhyNotOwn(st, folder);
}

std::string WhyNotOwnedPath(const std::filesystem::path& path, bool folder, bool* missing)
{
    struct stat st { };
    if (missing != nullptr)
        *missing = false;
    // lstat, so a final link is seen as a link and refused as one instead of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT;
        return std::generic_category().message(errno);
    }
    return WhyNotOwn(st, folder);
}

int OpenOwnFile(const std::filesystem::path& path, std::string& why)
{
    return OpenOwnFileAt(AT_FDCWD, path.c_str(), false, why);
}

int OpenOwnFileAt(int dirFd, const char* name, bool create, std::string& why, struct stat* st)
{
    // Without O_EXCL, an existing file is opened as well, and it is then checked like any other.
    return OpenOwnFileAtWith(dirFd, name, create ? O_RDWR | O_CREAT : O_RDONLY, why, st);
}

int OpenOwnFileAtWith(int dirFd, const char* name, int access, std::string& why, struct stat* st)
{
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    const int fd = ::openat(dirFd, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return Refuse(errno, why);
    return Checked(fd, false, why, st);
}

int OpenOwnFolder(const std::filesystem::path& dir, std::string& why, struct stat* seen)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // With O_DIRECTORY a link answers ENOTDIR; say what it is.
        struct stat st { };
        // lstat tells a link (reported as ELOOP) apart from a plain non-folder, which keeps
        // ENOTDIR's "it is not a folder".
        if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Refuse(ELOOP, why);
        return Refuse(err, why);
    }
    return Checked(fd, true, why, seen);
}

int OpenOwnedFile(const std::filesystem::path& path, std::string* why)
{
    std::string reason;
    const int fd = OpenOwnFile(path, reason);
    if (fd < 0 && why != nullptr)
        *why = reason.empty() ? std::generic_category().message(ENOENT) : std::move(reason);
    return fd;
}

bool ReadOwnedFileAt(int dirFd, const char* name, std::size_t limit, std::string& bytes, std::string& why)
{
    struct stat st { };
    const int fd = OpenOwnFileAt(dirFd, name, false, why, &st);
    if (fd < 0)
        return false;
    const bool read = ReadFileUpTo(fd, limit, bytes, &st);
    // errno is saved at once, before the close below can change it.
    const int err = errno;
    LastErrorKeeper keep;
    if (!read)
        why = GetLastError() == ERROR_FILE_TOO_LARGE ? TooLargeReason(limit) : std::generic_category().message(err);
    ::close(fd);
    return read;
}

bool ReadOwnedFile(const std::filesystem::path& path, std::size_t limit, std::string& bytes, std::string* why)
{
    std::string reason;
    if (ReadOwnedFileAt(AT_FDCWD, path.c_str(), limit, bytes, reason))
        return true;
    if (why != nullptr)
        *why = reason.empty() ? std::generic_category().message(ENOENT) : std::move(reason);
    return false;
}

int OpenOwnSecretFile(const std::filesystem::path& path, std::string& why, bool* narrowed)
{
    if (narrowed != nullptr)
        *narrowed = false;
    struct stat st { };
    const int fd = OpenOwnFileAt(AT_FDCWD, path.c_str(), false, why, &st);
    if (fd < 0)
        return fd;
    // Checked before fchmod: narrowing one name of a multiply linked file would change the mode
    // under its other names too.
    if (st.st_nlink > 1) {
        why = "it has other links (" + std::to_string(st.st_nlink) + " names)";
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    // With no group or other read bits, the file is returned as it is.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return fd;
    // fchmod on the checked descriptor, so the mode change lands on the file that was checked.
    // 0600 also drops any execute bits.
    if (::fchmod(fd, 0600) != 0) {
        why = "other users may read it and it cannot be narrowed: " + std::generic_category().message(errno);
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    if (narrowed != nullptr)
        *narrowed = true;
    return fd;
}

bool ReadOwnedSecretFile(const std::filesystem::path& path, std::size_t limit, std::string& bytes, bool* narrowed,
                         std::string* why)
{
    std::string reason;
    const int fd = OpenOwnSecretFile(path, reason, narrowed);
    if (fd < 0) {
        if (why != nullptr)
            *why = reason.empty() ? std::generic_category().message(ENOENT) : std::move(reason);
        return false;
    }
    const bool ok = ReadFileUpTo(fd, limit, bytes);
    const int err = errno;
    LastErrorKeeper keep;
    if (!ok && why != nullptr)
        *why = GetLastError() == ERROR_FILE_TOO_LARGE ? TooLargeReason(limit) : std::generic_category().message(err);
    ::close(fd);
    return ok;
}

}  // namespace win::internal
