/*
 * Decodes a signer's ESS signing-certificate attributes with ASN.1 templates local to this file,
 * and checks whether their first certificate identifier names a given certificate.
 * SigningCertificateBinding runs SigningCertificateAttributeBinding once for each attribute type
 * and merges the two outcomes. Each run finds the single attribute of its type and decodes it
 * through DecodeAttribute. It then hashes the certificate with the algorithm the identifier
 * selects, and compares the hash, issuer and serial. SigningCertBindingText turns any outcome
 * other than Bound into a message for logs and exceptions.
 */
#include "tsp/src/SigningCertificate.h"

#include <memory>

#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "tsp/src/internal/Owners.h"

namespace JexTsp2Lib {

namespace {

// ESSCertIDv2, which also reads an ESSCertID (version 1 has no algorithm).
// libcrypto's own ESS structures are opaque in 3.0; these items are this
// file's alone, so nothing of OpenSSL's or of another library is interposed.
struct TspEssIssuerSerial {
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
};

// One certificate identifier. hashAlg is optional in the template, so a version 1 identifier
// decodes with it null. issuerSerial may also be absent.
struct TspEssCertId {
    X509_ALGOR* hashAlg;
    ASN1_OCTET_STRING* hash;
    TspEssIssuerSerial* issuerSerial;
};
// Generates the typed sk_TspEssCertId_* functions used to count and index the identifiers below.
DEFINE_STACK_OF(TspEssCertId)

struct TspEssSigningCert {
    // certIds is required by the template; policies is optional and is decoded but never read in
    // this file.
    STACK_OF(TspEssCertId) * certIds;
    STACK_OF(POLICYINFO) * policies;
};

// clang-format off
ASN1_SEQUENCE(TspEssIssuerSerial) = {
    ASN1_SEQUENCE_OF(TspEssIssuerSerial, issuer, GENERAL_NAME),
    ASN1_SIMPLE(TspEssIssuerSerial, serial, ASN1_INTEGER),
} static_ASN1_SEQUENCE_END(TspEssIssuerSerial)

ASN1_SEQUENCE(TspEssCertId) = {
    ASN1_OPT(TspEssCertId, hashAlg, X509_ALGOR),
    ASN1_SIMPLE(TspEssCertId, hash, ASN1_OCTET_STRING),
    ASN1_OPT(TspEssCertId, issuerSerial, TspEssIssuerSerial),
} static_ASN1_SEQUENCE_END(TspEssCertId)

ASN1_SEQUENCE(TspEssSigningCert) = {
    ASN1_SEQUENCE_OF(TspEssSigningCert, certIds, TspEssCertId),
    ASN1_SEQUENCE_OF_OPT(TspEssSigningCert, policies, POLICYINFO),
} static_ASN1_SEQUENCE_END(TspEssSigningCert)

void FreeSigningCert(TspEssSigningCert* value)
{
    // Frees the whole decoded tree through its item template, including the nested identifier
    // stack, names and policies.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(value), ASN1_ITEM_rptr(TspEssSigningCert));
}
// clang-format on
using SigningCertPtr = std::unique_ptr<TspEssSigningCert, ossl::Free<FreeSigningCert>>;

// The attribute's value decoded whole; null when it has not exactly one
// value or that value does not decode.
SigningCertPtr DecodeAttribute(CMS_SignerInfo* si, int index)
{
    X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, index);
    // The attribute's SET must hold exactly one value; zero or several give null and so
    // Unreadable.
    if (!attr || X509_ATTRIBUTE_count(attr) != 1)
        return nullptr;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    // The value must be a SEQUENCE. Its string holds the SEQUENCE's full DER, which is parsed
    // again with the local template.
    if (!value || value->type != V_ASN1_SEQUENCE)
        return nullptr;
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    const long len = ASN1_STRING_length(value->value.sequence);
    const unsigned char* end = p + len;
    SigningCertPtr decoded(
        reinterpret_cast<TspEssSigningCert*>(ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_rptr(TspEssSigningCert))));
    // Checking p against end rejects trailing bytes. A 40-byte value whose structure ends after 38
    // bytes gives null.
    if (!decoded || p != end)
        return nullptr;
    return decoded;
}

// Issuer as the one directory name, and serial number, of cert.
bool IssuerSerialNames(const TspEssIssuerSerial& is, X509* cert)
{
    // The issuer is checked through EssIssuerNamesIssuerOf before the serials are compared; both
    // must agree.
    return EssIssuerNamesIssuerOf(is.issuer, cert) && ASN1_INTEGER_cmp(is.serial, X509_get0_serialNumber(cert)) == 0;
}

}  // namespace

bool EssIssuerNamesIssuerOf(const GENERAL_NAMES* issuer, X509* cert)
{
    // A second name, even the same one again, is no longer the issuer's
    // name alone: RFC 5035's issuer is the certificate's issuer field.
    if (!cert || sk_GENERAL_NAME_num(issuer) != 1)
        return false;
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(issuer, 0);
    // Only a directory name can match. Any other kind of general name fails even when it would
    // denote the same issuer.
    return name->type == GEN_DIRNAME && X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(cert)) == 0;
}

SigningCertBinding SigningCertificateAttributeBinding(CMS_SignerInfo* si, int nid, X509* cert)
{
    if (!si || !cert)
        return SigningCertBinding::OtherCertificate;
    // A start index of -1 searches from the first signed attribute.
    const int index = CMS_signed_get_attr_by_NID(si, nid, -1);
    if (index < 0)
        return SigningCertBinding::Missing;
    // A second search starting after the first hit finds a repeated attribute of the same type.
    // That case is Unreadable rather than a choice between the two.
    if (CMS_signed_get_attr_by_NID(si, nid, index) >= 0)
        return SigningCertBinding::Unreadable;
    const SigningCertPtr attribute = DecodeAttribute(si, index);
    // An attribute that decodes but lists no identifiers is also Unreadable.
    if (!attribute || sk_TspEssCertId_num(attribute->certIds) <= 0)
        return SigningCertBinding::Unreadable;
    // The first identifier is the signer's; the rest may name its chain.
    const TspEssCertId* id = sk_TspEssCertId_value(attribute->certIds, 0);
    const EVP_MD* md = nullptr;
    // Version 1 has no algorithm field: an identifier that carries one leaves md null and so gives
    // Unreadable; otherwise SHA-1 is used. Version 2 looks up the named algorithm (an unknown one
    // gives null) and defaults to SHA-256.
    if (nid == NID_id_smime_aa_signingCertificate)
        md = id->hashAlg ? nullptr : EVP_sha1();
    else
        md = id->hashAlg ? EVP_get_digestbyobj(id->hashAlg->algorithm) : EVP_sha256();
    if (!md)
        return SigningCertBinding::Unreadable;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // X509_digest hashes the certificate's whole DER encoding.
    if (X509_digest(cert, md, digest, &digestLen) != 1)
        return SigningCertBinding::Unreadable;
    // The lengths are compared first, so CRYPTO_memcmp reads digestLen bytes from both. A 20-byte
    // stored hash against a 32-byte SHA-256 digest gives OtherCertificate without comparing bytes.
    if (ASN1_STRING_length(id->hash) != static_cast<int>(digestLen) ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(id->hash), digest, digestLen) != 0)
        return SigningCertBinding::OtherCertificate;
    // issuerSerial is optional; when present it must also name the certificate.
    if (id->issuerSerial && !IssuerSerialNames(*id->issuerSerial, cert))
        return SigningCertBinding::OtherCertificate;
    return SigningCertBinding::Bound;
}

SigningCertBinding SigningCertificateBinding(CMS_SignerInfo* si, X509* cert)
{
    if (!si || !cert)
        return SigningCertBinding::OtherCertificate;
    const SigningCertBinding v1 = SigningCertificateAttributeBinding(si, NID_id_smime_aa_signingCertificate, cert);
    const SigningCertBinding v2 = SigningCertificateAttributeBinding(si, NID_id_smime_aa_signingCertificateV2, cert);
    // Merge rule. If v1 is missing, v2 decides (Missing when both are absent). If v2 is missing or
    // v1 failed, v1 decides. Otherwise v1 is Bound and v2 decides, so v1 Bound with v2
    // OtherCertificate gives OtherCertificate.
    if (v1 == SigningCertBinding::Missing)
        return v2;
    if (v2 == SigningCertBinding::Missing || v1 != SigningCertBinding::Bound)
        return v1;
    return v2;
}

const wchar_t* SigningCertBindingText(SigningCertBinding binding)
{
    switch (binding) {
    case SigningCertBinding::Bound:
        return nullptr;
    case SigningCertBinding::Missing:
        return L"The token has no signing certificate attribute.";
    case SigningCertBinding::Unreadable:
        return L"The token's signing certificate attribute cannot be read.";
    case SigningCertBinding::OtherCertificate:
        return L"The token's signing certificate attribute names another certificate than the signer's.";
    }
    // Reached only for a value outside the enum's four cases.
    return nullptr;
}

}  // namespace JexTsp2Lib
