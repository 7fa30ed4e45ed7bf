// The CNG key storage providers: opening them, and what they list
// (providers, algorithms, keys).
#include "platform/win_ncrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/internal/Owners.h"
#include "platform/internal/ncrypt_shared.h"
#include "platform/internal/storecard.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_keystore.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/win_string.h"
#include "platform/win_testhooks.h"

namespace win {

using namespace ncrypt;

namespace {

// One malloc block for arrays of records whose strings live behind them, so
// NCryptFreeBuffer frees everything at once.
class Packer {
public:
    // headerBytes is the size of the record array at the start of the block; the texts follow it.
    explicit Packer(std::size_t headerBytes) : header_(headerBytes) { }
    std::size_t AddText(const std::wstring& text)
    {
        // Returns the text's offset in wide characters, not a pointer, because the block does not
        // exist yet. Adding L"ab" and then L"c" returns 0 and then 3.
        std::size_t at = texts_.size();
        texts_.insert(texts_.end(), text.begin(), text.end());
        texts_.push_back(L'\0');
        return at;
    }
    // The block; fix(base, textBase) fills the header with pointers.
    template <class Fix>
    void* Build(Fix fix)
    {
        // Rounds the header up to wchar_t alignment: with alignment 4, a header of 10 gives 12,
        // while 12 stays 12.
        std::size_t textOffset = (header_ + alignof(wchar_t) - 1) / alignof(wchar_t) * alignof(wchar_t);
        // The extra byte keeps the size nonzero even when there are no records and no texts.
        void* block = std::malloc(textOffset + texts_.size() * sizeof(wchar_t) + 1);
        if (!block)
            return nullptr;
        auto* textBase = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + textOffset);
        if (!texts_.empty())
            std::memcpy(textBase, texts_.data(), texts_.size() * sizeof(wchar_t));
        // fix turns the stored offsets into pointers into this block, so one free releases records
        // and texts together.
        fix(block, textBase);
        return block;
    }

private:
    std::size_t header_;
    std::vector<wchar_t> texts_;
};

}  // namespace

// --- Providers ------------------------------------------------------------------

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    // A null or empty name selects the default key storage provider.
    std::wstring name = pszProviderName && *pszProviderName ? pszProviderName : MS_KEY_STORAGE_PROVIDER;
    testhooks::Record("NCryptOpenStorageProvider", name, L"", dwFlags);
    if (!phProvider)
        return Status(NTE_INVALID_PARAMETER);
    *phProvider = 0;
    // The silent flag is the only one accepted.
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    // Providers come from the test hooks' registry. An unknown name gives NTE_BAD_PROVIDER, and a
    // known one may carry a configured open failure.
    auto prov = testhooks::FindStorageProvider(name);
    if (!prov)
        return Status(NTE_BAD_PROVIDER);
    if (prov->openStatus)
        return Status(prov->openStatus);
    if (DWORD fault = testhooks::TakeFault("NCryptOpenStorageProvider", prov->name))
        return Status(fault);
    auto p = std::make_shared<ProvObj>();
    // The handle holds its own copy of the provider description.
    p->prov = *prov;
    *phProvider = AddObject(p);
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptOpenStorageProvider");
}

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    if (!pdwProviderCount || !ppProviderList)
        return Status(NTE_INVALID_PARAMETER);
    *ppProviderList = nullptr;
    *pdwProviderCount = 0;
    if (dwFlags & ~NCRYPT_SILENT_FLAG)
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptEnumStorageProviders", L""))
        return Status(fault);
    auto list = testhooks::StorageProviders();
    // The header holds one NCryptProviderName per provider; each record's name and comment point
    // into the text area.
    Packer pack(sizeof(NCryptProviderName) * list.size());
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (const auto& p : list)
        at.emplace_back(pack.AddText(p.name), pack.AddText(p.comment));
    void* block = pack.Build([&](void* base, wchar_t* text) {
        auto* out = static_cast<NCryptProviderName*>(base);
        for (std::size_t i = 0; i < at.size(); ++i)
            out[i] = {text + at[i].first, text + at[i].second};
    });
    // On failure the outputs stay null and zero, as set above.
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppProviderList = static_cast<NCryptProviderName*>(block);
    *pdwProviderCount = static_cast<DWORD>(list.size());
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptEnumStorageProviders");
}

SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    testhooks::Record("NCryptEnumAlgorithms", p->prov.name, L"", dwFlags, dwAlgOperations);
    if (!pdwAlgCount || !ppAlgList)
        return Status(NTE_INVALID_PARAMETER);
    *ppAlgList = nullptr;
    *pdwAlgCount = 0;
    if (DWORD fault = testhooks::TakeFault("NCryptEnumAlgorithms", p->prov.name))
        return Status(fault);
    std::vector<const AlgInfo*> algs;
    for (const AlgInfo& a : Algorithms())
        algs.push_back(&a);
    // Providers that are not card-backed also list algorithms from ListedOnlyAlgorithms.
    if (!p->prov.cardBacked)
        for (const AlgInfo& a : ListedOnlyAlgorithms())
            algs.push_back(&a);
    std::vector<std::pair<const AlgInfo*, std::size_t>> chosen;
    // Zero operations selects everything; otherwise an algorithm qualifies if it supports any
    // requested operation bit.
    for (const AlgInfo* a : algs)
        if (dwAlgOperations == 0 || (a->ops & dwAlgOperations))
            chosen.emplace_back(a, 0);
    Packer sized(sizeof(NCryptAlgorithmName) * chosen.size());
    for (auto& c : chosen)
        c.second = sized.AddText(c.first->name);
    void* block = sized.Build([&](void* base, wchar_t* text) {
        auto* out = static_cast<NCryptAlgorithmName*>(base);
        for (std::size_t i = 0; i < chosen.size(); ++i)
            out[i] = {text + chosen[i].second, chosen[i].first->cls, chosen[i].first->ops, 0};
    });
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppAlgList = static_cast<NCryptAlgorithmName*>(block);
    *pdwAlgCount = static_cast<DWORD>(chosen.size());
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptEnumAlgorithms");
}

namespace {

struct EnumState {
    // Index of the next entry to return. The state is malloc'd so that NCryptFreeBuffer frees it.
    std::size_t next;
};

}  // namespace

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               PVOID* ppEnumState, DWORD dwFlags)
try {
    const guard::InLayer inLayer;
    auto p = Find<ProvObj>(hProvider);
    if (!p)
        return Status(NTE_INVALID_HANDLE);
    std::wstring scope = pszScope ? pszScope : L"";
    testhooks::Record("NCryptEnumKeys", p->prov.name, scope, dwFlags);
    if (!ppKeyName || !ppEnumState)
        return Status(NTE_INVALID_PARAMETER);
    *ppKeyName = nullptr;
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG))
        return Status(NTE_BAD_FLAGS);
    if (DWORD fault = testhooks::TakeFault("NCryptEnumKeys", p->prov.name))
        return Status(fault);
    std::string store = kSoftwareStore;
    // A card provider lists the card in the reader named by the scope when there is one, and
    // otherwise the card in the handle's reader.
    if (p->prov.cardBacked) {
        std::wstring named, container, reader;
        bool hasReader = false;
        SplitContainerName(scope, named, container, hasReader);
        if (SECURITY_STATUS s = FindCard(hasReader ? named : p->reader, reader))
            return s;
        store = CardStoreForReader(reader);
    }
    // One record per key: a container holding two keys is listed twice.
    struct Entry {
        std::wstring name;
        DWORD spec;
        std::wstring alg;
    };
    std::vector<Entry> entries;
    ContainerStore cs(store);
    for (const auto& name : cs.List())
        for (DWORD spec : cs.KeySpecs(name)) {
            KeyMeta m;
            // Keys whose metadata does not load, or whose algorithm is unknown, are skipped.
            const AlgInfo* a = cs.LoadMeta(name, spec, m) ? AlgOfMeta(m) : nullptr;
            if (a)
                entries.push_back({name, spec, a->name});
        }
    auto* state = static_cast<EnumState*>(*ppEnumState);
    // A null state starts at the first entry; the list is rebuilt on every call and indexed by
    // position.
    std::size_t index = state ? state->next : 0;
    // Past the end gives NTE_NO_MORE_ITEMS; an empty list does so on the first call, before any
    // state is allocated.
    if (index >= entries.size())
        return Status(NTE_NO_MORE_ITEMS);
    if (!state) {
        state = static_cast<EnumState*>(std::malloc(sizeof(EnumState)));
        if (!state)
            return Status(NTE_NO_MEMORY);
        *ppEnumState = state;
    }
    state->next = index + 1;
    const Entry& e = entries[index];
    // Each key name is its own block, freed with NCryptFreeBuffer.
    Packer pack(sizeof(NCryptKeyName));
    std::size_t n = pack.AddText(e.name), a = pack.AddText(e.alg);
    void* block = pack.Build([&](void* base, wchar_t* text) {
        *static_cast<NCryptKeyName*>(base) = {text + n, text + a, e.spec, 0};
    });
    if (!block)
        return Status(NTE_NO_MEMORY);
    *ppKeyName = static_cast<NCryptKeyName*>(block);
    return 0;
} catch (...) {
    return guard::CngFailure("NCryptEnumKeys");
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject)
try {
    const guard::InLayer inLayer;
    // Removing the object from the table drops the layer's reference; an unknown handle gives
    // NTE_INVALID_HANDLE.
    return RemoveObject(hObject) ? 0 : Status(NTE_INVALID_HANDLE);
} catch (...) {
    return guard::CngFailure("NCryptFreeObject");
}

SECURITY_STATUS NCryptFreeBuffer(PVOID pvInput)
{
    // Every buffer handed out here, enum state included, comes from malloc, so free releases it;
    // free of null does nothing.
    std::free(pvInput);
    return 0;
}

}  // namespace win
