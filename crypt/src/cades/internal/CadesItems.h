// ASN.1 items of the CAdES attributes: the ESS signing-certificate structures
// (RFC 2634 / RFC 5035) and the validation-data structures of ETSI TS 101 733
// (complete references, certificate and revocation values).
//
// libcrypto exports ESS_SIGNING_CERT_it, d2i_ESS_SIGNING_CERT_V2 and friends,
// and its structs are opaque in 3.0: our own items carry the JEXESS_ prefix so
// that they never interpose on OpenSSL's time-stamp and CMS code.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_ext/src/jex_spi.h"

// ---- ESS ----

// SEQUENCE { issuer GeneralNames, serial INTEGER }
typedef struct JEXESS_ISSUER_SERIAL_st {
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
} JEXESS_ISSUER_SERIAL;
DECLARE_ASN1_FUNCTIONS(JEXESS_ISSUER_SERIAL)

// SEQUENCE { hash OCTET STRING, issuer_serial OPTIONAL }
typedef struct JEXESS_CERT_ID_st {
    ASN1_OCTET_STRING* hash;
    JEXESS_ISSUER_SERIAL* issuer_serial;
} JEXESS_CERT_ID;
DECLARE_ASN1_FUNCTIONS(JEXESS_CERT_ID)
DEFINE_STACK_OF(JEXESS_CERT_ID)

// SEQUENCE { cert_ids SEQUENCE OF JEXESS_CERT_ID, policy_info SEQUENCE OF PolicyInformation OPTIONAL }
typedef struct JEXESS_SIGNING_CERT_st {
    STACK_OF(JEXESS_CERT_ID) * cert_ids;
    STACK_OF(POLICYINFO) * policy_info;
} JEXESS_SIGNING_CERT;
DECLARE_ASN1_FUNCTIONS(JEXESS_SIGNING_CERT)

// SEQUENCE { hash_alg AlgorithmIdentifier OPTIONAL (absent: SHA-256), hash OCTET STRING, issuer_serial OPTIONAL }
typedef struct JEXESS_CERT_ID_V2_st {
    X509_ALGOR* hash_alg;
    ASN1_OCTET_STRING* hash;
    JEXESS_ISSUER_SERIAL* issuer_serial;
} JEXESS_CERT_ID_V2;
DECLARE_ASN1_FUNCTIONS(JEXESS_CERT_ID_V2)
DEFINE_STACK_OF(JEXESS_CERT_ID_V2)

typedef struct JEXESS_SIGNING_CERT_V2_st {
    STACK_OF(JEXESS_CERT_ID_V2) * cert_ids;
    STACK_OF(POLICYINFO) * policy_info;
} JEXESS_SIGNING_CERT_V2;
DECLARE_ASN1_FUNCTIONS(JEXESS_SIGNING_CERT_V2)

// ---- Validation data ----

// IssuerSerial: SEQUENCE { issuer GeneralNames, serial INTEGER }
typedef struct ESI_ISSUER_SERIAL_st {
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
} ESI_ISSUER_SERIAL;
DECLARE_ASN1_FUNCTIONS(ESI_ISSUER_SERIAL)

// OtherHash: CHOICE { sha1Hash OCTET STRING, otherHash OtherHashAlgAndValue }
enum { ESI_OTHER_HASH_SHA1 = 0, ESI_OTHER_HASH_OTHER = 1 };
typedef struct ESI_OTHER_HASH_st {
    int type;
    union {
        ASN1_OCTET_STRING* sha1Hash;
        ESI_OTHER_HASH_ALG_AND_VALUE* otherHash;
    } d;
} ESI_OTHER_HASH;
DECLARE_ASN1_FUNCTIONS(ESI_OTHER_HASH)

// OtherCertID: SEQUENCE { otherCertHash OtherHash, issuerSerial IssuerSerial OPTIONAL }
typedef struct ESI_OTHER_CERT_ID_st {
    ESI_OTHER_HASH* otherCertHash;
    ESI_ISSUER_SERIAL* issuerSerial;
} ESI_OTHER_CERT_ID;
DECLARE_ASN1_FUNCTIONS(ESI_OTHER_CERT_ID)
DEFINE_STACK_OF(ESI_OTHER_CERT_ID)

// CompleteCertificateRefs: SEQUENCE OF OtherCertID
typedef STACK_OF(ESI_OTHER_CERT_ID) ESI_COMPLETE_CERTIFICATE_REFS;
DECLARE_ASN1_FUNCTIONS(ESI_COMPLETE_CERTIFICATE_REFS)

// CrlIdentifier: SEQUENCE { crlissuer Name, crlIssuedTime UTCTime, crlNumber INTEGER OPTIONAL }
typedef struct ESI_CRL_IDENTIFIER_st {
    X509_NAME* crlIssuer;
    ASN1_UTCTIME* crlIssuedTime;
    ASN1_INTEGER* crlNumber;
} ESI_CRL_IDENTIFIER;
DECLARE_ASN1_FUNCTIONS(ESI_CRL_IDENTIFIER)

// CrlValidatedID: SEQUENCE { crlHash OtherHash, crlIdentifier CrlIdentifier OPTIONAL }
typedef struct ESI_CRL_VALIDATED_ID_st {
    ESI_OTHER_HASH* crlHash;
    ESI_CRL_IDENTIFIER* crlIdentifier;
} ESI_CRL_VALIDATED_ID;
DECLARE_ASN1_FUNCTIONS(ESI_CRL_VALIDATED_ID)
DEFINE_STACK_OF(ESI_CRL_VALIDATED_ID)

// CRLListID: SEQUENCE { crls SEQUENCE OF CrlValidatedID }
typedef struct ESI_CRL_LIST_ID_st {
    STACK_OF(ESI_CRL_VALIDATED_ID) * crls;
} ESI_CRL_LIST_ID;
DECLARE_ASN1_FUNCTIONS(ESI_CRL_LIST_ID)

// ResponderID: CHOICE { byName [1] EXPLICIT Name, byKey [2] EXPLICIT OCTET STRING }
enum { ESI_OCSP_RESPID_NAME = 0, ESI_OCSP_RESPID_KEY = 1 };
typedef struct ESI_OCSP_RESPID_st {
    int type;
    union {
        X509_NAME* byName;
        ASN1_OCTET_STRING* byKey;
    } d;
} ESI_OCSP_RESPID;
DECLARE_ASN1_FUNCTIONS(ESI_OCSP_RESPID)

// OcspIdentifier: SEQUENCE { ocspResponderID ResponderID, producedAt GeneralizedTime }
typedef struct ESI_OCSP_IDENTIFIER_st {
    ESI_OCSP_RESPID* ocspResponderID;
    ASN1_GENERALIZEDTIME* producedAt;
} ESI_OCSP_IDENTIFIER;
DECLARE_ASN1_FUNCTIONS(ESI_OCSP_IDENTIFIER)

// OcspResponsesID: SEQUENCE { ocspIdentifier OcspIdentifier, ocspRepHash OtherHash OPTIONAL }
typedef struct ESI_OCSP_RESPONSES_ID_st {
    ESI_OCSP_IDENTIFIER* ocspIdentifier;
    ESI_OTHER_HASH* ocspRepHash;
} ESI_OCSP_RESPONSES_ID;
DECLARE_ASN1_FUNCTIONS(ESI_OCSP_RESPONSES_ID)
DEFINE_STACK_OF(ESI_OCSP_RESPONSES_ID)

// OcspListID: SEQUENCE { ocspResponses SEQUENCE OF OcspResponsesID }
typedef struct ESI_OCSP_LIST_ID_st {
    STACK_OF(ESI_OCSP_RESPONSES_ID) * ocspResponses;
} ESI_OCSP_LIST_ID;
DECLARE_ASN1_FUNCTIONS(ESI_OCSP_LIST_ID)

// OtherRevRefs: SEQUENCE { otherRevRefType OBJECT IDENTIFIER, otherRevRefs ANY }
typedef struct ESI_OTHER_REV_REFS_st {
    ASN1_OBJECT* otherRevRefType;
    ASN1_TYPE* otherRevRefs;
} ESI_OTHER_REV_REFS;
DECLARE_ASN1_FUNCTIONS(ESI_OTHER_REV_REFS)

// CrlOcspRef: SEQUENCE { crlids [0] EXPLICIT CRLListID OPTIONAL,
//   ocspids [1] EXPLICIT OcspListID OPTIONAL, otherRev [2] EXPLICIT OtherRevRefs OPTIONAL }
typedef struct ESI_CRL_OCSP_REF_st {
    ESI_CRL_LIST_ID* crlids;
    ESI_OCSP_LIST_ID* ocspids;
    ESI_OTHER_REV_REFS* otherRev;
} ESI_CRL_OCSP_REF;
DECLARE_ASN1_FUNCTIONS(ESI_CRL_OCSP_REF)
DEFINE_STACK_OF(ESI_CRL_OCSP_REF)

// CompleteRevocationRefs: SEQUENCE OF CrlOcspRef
typedef STACK_OF(ESI_CRL_OCSP_REF) ESI_COMPLETE_REVOCATION_REFS;
DECLARE_ASN1_FUNCTIONS(ESI_COMPLETE_REVOCATION_REFS)

// CertificateValues: SEQUENCE OF Certificate
typedef STACK_OF(X509) ESI_CERTIFICATE_VALUES;
DECLARE_ASN1_FUNCTIONS(ESI_CERTIFICATE_VALUES)

// OtherRevVals: SEQUENCE { otherRevValType OBJECT IDENTIFIER, otherRevVals ANY }
typedef struct ESI_OTHER_REV_VALS_st {
    ASN1_OBJECT* otherRevValType;
    ASN1_TYPE* otherRevVals;
} ESI_OTHER_REV_VALS;
DECLARE_ASN1_FUNCTIONS(ESI_OTHER_REV_VALS)

// OpenSSL has no stack of basic responses.
DEFINE_STACK_OF(OCSP_BASICRESP)

// RevocationValues: SEQUENCE { crlVals [0] EXPLICIT SEQUENCE OF CertificateList OPTIONAL,
//   ocspVals [1] EXPLICIT SEQUENCE OF BasicOCSPResponse OPTIONAL, otherRevVals [2] EXPLICIT OtherRevVals OPTIONAL }
typedef struct ESI_REVOCATION_VALUES_st {
    STACK_OF(X509_CRL) * crlVals;
    STACK_OF(OCSP_BASICRESP) * ocspVals;
    ESI_OTHER_REV_VALS* otherRevVals;
} ESI_REVOCATION_VALUES;
DECLARE_ASN1_FUNCTIONS(ESI_REVOCATION_VALUES)
