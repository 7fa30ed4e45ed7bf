// The ats-hash-index attributes: decoding of the three versions, the check
// of an index against a signature's current content, and the proof of
// existence the checked index gives the items it lists.
#include "crypt/src/cades/ATSHashIndexAttribute.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/internal/AtsHashIndexItems.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "platform/win_crypt32_der.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

using HashIndexPtr = ossl::Owner<CMS_ATS_HASH_INDEX, CMS_ATS_HASH_INDEX_free>;
using HashIndexV2Ptr = ossl::Owner<CMS_ATS_HASH_INDEX_V2, CMS_ATS_HASH_INDEX_V2_free>;

// id-ri-ocsp-response (RFC 5940): the format of an OCSP response carried as
// "other" revocation information.
constexpr unsigned char kOidOcspResponseDer[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02};
// [1] IMPLICIT: the RevocationInfoChoice alternative "other".
constexpr unsigned char kTagOtherRevocationInfo = 0xA1;

// Texts of one version's Create failures.
struct CreateTexts {
    // Thrown with 102 when Create is given a null attribute.
    const wchar_t* nullAttr;
    // Thrown with 109 when the attribute type's text differs from the version's OID.
    const wchar_t* wrongOid;
    // Thrown with 109 when the attribute has no SEQUENCE value.
    const wchar_t* noValue;
    // Thrown with 109 when the first value does not decode as the version's ASN.1 item.
    const wchar_t* noIndex;
    // Thrown with 109 when a layout read through ReadV2Layout has no hashIndAlgorithm; version 1
    // leaves both algorithm texts empty, so its named-algorithm failures carry no text.
    const wchar_t* noAlgorithm;
    // Thrown with 109 when hashIndAlgorithm carries no OID.
    const wchar_t* noAlgorithmOid;
};

// Version 1's texts, used both for its own layout and for the version 2/3 layout it may carry.
constexpr CreateTexts kTextsV1 = {
    L"ATSHashIndexAttribute - pAttr is null",
    L"ATSHashIndexAttribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0",
    L"ATSHashIndexAttribute - seq == NULL",
    L"ATSHashIndexAttribute - hashIndex == NULL",
    L"",
    L"",
};
constexpr CreateTexts kTextsV2 = {
    L"ATSHashIndexV2Attribute - pAttr is null",
    L"ATSHashIndexV2Attribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0",
    L"ATSHashIndexV2Attribute - seq == NULL",
    L"ATSHashIndexV2Attribute - hashIndex == NULL",
    L"ATSHashIndexV2Attribute - hashIndex->hashIndAlgorithm == NULL",
    L"ATSHashIndexV2Attribute - alg == NULL",
};
constexpr CreateTexts kTextsV3 = {
    L"ATSHashIndexV3Attribute - pAttr is null",
    L"ATSHashIndexV3Attribute - oid.compare(OID_ATS_HASH_INDEX_V2) != 0",
    L"ATSHashIndexV3Attribute - seq == NULL",
    L"ATSHashIndexV3Attribute - hashIndex == NULL",
    L"ATSHashIndexV3Attribute - hashIndex->hashIndAlgorithm == NULL",
    L"ATSHashIndexV3Attribute - alg == NULL",
};

// A null list gives an empty HashList; entries are copied in their encoded order, duplicates
// included.
ATSHashIndexAttributeBase::HashList CopyList(const STACK_OF(ASN1_OCTET_STRING) * list)
{
    ATSHashIndexAttributeBase::HashList out;
    for (int i = 0; list && i < sk_ASN1_OCTET_STRING_num(list); ++i)
        out.push_back(cades::Bytes(sk_ASN1_OCTET_STRING_value(list, i)));
    return out;
}

// Create's steps 1 to 5, common to every version: the checked attribute's
// first value unpacked as item (caller frees), or a thrown 102/109.
void* UnpackIndex(X509_ATTRIBUTE* attr, const char* oid, const ASN1_ITEM* item, const CreateTexts& texts)
{
    // The OID is compared as text, so an attribute of another type throws before any value is
    // read.
    if (win::ObjectIdText(X509_ATTRIBUTE_get0_object(attr)) != oid)
        ThrowCryptException(109, texts.wrongOid);
    const ASN1_STRING* seq = cades::FirstSequenceValue(attr);
    if (!seq)
        ThrowCryptException(109, texts.noValue);
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    // ASN1_item_d2i advances p; a value without data counts as undecodable and throws noIndex. The
    // caller casts the result back to the item's type and frees it.
    void* index = p ? ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(seq), item) : nullptr;
    if (!index)
        ThrowCryptException(109, texts.noIndex);
    return index;
}

// The hash value of hashIndAlgorithm; 113 for any digest but SHA-1/SHA-2.
int HashOfAlgorithm(const X509_ALGOR* algorithm, const CreateTexts& texts)
{
    // Version 1's texts leave this message empty, but the code is still 109.
    if (!algorithm)
        ThrowCryptException(109, texts.noAlgorithm);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (!oid)
        ThrowCryptException(109, texts.noAlgorithmOid);
    const int nid = OBJ_obj2nid(oid);
    // An OID OpenSSL does not know is as unsupported as MD5.
    if (nid == NID_undef)
        ThrowCryptException(113, L"");
    // For example, the NID of sha256 gives cptHashSha256, and the NID of md5 maps to cptHashNone
    // and throws 113.
    return CryptHash::FromNid(nid);
}

// DER of the one SEQUENCE value of attr; 101 for a SEQUENCE without data,
// 109 for any other shape.
std::vector<unsigned char> SingleSequenceValue(const X509_ATTRIBUTE* attr)
{
    // Exactly one value is required: zero values and two or more values both throw 109.
    if (X509_ATTRIBUTE_count(attr) != 1)
        ThrowCryptException(109, L"");
    const ASN1_STRING* seq = cades::FirstSequenceValue(attr);
    if (!seq)
        ThrowCryptException(109, L"");
    const unsigned char* data = ASN1_STRING_get0_data(seq);
    const int len = ASN1_STRING_length(seq);
    // A SEQUENCE that carries no content bytes throws 101 rather than 109.
    if (!data || len <= 0)
        ThrowCryptException(101, L"");
    return std::vector<unsigned char>(data, data + len);
}

const X509_ATTRIBUTE* RequireAttribute(const X509_ATTRIBUTE* attr)
{
    // Returns its argument, so the check can be nested inside a hashing call.
    if (!attr)
        ThrowCryptException(101, L"pAttr == NULL");
    return attr;
}

// The held attribute's first value through item and back to DER.
std::vector<unsigned char> ReencodeIndex(const X509_ATTRIBUTE* attr, const ASN1_ITEM* item)
{
    const ASN1_STRING* seq = cades::FirstSequenceValue(attr);
    if (!seq)
        ThrowCryptException(109, L"VerifyArchiveTimeStamp - strSeq == NULL");
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    // The index is decoded from the held bytes rather than taken from member lists, so the result
    // is OpenSSL's DER of what was received, not necessarily the received bytes themselves.
    ASN1_VALUE* index = p ? ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(seq), item) : nullptr;
    if (!index)
        ThrowCryptException(109, L"VerifyArchiveTimeStamp - hashIndex == NULL");
    // The owner frees the decoded value with its own item, including when EncodeItem throws.
    const std::unique_ptr<ASN1_VALUE, std::function<void(ASN1_VALUE*)>> owner(
        index, [item](ASN1_VALUE* v) { ASN1_item_free(v, item); });
    return cades::EncodeItem(index, item);
}

// The attribute as OpenSSL encodes it; empty when it cannot.
std::vector<unsigned char> AttributeDer(const X509_ATTRIBUTE* attr)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_ATTRIBUTE(attr, &der);
    // The owner is created before the length check, so an encoding buffer is released on both
    // paths.
    ossl::OpensslBytes owner(der);
    if (len < 1)
        return {};
    return std::vector<unsigned char>(der, der + len);
}

// What Create reads from an index of versions 2 and 3, which share their
// type, and from a version-1 index that names its algorithm.
struct V2Layout {
    // The hash stays cptHashNone until HashOfAlgorithm fills it; it is never left at that value,
    // because an unreadable algorithm throws.
    int hash = cptHashNone;
    ATSHashIndexAttributeBase::HashList certificates;
    ATSHashIndexAttributeBase::HashList crls;
    ATSHashIndexAttributeBase::HashList unsignedAttrValues;
};

V2Layout ReadV2Layout(X509_ATTRIBUTE* attr, const char* oid, const CreateTexts& texts)
{
    // The decoded index is freed when this function returns; the three lists are copied out of it
    // before that.
    HashIndexV2Ptr index(
        static_cast<CMS_ATS_HASH_INDEX_V2*>(UnpackIndex(attr, oid, ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX_V2), texts)));
    V2Layout layout;
    layout.hash = HashOfAlgorithm(index->hashIndAlgorithm, texts);
    layout.certificates = CopyList(index->certificatesHashIndex);
    layout.crls = CopyList(index->crlsHashIndex);
    layout.unsignedAttrValues = CopyList(index->unsignedAttrValuesHashIndex);
    return layout;
}

// A version-1 index may name its hashIndAlgorithm (DEFAULT sha256): its
// first element is then an AlgorithmIdentifier, a SEQUENCE that opens with
// an OID, where the certificate list is a SEQUENCE of OCTET STRINGs. Such
// an index has the layout of versions 2 and 3.
bool NamesHashAlgorithm(const X509_ATTRIBUTE* attr)
{
    // A null attribute, a missing value or a value without data means no named algorithm, so
    // version 1 keeps its SHA-256 default.
    const ASN1_STRING* seq = attr ? cades::FirstSequenceValue(attr) : nullptr;
    if (!seq || !ASN1_STRING_get0_data(seq))
        return false;
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    const unsigned char* const end = p + ASN1_STRING_length(seq);
    // Each header is read up to the value's end and its contents are not
    // skipped: the next read starts inside them. Only the tag number counts.
    win::der::Element index;
    win::der::Element first;
    // Reads the outer index SEQUENCE header, then restarts inside its contents to read the header
    // of the first element.
    if (!win::der::ReadElement(p, end, win::der::kAsn1GetObjectHeaders, index))
        return false;
    p = index.content;
    if (!win::der::ReadElement(p, end, win::der::kAsn1GetObjectHeaders, first) || first.number != V_ASN1_SEQUENCE)
        return false;
    // An AlgorithmIdentifier's contents open with an OID tag, while a certificate list's contents
    // open with an OCTET STRING tag. An empty certificate list followed by the CRL list shows that
    // list's SEQUENCE tag here, so it is not taken as an algorithm either.
    return first.content < end && *first.content == V_ASN1_OBJECT;
}

}  // namespace

// ---- base -----------------------------------------------------------------------

ATSHashIndexAttributeBase::ATSHashIndexAttributeBase(int defaultHash) : m_defaultHash(defaultHash), m_hash(defaultHash)
{
}

ATSHashIndexAttributeBase::~ATSHashIndexAttributeBase() = default;

// Restores the version's default hash (SHA-256 for version 1, cptHashNone for versions 2 and 3)
// and empties all three lists, so a Create that throws later leaves no state from a previous
// attribute.
void ATSHashIndexAttributeBase::Clear()
{
    X509Attribute::Clear();
    m_hash = m_defaultHash;
    m_certificatesHashIndex.clear();
    m_crlsHashIndex.clear();
    m_unsignedAttrValuesHashIndex.clear();
}

void ATSHashIndexAttributeBase::Decode(const std::vector<unsigned char>& der)
{
    // DecodeWith turns the DER into an attribute and hands it to Create; the context text passed
    // along is used as it stands.
    DecodeWith(der, L"SigningCertificateAttribute", [this](X509_ATTRIBUTE* attr) { Create(attr); });
}

void ATSHashIndexAttributeBase::SetHashLists(HashList certificates, HashList crls, HashList unsignedAttrValues)
{
    m_certificatesHashIndex = std::move(certificates);
    m_crlsHashIndex = std::move(crls);
    m_unsignedAttrValuesHashIndex = std::move(unsignedAttrValues);
}

// A subset test: every index entry must equal some computed hash. An empty index passes, and an
// entry listed twice needs only one match.
bool ATSHashIndexAttributeBase::AllPresent(const HashList& index, const HashList& computed)
{
    for (const auto& entry : index)
        if (std::find(computed.begin(), computed.end(), entry) == computed.end())
            return false;
    return true;
}

ATSHashIndexAttributeBase::HashList ATSHashIndexAttributeBase::HashCertificates(
    const std::vector<X509Certificate>& certificates) const
{
    HashList hashes;
    // Each certificate is hashed over its exported encoding with the index's own algorithm.
    for (const X509Certificate& cert : certificates)
        hashes.push_back(cades::Digest(m_hash, cert.Export()));
    return hashes;
}

std::vector<unsigned char> ATSHashIndexAttributeBase::OcspRevocationInfoChoice(
    const JexOcsp2Lib::OcspResponse& response)
{
    const std::vector<unsigned char> encoded = response.GetEncoded();
    // The response is decoded and encoded again, as the SignedData encoder
    // writes it; bytes that are no single DER element cannot stand there.
    const unsigned char* p = encoded.data();
    // d2i takes a long, so encodings longer than LONG_MAX, and empty ones, are rejected as
    // undecodable before the call.
    ossl::Owner<ASN1_TYPE, ASN1_TYPE_free> value(encoded.empty() || encoded.size() > LONG_MAX
                                                     ? nullptr
                                                     : d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(encoded.size())));
    // Throws 108 when the bytes are not a SEQUENCE or have trailing bytes after the first element.
    if (!value || value->type != V_ASN1_SEQUENCE || p != encoded.data() + encoded.size())
        ThrowCryptException(108, L"");
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_TYPE(value.get(), &der);
    ossl::OpensslBytes owner(der);
    if (len <= 0)
        ThrowCryptException(108, L"");

    std::vector<unsigned char> out;
    // The [1] choice holds the format OID followed by the re-encoded response; for a 300-byte
    // response the header gives a content length of 10 + 300 = 310.
    win::der::AppendHeader(out, kTagOtherRevocationInfo, sizeof(kOidOcspResponseDer) + static_cast<std::size_t>(len));
    out.insert(out.end(), std::begin(kOidOcspResponseDer), std::end(kOidOcspResponseDer));
    out.insert(out.end(), der, der + len);
    return out;
}

ATSHashIndexAttributeBase::AttributeList ATSHashIndexAttributeBase::UnsignedAttributesOf(CMS_SignerInfo* signer)
{
    AttributeList attrs;
    // A null signer gives an empty list; the pointers stay owned by the signer.
    for (int i = 0; signer && i < CMS_unsigned_get_attr_count(signer); ++i)
        attrs.push_back(CMS_unsigned_get_attr(signer, i));
    return attrs;
}

// Counts first: an index that lists more items than the signature holds
// fails before anything is hashed.
void ATSHashIndexAttributeBase::VerifyCertificatesHashIndex(const std::vector<X509Certificate>& certificates) const
{
    // An index with no certificate entries claims nothing, so no certificate is hashed.
    if (m_certificatesHashIndex.empty())
        return;
    if (certificates.size() < m_certificatesHashIndex.size())
        ThrowCryptException(159, L"");
    if (!AllPresent(m_certificatesHashIndex, HashCertificates(certificates)))
        ThrowCryptException(159, L"");
}

void ATSHashIndexAttributeBase::VerifyCrlsHashIndex(const HashList& computed) const
{
    // No count check is made here; VerifyHashIndex compares the counts before hashing.
    if (!AllPresent(m_crlsHashIndex, computed))
        ThrowCryptException(160, L"");
}

// Revocation entries are hashed as the message holds them: a list rebuilt
// from the parsed CRLs and OCSP responses would miss every entry in a form
// the library does not read or writes differently.
void ATSHashIndexAttributeBase::VerifyHashIndex(const std::vector<X509Certificate>& certificates,
                                                const EncodingList& revocationInfoChoices,
                                                const AttributeList& unsignedAttrs,
                                                const EncodingList& decodedAttrs) const
{
    // The checks run in the order certificates (159), revocation data (160), unsigned attributes
    // (161); the first failure throws and the later checks do not run.
    VerifyCertificatesHashIndex(certificates);
    if (!m_crlsHashIndex.empty()) {
        if (revocationInfoChoices.size() < m_crlsHashIndex.size())
            ThrowCryptException(160, L"");
        HashList computed;
        for (const std::vector<unsigned char>& choice : revocationInfoChoices)
            computed.push_back(cades::Digest(m_hash, choice));
        VerifyCrlsHashIndex(computed);
    }
    VerifyUnsignedAttrValuesHashIndex(unsignedAttrs, decodedAttrs);
}

void ATSHashIndexAttributeBase::VerifyUnsignedAttrValuesHashIndex(const AttributeList& unsignedAttrs) const
{
    // No extra encodings are given, so only the attributes themselves are hashed.
    VerifyUnsignedAttrValuesHashIndex(unsignedAttrs, {});
}

void ATSHashIndexAttributeBase::VerifyUnsignedAttrValuesHashIndex(const AttributeList& unsignedAttrs,
                                                                  const EncodingList& decodedAttrs) const
{
    if (m_unsignedAttrValuesHashIndex.empty())
        return;
    // Only the signer's attribute count is compared: extra decoded encodings can add matches but
    // cannot satisfy the count.
    if (unsignedAttrs.size() < m_unsignedAttrValuesHashIndex.size())
        ThrowCryptException(161, L"_unsignedAttrValuesHashIndex.GetSize() > unsignedAttrCount");
    HashList computed;
    for (const X509_ATTRIBUTE* attr : unsignedAttrs)
        computed.push_back(HashUnsignedAttribute(RequireAttribute(attr)));
    for (const std::vector<unsigned char>& der : decodedAttrs) {
        // An empty hash means the version rejected the encoding, and it adds nothing to the
        // computed list.
        std::vector<unsigned char> hash = HashDecodedAttribute(der, unsignedAttrs);
        if (!hash.empty())
            computed.push_back(std::move(hash));
    }
    if (!AllPresent(m_unsignedAttrValuesHashIndex, computed))
        ThrowCryptException(161, L"");
}

std::vector<unsigned char> ATSHashIndexAttributeBase::HashDecodedAttribute(const std::vector<unsigned char>&,
                                                                           const AttributeList&) const
{
    // Versions that do not override this contribute no hashes from encodings; only version 1
    // overrides it.
    return {};
}

void ATSHashIndexAttributeBase::AddValidationDataPOE(const std::vector<X509Certificate>& certificates,
                                                     const std::vector<X509Crl>& crls,
                                                     const std::vector<JexOcsp2Lib::OcspResponse>& ocspResponses,
                                                     const std::vector<TimeStampAttribute>& signatureTimeStamps,
                                                     const std::vector<TimeStampAttribute>& archiveTimeStamps,
                                                     std::int64_t poe, ValidationDataStore* store) const
{
    // A null store throws even when every index is empty.
    if (!store)
        ThrowCryptException(102, L"pStore == NULL");
    const auto listed = [](const HashList& index, const std::vector<unsigned char>& hash) {
        return std::find(index.begin(), index.end(), hash) != index.end();
    };
    // An empty index proves nothing, so no item of that kind is added.
    if (!m_certificatesHashIndex.empty())
        for (const X509Certificate& cert : certificates)
            if (listed(m_certificatesHashIndex, cades::Digest(m_hash, cert.Export())))
                store->AddCertificate(cert, poe);
    if (!m_crlsHashIndex.empty()) {
        for (const X509Crl& crl : crls)
            if (listed(m_crlsHashIndex, cades::Digest(m_hash, crl.Export())))
                store->AddCrl(crl, poe);
        for (const JexOcsp2Lib::OcspResponse& response : ocspResponses)
            if (listed(m_crlsHashIndex, cades::Digest(m_hash, OcspRevocationInfoChoice(response))))
                store->AddOcspResponse(response, poe);
    }
    AddTimeStampsPOE(signatureTimeStamps, archiveTimeStamps, poe, store);
}

void ATSHashIndexAttributeBase::AddTimeStampsPOE(const std::vector<TimeStampAttribute>& signatureTimeStamps,
                                                 const std::vector<TimeStampAttribute>& archiveTimeStamps,
                                                 std::int64_t poe, ValidationDataStore* store) const
{
    // Returns before the store check, so a null store goes unnoticed when the unsigned-attribute
    // index is empty.
    if (m_unsignedAttrValuesHashIndex.empty())
        return;
    if (!store)
        ThrowCryptException(102, L"pStore == NULL");
    const auto listed = [this](const TimeStampAttribute& attr) {
        // Uses the same per-version hash as the verification, so an attribute that passed
        // verification also matches here.
        const std::vector<unsigned char> hash = HashUnsignedAttribute(RequireAttribute(attr.GetX509Attr()));
        return std::find(m_unsignedAttrValuesHashIndex.begin(), m_unsignedAttrValuesHashIndex.end(), hash) !=
               m_unsignedAttrValuesHashIndex.end();
    };
    for (const TimeStampAttribute& attr : signatureTimeStamps)
        if (listed(attr))
            store->AddTimeStampKind3(attr.GetTimeStamp(), poe);
    for (const TimeStampAttribute& attr : archiveTimeStamps)
        if (listed(attr))
            store->AddTimeStampKind4(attr.GetTimeStamp(), poe);
}

// ---- version 1 ------------------------------------------------------------------

ATSHashIndexAttribute::ATSHashIndexAttribute() : ATSHashIndexAttributeBase(cptHashSha256)
{
}

ATSHashIndexAttribute::ATSHashIndexAttribute(X509_ATTRIBUTE* attr) : ATSHashIndexAttribute()
{
    // The call is qualified with this class, so this class's Create runs; a null attr throws 102.
    ATSHashIndexAttribute::Create(attr);
}

void ATSHashIndexAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, kTextsV1.nullAttr);
    // Clear runs before the attribute is attached, so the default SHA-256 holds unless a named
    // algorithm replaces it.
    Clear();
    // The attribute is kept because EncodeHashIndex re-reads it later.
    AttachAndHold(attr);
    // A version-1 index that names its algorithm is read with the version 2/3 layout and that
    // algorithm.
    if (NamesHashAlgorithm(attr)) {
        V2Layout layout = ReadV2Layout(attr, kOid, kTextsV1);
        SetHashAlgorithm(layout.hash);
        SetHashLists(std::move(layout.certificates), std::move(layout.crls), std::move(layout.unsignedAttrValues));
        return;
    }
    HashIndexPtr index(
        static_cast<CMS_ATS_HASH_INDEX*>(UnpackIndex(attr, kOid, ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX), kTextsV1)));
    SetHashLists(CopyList(index->certificatesHashIndex), CopyList(index->crlsHashIndex),
                 CopyList(index->unsignedAttrValuesHashIndex));
}

std::vector<unsigned char> ATSHashIndexAttribute::HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const
{
    // Version 1 hashes the whole attribute as OpenSSL encodes it: the type together with all of
    // its values.
    const std::vector<unsigned char> der = AttributeDer(RequireAttribute(attr));
    if (der.empty())
        ThrowCryptException(108, L"");
    return cades::Digest(GetHashAlgorithm(), der);
}

std::vector<unsigned char> ATSHashIndexAttribute::HashDecodedAttribute(const std::vector<unsigned char>& der,
                                                                       const AttributeList& unsignedAttrs) const
{
    // Only an encoding that stands for one of the signer's attributes counts.
    const unsigned char* p = der.data();
    const ossl::Owner<X509_ATTRIBUTE, X509_ATTRIBUTE_free> decoded(
        der.empty() || der.size() > LONG_MAX ? nullptr
                                             : d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
    if (!decoded)
        return {};
    const std::vector<unsigned char> normal = AttributeDer(decoded.get());
    for (const X509_ATTRIBUTE* attr : unsignedAttrs)
        if (attr && !normal.empty() && AttributeDer(attr) == normal)
            return cades::Digest(GetHashAlgorithm(), der);
    return {};
}

std::vector<unsigned char> ATSHashIndexAttribute::EncodeHashIndex() const
{
    // The item is chosen the way Create chose the layout, so the re-encoding matches the type that
    // was read.
    return ReencodeIndex(GetX509Attr(), NamesHashAlgorithm(GetX509Attr()) ? ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX_V2)
                                                                          : ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX));
}

// ---- versions 2 and 3 -----------------------------------------------------------

ATSHashIndexV2Attribute::ATSHashIndexV2Attribute() : ATSHashIndexAttributeBase(cptHashNone)
{
}

ATSHashIndexV2Attribute::ATSHashIndexV2Attribute(X509_ATTRIBUTE* attr) : ATSHashIndexV2Attribute()
{
    ATSHashIndexV2Attribute::Create(attr);
}

void ATSHashIndexV2Attribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, kTextsV2.nullAttr);
    // Clear sets the hash to cptHashNone, and ReadV2Layout must replace it, because these versions
    // have no default.
    Clear();
    AttachAndHold(attr);
    V2Layout layout = ReadV2Layout(attr, kOid, kTextsV2);
    SetHashAlgorithm(layout.hash);
    SetHashLists(std::move(layout.certificates), std::move(layout.crls), std::move(layout.unsignedAttrValues));
}

std::vector<unsigned char> ATSHashIndexV2Attribute::HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const
{
    RequireAttribute(attr);
    // Version 2 hashes the text form of the attribute type followed by the DER of its single
    // value.
    const std::string type = win::ObjectIdText(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attr)));
    std::vector<unsigned char> data(type.begin(), type.end());
    const std::vector<unsigned char> value = SingleSequenceValue(attr);
    data.insert(data.end(), value.begin(), value.end());
    return cades::Digest(GetHashAlgorithm(), data);
}

std::vector<unsigned char> ATSHashIndexV2Attribute::EncodeHashIndex() const
{
    // Versions 2 and 3 share the same ASN.1 type, so both re-encode with the V2 item.
    return ReencodeIndex(GetX509Attr(), ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX_V2));
}

ATSHashIndexV3Attribute::ATSHashIndexV3Attribute() : ATSHashIndexAttributeBase(cptHashNone)
{
}

ATSHashIndexV3Attribute::ATSHashIndexV3Attribute(X509_ATTRIBUTE* attr) : ATSHashIndexV3Attribute()
{
    ATSHashIndexV3Attribute::Create(attr);
}

void ATSHashIndexV3Attribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, kTextsV3.nullAttr);
    Clear();
    AttachAndHold(attr);
    V2Layout layout = ReadV2Layout(attr, kOid, kTextsV3);
    SetHashAlgorithm(layout.hash);
    SetHashLists(std::move(layout.certificates), std::move(layout.crls), std::move(layout.unsignedAttrValues));
}

std::vector<unsigned char> ATSHashIndexV3Attribute::HashUnsignedAttribute(const X509_ATTRIBUTE* attr) const
{
    RequireAttribute(attr);
    unsigned char* der = nullptr;
    // Unlike version 2, version 3 hashes the DER of the type's OID (tag, length and contents)
    // followed by the DER of the single value.
    const int len = i2d_ASN1_OBJECT(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attr)), &der);
    ossl::OpensslBytes owner(der);
    if (len < 1)
        ThrowCryptException(108, L"");
    std::vector<unsigned char> data(der, der + len);
    const std::vector<unsigned char> value = SingleSequenceValue(attr);
    data.insert(data.end(), value.begin(), value.end());
    return cades::Digest(GetHashAlgorithm(), data);
}

std::vector<unsigned char> ATSHashIndexV3Attribute::EncodeHashIndex() const
{
    return ReencodeIndex(GetX509Attr(), ASN1_ITEM_rptr(CMS_ATS_HASH_INDEX_V2));
}

}  // namespace JexCrypt2Lib
