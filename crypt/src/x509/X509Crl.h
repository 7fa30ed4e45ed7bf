// One certificate revocation list: the OpenSSL object and its decoded
// dates, issuer, authority key identifier and CRL number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
    // Copies share the CRL and its decoded fields (the CRL is never changed).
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
    // IsRevoked followed by GetRevokedEntry for the same certificate searches
    // the list once.
    bool IsRevoked(const X509Certificate& cert) const;
    bool GetRevokedEntry(const X509Certificate& cert, RevokedEntry& out) const;

    int GetVersion() const { return m_fields->version; }
    std::int64_t GetThisUpdate() const { return m_fields->thisUpdate; }
    // 0 when the CRL has no nextUpdate.
    std::int64_t GetNextUpdate() const { return m_fields->nextUpdate; }
    int GetSignatureNid() const { return m_fields->signatureNid; }
    const X509Name& GetIssuer() const { return m_fields->issuer; }
    const std::vector<unsigned char>& GetIssuerRawData() const { return m_fields->issuerRaw; }
    const std::vector<unsigned char>& GetAuthorityKeyIdentifier() const { return m_fields->authorityKeyId; }
    // Borrowed; null when the CRL has no cRLNumber.
    const BIGNUM* GetCrlNumber() const { return m_fields->crlNumber; }

    // The decoded fields, shared by the copies of one CRL.
    struct Fields {
        Fields() = default;
        Fields(const Fields&) = delete;
        Fields& operator=(const Fields&) = delete;
        ~Fields() { BN_free(crlNumber); }

        int version = 0;
        std::int64_t thisUpdate = 0;
        std::int64_t nextUpdate = 0;
        int signatureNid = 0;
        X509Name issuer;
        std::vector<unsigned char> issuerRaw;
        std::vector<unsigned char> authorityKeyId;
        BIGNUM* crlNumber = nullptr;
    };

private:
    static std::shared_ptr<const Fields> ParseX509Crl(X509_CRL* crl);
    // X509_CRL_get0_by_cert's answer for cert. remember (IsRevoked): kept
    // for a GetRevokedEntry of the same certificate, which takes it instead
    // of searching again.
    int Lookup(X509* cert, X509_REVOKED** entry, bool remember) const;
    void ForgetLookup() const;

    X509_CRL* m_crl = nullptr;
    std::shared_ptr<const Fields> m_fields;
    // IsRevoked's lookup: the certificate (one reference held, so its address
    // cannot stand for another certificate), the entry and the answer. Taken
    // with a try-lock: a thread that finds it busy searches without it.
    mutable std::atomic<bool> m_lookupBusy{false};
    mutable X509* m_lookupCert = nullptr;
    mutable X509_REVOKED* m_lookupEntry = nullptr;
    mutable int m_lookupFound = 0;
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
