// The key provider of one installed CryptoAPI CSP of type PROV_RSA_FULL (1)
// or PROV_RSA_AES (24): RSA key generation, opening and import, containers
// and keys, the CSP's certificate stores, the card number and version, and
// the card-level operations of the maker's own CSP through its provider
// parameters (other CSPs leave them to the Windows provider base).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/IProviderWin.h"
#include "platform/win_types.h"

namespace DuzERA2Lib {

class CSPApi;

class ProviderCSP : public IProviderWin {
public:
    // Appends one provider per installed CSP of type 1 or 24, in
    // case-insensitive name order.
    static void LoadProviders(ProviderList& list);
    static std::unique_ptr<ProviderCSP> Create(win::DWORD provType, const std::wstring& name);
    ~ProviderCSP() override;

    std::wstring GetVersion() override;
    std::vector<AlgorithmRecord> GetKeyExchangeAlgorithms() override;
    std::vector<AlgorithmRecord> GetHashAlgorithms() override;
    std::vector<AlgorithmRecord> GetSignatureAlgorithms() override;
    void SetCardRaw(CardIdentifier* card) override;
    void ResetCard() override;
    using IProvider::GenerateKeyRSA;
    using IProvider::GetKey;
    IPrivateKeyPtr GenerateKeyRSA(unsigned keySpec, int bits, const std::wstring& name, unsigned flags,
                                  ParentWindow parent) override;
    IPrivateKeyPtr GenerateKeyECC(unsigned keySpec, const std::string& curveOid, const std::wstring& name,
                                  unsigned flags, ParentWindow parent) override;
    IPrivateKeyPtr GetKey(const std::wstring& name, unsigned keySpec) override;
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override;
    void SetAsDefaultContainer(const std::wstring& name) override;
    IPrivateKeyPtr ImportECCKey(EC_KEY* key, unsigned keySpec, const std::wstring& name, unsigned flags) override;
    IPrivateKeyPtr ImportRSAKey(RSA* key, unsigned keySpec, const std::wstring& name, unsigned flags) override;
    KeyList GetAllKeysImpl() override;
    std::vector<std::wstring> EnumerateContainersImpl() override;
    std::unique_ptr<ICertStore> GetUserCertStoreImpl() override;
    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override;
    void DeleteRootCertificateImpl(const std::string& cert) override;
    void ImportPartnerCertificateImpl(const std::string& cert) override;
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override;
    void DeletePartnerCertificateImpl(const std::string& cert) override;
    std::wstring GetCardNumberImpl(const std::wstring& reader) override;

    // 227 when the container still holds a key; else the whole container goes.
    void DeleteContainer(const std::wstring& name);
    // The maker's CSP before 2.50 knows no e-sign key specs: 6 and 10 become 2.
    unsigned AdjustKeySpecForVersion(unsigned keySpec);
    // algorithmClass: 0 hash, 1 signature, 2 key exchange.
    std::vector<AlgorithmRecord> LoadAlgorithmsInfo(int algorithmClass);
    // CryptGenKey / CryptImportKey flags of library key flags.
    static win::DWORD MapKeyFlags(unsigned flags);
    // The PRIVATEKEYBLOB of an RSA key; keySpec 2 marks a signature key.
    static std::vector<unsigned char> MakePrivateKeyBlob(const RSA* key, unsigned keySpec);

    CSPApi& Api() { return *m_api; }

protected:
    ProviderCSP(win::DWORD provType, const std::wstring& name);
    unsigned AdjustKeySpec(unsigned keySpec) override { return AdjustKeySpecForVersion(keySpec); }

private:
    std::unique_ptr<ICertStore> OpenProviderStore(win::DWORD param, const wchar_t* systemStore, bool readOnly);

    std::unique_ptr<CSPApi> m_api;
};

}  // namespace DuzERA2Lib
