// One CryptoAPI provider (CSP) as the key providers use it: a context is
// acquired for each operation and released again, except the one a new key
// takes over. Knows the acquisition flags of the smart-card and AES CSPs,
// the card-full mapping of generation and import (229), and the maker's
// provider parameters for roots, partners, the default container, the card
// number and the deletion of a single key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_advapi32.h"

namespace DuzERA2Lib {

class CardIdentifier;
class PrivateKeyCSP;
namespace CertificatesTools {
struct CertBlock;
}

// One acquired provider context; released when dropped.
class CryptContext {
public:
    explicit CryptContext(win::HCRYPTPROV handle) : m_handle(handle) { }
    ~CryptContext();
    CryptContext(const CryptContext&) = delete;
    CryptContext& operator=(const CryptContext&) = delete;
    win::HCRYPTPROV Get() const { return m_handle; }

private:
    win::HCRYPTPROV m_handle;
};
using CryptContextPtr = std::unique_ptr<CryptContext>;

// Provider names in case-insensitive order.
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};
using ProviderTypeMap = std::map<std::wstring, win::DWORD, NoCaseLess>;

class CSPApi {
public:
    using Bytes = std::vector<unsigned char>;

    CSPApi(win::DWORD provType, const std::wstring& providerName);
    virtual ~CSPApi();

    void SetCard(CardIdentifier* card) { m_card = card; }
    void ClearCard() { m_card = nullptr; }
    const std::wstring& GetProviderName() const { return m_providerName; }
    win::DWORD GetProviderType() const { return m_provType; }

    // Null after a deletion (no context remains). 209 on failure.
    CryptContextPtr AcquireContext(const std::wstring& fullName, win::DWORD flags);
    CryptContextPtr AcquireContextForContainer(const std::wstring& name, win::DWORD flags);
    CryptContextPtr AcquireContextForReader(const std::wstring& reader, win::DWORD flags);
    // The name qualified with the selected card's reader.
    std::wstring FullContainerName(const std::wstring& name) const;

    // flags: the CryptGenKey flags of the low 16 bits.
    std::unique_ptr<PrivateKeyCSP> GenerateKey(const std::wstring& name, int bits, win::DWORD keySpec,
                                               win::DWORD flags);
    std::unique_ptr<PrivateKeyCSP> ImportKey(const Bytes& blob, const std::wstring& name, win::DWORD keySpec,
                                             win::DWORD flags);
    std::unique_ptr<PrivateKeyCSP> OpenKey(const std::wstring& name, win::DWORD keySpec);
    void DeleteContainer(const std::wstring& name);
    // keySpec: AT_KEYEXCHANGE or AT_SIGNATURE.
    void DeleteContainerKey(const std::wstring& name, win::DWORD keySpec);
    // Never throws: what was read before a failure.
    std::vector<std::wstring> EnumerateContainers();
    std::wstring GetCardNumber(const std::wstring& reader, win::DWORD param);
    // PP_USER_CERTSTORE or PP_ROOT_CERTSTORE; null when the CSP has none.
    // The caller closes it.
    win::HCERTSTORE GetCertStore(win::DWORD param);
    // "major.minor"; "0.0" when the CSP does not tell.
    std::wstring GetVersion();
    win::DWORD GetVersionNumber();
    std::vector<win::PROV_ENUMALGS_EX> LoadAlgorithmsInfo();
    static ProviderTypeMap EnumProviders();

    void DeleteRootCertificate(const Bytes& der);
    // With an empty DER: every partner certificate, nothing deleted.
    std::vector<Bytes> DeletePartnerCertificate(const Bytes& der);
    void ImportRootCertificate(const CertificatesTools::CertBlock& block);
    void ImportPartnerCertificate(const Bytes& der);
    void SetDefaultContainer(const std::wstring& name);
    win::BOOL GetProvParamVerify(win::DWORD param, win::BYTE* data, win::DWORD* length, win::DWORD flags);

private:
    // Flags for a context on the empty container of this CSP.
    win::DWORD EmptyContainerFlags(win::DWORD flags) const;
    std::unique_ptr<PrivateKeyCSP> MakeKey(win::HCRYPTKEY key, CryptContextPtr context, const std::wstring& name,
                                           win::DWORD keySpec, int algorithm);
    std::vector<Bytes> DeleteStoredCertificate(const Bytes& der, bool roots);
    void ReleaseAfterFailure(CryptContextPtr context, bool created, const std::wstring& name);

    std::wstring m_providerName;
    CardIdentifier* m_card = nullptr;  // not owned
    win::DWORD m_provType;
};

}  // namespace DuzERA2Lib
