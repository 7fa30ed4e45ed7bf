// crypt32's system store files: each certificate as <sha1>.cer with its
// properties in <sha1>.prop, the order in "index", every change under flock
// on "lock", and the rebuild of a damaged index from the files.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal/Crypt32Objects.h"
#include "platform/internal/Crypt32Props.h"
#include "platform/internal/Crypt32StoreFiles.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"

namespace win::crypt32 {

namespace fs = std::filesystem;

namespace {

std::vector<BYTE> ToBytes(const std::string& s)
{
    return std::vector<BYTE>(s.begin(), s.end());
}

// A system store's files are the truth: <sha1>.cer with its properties in
// <sha1>.prop (none when it has none). "index" is a cache of the order: a
// first line "#generation N", then one thumbprint per line (indexes written
// without the first line read the same). A new entry appends its line to the
// index in place; every other change writes the index anew with the next
// generation, so that other handles see a property change too. A handle
// knows the index it read by its file, size and first bytes: the same file
// grown is read from where it left off. Every change holds flock(LOCK_EX) on
// "lock" across re-reading, changing and writing the index; readers hold
// LOCK_SH, so nobody sees certificate files ahead of the index that names
// them. The index is not synced: it is rebuilt from the files when a crash
// leaves it cut short or without the last entries' lines.
constexpr char kIndexName[] = "index";
constexpr char kLockName[] = "lock";
constexpr std::string_view kGenerationTag = "#generation ";
constexpr std::size_t kHeadBytes = 64;
// What the index can hold at most; a larger one is damaged, never read and
// rebuilt from the files. 41 bytes an entry: over 1.6 million entries.
constexpr std::size_t kIndexLimit = std::size_t{64} << 20;

bool IsThumb(std::string_view text)
{
    if (text.size() != 40)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string StoreText(const fs::path& dir)
{
    return "Certificate store '" + dir.string() + "': ";
}

void LogLeftOut(const fs::path& dir, const fs::path& file, const std::string& why)
{
    LogLayerEventOnce(StoreText(dir) + "'" + file.filename().string() + "' is left out: " + why);
}

// Where the store's files are opened: at the folder's descriptor while a
// lock holds the checked folder open (no path walk per file), else by path.
// `props`, when known, names the entries that have a property file: a
// listing taken under the store's lock spares opening those that have none.
// `files`: the handle's kept descriptors under its lock (the index is used
// and kept there, read-write where `writable`).
struct StoreFolder {
    const fs::path& dir;
    int fd = AT_FDCWD;
    const std::unordered_set<std::string>* props = nullptr;
    StoreFiles* files = nullptr;
    bool writable = false;

    std::string At(const std::string& name) const { return fd == AT_FDCWD ? (dir / name).string() : name; }
};

StoreFolder LockedFolder(const Store& s, const StoreLock& lock)
{
    return StoreFolder{s.dir, lock.Folder(), nullptr, lock.Files(), !s.readOnly};
}

struct IndexImage {
    std::string bytes;
    IndexMark mark;
    std::vector<std::string> thumbs;  // each once, in order
    unsigned long long generation = 0;
    std::string damage;  // why the index cannot be trusted; empty when whole
};

void ParseIndex(IndexImage& image)
{
    const std::string& text = image.bytes;
    std::unordered_set<std::string_view> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            image.damage = "is cut short";
            return;
        }
        const std::string_view line(text.data() + start, end - start);
        const bool first = start == 0;
        start = end + 1;
        if (first && line.substr(0, kGenerationTag.size()) == kGenerationTag) {
            const std::string digits(line.substr(kGenerationTag.size()));
            if (!digits.empty() && digits.size() < 20 && digits.find_first_not_of("0123456789") == std::string::npos)
                image.generation = std::stoull(digits);
            else
                image.damage = "is garbled";
            continue;
        }
        // The readable lines still give the order of what they name.
        if (!IsThumb(line) || !seen.insert(line).second)
            image.damage = "is garbled";
        else
            image.thumbs.emplace_back(line);
    }
}

// The index opened for a check: read-write when `writable` is asked (a
// writer appends through the same descriptor; `writable` stays set when it
// was), else, or where it cannot be written, read-only, so that a refusal
// reads as it always did.
int OpenIndex(const StoreFolder& folder, bool& writable, std::string& why, struct stat& st)
{
    const std::string name = folder.At(kIndexName);
    if (writable) {
        const DWORD before = GetLastError();
        const int fd = internal::OpenOwnFileAtWith(folder.fd, name.c_str(), O_RDWR, why, &st);
        if (fd >= 0 || (GetLastError() == ERROR_FILE_NOT_FOUND && why.empty()))
            return fd;
        writable = false;
        SetLastError(before);
    }
    return internal::OpenOwnFileAt(folder.fd, name.c_str(), false, why, &st);
}

// The index in use for one read or check; closed with it unless the
// handle keeps it.
struct IndexInUse {
    int fd = -1;
    bool owned = false;
    unsigned long long serial = 0;  // the handle keeps it as this
    IndexInUse() = default;
    IndexInUse(const IndexInUse&) = delete;
    IndexInUse& operator=(const IndexInUse&) = delete;
    ~IndexInUse()
    {
        if (owned)
            ::close(fd);
    }
};

// The index for a read or check (`writable` as for OpenIndex): the handle's
// kept descriptor while the folder's "index" is still its file, ours, with
// the owner's rights (one fstatat); else opened as OpenIndex does, and kept.
void UseIndex(const StoreFolder& folder, bool& writable, std::string& why, struct stat& st, IndexInUse& index)
{
    StoreFiles* files = folder.files;
    if (files && files->index >= 0) {
        const mode_t rights = files->indexWritable ? S_IRUSR | S_IWUSR : S_IRUSR;
        if ((files->indexWritable || !writable) && ::fstatat(folder.fd, kIndexName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == files->indexDev && st.st_ino == files->indexIno && (st.st_mode & rights) == rights &&
            internal::WhyNotOwn(st, false).empty()) {
            index.fd = files->index;
            index.serial = files->indexSerial;
            return;
        }
        files->CloseIndex();
    }
    // A handle that may change the store keeps the index read-write.
    bool open = writable || (files && folder.writable);
    index.fd = OpenIndex(folder, open, why, st);
    writable = writable && open;
    if (index.fd < 0)
        return;
    if (files) {
        files->KeepIndex(index.fd, open, st);
        index.serial = files->indexSerial;
    } else {
        index.owned = true;
    }
}

// A missing index is an empty one.
void ReadIndex(const StoreFolder& folder, IndexImage& image)
{
    std::string why;
    struct stat st { };
    bool writable = false;
    IndexInUse index;
    UseIndex(folder, writable, why, st, index);
    if (index.fd < 0) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            image.damage = "cannot be used (" + why + ")";
        return;
    }
    if (!ReadFileUpTo(index.fd, kIndexLimit, image.bytes, &st)) {
        image.damage = GetLastError() == ERROR_FILE_TOO_LARGE
                           ? "holds more than " + std::to_string(kIndexLimit) + " bytes"
                           : "does not read";
        return;
    }
    image.mark = IndexMark{true, st.st_dev, st.st_ino, static_cast<off_t>(image.bytes.size()),
                           image.bytes.substr(0, kHeadBytes)};
    image.mark.opened = index.serial;
    ParseIndex(image);
}

bool ReadAt(int fd, char* bytes, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class IndexChange { None, Appended, Replaced };

// What became of the index since the handle read it: nothing, new lines
// appended (read into `appended`, `now` marks the grown file), or anything
// else (written anew, damaged, cut, another file). `keep` (a writer under
// the exclusive lock) receives the index open read-write when it is the same
// file, for the new entry's line.
IndexChange CheckIndex(Store& s, const StoreFolder& folder, std::vector<std::string>& appended, IndexMark& now,
                       int* keep = nullptr)
{
    if (!s.viewed)
        return IndexChange::Replaced;
    std::string why;
    struct stat st { };
    bool writable = keep != nullptr;
    IndexInUse index;
    UseIndex(folder, writable, why, st, index);
    const int fd = index.fd;
    if (fd < 0)
        return !s.mark.exists && GetLastError() == ERROR_FILE_NOT_FOUND && why.empty() ? IndexChange::None
                                                                                       : IndexChange::Replaced;
    // The head is read onto the stack: at every add, no allocation for it.
    // The file the mark was taken through, kept open since, needs no look at
    // its head: its number cannot have gone to another file meanwhile.
    char head[kHeadBytes];
    const std::size_t headSize = std::min(s.mark.head.size(), sizeof head);
    const bool pinned = index.serial != 0 && s.mark.opened == index.serial;
    const bool same = s.mark.exists && st.st_dev == s.mark.dev && st.st_ino == s.mark.ino &&
                      st.st_size >= s.mark.size &&
                      (pinned || (ReadAt(fd, head, headSize, 0) && std::string_view(head, headSize) == s.mark.head));
    if (same)
        s.mark.opened = index.serial;
    // An index grown past what one can hold is read whole, which finds it so.
    if (static_cast<std::uintmax_t>(st.st_size) > kIndexLimit)
        return IndexChange::Replaced;
    std::string tail;
    // From the last byte read before: the first new line starts after its end.
    const off_t from = s.mark.size > 0 ? s.mark.size - 1 : 0;
    if (same && st.st_size > s.mark.size)
        tail.resize(static_cast<std::size_t>(st.st_size - from));
    const bool read = same && ReadAt(fd, tail.data(), tail.size(), from);
    if (!read)
        return IndexChange::Replaced;
    // The writer appends through the same descriptor, which the handle keeps.
    const auto keepIndex = [&] {
        if (writable && !index.owned)
            *keep = fd;
    };
    if (st.st_size == s.mark.size) {
        keepIndex();
        return IndexChange::None;
    }
    std::string_view rest(tail);
    if (s.mark.size > 0) {
        if (rest.front() != '\n')
            return IndexChange::Replaced;
        rest.remove_prefix(1);
    }
    std::unordered_set<std::string_view> seen;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            return IndexChange::Replaced;  // a line cut short: a writer died
        const std::string_view line = rest.substr(0, end);
        if (!IsThumb(line) || s.named.count(std::string(line)) || !seen.insert(line).second)
            return IndexChange::Replaced;
        appended.emplace_back(line);
        rest.remove_prefix(end + 1);
    }
    now = s.mark;
    now.size = st.st_size;
    keepIndex();
    return IndexChange::Appended;
}

// Calls `each` with every name in the folder: read from the store folder's
// descriptor when there is one (from its start; the folder's own offset is
// used by nothing else, and a kept folder not listed since it was opened is
// still there), else from the folder opened by path. False with the last
// error set when the folder cannot be read at all; a read that fails midway
// ends the listing, as readdir() ends it.
template <class Each>
bool ListFolder(const StoreFolder& folder, Each each)
{
    int fd = folder.fd;
    if (fd == AT_FDCWD)
        fd = ::open(folder.dir.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    const bool atStart = fd != folder.fd || (folder.files && !folder.files->folderListed);
    if (fd < 0 || (!atStart && ::lseek(fd, 0, SEEK_SET) != 0)) {
        SetLastErrorFromErrno();
        return false;
    }
    if (fd == folder.fd && folder.files)
        folder.files->folderListed = true;
    alignas(dirent64) char entries[32768];
    for (;;) {
        const ssize_t n = ::getdents64(fd, entries, sizeof entries);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            each(fd, entry->d_name);
        }
    }
    if (fd != folder.fd)
        ::close(fd);
    return true;
}

// The thumbprints of the certificate files: all of them in `present`, those
// not `named` (orphans of a lost write) in `orphans`, the oldest first; those
// of the property files in `props`.
bool ListCertificateFiles(const StoreFolder& folder, const std::vector<std::string>& named,
                          std::unordered_set<std::string>& present, std::vector<std::string>& orphans,
                          std::unordered_set<std::string>& props)
{
    const std::unordered_set<std::string_view> known(named.begin(), named.end());
    std::vector<std::pair<std::pair<long long, long>, std::string>> found;
    const bool listed = ListFolder(folder, [&](int fd, const char* entry) {
        const std::string_view name = entry;
        if (name.size() == 45 && name.substr(40) == ".prop" && IsThumb(name.substr(0, 40)))
            props.emplace(name.substr(0, 40));
        if (name.size() != 44 || name.substr(40) != ".cer" || !IsThumb(name.substr(0, 40)))
            return;
        present.emplace(name.substr(0, 40));
        if (known.count(name.substr(0, 40)))
            return;
        struct stat st { };
        ::fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW);
        found.push_back({{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, std::string(name.substr(0, 40))});
    });
    if (!listed)
        return false;
    std::sort(found.begin(), found.end());
    orphans.clear();
    for (auto& [when, thumb] : found)
        orphans.push_back(std::move(thumb));
    return true;
}

// The store as its files say, in the index's order where the index names
// them; certificate files the index misses (orphans of a lost write) after.
struct StoreImage {
    IndexImage index;
    std::vector<std::string> names;
    std::unordered_set<std::string> props;  // entries with a property file
    std::size_t files = 0;
    std::string damage;
    bool stale = false;  // it names certificates deleted by a writer that died
};

bool ReadStoreImage(const StoreFolder& folder, StoreImage& image)
{
    ReadIndex(folder, image.index);
    std::unordered_set<std::string> present;
    std::vector<std::string> orphans;
    if (!ListCertificateFiles(folder, image.index.thumbs, present, orphans, image.props))
        return false;
    std::size_t named = 0;
    for (const std::string& thumb : image.index.thumbs)
        if (present.count(thumb)) {
            image.names.push_back(thumb);
            ++named;
        }
    image.names.insert(image.names.end(), orphans.begin(), orphans.end());
    image.files = present.size();
    image.stale = named < image.index.thumbs.size();
    image.damage = image.index.damage;
    if (image.damage.empty() && named < present.size())
        image.damage = "names " + std::to_string(named) + " of " + std::to_string(present.size()) + " certificates";
    return true;
}

// A certificate or property file of the store, read up to `limit`.
bool ReadOwnFile(const StoreFolder& folder, const std::string& name, std::size_t limit, std::string& bytes,
                 std::string& why)
{
    return internal::ReadOwnedFileAt(folder.fd, folder.At(name).c_str(), limit, bytes, why);
}

// The properties beside a certificate; none when the file is missing. False
// when the file is refused: another user's or a shared file could point the
// certificate at someone else's key.
bool LoadProps(const StoreFolder& folder, Context& c)
{
    if (folder.props && !folder.props->count(c.thumbHex)) {
        c.props.clear();
        return true;
    }
    const std::string name = c.thumbHex + ".prop";
    std::string bytes;
    std::string why;
    if (ReadOwnFile(folder, name, kPropertyFileLimit, bytes, why)) {
        c.props = ParseProps(ToBytes(bytes));
        return true;
    }
    if (GetLastError() == ERROR_FILE_NOT_FOUND && why.empty()) {
        c.props.clear();
        return true;
    }
    LogLeftOut(folder.dir, name, why.empty() ? "it does not read" : why);
    return false;
}

Context* LoadEntry(const StoreFolder& folder, const std::string& thumb)
{
    const std::string name = thumb + ".cer";
    std::string der;
    std::string why;
    if (!ReadOwnFile(folder, name, kCertificateFileLimit, der, why)) {
        // Gone since the folder was listed: deleted by another writer.
        if (GetLastError() != ERROR_FILE_NOT_FOUND || !why.empty())
            LogLeftOut(folder.dir, name, why.empty() ? "it does not read" : why);
        return nullptr;
    }
    // Decoded when a walk or a lookup hands it out (UnfoldHeld); bytes that
    // are not plain DER are decoded now and judged as the decoder reads them.
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    bool plain = false;
    Context* c = NewFoldedContext(bytes, der.size(), thumb, plain);
    if (!c && !plain)
        c = NewContext(bytes, static_cast<DWORD>(der.size()));
    if (!c || c->thumbHex != thumb) {
        LogLeftOut(folder.dir, name, "it is not the certificate its name says");
        if (c)
            Release(c);
        return nullptr;
    }
    if (!LoadProps(folder, *c)) {
        Release(c);
        return nullptr;
    }
    return c;
}

// Contexts the handle holds follow the names: those still named stay
// (callers hold them) with their properties read again; the rest leave the
// view (DropCert). `load` also loads every named certificate not held yet, in order.
void FollowNames(Store& s, const StoreFolder& folder, bool load)
{
    std::unordered_map<std::string, Context*> before;
    for (Context* c : s.certs)
        before[c->thumbHex] = c;
    std::vector<Context*> now;
    for (const std::string& thumb : s.names) {
        const auto it = before.find(thumb);
        Context* c = nullptr;
        if (it != before.end()) {
            c = it->second;
            before.erase(it);
            if (!LoadProps(folder, *c)) {
                DropCert(s, c);
                continue;
            }
        } else {
            c = load ? LoadEntry(folder, thumb) : nullptr;
            if (!c)
                continue;
            c->ctx.hCertStore = &s;
        }
        now.push_back(c);
    }
    for (auto& [thumb, c] : before)
        DropCert(s, c);
    SetCerts(s, std::move(now));
    s.loaded = s.loaded || load;
}

void ApplyIndex(Store& s, const StoreFolder& folder, const IndexImage& index, const std::vector<std::string>& names,
                bool load, bool exact)
{
    SetNames(s, names);
    s.mark = index.mark;
    s.generation = index.generation;
    s.viewed = true;
    s.exactView = exact;
    FollowNames(s, folder, load || s.loaded);
}

// The handle's list follows the image; `locked`: the image was read under the
// store's lock, so its listing of property files still holds.
void ApplyImage(Store& s, const StoreImage& image, bool load, int folderFd, bool locked)
{
    const StoreFolder folder{s.dir, folderFd, locked ? &image.props : nullptr};
    ApplyIndex(s, folder, image.index, image.names, load, image.damage.empty() && !image.stale);
}

// Lines other writers appended name new certificates only.
void ApplyAppended(Store& s, const StoreFolder& folder, const std::vector<std::string>& appended, const IndexMark& now)
{
    for (const std::string& thumb : appended) {
        AddName(s, thumb);
        if (!s.loaded)
            continue;
        if (Context* c = LoadEntry(folder, thumb)) {
            c->ctx.hCertStore = &s;
            PutCert(s, c);
        }
    }
    s.mark = now;
}

// The cheap ways to bring the view up to date: nothing changed, lines were
// appended, or (a handle that has not loaded its certificates and need not)
// a whole index read again. False when the store must be read whole. `keep`
// as for CheckIndex.
bool QuickView(Store& s, const StoreFolder& folder, bool load, int* keep = nullptr)
{
    if (s.viewed && (s.loaded || !load)) {
        std::vector<std::string> appended;
        IndexMark now;
        switch (CheckIndex(s, folder, appended, now, keep)) {
        case IndexChange::None:
            return true;
        case IndexChange::Appended:
            ApplyAppended(s, folder, appended, now);
            return true;
        case IndexChange::Replaced:
            break;
        }
    }
    if (load || s.loaded)
        return false;
    IndexImage index;
    ReadIndex(folder, index);
    if (!index.damage.empty())
        return false;
    ApplyIndex(s, folder, index, index.thumbs, false, true);
    return true;
}

// A new entry file through the store folder's descriptor (the take checked
// that its path names it), as CreateFileWholeAt makes it: 0 when named;
// EEXIST when the name is taken (nothing changed); any other value when not
// done (nothing named): the caller writes the usual way, which replaces, and
// fails or falls back as the usual way does. Made 0600 and not set again
// after the umask: it only takes bits away, so the file is never open to
// group or others; the store's reads need no more.
//
// The bytes go to the kernel from a buffer the thread keeps: a context's
// bytes sit in memory just allocated, often on pages the kernel has never
// read, and on virtual machines that shadow the page tables the kernel's
// first read of such a page costs more than the whole write (measured here:
// 5 us from a page read before, 11-33 us from a new one).
int LinkNewFile(int folderFd, const std::string& name, const void* data, std::size_t size)
{
    thread_local std::vector<char> staged;
    staged.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    return CreateFileWholeAt(folderFd, name.c_str(), staged.data(), size, 0600);
}

// A killed writer's temporaries go at most once a minute per folder: a
// store of thousands of entries is not listed at every add.
void SweepTemporaries(const fs::path& dir)
{
    static std::map<std::string, std::time_t> swept;
    const std::time_t now = std::time(nullptr);
    std::time_t& last = swept[dir.string()];
    if (last != 0 && now >= last && now - last < kStaleTemporarySeconds)
        return;
    last = now;
    RemoveStaleTemporaries(dir);
}

// Forks since the first store was locked: in a child, the count differs from
// the one its inherited descriptors were opened under (StoreLock).
std::atomic<unsigned long> g_forks{0};

unsigned long Forks()
{
    static const bool counting =
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    static_cast<void>(counting);
    return g_forks.load(std::memory_order_relaxed);
}

std::atomic<unsigned long long> g_indexSerials{0};

enum class AtPath { Same, Changed, Replaced };

// What the store's path names now, against the folder the handle holds open:
// that folder, still ours with the owner's rights it was opened with (Same);
// that folder given away, opened to others or its rights changed (Changed:
// opened anew, which refuses it or keeps its rights now; a folder the owner
// made read-only serves as one); another folder or none (Replaced).
AtPath PathNamesFolder(const Store& s, const StoreFiles& files)
{
    struct stat st { };
    if (::lstat(s.dir.c_str(), &st) != 0 || st.st_dev != files.folderDev || st.st_ino != files.folderIno)
        return AtPath::Replaced;
    if ((st.st_mode & S_IRWXU) != files.folderRights || !internal::WhyNotOwn(st, true).empty())
        return AtPath::Changed;
    return AtPath::Same;
}

// Store folders swapped in one after another while a take waits for each
// one's lock: the take gives up (ERROR_BUSY) rather than follow them for ever.
constexpr int kTakeAttempts = 32;

}  // namespace

void StoreFiles::CloseIndex()
{
    if (index >= 0)
        ::close(index);
    index = -1;
    indexSerial = 0;
}

void StoreFiles::Close()
{
    LastErrorKeeper keep;
    CloseIndex();
    // Never locked here: every take drops its lock with LOCK_UN.
    if (lock >= 0)
        ::close(lock);
    if (folder >= 0)
        ::close(folder);
    lock = folder = -1;
}

void StoreFiles::DropInherited()
{
    LastErrorKeeper keep;
    const auto drop = [](int& fd, dev_t dev, ino_t ino) {
        struct stat st { };
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::close(fd);
        fd = -1;
    };
    drop(index, indexDev, indexIno);
    drop(lock, lockDev, lockIno);
    drop(folder, folderDev, folderIno);
    indexSerial = 0;
}

void StoreFiles::KeepIndex(int fd, bool writable, const struct stat& st)
{
    if (fd != index)
        CloseIndex();
    index = fd;
    indexWritable = writable;
    indexDev = st.st_dev;
    indexIno = st.st_ino;
    indexSerial = ++g_indexSerials;
}

bool StoreLock::Take(Store& s, bool exclusive)
{
    if (!s.files)
        s.files = std::make_shared<StoreFiles>();
    StoreFiles& files = *s.files;
    m_files = &files;
    // A child's inherited copies are closed, never unlocked or locked.
    const unsigned long forks = Forks();
    if (files.forks != forks) {
        files.DropInherited();
        files.forks = forks;
    }
    // A take that waited while the lock's holder moved the store folder away
    // and put another in its place holds the lock of a folder the store no
    // longer is: it goes to the folder the path names now, as a first take
    // would, and looks again once it holds that one's lock. The same folder
    // whose owner or rights changed is opened anew the same way.
    int replaced = 0;
    int changed = 0;
    while (replaced < kTakeAttempts && changed < kTakeAttempts) {
        switch (TakeOnce(s, exclusive)) {
        case Took::Moved:
            ++replaced;
            continue;
        case Took::Reopen:
            ++changed;
            continue;
        case Took::Failed:
            return false;
        case Took::Locked:
        case Took::Unlocked:
            break;
        }
        // A view read from another folder is not one of this folder.
        if (s.viewFolderDev != files.folderDev || s.viewFolderIno != files.folderIno) {
            s.viewed = false;
            s.exactView = false;
            s.viewFolderDev = files.folderDev;
            s.viewFolderIno = files.folderIno;
        }
        return true;
    }
    LogLayerEventOnce(StoreText(s.dir) + (replaced == kTakeAttempts
                                              ? "its folder was replaced each time its lock was taken"
                                              : "its folder's owner or rights changed each time its lock was taken"));
    SetLastErrorFromErrno(EBUSY);
    return false;
}

StoreLock::Took StoreLock::TakeOnce(Store& s, bool exclusive)
{
    StoreFiles& files = *m_files;
    // The kept folder serves while the path still names it, ours, with the
    // owner's rights it was opened with (looked at once the lock is held,
    // below); anything else is opened anew, refused as it always was. "Ours"
    // is the effective user kept with the folder (see StoreFiles); a folder
    // opened anew reads it again (also in a child after fork).
    m_euid.reset();
    std::string why;
    if (files.folder >= 0) {
        m_euid.emplace(files.euid);
    } else {
        m_euid.emplace();
        files.euid = internal::EffectiveUser();
        files.folderListed = false;
        struct stat st { };
        files.folder = internal::OpenOwnFolder(s.dir, why, &st);
        if (files.folder < 0) {
            if (!why.empty())
                LogLayerEventOnce("Certificate store folder '" + s.dir.string() + "' is refused: " + why);
            return Took::Failed;
        }
        files.folderDev = st.st_dev;
        files.folderIno = st.st_ino;
        files.folderRights = st.st_mode & S_IRWXU;
    }
    if (files.lock < 0 || (exclusive && !files.lockWritable)) {
        if (files.lock >= 0)
            ::close(files.lock);
        files.lock = -1;
        struct stat st { };
        // A handle that may change the store opens the lock file as a change
        // does, also for a read, so that its first change need not open it
        // again; where that is refused, a read opens it as it always did.
        if (!exclusive && !s.readOnly) {
            const DWORD before = GetLastError();
            files.lock = internal::OpenOwnFileAt(files.folder, kLockName, true, why, &st);
            if (files.lock < 0)
                SetLastError(before);
        }
        files.lockWritable = exclusive || files.lock >= 0;
        if (files.lock < 0)
            files.lock = internal::OpenOwnFileAt(files.folder, kLockName, exclusive, why, &st);
        if (files.lock < 0 && !exclusive && GetLastError() == ERROR_FILE_NOT_FOUND) {
            files.lockWritable = true;
            files.lock = internal::OpenOwnFileAt(files.folder, kLockName, true, why, &st);
            // A reader of a folder it cannot write to reads without the
            // lock: no writer of this user can change that folder either.
            if (files.lock < 0 && PathNamesFolder(s, files) == AtPath::Same)
                return Took::Unlocked;
        }
        if (files.lock < 0) {
            // A folder moved away (and removed) since it was opened has no
            // lock file to give: the path names another one.
            const AtPath at = PathNamesFolder(s, files);
            if (at != AtPath::Same) {
                files.Close();
                return at == AtPath::Replaced ? Took::Moved : Took::Reopen;
            }
            if (!why.empty())
                LogLeftOut(s.dir, s.dir / kLockName, why);
            files.Close();
            return Took::Failed;
        }
        files.lockDev = st.st_dev;
        files.lockIno = st.st_ino;
    }
    int rc = 0;
    while ((rc = ::flock(files.lock, exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        SetLastErrorFromErrno();
        files.Close();
        return Took::Failed;
    }
    // The lock is the store's while the path names its folder (one lstat)
    // and the folder's "lock" is still its file (one fstatat); else the
    // folder the path names now is opened and locked.
    struct stat st { };
    const AtPath at = PathNamesFolder(s, files);
    if (at != AtPath::Same || ::fstatat(files.folder, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != files.lockDev || st.st_ino != files.lockIno) {
        // Closing the last copy drops the lock where unlocking fails.
        LastErrorKeeper keep;
        ::flock(files.lock, LOCK_UN);
        files.Close();
        return at == AtPath::Changed ? Took::Reopen : Took::Moved;
    }
    m_locked = true;
    return Took::Locked;
}

int StoreLock::Folder() const
{
    return m_files ? m_files->folder : -1;
}

bool StoreLock::Held() const
{
    return m_locked;
}

void StoreLock::Release()
{
    if (m_locked) {
        // Dropped, not closed: the descriptor stays for the next take, and a
        // copy a child inherited must not keep the lock (see the class).
        LastErrorKeeper keep;
        if (::flock(m_files->lock, LOCK_UN) != 0)
            m_files->Close();  // closing the last copy drops it
    }
    m_locked = false;
    m_files = nullptr;
}

bool WriteIndex(Store& s)
{
    // Until the index is written, the names may be ahead of it.
    s.exactView = false;
    std::string text = std::string(kGenerationTag) + std::to_string(s.generation + 1) + "\n";
    for (const std::string& thumb : s.names)
        text += thumb + "\n";
    const fs::path path = s.dir / kIndexName;
    // A rename cannot replace a folder planted where the index belongs; an
    // empty one is taken away, anything else makes the write fail.
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::rmdir(path.c_str());
    if (!WriteFileAtomic(path, text))
        return false;
    // The index kept open is the one replaced.
    if (s.files)
        s.files->CloseIndex();
    s.exactView = ::lstat(path.c_str(), &st) == 0;
    if (s.exactView)
        s.mark = IndexMark{true, st.st_dev, st.st_ino, static_cast<off_t>(text.size()), text.substr(0, kHeadBytes)};
    else
        s.mark = IndexMark{};
    ++s.generation;
    return true;
}

bool StoreTransaction::Begin(bool load)
{
    if (!m_lock.Take(m_store, true))
        return false;
    SweepTemporaries(m_store.dir);
    if (QuickView(m_store, LockedFolder(m_store, m_lock), load, &m_index))
        return true;
    return ReadWhole(load);
}

bool StoreTransaction::Adopt()
{
    return ReadWhole(false);
}

bool StoreTransaction::ReadWhole(bool load)
{
    // The index found by the quick check may not be the one read now.
    m_index = -1;
    StoreImage image;
    if (!ReadStoreImage(LockedFolder(m_store, m_lock), image))
        return false;
    if (!image.damage.empty()) {
        LogLayerEventOnce(StoreText(m_store.dir) + "the index " + image.damage + "; rebuilt from its " +
                          std::to_string(image.files) + " certificate files");
    }
    m_stale = !image.damage.empty() || image.stale;
    ApplyImage(m_store, image, load, m_lock.Folder(), m_lock.Held());
    return true;
}

int StoreTransaction::Folder() const
{
    return m_lock.Folder();
}

bool StoreTransaction::Holds(const Context& c)
{
    const std::string name = c.thumbHex + ".cer";
    std::string bytes;
    std::string why;
    if (!ReadOwnFile(LockedFolder(m_store, m_lock), name, kCertificateFileLimit, bytes, why)) {
        const bool missing = GetLastError() == ERROR_FILE_NOT_FOUND && why.empty();
        if (!missing)
            LogLeftOut(m_store.dir, name, why.empty() ? "it does not read" : why);
        // One too large to be a certificate holds none, as one holding
        // another certificate.
        if (missing || GetLastError() == ERROR_FILE_TOO_LARGE)
            SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    // A walk reads the certificate at the file's start, as one element (the
    // context's bytes are exactly one).
    if (bytes.size() >= c.encoded.size() &&
        std::equal(c.encoded.begin(), c.encoded.end(), reinterpret_cast<const BYTE*>(bytes.data())))
        return true;
    LogLeftOut(m_store.dir, name, "it is not the certificate its name says");
    SetLastError(CRYPT_E_NOT_FOUND);
    return false;
}

bool StoreTransaction::Name(const Context& c)
{
    Store& s = m_store;
    // A context of the view, or one the view left out while it holds one it
    // read from the file since (its name proves its bytes), is named.
    if (s.named.count(c.thumbHex))
        return !c.dropped || FindInStore(s, c.thumbHex) || Holds(c);
    // An index put back or replaced without the entry's line: a file holding
    // the certificate is taken in by the store read whole, and the index the
    // change writes names it; a file holding another one (the walk leaves
    // it out) is no entry of the context's.
    if (!Holds(c) || !ReadWhole(false))
        return false;
    if (!s.named.count(c.thumbHex)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    return true;
}

Context* StoreTransaction::Entry(Context& c)
{
    Store& s = m_store;
    if (!Name(c))
        return nullptr;
    if (Context* held = FindInStore(s, c.thumbHex))
        return held;
    // The view holds no context of the entry: the one it left out takes its
    // place again, with the entry's properties as its files have them now.
    if (!c.dropped) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    if (!LoadProps(LockedFolder(s, m_lock), c))
        return nullptr;
    s.dropped.erase(&c);
    c.dropped = false;
    PutCert(s, &c);
    return &c;
}

bool StoreTransaction::AppendToIndex(const std::string& thumb)
{
    Store& s = m_store;
    if (m_stale || !s.viewed || !s.mark.exists)
        return WriteIndex(s);
    // The index the quick check found the same is still open, under the same
    // lock, as is one read whole through the handle's descriptor; any other
    // is opened and checked against what was read.
    StoreFiles& files = *m_lock.Files();
    if (m_index != files.index)
        m_index = -1;  // written anew meanwhile
    if (m_index < 0 && files.index >= 0 && files.indexWritable && s.mark.opened == files.indexSerial)
        m_index = files.index;
    if (m_index < 0) {
        std::string why;
        struct stat st { };
        const int fd = internal::OpenOwnFileAt(m_lock.Folder(), kIndexName, true, why, &st);
        if (fd < 0)
            return WriteIndex(s);
        if (st.st_dev != s.mark.dev || st.st_ino != s.mark.ino || st.st_size != s.mark.size) {
            ::close(fd);
            return WriteIndex(s);
        }
        files.KeepIndex(fd, true, st);
        s.mark.opened = files.indexSerial;
        m_index = fd;
    }
    // The whole line or none of it: a part written before a failure goes
    // (were it to stay, the cut line makes the next reader rebuild). Made
    // on the stack: a page the kernel has read before (see LinkNewFile).
    char text[48];
    const std::size_t length = std::min(thumb.size(), sizeof text - 1);
    std::copy_n(thumb.data(), length, text);
    text[length] = '\n';
    const std::string_view line(text, length + 1);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n =
            ::pwrite(m_index, line.data() + done, line.size() - done, s.mark.size + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
            LastErrorKeeper keep;
            const int cut = ::ftruncate(m_index, s.mark.size);
            static_cast<void>(cut);
            files.CloseIndex();
            m_index = -1;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    s.mark.size += static_cast<off_t>(line.size());
    return true;
}

StoreTransaction::Written StoreTransaction::WriteEntry(const Context& c, bool fresh)
{
    const Store& s = m_store;
    const int folder = m_lock.Folder();
    const std::string cer = c.thumbHex + ".cer";
    const std::string prop = c.thumbHex + ".prop";
    // A file the store would not read back is not written.
    if (c.encoded.size() > kCertificateFileLimit) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return Written::Failed;
    }
    struct stat st { };
    // A fresh entry's certificate file already there is a dead writer's. It
    // is looked for before anything is written where a property file is to
    // be written or removed first (that file may be the dead writer's too);
    // else the certificate file's own link tells, refused as the name is
    // taken, nothing having changed.
    bool looked = false;
    const auto unnamedThere = [&] {
        looked = true;
        return ::fstatat(folder, cer.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (c.props.empty()) {
        // An entry without properties has no property file: one write. One
        // left by an earlier entry of the certificate must not lend it its
        // properties. Only a writer that died leaves one beside no
        // certificate file, so a fresh entry looks first and removes only
        // what it finds.
        if (!fresh || ::fstatat(folder, prop.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            if (fresh && unnamedThere())
                return Written::Unnamed;
            if (::unlinkat(folder, prop.c_str(), 0) != 0 && errno != ENOENT) {
                SetLastErrorFromErrno();
                return Written::Failed;
            }
        }
    } else {
        if (fresh && unnamedThere())
            return Written::Unnamed;
        // A fresh entry's files are most likely new names; a named entry's
        // most likely replace what is there, which the usual way does at once.
        const std::vector<BYTE> bytes = SerializeProps(c.props);
        if (bytes.size() > kPropertyFileLimit) {
            SetLastError(ERROR_FILE_TOO_LARGE);
            return Written::Failed;
        }
        if ((!fresh || LinkNewFile(folder, prop, bytes.data(), bytes.size()) != 0) &&
            !WriteFileAtomicUnswept(s.dir / prop, bytes))
            return Written::Failed;
    }
    if (fresh) {
        const int linked = LinkNewFile(folder, cer, c.encoded.data(), c.encoded.size());
        if (linked == 0)
            return Written::Done;
        if (!looked && (linked == EEXIST || unnamedThere()))
            return Written::Unnamed;
    }
    return WriteFileAtomicUnswept(s.dir / cer, c.encoded) ? Written::Done : Written::Failed;
}

bool RefreshView(Store& s, bool load)
{
    StoreImage image;
    {
        StoreLock lock;
        if (!lock.Take(s, false))
            return false;
        const StoreFolder folder = LockedFolder(s, lock);
        if (QuickView(s, folder, load))
            return true;
        if (!ReadStoreImage(folder, image))
            return false;
        if (image.damage.empty() && !image.stale) {
            ApplyImage(s, image, load, lock.Folder(), lock.Held());
            return true;
        }
    }
    StoreTransaction repair(s);
    if (repair.Begin(load)) {
        if (repair.Stale())
            WriteIndex(s);
        return true;
    }
    if (!image.damage.empty())
        LogLayerEventOnce(StoreText(s.dir) + "the index " + image.damage + "; read from its " +
                          std::to_string(image.files) + " certificate files");
    ApplyImage(s, image, load, AT_FDCWD, false);
    return true;
}

bool UnfoldHeld(Store& s, Context* c)
{
    if (Unfold(*c))
        return true;
    LogLeftOut(s.dir, c->thumbHex + ".cer", "it is not the certificate its name says");
    RemoveCert(s, c);
    return false;
}

Context* LoadNamed(Store& s, const std::string& thumb, int folderFd)
{
    Context* c = FindInStore(s, thumb);
    if (!c) {
        if (s.loaded || !s.named.count(thumb))
            return nullptr;
        c = LoadEntry(StoreFolder{s.dir, folderFd}, thumb);
        if (!c)
            return nullptr;
        c->ctx.hCertStore = &s;
        PutCert(s, c);
    }
    return UnfoldHeld(s, c) ? c : nullptr;
}

}  // namespace win::crypt32
