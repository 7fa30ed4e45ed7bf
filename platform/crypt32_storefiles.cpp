// crypt32's system store files: each certificate as <sha1>.cer with its
// properties in <sha1>.prop, the order in "index", every change under flock
// on "lock", and the rebuild of a damaged index from the files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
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
// <sha1>.prop. "index" is a cache of the order: a first line
// "#generation N", bumped by every change so that other handles see a
// property change too, then one thumbprint per line (indexes written without
// the first line read the same). Every change holds flock(LOCK_EX) on "lock"
// across re-reading, changing and writing the index; readers hold LOCK_SH, so
// nobody sees certificate files ahead of the index that names them.
constexpr char kIndexName[] = "index";
constexpr char kLockName[] = "lock";
constexpr std::string_view kGenerationTag = "#generation ";

bool IsThumb(std::string_view text)
{
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string StoreText(const fs::path& dir)
{
    return "Certificate store '" + dir.string() + "': ";
}

void LogLeftOut(const fs::path& dir, const fs::path& file, const std::string& why)
{
    LogLayerEventOnce(StoreText(dir) + "'" + file.filename().string() + "' is left out: " + why);
}

struct IndexImage {
    std::string bytes;
    std::vector<std::string> thumbs;  // each once, in order
    unsigned long long generation = 0;
    std::string damage;  // why the index cannot be trusted; empty when whole
};

void ParseIndex(IndexImage& image)
{
    const std::string& text = image.bytes;
    std::set<std::string> seen;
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
        if (!IsThumb(line) || !seen.insert(std::string(line)).second)
            image.damage = "is garbled";
        else
            image.thumbs.emplace_back(line);
    }
}

// A missing index is an empty one.
void ReadIndex(const fs::path& dir, IndexImage& image)
{
    std::string why;
    const int fd = internal::OpenOwnFile(dir / kIndexName, why);
    if (fd < 0) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            image.damage = "cannot be used (" + why + ")";
        return;
    }
    const bool read = ReadAll(fd, image.bytes);
    ::close(fd);
    if (read)
        ParseIndex(image);
    else
        image.damage = "does not read";
}

// The thumbprints of the certificate files, the oldest first.
bool ListCertificateFiles(const fs::path& dir, std::vector<std::string>& thumbs)
{
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) {
        SetLastErrorFromErrno();
        return false;
    }
    std::vector<std::pair<std::pair<long long, long>, std::string>> found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.size() != 44 || name.substr(40) != ".cer" || !IsThumb(name.substr(0, 40)))
            continue;
        struct stat st { };
        ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
        found.push_back({{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, std::string(name.substr(0, 40))});
    }
    ::closedir(folder);
    std::sort(found.begin(), found.end());
    thumbs.clear();
    for (auto& [when, thumb] : found)
        thumbs.push_back(std::move(thumb));
    return true;
}

// The store as its files say, in the index's order where the index names
// them; certificate files the index misses (orphans of a lost write) after.
struct StoreImage {
    IndexImage index;
    std::vector<std::string> names;
    std::size_t files = 0;
    std::string damage;
    bool stale = false;  // it names certificates deleted by a writer that died
};

bool ReadStoreImage(const fs::path& dir, StoreImage& image)
{
    ReadIndex(dir, image.index);
    std::vector<std::string> files;
    if (!ListCertificateFiles(dir, files))
        return false;
    const std::set<std::string> present(files.begin(), files.end());
    std::set<std::string> named;
    for (const std::string& thumb : image.index.thumbs)
        if (present.count(thumb)) {
            image.names.push_back(thumb);
            named.insert(thumb);
        }
    for (const std::string& thumb : files)
        if (!named.count(thumb))
            image.names.push_back(thumb);
    image.files = files.size();
    image.stale = named.size() < image.index.thumbs.size();
    image.damage = image.index.damage;
    if (image.damage.empty() && named.size() < files.size())
        image.damage =
            "names " + std::to_string(named.size()) + " of " + std::to_string(files.size()) + " certificates";
    return true;
}

bool ReadOwnFile(const fs::path& path, std::string& bytes, std::string& why)
{
    const int fd = internal::OpenOwnFile(path, why);
    if (fd < 0)
        return false;
    const bool read = ReadAll(fd, bytes);
    LastErrorKeeper keep;
    ::close(fd);
    return read;
}

// The properties beside a certificate; none when the file is missing. False
// when the file is refused: another user's or a shared file could point the
// certificate at someone else's key.
bool LoadProps(const fs::path& dir, Context& c)
{
    const fs::path path = dir / (c.thumbHex + ".prop");
    std::string bytes;
    std::string why;
    if (ReadOwnFile(path, bytes, why)) {
        c.props = ParseProps(ToBytes(bytes));
        return true;
    }
    if (GetLastError() == ERROR_FILE_NOT_FOUND && why.empty()) {
        c.props.clear();
        return true;
    }
    LogLeftOut(dir, path, why.empty() ? "it does not read" : why);
    return false;
}

Context* LoadEntry(const fs::path& dir, const std::string& thumb)
{
    const fs::path path = dir / (thumb + ".cer");
    std::string der;
    std::string why;
    if (!ReadOwnFile(path, der, why)) {
        // Gone since the folder was listed: deleted by another writer.
        if (GetLastError() != ERROR_FILE_NOT_FOUND || !why.empty())
            LogLeftOut(dir, path, why.empty() ? "it does not read" : why);
        return nullptr;
    }
    Context* c = NewContext(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!c || c->thumbHex != thumb) {
        LogLeftOut(dir, path, "it is not the certificate its name says");
        if (c)
            Release(c);
        return nullptr;
    }
    if (!LoadProps(dir, *c)) {
        Release(c);
        return nullptr;
    }
    return c;
}

// The handle's list follows the image. Contexts of certificates still there
// stay (callers hold them) with their properties read again; new ones load;
// the rest leave the store.
void ApplyImage(Store& s, const StoreImage& image)
{
    std::map<std::string, Context*> before;
    for (Context* c : s.certs)
        before[c->thumbHex] = c;
    std::vector<Context*> now;
    for (const std::string& thumb : image.names) {
        const auto it = before.find(thumb);
        Context* c = nullptr;
        if (it != before.end()) {
            c = it->second;
            before.erase(it);
            if (!LoadProps(s.dir, *c)) {
                Detach(c);
                continue;
            }
        } else {
            c = LoadEntry(s.dir, thumb);
            if (!c)
                continue;
            c->ctx.hCertStore = &s;
        }
        now.push_back(c);
    }
    for (auto& [thumb, c] : before)
        Detach(c);
    s.certs = std::move(now);
    s.names = image.names;
    s.indexBytes = image.index.bytes;
    s.generation = image.index.generation;
    s.viewed = true;
}

}  // namespace

bool Names(const std::vector<std::string>& names, const std::string& thumb)
{
    return std::find(names.begin(), names.end(), thumb) != names.end();
}

bool StoreLock::Take(const fs::path& dir, bool exclusive)
{
    std::string why;
    m_folder = internal::OpenOwnFolder(dir, why);
    if (m_folder < 0) {
        if (!why.empty())
            LogLayerEventOnce("Certificate store folder '" + dir.string() + "' is refused: " + why);
        return false;
    }
    m_file = internal::OpenOwnFileAt(m_folder, kLockName, exclusive, why);
    if (m_file < 0 && !exclusive && GetLastError() == ERROR_FILE_NOT_FOUND) {
        m_file = internal::OpenOwnFileAt(m_folder, kLockName, true, why);
        // A reader of a folder it cannot write to reads without the
        // lock: no writer of this user can change that folder either.
        if (m_file < 0)
            return true;
    }
    if (m_file < 0) {
        if (!why.empty())
            LogLeftOut(dir, dir / kLockName, why);
        return false;
    }
    int rc = 0;
    while ((rc = ::flock(m_file, exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

void StoreLock::Release()
{
    LastErrorKeeper keep;
    if (m_file >= 0)
        ::close(m_file);  // drops the flock
    if (m_folder >= 0)
        ::close(m_folder);
    m_file = m_folder = -1;
}

bool WriteIndex(Store& s)
{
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
    s.indexBytes = std::move(text);
    ++s.generation;
    return true;
}

// One change of a system store: the exclusive lock, the store as its files

bool StoreTransaction::Begin()
{
    StoreImage image;
    if (!m_lock.Take(m_store.dir, true) || !ReadStoreImage(m_store.dir, image))
        return false;
    if (!image.damage.empty()) {
        LogLayerEventOnce(StoreText(m_store.dir) + "the index " + image.damage + "; rebuilt from its " +
                          std::to_string(image.files) + " certificate files");
    }
    m_stale = !image.damage.empty() || image.stale;
    ApplyImage(m_store, image);
    return true;
}

bool RefreshView(Store& s)
{
    StoreImage image;
    {
        StoreLock lock;
        if (!lock.Take(s.dir, false))
            return false;
        if (s.viewed) {
            IndexImage index;
            ReadIndex(s.dir, index);
            if (index.damage.empty() && index.bytes == s.indexBytes)
                return true;
        }
        if (!ReadStoreImage(s.dir, image))
            return false;
        if (image.damage.empty() && !image.stale) {
            ApplyImage(s, image);
            return true;
        }
    }
    StoreTransaction repair(s);
    if (repair.Begin()) {
        if (repair.Stale())
            WriteIndex(s);
        return true;
    }
    if (!image.damage.empty())
        LogLayerEventOnce(StoreText(s.dir) + "the index " + image.damage + "; read from its " +
                          std::to_string(image.files) + " certificate files");
    ApplyImage(s, image);
    return true;
}

bool WriteEntry(const Store& s, const Context& c)
{
    return WriteFileAtomic(s.dir / (c.thumbHex + ".prop"), SerializeProps(c.props)) &&
           WriteFileAtomic(s.dir / (c.thumbHex + ".cer"), c.encoded);
}

}  // namespace win::crypt32
