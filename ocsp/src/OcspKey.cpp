/*
 * Gives the core key the OCSP library's throw function, name and error codes, and makes RSA or EC
 * keys through the core factory.
 */
#include "ocsp/src/OcspKey.h"

#include "ocsp/src/OcspException.h"

namespace JexOcsp2Lib {

namespace {

constexpr certcore::KeyErrors kKeyErrors{ThrowOcspException, L"OcspKey", 127, 128, 112, 126, 129};

}  // namespace

OcspKey::OcspKey() : certcore::Key(kKeyErrors)
{
}

OcspKey* CreateOcspKey(EVP_PKEY* key)
{
    return certcore::CreateKey<OcspKey, OcspKeyRSA, OcspKeyEC>(key);
}

}  // namespace JexOcsp2Lib
