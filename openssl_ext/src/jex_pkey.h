// Reading a private key from PEM or PKCS#12 and telling how much of a key an
// EVP_PKEY holds: the common core of the libraries' key classes, which map
// the outcomes to their own error numbers.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#ifdef __cplusplus
extern "C" {
#endif

// Outcomes of the two readers.
#define JEX_PKEY_OK 0
#define JEX_PKEY_WRONG_PASSWORD 1
// PEM: no key could be read; PKCS#12: the file does not parse.
#define JEX_PKEY_UNREADABLE 2
// PKCS#12 that parses but holds no private key.
#define JEX_PKEY_NO_KEY 3

// Reads a PEM private key from bio. An encrypted key with a null password
// fails as a wrong password; nothing is ever asked on the terminal.
// On JEX_PKEY_OK *key receives a key the caller owns.
int JEX_PKey_ReadPem(BIO* bio, const char* password, EVP_PKEY** key);
// Takes the private key out of a decoded PKCS#12 (its certificate is
// dropped). On JEX_PKEY_OK *key receives a key the caller owns.
int JEX_PKey_ReadPkcs12(PKCS12* p12, const char* password, EVP_PKEY** key);
// For a key of pkeyType (EVP_PKEY_RSA, EVP_PKEY_EC): base + 2 with private
// and public part, base + 1 private only, base public only; 0 for no key,
// another type or neither part.
int JEX_PKey_Kind(const EVP_PKEY* key, int pkeyType, int base);

#ifdef __cplusplus
}
#endif
