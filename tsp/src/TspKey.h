// Private or public key of the time-stamp library, read from PEM text or
// PKCS#12 and typed RSA or EC: the core's key with the library's codes
// (wrong password 132, unreadable key 115).
#pragma once

#include <openssl/evp.h>

#include "certcore/Key.h"

namespace JexTsp2Lib {

class TspKey : public certcore::Key {
public:
    TspKey();
};

class TspKeyEC : public certcore::TypedKey<TspKey, EVP_PKEY_EC, 4> {
public:
    using TypedKey::TypedKey;
};

class TspKeyRSA : public certcore::TypedKey<TspKey, EVP_PKEY_RSA, 1> {
public:
    using TypedKey::TypedKey;
};

// A new RSA or EC key object on key; null for null or another type.
TspKey* CreateTspKey(EVP_PKEY* key);

}  // namespace JexTsp2Lib
