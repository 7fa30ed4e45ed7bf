#include "openssl_ext/src/jex_password.h"

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/pkcs12err.h>
#include <openssl/proverr.h>

namespace {

// OpenSSL 3 reports a wrong password at different places for traditional
// PEM, PKCS#8 and PKCS#12 (the oldest error is often a STORE "unsupported"),
// so the whole queue is searched.
bool IsWrongPassword(unsigned long e)
{
    const int lib = ERR_GET_LIB(e);
    const int reason = ERR_GET_REASON(e);
    switch (lib) {
    case ERR_LIB_EVP:
        return reason == EVP_R_BAD_DECRYPT;
    case ERR_LIB_PROV:
        return reason == PROV_R_BAD_DECRYPT;
    case ERR_LIB_PEM:
        return reason == PEM_R_BAD_DECRYPT;
    case ERR_LIB_PKCS12:
        return reason == PKCS12_R_MAC_VERIFY_FAILURE || reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR;
    default:
        return false;
    }
}

}  // namespace

extern "C" int JEX_Err_ConsumeWrongPassword(void)
{
    int wrong = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        if (IsWrongPassword(e))
            wrong = 1;
    }
    return wrong;
}
