/*
 * Checks one signer of a CAdES message against a signature validation policy, and turns the
 * policy's trust, revocation and time-stamp conditions into an X509ChainPolicy. Each Verify method
 * reads the validator's CommonRules and the signer. On the first unmet rule it logs a line and
 * throws a CryptException whose code gives the kind: 101 a null input, 168 time, 169 to 171 signer
 * rules, 172 algorithms, 173 commitment, 174 revocation, 175 policy format. The signer, validator
 * and exemptions are kept as the given pointers and are dereferenced on later calls.
 * MakeChainPolicy copies a base policy and applies the three Load steps in order.
 */
#include "crypt/src/cades/SignaturePolicyVerifier.h"

#include <algorithm>
#include <cwchar>

#include <openssl/objects.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/SignedAttributes.h"
#include "crypt/src/internal/CryptOsslPtr.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "platform/win_crypt32_x509.h"

namespace JexCrypt2Lib {

namespace {

// Detail texts of the code-101 exceptions thrown when a needed input is null.
constexpr const wchar_t* kNoSigner = L"_sign=NULL";
constexpr const wchar_t* kNoValidator = L"_validator=NULL";
constexpr const wchar_t* kNoChainPolicy = L"chainPolicy=NULL";

bool Contains(const std::vector<std::string>& list, const std::string& oid)
{
    return std::find(list.begin(), list.end(), oid) != list.end();
}

// Dotted OID of a digest name such as "sha256"; empty when unknown.
std::string DigestOid(const std::string& name)
{
    // An empty name maps straight to NID_undef. An unknown name also yields NID_undef from
    // OBJ_txt2nid, so obj stays null in both cases.
    const int nid = name.empty() ? NID_undef : OBJ_txt2nid(name.c_str());
    const ASN1_OBJECT* obj = nid == NID_undef ? nullptr : OBJ_nid2obj(nid);
    return win::ObjectIdText(obj);
}

}  // namespace

SignaturePolicyVerifier::SignaturePolicyVerifier(const SignedCms::SignerInfo* signer,
                                                 const SignatureValidationPolicy* validator,
                                                 const PolicyVerifyExemptions* exemptions)
    : m_validator(validator), m_signer(signer), m_exemptions(exemptions), m_log(L"SignaturePolicyVerifier")
{
}

SignaturePolicyVerifier::~SignaturePolicyVerifier()
{
    m_log.Close();
}

// Every caller treats Fail as the end of the call. The checks after it, such as trustTrees.front()
// in VerifyFormat, assume the failed condition did not occur.
void SignaturePolicyVerifier::Fail(const wchar_t* logText, int code, const std::wstring& detail) const
{
    m_log.WriteError(logText);
    ThrowCryptException(code, detail);
}

void SignaturePolicyVerifier::RequireSigner(const wchar_t* logText) const
{
    if (!m_signer)
        Fail(logText, 101, kNoSigner);
}

void SignaturePolicyVerifier::RequireValidator(const wchar_t* logText) const
{
    if (!m_validator)
        Fail(logText, 101, kNoValidator);
}

// Throws 101 when there is no validator, so a returned reference always points into an existing
// validator.
const CommonRules& SignaturePolicyVerifier::Rules(const wchar_t* logText) const
{
    RequireValidator(logText);
    return m_validator->commonRules;
}

// Shared guard of the three Load methods. It checks the signer first, then the chain policy, then
// the validator, so when several are missing, the signer's absence is the one reported.
const CommonRules& SignaturePolicyVerifier::RulesToLoad(const X509ChainPolicy* chainPolicy,
                                                        const wchar_t* noSignerLine,
                                                        const wchar_t* noChainPolicyLine) const
{
    RequireSigner(noSignerLine);
    if (!chainPolicy)
        Fail(noChainPolicyLine, 101, kNoChainPolicy);
    return Rules(L"GetCommonRules: Validator is not set.");
}

// Requires every field that the later checks rely on. The checks run in this order, and the first
// missing one throws 175. The signing-certificate trust condition itself is optional, but when
// present only its first trust tree is examined. The time-stamp condition and the algorithm set
// are both required.
void SignaturePolicyVerifier::VerifyFormat(const SignaturePolicy* policy) const
{
    if (!policy)
        Fail(L"VerifyFormat: Policy is not set.", 101, L"policy=NULL");
    RequireValidator(L"VerifyFormat: Validator is not set.");
    if (policy->GetHashAlgorithmNID() == NID_undef)
        Fail(L"VerifyFormat: HashAlgorithm is not set.", 175, L"GetHashAlgorithmNID() = NID_undef");
    if (policy->GetOID().empty())
        Fail(L"VerifyFormat: Policy OID is not set.", 175, L"GetOID() is empty");
    if (policy->GetDateOfIssue() == 0)
        Fail(L"VerifyFormat: Date of issue is not set.", 175, L"GetDateOfIssue() = 0");
    // Either CN or O is enough; only both empty fails.
    if (policy->GetIssuerName().GetCommonName().empty() && policy->GetIssuerName().GetOrganization().empty())
        Fail(L"VerifyFormat: Issuer name CN or O is not set.", 175,
             L"GetIssuerName().GetCommonName() or GetIssuerName().GetOrganization() is empty");
    if (policy->GetURI().empty())
        Fail(L"VerifyFormat: URL address is not set.", 175, L"GetURI() is empty");
    if (policy->GetFieldOfApplication().empty())
        Fail(L"VerifyFormat: FieldofApplication is not set.", 175, L"GetFieldOfApplication() is empty");
    if (m_validator->notBefore == 0)
        Fail(L"VerifyFormat: Validation - GetNotBefore is not set.", 175, L"validator.GetNotBefore() = 0");
    if (m_validator->notAfter == 0)
        Fail(L"VerifyFormat: Validation - GetNotAfter is not set.", 175, L"validator.GetNotAfter() = 0");
    const CommonRules& rules = m_validator->commonRules;
    if (!rules.signerAndVerifierRulesSigner)
        Fail(L"VerifyFormat: Validation - SignerRules are not set.", 175, L"commonSignerRules = NULL");
    if (!rules.signerAndVerifierRulesVerifier)
        Fail(L"VerifyFormat: Validation - VerifierRules are not set.", 175, L"commonVerifierRules = NULL");
    if (const SigningCertTrustCondition* trust = rules.signingCertTrustCondition.get()) {
        if (trust->trustTrees.empty())
            Fail(L"VerifyFormat: Validation (TrustCondition) - TrustTrees are not set.", 175,
                 L"GetTrustTrees() is empty");
        const CertificateTrustPoint& first = trust->trustTrees.front();
        if (first.acceptablePolicySet.empty())
            Fail(L"VerifyFormat: Validation (TrustCondition) - Acceptable policies are not set.", 175,
                 L"GetAcceptablePolicySet() is empty");
        if (!first.requireExplicitPolicy)
            Fail(L"VerifyFormat: Validation (TrustCondition) - Explicit policy is not set.", 175,
                 L"GetRequireExplicitPolicy() = NULL");
        if (!trust->revocationRequirements)
            Fail(L"VerifyFormat: Validation (RevocationRequirements) - Requirements are not set.", 175,
                 L"GetRevocationRequirements() = NULL");
    }
    if (!rules.timeStampTrustCondition)
        Fail(L"VerifyFormat: Validation - TimeStampCondition is not set.", 175, L"GetTimeStampTrustCondition() = NULL");
    if (!rules.algorithmConstraintSet)
        Fail(L"VerifyFormat: Validation - AlgorithmConstraints are not set.", 175,
             L"GetAlgorithmConstraintSet() = NULL");
    if (policy->GetHashValue().empty())
        Fail(L"VerifyFormat: Policy hash is not set.", 175, L"GetHashValue() is empty");
}

void SignaturePolicyVerifier::VerifyTimeValidity(std::int64_t time) const
{
    RequireValidator(L"VerifyTimeValidity: Validator is not set.");
    // A time of 0 stands for the current time from Now().
    const std::int64_t t = time != 0 ? time : Now();
    const std::int64_t notBefore = m_validator->notBefore;
    const std::int64_t notAfter = m_validator->notAfter;
    // Both bounds are inclusive: with notBefore 100 and notAfter 200, t 100 and t 200 pass. With
    // notAfter 0 and notBefore 100, notAfter is below notBefore, so only t below 100 fails.
    if (t < notBefore)
        Fail(L"VerifyTimeValidity: Sign is not yet valid.", 168, L"Signature policy is not yet valid.");
    // A period that ends before it starts has no end.
    if (notAfter >= notBefore && t > notAfter)
        Fail(L"VerifyTimeValidity: Sign has expired.", 168, L"Signature policy has expired.");
}

// Only signed-attribute OIDs can be exempted. With no exemptions object, nothing is exempt.
bool SignaturePolicyVerifier::IsExempt(const std::string& oid) const
{
    return m_exemptions && Contains(m_exemptions->signedAttributeOids, oid);
}

// Checks in order: detached or not, mandated signed then unsigned attributes, signing-certificate
// references, and last the message's certificate count. The count is skipped when the exemptions
// turn certificate verification off. When the policy has no signer rules, nothing is checked, not
// even the message argument.
void SignaturePolicyVerifier::VerifySignerRules(const SignedCms* message) const
{
    RequireSigner(L"VerifySignerRules: Sign is not set.");
    const CommonRules& common = Rules(L"GetCommonRules: Validator is not set.");
    const SignerRules* rules = common.signerAndVerifierRulesSigner.get();
    if (!rules)
        return;
    if (!message)
        Fail(L"VerifySignerRules: Message is not set.", 101, L"message=NULL");
    // An absent externalSignedData accepts either form. true requires a detached message, false an
    // encapsulated one.
    if (rules->externalSignedData && *rules->externalSignedData != message->IsDetached())
        Fail(*rules->externalSignedData ? L"VerifySignerRules: Signature should be external."
                                        : L"VerifySignerRules: Signature should be internal.",
             169, L"");
    CheckMandatedSignedAttributes(*rules);
    for (const std::string& oid : rules->mandatedUnsignedAttr)
        if (!m_signer->HasUnsignedAttribute(oid))
            Fail(L"VerifySignerRules: Required unsigned attribute is missing.", 170, L"");
    CheckMandatedCertificateRef(*rules);
    if (m_exemptions && !m_exemptions->verifyCertificates)
        return;
    CheckMandatedCertificateInfo(*rules, message);
}

void SignaturePolicyVerifier::CheckMandatedSignedAttributes(const SignerRules& rules) const
{
    for (const std::string& oid : rules.mandatedSignedAttr)
        if (!IsExempt(oid) && !m_signer->HasSignedAttribute(oid))
            Fail(L"VerifySignerRules: Required signed attribute is missing.", 170, L"");
}

// Counts the certificate identifiers in the signer's signing-certificate attribute. Returns 0 when
// the signer has no CMS SignerInfo, when neither attribute is present, or when an OID cannot be
// turned into an object.
std::size_t SignaturePolicyVerifier::SigningCertificateCount() const
{
    CMS_SignerInfo* si = m_signer->GetCmsSignerInfo();
    if (!si)
        return 0;
    // Version 2 counts only when there is no version 1, as for the signer's
    // own attribute getter.
    for (const char* oid : {SigningCertificateAttribute::kOidV1, SigningCertificateAttribute::kOidV2}) {
        ossl::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
        const int index = obj ? CMS_signed_get_attr_by_OBJ(si, obj.get(), -1) : -1;
        if (index >= 0)
            return SigningCertificateAttribute(CMS_signed_get_attr(si, index)).GetCertificateIdentifiers().size();
    }
    return 0;
}

// signerOnly needs exactly one reference and fullPath at least two. Any other value, such as 0,
// passes without a check.
void SignaturePolicyVerifier::CheckMandatedCertificateRef(const SignerRules& rules) const
{
    if (rules.mandatedCertificateRef == SignerRules::signerOnly) {
        if (SigningCertificateCount() != 1)
            Fail(L"VerifySignerRules: Signature should contain only end signer certificate.", 171, L"");
    } else if (rules.mandatedCertificateRef == SignerRules::fullPath) {
        if (SigningCertificateCount() < 2)
            Fail(L"VerifySignerRules: Signature should contain full certification path.", 171, L"");
    }
}

// The same rule is applied to the certificates carried in the message: signerOnlyInfo needs
// exactly one, fullPathInfo two or more, and none (0) has no check. message is non-null here
// because VerifySignerRules checked it.
void SignaturePolicyVerifier::CheckMandatedCertificateInfo(const SignerRules& rules, const SignedCms* message) const
{
    const std::size_t count = message->GetCertificates().size();
    if (rules.mandatedCertificateInfo == SignerRules::signerOnlyInfo) {
        if (count != 1)
            Fail(L"VerifySignerRules: CMS should contain only end signer certificate.", 171, L"");
    } else if (rules.mandatedCertificateInfo == SignerRules::fullPathInfo) {
        if (count < 2)
            Fail(L"VerifySignerRules: CMS should contain full certification path.", 171, L"");
    }
}

// Needs no message, unlike VerifySignerRules. It only checks the signer's unsigned attributes, and
// no exemptions apply to them.
void SignaturePolicyVerifier::VerifyVerifierRules() const
{
    RequireSigner(L"VerifyVerifierRules: Sign is not set.");
    const CommonRules& common = Rules(L"GetCommonRules: Validator is not set.");
    const VerifierRules* rules = common.signerAndVerifierRulesVerifier.get();
    if (!rules)
        return;
    for (const std::string& oid : rules->mandatedUnsignedAttr)
        if (!m_signer->HasUnsignedAttribute(oid))
            Fail(L"VerifyVerifierRules: Required unsigned attribute is missing.", 170, L"");
}

// The signer and chain are checked before the validator, so a missing chain is reported before a
// missing validator. The signer's digest OID goes against the signer constraints. The chain's
// back() certificate goes against the CA constraints and its front() certificate against the
// end-entity constraints. For a one-certificate chain, both use the same certificate.
void SignaturePolicyVerifier::VerifyAlgorithmConstraints(const X509Chain* chain) const
{
    RequireSigner(L"VerifyAlgorithmConstraints: Sign is not set.");
    if (!chain)
        Fail(L"VerifyAlgorithmConstraints: Chain is not set.", 101, L"chain=NULL");
    const std::vector<X509Certificate> certs = chain->GetCertificates();
    if (certs.empty())
        Fail(L"VerifyAlgorithmConstraints: Chain is empty.", 101, L"");
    const CommonRules& common = Rules(L"GetCommonRules: Validator is not set.");
    const AlgorithmConstraintSet* set = common.algorithmConstraintSet.get();
    if (!set)
        return;
    CheckAlgorithmConstraints(set->signerAlgorithmConstraints, m_signer->GetHashAlgorithmOid());
    CheckAlgorithmConstraints(set->caCertAlgorithmConstraints, certs.back().GetSignatureAlgorithmOid());
    CheckAlgorithmConstraints(set->eeCertAlgorithmConstraints, certs.front().GetSignatureAlgorithmOid());
    for (const TimeStampAttribute& stamp : m_signer->GetSignatureTimeStamps()) {
        const JexTsp2Lib::TspCertificate* tsa = stamp.GetTimeStamp().GetTsaCertificate();
        if (tsa)
            CheckAlgorithmConstraints(set->tsaCertAlgorithmConstraints, DigestOid(tsa->GetSignatureHashName()));
    }
}

// Matches dotted OID strings exactly; minKeyLength is not looked at. An empty constraint list
// rejects every algorithm with 172.
void SignaturePolicyVerifier::CheckAlgorithmConstraints(const std::vector<AlgAndLength>& constraints,
                                                        const std::string& oid) const
{
    if (oid.empty())
        Fail(L"CheckAlgorithmConstraints: Search hash OID is not set, unknown algorithm.", 101, L"hashOID is empty");
    for (const AlgAndLength& allowed : constraints)
        if (allowed.algID == oid)
            return;
    Fail(L"CheckAlgorithmConstraints: Signature or certificate algorithm mistmatch.", 172, L"");
}

// Only the trivial forms pass: no rules, or one rule whose selections are empty or are a single
// "empty" choice. Example: two rules throw 173 whatever they hold, and so does one rule with two
// types or with one named commitment type.
void SignaturePolicyVerifier::VerifyCommitmentRules() const
{
    RequireValidator(L"GetCommitmentRules: Validator is not set.");
    const std::vector<CommitmentRule>& rules = m_validator->commitmentRules;
    if (rules.empty())
        return;
    if (rules.size() > 1)
        Fail(L"VerifyCommitmentRules: Commitment rules vector has more than 1 item.", 173,
             L"Commitment rules are not supported.");
    const std::vector<SelectedCommitmentType>& types = rules.front().selCommitmentTypes;
    if (types.empty() || (types.size() == 1 && types.front().empty))
        return;
    Fail(L"VerifyCommitmentRules: Commitment rules vector has more than 1 item or an item is not empty.", 173,
         L"Commitment rules are not supported.");
}

// Applies only the first trust tree. When its trust point holds a certificate, that certificate is
// added to trustStore, which must then be given. The store becomes the policy's trust store
// whenever it holds any certificate, including ones it held before. requireExplicitPolicy and
// inhibitPolicyMapping switch their option on whenever they are present, whatever their values.
void SignaturePolicyVerifier::LoadChainConditionExtension(X509ChainPolicy* chainPolicy, X509Store* trustStore) const
{
    const CommonRules& common =
        RulesToLoad(chainPolicy, L"LoadChainConditionExtension: Sign is not set.", L"LoadChainConditionExtension: ChainPolicy is not set.");
    const SigningCertTrustCondition* trust = common.signingCertTrustCondition.get();
    if (!trust || trust->trustTrees.empty())
        return;
    const CertificateTrustPoint& point = trust->trustTrees.front();
    if (point.trustpoint.GetX509()) {
        if (!trustStore)
            Fail(L"LoadChainConditionExtension: ChainPolicy trust store is not set.", 101, L"trustStore=NULL");
        trustStore->AddCertificate(point.trustpoint);
    }
    if (trustStore && !trustStore->GetCertificates().empty())
        chainPolicy->SetTrustStore(trustStore);
    if (point.pathLenConstraint)
        chainPolicy->SetVerifyDepth(*point.pathLenConstraint);
    if (!point.acceptablePolicySet.empty())
        chainPolicy->SetPolicyOids(point.acceptablePolicySet);
    if (point.requireExplicitPolicy)
        chainPolicy->SetExplicitPolicy(true);
    if (point.inhibitPolicyMapping)
        chainPolicy->SetInhibitPolicyMapping(true);
}

void SignaturePolicyVerifier::LoadRevocationConditionExtension(X509ChainPolicy* chainPolicy) const
{
    const CommonRules& common =
        RulesToLoad(chainPolicy, L"LoadRevocationConditionExtension: Sign is not set.", L"LoadRevocationConditionExtension: ChainPolicy is not set.");
    const SigningCertTrustCondition* trust = common.signingCertTrustCondition.get();
    if (!trust || !trust->revocationRequirements)
        return;
    const int endRev = trust->revocationRequirements->endCertRevReq.enuRevReq;
    const int caRev = trust->revocationRequirements->caCertsRevReq.enuRevReq;
    std::int32_t option = chainPolicy->GetRevocationOption();
    std::int32_t mode = chainPolicy->GetRevocationMode();
    // Examples: end ocsp with CA ocsp gives option 2 and mode revOcsp. End crl with CA noCheck
    // takes the else branch, giving option 1 and mode revCrl. End ocsp with CA crl throws 174. End
    // and CA both noCheck give option 2, which the switch then sets to 0, leaving mode unchanged.
    if (endRev == RevReq::noCheck || caRev != RevReq::noCheck) {
        if (endRev != caRev)
            Fail(L"LoadRevocationConditionExtension: Not supported revocation mode.", 174,
                 L"Not supported revocation check of chain.");
        option = 2;
    } else {
        option = 1;
    }
    switch (endRev) {
    case RevReq::clrCheck:
        mode = X509ChainPolicy::revCrl;
        break;
    case RevReq::ocspCheck:
        mode = X509ChainPolicy::revOcsp;
        break;
    case RevReq::eitherCheck:
        mode = X509ChainPolicy::revOcspOrCrl;
        break;
    case RevReq::noCheck:
        option = 0;
        break;
    // bothCheck, other and any unknown value land here. detail holds 64 wide characters, and
    // swprintf cuts off anything longer.
    default: {
        wchar_t detail[64];
        std::swprintf(detail, sizeof detail / sizeof detail[0], L"Revocation mode: %i", endRev);
        Fail(L"LoadRevocationConditionExtension: Not supported revocation mode.", 174, detail);
    }
    }
    // Set together, so that a refused requirement leaves the policy as it was.
    chainPolicy->SetRevocationOption(option);
    chainPolicy->SetRevocationMode(mode);
}

// Only the caution period is carried over, field by field; signatureTimestampDelay is not applied.
// A missing condition or period leaves the policy's caution period as it was.
void SignaturePolicyVerifier::LoadTimestampConditionExtension(X509ChainPolicy* chainPolicy) const
{
    const CommonRules& common =
        RulesToLoad(chainPolicy, L"LoadTimestampConditionExtension: Sign is not set.", L"LoadTimestampConditionExtension: ChainPolicy is not set.");
    const TimeStampTrustCondition* condition = common.timeStampTrustCondition.get();
    if (!condition || !condition->cautionPeriod)
        return;
    const DeltaTime& delta = *condition->cautionPeriod;
    CautionPeriod period;
    period.Seconds = delta.deltaSeconds;
    period.Minutes = delta.deltaMinutes;
    period.Hours = delta.deltaHours;
    period.Days = delta.deltaDays;
    chainPolicy->SetDefaultCautionPeriod(period);
}

// Works on a copy of base, or on a default policy, so base itself is never changed. The steps run
// in this order, and if one throws, the copy is discarded. trustStore, however, is modified in
// place by the chain step, even when a later step throws.
std::unique_ptr<X509ChainPolicy> SignaturePolicyVerifier::MakeChainPolicy(const X509ChainPolicy* base,
                                                                          X509Store* trustStore) const
{
    auto policy = base ? std::make_unique<X509ChainPolicy>(*base) : std::make_unique<X509ChainPolicy>();
    LoadChainConditionExtension(policy.get(), trustStore);
    LoadRevocationConditionExtension(policy.get());
    LoadTimestampConditionExtension(policy.get());
    return policy;
}

}  // namespace JexCrypt2Lib
