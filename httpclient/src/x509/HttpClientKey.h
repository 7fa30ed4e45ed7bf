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

class HttpClientKeyEC : public certcore::TypedKey<HttpClientKey, EVP_PKEY_EC, 4> {
public:
    HttpClientKeyEC() = default;
    // Holds a reference when key is an EC key, else stays empty.
    explicit HttpClientKeyEC(EVP_PKEY* key) : TypedKey(key) { }
    // The same key when the other holds an EC key, else empty.
    explicit HttpClientKeyEC(const HttpClientKey& other) : TypedKey(other.GetPkey()) { }
    HttpClientKeyEC(const HttpClientKeyEC& other) : HttpClientKeyEC(static_cast<const HttpClientKey&>(other)) { }
    HttpClientKeyEC& operator=(const HttpClientKey& other);
    HttpClientKeyEC& operator=(const HttpClientKeyEC& other)
    {
        return *this = static_cast<const HttpClientKey&>(other);
    }
    // The held EC key (not a copy); null without one.
    const EC_KEY* GetEcKey() const;
};

class HttpClientKeyRSA : public certcore::TypedKey<HttpClientKey, EVP_PKEY_RSA, 1> {
public:
    HttpClientKeyRSA() = default;
    explicit HttpClientKeyRSA(EVP_PKEY* key) : TypedKey(key) { }
    explicit HttpClientKeyRSA(const HttpClientKey& other) : TypedKey(other.GetPkey()) { }
    HttpClientKeyRSA(const HttpClientKeyRSA& other) : HttpClientKeyRSA(static_cast<const HttpClientKey&>(other)) { }
    HttpClientKeyRSA& operator=(const HttpClientKey& other);
    HttpClientKeyRSA& operator=(const HttpClientKeyRSA& other)
    {
        return *this = static_cast<const HttpClientKey&>(other);
    }
    const RSA* GetRsa() const;
    // Modulus size in bytes; 0 without a key.
    int GetSize() const;
};

// A new RSA or EC key object on key; null for null or another type.
HttpClientKey* CreateHttpClientKey(EVP_PKEY* key);

}  // namespace JexHttpClientLib
