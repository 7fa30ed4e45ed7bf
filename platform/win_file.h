// File helpers of the layer: owner-only folders and files, opening without
// following symbolic links, write-then-rename. Every failure sets the
// thread's last error from errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace win {

// Narrow file-system path (UTF-8) from a wide text and back.
std::filesystem::path ToPath(std::wstring_view widePath);
std::wstring FromPath(const std::filesystem::path& path);

// mkdir 0700; an existing folder (not a symbolic link) is fine.
bool CreateOwnerDirectory(const std::filesystem::path& dir);
// The folder and its missing parents, each new one 0700.
bool CreateOwnerDirectories(const std::filesystem::path& dir);

// open() with O_NOFOLLOW | O_CLOEXEC added; -1 with the last error set.
int OpenNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// Reads a whole file without following a final symbolic link; one larger
// than `limit` as ReadFileUpTo refuses it. The layer's readers of its state
// give the limit of the file's kind.
bool ReadFileBytes(const std::filesystem::path& path, std::string& bytes, std::size_t limit = SIZE_MAX);

// Opens a file for reading without ever blocking in open() (O_NONBLOCK, so a
// FIFO cannot hang the caller) and refuses anything but a regular file
// (ERROR_ACCESS_DENIED). The descriptor is blocking again on return; -1 with
// the last error set. Every file read from a path a user can influence goes
// through here, so what is checked is what is read.
int OpenRegularFile(const std::filesystem::path& path, bool followLinks);
// Reads a whole regular file opened as above.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, bool followLinks = true);
// Reads the rest of an open descriptor.
bool ReadAll(int fd, std::string& bytes);

// Reads the whole regular file open at `fd` from its start (the descriptor's
// offset stays where it was) when it holds at most `limit` bytes. A larger
// one is never read: false with ERROR_FILE_TOO_LARGE, so that a file grown or
// planted huge costs neither the memory nor the time to read it; no more
// than `limit` + 1 bytes are ever held (a file that grows past the limit
// while it is read is caught by that byte). `known`: the descriptor's status
// where the caller has it already (no second fstat).
bool ReadFileUpTo(int fd, std::size_t limit, std::string& bytes, const struct stat* known = nullptr);
// Why such a file is not read: "it holds more than <limit> bytes".
std::string TooLargeReason(std::size_t limit);

// Opens a log file for appending: created 0600 when missing, never through a
// symbolic link, never blocking (a FIFO fails or is refused); refused unless
// it is a regular file owned by the effective user; an own file that others
// could read or write loses those bits before anything is written. -1 with
// `why` set to a short English reason on failure.
int OpenLogFileForAppend(const std::filesystem::path& path, std::string& why);

// Writes `path` whole or not at all: the bytes go to an unnamed file of the
// folder (O_TMPFILE) that is linked into place when complete, or, where the
// file system has none, to a temporary name "<name>.tmp-<pid>-<n>-<n>"
// (O_EXCL, `mode`), synced and renamed over `path`. On failure the old file
// stays as it was and no temporary file is left behind; temporaries a killed
// writer left in the folder go at the next write (RemoveStaleTemporaries).
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
bool WriteFileAtomic(const std::filesystem::path& path, const std::vector<BYTE>& bytes, mode_t mode = 0600);
// The same for a raw buffer (its own name, so a text and a mode never
// resolve to a pointer and a size).
bool WriteFileAtomicBytes(const std::filesystem::path& path, const void* data, std::size_t size, mode_t mode = 0600);

// The same without looking for a killed writer's temporaries first, for a
// writer that removes them at its own pace (a store adding one entry to a
// folder of thousands does not list the folder at every add).
bool WriteFileAtomicUnswept(const std::filesystem::path& path, const void* data, std::size_t size, mode_t mode = 0600);
bool WriteFileAtomicUnswept(const std::filesystem::path& path, const std::vector<BYTE>& bytes, mode_t mode = 0600);

// A file written whole beside `path` and put in place later: a writer that
// changes files as a pair stages them all first, so whatever can fail
// (memory, room, rights) fails before the first of them changes. The bytes
// wait in an unnamed file, as the atomic write's do (or under its temporary
// name where there is none); Commit puts them over `path` as it does and
// needs no memory. A staged file never committed goes with the object.
class StagedFile {
public:
    StagedFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // False, with the last error set, when the bytes are not staged.
    bool staged() const { return staged_; }
    // False, with the last error set, when it is not in place.
    bool Commit() noexcept;

private:
    std::string path_, temp_;
    int fd_ = -1;          // the unnamed file, until committed
    bool staged_ = false;  // waiting for Commit
    bool named_ = false;   // temp_ is there
};

// A new file `name` in the folder `dirFd`, whole or not at all: an unnamed
// file (O_TMPFILE) made with `mode`, filled, synced, then linked to the name,
// which must be free. Unlike the atomic write above the mode is not set again
// after the umask (it only takes bits away). 0 when named; EEXIST when the
// name is taken (nothing changed); any other errno when not done (nothing
// named: no O_TMPFILE or no /proc, for instance).
int CreateFileWholeAt(int dirFd, const char* name, const void* data, std::size_t size, mode_t mode = 0600);

// Removes the temporaries of the atomic write that a killed writer left in
// `dir`: names of the pattern above, regular files of ours, at least
// kStaleTemporarySeconds old, whose process is gone. Leaves the last error.
constexpr long kStaleTemporarySeconds = 60;
void RemoveStaleTemporaries(const std::filesystem::path& dir);

// Removes a folder and all it holds so that a kill leaves it whole or gone:
// it is renamed out of sight first (".del-<pid>-<n>" beside it, a name no
// reader lists) and then removed. False with the last error set when the
// rename fails; the folder is then untouched.
bool RemoveFolderWhole(const std::filesystem::path& dir);
// The prefix of those names.
constexpr char kDeletionPrefix[] = ".del-";
// "<prefix><pid>-<random>": a name of this process no one else picks.
std::string UniqueName(std::string_view prefix);
// Removes the folders in `parent` whose names start with `prefix` (what a
// killed RemoveFolderWhole, or a killed maker of a folder under a staging
// name, left). Callers make sure no live writer still uses them.
void RemoveFoldersNamed(const std::filesystem::path& parent, std::string_view prefix);

// unlink; a missing file sets ERROR_FILE_NOT_FOUND.
bool RemoveFile(const std::filesystem::path& path);

// GetFileAttributesW: INVALID_FILE_ATTRIBUTES with the last error set when
// the path does not exist; FILE_ATTRIBUTE_DIRECTORY, _READONLY (not
// writable by us), _NORMAL otherwise.
DWORD GetFileAttributesW(LPCWSTR path);
bool FileExists(const std::filesystem::path& path);

}  // namespace win
