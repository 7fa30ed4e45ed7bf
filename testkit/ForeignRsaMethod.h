// A key method of another part of the process, as an engine of an OpenSSL
// configuration or of another library may carry one: OpenSSL's own RSA
// method under an engine of its own, for the tests that check our keys and
// engines never pass through such an engine.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>

namespace JexTestKit {

// ENGINE_set_pkey_meths callback serving OpenSSL's RSA method for RSA keys.
int ForeignRsaPkeyMeths(ENGINE* e, EVP_PKEY_METHOD** method, const int** ids, int id);

}  // namespace JexTestKit
