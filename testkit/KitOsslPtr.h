// Owners for the OpenSSL objects the test kit holds while it makes fixtures.
// One deleter type, so an owner is made from the pointer alone.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace JexTestKit {

// Deleter that calls the free function F, given as a non-type template parameter, so each owner
// type names its free routine in the type itself and carries no per-object state.
template <auto F>
struct Free {
    // Templated on T so the same deleter fits whatever pointer type F accepts.
    template <class T>
    void operator()(T* p) const
    {
        // unique_ptr calls its deleter only for a non-null pointer, so F is never handed null by
        // an owner.
        F(p);
    }
};

// Pairs an object type with its free function: Owner<X509, X509_free> frees with X509_free when it
// is reset or destroyed.
template <class T, auto F>
using Owner = std::unique_ptr<T, Free<F>>;

using BioPtr = Owner<BIO, BIO_free_all>;
using CrlPtr = Owner<X509_CRL, X509_CRL_free>;
using OcspBasicPtr = Owner<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspRespPtr = Owner<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspIdPtr = Owner<OCSP_CERTID, OCSP_CERTID_free>;
using TsCtxPtr = Owner<TS_RESP_CTX, TS_RESP_CTX_free>;
using TsReqPtr = Owner<TS_REQ, TS_REQ_free>;
using TsRespPtr = Owner<TS_RESP, TS_RESP_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using TimePtr = Owner<ASN1_TIME, ASN1_TIME_free>;
using IntPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using X509Ptr = Owner<X509, X509_free>;
using X509NamePtr = Owner<X509_NAME, X509_NAME_free>;
using X509ExtPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using PkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using GeneralNamePtr = Owner<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;

}  // namespace JexTestKit
