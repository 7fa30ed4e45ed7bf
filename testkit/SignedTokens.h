// Time-stamp tokens signed in code: the TSTInfo of the kit's first token
// signed again as CMS signed data, with the signer form, certificates and
// signed attributes a test chooses (ESS signing-certificate attributes
// written here byte by byte, right or wrong), for the tokens no TSA makes.
#pragma once

#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "testkit/JexTestKit.h"
#include "testkit/KitOsslPtr.h"

namespace JexTestKit {

// A signed attribute as its type and the DER of its one value.
struct SignedAttribute {
    int nid;
    std::vector<unsigned char> value;
};

// How a TSTInfo is signed into a token. The defaults are what OpenSSL's
// responder makes, less its ESSCertID.
struct TokenSigning {
    const char* signer = "tsa";
    bool keyIdentifier = false;
    bool signingTime = true;
    // signingCertificate (1) or signingCertificateV2 (2) made by OpenSSL for
    // the signer's certificate, or none.
    int essVersion = 0;
    bool certificates = true;
    // Carried before the signer's own certificate.
    X509* planted = nullptr;
    // The certificate the signer is named by and carries, of the signer's
    // key; null: the kit's certificate of the signer.
    X509* signerCert = nullptr;
    // Signed attributes added as they are.
    std::vector<SignedAttribute> attributes = {};
};

// The DER token; empty when it could not be made (an attribute with an
// empty value among them, which a failed builder leaves).
std::vector<unsigned char> SignedTstInfo(const Kit& kit, const TokenSigning& how);

// A signing-certificate attribute with one identifier: the hash of hashOf's
// DER (version 1: SHA-1; version 2: md, or SHA-256 left implicit when md is
// null) and, when issuerSerialOf is given, that certificate's issuer and
// serial number, the issuer's name written issuerNames times into its
// GeneralNames. Empty value on failure.
SignedAttribute EssSigningCert(int version, const EVP_MD* md, X509* hashOf, X509* issuerSerialOf = nullptr,
                               int issuerNames = 1);

inline SignedAttribute EssV1(X509* hashOf, X509* issuerSerialOf = nullptr)
{
    return EssSigningCert(1, nullptr, hashOf, issuerSerialOf);
}

inline SignedAttribute EssV2(const EVP_MD* md, X509* hashOf, X509* issuerSerialOf = nullptr)
{
    return EssSigningCert(2, md, hashOf, issuerSerialOf);
}

// Another certificate of the TSA's key from the TSA's CA: another serial
// number and name, the same subject key identifier, fit for time-stamping.
// Null on failure.
X509Ptr TsaTwin(const Kit& kit);

}  // namespace JexTestKit
