// The OCSP library's certificate wrapper: responder and trusted CA
// certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "ocsp/src/internal/Owners.h"

namespace JexOcsp2Lib {

class OcspCertificate {
public:
    // Keeps a private duplicate; null: 102 "pCert=NULL".
    explicit OcspCertificate(const X509* cert);
    OcspCertificate(const OcspCertificate& other);
    OcspCertificate& operator=(const OcspCertificate& other);
    virtual ~OcspCertificate();

    void Clear();

    X509* GetX509() const { return m_cert.get(); }
    std::int32_t GetVersion() const { return m_version; }
    std::int64_t GetNotBefore() const { return m_notBefore; }
    std::int64_t GetNotAfter() const { return m_notAfter; }
    const BIGNUM* GetSerialNumber() const { return m_serial.get(); }
    int GetSignatureNid() const { return m_signatureNid; }
    const std::vector<unsigned char>& GetSubjectDer() const { return m_subjectDer; }
    const std::vector<unsigned char>& GetIssuerDer() const { return m_issuerDer; }
    const std::vector<unsigned char>& GetSubjectKeyIdentifier() const { return m_ski; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return m_aki; }
    const std::vector<std::string>& GetExtendedKeyUsages() const { return m_eku; }

private:
    void ParseX509();

    ossl::X509Ptr m_cert;
    std::int32_t m_version = 0;
    std::int64_t m_notBefore = 0;
    std::int64_t m_notAfter = 0;
    ossl::BnPtr m_serial;
    int m_signatureNid = 0;
    std::vector<unsigned char> m_subjectDer;
    std::vector<unsigned char> m_issuerDer;
    std::vector<unsigned char> m_ski;
    std::vector<unsigned char> m_aki;
    std::vector<std::string> m_eku;
};

}  // namespace JexOcsp2Lib
