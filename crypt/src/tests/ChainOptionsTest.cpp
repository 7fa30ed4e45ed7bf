// The chain options of certificate verification and of CMS signing, over a
// PKI made in code.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <openssl/x509.h>

#include "crypt/src/CryptException.h"
#include "crypt/src/cms/SignedCms.h"
#include "crypt/src/cms/SignerCms.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"

namespace {

using namespace chainfx;
using JexCrypt2Lib::SignedCms;
using JexCrypt2Lib::SignerCms;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Chain;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509MemoryStore;

// Same stores as ThreeLevelChain: the root in trust and the intermediate in extra. Each test
// builds its own policy, though, so build mode and revocation option are set per test.
class ChainOptions : public ::testing::Test {
protected:
    ThreeLevels pki;
    X509MemoryStore trust;
    X509MemoryStore extra;

    void SetUp() override
    {
        trust.AddCertificate(ToCert(pki.root));
        extra.AddCertificate(ToCert(pki.inter));
    }
};

TEST_F(ChainOptions, VerifyBuildsTheChainAndHandsItOut)
{
    X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.SetChainBuildMode(4);
    policy.SetRevocationOption(0);

    X509Chain* out = nullptr;
    // The chain comes back through out and belongs to the caller, so the unique_ptr takes it. It
    // holds three certificates with the root last, at index 2.
    ToCert(pki.leaf).Verify(2, nullptr, nullptr, &policy, &out);
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->GetCertificates().size(), 3u);
    EXPECT_EQ(chain->GetCertificates()[2], ToCert(pki.root));

    // A leaf past its end: the chain is still handed out, the time failure
    // is raised.
    KeyPtr key = NewKey();
    // Its validity ended a day ago while the intermediate and root are still valid, so only the
    // leaf's time fails.
    CertPtr expired =
        MakeCert({"Expired", 8, pki.now - 10 * kDay, pki.now - kDay}, key.get(), pki.inter.get(), pki.interKey.get());
    // out is reset to null first, so a non-null value afterwards proves the chain was handed out
    // despite the throw.
    out = nullptr;
    ExpectCrypt([&] { ToCert(expired).Verify(2, nullptr, nullptr, &policy, &out); }, 118);
    chain.reset(out);
    EXPECT_NE(chain, nullptr);

    // A chain failure of its own: no anchor for the leaf.
    X509MemoryStore none;
    // The trust store holds only the intermediate and there is no extra store, so the root is
    // available nowhere. The result is 146, not the time code 118.
    none.AddCertificate(ToCert(pki.inter));
    policy.SetTrustStore(&none);
    policy.SetExtraStore(nullptr);
    out = nullptr;
    ExpectCrypt([&] { ToCert(pki.leaf).Verify(2, nullptr, nullptr, &policy, &out); }, 146);
    // Frees any chain handed out together with the failure.
    chain.reset(out);
}

TEST_F(ChainOptions, ValidationDataFormChecksItsStoreThenBuilds)
{
    X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    X509Chain* out = nullptr;
    const std::int64_t now = pki.now;
    // Build mode stays at the new policy's default. With a null validation-data store the call
    // fails with 102 and a detail naming that mode bit and the null store, and no chain is handed
    // out.
    ExpectCrypt([&] { ToCert(pki.leaf).Verify(2, &now, &policy, nullptr, nullptr, &out); }, 102,
                L"GetChainBuildMode() & X509ChainPolicy::cptChainBuildSuppliedValData && pStore == NULL");
    EXPECT_EQ(out, nullptr);
    // The intermediate comes from the validation data.
    JexCrypt2Lib::ValidationDataStore store;
    // The intermediate is added at the same time now that the verification uses.
    store.AddCertificate(ToCert(pki.inter), now);
    policy.SetRevocationOption(0);
    // The root comes from trust and the intermediate from the validation data, giving three
    // certificates.
    ToCert(pki.leaf).Verify(2, &now, &policy, &store, nullptr, &out);
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->GetCertificates().size(), 3u);
}

TEST_F(ChainOptions, CmsCertificateOptionsTakeTheSignersChain)
{
    SignerCms signer;
    signer.SetCertificate(ToCert(pki.leaf));
    signer.SetTrustStore(&trust);
    signer.SetExtraStore(&extra);
    // Sets the option and asks a fresh SignedCms which certificates it would embed for signer.
    // Each one is wrapped, then the returned stack and its references are freed with
    // sk_X509_pop_free.
    auto subjects = [&](int option, bool skipSigner) {
        signer.SetCertificateOption(option);
        SignedCms cms;
        STACK_OF(X509)* stack = cms.EnumSignerCertificates(signer, skipSigner);
        std::vector<X509Certificate> certs;
        for (int i = 0; i < sk_X509_num(stack); ++i)
            certs.emplace_back(sk_X509_value(stack, i), 0);
        sk_X509_pop_free(stack, X509_free);
        return certs;
    };
    const X509Certificate leaf = ToCert(pki.leaf), inter = ToCert(pki.inter), root = ToCert(pki.root);
    // The whole chain is leaf, intermediate, root in that order. skipSigner drops the leaf and
    // NoRoot drops the root.
    EXPECT_EQ(subjects(SignerCms::cptCertChainWhole, false), (std::vector<X509Certificate>{leaf, inter, root}));
    EXPECT_EQ(subjects(SignerCms::cptCertChainWhole, true), (std::vector<X509Certificate>{inter, root}));
    EXPECT_EQ(subjects(SignerCms::cptCertChainNoRoot, false), (std::vector<X509Certificate>{leaf, inter}));

    // Without the intermediate no chain reaches the root.
    signer.SetExtraStore(nullptr);
    // Without the extra store the leaf has no path to the root, so the enumeration throws 146.
    ExpectCrypt([&] { subjects(SignerCms::cptCertChainWhole, false); }, 146);
}

}  // namespace
