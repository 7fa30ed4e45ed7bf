// The signed attributes CAdES adds to a SignerInfo: ESS signing certificate
// (version 1 and 2), signature-policy identifier, mime type, and the
// read-only content hints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/X509Attribute.h"
#include "crypt/src/x509/X509Certificate.h"

struct JEXESS_SIGNING_CERT_st;
struct JEXESS_SIGNING_CERT_V2_st;

namespace JexCrypt2Lib {

class SigningCertificateAttribute : public X509Attribute {
public:
    static constexpr const char* kOidV1 = "1.2.840.113549.1.9.16.2.12";
    static constexpr const char* kOidV2 = "1.2.840.113549.1.9.16.2.47";

    SigningCertificateAttribute() = default;
    // SHA-1 builds version 1, every other hash version 2 (hashAlgorithm left
    // out for SHA-256); cptHashNone takes the certificate's signature hash.
    SigningCertificateAttribute(const X509Certificate& certificate, int hash);
    explicit SigningCertificateAttribute(X509_ATTRIBUTE* attr);
    SigningCertificateAttribute(const SigningCertificateAttribute&) = default;
    SigningCertificateAttribute& operator=(const SigningCertificateAttribute&) = default;
    // A move hands the attribute over; like a copy, it keeps no source.
    SigningCertificateAttribute(SigningCertificateAttribute&&) noexcept = default;
    SigningCertificateAttribute& operator=(SigningCertificateAttribute&&) noexcept = default;
    ~SigningCertificateAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    virtual void Create(X509_ATTRIBUTE* attr);

    // One per ESSCertID(v2), in order.
    const std::vector<CertificateIdentifier>& GetCertificateIdentifiers() const { return m_identifiers; }
    // The attribute's type is the version 1 one (else it is version 2).
    bool IsVersion1() const;
    // The value as Create decoded it, shared by copies: a verification
    // reads it without decoding the value again. Null when not decoded.
    const std::shared_ptr<const JEXESS_SIGNING_CERT_st>& GetDecodedV1() const { return m_decodedV1; }
    const std::shared_ptr<const JEXESS_SIGNING_CERT_V2_st>& GetDecodedV2() const { return m_decodedV2; }

private:
    void ReadV1(X509_ATTRIBUTE* attr);
    void ReadV2(X509_ATTRIBUTE* attr);

    std::vector<CertificateIdentifier> m_identifiers;
    std::shared_ptr<const JEXESS_SIGNING_CERT_st> m_decodedV1;
    std::shared_ptr<const JEXESS_SIGNING_CERT_V2_st> m_decodedV2;
};

// One sigPolicyQualifier as read.
struct SignaturePolicyQualifier {
    std::string oid;
    std::string spUri;
    std::wstring noticeOrganization;
    std::wstring explicitText;
};

class SignaturePolicyAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.15";
    static constexpr const char* kOidSpUri = "1.2.840.113549.1.9.16.5.1";
    static constexpr const char* kOidSpUserNotice = "1.2.840.113549.1.9.16.5.2";

    SignaturePolicyAttribute() = default;
    // From the policy's OID, hash algorithm and value, URI (as SPURI) and
    // field of application (as user-notice text).
    explicit SignaturePolicyAttribute(const SignaturePolicy& policy);
    explicit SignaturePolicyAttribute(X509_ATTRIBUTE* attr);
    SignaturePolicyAttribute(const SignaturePolicyAttribute&) = default;
    SignaturePolicyAttribute& operator=(const SignaturePolicyAttribute&) = default;
    ~SignaturePolicyAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    virtual void Create(X509_ATTRIBUTE* attr);

    const std::string& GetPolicyOid() const { return m_policyOid; }
    int GetHashAlgorithmNid() const { return m_hashNid; }
    const std::vector<unsigned char>& GetHashValue() const { return m_hashValue; }
    const std::vector<SignaturePolicyQualifier>& GetQualifiers() const { return m_qualifiers; }

private:
    std::string m_policyOid;
    int m_hashNid = 0;
    std::vector<unsigned char> m_hashValue;
    std::vector<SignaturePolicyQualifier> m_qualifiers;
};

class MimeTypeAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "0.4.0.1733.2.1";

    MimeTypeAttribute() = default;
    // Null: 102; a text that is empty in UTF-8: 108.
    explicit MimeTypeAttribute(const wchar_t* mimeType);
    explicit MimeTypeAttribute(X509_ATTRIBUTE* attr);
    MimeTypeAttribute(const MimeTypeAttribute&) = default;
    MimeTypeAttribute& operator=(const MimeTypeAttribute&) = default;
    ~MimeTypeAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    virtual void Create(X509_ATTRIBUTE* attr);

    const std::wstring& GetMimeType() const { return m_mimeType; }

private:
    std::wstring m_mimeType;
};

class ContentHintAttribute : public X509Attribute {
public:
    static constexpr const char* kOid = "1.2.840.113549.1.9.16.2.4";

    ContentHintAttribute() = default;
    explicit ContentHintAttribute(X509_ATTRIBUTE* attr);
    ContentHintAttribute(const ContentHintAttribute&) = default;
    ContentHintAttribute& operator=(const ContentHintAttribute&) = default;
    ~ContentHintAttribute() override = default;

    void Clear() override;
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return true; }
    virtual void Create(X509_ATTRIBUTE* attr);

    const std::wstring& GetContentDescription() const { return m_description; }
    const std::wstring& GetContentType() const { return m_contentType; }
    const std::wstring& GetMimeType() const { return m_mimeType; }

    // The mime type named after "Content-Type:" in a description of id-data
    // content; empty otherwise.
    static std::wstring MimeTypeOf(const std::wstring& description, const std::wstring& contentType);

private:
    std::wstring m_description;
    std::wstring m_contentType;
    std::wstring m_mimeType;
};

}  // namespace JexCrypt2Lib
