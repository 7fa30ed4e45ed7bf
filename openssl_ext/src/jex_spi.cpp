// Electronic-signature policy types and the signature-policy-identifier
// creator.
#include "openssl_ext/src/jex_spi.h"

#include <cstring>
#include <utility>

#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include "openssl_ext/src/internal/jex_internal.h"
#include "openssl_ext/src/internal/jex_ossl_ptr.h"

extern "C" {

// ---- Signature policy identifier ----

ASN1_SEQUENCE(ESI_OTHER_HASH_ALG_AND_VALUE) =
    {
        ASN1_SIMPLE(ESI_OTHER_HASH_ALG_AND_VALUE, hashAlgorithm, X509_ALGOR),
        ASN1_SIMPLE(ESI_OTHER_HASH_ALG_AND_VALUE, hashValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_OTHER_HASH_ALG_AND_VALUE) IMPLEMENT_ASN1_FUNCTIONS(ESI_OTHER_HASH_ALG_AND_VALUE)

    // The qualifier is chosen by its identifier; NIDs 249 and 250 are OpenSSL's
    // built-in objects, so a static selector table is safe.
    ASN1_ADB_TEMPLATE(esi_spq_default) = ASN1_EX_TYPE(0, 0, ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.other,
                                                      ASN1_ANY);

// The qualifier's value is chosen by the NID of sigPolicyQualifierId. The URI id reads and writes
// an IA5String in spUri, and the user-notice id a USERNOTICE in spUserNotice. Any other id,
// including one with no NID, falls back to esi_spq_default and keeps the value as ANY in other.
// The union members share storage, so code reading a decoded qualifier must check the id before
// touching a member.
ASN1_ADB(ESI_SIG_POLICY_QUALIFIER_INFO) = {
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_uri,
              ASN1_EX_TYPE(0, 0, ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.spUri, ASN1_IA5STRING)),
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_unotice,
              ASN1_EX_TYPE(0, 0, ESI_SIG_POLICY_QUALIFIER_INFO, sigQualifier.spUserNotice, USERNOTICE)),
} ASN1_ADB_END(ESI_SIG_POLICY_QUALIFIER_INFO, 0, sigPolicyQualifierId, 0, &esi_spq_default_tt, NULL);

// The id comes first because the selector table reads it to pick the value's type. Encoding and
// freeing also consult the id, so it must be set before the union member is filled, and must not
// change afterwards.
ASN1_SEQUENCE(ESI_SIG_POLICY_QUALIFIER_INFO) =
    {
        ASN1_SIMPLE(ESI_SIG_POLICY_QUALIFIER_INFO, sigPolicyQualifierId, ASN1_OBJECT),
        ASN1_ADB_OBJECT(ESI_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(ESI_SIG_POLICY_QUALIFIER_INFO) IMPLEMENT_ASN1_FUNCTIONS(ESI_SIG_POLICY_QUALIFIER_INFO)

        ASN1_SEQUENCE(ESI_SIGNATURE_POLICY_ID) =
            {
                ASN1_SIMPLE(ESI_SIGNATURE_POLICY_ID, sigPolicyId, ASN1_OBJECT),
                ASN1_SIMPLE(ESI_SIGNATURE_POLICY_ID, sigPolicyHash, ESI_OTHER_HASH_ALG_AND_VALUE),
                ASN1_SEQUENCE_OF_OPT(ESI_SIGNATURE_POLICY_ID, sigPolicyQualifiers, ESI_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_POLICY_ID) IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_ID)

                ASN1_CHOICE(ESI_SIGNATURE_POLICY_IDENTIFIER) =
                    {
                        ASN1_SIMPLE(ESI_SIGNATURE_POLICY_IDENTIFIER, d.signaturePolicyId, ESI_SIGNATURE_POLICY_ID),
                        ASN1_SIMPLE(ESI_SIGNATURE_POLICY_IDENTIFIER, d.signaturePolicyImplied, ASN1_NULL),
} ASN1_CHOICE_END(ESI_SIGNATURE_POLICY_IDENTIFIER) IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY_IDENTIFIER)

    // ---- Signature policy document ----

    ASN1_SEQUENCE(ESI_SIGN_POL_EXTN) =
        {
            ASN1_SIMPLE(ESI_SIGN_POL_EXTN, extnID, ASN1_OBJECT),
            ASN1_SIMPLE(ESI_SIGN_POL_EXTN, extnValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_SIGN_POL_EXTN)

            ASN1_SEQUENCE(ESI_ALG_AND_LENGTH) =
                {
                    ASN1_SIMPLE(ESI_ALG_AND_LENGTH, algID, ASN1_OBJECT),
                    ASN1_OPT(ESI_ALG_AND_LENGTH, minKeyLength, ASN1_INTEGER),
                    ASN1_SEQUENCE_OF_OPT(ESI_ALG_AND_LENGTH, other, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_ALG_AND_LENGTH)

                    ASN1_SEQUENCE(ESI_ALGORITHM_CONSTRAINT_SET) =
                        {
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, signerAlgorithmConstraints,
                                                     ESI_ALG_AND_LENGTH, 0),
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, eeCertAlgorithmConstraints,
                                                     ESI_ALG_AND_LENGTH, 1),
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, caCertAlgorithmConstraints,
                                                     ESI_ALG_AND_LENGTH, 2),
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, aaCertAlgorithmConstraints,
                                                     ESI_ALG_AND_LENGTH, 3),
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_ALGORITHM_CONSTRAINT_SET, tsaCertAlgorithmConstraints,
                                                     ESI_ALG_AND_LENGTH, 4),
} ASN1_SEQUENCE_END(ESI_ALGORITHM_CONSTRAINT_SET)

                            ASN1_SEQUENCE(ESI_ATTRIBUTE_CONSTRAINTS) =
                                {
                                    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ATTRIBUTE_CONSTRAINTS, attributeTypeConstraints,
                                                             ASN1_OBJECT, 0),
                                    ASN1_EXP_SEQUENCE_OF_OPT(ESI_ATTRIBUTE_CONSTRAINTS, attributeValueConstraints,
                                                             X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END(ESI_ATTRIBUTE_CONSTRAINTS)

                                    ASN1_SEQUENCE(ESI_DELTA_TIME) =
                                        {
                                            ASN1_SIMPLE(ESI_DELTA_TIME, deltaSeconds, ASN1_INTEGER),
                                            ASN1_SIMPLE(ESI_DELTA_TIME, deltaMinutes, ASN1_INTEGER),
                                            ASN1_SIMPLE(ESI_DELTA_TIME, deltaHours, ASN1_INTEGER),
                                            ASN1_SIMPLE(ESI_DELTA_TIME, deltaDays, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ESI_DELTA_TIME)

                                            ASN1_SEQUENCE(ESI_REV_REQ) =
                                                {
                                                    ASN1_SIMPLE(ESI_REV_REQ, enuRevReq, ASN1_ENUMERATED),
                                                    ASN1_SEQUENCE_OF_OPT(ESI_REV_REQ, exRevReq, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_REV_REQ)

                                                    ASN1_SEQUENCE(ESI_CERT_REV_REQ) =
                                                        {
                                                            ASN1_SIMPLE(ESI_CERT_REV_REQ, endCertRevReq, ESI_REV_REQ),
                                                            ASN1_EXP(ESI_CERT_REV_REQ, caCerts, ESI_REV_REQ, 0),
} ASN1_SEQUENCE_END(ESI_CERT_REV_REQ)

                                                            ASN1_SEQUENCE(ESI_POLICY_CONSTRAINTS) =
                                                                {
                                                                    ASN1_IMP_OPT(ESI_POLICY_CONSTRAINTS,
                                                                                 requireExplicitPolicy, ASN1_INTEGER,
                                                                                 0),
                                                                    ASN1_IMP_OPT(ESI_POLICY_CONSTRAINTS,
                                                                                 inhibitPolicyMapping, ASN1_INTEGER, 1),
} ASN1_SEQUENCE_END(ESI_POLICY_CONSTRAINTS)

                                                                    ASN1_SEQUENCE(ESI_GENERAL_SUBTREE) =
                                                                        {
                                                                            ASN1_SIMPLE(ESI_GENERAL_SUBTREE, base,
                                                                                        GENERAL_NAME),
                                                                            ASN1_IMP_OPT(ESI_GENERAL_SUBTREE, minimum,
                                                                                         ASN1_INTEGER, 0),
                                                                            ASN1_IMP_OPT(ESI_GENERAL_SUBTREE, maximum,
                                                                                         ASN1_INTEGER, 1),
} ASN1_SEQUENCE_END(ESI_GENERAL_SUBTREE)

                                                                            ASN1_SEQUENCE(ESI_NAME_CONSTRAINTS) =
                                                                                {
                                                                                    ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                        ESI_NAME_CONSTRAINTS,
                                                                                        permittedSubtrees,
                                                                                        ESI_GENERAL_SUBTREE, 0),
                                                                                    ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                        ESI_NAME_CONSTRAINTS,
                                                                                        excludedSubtrees,
                                                                                        ESI_GENERAL_SUBTREE, 1),
} ASN1_SEQUENCE_END(ESI_NAME_CONSTRAINTS)

                                                                                    ASN1_SEQUENCE(
                                                                                        ESI_CERTIFICATE_TRUST_POINT) =
                                                                                        {
                                                                                            ASN1_SIMPLE(
                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                trustpoint, X509),
                                                                                            ASN1_IMP_OPT(
                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                pathLenConstraint,
                                                                                                ASN1_INTEGER, 0),
                                                                                            ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                acceptablePolicySet,
                                                                                                ASN1_OBJECT, 1),
                                                                                            ASN1_EXP_OPT(
                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                nameConstraints,
                                                                                                ESI_NAME_CONSTRAINTS,
                                                                                                2),
                                                                                            ASN1_EXP_OPT(
                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                policyConstraints,
                                                                                                ESI_POLICY_CONSTRAINTS,
                                                                                                3),
} ASN1_SEQUENCE_END(ESI_CERTIFICATE_TRUST_POINT)

                                                                                            ASN1_SEQUENCE(
                                                                                                ESI_ATTRIBUTE_TRUST_CONDITION) =
                                                                                                {
                                                                                                    ASN1_SIMPLE(
                                                                                                        ESI_ATTRIBUTE_TRUST_CONDITION,
                                                                                                        attributeMandated,
                                                                                                        ASN1_BOOLEAN),
                                                                                                    ASN1_SIMPLE(
                                                                                                        ESI_ATTRIBUTE_TRUST_CONDITION,
                                                                                                        howCertAttribute,
                                                                                                        ASN1_ENUMERATED),
                                                                                                    ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                                        ESI_ATTRIBUTE_TRUST_CONDITION,
                                                                                                        attrCertificateTrustTrees,
                                                                                                        ESI_CERTIFICATE_TRUST_POINT,
                                                                                                        0),
                                                                                                    ASN1_EXP_OPT(
                                                                                                        ESI_ATTRIBUTE_TRUST_CONDITION,
                                                                                                        attrRevReq,
                                                                                                        ESI_CERT_REV_REQ,
                                                                                                        1),
                                                                                                    ASN1_EXP_OPT(
                                                                                                        ESI_ATTRIBUTE_TRUST_CONDITION,
                                                                                                        attributeConstraints,
                                                                                                        ESI_ATTRIBUTE_CONSTRAINTS,
                                                                                                        2),
} ASN1_SEQUENCE_END(ESI_ATTRIBUTE_TRUST_CONDITION)

                                                                                                    ASN1_SEQUENCE(
                                                                                                        ESI_TIMESTAMP_TRUST_CONDITION) =
                                                                                                        {
                                                                                                            ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                                                ESI_TIMESTAMP_TRUST_CONDITION,
                                                                                                                ttsCertificateTrustTrees,
                                                                                                                ESI_CERTIFICATE_TRUST_POINT,
                                                                                                                0),
                                                                                                            ASN1_EXP_OPT(
                                                                                                                ESI_TIMESTAMP_TRUST_CONDITION,
                                                                                                                ttsRevReq,
                                                                                                                ESI_CERT_REV_REQ,
                                                                                                                1),
                                                                                                            ASN1_EXP_OPT(
                                                                                                                ESI_TIMESTAMP_TRUST_CONDITION,
                                                                                                                ttsNameConstraints,
                                                                                                                ESI_NAME_CONSTRAINTS,
                                                                                                                2),
                                                                                                            ASN1_EXP_OPT(
                                                                                                                ESI_TIMESTAMP_TRUST_CONDITION,
                                                                                                                cautionPeriod,
                                                                                                                ESI_DELTA_TIME,
                                                                                                                3),
                                                                                                            ASN1_EXP_OPT(
                                                                                                                ESI_TIMESTAMP_TRUST_CONDITION,
                                                                                                                signatureTimestampDelay,
                                                                                                                ESI_DELTA_TIME,
                                                                                                                4),
} ASN1_SEQUENCE_END(ESI_TIMESTAMP_TRUST_CONDITION)

                                                                                                            ASN1_SEQUENCE(
                                                                                                                ESI_SIGNING_CERT_TRUST_CONDITION) =
                                                                                                                {
                                                                                                                    ASN1_SEQUENCE_OF(
                                                                                                                        ESI_SIGNING_CERT_TRUST_CONDITION,
                                                                                                                        signerTrustTrees,
                                                                                                                        ESI_CERTIFICATE_TRUST_POINT),
                                                                                                                    ASN1_SIMPLE(
                                                                                                                        ESI_SIGNING_CERT_TRUST_CONDITION,
                                                                                                                        signerRevReq,
                                                                                                                        ESI_CERT_REV_REQ),
} ASN1_SEQUENCE_END(ESI_SIGNING_CERT_TRUST_CONDITION)

                                                                                                                    ASN1_SEQUENCE(
                                                                                                                        ESI_VERIFIER_RULES) =
                                                                                                                        {
                                                                                                                            ASN1_SEQUENCE_OF(
                                                                                                                                ESI_VERIFIER_RULES,
                                                                                                                                mandatedUnsignedAttr,
                                                                                                                                ASN1_OBJECT),
                                                                                                                            ASN1_SEQUENCE_OF_OPT(
                                                                                                                                ESI_VERIFIER_RULES,
                                                                                                                                signPolExtensions,
                                                                                                                                ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_VERIFIER_RULES)

                                                                                                                            ASN1_SEQUENCE(
                                                                                                                                ESI_SIGNER_RULES) =
                                                                                                                                {
                                                                                                                                    ASN1_OPT(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        externalSignedData,
                                                                                                                                        ASN1_BOOLEAN),
                                                                                                                                    ASN1_SEQUENCE_OF(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        mandatedSignedAttr,
                                                                                                                                        ASN1_OBJECT),
                                                                                                                                    ASN1_SEQUENCE_OF(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        mandatedUnsignedAttr,
                                                                                                                                        ASN1_OBJECT),
                                                                                                                                    ASN1_EXP_OPT(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        mandatedCertificateRef,
                                                                                                                                        ASN1_ENUMERATED,
                                                                                                                                        0),
                                                                                                                                    ASN1_EXP_OPT(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        mandatedCertificateInfo,
                                                                                                                                        ASN1_ENUMERATED,
                                                                                                                                        1),
                                                                                                                                    ASN1_EXP_SEQUENCE_OF_OPT(
                                                                                                                                        ESI_SIGNER_RULES,
                                                                                                                                        signPolExtensions,
                                                                                                                                        ESI_SIGN_POL_EXTN,
                                                                                                                                        2),
} ASN1_SEQUENCE_END(ESI_SIGNER_RULES)

                                                                                                                                    ASN1_SEQUENCE(
                                                                                                                                        ESI_SIGNER_AND_VERIFIER_RULES) =
                                                                                                                                        {
                                                                                                                                            ASN1_SIMPLE(
                                                                                                                                                ESI_SIGNER_AND_VERIFIER_RULES,
                                                                                                                                                signerRules,
                                                                                                                                                ESI_SIGNER_RULES),
                                                                                                                                            ASN1_SIMPLE(
                                                                                                                                                ESI_SIGNER_AND_VERIFIER_RULES,
                                                                                                                                                verifierRules,
                                                                                                                                                ESI_VERIFIER_RULES),
} ASN1_SEQUENCE_END(ESI_SIGNER_AND_VERIFIER_RULES)

    // OpenSSL cannot tag a string choice implicitly (nor may ASN.1), so the two
    // context tags are explicit.
    ASN1_SEQUENCE(ESI_COMMITMENT_TYPE) =
        {
            ASN1_SIMPLE(ESI_COMMITMENT_TYPE, identifier, ASN1_OBJECT),
            ASN1_EXP_OPT(ESI_COMMITMENT_TYPE, fieldOfApplication, DIRECTORYSTRING, 0),
            ASN1_EXP_OPT(ESI_COMMITMENT_TYPE, semantics, DIRECTORYSTRING, 1),
} ASN1_SEQUENCE_END(ESI_COMMITMENT_TYPE)

            ASN1_CHOICE(ESI_SELECTED_COMMITMENT_TYPE) =
                {
                    ASN1_SIMPLE(ESI_SELECTED_COMMITMENT_TYPE, d.empty, ASN1_NULL),
                    ASN1_SIMPLE(ESI_SELECTED_COMMITMENT_TYPE, d.recognizedCommitmentType, ESI_COMMITMENT_TYPE),
} ASN1_CHOICE_END(ESI_SELECTED_COMMITMENT_TYPE)

                    ASN1_SEQUENCE(ESI_COMMON_RULES) =
                        {
                            ASN1_EXP_OPT(ESI_COMMON_RULES, signerAndVeriferRules, ESI_SIGNER_AND_VERIFIER_RULES, 0),
                            ASN1_EXP_OPT(ESI_COMMON_RULES, signingCertTrustCondition, ESI_SIGNING_CERT_TRUST_CONDITION,
                                         1),
                            ASN1_EXP_OPT(ESI_COMMON_RULES, timeStampTrustCondition, ESI_TIMESTAMP_TRUST_CONDITION, 2),
                            ASN1_EXP_OPT(ESI_COMMON_RULES, attributeTrustCondition, ESI_ATTRIBUTE_TRUST_CONDITION, 3),
                            ASN1_EXP_OPT(ESI_COMMON_RULES, algorithmConstraintSet, ESI_ALGORITHM_CONSTRAINT_SET, 4),
                            ASN1_EXP_SEQUENCE_OF_OPT(ESI_COMMON_RULES, signPolExtensions, ESI_SIGN_POL_EXTN, 5),
} ASN1_SEQUENCE_END(ESI_COMMON_RULES)

                            ASN1_SEQUENCE(ESI_COMMITMENT_RULE) =
                                {
                                    ASN1_SEQUENCE_OF(ESI_COMMITMENT_RULE, selCommitmentTypes,
                                                     ESI_SELECTED_COMMITMENT_TYPE),
                                    ASN1_EXP_OPT(ESI_COMMITMENT_RULE, signerAndVeriferRules,
                                                 ESI_SIGNER_AND_VERIFIER_RULES, 0),
                                    ASN1_EXP_OPT(ESI_COMMITMENT_RULE, signingCertTrustCondition,
                                                 ESI_SIGNING_CERT_TRUST_CONDITION, 1),
                                    ASN1_EXP_OPT(ESI_COMMITMENT_RULE, timeStampTrustCondition,
                                                 ESI_TIMESTAMP_TRUST_CONDITION, 2),
                                    ASN1_EXP_OPT(ESI_COMMITMENT_RULE, attributeTrustCondition,
                                                 ESI_ATTRIBUTE_TRUST_CONDITION, 3),
                                    ASN1_EXP_OPT(ESI_COMMITMENT_RULE, algorithmConstraintSet,
                                                 ESI_ALGORITHM_CONSTRAINT_SET, 4),
                                    ASN1_EXP_SEQUENCE_OF_OPT(ESI_COMMITMENT_RULE, signPolExtensions, ESI_SIGN_POL_EXTN,
                                                             5),
} ASN1_SEQUENCE_END(ESI_COMMITMENT_RULE)

                                    ASN1_SEQUENCE(ESI_SIGNING_PERIOD) =
                                        {
                                            ASN1_SIMPLE(ESI_SIGNING_PERIOD, notBefore, ASN1_GENERALIZEDTIME),
                                            ASN1_OPT(ESI_SIGNING_PERIOD, notAfter, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(ESI_SIGNING_PERIOD)

                                            ASN1_SEQUENCE(ESI_SIGNATURE_VALIDATION_POLICY) =
                                                {
                                                    ASN1_SIMPLE(ESI_SIGNATURE_VALIDATION_POLICY, signingPeriod,
                                                                ESI_SIGNING_PERIOD),
                                                    ASN1_SIMPLE(ESI_SIGNATURE_VALIDATION_POLICY, commonRules,
                                                                ESI_COMMON_RULES),
                                                    ASN1_SEQUENCE_OF(ESI_SIGNATURE_VALIDATION_POLICY, commitmentRules,
                                                                     ESI_COMMITMENT_RULE),
                                                    ASN1_SEQUENCE_OF_OPT(ESI_SIGNATURE_VALIDATION_POLICY,
                                                                         signPolExtensions, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_VALIDATION_POLICY)

                                                    ASN1_SEQUENCE(ESI_SIGN_POLICY_INFO) =
                                                        {
                                                            ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, signPolicyIdentifier,
                                                                        ASN1_OBJECT),
                                                            ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, dateOfIssue,
                                                                        ASN1_GENERALIZEDTIME),
                                                            ASN1_SEQUENCE_OF(ESI_SIGN_POLICY_INFO, policyIssuerName,
                                                                             GENERAL_NAME),
                                                            ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, fieldOfApplication,
                                                                        DIRECTORYSTRING),
                                                            ASN1_SIMPLE(ESI_SIGN_POLICY_INFO, signatureValidationPolicy,
                                                                        ESI_SIGNATURE_VALIDATION_POLICY),
                                                            ASN1_SEQUENCE_OF_OPT(ESI_SIGN_POLICY_INFO,
                                                                                 signPolExtensions, ESI_SIGN_POL_EXTN),
} ASN1_SEQUENCE_END(ESI_SIGN_POLICY_INFO)

                                                            ASN1_SEQUENCE(ESI_SIGNATURE_POLICY) =
                                                                {
                                                                    ASN1_SIMPLE(ESI_SIGNATURE_POLICY, signPolicyHashAlg,
                                                                                X509_ALGOR),
                                                                    ASN1_SIMPLE(ESI_SIGNATURE_POLICY, signPolicyInfo,
                                                                                ESI_SIGN_POLICY_INFO),
                                                                    ASN1_OPT(ESI_SIGNATURE_POLICY, signPolicyHash,
                                                                             ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ESI_SIGNATURE_POLICY) IMPLEMENT_ASN1_FUNCTIONS(ESI_SIGNATURE_POLICY)

                                                                    ESI_SIGNATURE_POLICY
                                                                *
                                                                d2i_ESI_SIGNATURE_POLICY_fp(FILE * fp,
                                                                                            ESI_SIGNATURE_POLICY** out)
{
    // Reads one DER-encoded signature policy from the stream's current position. It returns the
    // decoded object, or NULL when reading or decoding fails. out follows the usual d2i convention
    // and may be NULL.
    return static_cast<ESI_SIGNATURE_POLICY*>(ASN1_item_d2i_fp(ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY), fp, out));
}

// Writes value as DER to the stream. It returns 1 on success and 0 when encoding or writing fails.
int i2d_ESI_SIGNATURE_POLICY_fp(FILE* fp, const ESI_SIGNATURE_POLICY* value)
{
    return ASN1_item_i2d_fp(ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY), fp, value);
}

// The BIO counterpart of the FILE reader: it decodes one signature policy from the BIO and returns
// NULL on failure.
ESI_SIGNATURE_POLICY* d2i_ESI_SIGNATURE_POLICY_bio(BIO* bio, ESI_SIGNATURE_POLICY** out)
{
    return static_cast<ESI_SIGNATURE_POLICY*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY), bio, out));
}

// Encodes value as DER into the BIO, returning 1 on success and 0 on failure.
int i2d_ESI_SIGNATURE_POLICY_bio(BIO* bio, const ESI_SIGNATURE_POLICY* value)
{
    return ASN1_item_i2d_bio(ASN1_ITEM_rptr(ESI_SIGNATURE_POLICY), bio, value);
}

}  // extern "C"

namespace {

using PolicyIdPtr = jexossl::Owner<ESI_SIGNATURE_POLICY_ID, ESI_SIGNATURE_POLICY_ID_free>;
using QualifierPtr = jexossl::Owner<ESI_SIG_POLICY_QUALIFIER_INFO, ESI_SIG_POLICY_QUALIFIER_INFO_free>;

// Takes ownership of q. On success, the qualifier belongs to id's list and is freed with id. On
// failure, q still owns it and frees it on return, so nothing leaks and nothing is freed twice.
bool PushQualifier(ESI_SIGNATURE_POLICY_ID* id, QualifierPtr q)
{
    // The qualifier list is optional in the template, so a freshly made policy id has no stack.
    // The stack is created on the first push. If creating it fails, the id is left without one.
    if (!id->sigPolicyQualifiers) {
        id->sigPolicyQualifiers = sk_ESI_SIG_POLICY_QUALIFIER_INFO_new_null();
        if (!id->sigPolicyQualifiers)
            return false;
    }
    // A failed push returns 0 and leaves the stack unchanged. The qualifier is then still owned
    // only by q.
    if (!sk_ESI_SIG_POLICY_QUALIFIER_INFO_push(id->sigPolicyQualifiers, q.get()))
        return false;
    // Ownership passes to the stack only after the push succeeds; releasing earlier would leak q
    // when the push fails.
    q.release();
    return true;
}

// Builds a URI qualifier and appends it to id. Any failure returns false; the partly built
// qualifier is freed by QualifierPtr and id is left as it was.
bool AddUriQualifier(ESI_SIGNATURE_POLICY_ID* id, const char* uri)
{
    QualifierPtr q(ESI_SIG_POLICY_QUALIFIER_INFO_new());
    if (!q)
        return false;
    // The id is set first so that, if a later step fails, freeing q treats sigQualifier as spUri
    // rather than as the default ANY member.
    q->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_uri);
    q->sigQualifier.spUri = ASN1_IA5STRING_new();
    // A length of -1 makes ASN1_STRING_set take strlen(uri), so the text up to its first zero byte
    // is copied into the new string.
    if (!q->sigQualifier.spUri || !ASN1_STRING_set(q->sigQualifier.spUri, uri, -1))
        return false;
    // The qualifier is handed over; PushQualifier decides whether it ends up in id or is freed.
    return PushQualifier(id, std::move(q));
}

// Builds a user-notice qualifier that carries only explicit text, with no notice reference, and
// appends it to id. It returns false on any failure, with nothing added.
bool AddNoticeQualifier(ESI_SIGNATURE_POLICY_ID* id, const char* notice)
{
    QualifierPtr q(ESI_SIG_POLICY_QUALIFIER_INFO_new());
    if (!q)
        return false;
    // As with the URI qualifier, the id is set before the union member, so a failure below frees
    // spUserNotice through the right type.
    q->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_unotice);
    USERNOTICE* un = USERNOTICE_new();
    // un is stored in q before the null check. A later failure therefore frees un together with q,
    // and a NULL un leaves nothing to free.
    q->sigQualifier.spUserNotice = un;
    if (!un)
        return false;
    // The notice text is stored as a UTF8String in exptext. A length of -1 copies it up to its
    // terminating zero.
    un->exptext = ASN1_UTF8STRING_new();
    if (!un->exptext || !ASN1_STRING_set(un->exptext, notice, -1))
        return false;
    // On success the notice qualifier follows any URI qualifier pushed earlier, so the encoded
    // order matches the call order.
    return PushQualifier(id, std::move(q));
}

}  // namespace

// Builds a SignaturePolicyIdentifier holding a policy id. It carries the numeric policyOid, md's
// algorithm identifier, the first digest-size bytes of hash, and, when given, a URI and a
// user-notice qualifier. The caller owns the result and frees it with
// ESI_SIGNATURE_POLICY_IDENTIFIER_free. The function returns NULL after reporting an error for a
// missing argument, a short hash, a non-numeric OID or a failed step.
extern "C" ESI_SIGNATURE_POLICY_IDENTIFIER* JEX_Attr_SignaturePolicyIdentifier_Create(const char* policyOid,
                                                                                      const EVP_MD* md,
                                                                                      const unsigned char* hash,
                                                                                      size_t hashLen, const char* spUri,
                                                                                      const char* userNotice)
{
    JEX_TRACE_FRAME();
    // policyOid, md and hash are required. spUri and userNotice are optional, and a NULL for
    // either just omits that qualifier.
    if (!policyOid || !md || !hash) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    // The digest size sets how many hash bytes are stored, for example 32 for SHA-256. A size that
    // is zero or negative leaves no length to use, so it is refused as a bad argument.
    const int mdSize = EVP_MD_get_size(md);
    if (mdSize <= 0) {
        JEX_ERROR("parametr funkce");
        return nullptr;
    }
    // The hash comes with its length so that a short buffer is refused
    // instead of read past its end.
    if (hashLen < static_cast<size_t>(mdSize)) {
        // size_t is cast to unsigned long to match %lu. A 20-byte buffer given with SHA-256 is
        // reported as 20 bytes against 32 expected.
        JEX_ERROR("nedostatecna delka hashe: %lu B, ocekavano %i B", static_cast<unsigned long>(hashLen), mdSize);
        return nullptr;
    }

    // The template constructor also allocates the required nested members, sigPolicyHash with its
    // hashAlgorithm and hashValue. The steps below can therefore fill them without null checks.
    PolicyIdPtr id(ESI_SIGNATURE_POLICY_ID_new());
    // A failed allocation here ends the process instead of returning NULL. This differs from the
    // argument errors above.
    if (!id)
        std::abort();
    jexossl::ReplaceMember<ASN1_OBJECT_free>(id->sigPolicyId, OBJ_txt2obj(policyOid, 1));
    // ok chains the building steps: each later step runs only if all earlier ones succeeded, and
    // the single check below handles every failure.
    bool ok = id->sigPolicyId != nullptr;
    if (!ok)
        JEX_ERROR("OID politiky neni v ciselnem tvaru: '%s'", policyOid);
    if (ok) {
        // The algorithm is taken from md, the same digest whose size bounds the stored hash, so
        // the recorded algorithm and the hash length agree.
        X509_ALGOR_set_md(id->sigPolicyHash->hashAlgorithm, md);
        // Only mdSize bytes are copied. A 48-byte buffer given with SHA-256 stores its first 32
        // bytes, and a shorter buffer has already been refused above.
        ok = ASN1_OCTET_STRING_set(id->sigPolicyHash->hashValue, hash, mdSize) == 1;
    }
    // The URI qualifier is added before the notice, so it comes first in the encoded qualifier
    // list.
    if (ok && spUri)
        ok = AddUriQualifier(id.get(), spUri);
    if (ok && userNotice)
        ok = AddNoticeQualifier(id.get(), userNotice);
    // On failure, id and any qualifiers already pushed into it are freed by PolicyIdPtr when the
    // function returns. A bad OID is reported twice, by the message above and here.
    if (!ok) {
        JEX_OSSL_ERROR();
        return nullptr;
    }

    // As with the policy id, an allocation failure of the wrapper ends the process.
    ESI_SIGNATURE_POLICY_IDENTIFIER* spi = ESI_SIGNATURE_POLICY_IDENTIFIER_new();
    if (!spi)
        std::abort();
    // The choice selector must name the member stored in d. Encoding and freeing read d as the
    // policy id only when type says so.
    spi->type = ESI_SPI_POLICY_ID;
    // Ownership of the policy id moves into spi, so freeing spi frees the id and its qualifiers.
    spi->d.signaturePolicyId = id.release();
    return spi;
}
