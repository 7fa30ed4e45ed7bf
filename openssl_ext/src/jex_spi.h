// Electronic-signature policy types (ETSI ES, RFC 3125 / RFC 5126 CAdES):
// the signature-policy-identifier signed attribute with its creator, and the
// signature policy document with all its parts.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Signature policy identifier (1.2.840.113549.1.9.16.2.15) ----

// SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashValue OCTET STRING }
typedef struct ESI_OTHER_HASH_ALG_AND_VALUE_st {
    X509_ALGOR* hashAlgorithm;
    ASN1_OCTET_STRING* hashValue;
} ESI_OTHER_HASH_ALG_AND_VALUE;

// SEQUENCE { sigPolicyQualifierId OBJECT IDENTIFIER, sigQualifier }: an
// IA5String for SPuri (NID 249), a UserNotice for SPUserNotice (NID 250),
// ANY otherwise; the qualifier is always present.
typedef struct ESI_SIG_POLICY_QUALIFIER_INFO_st {
    ASN1_OBJECT* sigPolicyQualifierId;
    union {
        ASN1_IA5STRING* spUri;
        USERNOTICE* spUserNotice;
        ASN1_TYPE* other;
    } sigQualifier;
} ESI_SIG_POLICY_QUALIFIER_INFO;
DEFINE_STACK_OF(ESI_SIG_POLICY_QUALIFIER_INFO)

// SEQUENCE { sigPolicyId OBJECT IDENTIFIER, sigPolicyHash, sigPolicyQualifiers
//            SEQUENCE OF ESI_SIG_POLICY_QUALIFIER_INFO OPTIONAL }
typedef struct ESI_SIGNATURE_POLICY_ID_st {
    ASN1_OBJECT* sigPolicyId;
    ESI_OTHER_HASH_ALG_AND_VALUE* sigPolicyHash;
    STACK_OF(ESI_SIG_POLICY_QUALIFIER_INFO) * sigPolicyQualifiers;
} ESI_SIGNATURE_POLICY_ID;

// CHOICE { signaturePolicyId, signaturePolicyImplied NULL }
enum { ESI_SPI_POLICY_ID = 0, ESI_SPI_POLICY_IMPLIED = 1 };
typedef struct ESI_SIGNATURE_POLICY_IDENTIFIER_st {
    int type;
    union {
        ESI_SIGNATURE_POLICY_ID* signaturePolicyId;
        ASN1_NULL* signaturePolicyImplied;
    } d;
} ESI_SIGNATURE_POLICY_IDENTIFIER;

DECLARE_ASN1_FUNCTIONS(ESI_OTHER_HASH_ALG_AND_VALUE)
DECLARE_ASN1_FUNCTIONS(ESI_SIG_POLICY_QUALIFIER_INFO)
DECLARE_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_ID)
DECLARE_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_IDENTIFIER)

// Builds the signaturePolicyId choice: policyOid in dotted digits (a name is
// refused), hashAlgorithm from md, hashValue the first EVP_MD_get_size(md)
// bytes of hash; hashLen must be at least that (a shorter buffer is refused).
// spUri and userNotice are optional; when either is given the qualifier list
// holds the SPuri qualifier first, then the SPUserNotice one (explicitText as
// UTF8String, no noticeRef); with neither there is no list at all.
// Returns a new value (ESI_SIGNATURE_POLICY_IDENTIFIER_free) or NULL.
ESI_SIGNATURE_POLICY_IDENTIFIER* JEX_Attr_SignaturePolicyIdentifier_Create(const char* policyOid, const EVP_MD* md,
                                                                           const unsigned char* hash, size_t hashLen,
                                                                           const char* spUri, const char* userNotice);

// ---- Signature policy document ----

// SEQUENCE { extnID OBJECT IDENTIFIER, extnValue OCTET STRING }
typedef struct ESI_SIGN_POL_EXTN_st {
    ASN1_OBJECT* extnID;
    ASN1_OCTET_STRING* extnValue;
} ESI_SIGN_POL_EXTN;
DEFINE_STACK_OF(ESI_SIGN_POL_EXTN)
typedef STACK_OF(ESI_SIGN_POL_EXTN) ESI_SIGN_POL_EXTENSIONS;

// SEQUENCE { algID OBJECT IDENTIFIER, minKeyLength INTEGER OPTIONAL,
//            other SEQUENCE OF ESI_SIGN_POL_EXTN OPTIONAL }
typedef struct ESI_ALG_AND_LENGTH_st {
    ASN1_OBJECT* algID;
    ASN1_INTEGER* minKeyLength;
    STACK_OF(ESI_SIGN_POL_EXTN) * other;
} ESI_ALG_AND_LENGTH;
DEFINE_STACK_OF(ESI_ALG_AND_LENGTH)

// Every field [0]..[4] EXPLICIT SEQUENCE OF ESI_ALG_AND_LENGTH OPTIONAL.
typedef struct ESI_ALGORITHM_CONSTRAINT_SET_st {
    STACK_OF(ESI_ALG_AND_LENGTH) * signerAlgorithmConstraints;
    STACK_OF(ESI_ALG_AND_LENGTH) * eeCertAlgorithmConstraints;
    STACK_OF(ESI_ALG_AND_LENGTH) * caCertAlgorithmConstraints;
    STACK_OF(ESI_ALG_AND_LENGTH) * aaCertAlgorithmConstraints;
    STACK_OF(ESI_ALG_AND_LENGTH) * tsaCertAlgorithmConstraints;
} ESI_ALGORITHM_CONSTRAINT_SET;

// SEQUENCE { attributeTypeConstraints [0] EXPLICIT SEQUENCE OF OBJECT
//            IDENTIFIER OPTIONAL, attributeValueConstraints [1] EXPLICIT
//            SEQUENCE OF Attribute OPTIONAL }
typedef struct ESI_ATTRIBUTE_CONSTRAINTS_st {
    STACK_OF(ASN1_OBJECT) * attributeTypeConstraints;
    STACK_OF(X509_ATTRIBUTE) * attributeValueConstraints;
} ESI_ATTRIBUTE_CONSTRAINTS;

// SEQUENCE { deltaSeconds, deltaMinutes, deltaHours, deltaDays INTEGER }
typedef struct ESI_DELTA_TIME_st {
    ASN1_INTEGER* deltaSeconds;
    ASN1_INTEGER* deltaMinutes;
    ASN1_INTEGER* deltaHours;
    ASN1_INTEGER* deltaDays;
} ESI_DELTA_TIME;

// SEQUENCE { enuRevReq ENUMERATED, exRevReq SEQUENCE OF ESI_SIGN_POL_EXTN OPTIONAL }
typedef struct ESI_REV_REQ_st {
    ASN1_ENUMERATED* enuRevReq;
    STACK_OF(ESI_SIGN_POL_EXTN) * exRevReq;
} ESI_REV_REQ;

// SEQUENCE { endCertRevReq ESI_REV_REQ, caCerts [0] EXPLICIT ESI_REV_REQ }
typedef struct ESI_CERT_REV_REQ_st {
    ESI_REV_REQ* endCertRevReq;
    ESI_REV_REQ* caCerts;
} ESI_CERT_REV_REQ;

// SEQUENCE { requireExplicitPolicy [0] IMPLICIT INTEGER OPTIONAL,
//            inhibitPolicyMapping [1] IMPLICIT INTEGER OPTIONAL }
typedef struct ESI_POLICY_CONSTRAINTS_st {
    ASN1_INTEGER* requireExplicitPolicy;
    ASN1_INTEGER* inhibitPolicyMapping;
} ESI_POLICY_CONSTRAINTS;

// SEQUENCE { base GeneralName, minimum [0] IMPLICIT INTEGER OPTIONAL,
//            maximum [1] IMPLICIT INTEGER OPTIONAL }
typedef struct ESI_GENERAL_SUBTREE_st {
    GENERAL_NAME* base;
    ASN1_INTEGER* minimum;
    ASN1_INTEGER* maximum;
} ESI_GENERAL_SUBTREE;
DEFINE_STACK_OF(ESI_GENERAL_SUBTREE)

// SEQUENCE { permittedSubtrees [0] EXPLICIT SEQUENCE OF ESI_GENERAL_SUBTREE
//            OPTIONAL, excludedSubtrees [1] EXPLICIT ... OPTIONAL }
typedef struct ESI_NAME_CONSTRAINTS_st {
    STACK_OF(ESI_GENERAL_SUBTREE) * permittedSubtrees;
    STACK_OF(ESI_GENERAL_SUBTREE) * excludedSubtrees;
} ESI_NAME_CONSTRAINTS;

// SEQUENCE { trustpoint Certificate, pathLenConstraint [0] IMPLICIT INTEGER
//            OPTIONAL, acceptablePolicySet [1] EXPLICIT SEQUENCE OF OBJECT
//            IDENTIFIER OPTIONAL, nameConstraints [2] EXPLICIT OPTIONAL,
//            policyConstraints [3] EXPLICIT OPTIONAL }
typedef struct ESI_CERTIFICATE_TRUST_POINT_st {
    X509* trustpoint;
    ASN1_INTEGER* pathLenConstraint;
    STACK_OF(ASN1_OBJECT) * acceptablePolicySet;
    ESI_NAME_CONSTRAINTS* nameConstraints;
    ESI_POLICY_CONSTRAINTS* policyConstraints;
} ESI_CERTIFICATE_TRUST_POINT;
DEFINE_STACK_OF(ESI_CERTIFICATE_TRUST_POINT)

// SEQUENCE { attributeMandated BOOLEAN, howCertAttribute ENUMERATED,
//            attrCertificateTrustTrees [0], attrRevReq [1],
//            attributeConstraints [2] (all EXPLICIT OPTIONAL) }
typedef struct ESI_ATTRIBUTE_TRUST_CONDITION_st {
    ASN1_BOOLEAN attributeMandated;
    ASN1_ENUMERATED* howCertAttribute;
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * attrCertificateTrustTrees;
    ESI_CERT_REV_REQ* attrRevReq;
    ESI_ATTRIBUTE_CONSTRAINTS* attributeConstraints;
} ESI_ATTRIBUTE_TRUST_CONDITION;

// Every field [0]..[4] EXPLICIT OPTIONAL.
typedef struct ESI_TIMESTAMP_TRUST_CONDITION_st {
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * ttsCertificateTrustTrees;
    ESI_CERT_REV_REQ* ttsRevReq;
    ESI_NAME_CONSTRAINTS* ttsNameConstraints;
    ESI_DELTA_TIME* cautionPeriod;
    ESI_DELTA_TIME* signatureTimestampDelay;
} ESI_TIMESTAMP_TRUST_CONDITION;

// SEQUENCE { signerTrustTrees SEQUENCE OF ESI_CERTIFICATE_TRUST_POINT,
//            signerRevReq ESI_CERT_REV_REQ }
typedef struct ESI_SIGNING_CERT_TRUST_CONDITION_st {
    STACK_OF(ESI_CERTIFICATE_TRUST_POINT) * signerTrustTrees;
    ESI_CERT_REV_REQ* signerRevReq;
} ESI_SIGNING_CERT_TRUST_CONDITION;

// SEQUENCE { mandatedUnsignedAttr SEQUENCE OF OBJECT IDENTIFIER,
//            signPolExtensions SEQUENCE OF ESI_SIGN_POL_EXTN OPTIONAL }
typedef struct ESI_VERIFIER_RULES_st {
    STACK_OF(ASN1_OBJECT) * mandatedUnsignedAttr;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_VERIFIER_RULES;

// SEQUENCE { externalSignedData BOOLEAN OPTIONAL, mandatedSignedAttr,
//            mandatedUnsignedAttr SEQUENCE OF OBJECT IDENTIFIER,
//            mandatedCertificateRef [0] EXPLICIT ENUMERATED OPTIONAL,
//            mandatedCertificateInfo [1] EXPLICIT ENUMERATED OPTIONAL,
//            signPolExtensions [2] EXPLICIT SEQUENCE OF ESI_SIGN_POL_EXTN OPTIONAL }
typedef struct ESI_SIGNER_RULES_st {
    ASN1_BOOLEAN externalSignedData;  // -1 when absent
    STACK_OF(ASN1_OBJECT) * mandatedSignedAttr;
    STACK_OF(ASN1_OBJECT) * mandatedUnsignedAttr;
    ASN1_ENUMERATED* mandatedCertificateRef;
    ASN1_ENUMERATED* mandatedCertificateInfo;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_SIGNER_RULES;

typedef struct ESI_SIGNER_AND_VERIFIER_RULES_st {
    ESI_SIGNER_RULES* signerRules;
    ESI_VERIFIER_RULES* verifierRules;
} ESI_SIGNER_AND_VERIFIER_RULES;

// SEQUENCE { identifier OBJECT IDENTIFIER, fieldOfApplication [0]
//            DirectoryString OPTIONAL, semantics [1] DirectoryString OPTIONAL }
// The two tags are explicit: a tag on a CHOICE cannot be implicit.
typedef struct ESI_COMMITMENT_TYPE_st {
    ASN1_OBJECT* identifier;
    ASN1_STRING* fieldOfApplication;
    ASN1_STRING* semantics;
} ESI_COMMITMENT_TYPE;

// CHOICE { empty NULL, recognizedCommitmentType ESI_COMMITMENT_TYPE }
enum { ESI_SCT_EMPTY = 0, ESI_SCT_RECOGNIZED = 1 };
typedef struct ESI_SELECTED_COMMITMENT_TYPE_st {
    int type;
    union {
        ASN1_NULL* empty;
        ESI_COMMITMENT_TYPE* recognizedCommitmentType;
    } d;
} ESI_SELECTED_COMMITMENT_TYPE;
DEFINE_STACK_OF(ESI_SELECTED_COMMITMENT_TYPE)

// The six optional explicit fields [0]..[5] shared by the common rules and
// each commitment rule.
typedef struct ESI_COMMON_RULES_st {
    ESI_SIGNER_AND_VERIFIER_RULES* signerAndVeriferRules;
    ESI_SIGNING_CERT_TRUST_CONDITION* signingCertTrustCondition;
    ESI_TIMESTAMP_TRUST_CONDITION* timeStampTrustCondition;
    ESI_ATTRIBUTE_TRUST_CONDITION* attributeTrustCondition;
    ESI_ALGORITHM_CONSTRAINT_SET* algorithmConstraintSet;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_COMMON_RULES;

typedef struct ESI_COMMITMENT_RULE_st {
    STACK_OF(ESI_SELECTED_COMMITMENT_TYPE) * selCommitmentTypes;
    ESI_SIGNER_AND_VERIFIER_RULES* signerAndVeriferRules;
    ESI_SIGNING_CERT_TRUST_CONDITION* signingCertTrustCondition;
    ESI_TIMESTAMP_TRUST_CONDITION* timeStampTrustCondition;
    ESI_ATTRIBUTE_TRUST_CONDITION* attributeTrustCondition;
    ESI_ALGORITHM_CONSTRAINT_SET* algorithmConstraintSet;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_COMMITMENT_RULE;
DEFINE_STACK_OF(ESI_COMMITMENT_RULE)

// SEQUENCE { notBefore GeneralizedTime, notAfter GeneralizedTime OPTIONAL }
typedef struct ESI_SIGNING_PERIOD_st {
    ASN1_GENERALIZEDTIME* notBefore;
    ASN1_GENERALIZEDTIME* notAfter;
} ESI_SIGNING_PERIOD;

typedef struct ESI_SIGNATURE_VALIDATION_POLICY_st {
    ESI_SIGNING_PERIOD* signingPeriod;
    ESI_COMMON_RULES* commonRules;
    STACK_OF(ESI_COMMITMENT_RULE) * commitmentRules;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_SIGNATURE_VALIDATION_POLICY;

typedef struct ESI_SIGN_POLICY_INFO_st {
    ASN1_OBJECT* signPolicyIdentifier;
    ASN1_GENERALIZEDTIME* dateOfIssue;
    GENERAL_NAMES* policyIssuerName;
    ASN1_STRING* fieldOfApplication;  // DirectoryString
    ESI_SIGNATURE_VALIDATION_POLICY* signatureValidationPolicy;
    STACK_OF(ESI_SIGN_POL_EXTN) * signPolExtensions;
} ESI_SIGN_POLICY_INFO;

// SEQUENCE { signPolicyHashAlg AlgorithmIdentifier, signPolicyInfo,
//            signPolicyHash OCTET STRING OPTIONAL }
typedef struct ESI_SIGNATURE_POLICY_st {
    X509_ALGOR* signPolicyHashAlg;
    ESI_SIGN_POLICY_INFO* signPolicyInfo;
    ASN1_OCTET_STRING* signPolicyHash;
} ESI_SIGNATURE_POLICY;

DECLARE_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY)
ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_fp(FILE* fp, ESI_SIGNATURE_POLICY** out);
int i2d_ESI_SIGNATURE_POLICY_fp(FILE* fp, const ESI_SIGNATURE_POLICY* value);
ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_bio(BIO* bio, ESI_SIGNATURE_POLICY** out);
int i2d_ESI_SIGNATURE_POLICY_bio(BIO* bio, const ESI_SIGNATURE_POLICY* value);

// Item accessors of the other parts, for OpenSSL's generic item functions.
DECLARE_ASN1_ITEM(ESI_SIGN_POLICY_INFO)
DECLARE_ASN1_ITEM(ESI_SIGNATURE_VALIDATION_POLICY)
DECLARE_ASN1_ITEM(ESI_SIGNING_PERIOD)
DECLARE_ASN1_ITEM(ESI_COMMON_RULES)
DECLARE_ASN1_ITEM(ESI_COMMITMENT_RULE)
DECLARE_ASN1_ITEM(ESI_SELECTED_COMMITMENT_TYPE)
DECLARE_ASN1_ITEM(ESI_COMMITMENT_TYPE)
DECLARE_ASN1_ITEM(ESI_SIGNER_AND_VERIFIER_RULES)
DECLARE_ASN1_ITEM(ESI_SIGNER_RULES)
DECLARE_ASN1_ITEM(ESI_VERIFIER_RULES)
DECLARE_ASN1_ITEM(ESI_SIGNING_CERT_TRUST_CONDITION)
DECLARE_ASN1_ITEM(ESI_CERTIFICATE_TRUST_POINT)
DECLARE_ASN1_ITEM(ESI_NAME_CONSTRAINTS)
DECLARE_ASN1_ITEM(ESI_GENERAL_SUBTREE)
DECLARE_ASN1_ITEM(ESI_POLICY_CONSTRAINTS)
DECLARE_ASN1_ITEM(ESI_CERT_REV_REQ)
DECLARE_ASN1_ITEM(ESI_REV_REQ)
DECLARE_ASN1_ITEM(ESI_TIMESTAMP_TRUST_CONDITION)
DECLARE_ASN1_ITEM(ESI_DELTA_TIME)
DECLARE_ASN1_ITEM(ESI_ATTRIBUTE_TRUST_CONDITION)
DECLARE_ASN1_ITEM(ESI_ATTRIBUTE_CONSTRAINTS)
DECLARE_ASN1_ITEM(ESI_ALGORITHM_CONSTRAINT_SET)
DECLARE_ASN1_ITEM(ESI_ALG_AND_LENGTH)
DECLARE_ASN1_ITEM(ESI_SIGN_POL_EXTN)

#ifdef __cplusplus
}
#endif
