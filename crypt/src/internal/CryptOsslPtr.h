// Owners for the OpenSSL objects the crypto library holds while it works.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace JexCrypt2Lib::ossl {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;
using EcKeyPtr = std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;

inline BioPtr MakeBio(BIO* b) { return BioPtr(b, &BIO_free); }
inline PkeyPtr MakePkey(EVP_PKEY* k) { return PkeyPtr(k, &EVP_PKEY_free); }

}  // namespace JexCrypt2Lib::ossl
