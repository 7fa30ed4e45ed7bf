/*
 * Binds the library's error codes to the core key and builds an RSA or EC key object for an
 * OpenSSL key.
 */
#include "tsp/src/TspKey.h"

#include "tsp/src/TspException.h"

namespace JexTsp2Lib {

namespace {

constexpr certcore::KeyErrors kKeyErrors{ThrowTspException, L"TspKey", 131, 132, 115, 130, 133};

}  // namespace

TspKey::TspKey() : certcore::Key(kKeyErrors)
{
}

TspKey* CreateTspKey(EVP_PKEY* key)
{
    return certcore::CreateKey<TspKey, TspKeyRSA, TspKeyEC>(key);
}

}  // namespace JexTsp2Lib
