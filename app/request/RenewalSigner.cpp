// The renewal's signature through the PKI library's providers.

#include "app/request/RenewalSigner.h"

#include <stdexcept>

#include "app/request/KeyProviderAccess.h"
#include "crypt/src/CryptException.h"
#include "crypt/src/x509/X509Certificate.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "platform/win_codepage.h"

namespace {

// Holds state between calls: FindKey must succeed before Sign returns a signature.
class LibraryRenewalSigner final : public IRenewalSigner {
public:
    bool FindKey(const std::wstring& providerName, const std::string& certificatePem) override
    {
        // Any earlier key is dropped first, so a failed search leaves none and Sign then answers
        // empty.
        m_key.reset();
        m_certificate = std::make_unique<JexCrypt2Lib::X509Certificate>();
        try {
            m_certificate->ImportPEM(certificatePem.c_str());
        } catch (const JexCrypt2Lib::CryptException& e) {
            // A certificate read error leaves as std::runtime_error with UTF-8 text, not as
            // KeyProviderError, so callers must expect both.
            throw std::runtime_error("the certificate cannot be read: " + win::WideToUtf8(e.GetMessage()));
        }
        // The private key is looked up through the certificate's DER encoding.
        const std::vector<unsigned char> der = m_certificate->Export();
        return Call([&] {
            // A provider name the manager does not know answers false rather than throwing.
            DuzERA2Lib::IProvider* provider = DuzERA2Lib::ProviderManager::Instance().GetProvider(providerName);
            if (provider)
                m_key = provider->FindKeyByCertificate(der);
            return m_key != nullptr;
        });
    }

    std::vector<unsigned char> Sign(const std::string& content) override
    {
        // Without a found key the answer is an empty vector, not an exception.
        if (!m_key || !m_certificate)
            return {};
        // Each char of content becomes one byte, signed as-is with no conversion.
        const std::vector<unsigned char> bytes(content.begin(), content.end());
        // Mode -1: the structure as the signer's certificate asks for it.
        return Call([&] { return m_key->CmsSign(*m_certificate, bytes, -1); });
    }

private:
    // The library's exception leaves as the seam's own.
    template <class Fn>
    static auto Call(Fn&& fn) -> decltype(fn())
    {
        try {
            return fn();
        } catch (const DuzERA2Lib::DuzERA2Exception& e) {
            throw KeyProviderError(e.GetErrorNumber(), e.GetFullDescription());
        }
    }

    // Kept after FindKey because Sign passes it to CmsSign as the signer's certificate.
    std::unique_ptr<JexCrypt2Lib::X509Certificate> m_certificate;
    DuzERA2Lib::IPrivateKeyPtr m_key;
};

}  // namespace

std::unique_ptr<IRenewalSigner> MakeRenewalSigner()
{
    return std::make_unique<LibraryRenewalSigner>();
}
