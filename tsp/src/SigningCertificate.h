// The ESS signing-certificate attributes of a signer (RFC 2634
// signingCertificate, RFC 5035 signingCertificateV2): what binds the signer's
// certificate, with its name, policy and validity, to the signature. The
// crypto library's CAdES check holds a signer to the same rule.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace JexTsp2Lib {

enum class SigningCertBinding {
    // Every signing-certificate attribute names the certificate.
    Bound,
    // The signer has neither attribute.
    Missing,
    // An attribute that cannot be read: not decodable, repeated, not one
    // value, no identifier, or a hash algorithm not known.
    Unreadable,
    // An attribute names another certificate.
    OtherCertificate,
};

// Whether the signer's signing-certificate attributes name cert by their
// first identifier: the hash of its DER (SHA-1 in version 1; version 2's
// algorithm, SHA-256 when it names none) and, when given, its issuer and
// serial number. With both versions present, each must name it.
SigningCertBinding SigningCertificateBinding(CMS_SignerInfo* si, X509* cert);

// The same for the signer's attributes of one type alone (nid
// NID_id_smime_aa_signingCertificate or NID_id_smime_aa_signingCertificateV2):
// Missing when it has none of that type.
SigningCertBinding SigningCertificateAttributeBinding(CMS_SignerInfo* si, int nid, X509* cert);

// Whether the general names of an ESS issuerSerial name cert's issuer: one
// name only, a directory name equal to the issuer's.
bool EssIssuerNamesIssuerOf(const GENERAL_NAMES* issuer, X509* cert);

// Why a binding fails; null for Bound.
const wchar_t* SigningCertBindingText(SigningCertBinding binding);

}  // namespace JexTsp2Lib
