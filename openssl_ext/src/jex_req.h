// PKCS#10 request functions: conversions, key facts, key identifier,
// attributes, and a request built from a request info with a signature
// computed elsewhere.
//
// A "request info" (version, subject, public key, attributes) is held in an
// X509_REQ without signature; free it with X509_REQ_free. The signature the
// caller computes covers i2d_re_X509_REQ_tbs of it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// PEM text ("CERTIFICATE REQUEST"), free(). 0 / -1.
int JEX_X509Req_Int2PEM(const X509_REQ* req, char** pem);
// pem and req optional (req: else freed). 0 / -1.
int JEX_X509Req_DER2PEM(const unsigned char* der, long derLen, char** pem, X509_REQ** req);
// First request of the PEM text. der (then derLen required) receives a new
// block (free()) of the DER and one zero byte. 0 / -1.
int JEX_X509Req_PEM2DER(const char* pem, unsigned char** der, long* derLen, X509_REQ** req);

// Every output optional: key size in bits, SHA-1 of the RSA modulus (new
// 20-byte block, NULL for other keys), dotted key algorithm and signature
// algorithm (new texts). All blocks free(). 0 / -1.
int JEX_X509Req_GetItems(const X509_REQ* req, int* keyBits, unsigned char** modulusSha1, char** keyAlg, char** sigAlg);

// 40 upper-case hex digits of the SHA-1 of the public-key bits (free()).
// 0 ok, 1 no public key or digest failure, -1 bad arguments.
int JEX_X509Req_GetSKID(const X509_REQ* req, char** skid);

// First value of the attribute oid (dotted), which must be of ASN.1 type
// asn1Type, decoded with item into *out (ASN1_item_free with item).
// 0 ok, 1 attribute absent (*out NULL), -1 error.
int JEX_X509Req_GetAttribute(const X509_REQ* req, const char* oid, const char* description, int asn1Type,
                             const ASN1_ITEM* item, void** out);

// New request info holding version 1 (0) and the public key of key.
X509_REQ* JEX_X509Req_RequestInfo_New(EVP_PKEY* key);
// Appends one RDN; countryName and serialNumber are PrintableString,
// emailAddress IA5String, the rest UTF8String. oid is dotted text. 0 / -1.
int JEX_X509Req_RequestInfo_AddSubjectComponent(X509_REQ* reqInfo, const char* oid, const char* value);
// rfc822Name entries (addresses joined by ",") merged into the subjectAltName
// of the single extension-request attribute. 0 / -1.
int JEX_X509Req_RequestInfo_AddSANEmail(X509_REQ* reqInfo, const char* email);
// New request: a copy of the request info with the signature algorithm of
// sigNid (RSA PKCS#1: NULL parameters; ECDSA/EdDSA/DSA: absent; RSASSA-PSS:
// SHA-256, MGF1-SHA-256, salt 32 unless the RSA-PSS key restricts them) and,
// when sig is given, its bytes as the signature. NULL on failure.
X509_REQ* JEX_X509Req_Create(const X509_REQ* reqInfo, int sigNid, BIO* sig);

#ifdef __cplusplus
}
#endif
