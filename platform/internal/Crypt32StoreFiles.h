// Shared internals of the crypt32 layer: a system store's folder, its
// index, its lock and the transaction every change runs in.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/SafeOpen.h"

namespace win::crypt32 {

// What a certificate or property file of a system store can hold at most. A
// larger one is damaged: never read (left out of the walk as any damaged
// entry is) and never written. Far above any real one: a certificate has
// kilobytes, tens at the most; properties are names, hashes and key links.
constexpr std::size_t kCertificateFileLimit = std::size_t{8} << 20;
constexpr std::size_t kPropertyFileLimit = std::size_t{16} << 20;

// A system store's folder, lock file and index, opened by the first read or
// change of a handle and kept open by it (O_CLOEXEC) between reads and
// changes, so that each later one checks them instead of opening them again:
// - the folder serves while its path still names it (one lstat at every
//   take, once its lock is held: same st_dev/st_ino, still ours, the
//   owner's rights it was opened with, which need not be all of them: a
//   folder the owner made read-only is read and refuses changes); any other
//   folder at the path (removed and made again, moved away, a link) opens
//   everything anew, as the first take did, also when the folder was
//   replaced while the take waited for its lock, and so does the same
//   folder whose owner or rights changed (refused or kept as a first take
//   decides);
// - "ours" is the effective user read when the folder was opened, kept with
//   it: only the process itself can change its effective user (the setuid
//   family, which nothing in this program calls), and each descriptor it
//   opened keeps the rights it was opened with anyway; the folder's owner
//   and rights are still read at every take, so a folder given away or
//   opened to others is refused at the next call as before;
// - the lock file serves as long as its folder's "lock" is still its file
//   (one fstatat at every take, once it is locked);
// - the index serves while the folder's "index" is still its file (one
//   fstatat: same st_dev/st_ino, still ours). A descriptor held open keeps
//   the file's inode number from being given to another file, so the same
//   number is the same file; the index is only ever appended to in place
//   (every other change writes a new file and renames it), so its first
//   bytes need no second look.
struct StoreFiles {
    StoreFiles() = default;
    StoreFiles(const StoreFiles&) = delete;
    StoreFiles& operator=(const StoreFiles&) = delete;
    ~StoreFiles() { Close(); }

    void Close();
    void CloseIndex();
    // In a child after fork: the inherited copies are closed where they are
    // still the files they were (a child may have closed them and reused the
    // numbers), and forgotten.
    void DropInherited();
    // The index just opened and checked (`st`) replaces the one kept.
    void KeepIndex(int fd, bool writable, const struct stat& st);

    int folder = -1;
    dev_t folderDev = 0;
    ino_t folderIno = 0;
    mode_t folderRights = 0;    // the owner's rights it was opened with
    uid_t euid = 0;             // the effective user the folder was checked for
    bool folderListed = false;  // its offset moved by a listing
    int lock = -1;
    bool lockWritable = false;
    dev_t lockDev = 0;
    ino_t lockIno = 0;
    int index = -1;
    bool indexWritable = false;
    dev_t indexDev = 0;
    ino_t indexIno = 0;
    // Tells each kept index descriptor from any other this process kept:
    // a mark taken through this one names it (IndexMark::opened).
    unsigned long long indexSerial = 0;
    unsigned long forks = 0;  // the process's fork count when they were opened
};

// flock on the store's lock file for one read or one change, through the
// handle's kept descriptors; dropped when it goes. Takes of one handle never
// nest: each read or change takes it once, under the layer's mutex.
//
// A flock lock belongs to the open file description, which a child made by
// fork() shares with its parent. Two rules keep a child from holding or
// dropping the parent's lock by surprise: the lock is held only for one
// read or change and always dropped with LOCK_UN before the call returns
// (closing one copy of a shared descriptor would not drop it), so no copy in
// a child holds the store locked once the parent's change is over; and a
// child never locks through an inherited descriptor: a fork handler counts
// forks, and a handle that finds the count changed drops the copies it
// inherited (closing one leaves the parent's lock as it is) and opens its
// own, whose lock excludes the parent's as another process's does. A child that
// runs exec (posix_spawn, system) keeps none of them: O_CLOEXEC.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() { Release(); }

    bool Take(Store& s, bool exclusive);
    void Release();
    // The store folder, open while the lock is held.
    int Folder() const;
    // The lock file is locked (a reader of a folder it cannot write to
    // reads without it).
    bool Held() const;
    // The handle's kept descriptors, while taken.
    StoreFiles* Files() const { return m_files; }

private:
    enum class Took { Locked, Unlocked, Moved, Reopen, Failed };
    // One try: the folder and its lock file (kept or opened), the lock, and
    // the check that the path still names that folder (Moved: another one;
    // Reopen: that one, its owner or rights changed; both let go).
    Took TakeOnce(Store& s, bool exclusive);

    // Every file of the read or change is checked against one reading of
    // the effective user: the one kept with the folder while it serves.
    std::optional<internal::EuidScope> m_euid;
    StoreFiles* m_files = nullptr;
    bool m_locked = false;
};

// Writes the index naming the store's certificates, with the next generation.
bool WriteIndex(Store& s);

// One change of a system store: the exclusive lock, the store as its files
// are now (rebuilt when the index is damaged; only what others appended read
// when that is all that changed), the caller's change, the index. The lock
// goes with the object.
class StoreTransaction {
public:
    explicit StoreTransaction(Store& s) : m_store(s) { }
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    // `load`: every certificate of the store loaded as well.
    bool Begin(bool load = false);
    // The index on disk is not what the files say.
    bool Stale() const { return m_stale; }
    // A new entry's line (already among the store's names) appended to the
    // index; the index written whole where it cannot be appended to.
    bool AppendToIndex(const std::string& thumb);
    // A certificate file the index does not name (a writer that died before
    // its line) was found: the store is read whole, which takes it in as a
    // whole read of the files would.
    bool Adopt();
    enum class Written { Done, Failed, Unnamed };
    // The entry's files, properties first. `fresh`: the store does not name
    // the entry, so a certificate file already there is one a writer that
    // died left without its index line: Unnamed, nothing changed, for the
    // caller to Adopt it and decide again. Otherwise files there are
    // replaced.
    Written WriteEntry(const Context& c, bool fresh);
    // The store folder, open while the transaction lasts.
    int Folder() const;
    // The entry of `c` (a context of this store, in its view or left out of
    // it) is there to change. For a context the view left out, its
    // certificate file decides (unless the view holds a context of the entry
    // it read since): the file must hold c's certificate, and one the index
    // does not name (an index put back or replaced without its line) is then
    // taken in and named again by the index the change writes. False with
    // CRYPT_E_NOT_FOUND when the file is not there or holds another
    // certificate (nothing changed), with the last error set when it is
    // refused.
    bool Name(const Context& c);
    // The context through which the entry of `c` (a context of this store,
    // in its view or left out of it) is changed, with the entry's properties
    // as its files have them: the view's context of it, or `c` taken back
    // into the view. Null with the last error set when the entry is gone or
    // its file holds another certificate (CRYPT_E_NOT_FOUND), or its files
    // are refused.
    Context* Entry(Context& c);

private:
    bool ReadWhole(bool load);
    // The entry's certificate file holds c's certificate.
    bool Holds(const Context& c);

    Store& m_store;
    StoreLock m_lock;
    bool m_stale = false;
    int m_index = -1;  // the index as the check found it, open for the new line (the handle's)
};

// Brings the handle's view up to date when the index changed; `load` (a
// walk) loads every certificate and finds the files the index misses. A
// damaged index (or one still naming what a writer that died had deleted) is
// rebuilt from the files and written back at once under the exclusive lock;
// where that lock cannot be had the rebuilt view is used without writing
// anything.
bool RefreshView(Store& s, bool load);

// A context of the store decoded for handing out; one whose file does not
// decode leaves the store (logged as a refused file is when loaded).
bool UnfoldHeld(Store& s, Context* c);

// The context of a certificate the store names, decoded: held, or loaded
// now (at the folder open as `folderFd` when given). Null when it is not
// there or its files are refused.
Context* LoadNamed(Store& s, const std::string& thumb, int folderFd = AT_FDCWD);

}  // namespace win::crypt32
