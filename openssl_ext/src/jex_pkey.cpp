#include "openssl_ext/src/jex_pkey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "openssl_ext/src/internal/jex_ossl_ptr.h"
#include "openssl_ext/src/jex_password.h"

namespace {

bool HasPrivatePart(const EVP_PKEY* key, bool rsa)
{
    BIGNUM* value = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key, rsa ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY, &value) == 1;
    BN_clear_free(value);
    ERR_clear_error();
    return has;
}

bool HasPublicPart(const EVP_PKEY* key, bool rsa)
{
    if (rsa) {
        BIGNUM* n = nullptr;
        const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
        BN_free(n);
        ERR_clear_error();
        return has;
    }
    std::size_t len = 0;
    const bool has = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) == 1 && len > 0;
    ERR_clear_error();
    return has;
}

}  // namespace

namespace {

struct PemPassword {
    const char* text;
    bool asked;
};

// Hands OpenSSL the caller's password; never falls back to a terminal prompt.
// Records that the key asked for one, i.e. that it is encrypted.
int PemPasswordCallback(char* buf, int size, int, void* u)
{
    auto* pw = static_cast<PemPassword*>(u);
    pw->asked = true;
    if (!pw->text || size <= 0)
        return -1;
    const std::size_t len = std::strlen(pw->text);
    if (len > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(buf, pw->text, len);
    return static_cast<int>(len);
}

}  // namespace

int JEX_PKey_ReadPem(BIO* bio, const char* password, EVP_PKEY** key)
{
    ERR_clear_error();
    PemPassword pw{password, false};
    *key = PEM_read_bio_PrivateKey(bio, nullptr, PemPasswordCallback, &pw);
    if (*key)
        return JEX_PKEY_OK;
    // An encrypted key that does not read is a wrong password even when the
    // wrong key happened to leave valid CBC padding (about one time in 256)
    // and the failure shows up as a decoding error instead of "bad decrypt".
    const bool wrong = JEX_Err_ConsumeWrongPassword() != 0;
    return wrong || pw.asked ? JEX_PKEY_WRONG_PASSWORD : JEX_PKEY_UNREADABLE;
}

int JEX_PKey_ReadPkcs12(PKCS12* p12, const char* password, EVP_PKEY** key)
{
    ERR_clear_error();
    EVP_PKEY* found = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12, password, &found, &cert, nullptr);
    jexossl::X509Ptr certOwner(cert);
    jexossl::PkeyPtr keyOwner(found);
    *key = nullptr;
    if (ok != 1)
        return JEX_Err_ConsumeWrongPassword() ? JEX_PKEY_WRONG_PASSWORD : JEX_PKEY_UNREADABLE;
    if (!keyOwner)
        return JEX_PKEY_NO_KEY;
    *key = keyOwner.release();
    return JEX_PKEY_OK;
}

int JEX_PKey_Kind(const EVP_PKEY* key, int pkeyType, int base)
{
    if (!key || EVP_PKEY_get_base_id(key) != pkeyType)
        return 0;
    const bool rsa = pkeyType == EVP_PKEY_RSA;
    const bool priv = HasPrivatePart(key, rsa);
    const bool pub = HasPublicPart(key, rsa);
    if (priv && pub)
        return base + 2;
    if (priv)
        return base + 1;
    return pub ? base : 0;
}
