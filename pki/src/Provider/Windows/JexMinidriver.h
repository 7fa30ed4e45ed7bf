// Direct access to the maker's store card through its minidriver, for the
// card-level operations that the two Microsoft smart-card providers do not
// offer (default container, key-origin proof, stored request, root and
// partner certificates, e-sign slots, signature key type, PIN cache).
//
// One object per provider, made on first need (IProviderWin::GetMinidriver).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/src/Certificates/ICertificate.h"

namespace DuzERA2Lib {

class IProvider;
namespace CertificatesTools {
struct CertBlock;
}

class JexMinidriver {
public:
    using Bytes = std::vector<unsigned char>;

    // 204 when the provider is null or no minidriver module can be found.
    JexMinidriver(IProvider* provider, const std::wstring& readerName);
    ~JexMinidriver();
    JexMinidriver(const JexMinidriver&) = delete;
    JexMinidriver& operator=(const JexMinidriver&) = delete;

    // Whether the store card's minidriver module can be reached in this
    // process at all; a provider without it answers "not supported".
    static bool IsModuleAvailable();

    void LoadCardContext(const std::wstring& readerName);
    void DestroyCardContext();
    void InvalidateCardData();

    std::wstring GetDefaultContainer();
    void SetAsDefaultContainer(const std::wstring& container);
    void GetFreeESignSlots(int slotClass, int* freeSlots, int* totalSlots);
    bool IsEsignKey(const std::wstring& container);
    Bytes GetAttributeSmartCardInfo(const std::wstring& container);
    void ImportRequest(const Bytes& request, const std::wstring& container);
    std::string ExportRequest(const std::wstring& container);
    void DeleteRequest(const std::wstring& container);
    void ImportCert(const std::wstring& container, const Bytes& certDer, std::uint32_t keySpec);
    void ImportRootCert(const CertificatesTools::CertBlock& block);
    void DeleteRootCertificate(const Bytes& certDer);
    std::vector<std::unique_ptr<ICertificate>> GetPartnerCerts();
    void ImportPartnerCert(const Bytes& certDer);
    void DeletePartnerCert(const Bytes& certDer);
    void SetExtendedPinCacheMode(int mode);

    // Sets the card's default signature key type for an e-sign key spec (6
    // or 10) while a key is generated, and restores it afterwards; other
    // specs, or no minidriver, leave the card alone.
    class DefaultSignatureKeyTypeGuard {
    public:
        DefaultSignatureKeyTypeGuard(JexMinidriver* minidriver, std::uint32_t keySpec);
        ~DefaultSignatureKeyTypeGuard();
        DefaultSignatureKeyTypeGuard(const DefaultSignatureKeyTypeGuard&) = delete;
        DefaultSignatureKeyTypeGuard& operator=(const DefaultSignatureKeyTypeGuard&) = delete;
        // The key spec to generate with.
        std::uint32_t GetKeySpec() const { return m_keySpec; }

    private:
        JexMinidriver* m_minidriver;
        unsigned char m_previous = 0;
        std::uint32_t m_keySpec;
        bool m_changed = false;
    };

private:
    IProvider* m_provider;
    std::wstring m_readerName;
};

}  // namespace DuzERA2Lib
