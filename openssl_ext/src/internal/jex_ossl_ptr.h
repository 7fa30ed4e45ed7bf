// Owners for the OpenSSL objects the library holds while it works. One
// deleter type, so an owner is made from the pointer alone:
// jexossl::X509Ptr cert(X509_new());
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace jexossl {

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const
    {
        F(p);
    }
};

// Owner of T freed by F; for the library's own ASN.1 types and stacks.
template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

// Puts value into a member a structure owns, freeing what was there (the
// defaults that OpenSSL's *_new functions fill in).
template <auto F, class T>
void ReplaceMember(T*& member, T* value)
{
    Free<F>{}(member);
    member = value;
}

// Memory OpenSSL hands out (i2d results, OBJ texts).
inline void OpensslFree(void* p)
{
    OPENSSL_free(p);
}
template <class T = unsigned char>
using OpensslBytesPtr = std::unique_ptr<T, Free<OpensslFree>>;
// Memory the library's own helpers hand out (malloc).
inline void MallocFree(void* p)
{
    std::free(p);
}
template <class T = char>
using MallocPtr = std::unique_ptr<T, Free<MallocFree>>;

using BioPtr = Owner<BIO, BIO_free_all>;
using BnPtr = Owner<BIGNUM, BN_free>;
using Asn1ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using Asn1IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = Owner<ASN1_TIME, ASN1_TIME_free>;
using Asn1TypePtr = Owner<ASN1_TYPE, ASN1_TYPE_free>;
using X509Ptr = Owner<X509, X509_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509NameEntryPtr = Owner<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;
using X509ReqPtr = Owner<X509_REQ, X509_REQ_free>;
using X509ExtPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using X509AttrPtr = Owner<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using X509AlgorPtr = Owner<X509_ALGOR, X509_ALGOR_free>;
using GeneralNamePtr = Owner<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using DistPointPtr = Owner<DIST_POINT, DIST_POINT_free>;
using CrlDistPointsPtr = Owner<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using CertPoliciesPtr = Owner<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>;
using ExtKeyUsagePtr = Owner<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using Pkcs12Ptr = Owner<PKCS12, PKCS12_free>;
using Pkcs7Ptr = Owner<PKCS7, PKCS7_free>;
using PkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using RsaPssParamsPtr = Owner<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;
using X509StorePtr = Owner<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Owner<X509_STORE_CTX, X509_STORE_CTX_free>;
using CmsPtr = Owner<CMS_ContentInfo, CMS_ContentInfo_free>;
using TsRespPtr = Owner<TS_RESP, TS_RESP_free>;
using TsTstInfoPtr = Owner<TS_TST_INFO, TS_TST_INFO_free>;

inline void FreeCertStack(STACK_OF(X509) * sk)
{
    sk_X509_pop_free(sk, X509_free);
}
using X509StackPtr = Owner<STACK_OF(X509), FreeCertStack>;

// The stack only; its certificates belong elsewhere.
inline void FreeSharedCertStack(STACK_OF(X509) * sk)
{
    sk_X509_free(sk);
}
using SharedX509StackPtr = Owner<STACK_OF(X509), FreeSharedCertStack>;

inline void FreeCrlStack(STACK_OF(X509_CRL) * sk)
{
    sk_X509_CRL_pop_free(sk, X509_CRL_free);
}
using X509CrlStackPtr = Owner<STACK_OF(X509_CRL), FreeCrlStack>;

inline void FreeAlgorStack(STACK_OF(X509_ALGOR) * sk)
{
    sk_X509_ALGOR_pop_free(sk, X509_ALGOR_free);
}
using X509AlgorStackPtr = Owner<STACK_OF(X509_ALGOR), FreeAlgorStack>;

inline void FreeExtStack(STACK_OF(X509_EXTENSION) * sk)
{
    sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
}
using X509ExtStackPtr = Owner<STACK_OF(X509_EXTENSION), FreeExtStack>;

inline void FreeConfValues(STACK_OF(CONF_VALUE) * sk)
{
    sk_CONF_VALUE_pop_free(sk, X509V3_conf_free);
}
using ConfValuesPtr = Owner<STACK_OF(CONF_VALUE), FreeConfValues>;

}  // namespace jexossl
