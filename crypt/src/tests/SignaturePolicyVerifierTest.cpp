// The signature-policy verifier: policy records built in code, signers of
// messages signed in code, chains over a three-level PKI; tables of rules.
#include "crypt/src/cades/SignaturePolicyVerifier.h"

#include <functional>
#include <optional>

#include <openssl/cms.h>
#include <openssl/ess.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/tests/VerifierTestUtil.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "log/tests/RecordingHost.h"
#include "testkit/JexTestKit.h"

#include <gtest/gtest.h>

// The cases name only the message fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace JexCrypt2Lib;
using chainfx::ExpectCrypt;
using chainfx::FrozenClock;
using chainfx::ToCert;
using Bytes = std::vector<unsigned char>;

// Attribute and algorithm identifiers are compared as dotted text, so these are the exact strings
// the verifier sees.
constexpr const char* kSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* kPolicyAttr = "1.2.840.113549.1.9.16.2.15";
constexpr const char* kTimeStampAttr = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kPrivateAttr = "1.3.6.1.4.1.55555.1";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kEcdsaSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kSha256Rsa = "1.2.840.113549.1.1.11";

using verifytest::BioPtr;
using verifytest::CertStackPtr;
using verifytest::CmsPtr;
using verifytest::Del;
using verifytest::Failure;
using EssPtr = std::unique_ptr<ESS_SIGNING_CERT_V2, Del<ESS_SIGNING_CERT_V2_free>>;

// Runs f and reports a CryptException as its code and message. Success gives an empty Failure,
// which the tables write as {}. Exceptions of other types are not caught and end the test.
Failure Outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CryptException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {};
}

const chainfx::ThreeLevels& Pki()
{
    // A function-local static: the three-level PKI is built once, on first use, and shared by
    // every test in the process.
    static const chainfx::ThreeLevels pki;
    return pki;
}

// A policy that passes every format check.
SignaturePolicy CompletePolicy()
{
    // Every field that VerifyFormat checks is set, so the format table can remove one at a time
    // and see only that row's failure.
    SignaturePolicy p;
    p.SetOID("1.2.203.99999.1.1");
    p.SetHashAlgorithmNID(NID_sha256);
    p.SetHashValue({1, 2, 3, 4});
    p.SetDateOfIssue(1600000000);
    p.SetIssuerName(ToCert(Pki().root).GetSubjectName());
    p.SetURI("http://policy.example/p.der");
    p.SetFieldOfApplication(L"Podpisy žádostí");
    SignatureValidationPolicy& v = p.GetValidationPolicy();
    v.notBefore = 1000;
    v.notAfter = 2000;
    CommonRules& r = v.commonRules;
    r.signerAndVerifierRulesSigner = std::make_unique<SignerRules>();
    r.signerAndVerifierRulesVerifier = std::make_unique<VerifierRules>();
    r.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
    CertificateTrustPoint point;
    point.acceptablePolicySet = {"1.2.3.4"};
    // requireExplicitPolicy is optional: 0 counts as present, and only reset() makes the format
    // check fail.
    point.requireExplicitPolicy = 0;
    r.signingCertTrustCondition->trustTrees.push_back(point);
    // An empty CertRevReq is enough here, since the format check only asks whether it is present.
    r.signingCertTrustCondition->revocationRequirements = CertRevReq{};
    r.timeStampTrustCondition = std::make_unique<TimeStampTrustCondition>();
    r.algorithmConstraintSet = std::make_unique<AlgorithmConstraintSet>();
    return p;
}

// ---- format -------------------------------------------------------------

TEST(PolicyVerifierFormat, EachMissingPieceFailsWithItsDetailInOrder)
{
    // A row holds a name for the failure message, the change applied to a complete policy, and the
    // expected code and message.
    struct Case {
        const char* name;
        std::function<void(SignaturePolicy&)> change;
        Failure expected;
    };
    // Shorthand that reaches the common rules of the policy being changed; the lambdas below
    // capture it by reference.
    auto rules = [](SignaturePolicy& p) -> CommonRules& { return p.GetValidationPolicy().commonRules; };
    const std::vector<Case> cases = {
        {"complete", [](SignaturePolicy&) {}, {}},
        {"hash algorithm",
         [](SignaturePolicy& p) { p.SetHashAlgorithmNID(0); },
         {175, L"GetHashAlgorithmNID() = NID_undef"}},
        // Two faults: the earlier row wins.
        {"hash algorithm and OID",
         [](SignaturePolicy& p) {
             p.SetHashAlgorithmNID(0);
             p.SetOID("");
         },
         {175, L"GetHashAlgorithmNID() = NID_undef"}},
        {"OID", [](SignaturePolicy& p) { p.SetOID(""); }, {175, L"GetOID() is empty"}},
        {"date of issue", [](SignaturePolicy& p) { p.SetDateOfIssue(0); }, {175, L"GetDateOfIssue() = 0"}},
        {"issuer",
         [](SignaturePolicy& p) { p.SetIssuerName(X509Name()); },
         {175, L"GetIssuerName().GetCommonName() or GetIssuerName().GetOrganization() is empty"}},
        {"URI", [](SignaturePolicy& p) { p.SetURI(""); }, {175, L"GetURI() is empty"}},
        {"field of application",
         [](SignaturePolicy& p) { p.SetFieldOfApplication(L""); },
         {175, L"GetFieldOfApplication() is empty"}},
        {"not before",
         [](SignaturePolicy& p) { p.GetValidationPolicy().notBefore = 0; },
         {175, L"validator.GetNotBefore() = 0"}},
        {"not after",
         [](SignaturePolicy& p) { p.GetValidationPolicy().notAfter = 0; },
         {175, L"validator.GetNotAfter() = 0"}},
        {"signer rules",
         [&](SignaturePolicy& p) { rules(p).signerAndVerifierRulesSigner.reset(); },
         {175, L"commonSignerRules = NULL"}},
        {"verifier rules",
         [&](SignaturePolicy& p) { rules(p).signerAndVerifierRulesVerifier.reset(); },
         {175, L"commonVerifierRules = NULL"}},
        {"trust trees",
         [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition->trustTrees.clear(); },
         {175, L"GetTrustTrees() is empty"}},
        {"acceptable policies",
         [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition->trustTrees[0].acceptablePolicySet.clear(); },
         {175, L"GetAcceptablePolicySet() is empty"}},
        {"explicit policy",
         [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition->trustTrees[0].requireExplicitPolicy.reset(); },
         {175, L"GetRequireExplicitPolicy() = NULL"}},
        // Only the first trust point is read.
        {"second trust point incomplete",
         [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition->trustTrees.emplace_back(); },
         {}},
        {"revocation requirements",
         [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition->revocationRequirements.reset(); },
         {175, L"GetRevocationRequirements() = NULL"}},
        // Without a signing-certificate trust condition its rows are skipped.
        {"no trust condition", [&](SignaturePolicy& p) { rules(p).signingCertTrustCondition.reset(); }, {}},
        {"time-stamp condition",
         [&](SignaturePolicy& p) { rules(p).timeStampTrustCondition.reset(); },
         {175, L"GetTimeStampTrustCondition() = NULL"}},
        {"algorithm constraints",
         [&](SignaturePolicy& p) { rules(p).algorithmConstraintSet.reset(); },
         {175, L"GetAlgorithmConstraintSet() = NULL"}},
        {"policy hash", [](SignaturePolicy& p) { p.SetHashValue({}); }, {175, L"GetHashValue() is empty"}},
    };
    // Each row gets a fresh complete policy. VerifyFormat needs neither a signer nor exemptions,
    // so both are null.
    for (const Case& c : cases) {
        SignaturePolicy policy = CompletePolicy();
        c.change(policy);
        SignaturePolicyVerifier verifier(nullptr, &policy.GetValidationPolicy(), nullptr);
        EXPECT_EQ(Outcome([&] { verifier.VerifyFormat(&policy); }), c.expected) << c.name;
    }
}

TEST(PolicyVerifierFormat, IssuerWithOrganizationOnlyIsEnough)
{
    chainfx::KeyPtr key = chainfx::NewKey();
    // Only the subject name matters: it is replaced next by one that holds an organization and no
    // common name.
    chainfx::CertPtr cert = chainfx::MakeCert({"", 9, 0, 100000, false, "", ""}, key.get(), nullptr, nullptr);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Policy Org"), -1, -1,
                               0);
    // X509_set_subject_name copies the name, so the local one is freed right after.
    X509_set_subject_name(cert.get(), name);
    X509_NAME_free(name);
    SignaturePolicy policy = CompletePolicy();
    policy.SetIssuerName(ToCert(cert).GetSubjectName());
    // Premise: with no common name, a pass shows that the organization alone satisfies the issuer
    // check.
    ASSERT_TRUE(policy.GetIssuerName().GetCommonName().empty());
    SignaturePolicyVerifier verifier(nullptr, &policy.GetValidationPolicy(), nullptr);
    EXPECT_EQ(Outcome([&] { verifier.VerifyFormat(&policy); }), Failure{});
}

// ---- time validity ------------------------------------------------------

TEST(PolicyVerifierTime, BoundsAreInsideThePeriod)
{
    struct Case {
        std::int64_t notBefore, notAfter, time;
        Failure expected;
    };
    const Failure notYet{168, L"Signature policy is not yet valid."};
    const Failure expired{168, L"Signature policy has expired."};
    // Both bounds are inclusive: 1000 and 2000 pass, while 999 and 2001 fail.
    const std::vector<Case> cases = {
        {1000, 2000, 999, notYet},
        {1000, 2000, 1000, {}},
        {1000, 2000, 1500, {}},
        {1000, 2000, 2000, {}},
        {1000, 2000, 2001, expired},
        // An end before the start turns the expiry test off.
        {1000, 999, 1000000, {}},
        {1000, 999, 999, notYet},
        {1000, 1000, 1000, {}},
        {1000, 1000, 1001, expired},
    };
    for (const Case& c : cases) {
        SignatureValidationPolicy v;
        v.notBefore = c.notBefore;
        v.notAfter = c.notAfter;
        // Only the validation policy is needed; the signer and exemptions are null.
        SignaturePolicyVerifier verifier(nullptr, &v, nullptr);
        EXPECT_EQ(Outcome([&] { verifier.VerifyTimeValidity(c.time); }), c.expected)
            << c.notBefore << ".." << c.notAfter << " at " << c.time;
    }
}

TEST(PolicyVerifierTime, ZeroMeansTheCurrentTime)
{
    SignatureValidationPolicy v;
    v.notBefore = 1000;
    v.notAfter = 2000;
    SignaturePolicyVerifier verifier(nullptr, &v, nullptr);
    {
        // With the clock held at 2000, time 0 resolves to the upper bound and passes; at 2001 it
        // is one second past it.
        FrozenClock clock(2000);
        EXPECT_EQ(Outcome([&] { verifier.VerifyTimeValidity(0); }), Failure{});
    }
    {
        FrozenClock clock(2001);
        EXPECT_EQ(Outcome([&] { verifier.VerifyTimeValidity(0); }), (Failure{168, L"Signature policy has expired."}));
    }
    // Without a validation policy the call fails with 101 before any bound is read.
    SignaturePolicyVerifier none(nullptr, nullptr, nullptr);
    EXPECT_EQ(Outcome([&] { none.VerifyTimeValidity(1500); }), (Failure{101, L"_validator=NULL"}));
}

// ---- signed messages ----------------------------------------------------

struct MessageSpec {
    // true passes CMS_DETACHED, so the content is left out of the encoded message.
    bool detached = true;
    bool withIntermediate = false;          // the message also carries the intermediate
    bool chainInSigningCert = false;        // signing-certificate names leaf and intermediate
    bool signingCert = true;                // a signing-certificate-v2 attribute at all
    std::vector<std::string> unsignedOids;  // each with an INTEGER value
    bool timeStamp = false;                 // a signature time-stamp token of the kit
};

// Signs a fixed content with the PKI's leaf key and SHA-256, adding the attributes the spec asks
// for. CMS_PARTIAL keeps the structure open, so the signer and its attributes can be added before
// CMS_final computes the signature.
Bytes SignMessage(const MessageSpec& spec)
{
    const chainfx::ThreeLevels& pki = Pki();
    const unsigned detached = spec.detached ? CMS_DETACHED : 0;
    CertStackPtr certs(sk_X509_new_null());
    // Certificates in this stack are carried in the message beside the signer's own.
    if (spec.withIntermediate)
        sk_X509_push(certs.get(), pki.inter.get());
    // No signer yet: with null certificate and key plus CMS_PARTIAL, CMS_sign returns an empty
    // SignedData for CMS_add1_signer to fill.
    CmsPtr cms(CMS_sign(nullptr, nullptr, certs.get(), nullptr, CMS_PARTIAL | CMS_BINARY | detached));
    EXPECT_TRUE(cms);
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), pki.leaf.get(), pki.leafKey.get(), EVP_sha256(), CMS_BINARY);
    EXPECT_TRUE(si);
    if (spec.signingCert) {
        CertStackPtr named(sk_X509_new_null());
        if (spec.chainInSigningCert)
            sk_X509_push(named.get(), pki.inter.get());
        // The leaf is named first, then the stack, so chainInSigningCert yields two references and
        // the default yields one.
        EssPtr ess(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), pki.leaf.get(), named.get(), 0));
        unsigned char* der = nullptr;
        // i2d allocates the DER buffer, which is freed once the add1 call has taken its copy.
        const int len = i2d_ESS_SIGNING_CERT_V2(ess.get(), &der);
        EXPECT_GT(CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, der, len), 0);
        OPENSSL_free(der);
    }
    for (const std::string& oid : spec.unsignedOids) {
        ASN1_INTEGER* value = ASN1_INTEGER_new();
        ASN1_INTEGER_set(value, 7);
        // Each unsigned attribute gets the INTEGER 7; add1 copies it, so the local value is freed.
        EXPECT_GT(CMS_unsigned_add1_attr_by_txt(si, oid.c_str(), V_ASN1_INTEGER, value, -1), 0);
        ASN1_INTEGER_free(value);
    }
    if (spec.timeStamp) {
        // Every message with a time stamp gets the same pre-made token file from the kit, added as
        // raw DER.
        const Bytes token = JexTestKit::Kit::Instance().ReadFile("tst_1.der");
        EXPECT_GT(CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                                static_cast<int>(token.size())),
                  0);
    }
    // sizeof - 1 leaves out the terminating NUL.
    static const char content[] = "policy checked content";
    BioPtr data(BIO_new_mem_buf(content, sizeof content - 1));
    EXPECT_GT(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY | detached), 0);
    unsigned char* der = nullptr;
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    // A failed encoding (len <= 0) gives an empty vector.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

struct Message {
    // Decodes the signed bytes; SignMessage adds exactly one signer, so it sits at index 0.
    explicit Message(const MessageSpec& spec) { cms.Decode(SignMessage(spec)); }
    const SignedCms::SignerInfo* Signer() const { return cms.GetSigner(0); }
    SignedCms cms;
};

// Only the signer rules are set; every other rule stays null.
SignatureValidationPolicy WithSignerRules(const SignerRules& rules)
{
    SignatureValidationPolicy v;
    v.commonRules.signerAndVerifierRulesSigner = std::make_unique<SignerRules>(rules);
    return v;
}

TEST(PolicyVerifierSignerRules, RulesAgainstMessagesSignedInCode)
{
    struct Case {
        const char* name;
        MessageSpec message;
        std::function<void(SignerRules&)> rules;
        std::optional<PolicyVerifyExemptions> exemptions;
        Failure expected;
    };
    // The first field lists exempt signed attributes. The second is the switch the rows call on
    // and off; with it off, the message-certificate check is skipped.
    const PolicyVerifyExemptions checkCerts{{}, true};
    const PolicyVerifyExemptions noPolicyAttr{{kPolicyAttr}, true};
    const PolicyVerifyExemptions skipCerts{{}, false};
    // Rows name only the spec fields they change. The rest keep MessageSpec's defaults: detached,
    // a signing-certificate attribute with one reference, and no intermediate.
    const std::vector<Case> cases = {
        {"defaults", {}, [](SignerRules&) {}, std::nullopt, {}},
        {"external wanted, detached", {}, [](SignerRules& r) { r.externalSignedData = true; }, std::nullopt, {}},
        {"external wanted, enveloped",
         {.detached = false},
         [](SignerRules& r) { r.externalSignedData = true; },
         std::nullopt,
         {169, L""}},
        {"internal wanted, detached",
         {},
         [](SignerRules& r) { r.externalSignedData = false; },
         std::nullopt,
         {169, L""}},
        {"internal wanted, enveloped",
         {.detached = false},
         [](SignerRules& r) { r.externalSignedData = false; },
         std::nullopt,
         {}},
        {"mandated signed present",
         {},
         [](SignerRules& r) { r.mandatedSignedAttr = {kSigningTime}; },
         std::nullopt,
         {}},
        {"mandated signed missing",
         {},
         [](SignerRules& r) {
             // Signing time is present in these messages, as the row before shows, so the failure
             // comes from the policy attribute, which SignMessage never adds.
             r.mandatedSignedAttr = {kSigningTime, kPolicyAttr};
         },
         std::nullopt,
         {170, L""}},
        {"mandated signed missing but exempt",
         {},
         [](SignerRules& r) {
             // Same rules, but the policy attribute is on the exempt list, so its absence is not
             // held against the message.
             r.mandatedSignedAttr = {kSigningTime, kPolicyAttr};
         },
         noPolicyAttr,
         {}},
        {"mandated unsigned present",
         {.unsignedOids = {kPrivateAttr}},
         [](SignerRules& r) { r.mandatedUnsignedAttr = {kPrivateAttr}; },
         std::nullopt,
         {}},
        {"mandated unsigned missing",
         {},
         [](SignerRules& r) { r.mandatedUnsignedAttr = {kPrivateAttr}; },
         std::nullopt,
         {170, L""}},
        // The exempt list covers signed attributes only.
        {"mandated unsigned missing, listed as exempt",
         {},
         [](SignerRules& r) { r.mandatedUnsignedAttr = {kPolicyAttr}; },
         noPolicyAttr,
         {170, L""}},
        {"signer only, one named",
         {},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::signerOnly; },
         std::nullopt,
         {}},
        {"signer only, two named",
         {.chainInSigningCert = true},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::signerOnly; },
         std::nullopt,
         {171, L""}},
        {"signer only, none named",
         {.signingCert = false},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::signerOnly; },
         std::nullopt,
         {171, L""}},
        {"full path, two named",
         {.chainInSigningCert = true},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::fullPath; },
         std::nullopt,
         {}},
        {"full path, one named",
         {},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::fullPath; },
         std::nullopt,
         {171, L""}},
        {"message signer only, one carried",
         {},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::signerOnlyInfo; },
         std::nullopt,
         {}},
        {"message signer only, two carried",
         {.withIntermediate = true},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::signerOnlyInfo; },
         std::nullopt,
         {171, L""}},
        {"message full path, one carried",
         {},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::fullPathInfo; },
         std::nullopt,
         {171, L""}},
        {"message full path, two carried",
         {.withIntermediate = true},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::fullPathInfo; },
         std::nullopt,
         {}},
        {"message full path, switch on",
         {},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::fullPathInfo; },
         checkCerts,
         {171, L""}},
        // A record with the switch off skips the message-certificate check.
        {"message full path, switch off",
         {},
         [](SignerRules& r) { r.mandatedCertificateInfo = SignerRules::fullPathInfo; },
         skipCerts,
         {}},
        // Certificate references are checked whatever the switch.
        {"signer only, two named, switch off",
         {.chainInSigningCert = true},
         [](SignerRules& r) { r.mandatedCertificateRef = SignerRules::signerOnly; },
         skipCerts,
         {171, L""}},
        // Order: the external rule comes before the attribute rules.
        {"external and attributes",
         {.detached = false},
         [](SignerRules& r) {
             // Both rules fail for an enveloped message; code 169 shows that the external rule is
             // checked first.
             r.externalSignedData = true;
             r.mandatedSignedAttr = {kPolicyAttr};
         },
         std::nullopt,
         {169, L""}},
    };
    for (const Case& c : cases) {
        // Each row gets a freshly signed message, so rows share no state.
        Message message(c.message);
        ASSERT_NE(message.Signer(), nullptr) << c.name;
        SignerRules rules;
        c.rules(rules);
        const SignatureValidationPolicy v = WithSignerRules(rules);
        // A row without exemptions passes null rather than an empty record.
        SignaturePolicyVerifier verifier(message.Signer(), &v, c.exemptions ? &*c.exemptions : nullptr);
        EXPECT_EQ(Outcome([&] { verifier.VerifySignerRules(&message.cms); }), c.expected) << c.name;
    }
}

TEST(PolicyVerifierSignerRules, VerifierRulesAndGuards)
{
    // The message carries the private unsigned attribute and nothing else unsigned.
    Message message(MessageSpec{.unsignedOids = {kPrivateAttr}});
    SignatureValidationPolicy v;
    {
        // No verifier rules, then an empty list: nothing to check.
        SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
        // With neither verifier nor signer rules both calls pass; an empty verifier rule set also
        // passes.
        EXPECT_EQ(Outcome([&] { verifier.VerifyVerifierRules(); }), Failure{});
        EXPECT_EQ(Outcome([&] { verifier.VerifySignerRules(&message.cms); }), Failure{});
        v.commonRules.signerAndVerifierRulesVerifier = std::make_unique<VerifierRules>();
        EXPECT_EQ(Outcome([&] { verifier.VerifyVerifierRules(); }), Failure{});
    }
    v.commonRules.signerAndVerifierRulesVerifier->mandatedUnsignedAttr = {kPrivateAttr};
    const PolicyVerifyExemptions exempt{{kPrivateAttr, kTimeStampAttr}, true};
    SignaturePolicyVerifier verifier(message.Signer(), &v, &exempt);
    EXPECT_EQ(Outcome([&] { verifier.VerifyVerifierRules(); }), Failure{});
    // The time-stamp attribute is absent from the message; it fails with 170 even though the
    // exempt list names it, because the list does not excuse unsigned attributes.
    v.commonRules.signerAndVerifierRulesVerifier->mandatedUnsignedAttr = {kPrivateAttr, kTimeStampAttr};
    EXPECT_EQ(Outcome([&] { verifier.VerifyVerifierRules(); }), (Failure{170, L""}));

    // A null signer or a null validation policy fails with 101 and names the null member.
    // VerifyCommitmentRules needs no signer, but it does need the policy.
    SignaturePolicyVerifier noSigner(nullptr, &v, nullptr);
    EXPECT_EQ(Outcome([&] { noSigner.VerifyVerifierRules(); }), (Failure{101, L"_sign=NULL"}));
    EXPECT_EQ(Outcome([&] { noSigner.VerifySignerRules(&message.cms); }), (Failure{101, L"_sign=NULL"}));
    SignaturePolicyVerifier noValidator(message.Signer(), nullptr, nullptr);
    EXPECT_EQ(Outcome([&] { noValidator.VerifyVerifierRules(); }), (Failure{101, L"_validator=NULL"}));
    EXPECT_EQ(Outcome([&] { noValidator.VerifySignerRules(&message.cms); }), (Failure{101, L"_validator=NULL"}));
    EXPECT_EQ(Outcome([&] { noValidator.VerifyCommitmentRules(); }), (Failure{101, L"_validator=NULL"}));
}

// ---- algorithms ---------------------------------------------------------

std::vector<AlgAndLength> Algs(std::initializer_list<const char*> oids)
{
    // Entries carry only the algorithm OID; minKeyLength keeps its default.
    std::vector<AlgAndLength> out;
    for (const char* oid : oids) {
        AlgAndLength a;
        a.algID = oid;
        out.push_back(a);
    }
    return out;
}

// Builds the leaf's chain to the trusted root through the intermediate held in the extra store.
// Members are constructed in declaration order, so the stores and policy exist before chain is
// given a pointer to policy, and all are filled before Build runs in the body.
struct BuiltChain {
    BuiltChain()
    {
        trust.AddCertificate(ToCert(Pki().root));
        extra.AddCertificate(ToCert(Pki().inter));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(4);
        policy.SetRevocationOption(0);
        // The second argument is null, so the intermediate comes only from the extra store.
        chain.Build(ToCert(Pki().leaf), nullptr);
    }
    X509MemoryStore trust;
    X509MemoryStore extra;
    X509ChainPolicy policy;
    X509Chain chain{&policy};
};

TEST(PolicyVerifierAlgorithms, EachListIsCheckedAgainstItsAlgorithm)
{
    BuiltChain built;
    // Leaf, intermediate and root.
    ASSERT_EQ(built.chain.GetCertificates().size(), 3u);
    Message message(MessageSpec{.timeStamp = true});
    // Premise: the message carries exactly one signature time stamp, from the kit.
    ASSERT_EQ(message.Signer()->GetSignatureTimeStamps().size(), 1u);
    // The kit's TSA certificate is signed by its RSA root with SHA-256.
    ASSERT_EQ(message.Signer()->GetSignatureTimeStamps()[0].GetTimeStamp().GetTsaCertificate()->GetSignatureHashName(),
              "sha256");

    struct Case {
        const char* name;
        std::function<void(AlgorithmConstraintSet&)> change;
        Failure expected;
    };
    const Failure mismatch{172, L""};
    const std::vector<Case> cases = {
        {"all allowed", [](AlgorithmConstraintSet&) {}, {}},
        {"signer digest", [](AlgorithmConstraintSet& s) { s.signerAlgorithmConstraints = Algs({"1.3.14.3.2.26"}); },
         mismatch},
        {"CA certificate", [](AlgorithmConstraintSet& s) { s.caCertAlgorithmConstraints = Algs({kSha256Rsa}); },
         mismatch},
        {"end-entity certificate", [](AlgorithmConstraintSet& s) { s.eeCertAlgorithmConstraints = Algs({kSha256Rsa}); },
         mismatch},
        {"TSA certificate", [](AlgorithmConstraintSet& s) { s.tsaCertAlgorithmConstraints = Algs({kEcdsaSha256}); },
         mismatch},
        // Present but empty refuses everything.
        {"empty TSA list", [](AlgorithmConstraintSet& s) { s.tsaCertAlgorithmConstraints.clear(); }, mismatch},
        // The attribute-authority list is not read.
        {"attribute authority", [](AlgorithmConstraintSet& s) { s.aaCertAlgorithmConstraints.clear(); }, {}},
        // Exact text: a name is no OID.
        {"name instead of OID",
         [](AlgorithmConstraintSet& s) {
             s.signerAlgorithmConstraints = Algs({"sha256", "SHA256"});
         },
         mismatch},
    };
    for (const Case& c : cases) {
        SignatureValidationPolicy v;
        auto set = std::make_unique<AlgorithmConstraintSet>();
        // In the baseline, each list holds the algorithm actually in use, so "all allowed" passes.
        // That is SHA-256 for the signer's digest, ECDSA with SHA-256 for the CA and end-entity
        // certificates, and SHA-256 for the TSA certificate. Each row then swaps one list for a
        // list that misses it.
        set->signerAlgorithmConstraints = Algs({"1.3.14.3.2.26", kSha256});
        set->caCertAlgorithmConstraints = Algs({kEcdsaSha256});
        set->eeCertAlgorithmConstraints = Algs({kSha256Rsa, kEcdsaSha256});
        set->tsaCertAlgorithmConstraints = Algs({kSha256});
        // The attribute-authority list is never read, so its content does not matter.
        set->aaCertAlgorithmConstraints = Algs({"1.2.3"});
        c.change(*set);
        // The set is moved into the policy, and the verifier reads it through the policy pointer.
        v.commonRules.algorithmConstraintSet = std::move(set);
        SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
        EXPECT_EQ(Outcome([&] { verifier.VerifyAlgorithmConstraints(&built.chain); }), c.expected) << c.name;
    }
}

TEST(PolicyVerifierAlgorithms, GuardsAndTheListTest)
{
    Message message(MessageSpec{});
    SignatureValidationPolicy v;
    SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
    // Guards: a null chain and an empty chain both fail with 101 before any list is read.
    EXPECT_EQ(Outcome([&] { verifier.VerifyAlgorithmConstraints(nullptr); }), (Failure{101, L"chain=NULL"}));
    X509Chain empty;
    EXPECT_EQ(Outcome([&] { verifier.VerifyAlgorithmConstraints(&empty); }), (Failure{101, L""}));
    BuiltChain built;
    // Without a constraint set nothing is checked.
    EXPECT_EQ(Outcome([&] { verifier.VerifyAlgorithmConstraints(&built.chain); }), Failure{});

    // An empty algorithm OID fails with 101 before the list is searched. An empty list refuses
    // with 172, and one match anywhere in the list is enough.
    EXPECT_EQ(Outcome([&] { verifier.CheckAlgorithmConstraints(Algs({kSha256}), ""); }),
              (Failure{101, L"hashOID is empty"}));
    EXPECT_EQ(Outcome([&] { verifier.CheckAlgorithmConstraints({}, kSha256); }), (Failure{172, L""}));
    EXPECT_EQ(Outcome([&] { verifier.CheckAlgorithmConstraints(Algs({"1.2", kSha256}), kSha256); }), Failure{});
    // minKeyLength is not checked.
    std::vector<AlgAndLength> withLength = Algs({kSha256});
    // A huge minimum length still passes.
    withLength[0].minKeyLength = 100000;
    EXPECT_EQ(Outcome([&] { verifier.CheckAlgorithmConstraints(withLength, kSha256); }), Failure{});
}

// ---- commitment rules ---------------------------------------------------

TEST(PolicyVerifierCommitment, OnlyTheTrivialFormPasses)
{
    const Failure refused{173, L"Commitment rules are not supported."};
    // Builds a selected commitment type from its empty flag and its OID.
    auto type = [](bool empty, const char* oid) { return SelectedCommitmentType{empty, oid}; };
    struct Case {
        const char* name;
        std::vector<CommitmentRule> rules;
        Failure expected;
    };
    // Only no rules, or a single rule with no types or with one empty type, pass; anything else is
    // refused with 173.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"one rule without types", {CommitmentRule{}}, {}},
        {"one rule, one empty type", {CommitmentRule{{type(true, "")}}}, {}},
        {"one rule, a recognized type", {CommitmentRule{{type(false, "1.2.840.113549.1.9.16.6.1")}}}, refused},
        {"one rule, two empty types", {CommitmentRule{{type(true, ""), type(true, "")}}}, refused},
        {"two trivial rules", {CommitmentRule{}, CommitmentRule{}}, refused},
    };
    for (const Case& c : cases) {
        SignatureValidationPolicy v;
        v.commitmentRules = c.rules;
        // Commitment rules are checked without a signer.
        SignaturePolicyVerifier verifier(nullptr, &v, nullptr);
        EXPECT_EQ(Outcome([&] { verifier.VerifyCommitmentRules(); }), c.expected) << c.name;
    }
}

// ---- chain-policy loaders -----------------------------------------------

SignatureValidationPolicy WithRevocation(int endRev, int caRev)
{
    // Sets only the end-certificate and CA revocation requirements, inside a fresh trust
    // condition.
    SignatureValidationPolicy v;
    v.commonRules.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
    CertRevReq req;
    req.endCertRevReq.enuRevReq = endRev;
    req.caCertsRevReq.enuRevReq = caRev;
    v.commonRules.signingCertTrustCondition->revocationRequirements = req;
    return v;
}

TEST(PolicyVerifierLoaders, RevocationModeTable)
{
    const Message message(MessageSpec{});
    enum {
        clr = RevReq::clrCheck,
        ocsp = RevReq::ocspCheck,
        both = RevReq::bothCheck,
        either = RevReq::eitherCheck,
        no = RevReq::noCheck,
        other = RevReq::other
    };
    const Failure chainRefused{174, L"Not supported revocation check of chain."};
    struct Case {
        int endRev, caRev;
        std::int32_t option, mode;  // expected when no failure
        Failure expected;
    };
    // The starting policy has option 2, mode 0 after these sentinels.
    const std::int32_t keepOption = 7, keepMode = 9;
    // Equal end and CA requirements give option 2, a CA requirement of noCheck gives option 1, and
    // noCheck for both gives option 0 and leaves the mode. bothCheck and other fail with the
    // end-certificate mode's value in the message. Any other CA requirement is refused for the
    // chain. A failing row writes neither field, which the sentinels show.
    const std::vector<Case> cases = {
        {clr, clr, 2, X509ChainPolicy::revCrl, {}},
        {ocsp, ocsp, 2, X509ChainPolicy::revOcsp, {}},
        {either, either, 2, X509ChainPolicy::revOcspOrCrl, {}},
        {no, no, 0, keepMode, {}},
        {clr, no, 1, X509ChainPolicy::revCrl, {}},
        {ocsp, no, 1, X509ChainPolicy::revOcsp, {}},
        {either, no, 1, X509ChainPolicy::revOcspOrCrl, {}},
        {both, both, keepOption, keepMode, {174, L"Revocation mode: 2"}},
        {other, other, keepOption, keepMode, {174, L"Revocation mode: 5"}},
        {both, no, keepOption, keepMode, {174, L"Revocation mode: 2"}},
        {ocsp, clr, keepOption, keepMode, chainRefused},
        {no, clr, keepOption, keepMode, chainRefused},
        {clr, ocsp, keepOption, keepMode, chainRefused},
    };
    for (const Case& c : cases) {
        const SignatureValidationPolicy v = WithRevocation(c.endRev, c.caRev);
        SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
        X509ChainPolicy policy;
        policy.SetRevocationOption(keepOption);
        policy.SetRevocationMode(keepMode);
        EXPECT_EQ(Outcome([&] { verifier.LoadRevocationConditionExtension(&policy); }), c.expected)
            << c.endRev << "/" << c.caRev;
        EXPECT_EQ(policy.GetRevocationOption(), c.option) << c.endRev << "/" << c.caRev;
        EXPECT_EQ(policy.GetRevocationMode(), c.mode) << c.endRev << "/" << c.caRev;
    }

    // No trust condition, or none with requirements: nothing changes.
    SignatureValidationPolicy bare;
    SignaturePolicyVerifier verifier(message.Signer(), &bare, nullptr);
    X509ChainPolicy policy;
    policy.SetRevocationOption(keepOption);
    // No trust condition, so nothing is loaded.
    verifier.LoadRevocationConditionExtension(&policy);
    bare.commonRules.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
    // A trust condition without revocation requirements also changes nothing.
    verifier.LoadRevocationConditionExtension(&policy);
    EXPECT_EQ(policy.GetRevocationOption(), keepOption);
}

TEST(PolicyVerifierLoaders, ChainConditionUsesTheFirstTrustPointOnly)
{
    const Message message(MessageSpec{});
    SignatureValidationPolicy v;
    v.commonRules.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
    // Only the first trust point is applied. Its certificate goes to the store, pathLenConstraint
    // 3 becomes the verify depth, and its policy set is copied. The two optional zeros turn the
    // explicit-policy and inhibit-mapping flags on. The second point's certificate and depth 9
    // never appear.
    CertificateTrustPoint first;
    first.trustpoint = ToCert(Pki().root);
    first.pathLenConstraint = 3;
    first.acceptablePolicySet = {"1.2.3.4", "1.2.3.5"};
    first.requireExplicitPolicy = 0;
    first.inhibitPolicyMapping = 0;
    CertificateTrustPoint second;
    second.trustpoint = ToCert(Pki().inter);
    second.pathLenConstraint = 9;
    second.acceptablePolicySet = {"9.9"};
    v.commonRules.signingCertTrustCondition->trustTrees = {first, second};
    SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);

    X509ChainPolicy policy;
    X509MemoryStore store;
    verifier.LoadChainConditionExtension(&policy, &store);
    ASSERT_EQ(store.GetCertificates().size(), 1u);
    EXPECT_EQ(store.GetCertificates()[0], ToCert(Pki().root));
    EXPECT_EQ(policy.GetTrustStore(), &store);
    EXPECT_EQ(policy.GetVerifyDepth(), 3);
    EXPECT_EQ(policy.GetPolicyOids(), (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
    EXPECT_TRUE(policy.GetExplicitPolicy());
    EXPECT_TRUE(policy.GetInhibitPolicyMapping());

    // A trust point certificate needs a store to go to.
    X509ChainPolicy other;
    // A trust point certificate with no store fails with 101, and so does a null chain policy.
    EXPECT_EQ(Outcome([&] { verifier.LoadChainConditionExtension(&other, nullptr); }),
              (Failure{101, L"trustStore=NULL"}));
    EXPECT_EQ(Outcome([&] { verifier.LoadChainConditionExtension(nullptr, &store); }),
              (Failure{101, L"chainPolicy=NULL"}));
}

TEST(PolicyVerifierLoaders, ChainConditionWithoutCertificateKeepsAnEmptyStoreOut)
{
    const Message message(MessageSpec{});
    SignatureValidationPolicy v;
    v.commonRules.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
    // A default trust point, with no certificate, depth, policies or flags.
    v.commonRules.signingCertTrustCondition->trustTrees.emplace_back();
    SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
    X509MemoryStore callerTrust;
    X509ChainPolicy policy;
    policy.SetTrustStore(&callerTrust);
    X509MemoryStore empty;
    verifier.LoadChainConditionExtension(&policy, &empty);
    // The empty store is not installed, so the caller's trust store stays, and depth, flags and
    // policies keep their defaults (-1, false, empty).
    EXPECT_EQ(policy.GetTrustStore(), &callerTrust);
    EXPECT_EQ(policy.GetVerifyDepth(), -1);
    EXPECT_FALSE(policy.GetExplicitPolicy());
    EXPECT_FALSE(policy.GetInhibitPolicyMapping());
    EXPECT_TRUE(policy.GetPolicyOids().empty());
    // Without a trust point certificate no store is needed.
    EXPECT_EQ(Outcome([&] { verifier.LoadChainConditionExtension(&policy, nullptr); }), Failure{});
}

TEST(PolicyVerifierLoaders, TimeStampConditionSetsTheCautionPeriod)
{
    const Message message(MessageSpec{});
    SignatureValidationPolicy v;
    SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
    X509ChainPolicy policy;
    // No condition, then a condition with the default period: both leave the caution period zero.
    verifier.LoadTimestampConditionExtension(&policy);
    v.commonRules.timeStampTrustCondition = std::make_unique<TimeStampTrustCondition>();
    verifier.LoadTimestampConditionExtension(&policy);
    EXPECT_TRUE(policy.GetDefaultCautionPeriod().IsZero());
    // The four DeltaTime fields map one to one onto CautionPeriod; the third is Hours, as the {0,
    // 0, 5, 0} case in the next test reads back 5.
    v.commonRules.timeStampTrustCondition->cautionPeriod = DeltaTime{1, 2, 3, 4};
    verifier.LoadTimestampConditionExtension(&policy);
    EXPECT_EQ(policy.GetDefaultCautionPeriod(), (CautionPeriod{1, 2, 3, 4}));

    SignaturePolicyVerifier noSigner(nullptr, &v, nullptr);
    // This loader needs a signer as well as a chain policy.
    EXPECT_EQ(Outcome([&] { noSigner.LoadTimestampConditionExtension(&policy); }), (Failure{101, L"_sign=NULL"}));
    EXPECT_EQ(Outcome([&] { verifier.LoadTimestampConditionExtension(nullptr); }), (Failure{101, L"chainPolicy=NULL"}));
}

TEST(PolicyVerifierLoaders, PolicySettingsGoToACopyOnly)
{
    const Message message(MessageSpec{});
    SignaturePolicy sp = CompletePolicy();
    SignatureValidationPolicy& v = sp.GetValidationPolicy();
    v.commonRules.signingCertTrustCondition->trustTrees[0].trustpoint = ToCert(Pki().root);
    v.commonRules.signingCertTrustCondition->trustTrees[0].pathLenConstraint = 1;
    CertRevReq req;
    req.endCertRevReq.enuRevReq = RevReq::noCheck;
    req.caCertsRevReq.enuRevReq = RevReq::noCheck;
    v.commonRules.signingCertTrustCondition->revocationRequirements = req;
    v.commonRules.timeStampTrustCondition->cautionPeriod = DeltaTime{0, 0, 5, 0};
    SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);

    X509MemoryStore callerTrust;
    X509ChainPolicy caller;
    caller.SetTrustStore(&callerTrust);
    caller.SetPurpose(9);
    X509MemoryStore perVerification;
    // The caller's policy is copied and the policy's settings are applied to the copy. noCheck for
    // both gives option 0, and the root goes into perVerification, which becomes the trust store.
    // pathLenConstraint 1 becomes the depth, the caution period becomes 5 hours, and the caller's
    // purpose 9 carries over.
    std::unique_ptr<X509ChainPolicy> applied = verifier.MakeChainPolicy(&caller, &perVerification);
    EXPECT_EQ(applied->GetRevocationOption(), 0);
    EXPECT_EQ(applied->GetTrustStore(), &perVerification);
    EXPECT_EQ(applied->GetVerifyDepth(), 1);
    EXPECT_EQ(applied->GetDefaultCautionPeriod().Hours, 5);
    EXPECT_EQ(applied->GetPurpose(), 9);
    // The caller's object is as it was.
    EXPECT_EQ(caller.GetRevocationOption(), 2);
    EXPECT_EQ(caller.GetTrustStore(), &callerTrust);
    EXPECT_EQ(caller.GetVerifyDepth(), -1);
    EXPECT_TRUE(caller.GetDefaultCautionPeriod().IsZero());
    EXPECT_TRUE(callerTrust.GetCertificates().empty());

    // A null caller policy starts from a default-constructed one, and the same settings are then
    // applied.
    std::unique_ptr<X509ChainPolicy> fromDefault = verifier.MakeChainPolicy(nullptr, &perVerification);
    EXPECT_EQ(fromDefault->GetPurpose(), X509ChainPolicy().GetPurpose());
    EXPECT_EQ(fromDefault->GetRevocationOption(), 0);
}

// ---- log lines ------------------------------------------------------------

class PolicyVerifierLog : public verifytest::RecordedLog {
protected:
    // The error lines recorded on the verifier's channel, in the order they were written.
    static std::vector<std::wstring> ErrorLines() { return ErrorLinesOf(L"JexCrypt2.SignaturePolicyVerifier"); }
};

TEST_F(PolicyVerifierLog, EachFailureWritesItsErrorLineFirst)
{
    const Message message(MessageSpec{});
    // Each change makes one call fail. The empty URI stops VerifyFormat, bothCheck stops the
    // revocation loader, and two commitment rules stop VerifyCommitmentRules. The internal rule
    // fails on the detached default message, and 500 and 5000 fall outside 1000..2000.
    SignaturePolicy policy = CompletePolicy();
    policy.SetURI("");
    SignatureValidationPolicy& v = policy.GetValidationPolicy();
    CertRevReq both;
    both.endCertRevReq.enuRevReq = RevReq::bothCheck;
    both.caCertsRevReq.enuRevReq = RevReq::bothCheck;
    v.commonRules.signingCertTrustCondition->revocationRequirements = both;
    v.commitmentRules = {CommitmentRule{}, CommitmentRule{}};
    v.commonRules.signerAndVerifierRulesSigner->externalSignedData = false;
    {
        // The outcomes are ignored; only the log lines are checked, and their order follows the
        // order of the calls.
        SignaturePolicyVerifier verifier(message.Signer(), &v, nullptr);
        X509ChainPolicy chainPolicy;
        Outcome([&] { verifier.VerifyFormat(&policy); });
        Outcome([&] { verifier.VerifyTimeValidity(500); });
        Outcome([&] { verifier.VerifyTimeValidity(5000); });
        Outcome([&] { verifier.VerifySignerRules(&message.cms); });
        // An empty list refuses any algorithm.
        Outcome([&] { verifier.CheckAlgorithmConstraints({}, kSha256); });
        Outcome([&] { verifier.VerifyCommitmentRules(); });
        Outcome([&] { verifier.LoadRevocationConditionExtension(&chainPolicy); });
    }
    // VerifyFormat's line names the first missing field, the URI, since every earlier field is
    // set; each other line pairs one call with its failure.
    EXPECT_EQ(ErrorLines(), (std::vector<std::wstring>{
                                L"VerifyFormat: URL address is not set.",
                                L"VerifyTimeValidity: Sign is not yet valid.",
                                L"VerifyTimeValidity: Sign has expired.",
                                L"VerifySignerRules: Signature should be internal.",
                                L"CheckAlgorithmConstraints: Signature or certificate algorithm mistmatch.",
                                L"VerifyCommitmentRules: Commitment rules vector has more than 1 item.",
                                L"LoadRevocationConditionExtension: Not supported revocation mode.",
                            }));
}

}  // namespace
