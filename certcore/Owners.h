// Owners of the OpenSSL objects the time-stamp, OCSP and HTTP client
// libraries hold: one deleter type, so an owner needs no second argument.
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace certcore::ossl {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

// Results the common and extension libraries hand out with malloc.
inline void MallocFree(void* p)
{
    std::free(p);
}
template <class T = char>
using MallocPtr = std::unique_ptr<T, Free<MallocFree>>;

using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
// The stack macros are no functions; these give the deleter a function.
inline void FreeX509Stack(STACK_OF(X509) * s)
{
    sk_X509_free(s);
}
inline void FreeX509StackAndCerts(STACK_OF(X509) * s)
{
    sk_X509_pop_free(s, X509_free);
}
// Holds the stack, not its certificates.
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Free<FreeX509Stack>>;
// Holds the stack and its certificates.
using X509ListPtr = std::unique_ptr<STACK_OF(X509), Free<FreeX509StackAndCerts>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Free<PKCS12_free>>;
using Asn1OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Asn1BitPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using PoliciesPtr = std::unique_ptr<CERTIFICATEPOLICIES, Free<CERTIFICATEPOLICIES_free>>;
using AiaPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, Free<AUTHORITY_INFO_ACCESS_free>>;
// OPENSSL_free is a macro; this frees buffers OpenSSL allocated.
inline void FreeOpenSslBuffer(void* p)
{
    OPENSSL_free(p);
}
using OsslBufferPtr = std::unique_ptr<void, Free<FreeOpenSslBuffer>>;
// Texts and buffers the extension library allocates with malloc.
inline void FreeCBuffer(void* p)
{
    std::free(p);
}
using CBufferPtr = std::unique_ptr<void, Free<FreeCBuffer>>;

}  // namespace certcore::ossl
