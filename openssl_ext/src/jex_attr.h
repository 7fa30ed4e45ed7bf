// Private request and signed attributes: smart-card info (plain and QSCD)
// and document hashes, with their creators and readers.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// Smart-card info (1.3.6.1.4.1.51871.4.1):
// SEQUENCE { version INTEGER (1), formatVersion INTEGER (10753),
//            cardNumber OCTET STRING, encryptedData OCTET STRING }
typedef struct JEX_SMART_CARD_INFO_st {
    ASN1_INTEGER* version;
    ASN1_INTEGER* formatVersion;
    ASN1_OCTET_STRING* cardNumber;
    ASN1_OCTET_STRING* encryptedData;
} JEX_SMART_CARD_INFO;
DECLARE_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO)
DECLARE_ASN1_PRINT_FUNCTION(JEX_SMART_CARD_INFO)

// QSCD smart-card info (1.3.6.1.4.1.51871.4.8 format 10754, .4.10 format 10755):
// SEQUENCE { version INTEGER (1), formatVersion INTEGER, cardName UTF8String,
//            cardApplication INTEGER, cardNumber OCTET STRING (packed BCD),
//            cryptogram OCTET STRING }
typedef struct JEX_SMART_CARD_INFO_QSCD_st {
    ASN1_INTEGER* version;
    ASN1_INTEGER* formatVersion;
    ASN1_UTF8STRING* cardName;
    ASN1_INTEGER* cardApplication;
    ASN1_OCTET_STRING* cardNumber;
    ASN1_OCTET_STRING* cryptogram;
} JEX_SMART_CARD_INFO_QSCD;
DECLARE_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD)
DECLARE_ASN1_PRINT_FUNCTION(JEX_SMART_CARD_INFO_QSCD)

// Parts of the format-10754 cryptogram.
// [22] IMPLICIT SEQUENCE { chip_sn [3] IMPLICIT INTEGER }
typedef struct JEX_SCIQSCD_SIGTPL_st {
    ASN1_INTEGER* chip_sn;
} JEX_SCIQSCD_SIGTPL;
DECLARE_ASN1_FUNCTIONS(JEX_SCIQSCD_SIGTPL)

// [APPLICATION 73] IMPLICIT SEQUENCE { modulus [1] IMPLICIT OCTET STRING,
//                                      pub_exp [2] IMPLICIT OCTET STRING }
typedef struct JEX_SCIQSCD_PUBKEY_st {
    ASN1_OCTET_STRING* modulus;
    ASN1_OCTET_STRING* pub_exp;
} JEX_SCIQSCD_PUBKEY;
DECLARE_ASN1_FUNCTIONS(JEX_SCIQSCD_PUBKEY)

typedef struct JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY_st {
    JEX_SCIQSCD_SIGTPL* sig_tpl;   // [22] IMPLICIT, tag 0xB6
    JEX_SCIQSCD_PUBKEY* pub_key;   // [APPLICATION 73] IMPLICIT, tag 0x7F 0x49
    ASN1_INTEGER* key_gen_flag;    // [PRIVATE 0] IMPLICIT INTEGER, tag 0xC0
    ASN1_OCTET_STRING* signature;  // [30] IMPLICIT OCTET STRING, tag 0x9E
} JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY;
DECLARE_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY)

// The cryptogram: [8] IMPLICIT body (tag 0xA8).
typedef JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM_BODY JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM;
DECLARE_ASN1_FUNCTIONS(JEX_SMART_CARD_INFO_QSCD_CRYPTOGRAM)

// Document hash: SEQUENCE { hashAlgorithm AlgorithmIdentifier,
//                           hashValue OCTET STRING, docInfo UTF8String OPTIONAL }
typedef struct JEX_DOCUMENT_HASH_st {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* hashValue;
    ASN1_UTF8STRING* docInfo;
} JEX_DOCUMENT_HASH;
DECLARE_ASN1_FUNCTIONS(JEX_DOCUMENT_HASH)

// Document hashes (1.3.6.1.4.1.51871.4.12): SEQUENCE OF JEX_DOCUMENT_HASH.
DEFINE_STACK_OF(JEX_DOCUMENT_HASH)
typedef STACK_OF(JEX_DOCUMENT_HASH) JEX_DOCUMENT_HASHES;
DECLARE_ASN1_FUNCTIONS(JEX_DOCUMENT_HASHES)

// Format versions.
#define JEX_SCI_FORMAT_VERSION 10753L
#define JEX_SCI_QSCD_FORMAT_ST35 10754L
#define JEX_SCI_QSCD_FORMAT_ST37 10755L

// New {1, 10753, cardNumber, encryptedData}, or NULL.
JEX_SMART_CARD_INFO* JEX_Attr_JexSmartCardInfo_Create(const unsigned char* cardNumber, int cardNumberLen,
                                                      const unsigned char* encryptedData, int encryptedDataLen);

// Copies of the two octet strings (free with free()); each pair optional,
// a buffer output needs its length output. 0 / -1.
int JEX_Attr_JexSmartCardInfo_GetData(const JEX_SMART_CARD_INFO* info, unsigned char** cardNumber, int* cardNumberLen,
                                      unsigned char** encryptedData, int* encryptedDataLen);

// New QSCD value with version 1; the format version is stored as given.
JEX_SMART_CARD_INFO_QSCD* JEX_Attr_JexSmartCardInfoQscd_CreateEx(long formatVersion, const char* cardName,
                                                                 long cardApplication, const unsigned char* cardNumber,
                                                                 int cardNumberLen, const unsigned char* cryptogram,
                                                                 int cryptogramLen);

// Every output optional. Texts and the cryptogram are freed with free(),
// signedData/signature with ASN1_OCTET_STRING_free, publicKey with
// EVP_PKEY_free. signedData, signature, publicKey and keyGenFlag are filled
// for format 10754 only. 0 / -1 (nothing is left allocated on -1).
int JEX_Attr_JexSmartCardInfoQscd_GetData(const JEX_SMART_CARD_INFO_QSCD* info, char** cardName, long* cardApplication,
                                          char** cardNumber, unsigned char** cryptogram, int* cryptogramLen,
                                          ASN1_OCTET_STRING** signedData, ASN1_OCTET_STRING** signature,
                                          EVP_PKEY** publicKey, int* keyGenFlag);

// First element (in document order, constructed elements stepped into) with
// that class (V_ASN1_UNIVERSAL/APPLICATION/CONTEXT_SPECIFIC/PRIVATE),
// constructed flag (V_ASN1_CONSTRUCTED or 0) and tag; *elementLength gets
// header plus contents. NULL when there is none or a header is malformed.
const unsigned char* GetBerObject(const unsigned char* data, long length, int xclass, int constructed, int tag,
                                  long* elementLength);

// New document hash; hashLen must equal the digest's size.
JEX_DOCUMENT_HASH* JEX_Attr_JexDocHash_Create(const EVP_MD* md, const unsigned char* hash, int hashLen,
                                              const char* docInfo);

// Outputs optional: md (NULL when the algorithm is unknown), a copy of the
// hash (free()), a copy of docInfo (free(), NULL when absent). 0 / -1.
int JEX_Attr_JexDocHash_GetData(const JEX_DOCUMENT_HASH* docHash, const EVP_MD** md, unsigned char** hash, int* hashLen,
                                char** docInfo);

#ifdef __cplusplus
}
#endif
