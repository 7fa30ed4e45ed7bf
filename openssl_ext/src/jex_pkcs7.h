// PKCS#7 signing, verification, encryption and decryption over OpenSSL, with
// a choice of digest, caller attributes, assembly from an external
// signature, a size estimate and typed-parameter forms.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "openssl_ext/src/jex_param.h"

#ifdef __cplusplus
extern "C" {
#endif

// OpenSSL's PKCS7_* flags are used unchanged; the library adds this one: do
// not check that the private key belongs to the signing certificate.
#define JEX_PKCS7_NOKEYCHECK 0x1000000

// Output formats understood only by JEX_PKCS7_GetInfo_JexPar (bits 4-7 of a
// parameter's type, beside JEX_PARAM_PEM and JEX_PARAM_DER).
enum {
    JEX_PARAM_TEXT = 0x50,    // one-line text with a terminating zero byte
    JEX_PARAM_BINARY = 0x60,  // magnitude as big-endian bytes
    JEX_PARAM_DECIMAL = 0x70  // decimal text with a terminating zero byte
};

// "PKCS7" PEM block; texts and DER bytes freed with free(). 0 / -1.
int JEX_PKCS7_Int2PEM(const PKCS7* p7, char** pem);
int JEX_PKCS7_PEM2DER(const char* pem, unsigned char** der, long* derLen, PKCS7** p7);

// Signed data over data with digest md. certs, signedAttrs and unsignedAttrs
// are optional; attributes are added in list order. flags 0 means
// PKCS7_BINARY. With PKCS7_STREAM or PKCS7_PARTIAL the structure is returned
// unfinished. Returns a new PKCS7 or NULL.
PKCS7* JEX_PKCS7_Sign(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                      STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);

// Signed data from a signature made elsewhere: one signer (cert) without
// signed attributes, digest digestNid and signature algorithm encNid (both
// with NULL parameters), the signature bytes read from signature to its end.
// content (optional) becomes the inner data unless PKCS7_DETACHED is set.
PKCS7* JEX_PKCS7_Create_EncryptedDigest(X509* cert, STACK_OF(X509) * certs, int digestNid, BIO* content, int encNid,
                                        BIO* signature, int flags);

// Checks a raw signature over a digest (both read to their end) with the
// certificate's key: 1 valid, 0 invalid, negative on error.
int JEX_PKCS7_Verify_EncyptedDigest(X509* cert, int mdNid, BIO* digest, BIO* signature);

// Predicted DER length of what JEX_PKCS7_Sign would produce (same
// arguments), without signing; -1 on failure. Reads data.
long JEX_PKCS7_GetSignSize(X509* cert, EVP_PKEY* key, STACK_OF(X509) * certs, BIO* data, int flags, const EVP_MD* md,
                           STACK_OF(X509_ATTRIBUTE) * signedAttrs, STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);

// Verifies signed data against the trusted caCerts (required unless
// PKCS7_NOVERIFY), with extra signer certificates certs (optional).
// NO REVOCATION CHECK: CRLs are never consulted (PKCS7_NOCRL is always set)
// and no OCSP is asked, so a revoked signer still verifies. This is not a
// full validation of a signature.
// verifySchema names an OpenSSL verification parameter set ("pkcs7" when
// NULL). out (optional) receives the content, signers (optional) copies of
// the signer certificates. Returns 0 verified, -1 error, -2 the signature or
// content does not verify, -3 signature intact but a signer's chain fails,
// -5 no trusted certificates given.
int JEX_PKCS7_Verify(BIO* out, STACK_OF(X509) * signers, PKCS7* p7, BIO* inData, STACK_OF(X509) * caCerts,
                     STACK_OF(X509) * certs, int flags, const char* verifySchema);

// OpenSSL's verification parameter set of that name, or NULL.
const X509_VERIFY_PARAM* SetVerifySchema(const char* name);

// Typed-parameter forms. 0 / -1, except JEX_PKCS7_Verify_JexPar2, which
// returns JEX_PKCS7_Verify's code (-4/-5 for parameters that cannot be
// opened, -1 for outputs that cannot be written). The verification forms
// never check revocation either (see JEX_PKCS7_Verify).
int JEX_PKCS7_Sign_JexPar(JEX_PARAM* out, JEX_PARAM* data, JEX_PARAM* cert, JEX_PARAM* key,
                          pem_password_cb* passwordCallback, void* callbackData, JEX_PARAM* certs, int flags,
                          const EVP_MD* md, STACK_OF(X509_ATTRIBUTE) * signedAttrs,
                          STACK_OF(X509_ATTRIBUTE) * unsignedAttrs);
int JEX_PKCS7_Verify_JexPar(JEX_PARAM* out, JEX_PARAM* signers, JEX_PARAM* p7, JEX_PARAM* inData, JEX_PARAM* caCerts,
                            JEX_PARAM* certs, int flags, const char* verifySchema);
int JEX_PKCS7_Verify_JexPar2(JEX_PARAM* out, JEX_PARAM* signers, JEX_PARAM* p7, JEX_PARAM* inData, JEX_PARAM* caCerts,
                             JEX_PARAM* certs, int flags, const char* verifySchema);
// Enveloped data for the recipients with des-ede3-cbc, written in out's
// format (PEM or DER).
int JEX_PKCS7_Encrypt_JexPar(JEX_PARAM* out, JEX_PARAM* in, JEX_PARAM* recipients, int flags);
int JEX_PKCS7_Decrypt_JexPar(JEX_PARAM* out, JEX_PARAM* p7, JEX_PARAM* cert, JEX_PARAM* key,
                             pem_password_cb* passwordCallback, void* callbackData, int flags);
// Issuer, serial and subject of a recipient or signer. index (optional):
// in, the entry (-1 only counts); out, the number of entries. type
// (optional) receives the NID of the content type.
int JEX_PKCS7_GetInfo_JexPar(JEX_PARAM* p7, JEX_PARAM* issuerOut, JEX_PARAM* serialOut, JEX_PARAM* subjectOut,
                             int* index, int* type);

// Alternative templates of signed data (no function here uses them). Their
// own types, never cast to or from OpenSSL's PKCS7.

// SignerInfo whose unsigned attributes are a SEQUENCE OF, so re-encoding
// keeps their order. Freeing it also frees pkey.
typedef struct MY_PKCS7_SIGNER_INFO_st {
    ASN1_INTEGER* version;
    PKCS7_ISSUER_AND_SERIAL* issuer_and_serial;
    X509_ALGOR* digest_alg;
    STACK_OF(X509_ATTRIBUTE) * auth_attr;  // [0] IMPLICIT SEQUENCE OF OPTIONAL
    X509_ALGOR* digest_enc_alg;
    ASN1_OCTET_STRING* enc_digest;
    STACK_OF(X509_ATTRIBUTE) * unauth_attr;  // [1] IMPLICIT SEQUENCE OF OPTIONAL
    EVP_PKEY* pkey;
} MY_PKCS7_SIGNER_INFO;
DEFINE_STACK_OF(MY_PKCS7_SIGNER_INFO)

typedef struct MY_PKCS7_SIGNED_st {
    ASN1_INTEGER* version;
    STACK_OF(X509_ALGOR) * md_algs;
    PKCS7* contents;
    STACK_OF(X509) * cert;     // [0] IMPLICIT SEQUENCE OF OPTIONAL
    STACK_OF(X509_CRL) * crl;  // [1] IMPLICIT SET OF OPTIONAL
    STACK_OF(MY_PKCS7_SIGNER_INFO) * signer_info;
} MY_PKCS7_SIGNED;

// ContentInfo restricted to signed data; indefinite length allowed.
typedef struct JEX_PKCS7_SIGNED_st {
    ASN1_OBJECT* type;
    union {
        MY_PKCS7_SIGNED* sign;  // [0] EXPLICIT OPTIONAL
    } d;
} JEX_PKCS7_SIGNED;

DECLARE_ASN1_FUNCTIONS(MY_PKCS7_SIGNER_INFO)
DECLARE_ASN1_NDEF_FUNCTION(MY_PKCS7_SIGNER_INFO)
DECLARE_ASN1_DUP_FUNCTION(MY_PKCS7_SIGNER_INFO)
int i2d_MY_PKCS7_SIGNER_INFO_bio(BIO* bio, const MY_PKCS7_SIGNER_INFO* value);

DECLARE_ASN1_FUNCTIONS(MY_PKCS7_SIGNED)
DECLARE_ASN1_NDEF_FUNCTION(MY_PKCS7_SIGNED)
DECLARE_ASN1_DUP_FUNCTION(MY_PKCS7_SIGNED)
int i2d_MY_PKCS7_SIGNED_bio(BIO* bio, const MY_PKCS7_SIGNED* value);

DECLARE_ASN1_FUNCTIONS(JEX_PKCS7_SIGNED)
DECLARE_ASN1_NDEF_FUNCTION(JEX_PKCS7_SIGNED)
DECLARE_ASN1_DUP_FUNCTION(JEX_PKCS7_SIGNED)
int i2d_JEX_PKCS7_SIGNED_bio(BIO* bio, const JEX_PKCS7_SIGNED* value);

#ifdef __cplusplus
}
#endif
