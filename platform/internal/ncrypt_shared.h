// What the CNG key storage providers' files share (win_ncrypt_providers.cpp,
// win_ncrypt_keys.cpp, win_ncrypt_properties.cpp): the algorithm table, the
// handle table with its provider and key objects, the CNG size rules for
// results, and where a key name lives.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/internal/Owners.h"
#include "platform/win_keystore.h"
#include "platform/win_ncrypt.h"
#include "platform/win_testhooks.h"

namespace win::ncrypt {

using keys::Bytes;
using keys::ContainerStore;
using keys::EvpPkeyPtr;
using keys::KeyMeta;
using testhooks::StorageProviderSettings;

// The software KSP's store in the key-container core.
inline constexpr char kSoftwareStore[] = "cng";

// `code` as a SECURITY_STATUS, with OpenSSL's error queue cleared.
SECURITY_STATUS Status(DWORD code);
// The status a core call left in the thread's last error.
SECURITY_STATUS LastStatus();

// --- Algorithms -------------------------------------------------------------

struct AlgInfo {
    const wchar_t* name;
    const wchar_t* group;  // "RSA", "ECDSA", "ECDH"
    const char* curve;     // core curve name for EC
    DWORD ops;
    DWORD cls;
    DWORD publicMagic;
    DWORD privateMagic;
    DWORD curveBytes;
};

// The algorithms keys can be made of, RSA first.
std::span<const AlgInfo> Algorithms();
// Listed by the software KSP although keys of them cannot be made here; the
// callers drop names they have no OID information for.
std::span<const AlgInfo> ListedOnlyAlgorithms();
const AlgInfo* FindAlg(std::wstring_view name);
bool IsRsaAlg(const AlgInfo& a);
// The CNG algorithm of a key the core keeps (also keys made through CryptoAPI).
const AlgInfo* AlgOfMeta(const KeyMeta& m);
DWORD UsageOfMeta(const KeyMeta& m);
bool MayUse(DWORD usage, DWORD bit);
const EVP_MD* DigestForName(const wchar_t* name);

// --- Objects and handles ----------------------------------------------------

struct Object {
    virtual ~Object() = default;
};

struct ProvObj : Object {
    StorageProviderSettings prov;
    std::wstring reader;  // card KSP: set through "SmartCardReader"
};

struct KeyObj : Object {
    StorageProviderSettings prov;
    std::string store;
    std::wstring reader;
    std::wstring container;
    DWORD spec = 0;
    const AlgInfo* alg = nullptr;
    bool finalized = false;
    KeyMeta meta;
    EvpPkeyPtr key;  // private, loaded on first use
    EvpPkeyPtr pub;
    // EC: the private key's EC_KEY, made at the first signature and kept,
    // so that a signature costs no context, encoding or decoding of its own.
    std::mutex signerMutex;
    internal::EcKeyPtr ecSigner;
    bool openedSilent = false;
    // Only while the key is being made.
    DWORD createFlags = 0;
    DWORD length = 0;
    bool usageSet = false;
    std::wstring blobType;
    Bytes blob;
    HWND window = nullptr;
};

ULONG_PTR AddObject(std::shared_ptr<Object> obj);
std::shared_ptr<Object> FindObject(ULONG_PTR h);
bool RemoveObject(ULONG_PTR h);

template <class T>
std::shared_ptr<T> Find(ULONG_PTR h)
{
    return std::dynamic_pointer_cast<T>(FindObject(h));
}

// Copies a result under the CNG size rules: null buffer asks the size; a
// short buffer gives NTE_BUFFER_TOO_SMALL with the size needed.
SECURITY_STATUS Put(const void* data, std::size_t size, PBYTE out, DWORD cbOut, DWORD* pcbResult);
SECURITY_STATUS PutDword(DWORD v, PBYTE out, DWORD cbOut, DWORD* pcbResult);
SECURITY_STATUS PutText(const std::wstring& text, PBYTE out, DWORD cbOut, DWORD* pcbResult);
bool GetDword(const BYTE* in, DWORD cb, DWORD& v);

// --- Names, readers, keys ---------------------------------------------------

// The reader of the card the card KSP works on: the one named, else the
// bound one, else the first of the layer's readers holding a card.
SECURITY_STATUS FindCard(const std::wstring& named, std::wstring& reader);
// Where a key name lives: store, reader and container.
SECURITY_STATUS Resolve(const ProvObj& p, const std::wstring& name, std::string& store, std::wstring& reader,
                        std::wstring& container);
bool NeedsUi(const KeyMeta& m);
// The key's public half (the private key once it is loaded).
EVP_PKEY* PublicOf(KeyObj& k);
// Loads the private key on first use: the store's error for a key file it
// refuses, NTE_BAD_KEY for one replaced since the handle read the key.
SECURITY_STATUS LoadPrivate(KeyObj& k, DWORD flags);
// Which key of the container a name opens, by key spec (AT_KEYEXCHANGE or
// AT_SIGNATURE): the one asked for; on the card with 0
// (and always in the software store, whose names are unique) the first the
// container holds.
std::optional<DWORD> SpecToOpen(const StorageProviderSettings& p, const ContainerStore& store,
                                const std::wstring& container, DWORD spec);

}  // namespace win::ncrypt
