// The PKI library's abstract key provider: one object per CryptoAPI CSP, CNG
// key storage provider or PKCS#11 token provider.
//
// The base carries what every provider shares: its identity, the card it
// works on (chosen by the user when several are inserted), a cache of the
// keys already opened, and the fronts the application calls, which select a
// card first, keep the cache consistent and, when a card is full, run the
// old-object clean-up and try once more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/framework/Tables.h"

namespace DuzERA2Lib {

class CardIdentifier;
namespace CertificatesTools {
struct CertBlock;
}

using CardList = std::vector<std::unique_ptr<CardIdentifier>>;
using KeyList = std::vector<IPrivateKeyPtr>;
// A parent window for dialogs the provider shows (0: none).
using ParentWindow = void*;

class IProvider {
public:
    class KeyCache {
    public:
        void Add(const IPrivateKeyPtr& key);
        IPrivateKeyPtr FindKey(const std::wstring& name, unsigned flags) const;
        void RemoveKey(const IPrivateKey* key);
        void Assign(KeyList keys);
        void Clear();
        bool IsLoaded() const { return m_loaded; }
        const KeyList& Keys() const { return m_keys; }

    private:
        KeyList m_keys;
        bool m_loaded = false;
    };

    // typeCode: 0 CryptoAPI PROV_RSA_FULL, 1 CryptoAPI PROV_RSA_AES, 2 CNG.
    IProvider(int typeCode, const std::wstring& name);
    virtual ~IProvider();
    IProvider(const IProvider&) = delete;
    IProvider& operator=(const IProvider&) = delete;

    int GetProviderTypeCode() const { return m_typeCode; }
    const std::wstring& GetProviderName() const { return m_name; }

    // ---- virtual operations, in slot order ----
    virtual std::wstring GetVersion() = 0;
    virtual std::vector<AlgorithmRecord> GetKeyExchangeAlgorithms() = 0;
    virtual std::vector<AlgorithmRecord> GetHashAlgorithms() = 0;
    virtual std::vector<AlgorithmRecord> GetSignatureAlgorithms() = 0;
    // Exact OID text in the key-exchange, hash or signature list.
    virtual bool IsAlgorithmSupported(const std::string& oid);
    // Never throws: failures are logged.
    virtual void SetReaderName(const std::wstring& reader);
    // A non-null card becomes the current card (not owned); null is ignored.
    virtual void SetCardRaw(CardIdentifier* card);
    // Destroys the owned card and clears the current card.
    virtual void ResetCard();
    virtual CardList GetCards(const std::wstring& readerFilter) = 0;
    // None: null; one: it; several: the user's choice (224 when cancelled).
    virtual std::unique_ptr<CardIdentifier> GetCard(const std::wstring& readerFilter);
    virtual IPrivateKeyPtr ImportKey(EVP_PKEY* key, const std::wstring& name, unsigned flags);
    virtual IPrivateKeyPtr GenerateKeyRSA(unsigned keySpec, int bits, const std::wstring& name, unsigned flags,
                                          ParentWindow parent);
    virtual IPrivateKeyPtr GenerateKeyECC(unsigned keySpec, const std::string& curveOid, const std::wstring& name,
                                          unsigned flags, ParentWindow parent);
    virtual IPrivateKeyPtr GetKey(const std::wstring& name, unsigned keySpec) = 0;
    virtual void ImportRootCertificate(const CertificatesTools::CertBlock& block) = 0;
    virtual void ImportRequest(const std::string& request, const std::wstring& name) = 0;
    virtual std::string ExportRequest(const std::wstring& name) = 0;
    virtual void DeleteRequest(const std::wstring& name) = 0;
    virtual void SetAsDefaultContainer(const std::wstring& name);
    virtual std::wstring GetDefaultContainer();
    virtual bool IsMinidriverProvider() { return false; }
    virtual void MinidriverSetReaderIntegratedPinCache(bool on);
    virtual IPrivateKeyPtr ImportECCKey(EC_KEY* key, unsigned keySpec, const std::wstring& name, unsigned flags) = 0;
    virtual IPrivateKeyPtr ImportRSAKey(RSA* key, unsigned keySpec, const std::wstring& name, unsigned flags) = 0;
    // Read from the store, not from the cache.
    virtual KeyList GetAllKeysImpl() = 0;
    virtual std::vector<std::wstring> EnumerateContainersImpl() = 0;
    virtual std::unique_ptr<ICertStore> GetUserCertStoreImpl() = 0;
    virtual std::unique_ptr<ICertStore> GetRootCertStoreImpl() = 0;
    virtual void DeleteRootCertificateImpl(const std::string& cert) = 0;
    virtual void ImportPartnerCertificateImpl(const std::string& cert) = 0;
    virtual std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() = 0;
    virtual void DeletePartnerCertificateImpl(const std::string& cert) = 0;
    // The certificates of all keys (each with a clone of its key) and the
    // partner certificates in one memory store owned by the caller.
    virtual std::unique_ptr<ICertStore> GetUserCertStore();
    // The number of the card in `reader`, as the store reports it.
    virtual std::wstring GetCardNumberImpl(const std::wstring& reader) = 0;
    virtual unsigned ConvertKeyFlagsToKeySpec(unsigned flags) { return flags; }
    virtual bool IsESignKey(const std::wstring& name, unsigned flags) = 0;
    // sizeClass 0 RSA, 1 RSA 4096, 2 ECC; 210 when the provider cannot tell.
    virtual void GetFreeESignSlotsImpl(int sizeClass, int& freeSlots, int& totalSlots) = 0;
    virtual void InvalidateCardData() = 0;
    virtual void SorvatSetExtendedPinCacheMode(bool) { }
    virtual bool IsSorvatProvider() = 0;
    virtual bool IsCzechEID();
    virtual bool IsCzechEIDWithCard();
    virtual bool ReservedQuery() { return false; }

    // ---- fronts ----
    IPrivateKeyPtr GenerateKeyRSA(int bits, const std::wstring& name, unsigned flags, ParentWindow parent);
    IPrivateKeyPtr OpenKey(const std::wstring& name, unsigned flags);
    // Key-exchange key first, then signature key.
    IPrivateKeyPtr GetKey(const std::wstring& name);
    KeyList GetKeys();
    KeyList GetKeysByName(const std::wstring& name);
    IPrivateKeyPtr FindKeyByCertificate(const std::vector<unsigned char>& certDer);
    IPrivateKeyPtr FindKeyByPublicKey(const std::vector<unsigned char>& keyId);
    void InvalidateCache();
    void RemoveKeyFromCache(const IPrivateKey* key);
    void LoadKeyCacheIfEmpty();
    const KeyCache& GetKeyCache() const { return m_cache; }

    // A null card is ignored; else SetCardRaw and the card is owned.
    void SetCard(std::unique_ptr<CardIdentifier> card);
    CardIdentifier* GetCurrentCard() const { return m_currentCard; }
    void EnsureCard();
    // Empty when no card is selected.
    std::wstring GetCurrentReaderName() const;
    // An empty reader name stands for the current card's reader.
    std::wstring GetCardNumber(const std::wstring& reader);
    void GetFreeESignSlots(int sizeClass, int bits, int& freeSlots, int& totalSlots);
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificates();
    std::unique_ptr<ICertStore> GetRootCertStore();
    void ImportPartnerCertificate(const std::string& cert);
    void DeletePartnerCertificate(const std::string& cert);
    void DeleteRootCertificate(const std::string& cert);

protected:
    bool AutoDeleteBeforeGenerate(int algorithm, int bits, unsigned flags, ParentWindow parent);
    // The clean-up's count of deleted objects; with a retry action and
    // something deleted, the action runs once.
    int AutoDeleteOldObjects(ParentWindow parent, const std::function<void()>& retry);
    bool NoFreeESignSlot(int algorithm, int bits);
    bool IsESignKeyOnESignCard(unsigned flags);
    // The old-object clean-up (mode 1 key generation, 2 key import); a seam
    // over DeleteCert::Delete.
    virtual int DeleteOldObjects(int mode, ParentWindow parent, bool noRetry);

    int m_typeCode;
    std::wstring m_name;
    std::wstring m_version;
    CardIdentifier* m_currentCard = nullptr;
    std::unique_ptr<CardIdentifier> m_ownedCard;
    KeyCache m_cache;

private:
    IPrivateKeyPtr GenerateOnce(int bits, const std::wstring& name, unsigned flags, ParentWindow parent);
    IPrivateKeyPtr ImportOnce(EVP_PKEY* key, const std::wstring& name, unsigned flags, unsigned keySpec);
};

}  // namespace DuzERA2Lib
