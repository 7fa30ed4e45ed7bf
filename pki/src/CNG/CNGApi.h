// The owner of one open CNG key storage provider and the only place where
// the CNG provider talks to NCrypt and BCrypt at provider level: the
// enumerations, the creation and opening of persisted keys, and the
// provider properties that tell the card, its stores and the version.
// Every failing status becomes a DuzERA2Exception carrying the status as
// its system error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win_bcrypt.h"
#include "platform/win_crypt32.h"
#include "platform/win_ncrypt.h"

namespace DuzERA2Lib {

class CardIdentifier;
class PrivateKeyCNG;
class UnfinishedKey;

struct CngKeyName {
    std::wstring name;
    std::wstring algorithm;
    win::DWORD legacyKeySpec = 0;
};

class CNGApi {
public:
    // 201 "Provider creation failed! - <name>" when the KSP does not open.
    explicit CNGApi(const std::wstring& kspName);
    virtual ~CNGApi();
    CNGApi(const CNGApi&) = delete;
    CNGApi& operator=(const CNGApi&) = delete;

    // The card the provider works with (not owned; only its reader is read).
    void SetCard(CardIdentifier* card);
    std::wstring GetReaderName() const;
    const std::wstring& GetProviderName() const { return m_name; }

    // The installed KSPs; the caller frees the array with NCryptFreeBuffer.
    static win::DWORD EnumStorageProviders(win::NCryptProviderName** list, win::DWORD flags);
    // algClass 1 signature, 2 key exchange (203 for any other, before the
    // provider is asked); the caller frees with NCryptFreeBuffer.
    win::DWORD EnumAlgorithms(int algClass, win::NCryptAlgorithmName** list, win::DWORD flags);
    // Hash algorithms; the caller frees with BCryptFreeBuffer.
    win::DWORD EnumHashAlgorithms(win::BCRYPT_ALGORITHM_IDENTIFIER** list, win::DWORD flags);
    // Keys in the card scope: each name once (letter case ignored) ...
    std::vector<std::wstring> EnumKeys(win::DWORD flags);
    // ... or one record per key.
    std::vector<CngKeyName> EnumKeyInfos(win::DWORD flags);

    UnfinishedKey CreatePersistedKey(const std::wstring& name, const std::wstring& algorithm,
                                     win::DWORD legacyKeySpec, win::DWORD flags);
    // The caller owns the handle.
    win::NCRYPT_KEY_HANDLE OpenKey(const std::wstring& name, win::DWORD legacyKeySpec, win::DWORD flags);
    std::unique_ptr<PrivateKeyCNG> OpenPrivateKey(const std::wstring& name, win::DWORD legacyKeySpec,
                                                  win::DWORD flags);

    // Provider properties; a null buffer asks the size into `count`.
    void GetProperty(const std::wstring& name, win::BYTE* buffer, win::DWORD* count, win::DWORD flags);
    void SetProperty(const std::wstring& name, const win::BYTE* data, win::DWORD count, win::DWORD flags);
    void SetReader(const std::wstring& reader);
    std::wstring GetCardNumber();
    std::wstring GetCardNumberForReader(const std::wstring& reader);
    // "major.minor".
    std::wstring GetVersion();
    // Null (and a logged reason) when the store cannot be had; the caller
    // closes a store it gets.
    win::HCERTSTORE OpenStoreProperty(const std::wstring& name);
    win::HCERTSTORE GetRootCertStore();
    win::HCERTSTORE GetUserCertStore();

private:
    win::DWORD Flags(win::DWORD flags) const;
    std::wstring FullName(const std::wstring& name) const;
    template <class Record>
    void EnumLoop(win::DWORD flags, Record record);
    win::HCERTSTORE CardStoreProperty(const std::wstring& name);

    win::NCRYPT_PROV_HANDLE m_provider = 0;
    std::wstring m_name;
    CardIdentifier* m_card = nullptr;
};

}  // namespace DuzERA2Lib
