// Opening the user's own state files and folders: never through a symbolic
// link, never blocking on a FIFO, and checked on the descriptor (type, owner,
// mode) so that what is checked is what is used. A file or folder another
// user owns or may write could hold anything, and a link could point anywhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace win::internal {

// Empty when `st` is what our state may be: a regular file (or a folder when
// `wantFolder`), owned by the effective user, not writable by group or
// others; else a short English reason ("it is a symbolic link", "it is owned
// by another user", ...).
std::string WhyNotOwn(const struct stat& st, bool wantFolder);

// While one lives on the thread, the owner checks compare with the effective
// user read when the first was made: one system call for the many files of
// one store read, instead of one per file.
class EuidScope {
public:
    EuidScope();
    // With the effective user already known to the caller (read by an
    // earlier scope it kept it from): no system call. An enclosing scope's
    // reading stays in force.
    explicit EuidScope(uid_t known);
    ~EuidScope();
    EuidScope(const EuidScope&) = delete;
    EuidScope& operator=(const EuidScope&) = delete;
};

// The effective user the owner checks compare with: the enclosing scope's
// reading, else read now.
uid_t EffectiveUser();

// The same rules on an open descriptor.
std::string WhyNotOwned(int fd, bool folder);
// The same rules on a path, without following a final link (a link is
// refused as such). A missing path answers ENOENT's reason with `missing`
// set, so callers can tell "not there" from "refused".
std::string WhyNotOwnedPath(const std::filesystem::path& path, bool folder, bool* missing = nullptr);

// Opens an existing regular file of ours for reading (O_NOFOLLOW|O_NONBLOCK;
// the flag does nothing on the regular file it must be). -1 with the last
// error set: ERROR_FILE_NOT_FOUND when it is missing (`why` empty),
// ERROR_ACCESS_DENIED with `why` set when it is refused, the mapped errno
// otherwise (`why` set).
int OpenOwnFile(const std::filesystem::path& path, std::string& why);

// The same for a file opened at `dirFd`, created 0600 when `create` is set
// (read-write then, read-only otherwise). `st`, when given, receives the
// status the descriptor was checked on.
int OpenOwnFileAt(int dirFd, const char* name, bool create, std::string& why, struct stat* st = nullptr);
// The same with the access flags given (O_RDONLY, O_RDWR, with O_CREAT).
int OpenOwnFileAtWith(int dirFd, const char* name, int access, std::string& why, struct stat* st = nullptr);

// Opens a folder of ours (O_DIRECTORY|O_NOFOLLOW) and checks it as above;
// `st` as for OpenOwnFileAt.
int OpenOwnFolder(const std::filesystem::path& dir, std::string& why, struct stat* st = nullptr);

// OpenOwnFile with the reason optional.
int OpenOwnedFile(const std::filesystem::path& path, std::string* why = nullptr);

// Reads a whole file of ours opened at `dirFd` (AT_FDCWD: a path) as
// OpenOwnFileAt opens it, when it holds at most `limit` bytes. Every file of
// our state is read through here or ReadFileUpTo, each kind with its own
// limit far above any real file of the kind: one larger is never read
// (false, ERROR_FILE_TOO_LARGE, `why` TooLargeReason's), so a file grown or
// planted huge costs neither the memory nor the time to read it. Else false
// with the last error and `why` as OpenOwnFileAt sets them (`why` empty when
// the file is missing).
bool ReadOwnedFileAt(int dirFd, const char* name, std::size_t limit, std::string& bytes, std::string& why);
// The same by path, with the reason optional (set when the file is missing
// too).
bool ReadOwnedFile(const std::filesystem::path& path, std::size_t limit, std::string& bytes,
                   std::string* why = nullptr);

// A file holding a secret of ours (a private key), opened and checked as
// OpenOwnFile does; one that group or others may read (but not write) is
// first narrowed to 0600 on the checked descriptor (`narrowed` set), and
// refused (ERROR_ACCESS_DENIED, `why` set) when that cannot be done. A file
// with more than one link is refused before anything: its other names may
// be anywhere (a document of the user's, say), and narrowing would change
// that file too.
int OpenOwnSecretFile(const std::filesystem::path& path, std::string& why, bool* narrowed);
// Reads a whole file opened so, when it holds at most `limit` bytes (as
// ReadOwnedFileAt).
bool ReadOwnedSecretFile(const std::filesystem::path& path, std::size_t limit, std::string& bytes, bool* narrowed,
                         std::string* why = nullptr);

}  // namespace win::internal
