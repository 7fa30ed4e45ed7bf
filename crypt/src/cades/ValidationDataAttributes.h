// The unsigned attributes that carry CAdES-C and CAdES-X-L validation data:
// complete certificate and revocation references, certificate and
// revocation values.
#pragma once

#include <vector>

#include <openssl/ocsp.h>

#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/X509Attribute.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"

// Fields of the decoded structures; declared in the library's item header.
struct ESI_CRL_VALIDATED_ID_st;
// Only pointers to these structures appear below, so forward declarations are enough here.
struct ESI_OCSP_RESPONSES_ID_st;

namespace JexCrypt2Lib {

// Unsigned attribute that lists one certificate identifier per referenced certificate; the
// identifiers live in m_identifiers and are exposed read-only.
class CertificateRefsAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.21";

    CertificateRefsAttribute() = default;
    // One OtherCertID per certificate, in order; cptHashNone: 102.
    CertificateRefsAttribute(const std::vector<X509Certificate>& certificates, int hash);
    // Builds the identifiers from an existing OpenSSL attribute instead of from certificates.
    explicit CertificateRefsAttribute(X509_ATTRIBUTE* attr);
    // A member-wise copy, so the copy holds its own vector of identifiers.
    CertificateRefsAttribute(const CertificateRefsAttribute&) = default;
    CertificateRefsAttribute& operator=(const CertificateRefsAttribute&) = default;
    ~CertificateRefsAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    // Always false, which puts this attribute with the unsigned ones named in the file's header
    // comment.
    bool IsSigned() const override { return false; }
    virtual void Create(X509_ATTRIBUTE* attr);

    // The reference stays valid while the object lives; a later Clear, Decode or assignment may
    // change what it shows.
    const std::vector<CertificateIdentifier>& GetCertificateIdentifiers() const { return m_identifiers; }

private:
    // Empty after default construction.
    std::vector<CertificateIdentifier> m_identifiers;
};

// Unsigned attribute of revocation references, kept as two parallel lists of CRL and OCSP
// identifiers.
class RevocationRefsAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.22";

    RevocationRefsAttribute() = default;
    // CRL i and OCSP response i share CrlOcspRef entry i; lists of different
    // non-zero sizes are refused (108). cptHashNone: 102.
    RevocationRefsAttribute(const std::vector<X509Crl>& crls, const std::vector<JexOcsp2Lib::OcspResponse>& responses,
                            int hash);
    explicit RevocationRefsAttribute(X509_ATTRIBUTE* attr);
    RevocationRefsAttribute(const RevocationRefsAttribute&) = default;
    RevocationRefsAttribute& operator=(const RevocationRefsAttribute&) = default;
    ~RevocationRefsAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    virtual void Create(X509_ATTRIBUTE* attr);
    // Fill out from one CrlValidatedID / OcspResponsesID; false when a
    // required part is missing.
    virtual bool ReadCrlIdentifier(const ESI_CRL_VALIDATED_ID_st* id, CrlIdentifier& out) const;
    virtual bool ReadOcspIdentifier(const ESI_OCSP_RESPONSES_ID_st* id, OcspIdentifier& out) const;

    const std::vector<CrlIdentifier>& GetCrlIdentifiers() const { return m_crlIds; }
    const std::vector<OcspIdentifier>& GetOcspIdentifiers() const { return m_ocspIds; }

private:
    // Entry i pairs with entry i of m_ocspIds. The constructor's rule lets one list be empty, so
    // three CRLs with no OCSP responses can give three entries here and an empty m_ocspIds.
    std::vector<CrlIdentifier> m_crlIds;
    std::vector<OcspIdentifier> m_ocspIds;
};

// Unsigned attribute that carries the certificates themselves rather than references to them.
class CertificateValuesAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.23";

    CertificateValuesAttribute() = default;
    explicit CertificateValuesAttribute(const std::vector<X509Certificate>& certificates);
    explicit CertificateValuesAttribute(X509_ATTRIBUTE* attr);
    CertificateValuesAttribute(const CertificateValuesAttribute&) = default;
    CertificateValuesAttribute& operator=(const CertificateValuesAttribute&) = default;
    ~CertificateValuesAttribute() override = default;

    // Clear is virtual in X509Attribute, so a call through a base pointer reaches this version.
    void Clear() override;
    // Any failure of reading the attribute is 109.
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    virtual void Create(X509_ATTRIBUTE* attr);

    // Read-only view of the held certificates; empty after default construction.
    const std::vector<X509Certificate>& GetCertificates() const { return m_certificates; }

private:
    std::vector<X509Certificate> m_certificates;
};

// Unsigned attribute that carries CRLs and OCSP responses as values, each in its own list.
class RevocationValuesAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.24";

    RevocationValuesAttribute() = default;
    RevocationValuesAttribute(const std::vector<X509Crl>& crls,
                              const std::vector<JexOcsp2Lib::OcspResponse>& responses);
    explicit RevocationValuesAttribute(X509_ATTRIBUTE* attr);
    RevocationValuesAttribute(const RevocationValuesAttribute&) = default;
    RevocationValuesAttribute& operator=(const RevocationValuesAttribute&) = default;
    ~RevocationValuesAttribute() override = default;

    void Clear() override;
    // Any failure of reading the attribute is 109.
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    virtual void Create(X509_ATTRIBUTE* attr);

    const std::vector<X509Crl>& GetCrls() const { return m_crls; }
    const std::vector<JexOcsp2Lib::OcspResponse>& GetOcspResponses() const { return m_responses; }

private:
    std::vector<X509Crl> m_crls;
    std::vector<JexOcsp2Lib::OcspResponse> m_responses;
};

}  // namespace JexCrypt2Lib
