// Owners for the OpenSSL objects the crypto library holds while it works.
// One deleter type, so an owner is made from the pointer alone:
// ossl::PkeyPtr key(EVP_PKEY_new());
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/asn1.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

using X509CrlPtr = Owner<X509_CRL, X509_CRL_free>;
using Asn1ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1TimePtr = Owner<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>;
using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using Asn1OctetStringPtr = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1BitStringPtr = Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1EnumeratedPtr = Owner<ASN1_ENUMERATED, ASN1_ENUMERATED_free>;
using Asn1Ia5StringPtr = Owner<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using AuthorityKeyIdPtr = Owner<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using PoliciesPtr = Owner<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>;
using ExtKeyUsagePtr = Owner<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using InfoAccessPtr = Owner<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>;
using RsaPssParamsPtr = Owner<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;

// Buffers OpenSSL allocated (i2d output, ASN1_STRING_to_UTF8 text).
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// Buffers the extension library allocated with malloc.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, CFree>;
using CBytes = std::unique_ptr<unsigned char, CFree>;

inline BioPtr MakeBio(BIO* b)
{
    return BioPtr(b);
}
inline PkeyPtr MakePkey(EVP_PKEY* k)
{
    return PkeyPtr(k);
}

}  // namespace JexCrypt2Lib::ossl

namespace JexCrypt2Lib {
namespace own = ossl;
}
