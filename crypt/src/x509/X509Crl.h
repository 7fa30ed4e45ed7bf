// One certificate revocation list: the OpenSSL object and its decoded
// dates, issuer, authority key identifier and CRL number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "crypt/src/x509/X509Name.h"

namespace JexCrypt2Lib {

class X509Certificate;

struct RevokedEntry {
    std::int64_t revocationTime = 0;
    int reason = -1;  // CRLReason; -1 without a reason code
};

class X509Crl {
public:
    X509Crl();
    // action 0 duplicate, 1 take over the caller's reference, 2 add a
    // reference. Throws 102 for null or another action.
    X509Crl(X509_CRL* crl, int action);
    X509Crl(const X509Crl& other);
    X509Crl(X509Crl&& other) noexcept;
    X509Crl& operator=(X509Crl other) noexcept;
    virtual ~X509Crl();

    void Swap(X509Crl& other) noexcept;

    bool operator==(const X509Crl& other) const;
    bool operator!=(const X509Crl& other) const { return !(*this == other); }

    std::vector<unsigned char> Export() const;
    std::string GetCrlNumberStringDec() const;
    std::wstring GetIssuerNameString() const;
    // Borrowed; null for an empty object.
    X509_CRL* GetX509Crl() const { return m_crl; }
    // One more reference for the caller; null for an empty object.
    X509_CRL* GetX509CrlRef() const;
    bool IsEmpty() const { return m_crl == nullptr; }

    // Throws 102 for a certificate without X509; false for an empty CRL.
    bool IsRevoked(const X509Certificate& cert) const;
    bool GetRevokedEntry(const X509Certificate& cert, RevokedEntry& out) const;

    int GetVersion() const { return m_version; }
    std::int64_t GetThisUpdate() const { return m_thisUpdate; }
    // 0 when the CRL has no nextUpdate.
    std::int64_t GetNextUpdate() const { return m_nextUpdate; }
    int GetSignatureNid() const { return m_signatureNid; }
    const X509Name& GetIssuer() const { return m_issuer; }
    const std::vector<unsigned char>& GetIssuerRawData() const { return m_issuerRaw; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return m_authorityKeyId; }
    // Borrowed; null when the CRL has no cRLNumber.
    const BIGNUM* GetCrlNumber() const { return m_crlNumber; }

private:
    void ClearFields();
    void ParseX509Crl(X509_CRL* crl);
    X509_REVOKED* FindEntry(const X509Certificate& cert) const;

    X509_CRL* m_crl = nullptr;
    int m_version = 0;
    std::int64_t m_thisUpdate = 0;
    std::int64_t m_nextUpdate = 0;
    int m_signatureNid = 0;
    X509Name m_issuer;
    std::vector<unsigned char> m_issuerRaw;
    std::vector<unsigned char> m_authorityKeyId;
    BIGNUM* m_crlNumber = nullptr;
};

// Position of crl in list (counted from start) by operator==; false for an
// empty list. A start outside a non-empty list throws StdLibException 100.
bool Find(const std::vector<X509Crl>& list, const X509Crl& crl, unsigned& index, unsigned start = 0);

}  // namespace JexCrypt2Lib

// RFC 5652 OtherRevocationInfoFormat, with otherRevInfo optional: carries
// OCSP responses among a CMS structure's revocation information.
typedef struct CMS_OtherRevocationInfoFormat_st {
    ASN1_OBJECT* otherRevInfoFormat;
    ASN1_TYPE* otherRevInfo;
} CMS_OtherRevocationInfoFormat;
DECLARE_ASN1_FUNCTIONS(CMS_OtherRevocationInfoFormat)
