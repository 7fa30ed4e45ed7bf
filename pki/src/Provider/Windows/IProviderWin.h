// The common base of the two Windows key providers (CryptoAPI CSPs and CNG
// key storage providers): the cards of this provider, the store card's
// card-level operations through its minidriver on the two Microsoft
// smart-card providers ("not supported", 210, everywhere else), and the key
// flag conversion and e-sign test shared by both families.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/src/Provider/IProvider.h"

namespace DuzERA2Lib {

class JexMinidriver;

class IProviderWin : public IProvider {
public:
    IProviderWin(int typeCode, const std::wstring& name);
    ~IProviderWin() override;

    void SetCardRaw(CardIdentifier* card) override;
    CardList GetCards(const std::wstring& readerFilter) override;
    void ImportRootCertificate(const CertificatesTools::CertBlock& block) override;
    void ImportRequest(const std::string& request, const std::wstring& name) override;
    std::string ExportRequest(const std::wstring& name) override;
    void DeleteRequest(const std::wstring& name) override;
    void SetAsDefaultContainer(const std::wstring& name) override;
    std::wstring GetDefaultContainer() override;
    bool IsMinidriverProvider() override;
    void MinidriverSetReaderIntegratedPinCache(bool on) override;
    void DeleteRootCertificateImpl(const std::string& cert) override;
    void ImportPartnerCertificateImpl(const std::string& cert) override;
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override;
    void DeletePartnerCertificateImpl(const std::string& cert) override;
    unsigned ConvertKeyFlagsToKeySpec(unsigned flags) override;
    bool IsESignKey(const std::wstring& name, unsigned flags) override;
    void GetFreeESignSlotsImpl(int sizeClass, int& freeSlots, int& totalSlots) override;
    void InvalidateCardData() override;
    void SorvatSetExtendedPinCacheMode(bool on) override;
    bool IsSorvatProvider() override;

    // The key-origin proof of a container's key on the store card (the
    // Microsoft smart-card providers; 210 elsewhere).
    std::vector<unsigned char> GetAttributeSmartCardInfo(const std::wstring& name);
    // The provider's minidriver access, made for `reader` when there is
    // none yet; owned by the provider.
    JexMinidriver& GetMinidriver(const std::wstring& reader);
    bool HasMinidriver() const { return m_minidriver != nullptr; }

    // "Microsoft Base Smart Card Crypto Provider" or "Microsoft Smart Card
    // Key Storage Provider", letter case ignored.
    static bool IsMicrosoftSmartCardProvider(const std::wstring& name);

protected:
    // The key spec after the flag conversion; a family may adjust it to the
    // provider's version.
    virtual unsigned AdjustKeySpec(unsigned keySpec) { return keySpec; }

private:
    // The minidriver when the provider has one; else 210 with `what` + the
    // provider name + "'!".
    JexMinidriver& RouteOrRefuse(const wchar_t* what);

    std::unique_ptr<JexMinidriver> m_minidriver;
};

}  // namespace DuzERA2Lib
