/*
 * Builds and reads four signed attributes: signing-certificate (ESSCertID under SHA-1, ESSCertIDv2
 * otherwise), signature-policy identifier, MIME type and content hint. Each class has two ways in:
 * a constructor that encodes its inputs to DER and keeps them as a new SEQUENCE or UTF8String
 * attribute, or Create, reached from the X509_ATTRIBUTE constructor and from Decode. Create clears
 * the object, attaches the attribute, checks its OID and copies the parsed fields into members.
 * Failures are raised through ThrowCryptException with a numeric code, mostly 101, 102, 108 or
 * 109, and 113 for an unsupported hash.
 */
#include "crypt/src/cades/SignedAttributes.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "log/LogText.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

using namespace cades;

namespace {

// DisplayText by its own string type (UTF8String, BMPString, VisibleString,
// IA5String), never through the process's narrow code page.
std::wstring DisplayText(const ASN1_STRING* text)
{
    // A null string and a failed conversion both give an empty result rather than an error.
    if (!text)
        return {};
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, text);
    // Owns the buffer that ASN1_STRING_to_UTF8 allocated, so it is freed on every return below,
    // the failing ones included.
    ossl::OpensslBytes owner(utf8);
    if (len <= 0 || !utf8)
        return {};
    // The length returned by the conversion is passed on, so the result does not rely on a
    // terminator.
    return ToWideString(reinterpret_cast<const char*>(utf8), len, "UTF-8");
}

std::wstring Widen(const std::string& text)
{
    return ToWideString(text, "UTF-8");
}

// The attribute type's NID: the OID's own, as its dotted text would name it
// (NID_undef for none or an unknown one).
int AttributeNid(const X509_ATTRIBUTE* attr)
{
    // X509_ATTRIBUTE_get0_object takes a non-const pointer, hence the cast; the object itself is
    // only read.
    return attr ? OBJ_obj2nid(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attr))) : NID_undef;
}

// Never returns null: an unknown hash id throws 113, so callers may pass the result straight to
// EVP_MD_get_size or EVP_MD_get_type.
const EVP_MD* DigestOf(int hash)
{
    const EVP_MD* md = CryptHash::GetEvpMd(hash);
    if (!md)
        ThrowCryptException(113, L"");
    return md;
}

}  // namespace

// ---- SigningCertificateAttribute ----

SigningCertificateAttribute::SigningCertificateAttribute(const X509Certificate& certificate, int hash)
{
    // With no hash given, the hash of the certificate's own signature algorithm is taken; when
    // that name is unknown the catch leaves cptHashNone, and the next check throws 102.
    if (hash == cptHashNone && certificate.GetX509()) {
        try {
            const std::string name = certificate.GetSignatureHashName();
            hash = CryptHash::FromName(name.c_str());
        } catch (const CryptException&) {
            // A signature algorithm without a known hash names none.
        }
    }
    if (hash == cptHashNone)
        ThrowCryptException(102, L"SigningCertificateAttribute - eHashAlg == CryptHash::cptHashNone");
    // Reached only with a hash, so a null certificate with no hash reports the hash error first.
    X509* x509 = certificate.GetX509();
    if (!x509)
        ThrowCryptException(102, L"SigningCertificateAttribute - cert.GetX509() == NULL");
    // Looked up before any encoding, so an unsupported hash fails with 113 first; in the v2 branch
    // md also gives the OID written into hash_alg.
    const EVP_MD* md = DigestOf(hash);
    // The identifier's hash covers the whole DER encoding of the certificate.
    const std::vector<unsigned char> certHash = Digest(hash, DerOf(x509));

    std::vector<unsigned char> der;
    const char* oid = nullptr;
    // ESSCertID carries no algorithm field and SHA-1 is implied, so only SHA-1 can use version 1;
    // every other hash takes the v2 form.
    if (hash == cptHashSha1) {
        JexEssSigningCertPtr sc(JEXESS_SIGNING_CERT_new());
        JexEssCertIdPtr id(JEXESS_CERT_ID_new());
        // issuer_serial is attached to id at once, so on any failure in this chain the smart
        // pointers free sc, id and everything already filled in.
        if (!sc || !id || !(id->issuer_serial = JEXESS_ISSUER_SERIAL_new()) ||
            !ASN1_OCTET_STRING_set(id->hash, certHash.data(), static_cast<int>(certHash.size())) ||
            !FillIssuerSerial(&id->issuer_serial->issuer, &id->issuer_serial->serial, x509) ||
            !sk_JEXESS_CERT_ID_push(sc->cert_ids, id.get()))
            ThrowCryptException(108, L"");
        // Must come after a successful push: if the push fails, id still owns itself and is freed
        // once.
        id.release();  // the stack owns it now
        der = EncodeItem(sc.get(), ASN1_ITEM_rptr(JEXESS_SIGNING_CERT));
        oid = kOidV1;
    } else {
        JexEssSigningCertV2Ptr sc(JEXESS_SIGNING_CERT_V2_new());
        JexEssCertIdV2Ptr id(JEXESS_CERT_ID_V2_new());
        if (!sc || !id || !(id->issuer_serial = JEXESS_ISSUER_SERIAL_new()) ||
            !ASN1_OCTET_STRING_set(id->hash, certHash.data(), static_cast<int>(certHash.size())) ||
            !FillIssuerSerial(&id->issuer_serial->issuer, &id->issuer_serial->serial, x509))
            ThrowCryptException(108, L"");
        // SHA-256 is the default of ESSCertIDv2 and is left out.
        if (hash != cptHashSha256) {
            // Stored in id before it is filled, so a failing X509_ALGOR_set0 is cleaned up when id
            // is freed.
            id->hash_alg = X509_ALGOR_new();
            // V_ASN1_UNDEF writes no parameters field.
            if (!id->hash_alg ||
                !X509_ALGOR_set0(id->hash_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_UNDEF, nullptr))
                ThrowCryptException(108, L"");
        }
        // The push happens last, after every field that can fail has been set.
        if (!sk_JEXESS_CERT_ID_V2_push(sc->cert_ids, id.get()))
            ThrowCryptException(108, L"");
        id.release();  // the stack owns it now
        der = EncodeItem(sc.get(), ASN1_ITEM_rptr(JEXESS_SIGNING_CERT_V2));
        oid = kOidV2;
    }
    // The encoded SigningCertificate or SigningCertificateV2 becomes the single value of a
    // SEQUENCE-typed attribute under the matching OID.
    Hold(MakeAttribute(oid, V_ASN1_SEQUENCE, der.data(), static_cast<int>(der.size())));
}

SigningCertificateAttribute::SigningCertificateAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

// Resets the base attribute together with the parsed identifiers and both decoded structures, so
// Create can reuse one object for another attribute.
void SigningCertificateAttribute::Clear()
{
    X509Attribute::Clear();
    m_identifiers.clear();
    m_decodedV1.reset();
    m_decodedV2.reset();
}

bool SigningCertificateAttribute::IsVersion1() const
{
    return AttributeNid(GetX509Attr()) == NID_id_smime_aa_signingCertificate;
}

void SigningCertificateAttribute::Decode(const std::vector<unsigned char>& der)
{
    // Decode turns the DER into an attribute and then goes through the same Create path as the
    // X509_ATTRIBUTE constructor.
    DecodeWith(der, L"SigningCertificateAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void SigningCertificateAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"SigningCertificateAttribute - pAttr is null");
    // Clearing first keeps identifiers from an earlier attribute from mixing with the new one.
    Clear();
    AttachAndHold(attr);
    // The version is chosen by OID; an attribute with neither signing-certificate OID throws 109
    // after it has been attached.
    if (IsVersion1())
        ReadV1(GetX509Attr());
    else if (AttributeNid(GetX509Attr()) == NID_id_smime_aa_signingCertificateV2)
        ReadV2(GetX509Attr());
    else
        ThrowCryptException(109, L"");
}

void SigningCertificateAttribute::ReadV1(X509_ATTRIBUTE* attr)
{
    // When the value does not unpack, the attribute stays attached with no identifiers and no
    // decoded structure, and no error is raised.
    JexEssSigningCertPtr sc(
        static_cast<JEXESS_SIGNING_CERT*>(UnpackFirstValue(attr, ASN1_ITEM_rptr(JEXESS_SIGNING_CERT))));
    if (!sc)
        return;
    for (int i = 0; i < sk_JEXESS_CERT_ID_num(sc->cert_ids); ++i) {
        const JEXESS_CERT_ID* id = sk_JEXESS_CERT_ID_value(sc->cert_ids, i);
        CertificateIdentifier identifier;
        // Version 1 identifiers are always labelled with the SHA-1 long name.
        identifier.SetHashValue(Bytes(id->hash));
        identifier.SetHashAlgorithm(OBJ_nid2ln(NID_sha1));
        if (id->issuer_serial) {
            const int serial = IntegerValue(id->issuer_serial->serial);
            identifier.SetSerialNumber(&serial);
            unsigned char* der = nullptr;
            // Only the v1 path keeps the DER of IssuerSerial; v2 identifiers carry just the serial
            // number.
            const int len = i2d_JEXESS_ISSUER_SERIAL(id->issuer_serial, &der);
            ossl::OpensslBytes owner(der);
            if (len <= 0 || !der)
                ThrowCryptException(108, L"i2d_ESS_ISSUER_SERIAL failed");
            identifier.SetIssuerSerial(std::vector<unsigned char>(der, der + len));
        }
        m_identifiers.push_back(identifier);
    }
    // The decoded structure is kept alive with its matching free function.
    m_decodedV1.reset(sc.release(), JEXESS_SIGNING_CERT_free);
}

void SigningCertificateAttribute::ReadV2(X509_ATTRIBUTE* attr)
{
    JexEssSigningCertV2Ptr sc(
        static_cast<JEXESS_SIGNING_CERT_V2*>(UnpackFirstValue(attr, ASN1_ITEM_rptr(JEXESS_SIGNING_CERT_V2))));
    if (!sc)
        return;
    for (int i = 0; i < sk_JEXESS_CERT_ID_V2_num(sc->cert_ids); ++i) {
        const JEXESS_CERT_ID_V2* id = sk_JEXESS_CERT_ID_V2_value(sc->cert_ids, i);
        CertificateIdentifier identifier;
        identifier.SetHashValue(Bytes(id->hash));
        // An absent hashAlgorithm means the ESSCertIDv2 default, recorded as "SHA256".
        identifier.SetHashAlgorithm(id->hash_alg ? AlgorithmName(id->hash_alg->algorithm) : "SHA256");
        if (id->issuer_serial) {
            const int serial = IntegerValue(id->issuer_serial->serial);
            identifier.SetSerialNumber(&serial);
        }
        m_identifiers.push_back(identifier);
    }
    m_decodedV2.reset(sc.release(), JEXESS_SIGNING_CERT_V2_free);
}

// ---- SignaturePolicyAttribute ----

SignaturePolicyAttribute::SignaturePolicyAttribute(const SignaturePolicy& policy)
{
    const std::string& oid = policy.GetOID();
    const std::vector<unsigned char>& hashValue = policy.GetHashValue();
    if (oid.empty())
        ThrowCryptException(102, L"CreateSignaturePolicy - szPolicyId is empty");
    if (hashValue.empty())
        ThrowCryptException(102, L"CreateSignaturePolicy - aHashValue is empty");
    // The policy's hash NID is mapped to a CryptHash id through its long name; an unknown NID has
    // no name, becomes cptHashNone, and DigestOf then throws 113.
    const char* hashName = OBJ_nid2ln(policy.GetHashAlgorithmNID());
    const EVP_MD* md = DigestOf(hashName ? CryptHash::FromName(hashName) : cptHashNone);
    // Never read past the value: a shorter one than the hash is refused, a
    // longer one gives its first bytes.
    if (hashValue.size() < static_cast<size_t>(EVP_MD_get_size(md)))
        ThrowCryptException(102, L"CreateSignaturePolicy - aHashValue is shorter than the hash");

    const std::string& uri = policy.GetURI();
    const std::wstring& field = policy.GetFieldOfApplication();
    // The field of application is sent as UTF-8 text; an empty field gives no notice.
    const std::string notice = field.empty() ? std::string() : JexLogText::FromWide(field.c_str(), "UTF-8");
    // Empty URI and notice are passed as null rather than as empty strings.
    PolicyIdentifierPtr identifier(JEX_Attr_SignaturePolicyIdentifier_Create(
        oid.c_str(), md, hashValue.data(), hashValue.size(), uri.empty() ? nullptr : uri.c_str(),
        notice.empty() ? nullptr : notice.c_str()));
    if (!identifier)
        ThrowCryptException(108, L"");
    const std::vector<unsigned char> der =
        EncodeItem(identifier.get(), ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY_IDENTIFIER));
    // The encoded SignaturePolicyIdentifier is stored as a SEQUENCE-typed attribute under kOid.
    Hold(MakeAttribute(kOid, V_ASN1_SEQUENCE, der.data(), static_cast<int>(der.size())));
}

SignaturePolicyAttribute::SignaturePolicyAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void SignaturePolicyAttribute::Clear()
{
    X509Attribute::Clear();
    m_policyOid.clear();
    m_hashNid = 0;
    m_hashValue.clear();
    m_qualifiers.clear();
}

void SignaturePolicyAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"SignaturePolicyAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void SignaturePolicyAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"SignaturePolicyAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    // A wrong OID throws 109 only after the attribute has been attached.
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    // Only the signaturePolicyId form: the implied policy (NULL) does not unpack.
    PolicyIdPtr id(static_cast<ESI_SIGNATURE_POLICY_ID*>(
        UnpackFirstValue(GetX509Attr(), ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY_ID))));
    if (!id)
        ThrowCryptException(109, L"");
    // The policy OID is kept as dotted text.
    m_policyOid = win::ObjectIdText(id->sigPolicyId);
    // With no sigPolicyHash, m_hashNid stays 0 and m_hashValue stays empty; a hash without an
    // algorithm sets only the value.
    if (id->sigPolicyHash) {
        if (id->sigPolicyHash->hashAlgorithm)
            m_hashNid = OBJ_obj2nid(id->sigPolicyHash->hashAlgorithm->algorithm);
        m_hashValue = Bytes(id->sigPolicyHash->hashValue);
    }
    // Null entries are skipped and an entry without a qualifier id throws 101; entries with any
    // other qualifier OID are still kept, holding only their OID.
    for (int i = 0; i < sk_ESI_SIG_POLICY_QUALIFIER_INFO_num(id->sigPolicyQualifiers); ++i) {
        const ESI_SIG_POLICY_QUALIFIER_INFO* info = sk_ESI_SIG_POLICY_QUALIFIER_INFO_value(id->sigPolicyQualifiers, i);
        if (!info)
            continue;
        if (!info->sigPolicyQualifierId)
            ThrowCryptException(101, L"");
        SignaturePolicyQualifier qualifier;
        qualifier.oid = win::ObjectIdText(info->sigPolicyQualifierId);
        if (qualifier.oid == kOidSpUri) {
            // The URI bytes are copied into the string as they are, with no character conversion.
            const std::vector<unsigned char> uri = Bytes(info->sigQualifier.spUri);
            qualifier.spUri.assign(uri.begin(), uri.end());
        } else if (qualifier.oid == kOidSpUserNotice && info->sigQualifier.spUserNotice) {
            const USERNOTICE* notice = info->sigQualifier.spUserNotice;
            qualifier.explicitText = DisplayText(notice->exptext);
            if (notice->noticeref)
                qualifier.noticeOrganization = DisplayText(notice->noticeref->organization);
        }
        m_qualifiers.push_back(qualifier);
    }
}

// ---- MimeTypeAttribute ----

MimeTypeAttribute::MimeTypeAttribute(const wchar_t* mimeType)
{
    if (!mimeType)
        ThrowCryptException(102, L"MimeTypeAttribute - pwszMimeType is null");
    // Empty input, or input that converts to nothing, throws 108, so an empty MIME type is never
    // encoded.
    const std::string utf8 = JexLogText::FromWide(mimeType, "UTF-8");
    if (utf8.empty())
        ThrowCryptException(108, L"");
    // Stored as a UTF8String value under kOid.
    Hold(MakeAttribute(kOid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(utf8.data()),
                       static_cast<int>(utf8.size())));
}

MimeTypeAttribute::MimeTypeAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void MimeTypeAttribute::Clear()
{
    X509Attribute::Clear();
    m_mimeType.clear();
}

void MimeTypeAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"MimeTypeAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void MimeTypeAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"MimeTypeAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    // An attribute without values is accepted and leaves m_mimeType empty.
    if (X509_ATTRIBUTE_count(GetX509Attr()) < 1)
        return;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(GetX509Attr(), 0);
    // Only a non-empty UTF8String first value is read; any other type is ignored without an error.
    if (value && value->type == V_ASN1_UTF8STRING && ASN1_STRING_length(value->value.utf8string) > 0) {
        const ASN1_STRING* s = value->value.utf8string;
        m_mimeType =
            ToWideString(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s), "UTF-8");
    }
}

// ---- ContentHintAttribute ----

ContentHintAttribute::ContentHintAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void ContentHintAttribute::Clear()
{
    X509Attribute::Clear();
    m_description.clear();
    m_contentType.clear();
    m_mimeType.clear();
}

void ContentHintAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"ContentHintAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void ContentHintAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"ContentHintAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    // A missing SEQUENCE value throws 109, while an empty one throws 101.
    const ASN1_STRING* seq = FirstSequenceValue(GetX509Attr());
    if (!seq)
        ThrowCryptException(109, L"");
    if (ASN1_STRING_length(seq) <= 0)
        ThrowCryptException(101, L"");
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    // d2i advances p as it reads; the resulting stack is freed through items.
    Asn1SequenceAnyPtr items(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(seq)));
    // Both fields are required here, the description too.
    if (!items || sk_ASN1_TYPE_num(items.get()) != 2)
        ThrowCryptException(101, L"");
    const ASN1_TYPE* description = sk_ASN1_TYPE_value(items.get(), 0);
    const ASN1_TYPE* contentType = sk_ASN1_TYPE_value(items.get(), 1);
    // The first item must be a UTF8String and the second an OBJECT; anything else throws 101.
    if (description->type != V_ASN1_UTF8STRING || contentType->type != V_ASN1_OBJECT)
        ThrowCryptException(101, L"");
    const ASN1_STRING* text = description->value.utf8string;
    // An empty description is allowed, but a non-empty one that converts to nothing throws 101.
    if (ASN1_STRING_length(text) > 0) {
        m_description =
            ToWideString(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text), "UTF-8");
        if (m_description.empty())
            ThrowCryptException(101, L"");
    }
    m_contentType = Widen(win::ObjectIdText(contentType->value.object));
    if (m_contentType.empty())
        ThrowCryptException(101, L"");
    // The MIME type is derived from the description and is left empty when none is found.
    m_mimeType = MimeTypeOf(m_description, m_contentType);
}

// Works only for the id-data content type; for every other type it returns empty. The marker is
// matched case-sensitively and only its first occurrence counts.
std::wstring ContentHintAttribute::MimeTypeOf(const std::wstring& description, const std::wstring& contentType)
{
    if (contentType != L"1.2.840.113549.1.7.1")
        return {};
    static const std::wstring kMarker = L"Content-Type:";
    size_t pos = description.find(kMarker);
    if (pos == std::wstring::npos)
        return {};
    pos += kMarker.size();
    // Skips only spaces and tabs after the marker.
    while (pos < description.size() && (description[pos] == L' ' || description[pos] == L'\t'))
        ++pos;
    size_t end = pos;
    auto allowed = [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
               c == L'-' || c == L'/' || c == L'+';
    };
    while (end < description.size() && allowed(description[end]))
        ++end;
    // Stops at the first character outside letters, digits and ". - / +": "x Content-Type:
    // text/plain; charset=utf-8" gives "text/plain", and a marker followed by nothing allowed
    // gives an empty string.
    return description.substr(pos, end - pos);
}

}  // namespace JexCrypt2Lib
