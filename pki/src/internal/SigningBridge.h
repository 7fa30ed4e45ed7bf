// The OpenSSL signing bridge: OpenSSL code that signs with a key of a
// provider or a card reaches the key's IPrivateKey::SignData through these
// hooks. The IPrivateKey sits in ex-data slot 0 of the RSA or EC_KEY.
//
// OpenSSL 3.0 consults a replaced RSA pkey method for every RSA key of the
// process and then refuses to sign with its own software keys, so the bridge
// does not replace OpenSSL's method: it keeps its RSA pkey method in a
// private ENGINE and binds that ENGINE to each callback key (BindKeyToBridge).
// Software keys keep signing the ordinary way in the same process.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace DuzERA2Lib {

// Error-queue library of provider failures (cancel, wrong or blocked PIN),
// which the PKCS#10 builder reads. OpenSSL hands out dynamic library numbers
// from 128 on, so the bridge takes this one at start-up before anyone else.
constexpr int kProviderErrorLibrary = 128;

// 1 installed (or installed before), 0 when the method or its ENGINE cannot
// be made. Also reserves kProviderErrorLibrary.
int InstallRsaPkeyMethod();
// True when kProviderErrorLibrary is ours (reserved by InstallRsaPkeyMethod).
bool IsProviderErrorLibraryReserved();

// Routes RSA signatures of a callback key through the bridge's pkey method
// (PSS to SignData, PKCS#1 v1.5 to the key's private-encrypt callback).
// EC keys need nothing (their EC_KEY_METHOD carries ECDSASignCallback); true
// for them. False when the bridge is not installed or binding fails.
bool BindKeyToBridge(EVP_PKEY* key);

int pkey_rsa_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen);
int RSAPrivateEncryptCallback(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
ECDSA_SIG* ECDSASignCallback(const unsigned char* dgst, int dgstLen, const BIGNUM* kinv, const BIGNUM* r,
                             EC_KEY* eckey);

}  // namespace DuzERA2Lib
