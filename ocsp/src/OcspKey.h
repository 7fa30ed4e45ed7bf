// Private or public key of the OCSP library, read from PEM text or PKCS#12
// and typed RSA or EC: the core's key with the library's codes (wrong
// password 128, unreadable key 112).
#pragma once

#include <openssl/evp.h>

#include "certcore/Key.h"

namespace JexOcsp2Lib {

class OcspKey : public certcore::Key {
public:
    OcspKey();
};

class OcspKeyEC : public certcore::TypedKey<OcspKey, EVP_PKEY_EC, 4> {
public:
    using TypedKey::TypedKey;
};

class OcspKeyRSA : public certcore::TypedKey<OcspKey, EVP_PKEY_RSA, 1> {
public:
    using TypedKey::TypedKey;
};

// A new RSA or EC key object on key; null for null or another type.
OcspKey* CreateOcspKey(EVP_PKEY* key);

}  // namespace JexOcsp2Lib
