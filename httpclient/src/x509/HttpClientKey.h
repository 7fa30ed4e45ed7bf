// Private or public key of the HTTP client library, read from PEM text or
// PKCS#12 and typed RSA or EC: the core's key with the library's codes
// (wrong password 128, unreadable key 112) and the typed accessors.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "certcore/Key.h"

namespace JexHttpClientLib {

class HttpClientKey : public certcore::Key {
public:
    HttpClientKey();
};

// Copies and assignments from another key object share its key when it is
// an EC key (a RSA key: its key when it is a RSA key), else hold none.
class HttpClientKeyEC : public certcore::SharingTypedKey<HttpClientKey, EVP_PKEY_EC, 4> {
public:
    using SharingTypedKey::SharingTypedKey;
    HttpClientKeyEC& operator=(const HttpClientKey& other)
    {
        Assign(other);
        return *this;
    }
    // The held EC key (not a copy); null without one.
    const EC_KEY* GetEcKey() const;
};

class HttpClientKeyRSA : public certcore::SharingTypedKey<HttpClientKey, EVP_PKEY_RSA, 1> {
public:
    using SharingTypedKey::SharingTypedKey;
    HttpClientKeyRSA& operator=(const HttpClientKey& other)
    {
        Assign(other);
        return *this;
    }
    const RSA* GetRsa() const;
    // Modulus size in bytes; 0 without a key.
    int GetSize() const;
};

// A new RSA or EC key object on key; null for null or another type.
HttpClientKey* CreateHttpClientKey(EVP_PKEY* key);

}  // namespace JexHttpClientLib
