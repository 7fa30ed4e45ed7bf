// The key-container core shared by the CryptoAPI and CNG providers of the
// layer: containers as folders under the platform root, private keys in
// owner-only PKCS#8 files, metadata beside them, atomic writes, locking
// across processes, and the RSA / EC operations over OpenSSL with the
// Windows byte orders.
//
// Layout: <root>/keys/<store>/<encoded container>/key-<spec>.pem (0600) and
// key-<spec>.meta (0600); <root>/keys/<store>/.lock serialises writers of
// one store, also across processes. Folders and files are used only when
// they are the user's own and writable by nobody else (ERROR_ACCESS_DENIED);
// a key file others may only read is narrowed to 0600 when it is read, and
// one with more than one name (a hard link) is refused. A key file is used
// only with the metadata that names its public key (NTE_KEYSET_ENTRY_BAD
// otherwise). Every failing call sets the thread's last error (NTE_ codes)
// and returns false / null.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal/Owners.h"
#include "platform/win_crypt32.h"
#include "platform/win_types.h"

namespace win::keys {

using Bytes = std::vector<BYTE>;
using internal::EvpPkeyPtr;

// Protection asked for a key: none, user-protected, or protected with the
// high level (both mean: the key file is encrypted with a passphrase).
constexpr DWORD KEY_PROTECTION_NONE = 0;
constexpr DWORD KEY_PROTECTION_USER = 1;
constexpr DWORD KEY_PROTECTION_HIGH = 2;

// Usage bits of a key.
constexpr DWORD KEY_USAGE_SIGN = 0x1;
constexpr DWORD KEY_USAGE_DECRYPT = 0x2;

struct KeyMeta {
    DWORD spec = 0;         // AT_KEYEXCHANGE 1, AT_SIGNATURE 2, the maker's 3/6/10, CNG 0
    std::string algorithm;  // "RSA", "EC"
    std::string curve;      // "P-256", "P-384", "P-521" for EC
    DWORD usage = KEY_USAGE_SIGN | KEY_USAGE_DECRYPT;
    bool exportable = false;
    DWORD protection = KEY_PROTECTION_NONE;
    bool needsPin = false;  // the key "needs UI": a silent use answers NTE_SILENT_CONTEXT
    Bytes certificate;      // DER
    Bytes request;          // request blob as the provider keeps it
    Bytes proof;            // key-origin proof
    Bytes publicKey;        // SubjectPublicKeyInfo, so public uses need no passphrase
    // What CNG keeps beside: the algorithm name ("ECDH_P256"; empty: "RSA" or
    // the ECDSA name of the curve), the NCRYPT_ALLOW_* usage mask (0: from
    // `usage`) and whether a plain-text private blob may leave the store.
    std::string cngAlgorithm;
    DWORD cngUsage = 0;
    bool plaintextExport = false;
    bool eSign = false;  // a store card's e-sign key (takes one of the card's e-sign slots)
};

// Work factor of new protected key files: PBKDF2-HMAC-SHA256 iterations
// (files record their own count, so older ones still open).
constexpr unsigned kKeyFileIterations = 600000;

// The passphrase seam for protected keys. The layer has no user interface:
// the upper layers install a callback that asks the user through the
// library's dialogs. `newKey` is true when the passphrase protects a new
// key (the dialog should ask twice). Answering false cancels.
using PassphraseCallback = std::function<bool(const std::wstring& container, bool newKey, std::string& passphrase)>;
// The same, told with `wrongBefore` that the passphrase it gave just before
// did not open the key. Like Windows' own prompt, a key is then asked for
// again, up to kPassphraseTries passphrases per use; a PassphraseCallback,
// which cannot tell the user why it is asked again, gets one try.
using PassphraseRetryCallback =
    std::function<bool(const std::wstring& container, bool newKey, bool wrongBefore, std::string& passphrase)>;
constexpr int kPassphraseTries = 3;
void SetPassphraseCallback(PassphraseCallback callback);
void SetPassphraseCallback(PassphraseRetryCallback callback);
void SetPassphraseCallback(std::nullptr_t);
bool HasPassphraseCallback();

// Container and reader names become file names only through this encoding:
// UTF-8 bytes outside [A-Za-z0-9_-] (and a leading '.') as %XX. Reversible.
std::string EncodeName(std::wstring_view name);
bool DecodeName(std::string_view encoded, std::wstring& name);

// What a key's two files are on disk (device, inode, size, modification and
// change times of the metadata and the key file): a replaced, rewritten,
// re-linked or re-permissioned file gives another stamp, so a loaded key is
// used again only while its stamp stays the same.
struct KeyFilesStamp {
    struct File {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified = 0, changed = 0;  // nanoseconds
        bool operator==(const File&) const = default;
    };
    File meta, key;
    bool operator==(const KeyFilesStamp&) const = default;
};

// How often something was reported done in a watched key folder (a file
// or folder made, written, removed, renamed or given other rights, or the
// report itself lost): the count moves on at every report, so a key stamped
// at one count and watched since is, while the count stays, exactly as it
// was stamped. One non-blocking read of the process's inotify queue.
std::uint64_t KeyFolderChanges();

// One store of containers (a provider's software store, or one card).
class ContainerStore {
public:
    // `store` is a fixed identifier of the provider or an encoded card name.
    explicit ContainerStore(std::string store);

    std::filesystem::path Dir() const;
    bool Exists(const std::wstring& container) const;
    // NTE_EXISTS when present.
    bool Create(const std::wstring& container);
    // The container with all its keys; NTE_BAD_KEYSET when missing.
    bool Delete(const std::wstring& container);
    // Names in sorted order of their encoded form.
    std::vector<std::wstring> List() const;
    std::size_t Count() const;

    bool HasKey(const std::wstring& container, DWORD spec) const;
    std::vector<DWORD> KeySpecs(const std::wstring& container) const;
    // A new container holding the key, made whole or not at all (NTE_EXISTS
    // when the container is there); callers hold the lock.
    bool CreateWithKey(const std::wstring& container, const KeyMeta& meta, EVP_PKEY* key);
    // Writes the key (encrypted when meta.protection asks; NTE_BAD_FLAGS
    // when no passphrase seam is installed, ERROR_CANCELLED when the user
    // cancels) and its metadata. The container must exist (NTE_BAD_KEYSET).
    bool StoreKey(const std::wstring& container, const KeyMeta& meta, EVP_PKEY* key);
    bool LoadMeta(const std::wstring& container, DWORD spec, KeyMeta& meta) const;
    bool SaveMeta(const std::wstring& container, const KeyMeta& meta);
    // The private key; a protected key asks the passphrase (NTE_PERM
    // for a wrong one, ERROR_CANCELLED when cancelled). NTE_NO_KEY when the
    // container has no key of that spec. The key file and the metadata are
    // read as one pair (again when either changed while they were read), and
    // a key file that holds another key than the metadata's public key is
    // refused with NTE_KEYSET_ENTRY_BAD and a line in the layer's log;
    // metadata without a public key (older files) has nothing to compare.
    // `meta`, when given, receives the metadata the key was checked with.
    EvpPkeyPtr LoadKey(const std::wstring& container, DWORD spec, KeyMeta* meta = nullptr) const;
    // The stamp of a key's files, taken before they are read; false (last
    // error untouched) when either is missing or the folders are refused, so
    // the caller reads them the ordinary way and gets the ordinary error.
    bool StampKey(const std::wstring& container, DWORD spec, KeyFilesStamp& stamp) const;
    // Puts the folders from the platform root down to the container under
    // the process's change watch (see KeyFolderChanges); taken before a
    // stamp, so whatever happens to them after the stamp is reported. False
    // when the system cannot report every change there (no inotify, a
    // network or unknown file system): such keys are stamped at every use.
    bool WatchKey(const std::wstring& container) const;
    bool DeleteKey(const std::wstring& container, DWORD spec);

    // Exclusive lock of the store (flock, so also between processes and
    // between two opens in one process). Taking it finishes what killed
    // writers left: containers half made or half deleted, and key files
    // that a killed write or delete left without their metadata.
    class Lock {
    public:
        explicit Lock(const ContainerStore& store);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        bool held() const { return fd_ >= 0; }

    private:
        int fd_ = -1;
    };

private:
    std::filesystem::path ContainerDir(const std::wstring& container) const;
    bool WriteKeyFiles(const std::filesystem::path& dir, const std::wstring& container, const KeyMeta& meta,
                       EVP_PKEY* key) const;
    bool ReadKeyFiles(const std::wstring& container, DWORD spec, KeyMeta& meta, std::string& pem) const;
    std::string store_;
};

// --- OpenSSL operations -----------------------------------------------------

EvpPkeyPtr GenerateRsa(unsigned bits, unsigned long publicExponent = 65537);
// curve: "P-256", "P-384", "P-521".
EvpPkeyPtr GenerateEc(const std::string& curve);
bool IsRsa(const EVP_PKEY* key);
unsigned KeyBits(const EVP_PKEY* key);

// Digest for a CryptoAPI hash ALG_ID (MD4, MD5, SHA-1, SHA-256/384/512);
// null for others.
const EVP_MD* DigestForAlgId(ALG_ID alg);

// Signatures over a finished digest, big-endian as OpenSSL writes them.
// PSS uses salt length = digest length.
bool RsaSignDigest(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& digest, Bytes& signature);
// RsaSignDigest in two steps, for a caller that signs several digests with
// one set-up: the context (null on failure, with the error RsaSignDigest
// gives) and a signature with it. A context serves one thread at a time.
internal::EvpPkeyCtxPtr RsaSignContext(EVP_PKEY* key, const EVP_MD* md, bool pss);
bool RsaSignWith(EVP_PKEY_CTX* ctx, const Bytes& digest, Bytes& signature);
bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& digest, const Bytes& signature);
// ECDSA as r || s, each the curve's byte size.
bool EcdsaSignDigest(EVP_PKEY* key, const Bytes& digest, Bytes& signature);
bool EcdsaVerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& signature);

// RSA encryption: PKCS#1 v1.5 type 2 (oaepMd null) or OAEP with oaepMd
// (MGF1 with the same digest, no label). Big-endian cipher text.
bool RsaEncrypt(EVP_PKEY* key, const EVP_MD* oaepMd, const Bytes& plain, Bytes& cipher);
bool RsaDecrypt(EVP_PKEY* key, const EVP_MD* oaepMd, const Bytes& cipher, Bytes& plain);
// Largest plain text for the padding.
std::size_t RsaMaxPlain(EVP_PKEY* key, const EVP_MD* oaepMd);

inline void Reverse(Bytes& b)
{
    std::reverse(b.begin(), b.end());
}

// CryptoAPI key blobs (PUBLICKEYBLOB 6 / PRIVATEKEYBLOB 7, version 2,
// "RSA1"/"RSA2", little-endian numbers).
bool ExportRsaBlob(EVP_PKEY* key, bool privatePart, ALG_ID alg, Bytes& blob);
// Checks every announced length against the blob (NTE_BAD_DATA).
EvpPkeyPtr ImportRsaBlob(const Bytes& blob, ALG_ID* alg, bool* privatePart);

// The public key kept in the metadata (NTE_BAD_KEY when absent or broken).
EvpPkeyPtr PublicKeyFromMeta(const KeyMeta& meta);

// PEM / DER of a public key (SubjectPublicKeyInfo), for tests and callers.
bool PublicKeyDer(EVP_PKEY* key, Bytes& der);

}  // namespace win::keys
