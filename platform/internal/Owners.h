// Owners of the OpenSSL objects the platform layer holds: one deleter type,
// so a unique_ptr needs no second constructor argument.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace win::internal {

// A stateless deleter with the freeing function fixed in the type, so each alias below is made
// from a pointer alone. For BignumPtr that function is BN_clear_free, which wipes the number
// before freeing it.
template <auto F>
struct Free {
    // Templated on T so one Free serves whatever pointer its unique_ptr holds; F must accept that
    // type.
    template <class T>
    void operator()(T* p) const
    {
        // unique_ptr calls its deleter only for a non-null pointer, so F never receives null from
        // these owners.
        F(p);
    }
};

using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Free<BN_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using RsaPtr = std::unique_ptr<RSA, Free<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, Free<EC_KEY_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using X509Owner = std::unique_ptr<X509, Free<X509_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, Free<OSSL_PROVIDER_unload>>;

}  // namespace win::internal
