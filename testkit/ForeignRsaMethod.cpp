/*
 * Engine key-method callback that lists RSA as its only key type and, for RSA, hands out a single
 * lazily built copy of OpenSSL's built-in RSA method.
 */
#include "testkit/ForeignRsaMethod.h"

namespace JexTestKit {

int ForeignRsaPkeyMeths(ENGINE*, EVP_PKEY_METHOD** method, const int** ids, int id)
{
    static const int kIds[] = {EVP_PKEY_RSA};
    static EVP_PKEY_METHOD* const rsa = [] {
        EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN);
        EVP_PKEY_meth_copy(m, EVP_PKEY_meth_find(EVP_PKEY_RSA));
        return m;
    }();
    if (!method) {
        *ids = kIds;
        return 1;
    }
    *method = id == EVP_PKEY_RSA ? rsa : nullptr;
    return *method != nullptr;
}

}  // namespace JexTestKit
