// Owning holders for the OpenSSL objects the PKI library makes: each object
// is held from the moment it is created and freed with its own function.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace DuzERA2Lib::ossl {

// A deleter parameterised by the free function itself, so each alias below fixes the right free
// function in its type and adds no storage beyond the pointer.
template <auto F>
struct Free {
    // Templated on T so one deleter type serves whatever pointer type F accepts.
    template <class T>
    void operator()(T* p) const
    {
        // unique_ptr calls its deleter only for a non-null pointer, so F never receives null from
        // these holders.
        F(p);
    }
};

using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Free<EC_GROUP_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, Free<EC_KEY_free>>;
using RsaPtr = std::unique_ptr<RSA, Free<RSA_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Free<X509_SIG_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using RsaPssParamsPtr = std::unique_ptr<RSA_PSS_PARAMS, Free<RSA_PSS_PARAMS_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Free<BN_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using PkeyMethodPtr = std::unique_ptr<EVP_PKEY_METHOD, Free<EVP_PKEY_meth_free>>;
using EngineFree = Free<ENGINE_free>;
using EnginePtr = std::unique_ptr<ENGINE, EngineFree>;

}  // namespace DuzERA2Lib::ossl
