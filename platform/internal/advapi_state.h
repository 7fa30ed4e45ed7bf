// The CryptoAPI layer's shared state: contexts, keys and hashes behind
// their handles, the keys a context read, and the small helpers every part
// of the layer (advapi_context, advapi_key, advapi_hash) uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/Owners.h"
#include "platform/win_advapi32.h"
#include "platform/win_keystore.h"
#include "platform/win_testhooks.h"

namespace win::advapi {

using keys::Bytes;
using keys::ContainerStore;
using keys::EvpPkeyPtr;
using keys::KeyMeta;
using testhooks::ProviderSettings;

inline constexpr char kSoftwareStore[] = "capi";

BOOL Fail(DWORD code);
// A file or folder refused as not plainly the user's stays a refusal.
DWORD RefusedOr(DWORD code);
std::string CardStoreFor(const std::wstring& reader);

struct LoadedKey;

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
    struct Made {
        EvpPkeyPtr key;
        std::uint64_t serial = 0;  // see LoadedKey::serial
    };
    std::map<DWORD, Made> made;
    // What this context read of its container's keys, by spec (guarded by
    // madeMutex): a signature reads the files again only when they changed.
    std::map<DWORD, std::shared_ptr<LoadedKey>> loaded;
    // The last signature's OpenSSL set-up for a key that asks nobody, kept
    // for the next one with the same key and digest (guarded by signMutex).
    // A signature takes it out while it signs, so a second thread signing
    // at the same time builds its own.
    std::mutex signMutex;
    internal::EvpPkeyCtxPtr signCtx;
    const EVP_PKEY* signKey = nullptr;
    const EVP_MD* signMd = nullptr;
};

// A key as read from its files, with their stamp then. The public half is
// decoded once; the private half is kept only for a key that asks nobody:
// a protected key asks its passphrase at each use.
struct LoadedKey {
    keys::KeyFilesStamp stamp;
    // Under the process's folder watch since the stamp, taken at this count
    // of changes and under this platform root (guarded by madeMutex): while
    // all three hold, the files are as stamped without looking at them.
    bool watched = false;
    std::uint64_t changes = 0;
    std::filesystem::path root;
    KeyMeta meta;
    // Unique in the process: a key read again gets a new one, so whoever
    // kept something of a key can tell it is still the key that signs.
    std::uint64_t serial = 0;
    std::mutex mutex;  // guards pub and priv
    EvpPkeyPtr pub;
    EvpPkeyPtr priv;
};
// A second owner of the same key.
EvpPkeyPtr Shared(EVP_PKEY* key);
bool AsksUser(const KeyMeta& m);
// The key of `spec` as the context last read it, read again when its files
// changed (or cannot be stamped); null with the store's error when the
// metadata cannot be read.
std::shared_ptr<LoadedKey> LoadedKeyOf(ProvCtx& ctx, DWORD spec);
// The public half from the metadata (NTE_BAD_KEY when it holds none).
EVP_PKEY* PublicOf(LoadedKey& k);
// The private half: kept from the last use for a key that asks nobody, read
// from its file (asking the user) otherwise. A key file the store refuses
// fails with its error; one replaced since `k` was read fails with
// NTE_BAD_KEY and `replaced` set (read `k` again).
bool PrivateOf(const ProvCtx& ctx, LoadedKey& k, EvpPkeyPtr& out, bool* replaced = nullptr);
// What the context remembers of a key it made or imported, made before the
// key is written: once it is, remembering needs no memory, so a call never
// answers a failure for a key it did store.
using MadeEntry = std::map<DWORD, ProvCtx::Made>::node_type;
MadeEntry MadeKeyEntry(DWORD spec, EVP_PKEY* key);
void RememberMadeKey(ProvCtx& ctx, MadeEntry entry);
// The key this context made for `spec` (null when none), and its serial.
EvpPkeyPtr MadeKey(ProvCtx& ctx, DWORD spec, std::uint64_t* serial = nullptr);
// A signature's OpenSSL set-up for `key` and `md`: the kept one when it
// fits, else a new one (null with the signature's error). Keep hands it
// back for the next signature.
internal::EvpPkeyCtxPtr TakeSignContext(ProvCtx& ctx, EVP_PKEY* key, const EVP_MD* md);
void KeepSignContext(ProvCtx& ctx, EVP_PKEY* key, const EVP_MD* md, internal::EvpPkeyCtxPtr sign);

struct KeyObj {
    std::shared_ptr<ProvCtx> ctx;
    KeyMeta meta;
    bool persisted = false;  // lives in a container (else ephemeral or public)
    EvpPkeyPtr key;          // loaded on first private use for persisted keys
    EvpPkeyPtr pub;          // the public half from the metadata
    bool publicOnly = false;
};

struct HashObj {
    std::shared_ptr<ProvCtx> ctx;
    ALG_ID alg = 0;
    const EVP_MD* md = nullptr;
    internal::EvpMdCtxPtr mdctx;
    Bytes value;
    bool finished = false;
};
// Handles are the objects' addresses, checked against these tables.
extern std::mutex g_handleMutex;
extern std::map<ULONG_PTR, std::shared_ptr<ProvCtx>> g_provs;
extern std::map<ULONG_PTR, std::shared_ptr<KeyObj>> g_keys;
extern std::map<ULONG_PTR, std::shared_ptr<HashObj>> g_hashes;

template <class T>
ULONG_PTR AddHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, std::shared_ptr<T> obj)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto h = reinterpret_cast<ULONG_PTR>(obj.get());
    table[h] = std::move(obj);
    return h;
}

// A handle's table entry made ahead, for a call that hands the handle out
// after it changed something on disk: adding the entry then needs no memory.
template <class T>
using HandleEntry = typename std::map<ULONG_PTR, std::shared_ptr<T>>::node_type;

template <class T>
HandleEntry<T> MakeHandleEntry(std::shared_ptr<T> obj)
{
    std::map<ULONG_PTR, std::shared_ptr<T>> one;
    const auto h = reinterpret_cast<ULONG_PTR>(obj.get());
    one.emplace(h, std::move(obj));
    return one.extract(h);
}

// A live object's address is in no table yet: the entry goes in.
template <class T>
ULONG_PTR AddHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, HandleEntry<T> entry)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    const ULONG_PTR h = entry.key();
    table.insert(std::move(entry));
    return h;
}

template <class T>
std::shared_ptr<T> FindHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = table.find(h);
    return it == table.end() ? nullptr : it->second;
}

template <class T>
bool RemoveHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR h)
{
    std::lock_guard<std::mutex> lock(g_handleMutex);
    return table.erase(h) > 0;
}

// Copies a result under the Windows size rules: null buffer asks the size;
// a short buffer gives ERROR_MORE_DATA with the size needed.
BOOL PutData(const void* data, std::size_t size, BYTE* pbData, DWORD* pdwDataLen);
BOOL PutDword(DWORD v, BYTE* pbData, DWORD* pdwDataLen);
std::wstring CardFile(const ProvCtx& c, const char* name);

// The hash algorithms a provider offers (advapi_context.cpp).
bool HashSupported(const ProviderSettings& p, ALG_ID alg);

// A key handle's halves (advapi_key.cpp): the private one loaded on first
// private use; public uses take the metadata's, so a protected key asks for
// its passphrase only when the private key is used.
bool LoadPrivate(KeyObj& k);
EVP_PKEY* PublicOf(KeyObj& k);

}  // namespace win::advapi
