// ASN.1 items of the ats-hash-index attributes (ETSI TS 101 733 and
// EN 319 122-1). libcrypto exports none of these names.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/x509.h>

DEFINE_STACK_OF(ASN1_OCTET_STRING)

// ATSHashIndex ::= SEQUENCE { certificatesHashIndex SEQUENCE OF OCTET STRING,
//   crlsHashIndex SEQUENCE OF OCTET STRING, unsignedAttrValuesHashIndex SEQUENCE OF OCTET STRING }
typedef struct CMS_ATS_HASH_INDEX_st {
    STACK_OF(ASN1_OCTET_STRING) * certificatesHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * crlsHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * unsignedAttrValuesHashIndex;
} CMS_ATS_HASH_INDEX;
DECLARE_ASN1_FUNCTIONS(CMS_ATS_HASH_INDEX)

// ATSHashIndexV2 / V3 ::= SEQUENCE { hashIndAlgorithm AlgorithmIdentifier, the three lists }.
// hashIndAlgorithm is read as required: an index without it does not decode.
typedef struct CMS_ATS_HASH_INDEX_V2_st {
    X509_ALGOR* hashIndAlgorithm;
    STACK_OF(ASN1_OCTET_STRING) * certificatesHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * crlsHashIndex;
    STACK_OF(ASN1_OCTET_STRING) * unsignedAttrValuesHashIndex;
} CMS_ATS_HASH_INDEX_V2;
DECLARE_ASN1_FUNCTIONS(CMS_ATS_HASH_INDEX_V2)

// Version 3 has the layout of version 2.
typedef CMS_ATS_HASH_INDEX_V2 CMS_ATS_HASH_INDEX_V3;
