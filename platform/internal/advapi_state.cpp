/*
 * Keeps the state the CryptoAPI provider functions share. A context caches each key spec's loaded
 * metadata in `loaded`, checked again against the key folder's change count, the platform root and
 * the files' stamp. The public half is built lazily, and the private half is cached only for keys
 * that ask nobody. Keys a context made are held in `made` with serials from one process-wide
 * counter, and one RSA sign set-up may be kept for reuse. ctx.madeMutex guards both maps, each
 * LoadedKey's mutex guards its halves, and signMutex guards the sign set-up. PutData gives the
 * two-call size protocol of the byte outputs.
 */
#include "platform/internal/advapi_state.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/storecard.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_root.h"

namespace win::advapi {

// Always FALSE, for BOOL entry points that report through the last error.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// A file or folder refused as not plainly the user's stays a refusal.
DWORD RefusedOr(DWORD code)
{
    // Keeps the ERROR_ACCESS_DENIED a refused open left behind; any other last error is replaced
    // by `code`.
    return GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : code;
}

std::mutex g_resolverMutex;
CardStoreResolver g_resolver;

// The resolver runs while its mutex is held, so it cannot be replaced during the call. Without a
// resolver, the reader's store card is used, or else "card-" plus the encoded reader name.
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

EvpPkeyPtr Shared(EVP_PKEY* key)
{
    // Takes a reference so the returned owner and the original holder each free their own. Null
    // gives an empty owner.
    if (key)
        EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

namespace {

std::uint64_t NextKeySerial()
{
    static std::atomic<std::uint64_t> last{0};
    // Relaxed ordering is enough because only uniqueness matters. The first serial is 1, so 0
    // never names a key.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

bool AsksUser(const KeyMeta& m)
{
    return m.needsPin || m.protection != keys::KEY_PROTECTION_NONE;
}

// The key of `spec` as the context last read it, read again when its files
// changed (or cannot be stamped); null with the store's error when the
// metadata cannot be read.
std::shared_ptr<LoadedKey> LoadedKeyOf(ProvCtx& ctx, DWORD spec)
{
    const std::uint64_t changes = keys::KeyFolderChanges();
    std::filesystem::path root = PlatformRoot();
    {
        std::lock_guard<std::mutex> lock(ctx.madeMutex);
        auto it = ctx.loaded.find(spec);
        // A hit needs all three: the folder is watched, the change count is unchanged, and the
        // root is unchanged. Otherwise the files are stamped again.
        if (it != ctx.loaded.end() && it->second->watched && it->second->changes == changes && it->second->root == root)
            return it->second;
    }
    ContainerStore store(ctx.store);
    // Watched before the stamp: a change after it is reported.
    const bool watched = store.WatchKey(ctx.container);
    keys::KeyFilesStamp stamp;
    const bool stamped = store.StampKey(ctx.container, spec, stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(ctx.madeMutex);
        auto it = ctx.loaded.find(spec);
        // An equal stamp keeps the entry and its cached halves, refreshing only the watch data.
        if (it != ctx.loaded.end() && it->second->stamp == stamp) {
            LoadedKey& kept = *it->second;
            kept.watched = watched;
            kept.changes = changes;
            kept.root = std::move(root);
            return it->second;
        }
    }
    auto fresh = std::make_shared<LoadedKey>();
    // Each fresh read gets a new serial, so users can tell that the key object changed.
    fresh->serial = NextKeySerial();
    fresh->stamp = stamp;
    fresh->watched = watched;
    fresh->changes = changes;
    fresh->root = std::move(root);
    const bool read = store.LoadMeta(ctx.container, spec, fresh->meta);
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    // A key read but not stamped is returned uncached, so the next call reads it again. A failed
    // read drops any entry and answers null.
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
    std::lock_guard<std::mutex> lock(k.mutex);
    // Built once per LoadedKey under its mutex; PublicKeyFromMeta's null is kept, so a key with no
    // public half gives null.
    if (!k.pub)
        k.pub = keys::PublicKeyFromMeta(k.meta);
    return k.pub.get();
}

// The private half: kept from the last use for a key that asks nobody, read
// from its file (asking the user) otherwise.
bool PrivateOf(const ProvCtx& ctx, LoadedKey& k, EvpPkeyPtr& out, bool* replaced)
{
    if (replaced != nullptr)
        *replaced = false;
    const bool asks = AsksUser(k.meta);
    // A silent context refuses a key that asks the user before any cached private half is looked
    // at.
    if (ctx.silent && asks)
        return Fail(NTE_SILENT_CONTEXT);
    // Only keys that ask nobody are served from the cache; others read their file each time, so
    // the user is asked on each use.
    if (!asks) {
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.priv) {
            out = Shared(k.priv.get());
            return true;
        }
    }
    KeyMeta read;
    out = ContainerStore(ctx.store).LoadKey(ctx.container, k.meta.spec, &read);
    if (!out)
        return false;
    // Replaced after `k` was read: not the key `k` reports.
    if (read.publicKey != k.meta.publicKey) {
        out.reset();
        if (replaced != nullptr)
            *replaced = true;
        return Fail(NTE_BAD_KEY);
    }
    if (!asks) {
        std::lock_guard<std::mutex> lock(k.mutex);
        // Cached only after the public halves matched, so the cache never holds a replaced key.
        k.priv = Shared(out.get());
    }
    return true;
}

MadeEntry MadeKeyEntry(DWORD spec, EVP_PKEY* key)
{
    std::map<DWORD, ProvCtx::Made> one;
    one.emplace(spec, ProvCtx::Made{Shared(key), NextKeySerial()});
    // The map node is made here, outside any lock, so RememberMadeKey can insert it under the
    // lock.
    return one.extract(spec);
}

void RememberMadeKey(ProvCtx& ctx, MadeEntry entry)
{
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    auto it = ctx.made.find(entry.key());
    // An existing spec keeps its node and takes the new key and serial.
    if (it != ctx.made.end())
        it->second = std::move(entry.mapped());
    else
        ctx.made.insert(std::move(entry));
}

EvpPkeyPtr MadeKey(ProvCtx& ctx, DWORD spec, std::uint64_t* serial)
{
    std::lock_guard<std::mutex> lock(ctx.madeMutex);
    auto it = ctx.made.find(spec);
    if (it == ctx.made.end())
        return nullptr;
    if (serial)
        *serial = it->second.serial;
    // The serial tells the caller which made key it holds if the spec is made again.
    return Shared(it->second.key.get());
}

internal::EvpPkeyCtxPtr TakeSignContext(ProvCtx& ctx, EVP_PKEY* key, const EVP_MD* md)
{
    {
        std::lock_guard<std::mutex> lock(ctx.signMutex);
        // The kept set-up holds its key, so an equal address is that key.
        if (ctx.signCtx && ctx.signKey == key && ctx.signMd == md)
            return std::move(ctx.signCtx);
    }
    // A kept set-up is moved out, so two callers never share one; KeepSignContext hands it back.
    return keys::RsaSignContext(key, md, false);
}

void KeepSignContext(ProvCtx& ctx, EVP_PKEY* key, const EVP_MD* md, internal::EvpPkeyCtxPtr sign)
{
    std::lock_guard<std::mutex> lock(ctx.signMutex);
    // Replaces any kept set-up: only the last one given back is kept.
    ctx.signCtx = std::move(sign);
    ctx.signKey = key;
    ctx.signMd = md;
}
std::mutex g_handleMutex;
std::map<ULONG_PTR, std::shared_ptr<ProvCtx>> g_provs;
std::map<ULONG_PTR, std::shared_ptr<KeyObj>> g_keys;
std::map<ULONG_PTR, std::shared_ptr<HashObj>> g_hashes;

// The size needed is always written first. A null buffer is a size query answering TRUE, and a
// short buffer fails with ERROR_MORE_DATA. For example, 8 bytes into a 4-byte buffer leaves
// *pdwDataLen at 8.
BOOL PutData(const void* data, std::size_t size, BYTE* pbData, DWORD* pdwDataLen)
{
    if (!pdwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD have = *pdwDataLen;
    *pdwDataLen = static_cast<DWORD>(size);
    if (!pbData)
        return TRUE;
    if (have < size)
        return Fail(ERROR_MORE_DATA);
    if (size)
        std::memcpy(pbData, data, size);
    return TRUE;
}

BOOL PutDword(DWORD v, BYTE* pbData, DWORD* pdwDataLen)
{
    return PutData(&v, sizeof v, pbData, pdwDataLen);
}
std::wstring CardFile(const ProvCtx& c, const char* name)
{
    return FromPath(ContainerStore(c.store).Dir() / name);
}
}  // namespace win::advapi

namespace win {

void SetCardStoreResolver(CardStoreResolver resolver)
{
    std::lock_guard<std::mutex> lock(advapi::g_resolverMutex);
    advapi::g_resolver = std::move(resolver);
}

std::string CardStoreForReader(const std::wstring& reader)
{
    // Held so entry points reached through the resolver or the store-card lookup let exceptions go
    // on instead of answering a status.
    const guard::InLayer inLayer;
    return advapi::CardStoreFor(reader);
}

}  // namespace win
