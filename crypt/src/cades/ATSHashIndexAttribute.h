// The ats-hash-index attribute an archive time-stamp v3 carries in its TSA
// signer's unsigned attributes (ETSI TS 101 733 version 1, EN 319 122-1
// versions 2 and 3): hashes of the certificates, revocation data and
// unsigned attribute values the archive time-stamp covers. Read, checked
// against a signature's current content, and used to record proof of
// existence; the library never writes one.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "crypt/src/cades/TimeStampAttribute.h"
#include "crypt/src/cades/X509Attribute.h"
#include "crypt/src/x509/X509Certificate.h"
#include "crypt/src/x509/X509Crl.h"
#include "ocsp/src/OcspResponse.h"

namespace JexCrypt2Lib {

class ValidationDataStore;

class ATSHashIndexAttributeBase : public X509Attribute {
public:
    using HashList = std::vector<std::vector<unsigned char>>;
    // Borrowed attributes of a signer, in their stored order.
    using AttributeList = std::vector<X509_ATTRIBUTE*>;
    using EncodingList = std::vector<std::vector<unsigned char>>;

    ~ATSHashIndexAttributeBase() override;

    // Frees the attribute and empties the lists; the hash algorithm goes
    // back to the version's default.
    void Clear() override;
    // Empty: 102 "SigningCertificateAttribute - attr is empty" (the same text
    // for every version); no Attribute: 109; else the failure of Create.
    void Decode(const std::vector<unsigned char>& der) override;
    bool IsSigned() const override { return false; }
    // Reads the attribute (a duplicate is held). Codes 102, 109, 113.
    virtual void Create(X509_ATTRIBUTE* attr) = 0;

    // Every index entry must match a hash of the signature's current
    // content: 159 certificates, 160 revocation entries, 161 unsigned
    // attributes. Items the index does not list are allowed. The revocation
    // entries are the encodings of the message's RevocationInfoChoices as
    // they stand, whatever their format (an index lists each as its producer
    // found it, including formats the library does not read, such as a
    // BasicOCSPResponse under id-pkix-ocsp-basic); SignedCms gives them.
    // decodedAttrs: the signer's unsigned attributes as the decoded message
    // held them (see HashDecodedAttribute); may be empty.
    virtual void VerifyHashIndex(const std::vector<X509Certificate>& certificates,
                                 const EncodingList& revocationInfoChoices, const AttributeList& unsignedAttrs,
                                 const EncodingList& decodedAttrs) const;
    virtual void VerifyUnsignedAttrValuesHashIndex(const AttributeList& unsignedAttrs) const;
    // The same, where an entry may also match the hash of an attribute's
    // encoding as decoded.
    void VerifyUnsignedAttrValuesHashIndex(const AttributeList& unsignedAttrs, const EncodingList& decodedAttrs) const;
    // Adds the time-stamp token of every listed signature (kind 3) and
    // archive (kind 4) time-stamp attribute to the store with poe.
    virtual void AddTimeStampsPOE(const std::vector<TimeStampAttribute>& signatureTimeStamps,
                                  const std::vector<TimeStampAttribute>& archiveTimeStamps, std::int64_t poe,
                                  ValidationDataStore* store) const;
    // After a successful VerifyHashIndex: every listed item the library reads
    // goes into the store with poe (the store keeps an earlier time); an OCSP
    // response is matched in its id-ri-ocsp-response form. No store: 102.
    void AddValidationDataPOE(const std::vector<X509Certificate>& certificates, const std::vector<X509Crl>& crls,
                              const std::vector<JexOcsp2Lib::OcspResponse>& ocspResponses,
                              const std::vector<TimeStampAttribute>& signatureTimeStamps,
                              const std::vector<TimeStampAttribute>& archiveTimeStamps, std::int64_t poe,
                              ValidationDataStore* store) const;

    // The hash of one unsigned attribute as this version lists it. Null:
    // 101 "pAttr == NULL"; versions 2 and 3 need one SEQUENCE value (101
    // empty, 109 another shape); version 1 108 when it cannot be encoded.
    virtual std::vector<unsigned char> HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const = 0;
    // The held attribute's first value decoded as the version's type and
    // encoded again in DER, as the archive time-stamp v3 covers it. No
    // value: 109 "VerifyArchiveTimeStamp - strSeq == NULL"; not decodable:
    // 109 "VerifyArchiveTimeStamp - hashIndex == NULL".
    virtual std::vector<unsigned char> EncodeHashIndex() const = 0;
    // The hash of an unsigned attribute's encoding as it stood in the decoded
    // message, when this version hashes whole attributes and der stands for
    // one of unsignedAttrs; empty otherwise.
    virtual std::vector<unsigned char> HashDecodedAttribute(const std::vector<unsigned char>& der,
                                                            const AttributeList& unsignedAttrs) const;

    // CryptHash value of the index's hashes.
    int GetHashAlgorithm() const { return m_hash; }
    const HashList& GetCertificatesHashIndex() const { return m_certificatesHashIndex; }
    const HashList& GetCrlsHashIndex() const { return m_crlsHashIndex; }
    const HashList& GetUnsignedAttrValuesHashIndex() const { return m_unsignedAttrValuesHashIndex; }

    // The unsigned attributes of a SignerInfo in stored order (borrowed);
    // empty for null.
    static AttributeList UnsignedAttributesOf(CMS_SignerInfo* signer);
    // The DER an OCSP response has as a RevocationInfoChoice of SignedData:
    // [1] IMPLICIT OtherRevocationInfoFormat { id-ri-ocsp-response,
    // OCSPResponse }. 108 when it cannot be made.
    static std::vector<unsigned char> OcspRevocationInfoChoice(const JexOcsp2Lib::OcspResponse& response);

protected:
    explicit ATSHashIndexAttributeBase(int defaultHash);
    ATSHashIndexAttributeBase(const ATSHashIndexAttributeBase&) = default;
    ATSHashIndexAttributeBase& operator=(const ATSHashIndexAttributeBase&) = default;

    void SetHashAlgorithm(int hash) { m_hash = hash; }
    void SetHashLists(HashList certificates, HashList crls, HashList unsignedAttrValues);

private:
    // The entries all have a matching computed hash.
    static bool AllPresent(const HashList& index, const HashList& computed);
    HashList HashCertificates(const std::vector<X509Certificate>& certificates) const;
    void VerifyCertificatesHashIndex(const std::vector<X509Certificate>& certificates) const;
    // 160 unless every crlsHashIndex entry is among the computed hashes.
    void VerifyCrlsHashIndex(const HashList& computed) const;

    int m_defaultHash;
    int m_hash;
    HashList m_certificatesHashIndex;
    HashList m_crlsHashIndex;
    HashList m_unsignedAttrValuesHashIndex;
};

// Version 1: SHA-256 unless the index names its hashIndAlgorithm (DEFAULT
// sha256 in its ASN.1); an attribute is hashed over its whole DER.
class ATSHashIndexAttribute : public ATSHashIndexAttributeBase {
public:
    static constexpr const char* kOid = "0.4.0.1733.2.5";

    ATSHashIndexAttribute();
    explicit ATSHashIndexAttribute(X509_ATTRIBUTE* attr);
    ATSHashIndexAttribute(const ATSHashIndexAttribute&) = default;
    ATSHashIndexAttribute& operator=(const ATSHashIndexAttribute&) = default;
    ~ATSHashIndexAttribute() override = default;

    void Create(X509_ATTRIBUTE* attr) override;
    std::vector<unsigned char> HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const override;
    std::vector<unsigned char> EncodeHashIndex() const override;
    // OpenSSL encodes an attribute's SET OF values in DER order again, while
    // the index hashed the attribute as its producer wrote it.
    std::vector<unsigned char> HashDecodedAttribute(const std::vector<unsigned char>& der,
                                                    const AttributeList& unsignedAttrs) const override;
};

// Version 2: hashIndAlgorithm; an attribute is hashed over its type as
// dotted text followed by the DER of its value.
class ATSHashIndexV2Attribute : public ATSHashIndexAttributeBase {
public:
    static constexpr const char* kOid = "0.4.0.19122.1.4";

    ATSHashIndexV2Attribute();
    explicit ATSHashIndexV2Attribute(X509_ATTRIBUTE* attr);
    ATSHashIndexV2Attribute(const ATSHashIndexV2Attribute&) = default;
    ATSHashIndexV2Attribute& operator=(const ATSHashIndexV2Attribute&) = default;
    ~ATSHashIndexV2Attribute() override = default;

    void Create(X509_ATTRIBUTE* attr) override;
    std::vector<unsigned char> HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const override;
    std::vector<unsigned char> EncodeHashIndex() const override;
};

// Version 3: hashIndAlgorithm; an attribute is hashed over the DER of its
// type OID followed by the DER of its value.
class ATSHashIndexV3Attribute : public ATSHashIndexAttributeBase {
public:
    static constexpr const char* kOid = "0.4.0.19122.1.5";

    ATSHashIndexV3Attribute();
    explicit ATSHashIndexV3Attribute(X509_ATTRIBUTE* attr);
    ATSHashIndexV3Attribute(const ATSHashIndexV3Attribute&) = default;
    ATSHashIndexV3Attribute& operator=(const ATSHashIndexV3Attribute&) = default;
    ~ATSHashIndexV3Attribute() override = default;

    void Create(X509_ATTRIBUTE* attr) override;
    std::vector<unsigned char> HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const override;
    std::vector<unsigned char> EncodeHashIndex() const override;
};

}  // namespace JexCrypt2Lib
