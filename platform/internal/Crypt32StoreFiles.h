// Shared internals of the crypt32 layer: a system store's folder, its
// index, its lock and the transaction every change runs in.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/SafeOpen.h"

namespace win::crypt32 {

// flock on the store's lock file for one read or one change; released when
// it goes. The folder is checked on its descriptor each time.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() { Release(); }

    bool Take(const std::filesystem::path& dir, bool exclusive);
    void Release();
    // The store folder, open while the lock is held.
    int Folder() const;
    // The lock file is locked (a reader of a folder it cannot write to
    // reads without it).
    bool Held() const;

private:
    // Every file of the read or change is checked against one reading of
    // the effective user.
    internal::EuidScope m_euid;
    int m_folder = -1;
    int m_file = -1;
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
    ~StoreTransaction();

    // `load`: every certificate of the store loaded as well.
    bool Begin(bool load = false);
    // The index on disk is not what the files say.
    bool Stale() const { return m_stale; }
    // A new entry's line (already among the store's names) appended to the
    // index; the index written whole where it cannot be appended to.
    bool AppendToIndex(const std::string& thumb);
    // A certificate file the index does not name (a writer that died before
    // its line) is taken into the store, as a whole read of the files would.
    bool Adopt(const std::string& thumb);
    // The entry's files, properties first: a certificate file found without
    // its index line (a writer that died) is taken back with them.
    bool WriteEntry(const Context& c);
    // The store folder, open while the transaction lasts.
    int Folder() const;

private:
    bool ReadWhole(bool load);
    void CloseIndex();

    Store& m_store;
    StoreLock m_lock;
    bool m_stale = false;
    int m_index = -1;  // the index as the check found it, open for the new line
};

// Brings the handle's view up to date when the index changed; `load` (a
// walk) loads every certificate and finds the files the index misses. A
// damaged index (or one still naming what a writer that died had deleted) is
// rebuilt from the files and written back at once under the exclusive lock;
// where that lock cannot be had the rebuilt view is used without writing
// anything.
bool RefreshView(Store& s, bool load);

// The context of a certificate the store names: held, or loaded now (at
// the folder open as `folderFd` when given). Null when it is not there or its
// files are refused.
Context* LoadNamed(Store& s, const std::string& thumb, int folderFd = AT_FDCWD);

}  // namespace win::crypt32
