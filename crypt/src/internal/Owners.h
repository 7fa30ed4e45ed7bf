// Owners of the OpenSSL objects the crypto library's certificate, name and
// CRL code holds: one deleter type, one alias per object kind.
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace JexCrypt2Lib::own {

// Deleter parameterised by the free function itself, so the deleter holds no state and each alias
// below names its release routine in the type; F is called with the stored pointer when the owner
// is reset or destroyed.
template <auto F>
struct Free {
    // Templated on the pointee so one deleter serves any pointer type F accepts; unique_ptr does
    // not call its deleter for a null pointer.
    template <class T>
    void operator()(T* p) const { F(p); }
};

using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_GENERALIZEDTIME, Free<ASN1_GENERALIZEDTIME_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Free<ASN1_STRING_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using Asn1EnumeratedPtr = std::unique_ptr<ASN1_ENUMERATED, Free<ASN1_ENUMERATED_free>>;
using Asn1Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, Free<ASN1_IA5STRING_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using PoliciesPtr = std::unique_ptr<CERTIFICATEPOLICIES, Free<CERTIFICATEPOLICIES_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using InfoAccessPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, Free<AUTHORITY_INFO_ACCESS_free>>;
using RsaPssParamsPtr = std::unique_ptr<RSA_PSS_PARAMS, Free<RSA_PSS_PARAMS_free>>;

// Buffers OpenSSL allocated (i2d output, ASN1_STRING_to_UTF8 text).
struct OpensslFree {
    // OPENSSL_free pairs with OpenSSL's own allocation routines, so a buffer OpenSSL handed out is
    // released here rather than through std::free.
    void operator()(void* p) const { OPENSSL_free(p); }
};
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// Buffers the extension library allocated with malloc.
struct CFree {
    // For memory from malloc; sending such a buffer to OpensslFree, or an OpenSSL buffer here,
    // would pair an allocator with the wrong release routine.
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, CFree>;
using CBytes = std::unique_ptr<unsigned char, CFree>;

}  // namespace JexCrypt2Lib::own
