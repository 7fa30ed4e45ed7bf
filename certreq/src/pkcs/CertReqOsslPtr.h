// Owners for the OpenSSL objects the request library holds while it works.
// One deleter type, so an owner is made from the pointer alone:
// ossl::X509ReqPtr req(X509_REQ_new());
#pragma once

#include <cstdlib>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_attr.h"

namespace jexCertReqPKCS10::ossl {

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

// Memory OpenSSL hands out (i2d results).
inline void OpensslFree(void* p)
{
    OPENSSL_free(p);
}
using OpensslBytesPtr = std::unique_ptr<unsigned char, Free<OpensslFree>>;
// Texts the extension library hands out (malloc).
inline void MallocFree(void* p)
{
    std::free(p);
}
using MallocTextPtr = std::unique_ptr<char, Free<MallocFree>>;

using BioPtr = Owner<BIO, BIO_free>;
using X509ReqPtr = Owner<X509_REQ, X509_REQ_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509AttrPtr = Owner<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using X509ExtPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNamePtr = Owner<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = Owner<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using Asn1TypePtr = Owner<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1BitStringPtr = Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = Owner<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using ExtKeyUsagePtr = Owner<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using DocHashPtr = Owner<JEX_DOCUMENT_HASH, JEX_DOCUMENT_HASH_free>;
using DocHashesPtr = Owner<JEX_DOCUMENT_HASHES, JEX_DOCUMENT_HASHES_free>;

inline void FreeExtStack(STACK_OF(X509_EXTENSION) * sk)
{
    sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
}
using X509ExtStackPtr = Owner<STACK_OF(X509_EXTENSION), FreeExtStack>;

// A list of general names whose entries belong to someone else: only the
// list itself is freed.
inline void FreeGeneralNamesView(GENERAL_NAMES* sk)
{
    sk_GENERAL_NAME_free(sk);
}
using GeneralNamesViewPtr = Owner<GENERAL_NAMES, FreeGeneralNamesView>;

}  // namespace jexCertReqPKCS10::ossl
