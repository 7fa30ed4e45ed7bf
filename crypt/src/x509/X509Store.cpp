/*
 * Keeps certificates, CRLs and OCSP responses in memory and searches them with linear scans that
 * return the first match. GetX509Store builds a new OpenSSL store from the certificates alone on
 * each call, replacing and freeing the one built before. Clear and the destructor drop that store
 * together with the lists.
 */
#include "crypt/src/x509/X509Store.h"

#include <algorithm>

#include "crypt/src/CryptException.h"
#include "crypt/src/internal/CryptOsslPtr.h"

namespace JexCrypt2Lib {

bool CrlsMatch(const X509_CRL* a, const X509_CRL* b)
{
    // Null on either side never matches; X509_CRL_match returns 0 for equal CRLs.
    return a && b && X509_CRL_match(a, b) == 0;
}

X509MemoryStore::~X509MemoryStore()
{
    Clear();
}

bool X509MemoryStore::FindCertificateBySubject(const X509Name& subject, X509Certificate& out)
{
    // An empty subject could never compare equal, so the scan is skipped.
    if (!subject.GetX509Name())
        return false;
    for (const X509Certificate& cert : m_certificates) {
        if (cert.GetSubjectName() == subject) {
            out = cert;
            return true;
        }
    }
    return false;
}

bool X509MemoryStore::FindCertificateByKey(const CryptKey& key, X509Certificate& out)
{
    if (!key.GetEvpPkey())
        return false;
    for (const X509Certificate& cert : m_certificates) {
        if (!cert.GetX509())
            continue;
        // X509_get_pubkey returns a new reference, which pub releases on each turn of the loop;
        // EVP_PKEY_eq returns 1 only for equal keys.
        own::PkeyPtr pub(X509_get_pubkey(cert.GetX509()));
        if (pub && EVP_PKEY_eq(pub.get(), key.GetEvpPkey()) == 1) {
            out = cert;
            return true;
        }
    }
    return false;
}

bool X509MemoryStore::FindCertificate(X509Certificate& cert, bool withKey)
{
    for (const X509Certificate& held : m_certificates) {
        if (held == cert) {
            X509Certificate copy(held);
            // Without withKey, a private key that CheckPrivateKey accepts is removed from the copy
            // before it replaces cert.
            if (!withKey && copy.GetPrivateKey() && copy.CheckPrivateKey())
                copy.SetPrivateKey(nullptr);
            cert = std::move(copy);
            return true;
        }
    }
    return false;
}

bool X509MemoryStore::FindIssuer(const X509Certificate& subject, X509Certificate& out)
{
    if (!subject.GetX509())
        return false;
    for (const X509Certificate& cert : m_certificates) {
        // X509_check_issued(issuer, subject) returns X509_V_OK when the held certificate could
        // have issued subject, so a self-signed subject held here may match itself.
        if (cert.GetX509() && X509_check_issued(cert.GetX509(), subject.GetX509()) == X509_V_OK) {
            out = cert;
            return true;
        }
    }
    return false;
}

X509_STORE* X509MemoryStore::GetX509Store()
{
    // A pointer returned by an earlier call is freed here, so callers must not keep one across
    // calls, Clear or destruction.
    m_pX509Store.reset();
    m_pX509Store.reset(X509_STORE_new());
    if (!m_pX509Store)
        ThrowCryptException(101, L"m_pX509Store=NULL");
    const std::vector<X509Certificate> certificates = m_certificates;
    for (const X509Certificate& cert : certificates) {
        if (!cert.GetX509())
            ThrowCryptException(101, L"cert.GetX509()=NULL");
        // A duplicate is no failure here.
        X509_STORE_add_cert(m_pX509Store.get(), cert.GetX509());
    }
    return m_pX509Store.get();
}

void X509MemoryStore::Clear()
{
    m_pX509Store.reset();
    m_certificates.clear();
    m_crls.clear();
    m_ocspResponses.clear();
}

bool X509MemoryStore::RemoveCertificate(const X509Certificate& cert)
{
    // Only the first equal certificate is removed.
    auto it = std::find(m_certificates.begin(), m_certificates.end(), cert);
    if (it == m_certificates.end())
        return false;
    m_certificates.erase(it);
    return true;
}

bool X509MemoryStore::RemoveCrl(const X509Crl& crl)
{
    auto it = std::find_if(m_crls.begin(), m_crls.end(),
                           [&](const X509Crl& held) { return CrlsMatch(held.GetX509Crl(), crl.GetX509Crl()); });
    if (it == m_crls.end())
        return false;
    m_crls.erase(it);
    return true;
}

void X509MemoryStore::RemoveOcspResponse(const JexOcsp2Lib::OcspResponse& response)
{
    const std::vector<unsigned char> encoded = response.GetEncoded();
    auto it = std::find_if(m_ocspResponses.begin(), m_ocspResponses.end(),
                           [&](const JexOcsp2Lib::OcspResponse& held) { return held.GetEncoded() == encoded; });
    // Responses are matched by their encoded bytes, and a response that is not held is ignored.
    if (it != m_ocspResponses.end())
        m_ocspResponses.erase(it);
}

}  // namespace JexCrypt2Lib
