// Stores of certificates, CRLs and OCSP responses: the abstract interface a
// signer's trust and extra stores and a chain policy's stores use, and its
// in-memory implementation.
#pragma once

#include <vector>

#include <openssl/x509_vfy.h>

#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "crypt/src/x509/X509Name.h"
#include "ocsp/src/OcspResponse.h"

namespace JexCrypt2Lib {

class X509Store {
public:
    virtual ~X509Store() = default;

    virtual bool FindCertificateBySubject(const X509Name& subject, X509Certificate& out) = 0;
    virtual bool FindCertificateByKey(const CryptKey& key, X509Certificate& out) = 0;
    virtual bool FindCertificate(X509Certificate& cert, bool withKey) = 0;
    virtual bool FindIssuer(const X509Certificate& subject, X509Certificate& out) = 0;
    virtual std::vector<X509Certificate> GetCertificates() = 0;
    virtual std::vector<X509Crl> GetCrls() = 0;
    virtual std::vector<JexOcsp2Lib::OcspResponse> GetOcspResponses() = 0;
    virtual X509_STORE* GetX509Store() = 0;
    virtual void Clear() = 0;
    virtual void AddCertificate(const X509Certificate& cert) = 0;
    virtual void AddCrl(const X509Crl& crl) = 0;
    virtual void AddOcspResponse(const JexOcsp2Lib::OcspResponse& response) = 0;
    virtual bool RemoveCertificate(const X509Certificate& cert) = 0;
    virtual bool RemoveCrl(const X509Crl& crl) = 0;
    virtual void RemoveOcspResponse(const JexOcsp2Lib::OcspResponse& response) = 0;
};

class X509MemoryStore : public X509Store {
public:
    X509MemoryStore() = default;
    X509MemoryStore(const X509MemoryStore&) = delete;
    X509MemoryStore& operator=(const X509MemoryStore&) = delete;
    ~X509MemoryStore() override;

    // false at once for an empty name; the first certificate with that subject.
    bool FindCertificateBySubject(const X509Name& subject, X509Certificate& out) override;
    // The first certificate whose public key is the key's.
    bool FindCertificateByKey(const CryptKey& key, X509Certificate& out) override;
    // Replaces cert by the held equal certificate; without withKey an
    // attached matching private key is left behind.
    bool FindCertificate(X509Certificate& cert, bool withKey) override;
    // The first held certificate that issued subject.
    bool FindIssuer(const X509Certificate& subject, X509Certificate& out) override;
    // Copies sharing the OpenSSL certificates with the held ones.
    std::vector<X509Certificate> GetCertificates() override { return m_certificates; }
    std::vector<X509Crl> GetCrls() override { return m_crls; }
    std::vector<JexOcsp2Lib::OcspResponse> GetOcspResponses() override { return m_ocspResponses; }
    // A new OpenSSL store of the certificates, owned by this object and valid
    // until the next GetX509Store, Clear or destruction. 101 "m_pX509Store=NULL",
    // 101 "cert.GetX509()=NULL".
    X509_STORE* GetX509Store() override;
    void Clear() override;
    // Duplicates are not looked for.
    void AddCertificate(const X509Certificate& cert) override { m_certificates.push_back(cert); }
    void AddCrl(const X509Crl& crl) override { m_crls.push_back(crl); }
    void AddOcspResponse(const JexOcsp2Lib::OcspResponse& response) override { m_ocspResponses.push_back(response); }
    bool RemoveCertificate(const X509Certificate& cert) override;
    bool RemoveCrl(const X509Crl& crl) override;
    void RemoveOcspResponse(const JexOcsp2Lib::OcspResponse& response) override;

private:
    struct StoreFree {
        void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    };

    std::unique_ptr<X509_STORE, StoreFree> m_pX509Store;
    std::vector<X509Certificate> m_certificates;
    std::vector<X509Crl> m_crls;
    std::vector<JexOcsp2Lib::OcspResponse> m_ocspResponses;
};

// Both CRLs present and X509_CRL_match says equal.
bool CrlsMatch(const X509_CRL* a, const X509_CRL* b);

}  // namespace JexCrypt2Lib
