// One signer of a CMS signature: certificate and attached key, digest, which
// certificates travel with the message, signed attributes or not, how the
// signer's certificate is checked, the time-stamp client for level 2 and
// RSASSA-PSS. A passive value object; SignedCms::Sign reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "crypt/src/x509/X509Certificate.h"

namespace JexTsp2Lib {
class TspClient;
}

namespace JexCrypt2Lib {

class X509Store;

class SignerCms {
public:
    // Which certificates are embedded.
    enum CertificateOption : std::int32_t {
        cptCertNone = 0,          // none, not even the signer's own
        cptCertSigner = 1,        // the signer's certificate
        cptCertChainNoRoot = 2,   // the signer's chain without its root
        cptCertChainWhole = 3,    // the signer's whole chain
    };

    SignerCms();
    SignerCms(const SignerCms&) = default;
    SignerCms& operator=(const SignerCms&) = default;
    virtual ~SignerCms();

    // Every field back to its initial value; the stores and the time-stamp
    // client are forgotten, not touched.
    virtual void Clear();

    // 0: the time of signing.
    std::int64_t GetSigningTime() const { return m_signingTime; }
    void SetSigningTime(std::int64_t t) { m_signingTime = t; }

    // The signer certificate; its attached private key signs.
    X509Certificate& GetCertificate() { return m_certificate; }
    const X509Certificate& GetCertificate() const { return m_certificate; }
    void SetCertificate(const X509Certificate& cert) { m_certificate = cert; }

    // Further certificates to embed, in this order, after the chain.
    std::vector<X509Certificate>& GetCertificates() { return m_certificates; }
    const std::vector<X509Certificate>& GetCertificates() const { return m_certificates; }

    // Not owned. Required for certificate options 2 and 3.
    X509Store* GetTrustStore() const { return m_trustStore; }
    void SetTrustStore(X509Store* store) { m_trustStore = store; }
    // Not owned; may be null.
    X509Store* GetExtraStore() const { return m_extraStore; }
    void SetExtraStore(X509Store* store) { m_extraStore = store; }

    // CryptHash enumeration; 0: the hash of the certificate's own signature.
    int GetHashAlgorithm() const { return m_hashAlgorithm; }
    void SetHashAlgorithm(int hash) { m_hashAlgorithm = hash; }

    // 0..3, see CertificateOption.
    std::int32_t GetCertificateOption() const { return m_certificateOption; }
    void SetCertificateOption(std::int32_t option) { m_certificateOption = option; }

    // true: contentType, messageDigest and signingTime are signed; false: the
    // content digest itself is signed.
    bool GetSignedAttributes() const { return m_signedAttributes != 0; }
    void SetSignedAttributes(bool on) { m_signedAttributes = on ? 1 : 0; }

    // Option of X509Certificate::Verify when the signer is added.
    std::int32_t GetVerifyOption() const { return m_verifyOption; }
    void SetVerifyOption(std::int32_t option) { m_verifyOption = option; }

    // Not owned; may be null. Needed for level 2.
    JexTsp2Lib::TspClient* GetTspClient() const { return m_tspClient; }
    void SetTspClient(JexTsp2Lib::TspClient* client) { m_tspClient = client; }

    // true: an RSA key signs with RSASSA-PSS (salt length = digest length).
    bool GetKeyParam() const { return m_keyParam; }
    void SetKeyParam(bool pss) { m_keyParam = pss; }

private:
    std::int64_t m_signingTime = 0;
    X509Certificate m_certificate;
    std::vector<X509Certificate> m_certificates;
    X509Store* m_trustStore = nullptr;
    X509Store* m_extraStore = nullptr;
    int m_hashAlgorithm = 0;
    std::int32_t m_certificateOption = 0;
    std::int32_t m_signedAttributes = 0;
    std::int32_t m_verifyOption = 0;
    JexTsp2Lib::TspClient* m_tspClient = nullptr;
    bool m_keyParam = false;
};

}  // namespace JexCrypt2Lib
