// Signature-policy records, reference identifiers, verification records and
// the verifier option objects: deep copies, optional members, defaults.
#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/SignedCades.h"
#include "crypt/src/cades/VerificationData.h"
#include "crypt/src/CryptException.h"

#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace JexCrypt2Lib;
using JexTestKit::Kit;

// Every certificate, file and token time in these tests comes from this shared kit instance, so
// they all rely on its "root", "inter" and "leaf_rsa" certificates and its "tst_2.der" token.
const Kit& K()
{
    return Kit::Instance();
}

// Sets each optional member that the copy tests later read back: one trust point with path length
// 2 and a policy set, OCSP and CRL revocation requirements, a caution period of {1, 2, 3, 4} and a
// time-stamp delay of {0, 0, 0, 1}.
TimeStampTrustCondition FullTimeStampTrust()
{
    TimeStampTrustCondition t;
    CertificateTrustPoint point;
    point.trustpoint = X509Certificate(K().Cert("root"), 0);
    point.pathLenConstraint = 2;
    point.acceptablePolicySet = {"1.2.3"};
    t.trustTrees.push_back(point);
    CertRevReq req;
    req.endCertRevReq.enuRevReq = RevReq::ocspCheck;
    req.caCertsRevReq.enuRevReq = RevReq::clrCheck;
    t.revocationRequirements = req;
    t.cautionPeriod = DeltaTime{1, 2, 3, 4};
    t.signatureTimestampDelay = DeltaTime{0, 0, 0, 1};
    return t;
}

// Fills the common rules with owned objects (signer rules, verifier rules, time-stamp trust,
// algorithm constraints) so that a copy can be checked as deep. signingCertTrustCondition is left
// unset so the tests can check that an absent rule stays null.
SignaturePolicy FullPolicy()
{
    SignaturePolicy p;
    p.SetOID("1.2.3.4.5");
    p.SetHashAlgorithmNID(672);
    p.SetHashValue({1, 2, 3});
    p.SetDateOfIssue(1000);
    p.SetURI("http://policy.example/p.der");
    // A wide string with non-ASCII letters, so a copy that narrowed or re-encoded it would fail
    // the comparison.
    p.SetFieldOfApplication(L"Žluťoučký kůň");
    p.SetIssuerName(X509Certificate(K().Cert("root"), 0).GetSubjectName());
    SignatureValidationPolicy& v = p.GetValidationPolicy();
    v.notBefore = 10;
    v.notAfter = 20;
    v.commonRules.signerAndVerifierRulesSigner = std::make_unique<SignerRules>();
    v.commonRules.signerAndVerifierRulesSigner->externalSignedData = false;
    v.commonRules.signerAndVerifierRulesSigner->mandatedSignedAttr = {"1.2.840.113549.1.9.3"};
    v.commonRules.signerAndVerifierRulesVerifier = std::make_unique<VerifierRules>();
    v.commonRules.signerAndVerifierRulesVerifier->mandatedUnsignedAttr = {"1.2.840.113549.1.9.16.2.14"};
    v.commonRules.timeStampTrustCondition = std::make_unique<TimeStampTrustCondition>(FullTimeStampTrust());
    v.commonRules.algorithmConstraintSet = std::make_unique<AlgorithmConstraintSet>();
    AlgAndLength rsa;
    rsa.algID = "1.2.840.113549.1.1.1";
    rsa.minKeyLength = 2048;
    v.commonRules.algorithmConstraintSet->signerAlgorithmConstraints.push_back(rsa);
    // One commitment rule holding one selected commitment type whose empty flag is true and whose
    // string is empty.
    v.commitmentRules.push_back(CommitmentRule{{SelectedCommitmentType{true, ""}}});
    p.SetExtensions({PolicyExtension{"1.2.9", {5}}});
    return p;
}

// The rule pointers are compared while the source is still alive. The values are read only after
// the source is destroyed, so any pointer the copy had shared with the source would already be
// dangling by then.
TEST(SignaturePolicy, CopyIsDeepAndOutlivesTheSource)
{
    auto source = std::make_unique<SignaturePolicy>(FullPolicy());
    SignaturePolicy copy(*source);
    const CommonRules& mine = copy.GetCommonRules();
    EXPECT_NE(mine.signerAndVerifierRulesSigner.get(), source->GetCommonRules().signerAndVerifierRulesSigner.get());
    EXPECT_NE(mine.timeStampTrustCondition.get(), source->GetCommonRules().timeStampTrustCondition.get());
    // Absent rules stay absent.
    EXPECT_EQ(mine.signingCertTrustCondition, nullptr);
    source.reset();

    EXPECT_EQ(copy.GetOID(), "1.2.3.4.5");
    EXPECT_EQ(copy.GetHashAlgorithmNID(), 672);
    EXPECT_EQ(copy.GetFieldOfApplication(), L"Žluťoučký kůň");
    EXPECT_TRUE(copy.GetIssuerName() == X509Certificate(K().Cert("root"), 0).GetSubjectName());
    EXPECT_EQ(copy.GetNotBefore(), 10);
    EXPECT_EQ(copy.GetNotAfter(), 20);
    ASSERT_NE(mine.signerAndVerifierRulesSigner, nullptr);
    EXPECT_EQ(mine.signerAndVerifierRulesSigner->externalSignedData, std::optional<bool>(false));
    EXPECT_EQ(mine.signerAndVerifierRulesVerifier->mandatedUnsignedAttr.size(), 1u);
    ASSERT_NE(mine.timeStampTrustCondition, nullptr);
    EXPECT_EQ(mine.timeStampTrustCondition->cautionPeriod, (DeltaTime{1, 2, 3, 4}));
    EXPECT_EQ(mine.algorithmConstraintSet->signerAlgorithmConstraints[0].minKeyLength, std::optional<int>(2048));
    EXPECT_TRUE(copy.GetValidationPolicy().commitmentRules[0].selCommitmentTypes[0].empty);
    EXPECT_EQ(copy.GetExtensions()[0].value, std::vector<unsigned char>{5});

    // Assignment replaces every rule, also by "none".
    SignaturePolicy empty;
    // Assigning a default policy has to release each owned rule, not keep the old ones because the
    // right side has none.
    copy = empty;
    EXPECT_EQ(copy.GetCommonRules().signerAndVerifierRulesSigner, nullptr);
    EXPECT_EQ(copy.GetCommonRules().timeStampTrustCondition, nullptr);
}

TEST(SignaturePolicy, OptionalMembersCopyAsAbsent)
{
    SignerRules rules;
    SignerRules copy(rules);
    // A default SignerRules leaves externalSignedData unset, and the copy must keep it unset, not
    // turn it into false. mandatedCertificateRef starts at signerOnly.
    EXPECT_FALSE(copy.externalSignedData.has_value());  // absent, not false
    EXPECT_EQ(copy.mandatedCertificateRef, SignerRules::signerOnly);

    auto source = std::make_unique<TimeStampTrustCondition>(FullTimeStampTrust());
    TimeStampTrustCondition trust(*source);
    // The source is cleared and reset only after the copy is made. If trust still shows the tree
    // and the caution period, it holds values of its own.
    source->trustTrees.clear();
    source->cautionPeriod.reset();
    source.reset();
    ASSERT_EQ(trust.trustTrees.size(), 1u);
    EXPECT_FALSE(trust.trustTrees[0].trustpoint.IsEmpty());
    EXPECT_EQ(trust.trustTrees[0].pathLenConstraint, std::optional<int>(2));
    // FullTimeStampTrust never sets requireExplicitPolicy, so it must still be absent in the copy.
    EXPECT_FALSE(trust.trustTrees[0].requireExplicitPolicy.has_value());
    ASSERT_TRUE(trust.revocationRequirements.has_value());
    EXPECT_EQ(trust.revocationRequirements->endCertRevReq.enuRevReq, RevReq::ocspCheck);
    EXPECT_EQ(trust.cautionPeriod, (DeltaTime{1, 2, 3, 4}));
    EXPECT_EQ(trust.signatureTimestampDelay, (DeltaTime{0, 0, 0, 1}));
}

TEST(ReferenceIdentifiers, SerialNumberZeroMeansNone)
{
    // A serial number of 0 reads back as a null pointer, so 0 cannot be held as a real serial. The
    // same holds when it is set through SetSerialNumber.
    CertificateIdentifier none("sha256", {1}, 0);
    EXPECT_EQ(none.GetSerialNumber(), nullptr);
    CertificateIdentifier id("sha256", {1}, 7);
    ASSERT_NE(id.GetSerialNumber(), nullptr);
    EXPECT_EQ(*id.GetSerialNumber(), 7);
    const int five = 5, zero = 0;
    id.SetSerialNumber(&five);
    EXPECT_EQ(*id.GetSerialNumber(), 5);
    // The copy is taken while the serial is 5. Setting the original to zero afterwards must leave
    // the copy at 5.
    CertificateIdentifier copy(id);
    id.SetSerialNumber(&zero);
    EXPECT_EQ(id.GetSerialNumber(), nullptr);
    ASSERT_NE(copy.GetSerialNumber(), nullptr);
    EXPECT_EQ(*copy.GetSerialNumber(), 5);
}

TEST(ReferenceIdentifiers, CrlAndOcspOptionalsAreCopies)
{
    CrlIdentifier crl;
    crl.SetHashAlgorithm("sha256");
    int number = 3;
    std::int64_t issued = 12345;
    // The setters take pointers but keep the value. Changing number to 4 afterwards therefore
    // leaves 3 in the identifier.
    crl.SetCrlNumber(&number);
    crl.SetCrlIssuedTime(&issued);
    crl.SetCrlIssuer(&X509Certificate(K().Cert("inter"), 0).GetSubjectName());
    number = 4;
    EXPECT_EQ(*crl.GetCrlNumber(), 3);

    // Self-assignment goes through a pointer here. Number, issued time and issuer must all survive
    // it unchanged.
    const CrlIdentifier* self = &crl;
    crl = *self;
    EXPECT_EQ(*crl.GetCrlNumber(), 3);
    EXPECT_EQ(*crl.GetCrlIssuedTime(), 12345);
    ASSERT_NE(crl.GetCrlIssuer(), nullptr);
    EXPECT_EQ(crl.GetCrlIssuer()->GetCommonName(),
              X509Certificate(K().Cert("inter"), 0).GetSubjectName().GetCommonName());

    CrlIdentifier copy(crl);
    // Clearing the issuer on the original leaves the copy's issuer in place, so each identifier
    // owns its own name.
    crl.SetCrlIssuer(nullptr);
    EXPECT_EQ(crl.GetCrlIssuer(), nullptr);
    EXPECT_NE(copy.GetCrlIssuer(), nullptr);

    OcspIdentifier ocsp;
    // A responder identified only by its key hash, with the name left empty.
    const OcspResponderId byKey{L"", {0xaa, 0xbb}};
    const std::int64_t produced = 99;
    ocsp.SetResponderId(&byKey);
    ocsp.SetProducedAt(&produced);
    OcspIdentifier ocspCopy(ocsp);
    ocsp.SetProducedAt(nullptr);
    EXPECT_EQ(ocsp.GetProducedAt(), nullptr);
    ASSERT_NE(ocspCopy.GetProducedAt(), nullptr);
    EXPECT_EQ(*ocspCopy.GetProducedAt(), 99);
    EXPECT_EQ(ocspCopy.GetResponderId()->keyHash, byKey.keyHash);
}

TEST(VerificationData, CloneCopiesTimeChainAndPolicy)
{
    VerificationData onlyTime;
    const std::int64_t t = 1700000000;
    onlyTime.SetTime(&t);
    std::unique_ptr<VerificationData> clone(onlyTime.Clone());
    ASSERT_NE(clone->GetTime(), nullptr);
    // The clone answers with a different time pointer holding the same value, so each object keeps
    // its own time. Chain and policy stay null because none was set.
    EXPECT_NE(clone->GetTime(), onlyTime.GetTime());
    EXPECT_EQ(*clone->GetTime(), t);
    EXPECT_EQ(clone->GetChain(), nullptr);
    EXPECT_EQ(clone->GetSignaturePolicy(), nullptr);

    X509Chain chain;
    chain.AddChainElement(K().Cert("leaf_rsa"), nullptr, nullptr);
    chain.AddChainElement(K().Cert("inter"), nullptr, nullptr);
    const SignaturePolicy policy = FullPolicy();
    VerificationData full;
    full.SetChain(&chain);
    full.SetSignaturePolicy(&policy);
    // The copy constructor must copy the chain and also the policy down to its rule objects, as
    // the pointer comparisons below show.
    VerificationData copy(full);
    ASSERT_NE(copy.GetChain(), nullptr);
    EXPECT_NE(copy.GetChain(), full.GetChain());
    EXPECT_EQ(copy.GetChain()->GetCertificates().size(), 2u);
    ASSERT_NE(copy.GetSignaturePolicy(), nullptr);
    EXPECT_NE(copy.GetSignaturePolicy()->GetCommonRules().signerAndVerifierRulesSigner.get(),
              full.GetSignaturePolicy()->GetCommonRules().signerAndVerifierRulesSigner.get());

    // SetChain(nullptr) drops the chain. Clear empties time, chain and policy together.
    full.SetChain(nullptr);
    EXPECT_EQ(full.GetChain(), nullptr);
    copy.Clear();
    EXPECT_EQ(copy.GetTime(), nullptr);
    EXPECT_EQ(copy.GetChain(), nullptr);
    EXPECT_EQ(copy.GetSignaturePolicy(), nullptr);
}

TEST(TimeStampVerificationData, CopyKeepsTokenAndErrorClass)
{
    TimeStampVerificationData data;
    JexTsp2Lib::TspTimeStamp token;
    // The kit knows this token's generation time as TokenTime(2), which the copy must report.
    token.Decode(K().ReadFile("tst_2.der"));
    data.SetTimeStamp(&token);
    // The getters in the catch block show the argument order: value 7 first, then code 145, then
    // the message.
    const TimeStampException error(7, 145, L"late");
    data.SetVerificationError(&error);

    TimeStampVerificationData copy(data);
    // The original is cleared only after copying, so whatever the copy still returns belongs to it
    // alone.
    data.Clear();
    EXPECT_EQ(data.GetTimeStamp(), nullptr);
    EXPECT_EQ(data.GetVerificationError(), nullptr);
    ASSERT_NE(copy.GetTimeStamp(), nullptr);
    EXPECT_EQ(copy.GetTimeStamp()->GetGenTime(), K().TokenTime(2));
    ASSERT_NE(copy.GetVerificationError(), nullptr);
    // Catching TimeStampException rather than a base class shows that Raise rethrows the stored
    // error with its own class, kept through the copy.
    try {
        copy.GetVerificationError()->Raise();
    } catch (const TimeStampException& e) {
        EXPECT_EQ(e.GetCode(), 145);
        EXPECT_EQ(e.GetValue(), 7);
        EXPECT_EQ(e.GetMessage(), L"late");
    }
}

TEST(Verifiers, DefaultsResetAndCopies)
{
    VerifierCms cms;
    EXPECT_EQ(cms.verifyOption, VerifierCms::cptVerifyWholeChain);
    // Each member is moved off its default, so that both what the copy carries and what Reset
    // restores can be told apart from a fresh object.
    cms.verifyOption = 0;
    cms.verifyTime = 5;
    cms.signerCertificates.push_back(X509Certificate(K().Cert("leaf_rsa"), 0));
    cms.chainPolicy = reinterpret_cast<X509ChainPolicy*>(&cms);
    cms.compareTime = 0;

    // Built from a VerifierCms, a VerifierCades takes the CMS options over and starts its own
    // members at their defaults: verifyPolicy false and no signature policy.
    VerifierCades fromCms(cms);
    ASSERT_EQ(fromCms.signerCertificates.size(), 1u);
    // The certificate list is copied deeply, the chain policy as a pointer.
    EXPECT_NE(fromCms.signerCertificates[0].GetX509(), cms.signerCertificates[0].GetX509());
    EXPECT_TRUE(fromCms.signerCertificates[0] == cms.signerCertificates[0]);
    EXPECT_EQ(fromCms.chainPolicy, cms.chainPolicy);
    EXPECT_EQ(fromCms.verifyOption, 0);
    EXPECT_FALSE(fromCms.verifyPolicy);
    EXPECT_EQ(fromCms.signaturePolicy, nullptr);

    // Reset restores the defaults: verifyOption 2, verifyTime 0, no signer certificates, no chain
    // policy and compareTime 1.
    cms.Reset();
    EXPECT_EQ(cms.verifyOption, 2);
    EXPECT_EQ(cms.verifyTime, 0);
    EXPECT_TRUE(cms.signerCertificates.empty());
    EXPECT_EQ(cms.chainPolicy, nullptr);
    EXPECT_EQ(cms.compareTime, 1);

    const SignaturePolicy policy;
    fromCms.verifyPolicy = true;
    fromCms.firstSwitch = true;
    fromCms.signaturePolicy = &policy;
    // The signature policy is copied as the same pointer; no new policy object is made.
    VerifierCades copy(fromCms);
    EXPECT_TRUE(copy.verifyPolicy && copy.firstSwitch);
    EXPECT_EQ(copy.signaturePolicy, &policy);
    copy.Reset();
    EXPECT_FALSE(copy.verifyPolicy || copy.firstSwitch);
    EXPECT_EQ(copy.signaturePolicy, nullptr);
    EXPECT_EQ(copy.verifyOption, 2);
    EXPECT_TRUE(copy.signerCertificates.empty());

    // CreateSignedData returns a new SignedCades that the caller owns, so it is held here in a
    // unique_ptr.
    std::unique_ptr<SignedCades> signedData(copy.CreateSignedData());
    EXPECT_NE(signedData, nullptr);
}

}  // namespace
