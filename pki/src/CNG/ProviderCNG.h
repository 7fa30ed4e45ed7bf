// The key provider for one CNG key storage provider: software KSPs, the
// smart-card KSP with the card minidrivers behind it, and any other KSP.
// Algorithm lists, RSA and named-curve key generation, key import from
// OpenSSL keys, key lookup and enumeration, the card's stores, the card
// number and the version. The store card's own properties come from the
// Windows provider base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/CNG/CNGApi.h"
#include "pki/src/Provider/Windows/IProviderWin.h"
#include "pki/src/Provider/ProviderManager.h"

namespace DuzERA2Lib {

class PrivateKeyCNG;

class ProviderCNG : public IProviderWin {
public:
    // 201 when the KSP does not open.
    explicit ProviderCNG(const std::wstring& kspName);
    ~ProviderCNG() override;

    static std::unique_ptr<ProviderCNG> Create(const std::wstring& kspName);
    // One provider per installed KSP, appended; a KSP that fails to open is
    // logged and skipped.
    static void LoadProviders(ProviderList& out);

    std::wstring GetVersion() override;
    std::vector<AlgorithmRecord> GetKeyExchangeAlgorithms() override;
    std::vector<AlgorithmRecord> GetHashAlgorithms() override;
    std::vector<AlgorithmRecord> GetSignatureAlgorithms() override;
    void SetCardRaw(CardIdentifier* card) override;
    void ResetCard() override;
    IPrivateKeyPtr GenerateKeyRSA(unsigned keySpec, int bits, const std::wstring& name, unsigned flags,
                                  ParentWindow parent) override;
    IPrivateKeyPtr GenerateKeyECC(unsigned keySpec, const std::string& curveOid, const std::wstring& name,
                                  unsigned flags, ParentWindow parent) override;
    IPrivateKeyPtr GetKey(const std::wstring& name, unsigned keySpec) override;
    IPrivateKeyPtr ImportECCKey(EC_KEY* key, unsigned keySpec, const std::wstring& name, unsigned flags) override;
    IPrivateKeyPtr ImportRSAKey(RSA* key, unsigned keySpec, const std::wstring& name, unsigned flags) override;
    KeyList GetAllKeysImpl() override;
    std::vector<std::wstring> EnumerateContainersImpl() override;
    std::unique_ptr<ICertStore> GetUserCertStoreImpl() override;
    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override;
    std::wstring GetCardNumberImpl(const std::wstring& reader) override;

    // The first key-exchange or signature algorithm of the KSP for the curve
    // whose name suits the key flags ("ECDH" for agreement, "ECDSA" else).
    bool FindCurveOidInKeyAlgorithms(const std::string& curveOid, unsigned keyFlags, AlgorithmRecord& out);
    // The blob of an imported key; every field at its declared length.
    static std::vector<unsigned char> MakeRsaImportBlob(const RSA* key);
    static std::vector<unsigned char> MakeEccImportBlob(const EC_KEY* key, bool ecdh, std::string& curveOid);
    // NCrypt creation flags of the library key flags.
    static win::DWORD CreationFlagsFor(unsigned keyFlags);

    CNGApi& Api() { return *m_api; }

private:
    std::vector<AlgorithmRecord> LoadAlgorithmsInfo(int algClass);
    std::vector<AlgorithmRecord> LoadHashAlgorithmsInfo();
    void AlgorithmRecordFromName(std::vector<AlgorithmRecord>& list, const std::wstring& cngName, int algClass);
    bool FindAlgInTable(const std::string& name, AlgorithmRecord& out);
    IPrivateKeyPtr GenerateKey(int type, const std::string& curveOid, unsigned keySpec, int bits,
                               const std::wstring& name, unsigned flags, ParentWindow parent);
    IPrivateKeyPtr ImportKeyBlob(const std::vector<unsigned char>& blob, const std::wstring& algorithm,
                                 const std::wstring& blobType, int bits, unsigned keySpec, const std::wstring& name,
                                 unsigned flags);
    void Adopt(PrivateKeyCNG& key);

    std::unique_ptr<CNGApi> m_api;
};

}  // namespace DuzERA2Lib
