// The certificate wrapper of the time-stamp, OCSP and HTTP client libraries:
// one parsed form of a certificate, made once at import and shared by every
// copy (the certificate itself is shared with X509_up_ref, never copied).
// Each library derives its own certificate class and turns a failed step
// into its own code and log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "certcore/Owners.h"

namespace certcore {

// The step of reading a certificate that failed.
enum class CertStep { NotBefore, NotAfter, Serial, SignatureAlgorithm, SubjectDer, IssuerDer, KeyPurpose };

// Called with the failed step; throws the library's exception.
using CertFailure = std::function<void(CertStep step)>;

struct CertificateData {
    virtual ~CertificateData();

    ossl::X509Ptr cert;
    std::int32_t version = 0;
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
    ossl::BnPtr serial;
    int signatureNid = 0;
    std::vector<unsigned char> subjectDer;
    std::vector<unsigned char> issuerDer;
    std::vector<unsigned char> ski;
    std::vector<unsigned char> aki;
    std::vector<std::string> eku;
    // Set once every field is read; a failed import leaves what it read.
    bool complete = false;
};

// Seconds since 1970 of a certificate time; -1 when unreadable or earlier.
std::int64_t CertificateTime(const ASN1_TIME* time);
// DER of a name; empty when it cannot be encoded.
std::vector<unsigned char> NameDer(const X509_NAME* name);
std::vector<unsigned char> Bytes(const ASN1_STRING* s);
// A new reference on cert; null for null.
ossl::X509Ptr ShareX509(const X509* cert);

// Version, validity, serial number and signature algorithm of data.cert.
void ReadBasicFields(CertificateData& data, const CertFailure& fail);
// The DER of a name into out; fails with step when it cannot be encoded.
void ReadNameDer(const X509_NAME* name, std::vector<unsigned char>& out, CertStep step, const CertFailure& fail);
// Basic fields, subject and issuer DER, subject and authority key
// identifiers and extended key usages (each extension taken when it occurs
// once).
void ReadCommonFields(CertificateData& data, const CertFailure& fail);

// The accessors the libraries' certificate classes share.
class Certificate {
public:
    bool IsEmpty() const { return !m_data; }
    X509* GetX509() const { return m_data ? m_data->cert.get() : nullptr; }
    std::int32_t GetVersion() const { return m_data ? m_data->version : 0; }
    std::int64_t GetNotBefore() const { return m_data ? m_data->notBefore : 0; }
    std::int64_t GetNotAfter() const { return m_data ? m_data->notAfter : 0; }
    const BIGNUM* GetSerialNumber() const { return m_data ? m_data->serial.get() : nullptr; }
    int GetSignatureNid() const { return m_data ? m_data->signatureNid : 0; }
    const std::vector<unsigned char>& GetSubjectDer() const;
    const std::vector<unsigned char>& GetIssuerDer() const;
    const std::vector<unsigned char>& GetSubjectKeyIdentifier() const;
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const;
    const std::vector<std::string>& GetExtendedKeyUsages() const;
    // "sha256" for sha256WithRSAEncryption, "sha384" for ecdsa-with-SHA384;
    // empty for anything else.
    std::string GetSignatureHashName() const;

protected:
    Certificate();
    Certificate(const Certificate& other);
    Certificate& operator=(const Certificate& other);
    ~Certificate();

    std::shared_ptr<const CertificateData> m_data;
};

}  // namespace certcore
