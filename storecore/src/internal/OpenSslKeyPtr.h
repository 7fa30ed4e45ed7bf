// Owners of the key, certificate and number objects the core's object code
// holds (1.1.1-era key interfaces: only for sources built with them).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "storecore/src/internal/OpenSslPtr.h"

namespace Sorvat::Core {

using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using RsaPtr = std::unique_ptr<RSA, Free<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, Free<EC_KEY_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Free<EC_GROUP_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;

}  // namespace Sorvat::Core
