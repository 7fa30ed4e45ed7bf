/*
 * Builds and reads four validation-data attributes: complete certificate refs, complete revocation
 * refs, certificate values and revocation values. Each class has a constructor that turns library
 * objects into the matching ESI ASN.1 structure, DER-encodes it and holds it as a SEQUENCE-typed
 * attribute. Each also has a Create that attaches an existing attribute, checks its type, unpacks
 * the first value and fills member lists. The refs attributes store hashes, short SHA-1 form or
 * algorithm plus value, together with issuer, serial, time and responder details, while the values
 * attributes embed the certificates, CRLs and basic OCSP responses themselves. A refs value that
 * does not unpack leaves the lists empty, whereas a values attribute throws 109.
 */
#include "crypt/src/cades/ValidationDataAttributes.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "openssl_ext/src/jex_init.h"

namespace JexCrypt2Lib {

using namespace cades;

namespace {

// One more reference to a certificate or CRL for a list that frees its
// entries: the list shares the decoded object instead of a duplicate.
X509* SharedCert(X509* cert)
{
    // X509_up_ref returns 1 on success. On failure the caller gets null and throws 101 with its
    // own message.
    return X509_up_ref(cert) == 1 ? cert : nullptr;
}

X509_CRL* SharedCrl(X509_CRL* crl)
{
    return X509_CRL_up_ref(crl) == 1 ? crl : nullptr;
}

// Pop-free releases each entry together with the stack, so every pushed entry belongs to the
// stack.
void FreeX509Stack(STACK_OF(X509) * s)
{
    sk_X509_pop_free(s, X509_free);
}
void FreeCrlStack(STACK_OF(X509_CRL) * s)
{
    sk_X509_CRL_pop_free(s, X509_CRL_free);
}
void FreeBasicStack(STACK_OF(OCSP_BASICRESP) * s)
{
    sk_OCSP_BASICRESP_pop_free(s, OCSP_BASICRESP_free);
}
using X509StackPtr = ossl::Owner<STACK_OF(X509), FreeX509Stack>;
using CrlStackPtr = ossl::Owner<STACK_OF(X509_CRL), FreeCrlStack>;
using BasicStackPtr = ossl::Owner<STACK_OF(OCSP_BASICRESP), FreeBasicStack>;

// Throws 113 when CryptHash has no OpenSSL digest for the hash id.
const EVP_MD* DigestOf(int hash)
{
    const EVP_MD* md = CryptHash::GetEvpMd(hash);
    if (!md)
        ThrowCryptException(113, L"");
    return md;
}

// OtherHash of the bytes: sha1Hash for SHA-1, else otherHash with the
// algorithm (parameters absent).
bool SetOtherHash(ESI_OTHER_HASH* target, int hash, const EVP_MD* md, const std::vector<unsigned char>& data)
{
    // The digest comes from Digest over hash, while md only supplies the written algorithm
    // identifier. Callers take md from DigestOf(hash), so the two name the same algorithm.
    const std::vector<unsigned char> digest = Digest(hash, data);
    if (hash == cptHashSha1) {
        target->type = ESI_OTHER_HASH_SHA1;
        target->d.sha1Hash = ASN1_OCTET_STRING_new();
        return target->d.sha1Hash &&
               ASN1_OCTET_STRING_set(target->d.sha1Hash, digest.data(), static_cast<int>(digest.size()));
    }
    target->type = ESI_OTHER_HASH_OTHER;
    target->d.otherHash = ESI_OTHER_HASH_ALG_AND_VALUE_new();
    return target->d.otherHash &&
           X509_ALGOR_set0(target->d.otherHash->hashAlgorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_UNDEF,
                           nullptr) &&
           ASN1_OCTET_STRING_set(target->d.otherHash->hashValue, digest.data(), static_cast<int>(digest.size()));
}

// Name and value of an OtherHash; false for an otherHash without algorithm
// or value.
bool ReadOtherHash(const ESI_OTHER_HASH* hash, std::string& name, std::vector<unsigned char>& value)
{
    // The SHA-1 form carries no algorithm identifier, so its name is fixed to OpenSSL's short name
    // for SHA-1.
    if (hash->type == ESI_OTHER_HASH_SHA1) {
        name = OBJ_nid2sn(NID_sha1);
        value = Bytes(hash->d.sha1Hash);
        return true;
    }
    const ESI_OTHER_HASH_ALG_AND_VALUE* other = hash->d.otherHash;
    if (!other || !other->hashAlgorithm || !other->hashValue)
        return false;
    name = AlgorithmName(other->hashAlgorithm->algorithm);
    value = Bytes(other->hashValue);
    return true;
}

X509AttributePtr MakeSequenceAttribute(const char* oid, const std::vector<unsigned char>& der)
{
    return MakeAttribute(oid, V_ASN1_SEQUENCE, der.data(), static_cast<int>(der.size()));
}

// The CRLs' own objects, duplicated, in order.
CrlStackPtr CrlStack(const std::vector<X509Crl>& crls, const std::wstring& where)
{
    // Throws on the first CRL with no OpenSSL object. The stack's owner then frees it and every
    // entry already pushed.
    CrlStackPtr stack(sk_X509_CRL_new_null());
    if (!stack)
        ThrowCryptException(101, where + L" - pCrls=NULL");
    for (const X509Crl& crl : crls) {
        if (!crl.GetX509Crl())
            ThrowCryptException(102, where + L" - crlNext.GetX509Crl()=NULL");
        // The CRL is shared by reference count, so the stack's later free drops one reference and
        // leaves the caller's X509Crl intact.
        ossl::X509CrlPtr dup(SharedCrl(crl.GetX509Crl()));
        if (!dup)
            ThrowCryptException(101, where + L" - pCrl=NULL");
        if (!sk_X509_CRL_push(stack.get(), dup.get()))
            ThrowCryptException(101, where + L" - sk_X509_push()");
        dup.release();  // the stack owns it now
    }
    return stack;
}

// The basic responses of successful OCSP responses, in order.
BasicStackPtr BasicStack(const std::vector<JexOcsp2Lib::OcspResponse>& responses, const std::wstring& where,
                         const std::wstring& stackName, const std::wstring& itemName)
{
    BasicStackPtr stack(sk_OCSP_BASICRESP_new_null());
    if (!stack)
        ThrowCryptException(101, where + L" - " + stackName + L"=NULL");
    for (const JexOcsp2Lib::OcspResponse& response : responses) {
        // Every response must have successful status. A single non-successful response rejects the
        // whole list with 102.
        if (response.GetStatus() != JexOcsp2Lib::ocspRespStatusSuccessful)
            ThrowCryptException(102, where + L" - ocspResponse has bad status");
        const std::vector<unsigned char> der = response.GetBasicResponse();
        if (der.empty())
            ThrowCryptException(102, where + L" - ocspResponseNext.GetBasicResponse() is empty");
        const unsigned char* p = der.data();
        // The basic response is parsed again from its DER, so the stack holds its own object. The
        // length is cast to long for d2i.
        OcspBasicPtr basic(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
        if (!basic)
            ThrowCryptException(101, where + L" - " + itemName + L"=NULL");
        if (!sk_OCSP_BASICRESP_push(stack.get(), basic.get()))
            ThrowCryptException(101, where + L" - sk_OCSP_BASICRESP_push()");
        basic.release();  // the stack owns it now
    }
    return stack;
}

// CrlValidatedID of one CRL; null when any part cannot be built, a CRL
// without cRLNumber included.
CrlValidatedIdPtr MakeCrlId(X509_CRL* crl, std::int64_t thisUpdate, int hash, const EVP_MD* md)
{
    // X509_CRL_get_ext_d2i returns null both when the extension is missing and when it fails to
    // parse. Either way no ID is built.
    ossl::Asn1IntegerPtr number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
    if (!number)
        return nullptr;
    CrlValidatedIdPtr id(ESI_CRL_VALIDATED_ID_new());
    if (!id)
        return nullptr;
    // DerOf may throw. That is turned into a null return, and the caller's empty-entry check
    // decides whether the whole attribute fails.
    try {
        if (!SetOtherHash(id->crlHash, hash, md, DerOf(crl)))
            return nullptr;
    } catch (const CryptException&) {
        return nullptr;
    }
    id->crlIdentifier = ESI_CRL_IDENTIFIER_new();
    // The issued time is written as UTCTime from the X509Crl's thisUpdate seconds. A time outside
    // UTCTime's 1950 to 2049 range makes ASN1_UTCTIME_set fail, which also gives null.
    if (!id->crlIdentifier || !X509_NAME_set(&id->crlIdentifier->crlIssuer, X509_CRL_get_issuer(crl)) ||
        !ASN1_UTCTIME_set(id->crlIdentifier->crlIssuedTime, static_cast<time_t>(thisUpdate)))
        return nullptr;
    id->crlIdentifier->crlNumber = number.release();  // the identifier owns it now
    return id;
}

// OcspResponsesID of one basic response; null when it cannot be built.
OcspResponsesIdPtr MakeOcspId(OCSP_BASICRESP* basic, int hash, const EVP_MD* md)
{
    const ASN1_OCTET_STRING* keyId = nullptr;
    const X509_NAME* name = nullptr;
    // A response without producedAt, or whose responder id cannot be read, yields null before
    // anything else is filled.
    const ASN1_GENERALIZEDTIME* producedAt = OCSP_resp_get0_produced_at(basic);
    OcspResponsesIdPtr id(ESI_OCSP_RESPONSES_ID_new());
    if (!id || !producedAt || !OCSP_resp_get0_id(basic, &keyId, &name))
        return nullptr;
    ESI_OCSP_RESPID* responder = id->ocspIdentifier->ocspResponderID;
    bool responderSet = false;
    // The responder name is preferred, with the key hash as fallback. A response with neither
    // leaves responderSet false and yields null.
    if (name) {
        responder->type = ESI_OCSP_RESPID_NAME;
        responder->d.byName = X509_NAME_dup(name);
        responderSet = responder->d.byName != nullptr;
    } else if (keyId) {
        responder->type = ESI_OCSP_RESPID_KEY;
        responder->d.byKey = ASN1_OCTET_STRING_dup(keyId);
        responderSet = responder->d.byKey != nullptr;
    }
    if (!responderSet || !ASN1_STRING_copy(id->ocspIdentifier->producedAt, producedAt))
        return nullptr;
    id->ocspRepHash = ESI_OTHER_HASH_new();
    try {
        // The hash covers the DER of the basic response, not of a whole OCSP response.
        if (!id->ocspRepHash || !SetOtherHash(id->ocspRepHash, hash, md, DerOf(basic)))
            return nullptr;
    } catch (const CryptException&) {
        return nullptr;
    }
    return id;
}

}  // namespace

// ---- CertificateRefsAttribute ----

CertificateRefsAttribute::CertificateRefsAttribute(const std::vector<X509Certificate>& certificates, int hash)
{
    // Checks run in order: no hash id (102), empty list (102), then each certificate, and only
    // after those the digest lookup that may throw 113. Any throw leaves no attribute held.
    if (hash == cptHashNone)
        ThrowCryptException(102, L"CertificateRefsAttribute - eHashAlg == CryptHash::cptHashNone");
    const std::wstring where = L"CreateCertificateRefs";
    if (certificates.empty())
        ThrowCryptException(102, where + L" - certs is empty");
    // The certificates are first gathered into a stack of shared references. The stack is then
    // walked by index, building one ID per certificate in input order.
    X509StackPtr stack(sk_X509_new_null());
    if (!stack)
        ThrowCryptException(101, where + L" - pCerts=NULL");
    for (const X509Certificate& cert : certificates) {
        if (!cert.GetX509())
            ThrowCryptException(102, where + L" - certNext.GetX509()=NULL");
        ossl::X509Ptr dup(SharedCert(cert.GetX509()));
        if (!dup)
            ThrowCryptException(101, where + L" - pCert=NULL");
        if (!sk_X509_push(stack.get(), dup.get()))
            ThrowCryptException(101, where + L" - sk_X509_push()");
        dup.release();  // the stack owns it now
    }
    const EVP_MD* md = DigestOf(hash);

    CertRefsPtr refs(ESI_COMPLETE_CERTIFICATE_REFS_new());
    if (!refs)
        ThrowCryptException(108, L"");
    for (int i = 0; i < sk_X509_num(stack.get()); ++i) {
        X509* cert = sk_X509_value(stack.get(), i);
        OtherCertIdPtr id(ESI_OTHER_CERT_ID_new());
        // Each ID needs the certificate hash, a new issuerSerial and its issuer and serial filled
        // from the certificate. Any failed step throws 108, and the refs list frees the IDs
        // already pushed.
        if (!id || !SetOtherHash(id->otherCertHash, hash, md, DerOf(cert)) ||
            !(id->issuerSerial = ESI_ISSUER_SERIAL_new()) ||
            !FillIssuerSerial(&id->issuerSerial->issuer, &id->issuerSerial->serial, cert) ||
            !sk_ESI_OTHER_CERT_ID_push(refs.get(), id.get()))
            ThrowCryptException(108, L"");
        id.release();  // the list owns it now
    }
    // The refs list is DER-encoded and held as a SEQUENCE-typed value under kOid.
    Hold(MakeSequenceAttribute(kOid, EncodeItem(refs.get(), ASN1_ITEM_rptr(ESI_COMPLETE_CERTIFICATE_REFS))));
}

CertificateRefsAttribute::CertificateRefsAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void CertificateRefsAttribute::Clear()
{
    X509Attribute::Clear();
    m_identifiers.clear();
}

void CertificateRefsAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"CertificateRefsAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void CertificateRefsAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"CertificateRefsAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    // The type is checked after the attribute is held, so a wrong type throws 109 with that
    // attribute attached.
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    CertRefsPtr refs(static_cast<ESI_COMPLETE_CERTIFICATE_REFS*>(
        UnpackFirstValue(GetX509Attr(), ASN1_ITEM_rptr(ESI_COMPLETE_CERTIFICATE_REFS))));
    // Unlike the values attributes, a value that does not unpack leaves the attribute attached
    // with an empty identifier list and no exception.
    if (!refs)
        return;
    for (int i = 0; i < sk_ESI_OTHER_CERT_ID_num(refs.get()); ++i) {
        const ESI_OTHER_CERT_ID* id = sk_ESI_OTHER_CERT_ID_value(refs.get(), i);
        CertificateIdentifier identifier;
        std::string name;
        std::vector<unsigned char> value;
        // The result is ignored here: an otherHash missing its algorithm or value leaves name and
        // value empty, and the identifier is still added.
        ReadOtherHash(id->otherCertHash, name, value);
        identifier.SetHashAlgorithm(name);
        identifier.SetHashValue(value);
        // The serial is set only when issuerSerial is present; otherwise the identifier has none.
        if (id->issuerSerial) {
            const int serial = IntegerValue(id->issuerSerial->serial);
            identifier.SetSerialNumber(&serial);
        }
        m_identifiers.push_back(identifier);
    }
}

// ---- RevocationRefsAttribute ----

RevocationRefsAttribute::RevocationRefsAttribute(const std::vector<X509Crl>& crls,
                                                 const std::vector<JexOcsp2Lib::OcspResponse>& responses, int hash)
{
    // Both lists are built into stacks and the digest is looked up before the length rule. A bad
    // CRL or response therefore reports its own error before any size mismatch.
    if (hash == cptHashNone)
        ThrowCryptException(102, L"RevocationRefsAttribute - eHashAlg == CryptHash::cptHashNone");
    const std::wstring where = L"CreateRevocationRefs";
    if (crls.empty() && responses.empty())
        ThrowCryptException(102, where + L" - crls and ocspResponses are empty");
    CrlStackPtr crlStack = CrlStack(crls, where);
    BasicStackPtr basicStack = BasicStack(responses, where, L"pOcspResponses", L"pOcspResponse");
    const EVP_MD* md = DigestOf(hash);

    // CRL i and response i share entry i.
    if (!crls.empty() && !responses.empty() && crls.size() != responses.size())
        ThrowCryptException(108, L"");
    // When both lists are given they pair by index: sizes 2 and 2 give two entries, while sizes 2
    // and 3 throw 108 above. With one list empty, count is the other list's size, for example 0
    // CRLs and 3 responses give 3 entries.
    const size_t count = crls.empty() ? responses.size() : crls.size();
    RevRefsPtr refs(ESI_COMPLETE_REVOCATION_REFS_new());
    if (!refs)
        ThrowCryptException(108, L"");
    for (size_t i = 0; i < count; ++i) {
        CrlOcspRefPtr ref(ESI_CRL_OCSP_REF_new());
        if (!ref)
            ThrowCryptException(108, L"");
        if (!crls.empty()) {
            CrlValidatedIdPtr crlId =
                MakeCrlId(sk_X509_CRL_value(crlStack.get(), static_cast<int>(i)), crls[i].GetThisUpdate(), hash, md);
            // An entry gets a CRL ID list only when MakeCrlId succeeds. A CRL without cRLNumber,
            // for example, contributes nothing here.
            if (crlId) {
                ref->crlids = ESI_CRL_LIST_ID_new();
                if (!ref->crlids || !sk_ESI_CRL_VALIDATED_ID_push(ref->crlids->crls, crlId.get()))
                    ThrowCryptException(108, L"");
                crlId.release();  // the list owns it now
            }
        }
        if (!responses.empty()) {
            OcspResponsesIdPtr ocspId =
                MakeOcspId(sk_OCSP_BASICRESP_value(basicStack.get(), static_cast<int>(i)), hash, md);
            if (ocspId) {
                ref->ocspids = ESI_OCSP_LIST_ID_new();
                if (!ref->ocspids || !sk_ESI_OCSP_RESPONSES_ID_push(ref->ocspids->ocspResponses, ocspId.get()))
                    ThrowCryptException(108, L"");
                ocspId.release();  // the list owns it now
            }
        }
        // An entry with neither ID throws 108. For example, a lone CRL that lacks cRLNumber and
        // has no paired response stops the whole attribute.
        if (!ref->crlids && !ref->ocspids)
            ThrowCryptException(108, L"");
        if (!sk_ESI_CRL_OCSP_REF_push(refs.get(), ref.get()))
            ThrowCryptException(108, L"");
        ref.release();  // the list owns it now
    }
    Hold(MakeSequenceAttribute(kOid, EncodeItem(refs.get(), ASN1_ITEM_rptr(ESI_COMPLETE_REVOCATION_REFS))));
}

RevocationRefsAttribute::RevocationRefsAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void RevocationRefsAttribute::Clear()
{
    X509Attribute::Clear();
    m_crlIds.clear();
    m_ocspIds.clear();
}

void RevocationRefsAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"RevocationRefsAttribute", [this](X509_ATTRIBUTE* a) { Create(a); });
}

void RevocationRefsAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"RevocationRefsAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    RevRefsPtr refs(static_cast<ESI_COMPLETE_REVOCATION_REFS*>(
        UnpackFirstValue(GetX509Attr(), ASN1_ITEM_rptr(ESI_COMPLETE_REVOCATION_REFS))));
    // An unpack failure is not an error here: the attribute stays attached with both lists empty.
    if (!refs)
        return;
    // Entries are flattened: CRL IDs from every entry go to m_crlIds and OCSP IDs to m_ocspIds.
    // The entry pairing is not kept, and IDs the readers reject are dropped silently.
    for (int i = 0; i < sk_ESI_CRL_OCSP_REF_num(refs.get()); ++i) {
        const ESI_CRL_OCSP_REF* ref = sk_ESI_CRL_OCSP_REF_value(refs.get(), i);
        if (ref->crlids) {
            for (int j = 0; j < sk_ESI_CRL_VALIDATED_ID_num(ref->crlids->crls); ++j) {
                CrlIdentifier id;
                if (ReadCrlIdentifier(sk_ESI_CRL_VALIDATED_ID_value(ref->crlids->crls, j), id))
                    m_crlIds.push_back(id);
            }
        }
        if (ref->ocspids) {
            for (int j = 0; j < sk_ESI_OCSP_RESPONSES_ID_num(ref->ocspids->ocspResponses); ++j) {
                OcspIdentifier id;
                if (ReadOcspIdentifier(sk_ESI_OCSP_RESPONSES_ID_value(ref->ocspids->ocspResponses, j), id))
                    m_ocspIds.push_back(id);
            }
        }
    }
}

bool RevocationRefsAttribute::ReadCrlIdentifier(const ESI_CRL_VALIDATED_ID_st* id, CrlIdentifier& out) const
{
    // A hash is required, while the identifier is optional. When the identifier is present, its
    // issuer and issued time must both be there, and the number stays optional. On false the
    // caller drops out, even if its hash was already set.
    if (!id || !id->crlHash)
        return false;
    std::string name;
    std::vector<unsigned char> value;
    if (!ReadOtherHash(id->crlHash, name, value))
        return false;
    out.SetHashAlgorithm(name);
    out.SetHashValue(value);
    const ESI_CRL_IDENTIFIER* crlId = id->crlIdentifier;
    if (!crlId)
        return true;
    if (!crlId->crlIssuedTime || !crlId->crlIssuer)
        return false;
    const std::int64_t issued = JEX_OpenSSL_ASN1_TIME2time_t(crlId->crlIssuedTime);
    out.SetCrlIssuedTime(&issued);
    const X509Name issuer(crlId->crlIssuer);
    out.SetCrlIssuer(&issuer);
    if (crlId->crlNumber) {
        const int number = IntegerValue(crlId->crlNumber);
        out.SetCrlNumber(&number);
    }
    return true;
}

bool RevocationRefsAttribute::ReadOcspIdentifier(const ESI_OCSP_RESPONSES_ID_st* id, OcspIdentifier& out) const
{
    if (!id)
        return false;
    // Unlike the CRL reader, the hash is optional here, but the identifier with its produced time
    // and responder is required.
    if (id->ocspRepHash) {
        std::string name;
        std::vector<unsigned char> value;
        if (!ReadOtherHash(id->ocspRepHash, name, value))
            return false;
        out.SetHashAlgorithm(name);
        out.SetHashValue(value);
    }
    const ESI_OCSP_IDENTIFIER* ocspId = id->ocspIdentifier;
    if (!ocspId || !ocspId->producedAt || !ocspId->ocspResponderID)
        return false;
    const std::int64_t producedAt = JEX_OpenSSL_ASN1_TIME2time_t(ocspId->producedAt);
    out.SetProducedAt(&producedAt);
    OcspResponderId responder;
    const ESI_OCSP_RESPID* rid = ocspId->ocspResponderID;
    // Any type other than the name form is read as the key form. choice is 0 for name and 1 for
    // key.
    if (rid->type == ESI_OCSP_RESPID_NAME) {
        if (!rid->d.byName)
            return false;
        // The name is kept as printed text (comma-separated, unknown fields dumped, quotes
        // escaped), not as a DER name.
        responder.name =
            Print(rid->d.byName, XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_ESC_QUOTE);
        responder.choice = 0;
    } else {
        if (!rid->d.byKey)
            return false;
        responder.keyHash = Bytes(rid->d.byKey);
        responder.choice = 1;
    }
    out.SetResponderId(&responder);
    return true;
}

// ---- CertificateValuesAttribute ----

CertificateValuesAttribute::CertificateValuesAttribute(const std::vector<X509Certificate>& certificates)
{
    const std::wstring where = L"CreateCertificateValues";
    // Only an empty list or a certificate without an OpenSSL object is refused. No hash id is
    // involved, since the certificates themselves are embedded.
    if (certificates.empty())
        ThrowCryptException(102, where + L" - certs is empty");
    CertValuesPtr values(ESI_CERTIFICATE_VALUES_new());
    if (!values)
        ThrowCryptException(101, where + L" - pCertVals=NULL");
    for (const X509Certificate& cert : certificates) {
        if (!cert.GetX509())
            ThrowCryptException(102, where + L" - certNext.GetX509()=NULL");
        // Each certificate is pushed into the values stack by shared reference, in input order.
        ossl::X509Ptr dup(SharedCert(cert.GetX509()));
        if (!dup)
            ThrowCryptException(101, where + L" - pCertVal=NULL");
        if (!sk_X509_push(values.get(), dup.get()))
            ThrowCryptException(101, where + L" - sk_X509_push()");
        dup.release();  // the list owns it now
    }
    Hold(MakeSequenceAttribute(kOid, EncodeItem(values.get(), ASN1_ITEM_rptr(ESI_CERTIFICATE_VALUES))));
}

CertificateValuesAttribute::CertificateValuesAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void CertificateValuesAttribute::Clear()
{
    X509Attribute::Clear();
    m_certificates.clear();
}

void CertificateValuesAttribute::Decode(const std::vector<unsigned char>& der)
{
    // Every failure from Create, including the 102 for a null attribute, reaches the caller as 109
    // instead of its own code.
    DecodeWith(der, L"CertificateValuesAttribute", [this](X509_ATTRIBUTE* a) {
        try {
            Create(a);
        } catch (...) {
            ThrowCryptException(109, L"");
        }
    });
}

void CertificateValuesAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"CertificateValuesAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    CertValuesPtr values(
        static_cast<ESI_CERTIFICATE_VALUES*>(UnpackFirstValue(GetX509Attr(), ASN1_ITEM_rptr(ESI_CERTIFICATE_VALUES))));
    // Values are the data themselves: a value that does not unpack is an error.
    if (!values)
        ThrowCryptException(109, L"");
    // One certificate is added per X509 in the value, in encoded order.
    for (int i = 0; i < sk_X509_num(values.get()); ++i)
        m_certificates.emplace_back(sk_X509_value(values.get(), i), 0);
}

// ---- RevocationValuesAttribute ----

RevocationValuesAttribute::RevocationValuesAttribute(const std::vector<X509Crl>& crls,
                                                     const std::vector<JexOcsp2Lib::OcspResponse>& responses)
{
    const std::wstring where = L"CreateRevocationValues";
    // Either list may be empty, but not both. An empty list leaves its field in the structure
    // null.
    if (crls.empty() && responses.empty())
        ThrowCryptException(102, where + L" - crls and ocspResponses are empty");
    RevValuesPtr values(ESI_REVOCATION_VALUES_new());
    if (!values)
        ThrowCryptException(101, where + L" - pRevVals=NULL");
    if (!crls.empty()) {
        values->crlVals = sk_X509_CRL_new_null();
        if (!values->crlVals)
            ThrowCryptException(101, where + L" -pRevVals->crlVals=NULL");
        for (const X509Crl& crl : crls) {
            if (!crl.GetX509Crl())
                ThrowCryptException(102, where + L" - crlNext.GetX509Crl()=NULL");
            ossl::X509CrlPtr dup(SharedCrl(crl.GetX509Crl()));
            if (!dup)
                ThrowCryptException(101, where + L" - pCrlVal=NULL");
            if (!sk_X509_CRL_push(values->crlVals, dup.get()))
                ThrowCryptException(101, where + L" - sk_X509_push()");
            dup.release();  // the list owns it now
        }
    }
    if (!responses.empty()) {
        BasicStackPtr basics = BasicStack(responses, where, L"pRevVals->ocspVals", L"pOcspVal");
        // BasicStack applies the same successful-status and non-empty checks as for revocation
        // refs.
        values->ocspVals = basics.release();  // the structure owns it now
    }
    Hold(MakeSequenceAttribute(kOid, EncodeItem(values.get(), ASN1_ITEM_rptr(ESI_REVOCATION_VALUES))));
}

RevocationValuesAttribute::RevocationValuesAttribute(X509_ATTRIBUTE* attr)
{
    Create(attr);
}

void RevocationValuesAttribute::Clear()
{
    X509Attribute::Clear();
    m_crls.clear();
    m_responses.clear();
}

void RevocationValuesAttribute::Decode(const std::vector<unsigned char>& der)
{
    DecodeWith(der, L"RevocationValuesAttribute", [this](X509_ATTRIBUTE* a) {
        try {
            Create(a);
        } catch (...) {
            ThrowCryptException(109, L"");
        }
    });
}

void RevocationValuesAttribute::Create(X509_ATTRIBUTE* attr)
{
    if (!attr)
        ThrowCryptException(102, L"RevocationValuesAttribute - pAttr is null");
    Clear();
    AttachAndHold(attr);
    if (!HasOid(*this, {kOid}))
        ThrowCryptException(109, L"");
    RevValuesPtr values(
        static_cast<ESI_REVOCATION_VALUES*>(UnpackFirstValue(GetX509Attr(), ASN1_ITEM_rptr(ESI_REVOCATION_VALUES))));
    if (!values)
        ThrowCryptException(109, L"");
    // sk_*_num of a null stack returns -1, so a value missing either list adds nothing of that
    // kind.
    for (int i = 0; i < sk_X509_CRL_num(values->crlVals); ++i)
        m_crls.emplace_back(sk_X509_CRL_value(values->crlVals, i), 0);
    for (int i = 0; i < sk_OCSP_BASICRESP_num(values->ocspVals); ++i) {
        // Stored as the basic response; the list holds whole responses.
        OcspResponsePtr wrapped(
            OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, sk_OCSP_BASICRESP_value(values->ocspVals, i)));
        if (!wrapped)
            ThrowCryptException(101, L"");
        unsigned char* der = nullptr;
        const int len = i2d_OCSP_RESPONSE(wrapped.get(), &der);
        ossl::OpensslBytes owner(der);
        // A zero or negative length, or no buffer, means encoding failed and gives 109. The owner
        // frees any buffer when it leaves scope.
        if (len <= 0 || !der)
            ThrowCryptException(109, L"");
        JexOcsp2Lib::OcspResponse response;
        try {
            // A decode failure of the rebuilt response is reported as 109, like every other
            // failure of this reader.
            response.Decode(der, static_cast<std::uint32_t>(len));
        } catch (const jexstd::JexException&) {
            ThrowCryptException(109, L"");
        }
        m_responses.push_back(response);
    }
}

}  // namespace JexCrypt2Lib
