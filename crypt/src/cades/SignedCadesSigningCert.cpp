// SignedCades::SignerInfo::VerifySigningCert: the ESS signing-certificate
// attribute (version 1 or 2) must name the signer's certificate by issuer,
// serial number and hash, and so must the signer's attribute of the other
// version when it carries both.
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptHash.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/internal/AttributeUtil.h"
#include "tsp/src/SigningCertificate.h"

namespace JexCrypt2Lib {

using namespace cades;

namespace {

// The hash of an ESS certificate identifier: SHA-1 for version 1, the
// identifier's own algorithm for version 2, SHA-256 when it names none.
int HashOfAlgorithm(const X509_ALGOR* alg)
{
    if (!alg)
        return cptHashSha256;
    const char* name = OBJ_nid2sn(OBJ_obj2nid(alg->algorithm));
    return name ? CryptHash::FromName(name) : cptHashNone;
}

// The attribute value as decoded before (cached), else decoded by d2i into
// owner: 109 when it is not decodable, 101 when it holds no identifier list.
template <typename Owner, typename Decoded>
const Decoded* DecodeSigningCert(const std::shared_ptr<const Decoded>& cached, Owner& owner,
                                 Decoded* (*d2i)(Decoded**, const unsigned char**, long),
                                 const std::vector<unsigned char>& value, const LoggerInterfaceHandle& log,
                                 const wchar_t* decodeLine, const wchar_t* noIdsLine, const wchar_t* noIdsDetail)
{
    const Decoded* decoded = cached.get();
    if (!decoded) {
        const unsigned char* p = value.data();
        owner.reset(d2i(nullptr, &p, static_cast<long>(value.size())));
        decoded = owner.get();
    }
    if (!decoded) {
        log.WriteError(decodeLine);
        ThrowCryptException(109, L"");
    }
    if (!decoded->cert_ids) {
        log.WriteError(noIdsLine);
        ThrowCryptException(101, noIdsDetail);
    }
    return decoded;
}

// The signer's attribute of the version other than the one checked.
void VerifyOtherVersion(CMS_SignerInfo* signer, bool checkedVersion1, X509* cert, const LoggerInterfaceHandle& log)
{
    // A signer that carries both versions is bound only when both name its
    // certificate, as the time-stamp library and OpenSSL read it; one that
    // cannot be read, is repeated or holds no identifier names nothing.
    if (!signer)
        return;
    const int nid = checkedVersion1 ? NID_id_smime_aa_signingCertificateV2 : NID_id_smime_aa_signingCertificate;
    switch (JexTsp2Lib::SigningCertificateAttributeBinding(signer, nid, cert)) {
    case JexTsp2Lib::SigningCertBinding::Bound:
    case JexTsp2Lib::SigningCertBinding::Missing:
        return;
    case JexTsp2Lib::SigningCertBinding::Unreadable:
        log.WriteError(checkedVersion1 ? L"VerifySigningCert: Signing certificate V2 attribute cannot be read."
                                       : L"VerifySigningCert: Signing certificate attribute cannot be read.");
        break;
    case JexTsp2Lib::SigningCertBinding::OtherCertificate:
        log.WriteError(
            checkedVersion1
                ? L"VerifySigningCert: Signing certificate V2 attribute does not match the signing certificate."
                : L"VerifySigningCert: Signing certificate attribute does not match the signing certificate.");
        break;
    }
    ThrowCryptException(144, L"");
}

}  // namespace

void SignedCades::SignerInfo::VerifySigningCert(const SigningCertificateAttribute& attribute,
                                                const X509Certificate* certificate) const
{
    m_cadesLog.WriteDebug(L"VerifySigningCert()");
    if (!certificate || !certificate->GetX509()) {
        m_cadesLog.WriteError(L"VerifySigningCert: Bad parameter - pSignerCert is null");
        ThrowCryptException(102, L"SignedCades::SignerInfo - pSignerCert=NULL");
    }
    const std::vector<unsigned char> value = attribute.GetValue();
    if (value.empty()) {
        m_cadesLog.WriteError(L"VerifySigningCert: attr.GetValue() is empty");
        ThrowCryptException(134, L"");
    }

    // The first identifier's hash and issuerSerial.
    const ASN1_OCTET_STRING* storedHash = nullptr;
    const JEXESS_ISSUER_SERIAL* issuerSerial = nullptr;
    int hash = cptHashNone;
    bool haveIdentifier = false;
    JexEssSigningCertPtr v1Owner;
    JexEssSigningCertV2Ptr v2Owner;
    if (attribute.IsVersion1()) {
        const JEXESS_SIGNING_CERT* v1 = DecodeSigningCert(
            attribute.GetDecodedV1(), v1Owner, d2i_JEXESS_SIGNING_CERT, value, m_cadesLog,
            L"VerifySigningCert: Decode signing certificate attribute error.",
            L"VerifySigningCert: pEssSignCert->cert_ids is null.", L"SignedCades::SignerInfo - pEssCertIds=NULL");
        if (sk_JEXESS_CERT_ID_num(v1->cert_ids) > 0) {
            const JEXESS_CERT_ID* id = sk_JEXESS_CERT_ID_value(v1->cert_ids, 0);
            storedHash = id->hash;
            issuerSerial = id->issuer_serial;
            hash = cptHashSha1;
            haveIdentifier = true;
        }
    } else {
        const JEXESS_SIGNING_CERT_V2* v2 = DecodeSigningCert(
            attribute.GetDecodedV2(), v2Owner, d2i_JEXESS_SIGNING_CERT_V2, value, m_cadesLog,
            L"VerifySigningCert: Decode signing certificate V2 attribute error.",
            L"VerifySigningCert: pEssCertIdsV2->certs is null.", L"SignedCades::SignerInfo - pEssCertIdsV2=NULL");
        if (sk_JEXESS_CERT_ID_V2_num(v2->cert_ids) > 0) {
            const JEXESS_CERT_ID_V2* id = sk_JEXESS_CERT_ID_V2_value(v2->cert_ids, 0);
            storedHash = id->hash;
            issuerSerial = id->issuer_serial;
            hash = HashOfAlgorithm(id->hash_alg);
            haveIdentifier = true;
        }
    }
    if (!haveIdentifier) {
        m_cadesLog.WriteError(L"VerifySigningCert: Unsupported hash algorithm.");
        ThrowCryptException(113, L"");
    }

    X509* cert = certificate->GetX509();
    if (issuerSerial) {
        // The time-stamp library's rule, so that both read a token alike.
        if (!JexTsp2Lib::EssIssuerNamesIssuerOf(issuerSerial->issuer, cert)) {
            m_cadesLog.WriteError(L"VerifySigningCert: Certificate issuer does not match the signing certificate.");
            ThrowCryptException(144, L"");
        }
        if (ASN1_INTEGER_cmp(issuerSerial->serial, X509_get0_serialNumber(cert)) != 0) {
            m_cadesLog.WriteError(
                L"VerifySigningCert: Certificate serial number does not match the signing certificate.");
            ThrowCryptException(144, L"");
        }
    }

    const EVP_MD* md = hash != cptHashNone ? CryptHash::GetEvpMd(hash) : nullptr;
    if (!md) {
        m_cadesLog.WriteError(L"VerifySigningCert: Unsupported hash algorithm.");
        ThrowCryptException(113, L"");
    }
    if (!storedHash || ASN1_STRING_length(storedHash) != EVP_MD_get_size(md)) {
        m_cadesLog.WriteError(L"VerifySigningCert: Certificate hash size incorrect.");
        ThrowCryptException(101, L"nHashSize=pHash->length()");
    }
    std::vector<unsigned char> computed;
    try {
        CryptHash certHash(hash);
        certHash.Update(certificate->Export());
        certHash.Final(computed);
    } catch (const CryptException&) {
        computed.clear();
    }
    if (computed.empty()) {
        m_cadesLog.WriteError(L"VerifySigningCert: Failed to compute certificate hash.");
        ThrowCryptException(116, L"");
    }
    if (Bytes(storedHash) != computed) {
        m_cadesLog.WriteError(L"VerifySigningCert: Certificate hash does not match the signing certificate.");
        ThrowCryptException(144, L"");
    }
    VerifyOtherVersion(m_pSigner, attribute.IsVersion1(), cert, m_cadesLog);
}

}  // namespace JexCrypt2Lib
