// The ESS signing-certificate attributes of a token's signer (RFC 2634
// signingCertificate, RFC 5035 signingCertificateV2): what binds the signer's
// certificate, with its name, policy and validity, to the signature.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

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

// Why a binding fails; null for Bound.
const wchar_t* SigningCertBindingText(SigningCertBinding binding);

}  // namespace JexTsp2Lib
