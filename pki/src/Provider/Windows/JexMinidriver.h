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
#include "platform/win_cardmod.h"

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

    // The reader whose card context is loaded (or the one given at
    // construction); empty after DestroyCardContext.
    const std::wstring& GetReaderName() const { return m_readerName; }
    bool HasCardContext() const;

    void LoadCardContext(const std::wstring& readerName);
    void DestroyCardContext();
    void InvalidateCardData();

    // The card's and the containers' private properties. An empty buffer
    // is given 1024 bytes; the answer is shrunk to the data length.
    void GetCardProperty(const std::wstring& name, Bytes& buffer, win::DWORD flags);
    void GetContainerProperty(unsigned char index, const std::wstring& name, Bytes& buffer, win::DWORD flags);
    void SetCardProperty(const std::wstring& name, const Bytes& data, win::DWORD flags, bool ignoreFailure = false);
    void SetContainerProperty(unsigned char index, const std::wstring& name, const Bytes& data, win::DWORD flags);
    unsigned char GetContainerIndex(const std::wstring& container);

    std::wstring GetDefaultContainer();
    void SetAsDefaultContainer(const std::wstring& container);
    unsigned char GetDefaultSignatureKeyType();
    void SetDefaultSignatureKeyType(unsigned char type);
    // Windows key spec 6 -> 2, 10 -> 1; anything else 204.
    static unsigned char ConvertDefaultSignatureKeyTypeWinToMinidriver(std::uint32_t keySpec);
    static bool IsOneOfSignatureKeyTypes(std::uint32_t keySpec);
    // Sets the card's type for the key spec and answers AT_SIGNATURE (2);
    // a key spec the card cannot take is answered unchanged.
    std::uint32_t SetDefaultSignatureKeyTypeWinKeySpec(std::uint32_t keySpec);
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

    // Logs the user in on the card for its life (the card's own PIN
    // handling asks for the PIN; none passes through here).
    class LoginGuard {
    public:
        explicit LoginGuard(win::CARD_DATA* cardData);
        ~LoginGuard();
        LoginGuard(const LoginGuard&) = delete;
        LoginGuard& operator=(const LoginGuard&) = delete;
        void Logout();

    private:
        win::CARD_DATA* m_cardData;
    };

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
    using GetContextFunction = win::DWORD (*)(const char* readerName, win::CARD_DATA* cardData);
    using DestroyContextFunction = win::DWORD (*)(win::CARD_DATA* cardData);

    // Releases the context through the module and hands back the
    // structure (null when there was none).
    std::unique_ptr<win::CARD_DATA> ReleaseCardContext();
    // The card data of the loaded context, loaded when missing.
    win::CARD_DATA* CardData();

    IProvider* m_provider;
    std::wstring m_readerName;
    std::unique_ptr<win::CARD_DATA> m_cardData;
    GetContextFunction m_getContext = nullptr;
    DestroyContextFunction m_destroyContext = nullptr;
};

}  // namespace DuzERA2Lib
