// SignedCades2 verification up to a baseline level, on signatures made by
// the independent generator (tests/fixtures/cades_baseline_fixtures.py):
// level classification, proof-of-existence (POE) times from signature and
// archive time-stamps, archive failures recorded and readable, the order
// in which archive time-stamps lend each other their time, and the CAdES
// variant of the time-stamp verifier; and, on a signer made in code, a
// signature policy's demands on the certificate policies and the length of
// the chain.
#include "crypt/src/cades/SignedCades2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include "crypt/src/CryptHash.h"
#include "crypt/src/JexCrypt2.h"
#include "crypt/src/cades/SignaturePolicy.h"
#include "crypt/src/cades/VerifierTimeStamp.h"
#include "crypt/src/tests/CadesBaselineFixtures.h"
#include "crypt/src/tests/ChainCrlFixtures.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/tests/VerifierTestUtil.h"
#include "crypt/src/x509/CryptKey.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "jexstd/JexException.h"

namespace {

using namespace JexCrypt2Lib;
using verifytest::Failure;
using Bytes = std::vector<unsigned char>;

Failure Outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const jexstd::JexException& e) {
        return {e.GetCode(), e.GetMessage()};
    }
    return {};
}

X509Certificate Cert(const std::string& name)
{
    const std::string pem = baselinefx::ReadAll(baselinefx::Path(name));
    return X509Certificate(pem.c_str());
}

// The generator's root trusted, no revocation checks unless a test asks for
// them; the caller's store collects the POE times (build flags 1|4).
struct Trust {
    Trust()
    {
        trust.AddCertificate(Cert("root.pem"));
        policy.SetTrustStore(&trust);
        policy.SetRevocationOption(0);
        policy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildCallerStore);
        verifier.chainPolicy = &policy;
        verifier.verifyOption = VerifierCms::cptVerifyWholeChain;
    }
    X509MemoryStore trust;
    X509ChainPolicy policy;
    VerifierCades verifier;
};

// A decoded fixture; detached ones get their content.
struct Message {
    explicit Message(const std::string& file, bool detached = false)
    {
        if (detached)
            cades.SetContent(baselinefx::Bytes("data.bin"));
        cades.Decode(baselinefx::Bytes(file));
    }
    SignedCades2::SignerInfo& Signer() { return *cades.GetSigner(0); }
    SignedCades2 cades;
};

std::int64_t Poe(const ValidationDataStore& store, const Bytes& data)
{
    std::int64_t poe = -1;
    return store.FindData(data, poe) ? poe : -1;
}

std::int64_t Poe(const ValidationDataStore& store, const X509Certificate& cert)
{
    std::int64_t poe = -1;
    return store.FindCertificate(cert, poe) ? poe : -1;
}

std::int64_t ChainTime(const SignedCades2::SignerInfo& signer)
{
    const VerificationData* data = signer.GetCertificateVerificationData();
    return data && data->GetTime() ? *data->GetTime() : -1;
}

// A signer made in code: a root and the signer's certificate under it,
// asserting the given certificate policies (none when empty); with a CA
// between the two when asked, asserting the same policies.
struct PolicySigner {
    std::int64_t now = chainfx::Now();
    chainfx::KeyPtr rootKey = chainfx::NewKey();
    chainfx::KeyPtr caKey = chainfx::NewKey();
    chainfx::KeyPtr signerKey = chainfx::NewKey();
    chainfx::CertPtr root, ca, signer;

    explicit PolicySigner(const std::string& policies, bool withCa = false)
    {
        using chainfx::kDay;
        root = chainfx::MakeCert({"Signing Root", 1, now - 400 * kDay, now + 4000 * kDay, true, "", ""}, rootKey.get(),
                                 nullptr, nullptr);
        X509* issuer = root.get();
        EVP_PKEY* issuerKey = rootKey.get();
        if (withCa) {
            ca = chainfx::MakeCert({"Signing CA", 3, now - 300 * kDay, now + 3000 * kDay, true, "", ""}, caKey.get(),
                                   root.get(), rootKey.get());
            if (!policies.empty())
                ca = chainfx::WithExtension(ca, NID_certificate_policies, policies, rootKey.get());
            issuer = ca.get();
            issuerKey = caKey.get();
        }
        signer = chainfx::MakeCert({"Signer", 2, now - 100 * kDay, now + 300 * kDay, false, "", ""}, signerKey.get(),
                                   issuer, issuerKey);
        if (!policies.empty())
            signer = chainfx::WithExtension(signer, NID_certificate_policies, policies, issuerKey);
    }

    // An EPES signature naming policy.
    Bytes Sign(const SignaturePolicy& policy) const
    {
        SignerCades cadesSigner;
        X509Certificate cert(signer.get(), 0);
        std::unique_ptr<CryptKey> key(CryptKey::Create(signerKey.get()));
        cert.SetPrivateKey(key.get());
        cadesSigner.SetCertificate(cert);
        cadesSigner.SetHashAlgorithm(cptHashSha256);
        cadesSigner.SetSignaturePolicy(&policy);
        static const std::string content = "Signed under a signature policy\r\n";
        verifytest::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        const unsigned flags = CMS_BINARY | CMS_NOSMIMECAP;
        verifytest::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, data.get(), flags | CMS_PARTIAL));
        if (!cms)
            return {};
        CMS_set_detached(cms.get(), 0);
        SignedCades2 builder;
        CMS_SignerInfo* si =
            builder.AddSignerCades(cms.get(), cadesSigner, SignedCades::cptCadesEpes, flags | CMS_PARTIAL);
        if (!SignedCms::FinalizeSigner(cms.get(), si, data.get(), 0, flags))
            return {};
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms.get(), &der);
        Bytes out(der, der + (len > 0 ? len : 0));
        OPENSSL_free(der);
        return out;
    }

    // A signature policy every other rule of which the signature meets: the
    // signer's certificate must lead to a policy of acceptable, and an
    // explicit policy is required; pathLength, when given, limits the CA
    // certificates between the root and the signer.
    SignaturePolicy Policy(const std::vector<std::string>& acceptable,
                           std::optional<int> pathLength = std::nullopt) const
    {
        SignaturePolicy policy;
        policy.SetOID("1.2.203.99999.7.1");
        policy.SetHashAlgorithmNID(NID_sha256);
        policy.SetHashValue(Bytes(32, 0x5a));
        policy.SetURI("http://policy.example/p7.der");
        policy.SetDateOfIssue(now - 86400);
        policy.SetIssuerName(X509Name(X509_get_subject_name(root.get())));
        policy.SetFieldOfApplication(L"Tests");
        SignatureValidationPolicy& v = policy.GetValidationPolicy();
        v.notBefore = now - 86400;
        v.notAfter = now + 86400;
        CommonRules& rules = v.commonRules;
        rules.signerAndVerifierRulesSigner = std::make_unique<SignerRules>();
        rules.signerAndVerifierRulesVerifier = std::make_unique<VerifierRules>();
        rules.timeStampTrustCondition = std::make_unique<TimeStampTrustCondition>();
        rules.signingCertTrustCondition = std::make_unique<SigningCertTrustCondition>();
        CertificateTrustPoint point;
        point.acceptablePolicySet = acceptable;
        point.requireExplicitPolicy = 0;
        point.pathLenConstraint = pathLength;
        rules.signingCertTrustCondition->trustTrees.push_back(point);
        CertRevReq noCheck;
        noCheck.endCertRevReq.enuRevReq = RevReq::noCheck;
        noCheck.caCertsRevReq.enuRevReq = RevReq::noCheck;
        rules.signingCertTrustCondition->revocationRequirements = noCheck;
        auto algorithms = std::make_unique<AlgorithmConstraintSet>();
        auto alg = [](const char* oid) {
            AlgAndLength a;
            a.algID = oid;
            return a;
        };
        algorithms->signerAlgorithmConstraints = {alg("2.16.840.1.101.3.4.2.1")};
        algorithms->eeCertAlgorithmConstraints = {alg("1.2.840.10045.4.3.2")};
        algorithms->caCertAlgorithmConstraints = {alg("1.2.840.10045.4.3.2")};
        rules.algorithmConstraintSet = std::move(algorithms);
        return policy;
    }
};

// ---- levels ---------------------------------------------------------------

TEST(SignedCades2Verify, BaselineFixturesClassifyAndVerifyAtTheirLevel)
{
    struct Case {
        const char* file;
        int level;
        std::uint32_t progress;  // bits the verification set
    };
    const Case cases[] = {
        {"b-b.der", SignedCades2::cptLevelBB, 0x17},        {"b-t.der", SignedCades2::cptLevelBT, 0x1F},
        {"b-lt.der", SignedCades2::cptLevelBLT, 0x1F},      {"b-lta-v1.der", SignedCades2::cptLevelBLTA, 0x3F},
        {"b-lta-v2.der", SignedCades2::cptLevelBLTA, 0x3F}, {"b-lta-v3.der", SignedCades2::cptLevelBLTA, 0x3F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Message msg(c.file);
        ASSERT_EQ(msg.cades.GetSignerCount(), 1u);
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), c.level);
        const std::vector<std::int32_t>& codes = msg.Signer().GetLevelCodes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), c.level == SignedCades2::cptLevelBLTA ? 1 : 0);

        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        EXPECT_EQ(msg.Signer().GetVerificationFlags(), c.progress);
        EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
        const auto* archive = msg.Signer().GetArchiveTimeStampVerificationData();
        if (c.level == SignedCades2::cptLevelBLTA) {
            ASSERT_NE(archive, nullptr);
            ASSERT_EQ(archive->size(), 1u);
            EXPECT_EQ((*archive)[0]->GetVerificationError(), nullptr);
            EXPECT_NE((*archive)[0]->GetChain(), nullptr);
        } else {
            EXPECT_EQ(archive, nullptr);
        }
    }
}

TEST(SignedCades2Verify, LevelOneLeavesTheTimeStampsOut)
{
    // No chain either, so that only this verification's own entries show.
    Message msg("b-lta-v3.der");
    Trust t;
    t.verifier.verifyOption = VerifierCms::cptDoNotVerify;
    ValidationDataStore store;
    ASSERT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 1); }), Failure{});
    EXPECT_EQ(msg.Signer().GetVerificationFlags(), 0x15u);
    EXPECT_EQ(msg.Signer().GetArchiveTimeStampVerificationData(), nullptr);
    EXPECT_EQ(msg.Signer().GetTimeStampVerificationData(), nullptr);
    // Only the signature value and the signer's certificate, at the verify time.
    EXPECT_EQ(store.GetItems(ValidationDataPOEItem::kData).size(), 1u);
    EXPECT_EQ(store.GetItems(ValidationDataPOEItem::kCertificate).size(), 1u);
    EXPECT_TRUE(store.GetItems(ValidationDataPOEItem::kSignatureTimeStamp).empty());
    EXPECT_TRUE(store.GetItems(ValidationDataPOEItem::kArchiveTimeStamp).empty());
    EXPECT_TRUE(store.GetItems(ValidationDataPOEItem::kCrl).empty());
}

// ---- proof of existence ---------------------------------------------------

TEST(SignedCades2Verify, ExpiredSignerPassesOnlyWithTheTimeStampsProof)
{
    // signer-old expired at the start of 2022; its signature was time-stamped
    // in March 2021.
    const std::int64_t stamped = baselinefx::Time("b-t-old.tst");
    {
        Message msg("b-t-old.der");
        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), SignedCades2::cptLevelBT);
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        EXPECT_EQ(ChainTime(msg.Signer()), stamped);
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), stamped);
        EXPECT_EQ(Poe(store, Cert("signer-old.pem")), stamped);
    }
    {
        Message msg("b-t-old.der");
        Trust t;
        ValidationDataStore store;
        t.verifier.verifyTime = Now();
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 1); }).code, 118);
        EXPECT_EQ(ChainTime(msg.Signer()), t.verifier.verifyTime);
        // Every check before the chain passed.
        EXPECT_EQ(msg.Signer().GetVerificationFlags(), 0x15u);
    }
}

TEST(SignedCades2Verify, ArchiveTimeStampLendsItsTimeToWhatItCovers)
{
    const std::int64_t signatureStamp = baselinefx::Time("b-t.tst");
    const std::int64_t archiveStamp = baselinefx::Time("b-lta-v3.ats");
    Message msg("b-lta-v3.der");
    Trust t;
    ValidationDataStore store;
    ASSERT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});

    // The signature time-stamp was verified at the archive stamp's time ...
    const std::vector<ValidationDataPOEItem>& stamps = store.GetItems(ValidationDataPOEItem::kSignatureTimeStamp);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].GetPOETime(), archiveStamp);
    const TimeStampVerificationData* stampData = msg.Signer().GetTimeStampVerificationData();
    ASSERT_NE(stampData, nullptr);
    ASSERT_NE(stampData->GetTime(), nullptr);
    EXPECT_EQ(*stampData->GetTime(), archiveStamp);
    // ... the certificates the index lists exist since then at the latest ...
    EXPECT_EQ(Poe(store, Cert("tsa.pem")), archiveStamp);
    EXPECT_EQ(Poe(store, Cert("root.pem")), archiveStamp);
    ASSERT_EQ(store.GetItems(ValidationDataPOEItem::kCrl).size(), 1u);
    EXPECT_EQ(store.GetItems(ValidationDataPOEItem::kCrl)[0].GetPOETime(), archiveStamp);
    // ... and the signature value since the signature time-stamp, where its
    // chain is judged.
    EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), signatureStamp);
    EXPECT_EQ(Poe(store, Cert("signer.pem")), signatureStamp);
    EXPECT_EQ(ChainTime(msg.Signer()), signatureStamp);

    // The archive record: its token, the time it was checked at (now, as
    // no newer stamp covers it) and the TSA chain.
    const auto* archive = msg.Signer().GetArchiveTimeStampVerificationData();
    ASSERT_TRUE(archive && archive->size() == 1);
    const TimeStampVerificationData& record = *(*archive)[0];
    ASSERT_NE(record.GetTimeStamp(), nullptr);
    EXPECT_EQ(record.GetTimeStamp()->GetGenTime(), archiveStamp);
    ASSERT_NE(record.GetTime(), nullptr);
    EXPECT_GT(*record.GetTime(), archiveStamp);
}

TEST(SignedCades2Verify, DetachedContentIsCoveredThroughItsDigest)
{
    const Bytes content = baselinefx::Bytes("data.bin");
    Bytes digest;
    CryptHash hash(cptHashSha256);
    hash.Update(content);
    hash.Final(digest);
    {
        Message msg("b-lta-v3-detached.der", true);
        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), SignedCades2::cptLevelBLTA);
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
    }
    {
        Message msg("b-lta-v3-detached.der");
        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { msg.cades.VerifyDigest(digest, t.verifier, &store, 0); }), Failure{});
        EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), baselinefx::Time("b-t-detached.tst"));
    }
    {
        // Without its content the message cannot be hashed.
        Message msg("b-lta-v3-detached.der");
        Trust t;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, nullptr, 0); }).code, 121);
    }
}

TEST(SignedCades2Verify, NewestSignatureTimeStampDecides)
{
    // A second stamp over other data. Older than the good one: never looked
    // at. Newer: every stamp is tried, and the newest one's failure fails the
    // signer although an older one verifies.
    {
        Message msg("b-t-oldest-bad.der");
        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        const TimeStampVerificationData* data = msg.Signer().GetTimeStampVerificationData();
        ASSERT_TRUE(data && data->GetTimeStamp());
        EXPECT_EQ(data->GetTimeStamp()->GetGenTime(), baselinefx::Time("b-t.tst"));
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), baselinefx::Time("b-t.tst"));
    }
    {
        Message msg("b-t-newest-bad.der");
        Trust t;
        ValidationDataStore store;
        t.verifier.verifyTime = Now();
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }),
                  (Failure{136, L"TimeStampAttribute - hash != stamp_hash"}));
        EXPECT_EQ(msg.Signer().GetVerificationFlags() & 8, 0u);
        const TimeStampVerificationData* data = msg.Signer().GetTimeStampVerificationData();
        ASSERT_TRUE(data && data->GetTimeStamp());
        EXPECT_EQ(data->GetTimeStamp()->GetGenTime(), baselinefx::Time("b-t.tst"));
        // Nothing was proven: the chain is judged at the verify time.
        EXPECT_EQ(ChainTime(msg.Signer()), t.verifier.verifyTime);
    }
}

// ---- archive failures -----------------------------------------------------

TEST(SignedCades2Verify, ArchiveFailureIsRecordedAndTheSignerStillPasses)
{
    struct Case {
        const char* file;
        int code;
    };
    const Case cases[] = {
        {"b-lta-v3-cert-removed.der", 159},  // a certificate the index lists has left the message
        {"b-lta-no-index.der", 109},         // the TSA signer carries no index
        {"b-lta-v3-sha512-index.der", 162},  // index and token hash differently
    };
    Trust t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Message msg(c.file);
        ValidationDataStore store;
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), SignedCades2::cptLevelBLTA);
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        EXPECT_EQ(msg.Signer().GetVerificationFlags(), 0x3Fu);
        EXPECT_TRUE(msg.Signer().ArchiveTimeStampsFailed());
        const auto* archive = msg.Signer().GetArchiveTimeStampVerificationData();
        ASSERT_TRUE(archive && archive->size() == 1);
        const jexstd::JexException* error = (*archive)[0]->GetVerificationError();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetCode(), c.code);
        // The failed stamp proves nothing: the signature value keeps the time
        // of its own time-stamp, which was checked at the verify time.
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), baselinefx::Time("b-t.tst"));
        const std::vector<ValidationDataPOEItem>& stamps = store.GetItems(ValidationDataPOEItem::kSignatureTimeStamp);
        ASSERT_EQ(stamps.size(), 1u);
        EXPECT_GT(stamps[0].GetPOETime(), baselinefx::Time("b-lta-v3.ats"));
    }

    // The records are those of the last verification: one below B-LTA has none.
    Message msg("b-lta-v3-cert-removed.der");
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, nullptr, 0); }), Failure{});
    EXPECT_TRUE(msg.Signer().ArchiveTimeStampsFailed());
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, nullptr, SignedCades2::cptLevelBLT); }), Failure{});
    EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
    EXPECT_EQ(msg.Signer().GetArchiveTimeStampVerificationData(), nullptr);
}

TEST(SignedCades2Verify, NewerArchiveTimeStampVouchesForTheOlderOnesTsa)
{
    // Two archive stamps on an expired signer: the older one by a TSA whose
    // certificate expired in mid-2022, the newer one made in March 2022.
    // Checked from the newest, the older stamp is judged at the newer one's
    // time, when its TSA was valid.
    const std::int64_t older = baselinefx::Time("b-lta-two.ats1");
    const std::int64_t newer = baselinefx::Time("b-lta-two.ats2");
    Message msg("b-lta-two.der");
    ASSERT_EQ(msg.Signer().GetArchiveTimeStamps().size(), 2u);
    Trust t;
    ValidationDataStore store;
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
    EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
    const auto* archive = msg.Signer().GetArchiveTimeStampVerificationData();
    ASSERT_TRUE(archive && archive->size() == 2);
    // Records follow the stamps oldest first.
    EXPECT_EQ((*archive)[0]->GetTimeStamp()->GetGenTime(), older);
    EXPECT_EQ((*archive)[1]->GetTimeStamp()->GetGenTime(), newer);
    ASSERT_NE((*archive)[0]->GetTime(), nullptr);
    EXPECT_EQ(*(*archive)[0]->GetTime(), newer);
    // The oldest proof reaches the signature time-stamp, and through it the
    // signature value.
    EXPECT_EQ(store.GetItems(ValidationDataPOEItem::kSignatureTimeStamp)[0].GetPOETime(), older);
    EXPECT_EQ(ChainTime(msg.Signer()), baselinefx::Time("b-t-old.tst"));
    // Both indexes list the old TSA's certificate; the older one's time wins.
    EXPECT_EQ(Poe(store, Cert("tsa-old.pem")), older);
}

// ---- options --------------------------------------------------------------

TEST(SignedCades2Verify, WithoutChainPolicyTheDefaultPolicysFlagsApply)
{
    // Option 2 needs a policy: refused before anything else.
    {
        Message msg("b-lta-v3.der");
        VerifierCades verifier;
        verifier.verifyOption = VerifierCms::cptVerifyWholeChain;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(verifier, nullptr, 0); }).code, 102);
        EXPECT_EQ(msg.Signer().GetVerificationFlags(), 0u);
    }
    // Without a chain check the default flags (1|4) are read: the caller's
    // store collects the POE times, and the time-stamps' own chains are not
    // built either.
    {
        Message msg("b-lta-v3.der");
        VerifierCades verifier;
        verifier.verifyOption = VerifierCms::cptDoNotVerify;
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(verifier, &store, 0); }), Failure{});
        EXPECT_EQ(msg.Signer().GetVerificationFlags(), 0x3Du);
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), baselinefx::Time("b-t.tst"));
    }
}

TEST(SignedCades2Verify, MessageFromTheStoreOnlyWithItsFlag)
{
    // Without flag 4 the caller's store is left alone (the verification
    // keeps one of its own); with flag 2 the message's certificates and CRL
    // go into the store the verification uses.
    Message msg("b-lt.der");
    Trust t;
    ValidationDataStore store;
    t.policy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildMessageIntoStore);
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
    EXPECT_TRUE(store.GetItems(ValidationDataPOEItem::kData).empty());

    t.policy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildMessageIntoStore |
                               SignedCades2::kBuildCallerStore);
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
    EXPECT_EQ(store.GetItems(ValidationDataPOEItem::kCrl).size(), 1u);
    EXPECT_EQ(Poe(store, Cert("tsa.pem")) > 0, true);
}

TEST(SignedCades2Verify, LongTermFileCarriesTheRevocationDataItsChainsNeed)
{
    // Revocation checks on, nothing fetched: B-LT brings the root's CRL in
    // the message, B-T does not.
    struct Case {
        const char* file;
        bool passes;
    };
    for (const Case& c : {Case{"b-lt.der", true}, Case{"b-lta-v3.der", true}, Case{"b-t.der", false}}) {
        SCOPED_TRACE(c.file);
        Message msg(c.file);
        Trust t;
        t.policy.SetRevocationOption(2);
        t.policy.SetRevocationMode(X509ChainPolicy::revCrl);
        t.policy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildMessageIntoStore |
                                   SignedCades2::kBuildCallerStore);
        ValidationDataStore store;
        const Failure failure = Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); });
        EXPECT_EQ(failure.code == 0, c.passes) << failure;
    }
}

TEST(SignedCades2Verify, TimeStampStepsRefuseMissingPieces)
{
    Message msg("b-lta-v3.der");
    SignedCades2::SignerInfo& signer = msg.Signer();
    Trust t;
    ValidationDataStore store;
    TimeStampVerificationData empty;
    std::vector<TimeStampAttribute> none;
    const Bytes digest(32, 1);
    const Bytes& signature = signer.GetSignature();
    const std::pair<std::function<void()>, Failure> cases[] = {
        {[&] { signer.VerifySignatureTimeStamp(nullptr, t.verifier, &store, signature); },
         {102, L"VerifySignatureTimeStamp - data == NULL"}},
        {[&] { signer.VerifySignatureTimeStamp(&empty, t.verifier, &store, signature); },
         {102, L"VerifyArchiveTimeStamp - data->timestamp == NULL"}},
        {[&] { signer.VerifyArchiveTimeStamp(nullptr, t.verifier, &store, digest, nullptr); },
         {102, L"VerifyArchiveTimeStamp - tsDataValidation == NULL"}},
        {[&] { signer.VerifyArchiveTimeStamp(&empty, t.verifier, &store, digest, nullptr); },
         {102, L"VerifyArchiveTimeStamp - tsDataValidation->timestamp == NULL"}},
        {[&] { signer.VerifyArchiveTimeStamps(none, t.verifier, &store, digest, nullptr); },
         {102, L"SignedCades2::SignerInfo - attrs.IsEmpty()"}},
        {[&] { signer.VerifySignatureTimeStamps(none, t.verifier, &store, nullptr); },
         {102, L"SignedCades::SignerInfo - attrs.IsEmpty()"}},
    };
    for (const auto& [call, expected] : cases)
        EXPECT_EQ(Outcome(call), expected);

    // An archive stamp checked on its own without a store: verified, but
    // there is nowhere to record what it proves.
    TimeStampVerificationData data;
    data.SetTimeStamp(&signer.GetArchiveTimeStamps()[0].GetTimeStamp());
    const std::int64_t now = Now();
    data.SetTime(&now);
    CryptHash hash(cptHashSha256);
    hash.Update(baselinefx::Bytes("data.bin"));
    Bytes contentDigest;
    hash.Final(contentDigest);
    EXPECT_EQ(Outcome([&] { signer.VerifyArchiveTimeStamp(&data, t.verifier, nullptr, contentDigest, nullptr); }),
              (Failure{102, L"pStore == NULL"}));
    EXPECT_NE(data.GetChain(), nullptr);
}

// ---- the time-stamp verifier inside CAdES ---------------------------------

TEST(SignedCades2Verify, CadesTimeStampVerifierComparesTheOptionsTimeAsItIs)
{
    Message msg("b-t.der");
    const std::vector<TimeStampAttribute>& stamps = msg.Signer().GetSignatureTimeStamps();
    ASSERT_EQ(stamps.size(), 1u);
    VerifierTimeStamp tokenVerifier(&stamps[0].GetTimeStamp());
    Trust t;
    ValidationDataStore store;

    // 0 is a time here, long before the token.
    X509Chain* chain = nullptr;
    EXPECT_EQ(Outcome([&] { tokenVerifier.Verify(msg.Signer().GetSignature(), t.verifier, &store, &chain); }).code,
              158);
    delete chain;
    chain = nullptr;

    const std::int64_t when = baselinefx::Time("b-lta-v3.ats");
    t.verifier.verifyTime = when;
    EXPECT_EQ(Outcome([&] { tokenVerifier.Verify(msg.Signer().GetSignature(), t.verifier, &store, &chain); }),
              Failure{});
    ASSERT_NE(chain, nullptr);
    delete chain;
    // The TSA's certificate was recorded at the time the token was checked at.
    EXPECT_EQ(Poe(store, Cert("tsa.pem")), when);

    // The stand-alone variant still reads 0 as now.
    t.verifier.verifyTime = 0;
    EXPECT_EQ(Outcome([&] { tokenVerifier.Verify(msg.Signer().GetSignature(), t.verifier, nullptr, nullptr); }),
              Failure{});
    // Another signature value is not what the token covers.
    Bytes other = msg.Signer().GetSignature();
    other[0] ^= 1;
    t.verifier.verifyTime = when;
    EXPECT_EQ(Outcome([&] {
                  tokenVerifier.Verify(other, t.verifier, static_cast<ValidationDataStore*>(nullptr), nullptr);
              }).code,
              136);
}

// ---- producers other than OpenSSL's responder ----------------------------

// Verified at the signer's own level: no failure and no archive failure.
void ExpectVerifiesAtOwnLevel(const std::string& file)
{
    SCOPED_TRACE(file);
    Message msg(file);
    Trust t;
    ValidationDataStore store;
    EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
    EXPECT_FALSE(msg.Signer().ArchiveTimeStampsFailed());
    if (const auto* archive = msg.Signer().GetArchiveTimeStampVerificationData())
        for (const auto& data : *archive)
            if (const jexstd::JexException* e = data->GetVerificationError())
                ADD_FAILURE() << "archive time-stamp: " << e->GetCode();
}

// The signingTime attributes of the TSA signer of a token.
int TokenSigningTimes(const JexTsp2Lib::TspTimeStamp& token)
{
    Bytes der;
    token.Export(der, true);
    SignedCades2 tsa;
    tsa.Decode(der);
    return tsa.GetSigner(0)->GetSignedAttrCountByNid(NID_pkcs9_signingTime);
}

TEST(SignedCades2Verify, TimeStampTokensNeedNoSigningTime)
{
    // Most TSAs put their time in TSTInfo only. Their tokens verify as
    // signature and archive time-stamps; an ordinary signer still needs it.
    {
        Message msg("b-lta-v3-plain.der");
        ASSERT_EQ(msg.Signer().GetSignatureTimeStamps().size(), 1u);
        ASSERT_EQ(msg.Signer().GetArchiveTimeStamps().size(), 1u);
        EXPECT_EQ(TokenSigningTimes(msg.Signer().GetSignatureTimeStamps()[0].GetTimeStamp()), 0);
        EXPECT_EQ(TokenSigningTimes(msg.Signer().GetArchiveTimeStamps()[0].GetTimeStamp()), 0);
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), SignedCades2::cptLevelBLTA);
    }
    for (const char* file : {"b-t-plain.der", "b-lta-v3-plain.der"})
        ExpectVerifiesAtOwnLevel(file);
    {
        Message msg("b-t-plain.der");
        Trust t;
        ValidationDataStore store;
        ASSERT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }), Failure{});
        EXPECT_EQ(msg.Signer().GetVerificationFlags() & 8, 8u);
        EXPECT_EQ(Poe(store, msg.Signer().GetSignature()), baselinefx::Time("b-t-plain.tst"));
    }
    Message plain("b-b-no-st.der");
    Trust t;
    EXPECT_EQ(Outcome([&] { plain.cades.Verify(t.verifier, nullptr, 0); }).code, 123);
}

TEST(SignedCades2Verify, RevocationEntriesAreHashedAsTheyStand)
{
    // The OCSP answer is a BasicOCSPResponse under id-pkix-ocsp-basic, a
    // format the library does not read: the index still lists it.
    Message msg("b-lta-v3-ocsp-basic.der");
    EXPECT_EQ(msg.cades.GetCrls().size(), 1u);
    EXPECT_TRUE(msg.cades.GetOcspResponses().empty());
    const std::vector<Bytes> choices = msg.cades.GetRevocationInfoChoices();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(std::count_if(choices.begin(), choices.end(), [](const Bytes& c) { return c[0] == 0xA1; }), 1);
    ExpectVerifiesAtOwnLevel("b-lta-v3-ocsp-basic.der");
}

TEST(SignedCades2Verify, VersionOneIndexMayNameItsAlgorithm)
{
    struct Case {
        const char* file;
        int hash;
    };
    const Case cases[] = {
        {"b-lta-v1.der", cptHashSha256},
        {"b-lta-v1-alg-sha256.der", cptHashSha256},
        {"b-lta-v1-alg-sha512.der", cptHashSha512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Message msg(c.file);
        ASSERT_EQ(msg.Signer().GetArchiveTimeStamps().size(), 1u);
        Bytes der;
        msg.Signer().GetArchiveTimeStamps()[0].GetTimeStamp().Export(der, true);
        SignedCades2 tsa;
        tsa.Decode(der);
        const SignedCades2::SignerInfo& tsaSigner = *tsa.GetSigner(0);
        std::unique_ptr<ATSHashIndexAttribute> index;
        ASSERT_EQ(Outcome([&] { index = tsaSigner.ParseATSHashIndex(tsaSigner.GetATSHashIndex()); }), Failure{});
        EXPECT_EQ(index->GetHashAlgorithm(), c.hash);
        EXPECT_FALSE(index->GetUnsignedAttrValuesHashIndex().empty());
        ExpectVerifiesAtOwnLevel(c.file);
    }
}

TEST(SignedCades2Verify, VersionOneIndexOverSixUnsignedAttributes)
{
    // Written in an order that is not DER's, as some producers leave them.
    Message msg("b-lta-v1-six.der");
    EXPECT_EQ(ATSHashIndexAttributeBase::UnsignedAttributesOf(msg.cades.GetSigner(0)->GetCmsSignerInfo()).size(), 7u);
    ExpectVerifiesAtOwnLevel("b-lta-v1-six.der");
}

TEST(SignedCades2Verify, VersionOneIndexHashesAttributesAsWritten)
{
    // One attribute holds two values in an order that is not DER's; OpenSSL
    // would write them sorted, the index hashed them as they stand.
    Message msg("b-lta-v1-unsorted-values.der");
    const auto& decoded = msg.cades.GetDecodedUnsignedAttributes(msg.Signer().GetCmsSignerInfo());
    ASSERT_EQ(decoded.size(), 5u);
    ATSHashIndexAttribute index;
    const auto attrs = ATSHashIndexAttributeBase::UnsignedAttributesOf(msg.Signer().GetCmsSignerInfo());
    EXPECT_NE(index.HashDecodedAttribute(decoded[1], attrs), index.HashUnsignedAttribute(attrs[1]));
    // An encoding that stands for none of the signer's attributes counts for nothing.
    EXPECT_TRUE(index.HashDecodedAttribute(decoded[1], {attrs[0]}).empty());
    ExpectVerifiesAtOwnLevel("b-lta-v1-unsorted-values.der");
}

TEST(SignedCades2Verify, OlderFormsAreVerifiedAtTheLevelOfTheirMaterial)
{
    // The C, X-L and A signers' only signature time-stamp covers other data:
    // at their own level it is checked and fails them.
    struct Case {
        const char* file;
        std::int32_t form;
        std::int32_t level;
        int code;
    };
    const Case cases[] = {
        {"epes.der", SignedCades::cptCadesEpes, SignedCades2::cptLevelBB, -1},
        {"c-bad-ts.der", SignedCades::cptCadesC, SignedCades2::cptLevelBT, 136},
        {"xl-bad-ts.der", SignedCades::cptCadesXL, SignedCades2::cptLevelBLT, 136},
        {"a-bad-ts.der", SignedCades::cptCadesA, SignedCades2::cptLevelBLT, 136},
        {"xl.der", SignedCades::cptCadesXL, SignedCades2::cptLevelBLT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Message msg(c.file);
        EXPECT_EQ(msg.Signer().GetCadesForm(), c.form);
        EXPECT_EQ(msg.Signer().GetBaselineLevel(), c.level);
        if (c.code < 0)
            continue;
        Trust t;
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, &store, 0); }).code, c.code);
        EXPECT_EQ(msg.Signer().GetVerificationFlags() & 8, c.code == 0 ? 8u : 0u);
    }
}

TEST(SignedCades2Verify, SingleValuedSignedAttributesWithTwoValuesAreMalformed)
{
    for (const char* file : {"md-twice.der", "ct-twice.der", "st-twice.der"}) {
        SCOPED_TRACE(file);
        Message msg(file);
        Trust t;
        EXPECT_EQ(Outcome([&] { msg.cades.Verify(t.verifier, nullptr, 0); }), (Failure{114, L""}));
        EXPECT_EQ(msg.Signer().GetVerificationFlags() & 1, 0u);
        // The plain CAdES verifier refuses it the same way.
        SignedCades cades;
        cades.Decode(baselinefx::Bytes(file));
        EXPECT_EQ(Outcome([&] { cades.Verify(t.verifier, 0); }).code, 114);
    }
}

// ---- the signature policy's certificate policies ----------------------------

// A signature policy's acceptable policies and its explicit-policy demand
// bind the signer's chain: a chain that does not lead to an acceptable
// policy is refused (117) on the road SignedCades2 verifies on, as by the
// plain CAdES verifier; without the signature policy the same chain passes.
TEST(SignedCades2Verify, SignaturePolicysAcceptablePoliciesBindTheSignersChain)
{
    constexpr const char* kAcceptable = "1.3.6.1.4.1.51871.7.1";
    struct Case {
        const char* name;
        std::string signerPolicies;
        int expected;
    };
    const Case cases[] = {
        {"the signer asserts the acceptable policy", kAcceptable, 0},
        {"the signer asserts another policy", "1.3.6.1.4.1.51871.7.2", 117},
        {"the signer asserts no policy", "", 117},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PolicySigner pki(c.signerPolicies);
        const SignaturePolicy policy = pki.Policy({kAcceptable});
        const Bytes der = pki.Sign(policy);
        ASSERT_FALSE(der.empty());

        X509MemoryStore trust;
        trust.AddCertificate(X509Certificate(pki.root.get(), 0));
        X509ChainPolicy chainPolicy;
        chainPolicy.SetTrustStore(&trust);
        chainPolicy.SetRevocationOption(0);
        chainPolicy.SetPurpose(0);
        chainPolicy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildCallerStore);
        VerifierCades verifier;
        verifier.chainPolicy = &chainPolicy;
        verifier.verifyOption = VerifierCms::cptVerifyWholeChain;

        SignedCades2 withoutPolicy;
        withoutPolicy.Decode(der);
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { withoutPolicy.Verify(verifier, &store, 0); }), Failure{});

        verifier.verifyPolicy = true;
        verifier.signaturePolicy = &policy;
        SignedCades2 cades2;
        cades2.Decode(der);
        ValidationDataStore policyStore;
        EXPECT_EQ(Outcome([&] { cades2.Verify(verifier, &policyStore, 0); }).code, c.expected) << "SignedCades2";
        // The chain step fails, every check before it passed.
        EXPECT_EQ(cades2.GetSigner(0)->GetVerificationFlags(), c.expected == 0 ? 0x17u : 0x15u);
        SignedCades cades;
        cades.Decode(der);
        EXPECT_EQ(Outcome([&] { cades.Verify(verifier, 0); }).code, c.expected) << "SignedCades";
    }
}

// ---- the signature policy's path-length limit -------------------------------

// A signature policy's limit on the CA certificates between the root and
// the signer binds the signer's chain on the road SignedCades2 verifies on,
// as in the plain CAdES verifier: a chain longer than the limit is refused
// with 117 and the verifier's text.
TEST(SignedCades2Verify, SignaturePolicysPathLengthLimitBindsTheSignersChain)
{
    constexpr const char* kAcceptable = "1.3.6.1.4.1.51871.7.1";
    const Failure tooLong{117, L"certificate chain too long"};
    struct Case {
        const char* name;
        bool withCa;
        std::optional<int> pathLength;
        Failure expected;
    };
    const Case cases[] = {
        {"no limit, a CA between", true, std::nullopt, {}},
        {"limit 1, a CA between", true, 1, {}},
        {"limit 0, a CA between", true, 0, tooLong},
        {"limit 0, signed under the root", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PolicySigner pki(kAcceptable, c.withCa);
        const SignaturePolicy policy = pki.Policy({kAcceptable}, c.pathLength);
        const Bytes der = pki.Sign(policy);
        ASSERT_FALSE(der.empty());

        X509MemoryStore trust, extra;
        trust.AddCertificate(X509Certificate(pki.root.get(), 0));
        if (pki.ca)
            extra.AddCertificate(X509Certificate(pki.ca.get(), 0));
        X509ChainPolicy chainPolicy;
        chainPolicy.SetTrustStore(&trust);
        chainPolicy.SetExtraStore(&extra);
        chainPolicy.SetRevocationOption(0);
        chainPolicy.SetPurpose(0);
        chainPolicy.SetChainBuildMode(SignedCades2::kBuildSignerCertificates | SignedCades2::kBuildCallerStore);
        VerifierCades verifier;
        verifier.chainPolicy = &chainPolicy;
        verifier.verifyOption = VerifierCms::cptVerifyWholeChain;
        verifier.verifyPolicy = true;
        verifier.signaturePolicy = &policy;

        SignedCades2 cades2;
        cades2.Decode(der);
        ValidationDataStore store;
        EXPECT_EQ(Outcome([&] { cades2.Verify(verifier, &store, 0); }), c.expected) << "SignedCades2";
        // The chain step fails, every check before it passed.
        EXPECT_EQ(cades2.GetSigner(0)->GetVerificationFlags(), c.expected.code == 0 ? 0x17u : 0x15u);
        SignedCades cades;
        cades.Decode(der);
        EXPECT_EQ(Outcome([&] { cades.Verify(verifier, 0); }), c.expected) << "SignedCades";
    }
}

}  // namespace
