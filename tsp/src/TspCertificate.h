// The time-stamp library's certificate wrapper and its name record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "certcore/Certificate.h"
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

// The time-stamp library's certificate: the core's shared parsed form with
// the names, key usage, policies and OCSP location the library shows.
class TspCertificate : public certcore::Certificate {
public:
    TspCertificate();
    TspCertificate(const TspCertificate& other);
    TspCertificate& operator=(const TspCertificate& other);
    virtual ~TspCertificate();
    // The copying part of the assignment: shares the other's parsed form.
    virtual void CopyFrom(const TspCertificate& other);

    void Clear();
    // Null: 102 "pCert=NULL"; holds a reference on the certificate.
    void ImportX509(const X509* cert);
    // Empty when no certificate is held.
    std::wstring GetSubjectStringX500(unsigned long flags) const;

    const TspName& GetSubject() const;
    const TspName& GetIssuer() const;
    std::uint32_t GetKeyUsage() const;
    const std::vector<std::string>& GetPolicies() const;
    const std::string& GetOcspUri() const;

private:
    struct Data;
    const Data* Fields() const;
    void ParseX509(Data& data);
    void ParseExtension(Data& data, X509_EXTENSION* ext);
    [[noreturn]] void Fail(const wchar_t* logText, int code, const wchar_t* detail) const;

    LoggerInterfaceHandle m_log;
};

}  // namespace JexTsp2Lib
