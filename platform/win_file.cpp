/*
 * Wraps POSIX file calls for a Win32-style layer. It converts wide paths, creates owner-only
 * directories, opens and reads regular files without following links, opens an owner-checked
 * append log, and replaces files atomically. Failures are reported by storing a Win32 code through
 * SetLastError. Where a descriptor is closed after a failure, a LastErrorKeeper stops close() from
 * overwriting that code. An atomic write first tries an unnamed O_TMPFILE file that is linked into
 * place, and falls back to a named temporary that is renamed over the target. StagedFile splits
 * the same write into a staging step and a later Commit.
 */
#include "platform/win_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <system_error>

#include "platform/internal/EntryGuard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace win {

namespace fs = std::filesystem;

// Goes through UTF-8 because the native path is a byte string. The keeper means any last error
// that the conversion records does not replace the caller's.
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

// Makes a single directory with mode 0700, still narrowed by the umask. An existing directory
// counts as success and keeps the mode it already has. Because lstat does not follow links, a
// symbolic link to a directory is not accepted: that case, and any existing file, fail with
// ERROR_ALREADY_EXISTS.
bool CreateOwnerDirectory(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) == 0)
        return true;
    // errno is saved here because the lstat below may change it.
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

// Walks the path one component at a time and creates each missing level. Levels that already exist
// are checked with stat, which follows links, so only the levels this call creates are owner-only.
// Any non-directory on the way fails with ERROR_PATH_NOT_FOUND. Example: for a/b/c where only a
// exists, b and then c are made, each with mode 0700.
bool CreateOwnerDirectories(const fs::path& dir)
{
    if (dir.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // The root, "." and the empty component that a trailing slash yields are not real levels.
        // They stay in current but are never stat'ed or created.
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

// Adds O_NOFOLLOW and O_CLOEXEC to the caller's flags. A final component that is a symbolic link
// then fails with ELOOP, which maps to ERROR_CANT_RESOLVE_FILENAME, and the descriptor is not
// inherited across exec. The result is the raw descriptor, or -1 with the last error set.
int OpenNoFollow(const fs::path& path, int flags, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        SetLastErrorFromErrno();
    return fd;
}

// Reads a regular file without following a final link and fails once the file holds more than
// limit bytes. The keeper preserves ReadFileUpTo's error across close().
bool ReadFileBytes(const fs::path& path, std::string& bytes, std::size_t limit)
{
    const int fd = OpenRegularFile(path, false);
    if (fd < 0)
        return false;
    const bool ok = ReadFileUpTo(fd, limit, bytes);
    LastErrorKeeper keep;
    ::close(fd);
    return ok;
}

// O_NONBLOCK keeps open() from hanging on a FIFO or device that waits for a peer. fstat on the
// opened descriptor then rejects anything that is not a regular file, with ERROR_ACCESS_DENIED, so
// the type checked is the type actually opened.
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

// Reads to end of file in 64 KiB chunks and retries on EINTR, with no size limit. The data
// collects in a local string, so on a read error the caller's bytes are left unchanged.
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

// Reads the whole file with pread from offset 0, so the descriptor's own position neither matters
// nor moves. A caller that already has a stat can pass it as known to skip the fstat. A file whose
// size is over limit fails before anything is read.
bool ReadFileUpTo(int fd, std::size_t limit, std::string& bytes, const struct stat* known)
{
    struct stat st { };
    if (known == nullptr) {
        if (::fstat(fd, &st) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        known = &st;
    }
    // A negative st_size is treated as 0, so the loop still reads whatever the file yields.
    const auto size = static_cast<std::uintmax_t>(known->st_size > 0 ? known->st_size : 0);
    if (size > limit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    // Room for one byte more than the size, so that the read which reaches
    // the size and comes back short is the end (no read only to meet the end
    // of the file); a file grown meanwhile is read on, up to the limit's byte.
    const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
    // The buffer starts one byte past the size. Example: a 10-byte file gets an 11-byte buffer;
    // the first pread returns 10 with room 11, which is short and reaches the size, so one call is
    // enough.
    std::string data(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        const std::size_t room = data.size() - done;
        const ssize_t n = ::pread(fd, data.data() + done, room, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A read that takes the total past limit fails even when the file only grew after the size
        // check. Example: with size and limit both 10, a grown file fills all 11 bytes, and 11 >
        // 10 fails with ERROR_FILE_TOO_LARGE.
        if (n < 0 || (n > 0 && done + static_cast<std::size_t>(n) > limit)) {
            if (n < 0)
                SetLastErrorFromErrno();
            else
                SetLastError(ERROR_FILE_TOO_LARGE);
            // What was read may be a secret (a key file): it goes unseen.
            ::explicit_bzero(data.data(), data.size());
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        // Only a short read that has reached the expected size ends the loop here. A short read
        // before that point reads on, and so does a full buffer, until pread returns 0.
        if (static_cast<std::size_t>(n) < room && done >= size)
            break;
        // A full buffer doubles, capped at most (limit + 1), so the read that would cross the
        // limit still has room to show the extra byte.
        if (done == data.size())
            data.resize(data.size() < most / 2 ? data.size() * 2 : most);
    }
    // Trims the spare byte and any unused growth before handing the data over.
    data.resize(done);
    bytes = std::move(data);
    return true;
}

// Reason text for a caller's message after ERROR_FILE_TOO_LARGE; for example, limit 4096 gives "it
// holds more than 4096 bytes".
std::string TooLargeReason(std::size_t limit)
{
    return "it holds more than " + std::to_string(limit) + " bytes";
}

// Like ReadFileBytes but without a size limit; followLinks decides whether a final symbolic link
// is followed.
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

// Opens or creates a log file for appending, and keeps it only if it is a regular file owned by
// the effective user; group and other rights are cut back to 0600. O_NONBLOCK makes opening a FIFO
// with no reader fail with ENXIO instead of blocking. On failure it returns -1 and sets why to a
// short reason.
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
// Writes until every byte is out, resuming after short writes and retrying on EINTR. On failure
// errno is left from the failing write, and FillTemp reads it.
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

// Separates the target's name from the temporary suffix; TempOwnerPid searches for it to recognise
// temporaries.
constexpr char kTempMark[] = ".tmp-";

// Builds ".tmp-<pid>-<counter>-<random>". The pid lets a later sweep check whether the writer
// still runs, and the process-wide atomic counter keeps one process's names apart. The low 24
// random bits separate processes that reuse a pid. Example: pid 4242 with counter 7 gives
// ".tmp-4242-7-" followed by up to eight digits.
std::string TempSuffix()
{
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    return kTempMark + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rng() & 0xFFFFFF);
}

// Opens a new temporary name beside `path` (O_EXCL, no link followed).
int OpenNamedTemp(const fs::path& path, mode_t mode, fs::path& temp)
{
    // Tries up to 100 names. Only EEXIST moves on to the next name; any other error stops at once
    // and leaves errno for the caller.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp += TempSuffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

// The mode asked for whatever the umask took away (0: the mode the file was
// made with stays), the bytes, and the sync that makes a later rename or link
// safe. 0 or errno.
int FillTemp(int fd, const void* data, std::size_t size, mode_t mode)
{
    // The checks short-circuit: a failed fchmod skips the write, and a failed write skips fsync,
    // so the returned errno always belongs to the step that failed.
    if ((mode != 0 && ::fchmod(fd, mode) != 0) || !WriteAll(fd, static_cast<const char*>(data), size) ||
        ::fsync(fd) != 0)
        return errno;
    return 0;
}

// Gives the unnamed file `fd` the name `name` in `dirFd` (AT_FDCWD: a path),
// through /proc, which names an open file. 0 or errno (EEXIST: taken).
int LinkUnnamed(int fd, int dirFd, const char* name)
{
    // 32 bytes hold the "/proc/self/fd/" prefix, any int descriptor and the terminator.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat act on the file that the /proc entry points to, not on the
    // entry itself. linkat never replaces an existing name, which is why a taken name comes back
    // as EEXIST.
    return ::linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// An unnamed file (O_TMPFILE) holds the bytes until they are complete, so a
// kill at any point leaves no temporary behind. It gets a name only at the
// end: linked straight to the target when there is none, else linked to a
// temporary name and renamed over the target. -1: the file system has no
// O_TMPFILE (the caller writes a named temporary instead); else 0 or errno.
int WriteThroughTmpfile(const fs::path& path, const void* data, std::size_t size, mode_t mode)
{
    // A target with no directory part is created in the current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Errors that a named temporary in the same directory would also meet are returned as real
    // failures. Any other error is taken to mean there is no O_TMPFILE support, and -1 sends the
    // caller to the named fallback.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM || errno == ENOSPC ||
                       errno == EROFS || errno == EDQUOT
                   ? errno
                   : -1;
    int err = FillTemp(fd, data, size, mode);
    if (err == 0) {
        err = LinkUnnamed(fd, AT_FDCWD, path.c_str());
        if (err != 0) {
            // ENOENT while /proc is not there means the /proc path itself was missing, so the
            // named fallback is used. ENOENT while /proc exists is a real missing directory and is
            // returned.
            if (err == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
                ::close(fd);
                return -1;  // no /proc: no way to name the file
            }
            // The target exists, so the file is linked under a fresh temporary name and then
            // renamed over the target, which replaces it in one step. A failed rename removes the
            // temporary name. If all 100 names are taken, EEXIST is returned.
            if (err == EEXIST) {
                fs::path temp;
                err = 0;
                for (int attempt = 0; attempt < 100; ++attempt) {
                    temp = path;
                    temp += TempSuffix();
                    err = LinkUnnamed(fd, AT_FDCWD, temp.c_str());
                    if (err != EEXIST)
                        break;
                }
                if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
                    err = errno;
                    ::unlink(temp.c_str());
                }
            }
        }
    }
    // An error from close counts only when nothing failed before it.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// "<name>.tmp-<pid>-<n>-<n>" as TempSuffix makes it; the pid or 0.
pid_t TempOwnerPid(const std::string& name)
{
    // rfind takes the last marker, so a target whose name already contains ".tmp-" still parses. A
    // marker at position 0 has no target name in front of it.
    const auto at = name.rfind(kTempMark);
    if (at == std::string::npos || at == 0)
        return 0;
    const std::string rest = name.substr(at + sizeof kTempMark - 1);
    std::size_t dashes = 0;
    for (char c : rest) {
        if (c == '-')
            ++dashes;
        else if (c < '0' || c > '9')
            return 0;
    }
    // Requires exactly three non-empty digit runs. Example: "a.json.tmp-4242-7-123" gives 4242,
    // while "a.tmp-42-7" (one dash) and "a.tmp-4242-7-" (trailing dash) give 0.
    if (dashes != 2 || rest.front() == '-' || rest.back() == '-' || rest.find("--") != std::string::npos)
        return 0;
    // stol throws out_of_range for a digit run too long for a long. That case yields 0, so the
    // name is skipped.
    try {
        return static_cast<pid_t>(std::stol(rest.substr(0, rest.find('-'))));
    } catch (const std::exception&) {
        return 0;
    }
}

// kill with signal 0 only checks whether the process exists. EPERM means a process with that pid
// exists but belongs to another user, so it counts as alive; the caller's own pid is alive without
// asking.
bool ProcessAlive(pid_t pid)
{
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

// Deletes leftover named temporaries in dir. A file is removed only if TempSuffix's pattern names
// it, it is regular, the effective user owns it, its mtime is at least kStaleTemporarySeconds old,
// and its writer pid no longer runs. Names are collected first and unlinked after the scan, so the
// directory does not change while readdir walks it. Errors are ignored, and the keeper leaves the
// caller's last error as it was.
void RemoveStaleTemporaries(const fs::path& dir)
{
    LastErrorKeeper keep;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return;
    // On success fdopendir takes over dfd, and the closedir at the end closes it; only this
    // failure path closes dfd itself.
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return;
    }
    const time_t now = ::time(nullptr);
    const uid_t me = ::geteuid();
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const pid_t pid = TempOwnerPid(name);
        if (pid <= 0)
            continue;
        struct stat st { };
        // fstatat does not follow links and works relative to the opened directory, so a symbolic
        // link, or another user's file with a matching name, is never removed.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        // A minute old and its writer gone: nobody will rename it any more.
        if (now - st.st_mtime < kStaleTemporarySeconds || ProcessAlive(pid))
            continue;
        stale.push_back(name);
    }
    for (const auto& name : stale)
        ::unlinkat(dfd, name.c_str(), 0);
    ::closedir(d);
}

// Checks the path, sweeps stale temporaries from the target's directory, then writes. A path
// ending in a separator has no filename and fails with ERROR_INVALID_PARAMETER.
bool WriteFileAtomicBytes(const fs::path& path, const void* data, std::size_t size, mode_t mode)
{
    if (path.empty() || !path.has_filename()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    RemoveStaleTemporaries(path.has_parent_path() ? path.parent_path() : fs::path("."));
    return WriteFileAtomicUnswept(path, data, size, mode);
}

// Replaces path so that a reader sees either the old file or the whole new one. The unnamed route
// comes first, and a positive errno from it is final. Only -1 falls back to a named temporary,
// which is filled, closed and renamed over the target, and unlinked on any failure.
bool WriteFileAtomicUnswept(const fs::path& path, const void* data, std::size_t size, mode_t mode)
{
    if (path.empty() || !path.has_filename()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int err = WriteThroughTmpfile(path, data, size, mode);
    if (err == 0)
        return true;
    if (err > 0) {
        SetLastErrorFromErrno(err);
        return false;
    }
    fs::path temp;
    int fd = OpenNamedTemp(path, mode, temp);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    err = FillTemp(fd, data, size, mode);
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

// Stages the bytes for a later Commit. When /proc and O_TMPFILE are available, the bytes sit in an
// unnamed file held by fd_. Otherwise they are written atomically under temp_, and named_ records
// that this name exists. staged_ tells Commit whether there is anything to commit.
StagedFile::StagedFile(const fs::path& path, std::string_view bytes, mode_t mode)
    : path_(path.string()), temp_(path_ + TempSuffix())
{
    // Unnamed until committed where the file system and /proc allow it (a
    // kill leaves nothing), else under the temporary name.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (::access("/proc/self/fd", X_OK) == 0)
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        if (const int err = FillTemp(fd_, bytes.data(), bytes.size(), mode)) {
            ::close(fd_);
            fd_ = -1;
            SetLastErrorFromErrno(err);
            return;
        }
        staged_ = true;
        return;
    }
    staged_ = WriteFileAtomicUnswept(temp_, bytes.data(), bytes.size(), mode);
    named_ = staged_;
}

// Closing an uncommitted unnamed file discards it. A temporary name left by a failed Commit, or by
// one never made, is removed here.
StagedFile::~StagedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (named_)
        ::unlink(temp_.c_str());
}

// Commit gets one attempt: staged_ is cleared first, so a second call returns false. An unnamed
// file is first linked to temp_ and then renamed over path_; a named stage is only renamed. After
// a failed rename named_ stays true, so the destructor unlinks the temporary name.
bool StagedFile::Commit() noexcept
{
    if (!staged_)
        return false;
    staged_ = false;
    int err = 0;
    if (fd_ >= 0) {
        err = LinkUnnamed(fd_, AT_FDCWD, temp_.c_str());
        ::close(fd_);
        fd_ = -1;
        named_ = err == 0;
    }
    if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0)
        err = errno;
    if (err == 0) {
        named_ = false;
        return true;
    }
    SetLastErrorFromErrno(err);
    return false;
}

bool WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode)
{
    return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

bool WriteFileAtomic(const fs::path& path, const std::vector<BYTE>& bytes, mode_t mode)
{
    return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

// Skips the sweep of stale temporaries that WriteFileAtomic does before writing.
bool WriteFileAtomicUnswept(const fs::path& path, const std::vector<BYTE>& bytes, mode_t mode)
{
    return WriteFileAtomicUnswept(path, bytes.data(), bytes.size(), mode);
}

// Creates name in dirFd with the whole content or not at all. The bytes go to an unnamed file,
// which is linked in only after fsync, and the link fails with EEXIST rather than replace an
// existing name. Mode 0 passed to FillTemp keeps the creation mode as the umask left it. The
// result is 0 or an errno.
int CreateFileWholeAt(int dirFd, const char* name, const void* data, std::size_t size, mode_t mode)
{
    const int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // An EEXIST from the open itself becomes EIO, so EEXIST from this function always means the
    // name was already taken.
    if (fd < 0)
        return errno == EEXIST ? EIO : errno;
    int err = FillTemp(fd, data, size, 0);
    if (err == 0)
        err = LinkUnnamed(fd, dirFd, name);
    ::close(fd);
    return err;
}

// Joins the prefix, the pid, a dash and a 32-bit number from a per-thread generator; for example,
// pid 4242 gives the prefix followed by "4242-" and up to ten digits.
std::string UniqueName(std::string_view prefix)
{
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(rng());
}

// The rename takes the folder away in one step, so it is never seen half deleted under its old
// name. Removing the renamed tree is best effort and its errors are ignored, so true means only
// that the original name is gone. Leftovers keep kDeletionPrefix, which RemoveFoldersNamed can
// sweep later.
bool RemoveFolderWhole(const fs::path& dir)
{
    const fs::path gone = dir.parent_path() / UniqueName(kDeletionPrefix);
    if (::rename(dir.c_str(), gone.c_str()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    std::error_code ec;
    fs::remove_all(gone, ec);
    return true;
}

// Collects matching entries first and removes them afterwards, so the directory is not changed
// during iteration; any iteration error ends the scan quietly. rfind(prefix, 0) works as a
// starts-with test.
void RemoveFoldersNamed(const fs::path& parent, std::string_view prefix)
{
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(it->path());
    }
    for (const auto& p : found)
        fs::remove_all(p, ec);
}

bool RemoveFile(const fs::path& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

// Maps stat to one of three attributes: directory; read-only when access with W_OK, which checks
// the real uid, refuses writing; otherwise normal. An exception, for example from the path
// conversion, becomes the guard's failure value.
DWORD GetFileAttributesW(LPCWSTR path)
try {
    const guard::InLayer inLayer;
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
} catch (...) {
    return guard::Win32Failure<DWORD>("GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
}

// stat follows links, so a dangling link counts as missing; the errno is mapped into the last
// error, and ENOENT gives ERROR_FILE_NOT_FOUND.
bool FileExists(const fs::path& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0)
        return true;
    SetLastErrorFromErrno();
    return false;
}

}  // namespace win
