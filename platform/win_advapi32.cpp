/*
 * Implements CryptoAPI-style provider, key, hash, signature and RSA encryption calls on top of
 * OpenSSL and a file-backed ContainerStore. CryptAcquireContextW builds a ProvCtx that names a
 * store and a container. Key and hash objects hold a shared_ptr to that context, so releasing the
 * context handle does not invalidate them. Handles are the objects' addresses, kept in three
 * global tables under one mutex. Key metadata is read from the store, and the public half is
 * decoded from it, so the private half is loaded (and a passphrase asked) only for private
 * operations. Results follow the Windows buffer-size rules through PutData, and errors go through
 * SetLastError.
 */
#include "platform/win_advapi32.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/internal/Owners.h"
#include "platform/internal/SafeOpen.h"
#include "platform/internal/storecard.h"
#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using keys::Bytes;
using keys::ContainerStore;
using keys::EvpPkeyPtr;
using keys::KeyMeta;
using testhooks::ProviderSettings;

namespace {

using X509Ptr = std::unique_ptr<X509, internal::Free<X509_free>>;

// Store name used by every software (non-card) provider context; card providers get a store per
// reader from CardStoreFor.
const char kSoftwareStore[] = "capi";

// Sets the last error and returns FALSE, so `return Fail(code)` is the failure path; in the bool
// helpers FALSE converts to false.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// A file or folder refused as not plainly the user's stays a refusal.
DWORD RefusedOr(DWORD code)
{
    // Keeps an ERROR_ACCESS_DENIED left by a failed store read instead of hiding it behind the
    // generic code. For example, CryptGetUserKey then reports access denied rather than
    // NTE_NO_KEY.
    return GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : code;
}

std::mutex g_resolverMutex;
// Optional override for the reader-to-store mapping, guarded by g_resolverMutex; while it tests
// true it replaces the storecard lookup entirely.
CardStoreResolver g_resolver;

// The resolver is called while its mutex is held. Without one, storecard decides, and an empty
// answer falls back to "card-" followed by the encoded reader name.
std::string CardStoreFor(const std::wstring& reader)
{
    {
        std::lock_guard<std::mutex> lock(g_resolverMutex);
        if (g_resolver)
            return g_resolver(reader);
    }
    std::string storeCard = storecard::StoreForReader(reader);
    return storeCard.empty() ? "card-" + keys::EncodeName(reader) : storeCard;
}

struct LoadedKey;

// One per acquired context, shared by every key and hash object made from it. silent and verify
// come from CRYPT_SILENT and CRYPT_VERIFYCONTEXT. enumNames/enumIndex are the PP_ENUMCONTAINERS
// cursor, and algIndex is the PP_ENUMALGS_EX cursor.
struct ProvCtx {
    ProviderSettings prov;
    std::wstring container;  // empty: a context without container
    std::wstring reader;     // card providers
    std::string store;       // empty: no store (card provider without card)
    bool silent = false;
    bool verify = false;
    std::vector<std::wstring> enumNames;
    std::size_t enumIndex = 0;
    std::size_t algIndex = 0;
    // The keys this context made or imported, by spec: it signs with them,
    // never with a file someone else may have put in their place.
    std::mutex madeMutex;
    // Filled by RememberMadeKey when PersistNewKey stores a key, and read by MadeKey in
    // CryptSignHashW.
    std::map<DWORD, EvpPkeyPtr> made;
    // What this context read of its container's keys, by spec (guarded by
    // madeMutex): a signature reads the files again only when they changed.
    std::map<DWORD, std::shared_ptr<LoadedKey>> loaded;
};

// A key as read from its files, with their stamp then. The public half is
// decoded once; the private half is kept only for a key that asks nobody:
// a protected key asks its passphrase at each use.
struct LoadedKey {
    // Compared by LoadedKeyOf with a fresh stamp to decide whether this entry is still current.
    keys::KeyFilesStamp stamp;
    KeyMeta meta;
    std::mutex mutex;  // guards pub and priv
    EvpPkeyPtr pub;
    EvpPkeyPtr priv;
};

// Takes an extra reference so the returned owner and the existing one each free their own; a null
// key passes through as null.
EvpPkeyPtr Shared(EVP_PKEY* key)
{
    if (key)
        EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

// True for a card key that needs a PIN or for any protection level other than none.
bool AsksUser(const KeyMeta& m)
{
    return m.needsPin || m.protection != keys::KEY_PROTECTION_NONE;
}

// The key of `spec` as the context last read it, read again when its files
// changed (or cannot be stamped); null with the store's error when the
// metadata cannot be read.
std::shared_ptr<LoadedKey> LoadedKeyOf(ProvCtx& ctx, DWORD spec)
{
    // Stamping and reading the metadata happen outside madeMutex; only the map lookups and updates
    // take it. A cached entry is reused only when both stamps exist and are equal.
    ContainerStore store(ctx.store);
    keys::KeyFilesStamp stamp;
    const bool stamped = store.StampKey(ctx.container, spec, stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(ctx.madeMutex);
        auto it = ctx.loaded.find(spec);
        if (it != ctx.loaded.end() && it->second->stamp == stamp)
            return it->second;
    }
    auto fresh = std::make_shared<LoadedKey>();
    fresh->stamp = stamp;
    const bool read = store.LoadMeta(ctx.container, spec, fresh->meta);
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    // An unstamped key is never cached, because a later change could not be told apart. A failed
    // read also drops any stale entry and returns null; an unstamped but readable key is returned
    // uncached and read again next time.
    if (!read || !stamped) {
        ctx.loaded.erase(spec);
        return read ? fresh : nullptr;
    }
    ctx.loaded[spec] = fresh;
    return fresh;
}

// The public half from the metadata (NTE_BAD_KEY when it holds none).
EVP_PKEY* PublicOf(LoadedKey& k)
{
    // Decoded once under the key's own mutex; if decoding yields null, the next call tries again.
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

// The private half: kept from the last use for a key that asks nobody, read
// from its file (asking the user) otherwise.
bool PrivateOf(const ProvCtx& ctx, LoadedKey& k, EvpPkeyPtr& out)
{
    // A silent context refuses a key that would ask the user before any file is read.
    const bool asks = AsksUser(k.meta);
    if (ctx.silent && asks)
        return Fail(NTE_SILENT_CONTEXT);
    // Only a key that asks nobody reuses the private half kept from its last use.
    if (!asks) {
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.priv) {
            out = Shared(k.priv.get());
            return true;
        }
    }
    out = ContainerStore(ctx.store).LoadKey(ctx.container, k.meta.spec);
    if (!out)
        return false;
    // Kept for the next signature, again only when the key asks nobody; a protected key is read,
    // and asks, each time.
    if (!asks) {
        std::lock_guard<std::mutex> lock(k.mutex);
        k.priv = Shared(out.get());
    }
    return true;
}

void RememberMadeKey(ProvCtx& ctx, DWORD spec, EVP_PKEY* key)
{
    // The extra reference lets the context keep the key alive after the caller's own owner frees
    // it. A later key for the same spec replaces the earlier one.
    EVP_PKEY_up_ref(key);
    EvpPkeyPtr copy(key);
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    ctx.made[spec] = std::move(copy);
}

EvpPkeyPtr MadeKey(ProvCtx& ctx, DWORD spec)
{
    // Returns a new owning reference, or null when this context made no key for that spec.
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    auto it = ctx.made.find(spec);
    if (it == ctx.made.end())
        return nullptr;
    EVP_PKEY_up_ref(it->second.get());
    return EvpPkeyPtr(it->second.get());
}

// State behind a key handle. A key imported from a public blob keeps that public key in `key`, so
// LoadPrivate would accept it; callers test publicOnly first.
struct KeyObj {
    std::shared_ptr<ProvCtx> ctx;
    KeyMeta meta;
    bool persisted = false;  // lives in a container (else ephemeral or public)
    EvpPkeyPtr key;          // loaded on first private use for persisted keys
    EvpPkeyPtr pub;          // the public half from the metadata
    // Set for imported public blobs: private export and decryption refuse such a handle.
    bool publicOnly = false;
};

// State behind a hash handle. value holds the digest once FinishHash or HP_HASHVAL sets finished;
// after that, CryptHashData fails with NTE_BAD_HASH_STATE.
struct HashObj {
    std::shared_ptr<ProvCtx> ctx;
    ALG_ID alg = 0;
    const EVP_MD* md = nullptr;
    internal::EvpMdCtxPtr mdctx;
    Bytes value;
    bool finished = false;
};

// Handles are the objects' addresses, checked against these tables.
std::mutex g_handleMutex;
// The tables own the objects, so an address stays valid and unique while its entry exists.
std::map<ULONG_PTR, std::shared_ptr<ProvCtx>> g_provs;
std::map<ULONG_PTR, std::shared_ptr<KeyObj>> g_keys;
std::map<ULONG_PTR, std::shared_ptr<HashObj>> g_hashes;

template <class T>
ULONG_PTR AddHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, std::shared_ptr<T> obj)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // The object's address becomes the handle value.
    auto h = reinterpret_cast<ULONG_PTR>(obj.get());
    table[h] = std::move(obj);
    return h;
}

template <class T>
std::shared_ptr<T> FindHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = table.find(h);
    // A copy of the shared_ptr is returned, so the object outlives a concurrent release for the
    // rest of the call.
    return it == table.end() ? nullptr : it->second;
}

template <class T>
bool RemoveHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    // Dropping the table's reference destroys the object unless a call still holds one. False for
    // an unknown handle, which callers turn into NTE_BAD_UID, NTE_BAD_KEY or NTE_BAD_HASH.
    return table.erase(h) > 0;
}

// Copies a result under the Windows size rules: null buffer asks the size;
// a short buffer gives ERROR_MORE_DATA with the size needed.
BOOL PutData(const void* data, std::size_t size, BYTE* pbData, DWORD* pdwDataLen)
{
    // The needed size is written before the buffer is checked, so a size query and a short buffer
    // both report it. Example: size 256, *pdwDataLen 128 and a buffer given leave *pdwDataLen at
    // 256, fail with ERROR_MORE_DATA and copy nothing.
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD have = *pdwDataLen;
    *pdwDataLen = static_cast<DWORD>(size);
    if (!pbData)
        return TRUE;
    if (have < size)
        return Fail(ERROR_MORE_DATA);
    // A zero-length result copies nothing.
    if (size)
        std::memcpy(pbData, data, size);
    return TRUE;
}

BOOL PutDword(DWORD v, BYTE* pbData, DWORD* pdwDataLen)
{
    // Always answers 4 bytes.
    return PutData(&v, sizeof v, pbData, pdwDataLen);
}

std::wstring UserName()
{
    // buf is scratch space for the passwd strings; if the lookup fails or finds no entry, the name
    // is "Default". The result names the default software container.
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result)
        return Utf8ToWide(result->pw_name);
    return L"Default";
}

bool IsMakerSpec(DWORD spec)
{
    // Extra key specs that a maker provider passes through SpecFor unchanged.
    return spec == 3 || spec == 6 || spec == 10;
}

// Where the card of a card provider is: the reader named in the container
// prefix, else the first reader holding a card.
std::optional<std::wstring> FindCardReader(const std::wstring& named)
{
    // Readers come from storecard::CardReaders; an empty name takes the first one, and a given
    // name is matched case-insensitively. nullopt when none matches.
    for (const auto& r : storecard::CardReaders()) {
        if (named.empty() || EqualsNoCase(r, named))
            return r;
    }
    return std::nullopt;
}

bool KeyNeedsUi(const ContainerStore& store, const std::wstring& container)
{
    // Metadata that cannot be read is skipped rather than counted as needing a user interface.
    for (DWORD spec : store.KeySpecs(container)) {
        KeyMeta m;
        if (store.LoadMeta(container, spec, m) && (m.needsPin || m.protection != keys::KEY_PROTECTION_NONE))
            return true;
    }
    return false;
}

std::wstring CardFile(const ProvCtx& c, const char* name)
{
    // Path of a named file in the store's directory as a wide string; used for ".default", the
    // card's default-container file.
    return FromPath(ContainerStore(c.store).Dir() / name);
}

}  // namespace

void SetCardStoreResolver(CardStoreResolver resolver)
{
    // Replaces any earlier resolver; one that tests false restores the storecard lookup.
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

std::string CardStoreForReader(const std::wstring& reader)
{
    return CardStoreFor(reader);
}

// --- Contexts ---------------------------------------------------------------

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPWSTR szProvName,
                         DWORD* pcbProvName)
{
    // The reserved pointer must be null and the flags zero. The name is returned as wide text with
    // its terminator counted in bytes: a 10-character name needs 11 * sizeof(wchar_t).
    if (pdwReserved || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pcbProvName)
        return Fail(ERROR_INVALID_PARAMETER);
    auto list = testhooks::Providers();
    if (dwIndex >= list.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    const auto& p = list[dwIndex];
    if (pdwProvType)
        *pdwProvType = p.type;
    return PutData(p.name.c_str(), (p.name.size() + 1) * sizeof(wchar_t), reinterpret_cast<BYTE*>(szProvName),
                   pcbProvName);
}

namespace {

std::optional<ProviderSettings> ResolveProvider(LPCWSTR szProvider, DWORD type)
{
    // A named provider is looked up as named. A null or empty name picks the default for
    // PROV_RSA_AES or PROV_RSA_FULL; other types give nullopt, which the caller reports as
    // NTE_KEYSET_NOT_DEF.
    if (szProvider && *szProvider)
        return testhooks::FindProvider(szProvider);
    const wchar_t* fallback = type == PROV_RSA_AES    ? L"Microsoft Enhanced RSA and AES Cryptographic Provider"
                              : type == PROV_RSA_FULL ? L"Microsoft Strong Cryptographic Provider"
                                                      : nullptr;
    if (!fallback)
        return std::nullopt;
    return testhooks::FindProvider(fallback);
}

BOOL DeleteMakerKeys(ContainerStore& store, const std::wstring& container, DWORD flags)
{
    // With SORVAT_DELETE_SIGNATURE_KEY only the AT_SIGNATURE key is deleted, otherwise every other
    // spec is. The first failed delete ends the call and keeps the deletions already made.
    if (!store.Exists(container))
        return Fail(NTE_BAD_KEYSET);
    bool any = false;
    for (DWORD spec : store.KeySpecs(container)) {
        bool isSig = spec == AT_SIGNATURE;
        if ((flags & SORVAT_DELETE_SIGNATURE_KEY) ? isSig : !isSig) {
            if (!store.DeleteKey(container, spec))
                return FALSE;
            any = true;
        }
    }
    if (!any)
        return Fail(NTE_NO_KEY);
    // Cleared explicitly so a caller reading the last error after success finds no stale code.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// Example: L"\\\\.\\R1\\box" gives reader "R1", container "box" and hasReader true. L"\\\\.\\R1"
// gives an empty container. L"box" gives an empty reader with the name unchanged.
void SplitContainerName(const std::wstring& name, std::wstring& reader, std::wstring& container, bool& hasReader)
{
    static const std::wstring prefix = L"\\\\.\\";
    hasReader = name.rfind(prefix, 0) == 0;
    if (!hasReader) {
        reader.clear();
        container = name;
        return;
    }
    std::wstring rest = name.substr(prefix.size());
    auto sep = rest.find(L'\\');
    reader = rest.substr(0, sep);
    container = sep == std::wstring::npos ? L"" : rest.substr(sep + 1);
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags)
{
    std::wstring fullName = szContainer ? szContainer : L"";
    // Recorded before any check, so rejected calls are recorded too.
    testhooks::Record("CryptAcquireContextW", szProvider ? szProvider : L"", fullName, dwFlags, dwProvType);
    if (!phProv)
        return Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    auto prov = ResolveProvider(szProvider, dwProvType);
    if (!prov)
        return Fail(NTE_KEYSET_NOT_DEF);
    // A named provider must match the requested type exactly.
    if (prov->type != dwProvType)
        return Fail(NTE_PROV_TYPE_NO_MATCH);
    // A nonzero code from TakeFault fails the call with that code.
    if (DWORD fault = testhooks::TakeFault("CryptAcquireContextW", prov->name))
        return Fail(fault);

    // The two delete-key flags count as known bits only here. They also require a maker provider
    // whose version is at least 0x0240, and exactly one of them may be set.
    DWORD makerDelete = dwFlags & (SORVAT_DELETE_SIGNATURE_KEY | SORVAT_DELETE_OTHER_KEY);
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                        CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
    if (dwFlags & ~(known | makerDelete))
        return Fail(NTE_BAD_FLAGS);
    if (makerDelete && (!prov->maker || prov->version < 0x0240 ||
                        makerDelete == (SORVAT_DELETE_SIGNATURE_KEY | SORVAT_DELETE_OTHER_KEY)))
        return Fail(NTE_BAD_FLAGS);
    // The whole CRYPT_VERIFYCONTEXT mask must be present.
    bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    bool create = dwFlags & CRYPT_NEWKEYSET;
    bool remove = dwFlags & CRYPT_DELETEKEYSET;
    // Create with delete, or a verification context with any container operation, is refused.
    if ((create && remove) || (verify && (create || remove || makerDelete)))
        return Fail(NTE_BAD_FLAGS);
    // The machine key set is the user's own here: one user, one store.

    auto ctx = std::make_shared<ProvCtx>();
    ctx->prov = *prov;
    ctx->silent = dwFlags & CRYPT_SILENT;
    ctx->verify = verify;

    std::wstring reader, container;
    bool hasReader = false;
    SplitContainerName(fullName, reader, container, hasReader);
    // A card provider needs a reader holding a card; the store then follows from that reader.
    if (prov->cardBacked) {
        auto found = FindCardReader(reader);
        if (!found) {
            // A verification context needs no card (version, algorithms).
            if (verify && !hasReader) {
                *phProv = AddHandle(g_provs, ctx);
                return TRUE;
            }
            // A named reader that is missing is an unknown reader; with no reader named, there is
            // simply no card.
            return Fail(hasReader ? SCARD_E_UNKNOWN_READER : SCARD_E_NO_SMARTCARD);
        }
        ctx->reader = *found;
        ctx->store = CardStoreFor(*found);
        // Reading a card brings its card module into the process, as on Windows.
        LoadCardModuleForReader(*found);
    } else {
        // Any "\\.\" prefix stays part of the container name here.
        container = fullName;  // a software store knows no readers: the name is the name
        ctx->store = kSoftwareStore;
    }

    ContainerStore store(ctx->store);
    // With no container named and either a verification context or
    // CRYPT_DEFAULT_CONTAINER_OPTIONAL, a card context opens on the card alone, leaving container
    // empty.
    bool cardOnly = prov->cardBacked && container.empty() && (verify || (dwFlags & CRYPT_DEFAULT_CONTAINER_OPTIONAL)) &&
                    !create && !remove;
    // Both cases return a context with an empty container: PP_CONTAINER, CryptGetUserKey and
    // signing then refuse it, and generated keys live only in their handles.
    if (verify || cardOnly) {
        *phProv = AddHandle(g_provs, ctx);
        return TRUE;
    }
    if (container.empty()) {
        if (prov->cardBacked) {
            std::string def;
            std::wstring name;
            // The card's default comes from its ".default" file, which PP_SET_DEFAULT_CONTAINER
            // writes; a missing or undecodable file is NTE_BAD_KEYSET.
            if (!internal::ReadOwnedFile(ToPath(CardFile(*ctx, ".default")), def) || !keys::DecodeName(def, name))
                return Fail(NTE_BAD_KEYSET);
            container = name;
        } else {
            container = UserName();
        }
    }

    // Delete, create and open decisions are made under the store lock, so an existence check and
    // the change that follows cannot interleave with another caller.
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    // Deletion returns no handle; *phProv stays 0.
    if (remove) {
        if (!store.Delete(container))
            return FALSE;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (makerDelete)
        return DeleteMakerKeys(store, container, makerDelete);
    if (create) {
        if (store.Exists(container))
            return Fail(NTE_EXISTS);
        // A capacity of 0 sets no limit on the number of containers.
        if (prov->cardBacked && prov->capacity && store.Count() >= prov->capacity)
            return Fail(SCARD_E_WRITE_TOO_MANY);
        // storecard may refuse a new container with its own nonzero status.
        if (DWORD full = storecard::CheckNewContainer(ctx->store))
            return Fail(full);
        if (!store.Create(container))
            return FALSE;
    } else {
        if (!store.Exists(container))
            return Fail(NTE_BAD_KEYSET);
        // There is no user interface in the layer: a key that needs one cannot
        // be used silently.
        if (ctx->silent && KeyNeedsUi(store, container))
            return Fail(NTE_SILENT_CONTEXT);
    }
    // The name is set only after every check passed.
    ctx->container = container;
    *phProv = AddHandle(g_provs, ctx);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    // Key and hash objects from this context keep it alive through their own shared_ptr.
    if (!RemoveHandle(g_provs, hProv))
        return Fail(NTE_BAD_UID);
    return TRUE;
}

// --- Provider parameters ----------------------------------------------------

namespace {

// Lengths in bits as PROV_ENUMALGS_EX reports them; the names are copied with their terminators.
struct AlgInfo {
    ALG_ID id;
    DWORD def, min, max;
    const char* name;
    const char* longName;
};

// The SHA-2 hashes come first, for AES and card providers only, followed by SHA-1, MD5 and the two
// RSA entries. A PROV_RSA_FULL software provider thus lists 4 algorithms, and a card lists 7. The
// RSA limits equal those CryptGenKey enforces.
std::vector<AlgInfo> Algorithms(const ProviderSettings& p)
{
    std::vector<AlgInfo> a;
    bool sha2 = p.type == PROV_RSA_AES || p.cardBacked;
    if (sha2) {
        a.push_back({CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"});
        a.push_back({CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"});
        a.push_back({CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"});
    }
    a.push_back({CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"});
    a.push_back({CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"});
    DWORD min = p.cardBacked ? 1024 : 512;
    DWORD max = p.cardBacked ? 4096 : 16384;
    a.push_back({CALG_RSA_SIGN, 2048, min, max, "RSA_SIGN", "RSA Signature"});
    a.push_back({CALG_RSA_KEYX, 2048, min, max, "RSA_KEYX", "RSA Key Exchange"});
    return a;
}

bool HashSupported(const ProviderSettings& p, ALG_ID alg)
{
    // MD4 is accepted by non-card providers although it is never enumerated.
    if (alg == CALG_MD4)
        return !p.cardBacked;
    // Only hash-class entries count, so the RSA algorithm ids are refused here.
    for (const auto& a : Algorithms(p))
        if (a.id == alg && (alg & ALG_CLASS_HASH) == ALG_CLASS_HASH)
            return true;
    return false;
}

void FillAlg(const AlgInfo& a, PROV_ENUMALGS_EX& out)
{
    std::memset(&out, 0, sizeof out);
    out.aiAlgid = a.id;
    out.dwDefaultLen = a.def;
    out.dwMinLen = a.min;
    out.dwMaxLen = a.max;
    // Lengths include the terminator, and the struct is zeroed first.
    out.dwNameLen = static_cast<DWORD>(std::strlen(a.name) + 1);
    std::memcpy(out.szName, a.name, out.dwNameLen);
    out.dwLongNameLen = static_cast<DWORD>(std::strlen(a.longName) + 1);
    std::memcpy(out.szLongName, a.longName, out.dwLongNameLen);
}

BOOL PutNarrow(const std::wstring& text, BYTE* pbData, DWORD* pdwDataLen)
{
    // Converted to the ANSI code page with its terminator counted.
    std::string s = ToMultiByte(text, CP_ACP);
    return PutData(s.c_str(), s.size() + 1, pbData, pdwDataLen);
}

// The maker's card keeps its roots and partners as <folder>/<id>.der.
std::filesystem::path CertFolder(const ProvCtx& c, bool roots)
{
    return ContainerStore(c.store).Dir() / (roots ? ".roots" : ".partners");
}

std::vector<DWORD> CertIds(const ProvCtx& c, bool roots)
{
    return storecard::CertIds(c.store, roots);
}

bool ReadCert(const ProvCtx& c, bool roots, DWORD id, Bytes& der)
{
    return storecard::ReadCert(c.store, roots, id, der);
}

BOOL StoreCert(const ProvCtx& c, bool roots, const Bytes& der)
{
    DWORD status = storecard::StoreCert(c.store, roots, der);
    return status ? Fail(status) : TRUE;
}

// Every certificate attached to any key in any container of the store; none when the context has
// no store.
std::vector<Bytes> CardCertificates(const ProvCtx& c)
{
    std::vector<Bytes> out;
    if (c.store.empty())
        return out;
    ContainerStore store(c.store);
    for (const auto& name : store.List()) {
        for (DWORD spec : store.KeySpecs(name)) {
            KeyMeta m;
            if (store.LoadMeta(name, spec, m) && !m.certificate.empty())
                out.push_back(m.certificate);
        }
    }
    return out;
}

BOOL OpenCertStore(const ProvCtx& c, bool roots, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!c.prov.supportsCertStore || c.store.empty())
        return Fail(NTE_BAD_TYPE);
    // The handle is pointer-sized on this platform.
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    // A size query answers the size of a store handle without opening a store.
    if (!pbData) {
        *pdwDataLen = sizeof(HCERTSTORE);
        return TRUE;
    }
    if (*pdwDataLen < sizeof(HCERTSTORE)) {
        *pdwDataLen = sizeof(HCERTSTORE);
        return Fail(ERROR_MORE_DATA);
    }
    // The result is a fresh in-memory store handle, copied bytewise into pbData. The roots store
    // holds the card's root certificates; the user store holds the certificates attached to its
    // keys.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store)
        return FALSE;
    std::vector<Bytes> certs;
    if (roots) {
        for (DWORD id : CertIds(c, true)) {
            Bytes der;
            if (ReadCert(c, true, id, der))
                certs.push_back(der);
        }
    } else {
        certs = CardCertificates(c);
    }
    for (const auto& der : certs)
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    std::memcpy(pbData, &store, sizeof store);
    *pdwDataLen = sizeof(HCERTSTORE);
    return TRUE;
}

// Prefers the number storecard reports, then the provider's configured number, and finally the
// reader name.
std::wstring CardNumber(const ProvCtx& c)
{
    std::wstring number = storecard::CardNumber(c.store);
    if (!number.empty())
        return number;
    return c.prov.cardNumber.empty() ? c.reader : c.prov.cardNumber;
}

BOOL GetMakerProvParam(ProvCtx& c, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen)
{
    if (c.store.empty())
        return Fail(SCARD_E_NO_SMARTCARD);
    switch (dwParam) {
    case PP_GETROOTIDS:
    case PP_GETPARTNERIDS: {
        // Each id becomes 4 bytes, its low byte and then three zeros; ids 1 and 5 give 01 00 00 00
        // 05 00 00 00.
        Bytes list;
        for (DWORD id : CertIds(c, dwParam == PP_GETROOTIDS)) {
            list.push_back(static_cast<BYTE>(id));
            list.insert(list.end(), 3, 0);
        }
        return PutData(list.data(), list.size(), pbData, pdwDataLen);
    }
    case PP_GETROOTCERT:
    case PP_GETPARTNERCERT: {
        bool roots = dwParam == PP_GETROOTCERT;
        if (!pdwDataLen)
            return Fail(ERROR_INVALID_PARAMETER);
        // The size query carries no id: it answers the largest certificate.
        std::size_t largest = 4;
        for (DWORD id : CertIds(c, roots)) {
            Bytes der;
            if (ReadCert(c, roots, id, der))
                largest = std::max(largest, der.size());
        }
        if (!pbData) {
            *pdwDataLen = static_cast<DWORD>(largest);
            return TRUE;
        }
        if (*pdwDataLen < 4)
            return Fail(NTE_BAD_DATA);
        // The buffer carries the id in and is then overwritten by the certificate, with
        // *pdwDataLen as its capacity.
        DWORD id = 0;
        std::memcpy(&id, pbData, 4);
        Bytes der;
        if (!ReadCert(c, roots, id, der))
            return Fail(NTE_NOT_FOUND);
        return PutData(der.data(), der.size(), pbData, pdwDataLen);
    }
    case PP_CARDNUMBER: {
        // UTF-8 with no terminator counted.
        std::string number = WideToUtf8(CardNumber(c));
        return PutData(number.data(), number.size(), pbData, pdwDataLen);
    }
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

}  // namespace

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGetProvParam", ctx->prov.name, ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptGetProvParam", ctx->prov.name))
        return Fail(fault);
    switch (dwParam) {
    case PP_NAME:
        return PutNarrow(ctx->prov.name, pbData, pdwDataLen);
    case PP_VERSION:
        return PutDword(ctx->prov.version, pbData, pdwDataLen);
    case PP_PROVTYPE:
        return PutDword(ctx->prov.type, pbData, pdwDataLen);
    // Verification and card-only contexts have no container to report.
    case PP_CONTAINER:
        if (ctx->container.empty())
            return Fail(NTE_BAD_KEYSET);
        return PutNarrow(ctx->container, pbData, pdwDataLen);
    case PP_ENUMCONTAINERS: {
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT))
            return Fail(NTE_BAD_FLAGS);
        // CRYPT_FIRST takes a fresh snapshot of the container list; flags of 0 continue like
        // CRYPT_NEXT.
        if (dwFlags & CRYPT_FIRST) {
            ctx->enumNames = ctx->store.empty() ? std::vector<std::wstring>{} : ContainerStore(ctx->store).List();
            ctx->enumIndex = 0;
        }
        if (ctx->enumIndex >= ctx->enumNames.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        std::string name = ToMultiByte(ctx->enumNames[ctx->enumIndex], CP_ACP);
        // A short buffer fails here, before the index moves, so the caller can retry with a larger
        // buffer.
        if (!PutData(name.c_str(), name.size() + 1, pbData, pdwDataLen))
            return FALSE;
        if (pbData)
            ++ctx->enumIndex;  // a size query does not advance
        return TRUE;
    }
    case PP_ENUMALGS_EX: {
        if (dwFlags & ~(CRYPT_FIRST | CRYPT_NEXT))
            return Fail(NTE_BAD_FLAGS);
        // The list is rebuilt on every call; it depends only on the provider settings, so the
        // index stays meaningful.
        auto algs = Algorithms(ctx->prov);
        if (dwFlags & CRYPT_FIRST)
            ctx->algIndex = 0;
        if (ctx->algIndex >= algs.size())
            return Fail(ERROR_NO_MORE_ITEMS);
        PROV_ENUMALGS_EX rec;
        FillAlg(algs[ctx->algIndex], rec);
        if (!PutData(&rec, sizeof rec, pbData, pdwDataLen))
            return FALSE;
        if (pbData)
            ++ctx->algIndex;
        return TRUE;
    }
    case PP_USER_CERTSTORE:
    case PP_ROOT_CERTSTORE:
        return OpenCertStore(*ctx, dwParam == PP_ROOT_CERTSTORE, pbData, pdwDataLen);
    case PP_SMARTCARD_GUID: {
        if (!ctx->prov.cardBacked)
            return Fail(NTE_BAD_TYPE);
        if (ctx->store.empty())
            return Fail(SCARD_E_NO_SMARTCARD);
        // The card number as text, so that it reads as one in the callers.
        std::string number = WideToUtf8(CardNumber(*ctx));
        return PutData(number.data(), number.size(), pbData, pdwDataLen);
    }
    default:
        // Any other parameter goes to the maker's own set when the provider is one.
        if (ctx->prov.maker)
            return GetMakerProvParam(*ctx, dwParam, pbData, pdwDataLen);
        return Fail(NTE_BAD_TYPE);
    }
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptSetProvParam", ctx->prov.name, ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptSetProvParam", ctx->prov.name))
        return Fail(fault);
    // Only maker providers take parameters, and all of them change the card's files under the
    // store lock.
    if (!ctx->prov.maker)
        return Fail(NTE_BAD_TYPE);
    if (ctx->store.empty())
        return Fail(SCARD_E_NO_SMARTCARD);
    ContainerStore store(ctx->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    switch (dwParam) {
    case PP_DELETEROOTCERT:
    case PP_DELETEPARTNERCERT: {
        if (!pbData)
            return Fail(NTE_BAD_DATA);
        // The first 4 bytes are the id; id 7 removes "7.der" from the roots or partners folder.
        DWORD id = 0;
        std::memcpy(&id, pbData, 4);
        auto path = CertFolder(*ctx, dwParam == PP_DELETEROOTCERT) / (std::to_string(id) + ".der");
        if (!RemoveFile(path))
            return Fail(NTE_NOT_FOUND);
        return TRUE;
    }
    case PP_IMPORTROOTCERT: {
        // For this parameter dwFlags carries the data length.
        if (!pbData || dwFlags == 0)
            return Fail(NTE_BAD_DATA);
        Bytes der;
        if (!storecard::FindRootInContainer(pbData, dwFlags, der))
            return Fail(NTE_BAD_DATA);
        return StoreCert(*ctx, true, der);
    }
    case PP_IMPORTPARTNERCERT: {
        if (!pbData)
            return Fail(NTE_BAD_DATA);
        const unsigned char* q = pbData;
        // The DER's own length says how many bytes belong to it.
        X509Ptr x(d2i_X509(nullptr, &q, 1 << 20));
        if (!x)
            return Fail(NTE_BAD_DATA);
        // d2i_X509 advanced q past the certificate, so [pbData, q) is exactly its DER.
        return StoreCert(*ctx, false, Bytes(pbData, q));
    }
    case PP_SET_DEFAULT_CONTAINER: {
        if (ctx->container.empty())
            return Fail(NTE_BAD_KEYSET);
        // Written atomically with mode 0600; CryptAcquireContextW reads it back when a card
        // context names no container.
        return WriteFileAtomic(ToPath(CardFile(*ctx, ".default")), keys::EncodeName(ctx->container), 0600) ? TRUE
                                                                                                           : FALSE;
    }
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

// --- Keys -------------------------------------------------------------------

namespace {

bool LoadPrivate(KeyObj& k)
{
    // Once loaded, the private key stays on the handle for its lifetime.
    if (k.key)
        return true;
    if (!k.persisted)
        return Fail(NTE_BAD_KEY);
    // A silent context refuses a key that would ask for a PIN or passphrase.
    if (k.ctx->silent && (k.meta.needsPin || k.meta.protection != keys::KEY_PROTECTION_NONE))
        return Fail(NTE_SILENT_CONTEXT);
    k.key = ContainerStore(k.ctx->store).LoadKey(k.ctx->container, k.meta.spec);
    return static_cast<bool>(k.key);
}

// Public uses (export of the public blob, key length, encryption, the
// certificate check) take the public half from the metadata, so a protected
// key asks for its passphrase only when the private key is used.
EVP_PKEY* PublicOf(KeyObj& k)
{
    // A loaded key (private, or an imported public one) serves directly; otherwise the metadata's
    // public half is decoded once and kept.
    if (k.key)
        return k.key.get();
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

ALG_ID KeyAlgId(const KeyMeta& m)
{
    // Every key spec other than AT_SIGNATURE reports the key-exchange algorithm.
    return m.spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
}

BOOL SaveMeta(KeyObj& k)
{
    // Writes the handle's whole metadata under the store lock.
    ContainerStore store(k.ctx->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    return store.SaveMeta(k.ctx->container, k.meta) ? TRUE : FALSE;
}

std::optional<DWORD> SpecFor(const ProvCtx& c, ALG_ID alg)
{
    // Both the key-spec numbers and the RSA algorithm ids are accepted; CALG_RSA_SIGN gives
    // AT_SIGNATURE.
    if (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX)
        return AT_KEYEXCHANGE;
    if (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN)
        return AT_SIGNATURE;
    if (c.prov.maker && IsMakerSpec(alg))
        return alg;
    return std::nullopt;
}

DWORD ProtectionOf(DWORD flags)
{
    // When both flags are set, the high protection wins.
    if (flags & CRYPT_FORCE_KEY_PROTECTION_HIGH)
        return keys::KEY_PROTECTION_HIGH;
    if (flags & CRYPT_USER_PROTECTED)
        return keys::KEY_PROTECTION_USER;
    return keys::KEY_PROTECTION_NONE;
}

// `generated`: made by the provider (else imported), which a card tells
// apart: only its own keys get a key-origin proof, and a full card answers
// each in its own way.
BOOL PersistNewKey(const std::shared_ptr<ProvCtx>& ctx, KeyMeta meta, EvpPkeyPtr key, bool generated, HCRYPTKEY* phKey)
{
    // The public DER goes into the metadata before anything is stored. With no container, the key
    // lives only in the handle, and persisted stays false.
    auto obj = std::make_shared<KeyObj>();
    obj->ctx = ctx;
    if (!keys::PublicKeyDer(key.get(), meta.publicKey))
        return FALSE;
    if (!ctx->container.empty()) {
        ContainerStore store(ctx->store);
        ContainerStore::Lock lock(store);
        if (!lock.held())
            return FALSE;
        // Decided under the lock, as NCryptFinalizeKey does: of two callers
        // generating into one container exactly one succeeds. (An import
        // replaces the key, as on the platform.)
        if (generated && store.HasKey(ctx->container, meta.spec))
            return Fail(NTE_EXISTS);
        if (DWORD status = storecard::AdmitNewKey(ctx->store, meta, key.get(), generated, ctx->prov.maker))
            return Fail(status == SCARD_E_WRITE_TOO_MANY && !generated ? NTE_FAIL : status);
        if (!store.StoreKey(ctx->container, meta, key.get()))
            return FALSE;
        obj->persisted = true;
        // Signing through this context later uses this key rather than whatever is in the files
        // then.
        RememberMadeKey(*ctx, meta.spec, key.get());
    }
    obj->meta = std::move(meta);
    obj->key = std::move(key);
    *phKey = AddHandle(g_keys, obj);
    return TRUE;
}

}  // namespace

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGenKey", ctx->prov.name, ctx->container, dwFlags, Algid);
    if (!phKey)
        return Fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (DWORD fault = testhooks::TakeFault("CryptGenKey", ctx->prov.name))
        return Fail(fault);
    auto spec = SpecFor(*ctx, Algid);
    if (!spec)
        return Fail(NTE_BAD_ALGID);
    const DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_FORCE_KEY_PROTECTION_HIGH;
    // Only the low 16 bits are flags; the high 16 bits carry the key length. (1024 << 16) |
    // CRYPT_EXPORTABLE asks for an exportable 1024-bit key.
    if (dwFlags & 0xFFFFu & ~known)
        return Fail(NTE_BAD_FLAGS);
    DWORD bits = HIWORD(dwFlags);
    if (bits == 0)
        bits = 2048;
    DWORD minBits = ctx->prov.cardBacked ? 1024 : 512;
    DWORD maxBits = ctx->prov.cardBacked ? 4096 : 16384;
    // The length must be a whole number of bytes within the provider's range: 1024–4096 for cards,
    // 512–16384 otherwise.
    if (bits < minBits || bits > maxBits || bits % 8)
        return Fail(NTE_BAD_FLAGS);
    if (ctx->silent && ProtectionOf(dwFlags) != keys::KEY_PROTECTION_NONE)
        return Fail(NTE_SILENT_CONTEXT);
    // An early check outside the lock; PersistNewKey checks again under it.
    if (!ctx->container.empty() && ContainerStore(ctx->store).HasKey(ctx->container, *spec))
        return Fail(NTE_EXISTS);

    KeyMeta meta;
    meta.spec = *spec;
    meta.algorithm = "RSA";
    // A signature key only signs; a key-exchange key signs and decrypts.
    meta.usage = *spec == AT_SIGNATURE ? keys::KEY_USAGE_SIGN : keys::KEY_USAGE_SIGN | keys::KEY_USAGE_DECRYPT;
    meta.exportable = dwFlags & CRYPT_EXPORTABLE;
    meta.protection = ProtectionOf(dwFlags);
    meta.needsPin = ctx->prov.cardBacked && ctx->prov.keysNeedPin;
    EvpPkeyPtr key = keys::GenerateRsa(bits);
    if (!key)
        return FALSE;
    return PersistNewKey(ctx, std::move(meta), std::move(key), true, phKey);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptGetUserKey", ctx->prov.name, ctx->container, 0, dwKeySpec);
    if (!phUserKey)
        return Fail(ERROR_INVALID_PARAMETER);
    *phUserKey = 0;
    if (ctx->container.empty())
        return Fail(NTE_NO_KEY);
    auto obj = std::make_shared<KeyObj>();
    obj->ctx = ctx;
    // Only the metadata is read here, and dwKeySpec is passed through as given. The private half
    // waits for a private operation.
    if (!ContainerStore(ctx->store).LoadMeta(ctx->container, dwKeySpec, obj->meta))
        return Fail(RefusedOr(NTE_NO_KEY));
    obj->persisted = true;
    *phUserKey = AddHandle(g_keys, obj);
    return TRUE;
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY* phKey)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptImportKey", ctx->prov.name, ctx->container, dwFlags, 0);
    if (!phKey || !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (DWORD fault = testhooks::TakeFault("CryptImportKey", ctx->prov.name))
        return Fail(fault);
    if (hPubKey)
        return Fail(NTE_BAD_KEY);  // wrapped blobs are not used by the callers
    const DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_FORCE_KEY_PROTECTION_HIGH;
    if (dwFlags & ~known)
        return Fail(NTE_BAD_FLAGS);
    ALG_ID alg = 0;
    bool priv = false;
    // ImportRsaBlob reports the blob's algorithm and whether it held a private key.
    EvpPkeyPtr key = keys::ImportRsaBlob(Bytes(pbData, pbData + dwDataLen), &alg, &priv);
    if (!key)
        return FALSE;
    // A public blob gives a handle only: nothing is stored, and it carries no usage or
    // exportability.
    if (!priv) {
        auto obj = std::make_shared<KeyObj>();
        obj->ctx = ctx;
        // Any algorithm other than CALG_RSA_SIGN becomes the exchange spec.
        obj->meta.spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
        obj->meta.algorithm = "RSA";
        obj->key = std::move(key);
        obj->publicOnly = true;
        *phKey = AddHandle(g_keys, obj);
        return TRUE;
    }
    if (alg != CALG_RSA_SIGN && alg != CALG_RSA_KEYX)
        return Fail(NTE_BAD_ALGID);
    if (ctx->silent && ProtectionOf(dwFlags) != keys::KEY_PROTECTION_NONE)
        return Fail(NTE_SILENT_CONTEXT);
    KeyMeta meta;
    meta.spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    meta.algorithm = "RSA";
    meta.usage = meta.spec == AT_SIGNATURE ? keys::KEY_USAGE_SIGN : keys::KEY_USAGE_SIGN | keys::KEY_USAGE_DECRYPT;
    meta.exportable = dwFlags & CRYPT_EXPORTABLE;
    meta.protection = ProtectionOf(dwFlags);
    meta.needsPin = ctx->prov.cardBacked && ctx->prov.keysNeedPin;
    // Passed as not generated, so an existing key of that spec is replaced instead of refused.
    return PersistNewKey(ctx, std::move(meta), std::move(key), false, phKey);
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptExportKey", k->ctx->prov.name, k->ctx->container, dwFlags, dwBlobType);
    if (hExpKey || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    bool priv = dwBlobType == PRIVATEKEYBLOB;
    if (!priv && dwBlobType != PUBLICKEYBLOB)
        return Fail(NTE_BAD_TYPE);
    // Private export needs a key that holds a private half and was marked exportable when made.
    if (priv && (k->publicOnly || !k->meta.exportable))
        return Fail(NTE_BAD_KEY_STATE);
    EVP_PKEY* source = nullptr;
    if (priv) {
        // May read the key file and ask for its passphrase; the public blob never does.
        if (!LoadPrivate(*k))
            return FALSE;
        source = k->key.get();
    } else if (!(source = PublicOf(*k))) {
        return FALSE;
    }
    Bytes blob;
    if (!keys::ExportRsaBlob(source, priv, KeyAlgId(k->meta), blob))
        return FALSE;
    BOOL ok = PutData(blob.data(), blob.size(), pbData, pdwDataLen);
    // The blob may hold the private key, so it is wiped once copied out.
    OPENSSL_cleanse(blob.data(), blob.size());
    return ok;
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptDuplicateKey", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (pdwReserved || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!phKey)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD fault = testhooks::TakeFault("CryptDuplicateKey", k->ctx->prov.name))
        return Fail(fault);
    // A provider setting can make this call unimplemented.
    if (!k->ctx->prov.duplicateKeyImplemented)
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    auto copy = std::make_shared<KeyObj>();
    copy->ctx = k->ctx;
    copy->meta = k->meta;
    copy->persisted = k->persisted;
    copy->publicOnly = k->publicOnly;
    // The copy shares the same EVP_PKEY by reference; pub is not copied and is decoded again when
    // needed.
    if (k->key) {
        EVP_PKEY_up_ref(k->key.get());
        copy->key.reset(k->key.get());
    }
    *phKey = AddHandle(g_keys, copy);
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    if (!RemoveHandle(g_keys, hKey))
        return Fail(NTE_BAD_KEY);
    return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptGetKeyParam", k->ctx->prov.name, k->ctx->container, dwFlags, dwParam);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("CryptGetKeyParam", k->ctx->prov.name))
        return Fail(fault);
    bool maker = k->ctx->prov.maker;
    // What the card holds beside the key is read from the card each time:
    // another provider or the card module may have changed it.
    if (k->persisted && k->ctx->prov.cardBacked &&
        (dwParam == KP_CERTIFICATE || dwParam == KP_PROOF || dwParam == KP_REQUEST)) {
        KeyMeta now;
        // If the card's metadata cannot be read, the handle's copy is used.
        if (ContainerStore(k->ctx->store).LoadMeta(k->ctx->container, k->meta.spec, now))
            k->meta = std::move(now);
    }
    switch (dwParam) {
    case KP_ALGID:
        return PutDword(KeyAlgId(k->meta), pbData, pdwDataLen);
    case KP_KEYLEN:
    case KP_BLOCKLEN:
        if (!PublicOf(*k))
            return FALSE;
        // KP_KEYLEN and KP_BLOCKLEN both answer the key's size in bits.
        return PutDword(keys::KeyBits(PublicOf(*k)), pbData, pdwDataLen);
    case KP_PERMISSIONS:
        return PutDword(k->meta.exportable ? CRYPT_EXPORT : 0, pbData, pdwDataLen);
    case KP_CERTIFICATE:
        if (k->meta.certificate.empty())
            return Fail(SCARD_E_FILE_NOT_FOUND);
        return PutData(k->meta.certificate.data(), k->meta.certificate.size(), pbData, pdwDataLen);
    case KP_PROOF:
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        if (k->meta.proof.empty())
            return Fail(NTE_NOT_FOUND);
        return PutData(k->meta.proof.data(), k->meta.proof.size(), pbData, pdwDataLen);
    case KP_REQUEST: {
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        if (k->meta.request.empty())
            return Fail(NTE_NOT_FOUND);
        // The card keeps the raw request; PackRequest wraps it into the blob this parameter
        // returns.
        Bytes blob = storecard::PackRequest(k->meta.request);
        return PutData(blob.data(), blob.size(), pbData, pdwDataLen);
    }
    case KP_KEYSPEC_CODE:
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        return PutDword(k->meta.spec, pbData, pdwDataLen);
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

namespace {

// Changes the key's metadata as the card holds it now (another provider may
// have written it since this handle read it), after the card's own check,
// all under the store's lock; the check's status (card full, missing root)
// fails the call as `map(status)`.
template <class Change, class Check, class MapStatus>
BOOL UpdateMeta(KeyObj& k, Change change, Check check, MapStatus map)
{
    ContainerStore store(k.ctx->store);
    ContainerStore::Lock lock(store);
    if (!lock.held())
        return FALSE;
    KeyMeta now;
    // With no metadata stored, the handle's own copy is the base that gets changed.
    if (!store.LoadMeta(k.ctx->container, k.meta.spec, now))
        now = k.meta;
    if (DWORD status = check(now))
        return Fail(map(status));
    change(now);
    if (!store.SaveMeta(k.ctx->container, now))
        return FALSE;
    // The handle adopts what was saved, including changes another provider made.
    k.meta = std::move(now);
    return TRUE;
}

DWORD CardFullAsFail(DWORD status)
{
    return status == SCARD_E_WRITE_TOO_MANY ? NTE_FAIL : status;
}

}  // namespace

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptSetKeyParam", k->ctx->prov.name, k->ctx->container, dwFlags, dwParam);
    if (DWORD fault = testhooks::TakeFault("CryptSetKeyParam", k->ctx->prov.name))
        return Fail(fault);
    // Keys that live only in a handle have nothing to update.
    if (!k->persisted)
        return Fail(NTE_BAD_KEY);
    bool maker = k->ctx->prov.maker;
    switch (dwParam) {
    case KP_CERTIFICATE: {
        if (!pbData) {
            // Only the maker's card deletes a certificate this way.
            if (!maker)
                return Fail(NTE_BAD_DATA);
            // Unlike the other writes, this one saves the handle's metadata as it stands.
            k->meta.certificate.clear();
            return SaveMeta(*k);
        }
        const unsigned char* q = pbData;
        X509Ptr cert(d2i_X509(nullptr, &q, 1 << 20));
        if (!cert)
            return Fail(NTE_BAD_DATA);
        EVP_PKEY* pub = PublicOf(*k);
        if (!pub)
            return FALSE;
        // A certificate of another key would make the container lie about its key.
        if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub) != 1)
            return Fail(NTE_BAD_PUBLIC_KEY);
        // The DER's own length, taken from how far d2i_X509 advanced.
        std::size_t size = static_cast<std::size_t>(q - pbData);
        const std::string& store = k->ctx->store;
        // The maker's card takes a certificate only below one of its roots;
        // the store card does so through every provider.
        if (maker && !storecard::IsStoreCard(store) && !storecard::IssuedByCardRoot(store, cert.get()))
            return Fail(NTE_NOT_FOUND);
        // The check receives the new and the current certificate's sizes. ERROR_NOT_FOUND becomes
        // NTE_NOT_FOUND, and a full card becomes NTE_FAIL.
        return UpdateMeta(
            *k, [&](KeyMeta& m) { m.certificate.assign(pbData, q); },
            [&](const KeyMeta& m) { return storecard::AdmitCertificate(store, cert.get(), size, m.certificate.size()); },
            [](DWORD status) { return status == ERROR_NOT_FOUND ? NTE_NOT_FOUND : CardFullAsFail(status); });
    }
    case KP_REQUEST: {
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        // The card keeps the request itself; the blob is how this parameter carries it.
        Bytes request;
        // The request is unpacked with a size cap of 1 << 20 bytes before anything is written.
        if (!storecard::UnpackRequest(pbData, 1u << 20, request))
            return Fail(NTE_BAD_DATA);
        return UpdateMeta(
            *k, [&](KeyMeta& m) { m.request = request; },
            [&](const KeyMeta& m) { return storecard::CheckRoom(k->ctx->store, request.size(), m.request.size()); },
            CardFullAsFail);
    }
    case KP_PROOF:
        // Written by the card when it makes the key (tests set it here).
        if (!maker)
            return Fail(NTE_BAD_TYPE);
        if (!pbData || dwFlags == 0)
            return Fail(NTE_BAD_DATA);
        // dwFlags carries the proof's length.
        k->meta.proof.assign(pbData, pbData + dwFlags);
        return SaveMeta(*k);
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

// --- Hashes -----------------------------------------------------------------

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    auto ctx = FindHandle(g_provs, hProv);
    if (!ctx)
        return Fail(NTE_BAD_UID);
    testhooks::Record("CryptCreateHash", ctx->prov.name, ctx->container, dwFlags, Algid);
    if (!phHash)
        return Fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    // Keyed hashes are not supported.
    if (hKey || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!HashSupported(ctx->prov, Algid))
        return Fail(NTE_BAD_ALGID);
    if (Algid == CALG_MD4) {
        // MD4 lives in OpenSSL 3's legacy provider, which the program loads
        // beside the default one anyway. Kept for the process and unloaded at
        // its end: the holders are made after OpenSSL's own exit handler is
        // registered, so they go before OpenSSL's clean-up does.
        static std::once_flag once;
        std::call_once(once, [] {
            static const internal::ProviderPtr defaults(OSSL_PROVIDER_load(nullptr, "default"));
            static const internal::ProviderPtr legacy(OSSL_PROVIDER_load(nullptr, "legacy"));
        });
    }
    auto h = std::make_shared<HashObj>();
    h->ctx = ctx;
    h->alg = Algid;
    // DigestForAlgId maps the algorithm id to its OpenSSL digest; a null digest or a failed init
    // is NTE_BAD_ALGID.
    h->md = keys::DigestForAlgId(Algid);
    h->mdctx.reset(EVP_MD_CTX_new());
    if (!h->md || !h->mdctx || EVP_DigestInit_ex(h->mdctx.get(), h->md, nullptr) != 1)
        return Fail(NTE_BAD_ALGID);
    *phHash = AddHandle(g_hashes, h);
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
{
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (h->finished)
        return Fail(NTE_BAD_HASH_STATE);
    // Zero bytes with a null pointer is allowed and hashes nothing.
    if (dwDataLen && !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (EVP_DigestUpdate(h->mdctx.get(), pbData, dwDataLen) != 1)
        return Fail(NTE_FAIL);
    return TRUE;
}

namespace {

bool FinishHash(HashObj& h)
{
    // Finalizing happens once; later calls return the same value.
    if (h.finished)
        return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(h.mdctx.get(), out, &len) != 1)
        return Fail(NTE_FAIL);
    h.value.assign(out, out + len);
    h.finished = true;
    return true;
}

}  // namespace

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
    case HP_ALGID:
        return PutDword(h->alg, pbData, pdwDataLen);
    case HP_HASHSIZE:
        return PutDword(static_cast<DWORD>(EVP_MD_size(h->md)), pbData, pdwDataLen);
    case HP_HASHVAL:
        // The size query is answered without finalizing, so hashing can continue after it.
        if (!pbData)
            return PutData(nullptr, static_cast<std::size_t>(EVP_MD_size(h->md)), nullptr, pdwDataLen);
        // Reading the value finalizes the hash; further CryptHashData calls fail.
        if (!FinishHash(*h))
            return FALSE;
        return PutData(h->value.data(), h->value.size(), pbData, pdwDataLen);
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (dwParam != HP_HASHVAL)
        return Fail(NTE_BAD_TYPE);
    if (!pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    // A value set from outside: the object now stands for that digest.
    h->value.assign(pbData, pbData + EVP_MD_size(h->md));
    h->finished = true;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    if (!RemoveHandle(g_hashes, hHash))
        return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen)
{
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    testhooks::Record("CryptSignHashW", h->ctx->prov.name, h->ctx->container, dwFlags, dwKeySpec);
    if (szDescription || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pdwSigLen)
        return Fail(ERROR_INVALID_PARAMETER);
    ProvCtx& ctx = *h->ctx;
    // Verification and card-only contexts have no key to sign with.
    if (ctx.container.empty())
        return Fail(NTE_BAD_KEYSET);
    std::shared_ptr<LoadedKey> loaded = LoadedKeyOf(ctx, dwKeySpec);
    if (!loaded)
        return Fail(RefusedOr(NTE_NO_KEY));
    // The usage comes from the metadata as last read from the files, not from the key this context
    // made.
    if (!(loaded->meta.usage & keys::KEY_USAGE_SIGN))
        return Fail(NTE_PERM);
    // A key that asks the user (passphrase, PIN) still asks for each
    // signature; the signature is then made with the key this context made.
    EvpPkeyPtr made = MadeKey(ctx, dwKeySpec);
    EvpPkeyPtr key;
    if (made && !AsksUser(loaded->meta))
        key = std::move(made);
    // The size comes from the public half: asking the length must not ask a
    // protected key's password (the signature itself asks it once).
    EVP_PKEY* pub = key ? key.get() : PublicOf(*loaded);
    // Metadata with no public half forces the private key to load, which may ask the user, just to
    // learn the size.
    if (!pub) {
        if (!PrivateOf(ctx, *loaded, key))
            return FALSE;
        pub = key.get();
    }
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
    if (!pbSignature) {
        *pdwSigLen = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pdwSigLen < size) {
        *pdwSigLen = static_cast<DWORD>(size);
        return Fail(ERROR_MORE_DATA);
    }
    // The private key is loaded only after the size checks, so a size query of a protected key
    // asks nothing.
    if (!key && !PrivateOf(ctx, *loaded, key))
        return FALSE;
    // Signing finalizes the hash; it cannot take more data afterwards.
    if (!FinishHash(*h))
        return FALSE;
    if (made)
        key = std::move(made);
    Bytes sig;
    if (!keys::RsaSignDigest(key.get(), h->md, false, h->value, sig))
        return FALSE;
    // OpenSSL gives the signature big-endian; CryptoAPI expects it little-endian, so the bytes are
    // reversed.
    keys::Reverse(sig);
    return PutData(sig.data(), sig.size(), pbSignature, pdwSigLen);
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags)
{
    auto h = FindHandle(g_hashes, hHash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    auto k = FindHandle(g_keys, hPubKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    if (szDescription || dwFlags)
        return Fail(NTE_BAD_FLAGS);
    if (!pbSignature)
        return Fail(ERROR_INVALID_PARAMETER);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub || !FinishHash(*h))
        return FALSE;
    Bytes sig(pbSignature, pbSignature + dwSigLen);
    // Reversed back from CryptoAPI's little-endian order before OpenSSL checks it.
    keys::Reverse(sig);
    return keys::RsaVerifyDigest(pub, h->md, false, h->value, sig) ? TRUE : FALSE;
}

// --- Encryption -------------------------------------------------------------

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptEncrypt", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (hHash || !Final || (dwFlags & ~CRYPT_OAEP))
        return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    EVP_PKEY* pub = PublicOf(*k);
    if (!pub)
        return FALSE;
    // OAEP padding uses SHA-1; without the flag, PKCS#1 v1.5 padding is used.
    const EVP_MD* oaep = (dwFlags & CRYPT_OAEP) ? EVP_sha1() : nullptr;
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_size(pub));
    // The plaintext length is checked before the size query, so an over-long input fails even when
    // only the size is asked.
    if (*pdwDataLen > keys::RsaMaxPlain(pub, oaep))
        return Fail(NTE_BAD_LEN);
    if (!pbData) {
        *pdwDataLen = static_cast<DWORD>(size);
        return TRUE;
    }
    // The buffer must hold a whole modulus, 256 bytes for a 2048-bit key, even though the
    // plaintext is shorter. The ciphertext replaces the plaintext in place.
    if (dwBufLen < size) {
        *pdwDataLen = static_cast<DWORD>(size);
        return Fail(ERROR_MORE_DATA);
    }
    Bytes cipher;
    if (!keys::RsaEncrypt(pub, oaep, Bytes(pbData, pbData + *pdwDataLen), cipher))
        return FALSE;
    keys::Reverse(cipher);
    std::memcpy(pbData, cipher.data(), cipher.size());
    *pdwDataLen = static_cast<DWORD>(cipher.size());
    return TRUE;
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen)
{
    auto k = FindHandle(g_keys, hKey);
    if (!k)
        return Fail(NTE_BAD_KEY);
    testhooks::Record("CryptDecrypt", k->ctx->prov.name, k->ctx->container, dwFlags, 0);
    if (hHash || !Final || (dwFlags & ~CRYPT_OAEP))
        return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen || !pbData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (k->publicOnly)
        return Fail(NTE_BAD_KEY);
    // Stored signature keys carry no decrypt usage and are refused. Keys that live only in a
    // handle skip this check.
    if (k->persisted && !(k->meta.usage & keys::KEY_USAGE_DECRYPT))
        return Fail(NTE_PERM);
    if (!LoadPrivate(*k))
        return FALSE;
    const EVP_MD* oaep = (dwFlags & CRYPT_OAEP) ? EVP_sha1() : nullptr;
    // The ciphertext arrives little-endian and is reversed for OpenSSL; the plaintext is written
    // over it in the same buffer.
    Bytes cipher(pbData, pbData + *pdwDataLen);
    keys::Reverse(cipher);
    Bytes plain;
    if (!keys::RsaDecrypt(k->key.get(), oaep, cipher, plain))
        return FALSE;
    std::memcpy(pbData, plain.data(), plain.size());
    // The intermediate plaintext copy is wiped once written out.
    OPENSSL_cleanse(plain.data(), plain.size());
    *pdwDataLen = static_cast<DWORD>(plain.size());
    return TRUE;
}

}  // namespace win
