// Certificate and public-key functions: conversions, validity, strict chain
// verification, the user-ID/AKID/SKID identifier, self-signed certificates,
// the self-signed/other split, key algorithm and RSA modulus digest.
#pragma once

#include <stdint.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// PEM text ("CERTIFICATE"), free(). 0 / -1.
int JEX_X509Cer_Int2PEM(const X509* cert, char** pem);
// pem and cert optional (cert: else freed). 0 / -1.
int JEX_X509Cer_DER2PEM(const unsigned char* der, long derLen, char** pem, X509** cert);
// First certificate of the PEM text. der (then derLen required) receives a
// new block (free()) of the DER and one zero byte. 0 / -1.
int JEX_X509Cer_PEM2DER(const char* pem, unsigned char** der, long* derLen, X509** cert);

// 0 valid at checkTime (0 = now), 1 not yet or no longer valid, -1 failure.
int JEX_X509Cer_CheckValidity(const X509* cert, int64_t checkTime);

// Strict verification (X509_STRICT, CHECK_SS_SIGNATURE) against the trusted
// certificates, with optional intermediates. checkTime 0 = now, -1 = the
// certificate's notBefore, other = that time. 0 verified, -1 not.
int JEX_X509Cer_Verify(X509* cert, STACK_OF(X509) * trusted, STACK_OF(X509) * untrusted, int64_t checkTime);
// The same at the current time with the three given as typed parameters.
int JEX_X509Cer_Verify_JexPar(JEX_PARAM* cert, JEX_PARAM* trusted, JEX_PARAM* untrusted);

// SHA-256 of userId + AKID hex + SKID hex + customId into sha2 (32 bytes).
// 0, 1 (a part missing from the certificate), -1 error.
int JEX_X509Cer_SHA256_UidAkidSkid(const X509* cert, const char* customId, unsigned char* sha2, long sha2Len);

// Version 3 self-signed certificate of an RSA or EC key pair, signed with
// SHA-256. serial: decimal or 0x-hex text; subject: (dotted OID, value)
// records ended by one whose oid is NULL; days 0 = 365. NULL on failure.
X509* JEX_X509Cer_CreateSelfSigned(EVP_PKEY* key, const char* serial, const JEX_X509NAME_ITEM* subject, int days);

// Pushes every certificate of certs (shared, not copied) onto selfSigned or
// others. On failure both output stacks are emptied, never freed. 0 / -1.
int JEX_X509Cer_SplitCaCerts(STACK_OF(X509) * certs, STACK_OF(X509) * selfSigned, STACK_OF(X509) * others);

// Dotted OID of the key algorithm into out; its length, or -1 when it does
// not fit (outLen must exceed the length).
int JEX_X509PubKey_AlgorithmID(const X509_PUBKEY* pubkey, char* out, int outLen);
// SHA-1 of the RSA modulus (big-endian, no leading zeros) into sha1 (>= 20
// bytes); the modulus length in bytes, or -1.
int JEX_X509PubKey_SHA1_PublicModulus(const EVP_PKEY* pkey, unsigned char* sha1, int sha1Len);

#ifdef __cplusplus
}
#endif
