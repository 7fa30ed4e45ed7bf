// The time-stamp library's certificate wrapper and its name record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "tsp/src/JexTsp2.h"
#include "tsp/src/internal/Owners.h"

namespace JexTsp2Lib {

// A distinguished name with the attributes the library shows.
class TspName {
public:
    TspName();
    // Null: 102 "pName=NULL".
    explicit TspName(const X509_NAME* name);
    TspName(const TspName& other);
    TspName& operator=(const TspName& other);
    virtual ~TspName();

    void Clear();
    const X509_NAME* GetName() const { return m_name.get(); }

    std::wstring country;
    std::wstring stateOrProvince;
    std::wstring locality;
    std::wstring organization;
    std::wstring organizationalUnit;
    std::wstring commonName;
    // Only a serialNumber of the form "JEX - <rest>", kept as <rest>.
    std::wstring serialNumber;
    std::wstring email;

private:
    void Parse(const X509_NAME* name);

    ossl::X509NamePtr m_name;
};

// Key usage bits as the certificate wrapper keeps them.
enum TspKeyUsage : std::uint32_t {
    tspKuDigitalSignature = 0x80,
    tspKuNonRepudiation = 0x40,
    tspKuKeyEncipherment = 0x20,
    tspKuDataEncipherment = 0x10,
    tspKuKeyAgreement = 0x08,
    tspKuKeyCertSign = 0x04,
    tspKuCrlSign = 0x02,
    tspKuEncipherOnly = 0x01,
    tspKuDecipherOnly = 0x8000,
};

class TspCertificate {
public:
    TspCertificate();
    TspCertificate(const TspCertificate& other);
    TspCertificate& operator=(const TspCertificate& other);
    virtual ~TspCertificate();
    // The copying part of the assignment.
    virtual void CopyFrom(const TspCertificate& other);

    void Clear();
    // Null: 102 "pCert=NULL"; keeps a private duplicate.
    void ImportX509(const X509* cert);
    // Empty when no certificate is held.
    std::wstring GetSubjectStringX500(unsigned long flags) const;
    // "sha256" for sha256WithRSAEncryption, "sha384" for ecdsa-with-SHA384;
    // empty for anything else.
    std::string GetSignatureHashName() const;

    bool IsEmpty() const { return !m_cert; }
    X509* GetX509() const { return m_cert.get(); }
    std::int32_t GetVersion() const { return m_version; }
    std::int64_t GetNotBefore() const { return m_notBefore; }
    std::int64_t GetNotAfter() const { return m_notAfter; }
    const BIGNUM* GetSerialNumber() const { return m_serial.get(); }
    int GetSignatureNid() const { return m_signatureNid; }
    const TspName& GetSubject() const { return m_subject; }
    const TspName& GetIssuer() const { return m_issuer; }
    const std::vector<unsigned char>& GetSubjectDer() const { return m_subjectDer; }
    const std::vector<unsigned char>& GetIssuerDer() const { return m_issuerDer; }
    const std::vector<unsigned char>& GetSubjectKeyIdentifier() const { return m_ski; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return m_aki; }
    std::uint32_t GetKeyUsage() const { return m_keyUsage; }
    const std::vector<std::string>& GetExtendedKeyUsages() const { return m_eku; }
    const std::vector<std::string>& GetPolicies() const { return m_policies; }
    const std::string& GetOcspUri() const { return m_ocspUri; }

private:
    void ParseX509();
    void ParseExtension(X509_EXTENSION* ext);
    [[noreturn]] void Fail(const wchar_t* logText, int code, const wchar_t* detail) const;

    LoggerInterfaceHandle m_log;
    ossl::X509Ptr m_cert;
    std::int32_t m_version = 0;
    std::int64_t m_notBefore = 0;
    std::int64_t m_notAfter = 0;
    ossl::BnPtr m_serial;
    int m_signatureNid = 0;
    TspName m_subject;
    TspName m_issuer;
    std::vector<unsigned char> m_subjectDer;
    std::vector<unsigned char> m_issuerDer;
    std::vector<unsigned char> m_ski;
    std::vector<unsigned char> m_aki;
    std::uint32_t m_keyUsage = 0;
    std::vector<std::string> m_eku;
    std::vector<std::string> m_policies;
    std::string m_ocspUri;
};

}  // namespace JexTsp2Lib
