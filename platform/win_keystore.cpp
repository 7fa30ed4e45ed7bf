#include "platform/win_keystore.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/internal/HexText.h"
#include "platform/internal/KeystoreFail.h"
#include "platform/internal/RecordText.h"
#include "platform/internal/SafeOpen.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_layerlog.h"
#include "platform/win_root.h"

namespace win::keys {

bool detail::Fail(DWORD code)
{
    ERR_clear_error();
    SetLastError(code);
    return false;
}

using namespace win::internal;
using detail::Fail;
namespace fs = std::filesystem;

namespace {

using hextext::Hex;
using hextext::Unhex;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Free<X509_SIG_free>>;

std::mutex g_passMutex;
// The installed callback in its retrying form; `retries` is false for one
// installed as a PassphraseCallback.
struct PassphraseAsker {
    PassphraseRetryCallback ask;
    bool retries = false;
};
PassphraseAsker g_passAsker;

PassphraseAsker CurrentAsker()
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    return g_passAsker;
}

// Wipes a passphrase copy when the scope ends.
struct SecretText {
    std::string text;
    ~SecretText()
    {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
};

bool AskPassphrase(const PassphraseAsker& asker, const std::wstring& container, bool newKey, bool wrongBefore,
                   SecretText& out)
{
    // Without a way to ask the user the protection cannot be honoured: refuse
    // rather than store the key in the clear.
    if (!asker.ask)
        return Fail(NTE_BAD_FLAGS);
    if (!asker.ask(container, newKey, wrongBefore, out.text) || out.text.empty())
        return Fail(ERROR_CANCELLED);
    return true;
}

// The private key of a protected key file; a wrong passphrase is asked again
// (NTE_PERM once the tries are used up, ERROR_CANCELLED when the user gives
// up). A damaged file cannot be told from a wrong passphrase here: both
// fail the decryption.
EvpPkeyPtr OpenProtectedKey(const std::wstring& container, const std::string& pem)
{
    const PassphraseAsker asker = CurrentAsker();
    const int tries = asker.retries ? kPassphraseTries : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        SecretText pass;
        if (!AskPassphrase(asker, container, false, attempt > 0, pass))
            return nullptr;
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!bio) {
            Fail(NTE_NO_MEMORY);
            return nullptr;
        }
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.text.data()));
        if (key)
            return key;
        ERR_clear_error();
    }
    Fail(NTE_PERM);
    return nullptr;
}

bool IsPlainChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Folders of a store that are no container: a container being made
// (".new-") or being deleted (kDeletionPrefix). Renamed in or out whole, so
// a kill leaves a container complete or absent; what a killed writer left
// is removed under the store's lock (see Lock).
constexpr char kStagingNew[] = ".new-";

// A key written into or removed from a container that is there already goes
// file by file, and a kill between its metadata going and the new metadata
// coming would leave a key file that no metadata names: absent, yet kept for
// ever when nobody writes that container again (container names come from
// the clock). So the writer first leaves a note in the store naming the key
// ("<encoded container>\n<spec>\n") and removes it when done; a note seen
// under the store's lock was left by a killed writer (see Lock), and the key
// file it names goes unless its metadata is there.
constexpr char kKeyWriteNote[] = ".keywrite-";
// What a note can hold at most: an encoded container name (a file name, so
// at most 255 bytes) and a spec. A larger note is damaged and never read.
constexpr std::size_t kKeyWriteNoteLimit = 4096;

// What a key's files can hold at most; a larger one is damaged and never
// read. A private key file (PEM, encrypted or not) has a few KiB.
constexpr std::size_t kKeyFileLimit = std::size_t{1} << 20;
// Metadata holds a certificate, a request and a proof in hexadecimal: twice
// their size, tens of KiB at the most.
constexpr std::size_t kMetaFileLimit = std::size_t{32} << 20;

// How often a key's two files are read again when either changed while they
// were read, before the pair is taken as read.
constexpr int kPairReads = 3;

// PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC. The parameters travel in
// the file, so keys written with OpenSSL's default of 2048 iterations open
// as before.
bool WriteProtectedPem(BIO* bio, EVP_PKEY* key, const std::string& pass)
{
    Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
    if (!info)
        return false;
    X509_ALGOR* pbe = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(kKeyFileIterations), nullptr, 0, nullptr,
                                        NID_hmacWithSHA256);
    if (pbe == nullptr)
        return false;
    X509SigPtr sealed(PKCS8_set0_pbe(pass.data(), static_cast<int>(pass.size()), info.get(), pbe));
    if (!sealed) {
        X509_ALGOR_free(pbe);  // kept by the result only on success
        return false;
    }
    return PEM_write_bio_PKCS8(bio, sealed.get()) == 1;
}

std::string KeyFileName(DWORD spec)
{
    return "key-" + std::to_string(spec) + ".pem";
}
std::string MetaFileName(DWORD spec)
{
    return "key-" + std::to_string(spec) + ".meta";
}

std::string SerializeMeta(const KeyMeta& m)
{
    using recordtext::AddField;
    std::string text;
    AddField(text, "spec", std::to_string(m.spec));
    AddField(text, "algorithm", m.algorithm);
    AddField(text, "curve", m.curve);
    AddField(text, "usage", std::to_string(m.usage));
    AddField(text, "exportable", m.exportable ? "1" : "0");
    AddField(text, "protection", std::to_string(m.protection));
    AddField(text, "needsPin", m.needsPin ? "1" : "0");
    AddField(text, "certificate", Hex(m.certificate));
    AddField(text, "request", Hex(m.request));
    AddField(text, "proof", Hex(m.proof));
    AddField(text, "publicKey", Hex(m.publicKey));
    AddField(text, "cngAlgorithm", m.cngAlgorithm);
    AddField(text, "cngUsage", std::to_string(m.cngUsage));
    AddField(text, "plaintextExport", m.plaintextExport ? "1" : "0");
    AddField(text, "eSign", m.eSign ? "1" : "0");
    return text;
}

bool ParseMeta(const std::string& text, KeyMeta& m)
{
    std::map<std::string, std::string> v = recordtext::Fields(text);
    try {
        m.spec = static_cast<DWORD>(std::stoul(v.at("spec")));
        m.algorithm = v["algorithm"];
        m.curve = v["curve"];
        m.usage = static_cast<DWORD>(std::stoul(v.at("usage")));
        m.exportable = v["exportable"] == "1";
        m.protection = static_cast<DWORD>(std::stoul(v.at("protection")));
        m.needsPin = v["needsPin"] == "1";
        // Written by the CNG side only; older metadata has none of them.
        m.cngAlgorithm = v["cngAlgorithm"];
        m.cngUsage = v["cngUsage"].empty() ? 0 : static_cast<DWORD>(std::stoul(v["cngUsage"]));
        m.plaintextExport = v["plaintextExport"] == "1";
        m.eSign = v["eSign"] == "1";
    } catch (const std::logic_error&) {
        return false;  // a field missing or no number; short of memory goes on to the entry point
    }
    return Unhex(v["certificate"], m.certificate) && Unhex(v["request"], m.request) && Unhex(v["proof"], m.proof) &&
           Unhex(v["publicKey"], m.publicKey);
}

// Removes the key file of `spec` in `dir` when its metadata is not there: it
// counts as absent already, and nothing else would ever remove it.
void RemoveKeyFileWithoutMeta(const fs::path& dir, DWORD spec)
{
    struct stat st { };
    if (::lstat((dir / MetaFileName(spec)).c_str(), &st) == 0 || errno != ENOENT)
        return;
    const fs::path key = dir / KeyFileName(spec);
    if (WhyNotOwnedPath(dir, true).empty() && WhyNotOwnedPath(key, false).empty())
        ::unlink(key.c_str());
}

// The note of a key being written or removed in `containerDir`, for as long
// as the writer is at it. A write that failed half way (after the old
// metadata went) is finished as a killed one would be. A store folder the
// owner made read-only cannot take the note, while its containers still take
// their keys: the write then goes on without it, as it did before there were
// notes (said once in the log: a kill during it may leave a key file that no
// metadata names). Any other failure to make the note refuses the write.
class KeyWriteNote {
public:
    KeyWriteNote(const fs::path& storeDir, const fs::path& containerDir, DWORD spec)
        : path_(storeDir / UniqueName(kKeyWriteNote)), dir_(containerDir), spec_(spec)
    {
        if (WriteFileAtomic(path_, containerDir.filename().string() + "\n" + std::to_string(spec) + "\n", 0600))
            return;
        const DWORD err = GetLastError();
        path_.clear();
        if (err == ERROR_ACCESS_DENIED) {
            LogLayerEventOnce("The key store folder '" + storeDir.string() +
                              "' cannot take the note of a key write (access is denied): keys are written into its "
                              "containers without it, and a write killed half way may leave a key file that no "
                              "metadata names");
            return;
        }
        refused_ = true;
        std::string reason = WideToUtf8(SystemErrorText(err));
        if (!reason.empty() && reason.back() == '.')
            reason.pop_back();
        LogLayerEvent("A key in the key container folder '" + containerDir.string() +
                      "' is not written or removed: its store folder cannot take the note of the change (" + reason +
                      ")");
    }
    ~KeyWriteNote()
    {
        if (refused_)
            return;
        LastErrorKeeper keep;
        try {
            RemoveKeyFileWithoutMeta(dir_, spec_);
        } catch (...) {
            // Short of memory: the note stays, and the store's next writer
            // finishes it as a killed writer's (a destructor must not throw).
            return;
        }
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    KeyWriteNote(const KeyWriteNote&) = delete;
    KeyWriteNote& operator=(const KeyWriteNote&) = delete;
    // False when the write must not go on (the last error says why).
    bool allows() const { return !refused_; }

private:
    fs::path path_;
    fs::path dir_;
    DWORD spec_;
    bool refused_ = false;
};

// Finishes what a killed key writer's note names. A note that cannot be one
// (too large, or naming no key of a container) is damaged: it goes too,
// said in the log, and a large one is never read.
void FinishKilledKeyWrite(const fs::path& storeDir, const fs::path& note)
{
    std::string text, why;
    bool damaged = false;
    if (ReadOwnedFile(note, kKeyWriteNoteLimit, text, &why)) {
        std::istringstream in(text);
        std::string encoded, specText;
        std::wstring container;
        DWORD spec = 0;
        // Only a name as EncodeName writes it: never a path out of the store.
        damaged = !(std::getline(in, encoded) && std::getline(in, specText) && DecodeName(encoded, container) &&
                    EncodeName(container) == encoded &&
                    std::from_chars(specText.data(), specText.data() + specText.size(), spec).ec == std::errc());
        if (damaged)
            why = "it names no key of a container";
        else
            RemoveKeyFileWithoutMeta(storeDir / encoded, spec);
    } else {
        damaged = GetLastError() == ERROR_FILE_TOO_LARGE;
    }
    if (damaged)
        LogLayerEventOnce("The key-write note '" + note.string() + "' is damaged (" + why + "); it is removed");
    ::unlink(note.c_str());
}

// What killed writers left in the store: containers being made or deleted
// (removed whole) and notes of keys being written (finished).
void SweepKilledWriters(const fs::path& storeDir)
{
    std::error_code ec;
    std::vector<fs::path> folders, notes;
    for (auto it = fs::directory_iterator(storeDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kStagingNew, 0) == 0 || name.rfind(kDeletionPrefix, 0) == 0)
            folders.push_back(it->path());
        else if (name.rfind(kKeyWriteNote, 0) == 0)
            notes.push_back(it->path());
    }
    for (const fs::path& f : folders)
        fs::remove_all(f, ec);
    for (const fs::path& n : notes)
        FinishKilledKeyWrite(storeDir, n);
}

// Whether `key` is the key whose public half the metadata keeps. Metadata
// from before it kept one has nothing to compare and passes.
bool BelongsToMeta(EVP_PKEY* key, const KeyMeta& meta)
{
    if (meta.publicKey.empty())
        return true;
    const unsigned char* p = meta.publicKey.data();
    EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(meta.publicKey.size())));
    return pub && p == meta.publicKey.data() + meta.publicKey.size() && EVP_PKEY_eq(pub.get(), key) == 1;
}

}  // namespace

void SetPassphraseCallback(PassphraseCallback callback)
{
    PassphraseAsker asker;
    if (callback)
        asker.ask = [callback = std::move(callback)](const std::wstring& container, bool newKey, bool,
                                                     std::string& passphrase) {
            return callback(container, newKey, passphrase);
        };
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_passAsker = std::move(asker);
}

void SetPassphraseCallback(PassphraseRetryCallback callback)
{
    PassphraseAsker asker;
    asker.retries = static_cast<bool>(callback);
    asker.ask = std::move(callback);
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_passAsker = std::move(asker);
}

void SetPassphraseCallback(std::nullptr_t)
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_passAsker = PassphraseAsker();
}

bool HasPassphraseCallback()
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    return static_cast<bool>(g_passAsker.ask);
}

std::string EncodeName(std::wstring_view name)
{
    std::string utf8 = WideToUtf8(name);
    std::string out;
    static const char* digits = "0123456789ABCDEF";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (IsPlainChar(c) || (c == '.' && i > 0)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    // The empty name (a default container) still needs a file name.
    return out.empty() ? std::string("%") : out;
}

bool DecodeName(std::string_view encoded, std::wstring& name)
{
    if (encoded == "%") {
        name.clear();
        return true;
    }
    std::string utf8;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            utf8.push_back(encoded[i]);
            continue;
        }
        if (i + 2 >= encoded.size())
            return false;
        Bytes b;
        if (!Unhex(std::string(encoded.substr(i + 1, 2)), b) || b.size() != 1)
            return false;
        utf8.push_back(static_cast<char>(b[0]));
        i += 2;
    }
    name = Utf8ToWide(utf8);
    return true;
}

// --- ContainerStore ---------------------------------------------------------

ContainerStore::ContainerStore(std::string store) : store_(std::move(store))
{
}

fs::path ContainerStore::Dir() const
{
    return PlatformRoot() / "keys" / store_;
}

fs::path ContainerStore::ContainerDir(const std::wstring& container) const
{
    return Dir() / EncodeName(container);
}

bool ContainerStore::Exists(const std::wstring& container) const
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(ContainerDir(container), ec));
}

bool ContainerStore::Create(const std::wstring& container)
{
    // Checked before and after: nothing is made through a planted link.
    if (!CheckPlatformFolders(Dir()) || !CreateOwnerDirectories(Dir()) || !CheckPlatformFolders(Dir()))
        return false;
    fs::path dir = ContainerDir(container);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return Fail(NTE_EXISTS);
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool ContainerStore::Delete(const std::wstring& container)
{
    if (!Exists(container))
        return Fail(NTE_BAD_KEYSET);
    if (!CheckPlatformFolders(ContainerDir(container)))
        return false;
    // Out of sight in one step: a kill never leaves a container that claims
    // keys it no longer has or holds a card's slot.
    if (!RemoveFolderWhole(ContainerDir(container)))
        return false;
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool ContainerStore::CreateWithKey(const std::wstring& container, const KeyMeta& meta, EVP_PKEY* key)
{
    if (!CheckPlatformFolders(Dir()) || !CreateOwnerDirectories(Dir()) || !CheckPlatformFolders(Dir()))
        return false;
    if (Exists(container))
        return Fail(NTE_EXISTS);
    // Made complete under a staging name and renamed into place, so a kill
    // never leaves an empty container that holds a card's slot.
    const fs::path staging = Dir() / UniqueName(kStagingNew);
    if (::mkdir(staging.c_str(), 0700) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    std::error_code ec;
    if (!WriteKeyFiles(staging, container, meta, key)) {
        LastErrorKeeper keep;
        fs::remove_all(staging, ec);
        return false;
    }
    if (::rename(staging.c_str(), ContainerDir(container).c_str()) != 0) {
        const int err = errno;
        fs::remove_all(staging, ec);
        if (err == EEXIST || err == ENOTEMPTY)
            return Fail(NTE_EXISTS);
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

std::vector<std::wstring> ContainerStore::List() const
{
    std::vector<std::string> encoded;
    if (!CheckPlatformFolders(Dir()))
        return {};
    std::error_code ec;
    for (auto it = fs::directory_iterator(Dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec))
            continue;
        // Encoded names never start with '.', the store's own files do.
        if (it->path().filename().string().rfind('.', 0) == 0)
            continue;
        encoded.push_back(it->path().filename().string());
    }
    std::sort(encoded.begin(), encoded.end());
    std::vector<std::wstring> names;
    for (const auto& e : encoded) {
        std::wstring n;
        if (DecodeName(e, n))
            names.push_back(n);
    }
    return names;
}

std::size_t ContainerStore::Count() const
{
    return List().size();
}

bool ContainerStore::HasKey(const std::wstring& container, DWORD spec) const
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(ContainerDir(container) / MetaFileName(spec), ec));
}

std::vector<DWORD> ContainerStore::KeySpecs(const std::wstring& container) const
{
    std::vector<DWORD> specs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(ContainerDir(container), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string f = it->path().filename().string();
        if (f.rfind("key-", 0) == 0 && f.size() > 9 && f.substr(f.size() - 5) == ".meta") {
            try {
                specs.push_back(static_cast<DWORD>(std::stoul(f.substr(4, f.size() - 9))));
            } catch (const std::logic_error&) {
                // No number: not a key. Short of memory goes on: a list missing a key is no answer.
            }
        }
    }
    std::sort(specs.begin(), specs.end());
    return specs;
}

bool ContainerStore::StoreKey(const std::wstring& container, const KeyMeta& meta, EVP_PKEY* key)
{
    if (!Exists(container))
        return Fail(NTE_BAD_KEYSET);
    const fs::path dir = ContainerDir(container);
    if (!CheckPlatformFolders(dir))
        return false;
    KeyWriteNote note(Dir(), dir, meta.spec);
    if (!note.allows())
        return false;
    return WriteKeyFiles(dir, container, meta, key);
}

bool ContainerStore::WriteKeyFiles(const fs::path& dir, const std::wstring& container, const KeyMeta& meta,
                                   EVP_PKEY* key) const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return Fail(NTE_NO_MEMORY);
    bool ok = false;
    if (meta.protection != KEY_PROTECTION_NONE) {
        SecretText pass;
        if (!AskPassphrase(CurrentAsker(), container, true, false, pass))
            return false;
        ok = WriteProtectedPem(bio.get(), key, pass.text);
    } else {
        ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    if (!ok)
        return Fail(NTE_FAIL);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    struct Wipe {
        BUF_MEM* mem;
        ~Wipe() { OPENSSL_cleanse(mem->data, mem->length); }
    } wipe{mem};
    KeyMeta withPublic = meta;
    if (!PublicKeyDer(key, withPublic.publicKey))
        return false;
    // Both files are staged whole before the old key is touched: whatever
    // fails (memory, room) fails while the old key is still there. The
    // private key's copy waits the shorter time.
    const fs::path metaPath = dir / MetaFileName(meta.spec);
    RemoveStaleTemporaries(dir);
    StagedFile metaFile(metaPath, SerializeMeta(withPublic), 0600);
    if (!metaFile.staged())
        return false;
    StagedFile keyFile(dir / KeyFileName(meta.spec), std::string_view(mem->data, mem->length), 0600);
    if (!keyFile.staged())
        return false;
    // A key being replaced counts as absent until the new one is complete:
    // its metadata goes first, so a kill never pairs the new key file with
    // the old metadata. The metadata marks the key as present, so it comes
    // last.
    if (::unlink(metaPath.c_str()) != 0 && errno != ENOENT) {
        SetLastErrorFromErrno();
        return false;
    }
    return keyFile.Commit() && metaFile.Commit();
}

bool ContainerStore::LoadMeta(const std::wstring& container, DWORD spec, KeyMeta& meta) const
{
    std::string text;
    const fs::path dir = ContainerDir(container);
    if (!CheckPlatformFolders(dir))
        return false;
    std::string why;
    if (!ReadOwnedFile(dir / MetaFileName(spec), kMetaFileLimit, text, &why)) {
        if (GetLastError() == ERROR_ACCESS_DENIED)
            return false;  // planted or opened up by someone else: not ours to read
        if (GetLastError() == ERROR_FILE_TOO_LARGE) {
            // Damaged, as metadata that does not parse.
            LogLayerEventOnce("The key metadata file '" + (dir / MetaFileName(spec)).string() + "' is damaged: " + why);
            return Fail(NTE_BAD_DATA);
        }
        return Fail(Exists(container) ? NTE_NO_KEY : NTE_BAD_KEYSET);
    }
    if (!ParseMeta(text, meta))
        return Fail(NTE_BAD_DATA);
    return true;
}

bool ContainerStore::SaveMeta(const std::wstring& container, const KeyMeta& meta)
{
    if (!Exists(container))
        return Fail(NTE_BAD_KEYSET);
    if (!CheckPlatformFolders(ContainerDir(container)))
        return false;
    return WriteFileAtomic(ContainerDir(container) / MetaFileName(meta.spec), SerializeMeta(meta), 0600);
}

bool ContainerStore::ReadKeyFiles(const std::wstring& container, DWORD spec, KeyMeta& meta, std::string& pem) const
{
    const fs::path file = ContainerDir(container) / KeyFileName(spec);
    // Writers replace a key under the store's lock, readers read without it:
    // a pair whose stamp moved while it was read may be half old, half new.
    for (int read = 1;; ++read) {
        KeyFilesStamp before, after;
        const bool stamped = StampKey(container, spec, before);
        if (!LoadMeta(container, spec, meta))
            return false;
        OPENSSL_cleanse(pem.data(), pem.size());
        pem.clear();
        bool narrowed = false;
        std::string why;
        if (!ReadOwnedSecretFile(file, kKeyFileLimit, pem, &narrowed, &why)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_FILE_TOO_LARGE)
                return Fail(NTE_NO_KEY);
            LogLayerEventOnce("The private key file '" + file.string() + "' is not used: " + why);
            // Damaged, as a key file that does not decode.
            return error == ERROR_FILE_TOO_LARGE ? Fail(NTE_BAD_DATA) : false;
        }
        if (narrowed)
            LogLayerEvent("The private key file '" + file.string() +
                          "' could be read by other users; it is narrowed to owner-only access (0600)");
        if (!stamped || read == kPairReads || (StampKey(container, spec, after) && after == before))
            return true;
    }
}

EvpPkeyPtr ContainerStore::LoadKey(const std::wstring& container, DWORD spec, KeyMeta* metaOut) const
{
    KeyMeta meta;
    SecretText pem;
    if (!ReadKeyFiles(container, spec, meta, pem.text))
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
    if (!bio) {
        Fail(NTE_NO_MEMORY);
        return nullptr;
    }
    EvpPkeyPtr key;
    if (meta.protection != KEY_PROTECTION_NONE) {
        key = OpenProtectedKey(container, pem.text);
        if (!key)
            return nullptr;
    } else {
        // An empty passphrase keeps OpenSSL from prompting on a terminal.
        char none[] = "";
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, none));
        if (!key) {
            Fail(NTE_BAD_DATA);
            return nullptr;
        }
    }
    // A key file put in from another container, or metadata put beside the
    // wrong key file: signing with it would name one key and use another.
    if (!BelongsToMeta(key.get(), meta)) {
        LogLayerEventOnce("The key container '" + WideToUtf8(container) + "' (" + ContainerDir(container).string() +
                          ") is damaged: its key file " + KeyFileName(spec) +
                          " holds another key than its metadata names; the key is not used");
        Fail(NTE_KEYSET_ENTRY_BAD);
        return nullptr;
    }
    if (metaOut != nullptr)
        *metaOut = std::move(meta);
    return key;
}

namespace {

bool StampFile(const fs::path& path, KeyFilesStamp::File& file)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    constexpr std::int64_t kNs = 1000000000;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified = st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec;
    file.changed = st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

bool ContainerStore::StampKey(const std::wstring& container, DWORD spec, KeyFilesStamp& stamp) const
{
    LastErrorKeeper keep;
    const fs::path dir = ContainerDir(container);
    return CheckPlatformFolders(dir) && StampFile(dir / MetaFileName(spec), stamp.meta) &&
           StampFile(dir / KeyFileName(spec), stamp.key);
}

namespace {

// The process's watch over the key folders its contexts read keys from.
// A signature asks it (one read that finds the queue empty) instead of
// checking the folders and stamping both key files again each time.
struct FolderWatch {
    std::mutex mutex;
    int fd = -1;
    std::uint64_t changes = 0;
};

FolderWatch& TheFolderWatch()
{
    // Never destroyed: contexts may sign from other static destructors.
    static FolderWatch* watch = new FolderWatch;
    return *watch;
}

// A forked child must not read the parent's queue (each would take the
// other's reports): it starts a watch of its own, and what its keys were
// stamped at counts as changed.
void LockWatchForFork()
{
    TheFolderWatch().mutex.lock();
}
void UnlockWatchInParent()
{
    TheFolderWatch().mutex.unlock();
}
void ResetWatchInChild()
{
    FolderWatch& w = TheFolderWatch();
    if (w.fd >= 0)
        ::close(w.fd);
    w.fd = -1;
    ++w.changes;
    w.mutex.unlock();
}

// File systems whose changes are all reported to this machine's watchers;
// a network file system's changes made elsewhere are not.
bool ReportsEveryChange(const fs::path& folder)
{
    struct statfs st { };
    if (::statfs(folder.c_str(), &st) != 0)
        return false;
    switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

constexpr std::uint32_t kWatchedEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;

}  // namespace

std::uint64_t KeyFolderChanges()
{
    FolderWatch& w = TheFolderWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.fd < 0)
        return w.changes;
    alignas(inotify_event) char events[4096];
    bool reported = false;
    for (;;) {
        const ssize_t n = ::read(w.fd, events, sizeof events);
        if (n > 0) {
            reported = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A queue that cannot be read reports nothing any more.
        ::close(w.fd);
        w.fd = -1;
        reported = true;
        break;
    }
    if (reported)
        ++w.changes;
    return w.changes;
}

bool ContainerStore::WatchKey(const std::wstring& container) const
{
    FolderWatch& w = TheFolderWatch();
    {
        static std::once_flag atFork;
        std::call_once(atFork, [] { ::pthread_atfork(LockWatchForFork, UnlockWatchInParent, ResetWatchInChild); });
    }
    const fs::path root = PlatformRoot();
    const fs::path folders[] = {root, root / "keys", Dir(), ContainerDir(container)};
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.fd < 0)
        w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0)
        return false;
    for (const fs::path& folder : folders) {
        if (!ReportsEveryChange(folder) || ::inotify_add_watch(w.fd, folder.c_str(), kWatchedEvents) < 0)
            return false;
    }
    return true;
}

bool ContainerStore::DeleteKey(const std::wstring& container, DWORD spec)
{
    if (!HasKey(container, spec))
        return Fail(NTE_NO_KEY);
    fs::path dir = ContainerDir(container);
    KeyWriteNote note(Dir(), dir, spec);
    if (!note.allows())
        return false;
    // Both names made first: once the metadata is gone the key is, and the
    // call must not fail after that.
    const fs::path metaPath = dir / MetaFileName(spec), keyPath = dir / KeyFileName(spec);
    // Metadata first: a key file without metadata counts as absent.
    if (!RemoveFile(metaPath))
        return false;
    RemoveFile(keyPath);
    SetLastError(ERROR_SUCCESS);
    return true;
}

ContainerStore::Lock::Lock(const ContainerStore& store)
{
    if (!CheckPlatformFolders(store.Dir()) || !CreateOwnerDirectories(store.Dir()))
        return;
    fd_ = OpenNoFollow(store.Dir() / ".lock", O_RDWR | O_CREAT, 0600);
    if (fd_ < 0)
        return;
    // A constructor that throws gets no destructor: the lock would stay taken
    // and every later writer of the store in this process would wait for it.
    struct CloseOnThrow {
        int& fd;
        int exceptions = std::uncaught_exceptions();
        ~CloseOnThrow()
        {
            if (std::uncaught_exceptions() > exceptions) {
                ::close(fd);
                fd = -1;
            }
        }
    } closeOnThrow{fd_};
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    if (!CheckPlatformFolders(store.Dir())) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Every staging folder and key-write note is made and removed under this
    // lock: one seen now belongs to a writer that was killed.
    SweepKilledWriters(store.Dir());
}

ContainerStore::Lock::~Lock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace win::keys
