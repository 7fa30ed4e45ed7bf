// Private certificate and CRL extensions: value types, creators and readers.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Certificates interconnection (1.3.6.1.4.1.51871.4.7):
// SEQUENCE { id UTF8String, certCount INTEGER, masterCert BOOLEAN,
//            productName UTF8String OPTIONAL }
typedef struct JEX_CERT_INTERCONNECTION_st {
    ASN1_UTF8STRING* id;
    ASN1_INTEGER* certCount;
    ASN1_BOOLEAN masterCert;
    ASN1_UTF8STRING* productName;
} JEX_CERT_INTERCONNECTION;
DECLARE_ASN1_FUNCTIONS(JEX_CERT_INTERCONNECTION)

// Statements (1.3.6.1.4.1.51871.5): SEQUENCE OF DisplayText.
typedef STACK_OF(ASN1_STRING) JEX_STATEMENTS;
DECLARE_ASN1_FUNCTIONS(JEX_STATEMENTS)

// Mobile signature (1.3.6.1.4.1.51871.4.5): SET OF SEQUENCE { appName DisplayText }.
typedef struct JEX_MOBILE_SIGN_INFO_st {
    ASN1_STRING* appName;
} JEX_MOBILE_SIGN_INFO;
DECLARE_ASN1_FUNCTIONS(JEX_MOBILE_SIGN_INFO)
DEFINE_STACK_OF(JEX_MOBILE_SIGN_INFO)
typedef STACK_OF(JEX_MOBILE_SIGN_INFO) JEX_MOBILE_SIGN;
DECLARE_ASN1_FUNCTIONS(JEX_MOBILE_SIGN)

// Common PKI CertHash (1.3.36.8.3.13):
// SEQUENCE { hashAlgorithm AlgorithmIdentifier, certificateHash OCTET STRING }
typedef struct COMMON_PKI_CERT_HASH_st {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* certificateHash;
} COMMON_PKI_CERT_HASH;
DECLARE_ASN1_FUNCTIONS(COMMON_PKI_CERT_HASH)

// Creators: a new non-critical extension owned by the caller, or NULL.
X509_EXTENSION* JEX_X509Ext_JexCertInterconnection_Create(const char* id, long certCount, int master,
                                                          const char* productName);
X509_EXTENSION* JEX_X509Ext_JEXQuorelId_Create(const char* id);
X509_EXTENSION* JEX_X509Ext_JEXMobileSignature_Create(const char* appName);
X509_EXTENSION* JEX_X509Ext_CommonPkiCertHash_Create(const X509* cert, int mdNid);
X509_EXTENSION* JEX_X509Ext_ExpiredCertsOnCRL_Create(const ASN1_GENERALIZEDTIME* time);

// Readers. Texts are freed with free(); every output is optional.
int JEX_X509Ext_JexCertInterconnection_GetData(const X509_EXTENSION* ext, char** id, long* certCount, int* master,
                                               char** productName);
char* JEX_X509Ext_JEXQuorelId_GetData(const X509_EXTENSION* ext);

#ifdef __cplusplus
}
#endif
