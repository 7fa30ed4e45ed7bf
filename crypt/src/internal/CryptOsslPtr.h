// Owners for the OpenSSL objects the crypto library holds while it works.
// One deleter type, so an owner is made from the pointer alone:
// ossl::PkeyPtr key(EVP_PKEY_new());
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

template <auto F>
struct Free {
    Free() = default;
    // Takes (and ignores) the free function an older call site still names,
    // so both spellings build while code moves to the one-argument form.
    template <class G>
    constexpr Free(G) noexcept
    {
    }
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

using BioPtr = Owner<BIO, BIO_free>;
using BnPtr = Owner<BIGNUM, BN_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using RsaPtr = Owner<RSA, RSA_free>;
using EcKeyPtr = Owner<EC_KEY, EC_KEY_free>;
using X509Ptr = Owner<X509, X509_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using Pkcs12Ptr = Owner<PKCS12, PKCS12_free>;

inline BioPtr MakeBio(BIO* b) { return BioPtr(b); }
inline PkeyPtr MakePkey(EVP_PKEY* k) { return PkeyPtr(k); }

}  // namespace JexCrypt2Lib::ossl
