// RFC 3161 time stamps: the response with its token as CMS, its status, the
// TSTInfo of a token, and requests built from a hash or from data.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>  // before cms.h, which then declares its PEM functions
#include <openssl/cms.h>
#include <openssl/ts.h>

#ifdef __cplusplus
extern "C" {
#endif

// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText
//                   OPTIONAL, failInfo PKIFailureInfo OPTIONAL }
// OpenSSL does not export its own item for it, so the response has this one;
// it encodes exactly as TS_STATUS_INFO.
typedef struct JEX_TS_STATUS_INFO_st {
    ASN1_INTEGER* status;
    STACK_OF(ASN1_UTF8STRING) * text;
    ASN1_BIT_STRING* failure_info;
} JEX_TS_STATUS_INFO;
DECLARE_ASN1_FUNCTIONS(JEX_TS_STATUS_INFO)

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken
//                   ContentInfo OPTIONAL }, the token held as CMS.
typedef struct JEX_TS_RESP_st {
    JEX_TS_STATUS_INFO* status_info;
    CMS_ContentInfo* token;
} JEX_TS_RESP;
DECLARE_ASN1_FUNCTIONS(JEX_TS_RESP)
JEX_TS_RESP* d2i_JEX_TS_RESP_bio(BIO* bio, JEX_TS_RESP** out);
int i2d_JEX_TS_RESP_bio(BIO* bio, const JEX_TS_RESP* resp);

// The TSTInfo inside a time-stamp token (signed data); a new value or NULL.
TS_TST_INFO* JEX_TS_GetTstInfo(const CMS_ContentInfo* token);

// Status of a response (0 granted, 1 granted with modifications, 2 rejection,
// 3 waiting, 4 revocation warning, 5 revocation notification); -1 without a
// response. failureInfo (optional) receives a copy of the failure info or
// NULL; text (optional) the status as OpenSSL prints it (OPENSSL_free) or
// NULL when printing fails.
int JEX_TS_RESP_GetStatusInfo(const JEX_TS_RESP* resp, ASN1_BIT_STRING** failureInfo, char** text);

// Status info and TSTInfo as OpenSSL prints them; returns 1.
int JEX_TS_RESP_print_bio(BIO* bio, const JEX_TS_RESP* resp);

// Request version 1 with the message imprint {digest OID without parameters,
// hash as given: its length is not checked against the digest}. The digest
// name is a short or long OpenSSL name; policyOid is dotted digits; nonce
// and policyOid are optional. Returns a new request or NULL.
TS_REQ* JEX_TS_CreateRequestFromHash(const unsigned char* hash, int hashLen, const char* hashAlgorithm,
                                     const char* policyOid, const BIGNUM* nonce, int certReq);

// The same over the digest of data; the digest is SHA-1, SHA-256, SHA-384 or
// SHA-512.
TS_REQ* JEX_TS_CreateRequestFromData(const unsigned char* data, int length, const char* hashAlgorithm,
                                     const char* policyOid, const BIGNUM* nonce, int certReq);

#ifdef __cplusplus
}
#endif
