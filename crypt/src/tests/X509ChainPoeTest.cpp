// Chain validation at past times with proof-of-existence (POE) times, over
// PKIs, CRLs and OCSP responses made in code, reached through certificate
// verification with validation data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypt/src/CryptException.h"
#include "crypt/src/tests/ChainCrlFixtures.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/RevocationClients.h"
#include "crypt/src/x509/ValidationDataStore.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"

namespace {

using namespace chainfx;
using JexCrypt2Lib::ValidationDataStore;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Chain;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509Crl;
using JexCrypt2Lib::X509MemoryStore;
using JexOcsp2Lib::OcspResponse;

// Hands out one CRL and records which call asked for it.
class OneCrlClient : public JexCrypt2Lib::CrlClient {
public:
    X509Crl crl;
    std::vector<std::string> calls;

    std::string GetCrlUrl(const X509Certificate&) override { return {}; }
    X509Crl GetCrl(const X509Certificate&) override { return Answer("GetCrl"); }
    X509Crl GetLatestCrl(const X509Certificate&) override { return Answer("GetLatestCrl"); }
    X509Crl GetCrlAfterTime(const X509Certificate&, const std::int64_t*, const X509Certificate&) override
    {
        return Answer("GetCrlAfterTime");
    }

private:
    X509Crl Answer(const char* call)
    {
        calls.emplace_back(call);
        return crl;
    }
};

// Hands out a copy of one response.
class OneOcspClient : public JexCrypt2Lib::OcspClient {
public:
    std::unique_ptr<OcspResponse> response;
    int calls = 0;

    std::string GetOcspUrl(const X509Certificate&) override { return {}; }
    OcspResponse* GetOcspResponse(const X509Certificate&, const X509Certificate&) override { return Answer(); }
    OcspResponse* GetLatestOcspResponse(const X509Certificate&, const X509Certificate&) override { return Answer(); }
    OcspResponse* GetOcspResponseAfterTime(const X509Certificate&, const X509Certificate&, const std::int64_t*) override
    {
        return Answer();
    }
    void SetTrustStore(JexCrypt2Lib::X509Store* store) override { m_trust = store; }
    JexCrypt2Lib::X509Store* GetTrustStore() override { return m_trust; }
    void SetExtraStore(JexCrypt2Lib::X509Store* store) override { m_extra = store; }
    JexCrypt2Lib::X509Store* GetExtraStore() override { return m_extra; }

private:
    OcspResponse* Answer()
    {
        ++calls;
        return response ? new OcspResponse(*response) : nullptr;
    }
    JexCrypt2Lib::X509Store* m_trust = nullptr;
    JexCrypt2Lib::X509Store* m_extra = nullptr;
};

// Root (trusted), intermediate and leaf valid around T; the verification
// goes through X509Certificate::Verify with a validation-data store, as the
// signature verifiers use it.
class PoeChain : public ThreeLevelChain {
protected:
    const std::int64_t T = pki.now;
    ValidationDataStore store;

    X509Crl InterCrl(std::int64_t thisUpdate, std::int64_t nextUpdate, const std::vector<RevokedSpec>& revoked = {})
    {
        return ToCrl(MakeCrl({thisUpdate, nextUpdate, revoked}, pki.inter.get(), pki.interKey.get()));
    }
    X509Crl RootCrl(std::int64_t thisUpdate, std::int64_t nextUpdate, const std::vector<RevokedSpec>& revoked = {})
    {
        return ToCrl(MakeCrl({thisUpdate, nextUpdate, revoked}, pki.root.get(), pki.rootKey.get()));
    }

    // Verifies the leaf at t; the chain built, also after a failure.
    std::unique_ptr<X509Chain> Verify(std::int64_t t, const X509Certificate& leaf)
    {
        X509Chain* out = nullptr;
        try {
            leaf.Verify(2, &t, &policy, &store, nullptr, &out);
        } catch (...) {
            delete out;
            throw;
        }
        return std::unique_ptr<X509Chain>(out);
    }
    std::unique_ptr<X509Chain> Verify(std::int64_t t) { return Verify(t, ToCert(pki.leaf)); }

    std::int64_t PoeOf(const X509Crl& crl) const
    {
        std::int64_t poe = -1;
        EXPECT_TRUE(store.FindCrl(crl.GetX509Crl(), poe));
        return poe;
    }
};

// The intermediate is revoked at T - 10 days. Whether that breaks the leaf
// depends on when the leaf is known to have existed and on the time the
// validation is made for.
TEST_F(PoeChain, IssuerRevokedBeforeOrAfterTheCertificatesPoe)
{
    struct Case {
        const char* name;
        std::int64_t leafPoe;
        std::int64_t verifyAt;
        int expected;  // 0: valid
    };
    const std::vector<Case> cases = {
        {"leaf known before the revocation, validated then", T - 30 * kDay, T - 30 * kDay, 0},
        {"leaf known only after the revocation", T - 5 * kDay, T - 5 * kDay, 164},
        {"leaf known before, validated now: the issuer is revoked", T - 30 * kDay, T, 149},
    };
    const X509Crl leafCrl = InterCrl(T - 31 * kDay, T + kDay);
    const X509Crl rootCrl = RootCrl(T - 9 * kDay, T + kDay, {{pki.inter.get(), T - 10 * kDay}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = ValidationDataStore();
        store.AddCertificate(ToCert(pki.leaf), c.leafPoe);
        store.AddCrl(leafCrl, T - 30 * kDay);
        store.AddCrl(rootCrl, T - 9 * kDay);
        if (c.expected == 0) {
            std::unique_ptr<X509Chain> chain = Verify(c.verifyAt);
            ASSERT_NE(chain, nullptr);
            ASSERT_EQ(chain->GetElements().size(), 3u);
            EXPECT_EQ(chain->GetElements()[0].GetCrl(), leafCrl);
            EXPECT_EQ(chain->GetElements()[1].GetCrl(), rootCrl);
            EXPECT_TRUE(chain->GetElements()[2].GetCrl().IsEmpty());
        } else {
            ExpectCrypt([&] { Verify(c.verifyAt); }, c.expected);
        }
    }
}

TEST_F(PoeChain, LeafRevokedBeforeOrAfterTheVerificationTime)
{
    const X509Crl rootCrl = RootCrl(T - 3600, T + kDay);
    const X509Crl leafCrl = InterCrl(T - 3600, T + kDay, {{pki.leaf.get(), T - kDay}});
    for (const auto& [verifyAt, expected] : std::vector<std::pair<std::int64_t, int>>{{T, 149}, {T - 2 * kDay, 0}}) {
        store = ValidationDataStore();
        store.AddCrl(leafCrl, T - 3000);
        store.AddCrl(rootCrl, T - 3000);
        if (expected == 0) {
            EXPECT_NE(Verify(verifyAt), nullptr);
        } else {
            ExpectCrypt([&] { Verify(verifyAt); }, expected);
        }
        // Certificates the store did not hold are known from the
        // verification time on.
        std::int64_t poe = 0;
        EXPECT_TRUE(store.FindCertificate(ToCert(pki.inter), poe));
        EXPECT_EQ(poe, verifyAt);
        EXPECT_TRUE(store.FindCertificate(ToCert(pki.leaf), poe));
        EXPECT_EQ(poe, verifyAt);
    }
}

// Revocation data counts only when its POE lies inside the validity of the
// certificate that signed it (the intermediate, from T - 300 days).
TEST_F(PoeChain, RevocationDataPoeOutsideTheSignersValidityIsNotUsed)
{
    const X509Crl rootCrl = RootCrl(T - 3600, T + kDay);
    const X509Crl leafCrl = InterCrl(T - 3600, T + kDay);
    const std::vector<std::pair<std::int64_t, int>> cases = {
        {T - 3000, 0},
        {T - 301 * kDay, 147},  // before the intermediate existed
        {0, 147},               // no POE at all
    };
    for (const auto& [crlPoe, expected] : cases) {
        SCOPED_TRACE(crlPoe);
        store = ValidationDataStore();
        store.AddCrl(rootCrl, T - 3000);
        store.AddCrl(leafCrl, crlPoe);
        if (expected == 0)
            EXPECT_NE(Verify(T), nullptr);
        else
            ExpectCrypt([&] { Verify(T); }, expected, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }

    // The same for OCSP responses.
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    const OcspResponse leafOcsp = MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_GOOD, T - 3600, T + kDay}},
                                           pki.inter.get(), pki.inter.get(), pki.interKey.get());
    const OcspResponse interOcsp = MakeOcsp({{pki.inter.get(), V_OCSP_CERTSTATUS_GOOD, T - 3600, T + kDay}},
                                            pki.root.get(), pki.root.get(), pki.rootKey.get());
    for (const auto& [ocspPoe, expected] : cases) {
        SCOPED_TRACE(ocspPoe);
        store = ValidationDataStore();
        store.AddOcspResponse(interOcsp, T - 3000);
        store.AddOcspResponse(leafOcsp, ocspPoe);
        if (expected == 0) {
            std::unique_ptr<X509Chain> chain = Verify(T);
            ASSERT_NE(chain->GetElements()[0].GetOcspResponse(), nullptr);
            EXPECT_EQ(*chain->GetElements()[0].GetOcspResponse(), leafOcsp);
        } else {
            ExpectCrypt([&] { Verify(T); }, expected, L"pOcspResponse=NULL");
        }
    }
}

// A CRL without nextUpdate speaks for the policy's maximum age after its
// thisUpdate (one day by default), as on the ordinary road.
TEST_F(PoeChain, CrlWithoutNextUpdateServesItsMaximumAge)
{
    store.AddCrl(RootCrl(T - 3600, T + kDay), T - 3000);
    for (const auto& [thisUpdate, expected] :
         std::vector<std::pair<std::int64_t, int>>{{T - 3600, 0}, {T - 2 * kDay, 147}}) {
        SCOPED_TRACE(thisUpdate);
        const X509Crl crl = ToCrl(MakeCrl({thisUpdate, std::nullopt, {}}, pki.inter.get(), pki.interKey.get()));
        store.AddCrl(crl, T - 3000);
        if (expected == 0)
            EXPECT_EQ(Verify(T)->GetElements()[0].GetCrl(), crl);
        else
            ExpectCrypt([&] { Verify(T); }, expected);
        store = ValidationDataStore();
        store.AddCrl(RootCrl(T - 3600, T + kDay), T - 3000);
    }
}

// OCSP or CRL with CRLs preferred: without a CRL the response decides.
TEST_F(PoeChain, PreferredCrlMissingLeavesTheResponse)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    policy.SetPreferCrl(true);
    policy.SetRevocationOption(1);
    const OcspResponse leafOcsp = MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_REVOKED, T - 3600, T + kDay, T - kDay}},
                                           pki.inter.get(), pki.inter.get(), pki.interKey.get());
    store.AddOcspResponse(leafOcsp, T - 3000);
    ExpectCrypt([&] { Verify(T); }, 149);
    EXPECT_NE(Verify(T - 2 * kDay), nullptr);
}

// A response that names two certificates: the status of the leaf is read
// from the single response about the leaf, whichever place it has.
TEST_F(PoeChain, OcspStatusIsReadFromTheLeafsSingleResponse)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    policy.SetRevocationOption(1);
    KeyPtr otherKey = NewKey();
    CertPtr other = MakeCert({"Other Leaf", 9, T - 100 * kDay, T + 300 * kDay}, otherKey.get(), pki.inter.get(),
                             pki.interKey.get());
    const OcspResponse both = MakeOcsp({{other.get(), V_OCSP_CERTSTATUS_GOOD, T - 3600, T + kDay},
                                        {pki.leaf.get(), V_OCSP_CERTSTATUS_REVOKED, T - 3600, T + kDay, T - 2 * kDay}},
                                       pki.inter.get(), pki.inter.get(), pki.interKey.get());
    store.AddOcspResponse(both, T - 3000);
    ExpectCrypt([&] { Verify(T); }, 149);
    EXPECT_NE(Verify(T, ToCert(other)), nullptr);
}

// Data that a client fetches during the build exists, as far as anyone can
// prove, only from now on.
TEST_F(PoeChain, ClientDataGetsNowAsItsPoe)
{
    FrozenClock clock(T);
    OneCrlClient client;
    policy.SetCrlClient(&client);
    policy.SetChainBuildMode(4 | 1);
    client.crl = InterCrl(T - 31 * kDay, T + kDay);

    // Intermediate not revoked: the fetched CRL is used and recorded at now.
    store.AddCrl(RootCrl(T - 3600, T + kDay), T - 3000);
    std::unique_ptr<X509Chain> chain = Verify(T - 2 * kDay);
    EXPECT_EQ(chain->GetElements()[0].GetCrl(), client.crl);
    EXPECT_EQ(PoeOf(client.crl), T);
    EXPECT_EQ(client.calls, std::vector<std::string>{"GetCrl"});

    // Intermediate revoked at T - 10 days: data fetched now can never show
    // the leaf's status from before that revocation.
    store = ValidationDataStore();
    client.calls.clear();
    store.AddCertificate(ToCert(pki.leaf), T - 30 * kDay);
    store.AddCrl(RootCrl(T - 9 * kDay, T + kDay, {{pki.inter.get(), T - 10 * kDay}}), T - 9 * kDay);
    ExpectCrypt([&] { Verify(T - 30 * kDay); }, 147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    EXPECT_EQ(client.calls, (std::vector<std::string>{"GetCrl", "GetCrlAfterTime"}));

    // An OCSP client's answer likewise.
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    policy.SetRevocationOption(1);
    OneOcspClient ocsp;
    policy.SetOcspClient(&ocsp);
    ocsp.response =
        std::make_unique<OcspResponse>(MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_GOOD, T - 3600, T + kDay}},
                                                pki.inter.get(), pki.inter.get(), pki.interKey.get()));
    store = ValidationDataStore();
    EXPECT_NE(Verify(T - 1800), nullptr);
    std::int64_t poe = 0;
    EXPECT_TRUE(store.FindOcspResponse(*ocsp.response, poe));
    EXPECT_EQ(poe, T);
    EXPECT_EQ(ocsp.calls, 1);
}

// Certificates whose POE lies outside their validity: the leaf itself ends
// the build; an intermediate is dropped and the build ends when no other
// path is left.
TEST_F(PoeChain, CertificatePoeOutsideItsValidity)
{
    policy.SetRevocationOption(0);
    store.AddCertificate(ToCert(pki.leaf), T - 101 * kDay);
    ExpectCrypt([&] { Verify(T); }, 167);

    store = ValidationDataStore();
    store.AddCertificate(ToCert(pki.inter), T + 3001 * kDay);
    X509Chain* out = nullptr;
    const std::int64_t t = T;
    ExpectCrypt([&] { ToCert(pki.leaf).Verify(2, &t, &policy, &store, nullptr, &out); }, 167,
                L"POE < NotBefore or POE > NotAfter");
    // The chain is handed out after a failure too.
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    ASSERT_TRUE(chain->GetLastFailure().IsSet());
    EXPECT_EQ(chain->GetLastFailure().Get()->GetCode(), 167);

    // A POE of 0 means none: the certificate is known from the verification
    // time on.
    store = ValidationDataStore();
    store.AddCertificate(ToCert(pki.inter), 0);
    EXPECT_NE(Verify(T), nullptr);
    std::int64_t poe = 0;
    EXPECT_TRUE(store.FindCertificate(ToCert(pki.inter), poe));
    EXPECT_EQ(poe, T);
}

// Verification with validation data: its own checks, the time taken as
// given by the time test, and the chain that stays usable on its own.
TEST_F(PoeChain, VerifyWithValidationData)
{
    policy.SetRevocationOption(0);
    X509Chain* out = nullptr;
    const std::int64_t zero = 0;
    // Time 0: the time test reads 1970 (118), the chain is built for now.
    ExpectCrypt([&] { ToCert(pki.leaf).Verify(2, &zero, &policy, &store, nullptr, &out); }, 118);
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->GetCertificates().size(), 3u);
    EXPECT_FALSE(chain->GetLastFailure().IsSet());

    // Without supplied-data bits and without a store the build keeps its
    // POE times to itself.
    policy.SetChainBuildMode(0);
    out = nullptr;
    const std::int64_t t = T;
    ExpectCrypt([&] { ToCert(pki.leaf).Verify(2, &t, &policy, nullptr, nullptr, &out); }, 146);
    delete out;

    // An item without its object is refused.
    policy.SetChainBuildMode(4);
    store = ValidationDataStore();
    store.AddCrl(X509Crl(), T);
    ExpectCrypt([&] { Verify(T); }, 101, L"crlNext.GetCrl()=NULL or crlNext.GetCrl()->GetX509Crl()=NULL");

    // The chain keeps the policy it was built on: a copy whose extra store
    // holds the validation data.
    store = ValidationDataStore();
    chain = Verify(T);
    std::unique_ptr<X509Chain> copy(chain->Clone());
    chain.reset();
    ASSERT_NE(copy->GetPolicy(), nullptr);
    ASSERT_NE(copy->GetPolicy()->GetExtraStore(), nullptr);
    EXPECT_EQ(copy->GetPolicy()->GetExtraStore()->GetCertificates().size(), 2u);
    EXPECT_EQ(copy->GetPolicy()->GetTrustStore(), &trust);
}

// Root, a CA "Mid" under it, and two certificates of the CA "Chain Sub" with
// one key: Sub1 under Mid, Sub2 directly under the root. Mid is revoked
// before Sub1 is known to exist.
class PoeRepath : public ::testing::Test {
protected:
    const std::int64_t T = Now();
    KeyPtr rootKey = NewKey(), midKey = NewKey(), subKey = NewKey(), leafKey = NewKey();
    CertPtr root = MakeCert({"Chain Root", 1, T - 400 * kDay, T + 4000 * kDay, true}, rootKey.get(), nullptr, nullptr);
    CertPtr mid =
        MakeCert({"Chain Mid", 2, T - 350 * kDay, T + 3500 * kDay, true}, midKey.get(), root.get(), rootKey.get());
    CertPtr sub1 =
        MakeCert({"Chain Sub", 3, T - 300 * kDay, T + 3000 * kDay, true}, subKey.get(), mid.get(), midKey.get());
    CertPtr sub2 =
        MakeCert({"Chain Sub", 4, T - 300 * kDay, T + 3000 * kDay, true}, subKey.get(), root.get(), rootKey.get());
    CertPtr leaf = MakeCert({"Chain Leaf", 5, T - 100 * kDay, T + 300 * kDay}, leafKey.get(), sub1.get(), subKey.get());
    X509MemoryStore trust, extra;
    X509ChainPolicy policy;
    ValidationDataStore store;

    void SetUp() override
    {
        trust.AddCertificate(ToCert(root));
        policy.SetTrustStore(&trust);
        policy.SetExtraStore(&extra);
        policy.SetChainBuildMode(4);
        policy.SetPurpose(0);
        const auto crl = [&](X509* issuer, EVP_PKEY* key, std::vector<RevokedSpec> revoked) {
            store.AddCrl(ToCrl(MakeCrl({T - 3600, T + kDay, std::move(revoked)}, issuer, key)), T - 3000);
        };
        crl(sub1.get(), subKey.get(), {});
        crl(mid.get(), midKey.get(), {});
        crl(root.get(), rootKey.get(), {{mid.get(), T - 10 * kDay}});
    }
};

TEST_F(PoeRepath, AnotherPathIsTriedWhenAnIssuerWasRevokedFirst)
{
    // Sub1 first, so that the verifier takes the path through Mid first.
    extra.AddCertificate(ToCert(sub1));
    extra.AddCertificate(ToCert(mid));
    extra.AddCertificate(ToCert(sub2));
    X509Chain* out = nullptr;
    const std::int64_t t = T;
    ToCert(leaf).Verify(2, &t, &policy, &store, nullptr, &out);
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    const std::vector<X509Certificate> path = chain->GetCertificates();
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[1], ToCert(sub2));
    EXPECT_EQ(path[2], ToCert(root));
    // The path through Sub1 was checked first.
    std::int64_t poe = 0;
    EXPECT_TRUE(store.FindCertificate(ToCert(sub1), poe));
}

TEST_F(PoeRepath, NoOtherPathLeavesTheIssuerRevocation)
{
    extra.AddCertificate(ToCert(sub1));
    extra.AddCertificate(ToCert(mid));
    X509Chain* out = nullptr;
    const std::int64_t t = T;
    ExpectCrypt([&] { ToCert(leaf).Verify(2, &t, &policy, &store, nullptr, &out); }, 164,
                L"issuerRevocationTime < currCertPOE");
    std::unique_ptr<X509Chain> chain(out);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->GetLastFailure().Get()->GetCode(), 164);
}

// ---- verify depth ------------------------------------------------------------

// A root (the trust anchor), a line of cas CA certificates under it and a
// leaf under the last, with a CRL of every issuer.
struct LinePki {
    std::int64_t now = Now();
    std::vector<KeyPtr> keys;
    std::vector<CertPtr> certs;  // root, the CAs, the leaf
    std::vector<CrlPtr> crls;

    explicit LinePki(int cas)
    {
        for (int i = 0; i <= cas + 1; ++i) {
            const bool leaf = i == cas + 1;
            keys.push_back(NewKey());
            const std::string name = i == 0 ? "Line Root" : leaf ? "Line Leaf" : "Line CA " + std::to_string(i);
            X509* issuer = i == 0 ? nullptr : certs.back().get();
            EVP_PKEY* issuerKey = i == 0 ? nullptr : keys[i - 1].get();
            certs.push_back(MakeCert({name, i + 1, now - (400 - i) * kDay, now + 300 * kDay, !leaf, "", ""},
                                     keys.back().get(), issuer, issuerKey));
            if (!leaf)
                crls.push_back(
                    Reparsed(MakeCrl({now - 3600, now + kDay, {}}, certs.back().get(), keys.back().get()).get()));
        }
    }

    PathCase Case(int depth) const
    {
        PathCase c{certs.front().get(), {}, {}, certs.back().get(), now, {}};
        c.settings = [depth](X509ChainPolicy& policy) { policy.SetVerifyDepth(depth); };
        for (std::size_t i = 1; i + 1 < certs.size(); ++i)
            c.untrusted.push_back(certs[i].get());
        for (const CrlPtr& crl : crls)
            c.crls.push_back(crl.get());
        return c;
    }
};

// The chain policy's verify depth (the CA certificates allowed between the
// leaf and the trust anchor; -1 none) is applied alike by Build and by the
// proof-of-existence road, the one signatures are verified on: a longer
// path is refused with 117 and the verifier's text on both, as the openssl
// command refuses it with -verify_depth.
TEST(PoeDepth, BothRoadsApplyTheVerifyDepthAlike)
{
    const std::wstring tooLong = L"certificate chain too long";
    constexpr int kLengths = 4;  // 0 to 3 CA certificates between
    const struct {
        int depth;
        int expected[kLengths];  // by the number of CA certificates
    } rows[] = {
        {-1, {0, 0, 0, 0}},       // no limit
        {0, {0, 117, 117, 117}},  // no CA between
        {1, {0, 0, 117, 117}},    // at most one
        {2, {0, 0, 0, 117}},      // at most two
        {3, {0, 0, 0, 0}},        // at most three
    };
    std::vector<LinePki> pkis;
    for (int cas = 0; cas < kLengths; ++cas)
        pkis.emplace_back(cas);
    for (const auto& row : rows) {
        for (int cas = 0; cas < kLengths; ++cas) {
            SCOPED_TRACE("depth " + std::to_string(row.depth) + ", " + std::to_string(cas) + " CA certificates");
            const PathCase c = pkis[cas].Case(row.depth);
            const int expected = row.expected[cas];
            std::wstring ordinaryText, poeText;
            EXPECT_EQ(OrdinaryRoad(c, nullptr, &ordinaryText), expected) << "ordinary road";
            EXPECT_EQ(PoeRoad(c, &poeText), expected) << "proof-of-existence road";
            EXPECT_EQ(ordinaryText, expected ? tooLong : L"");
            EXPECT_EQ(poeText, expected ? tooLong : L"");
            std::vector<std::string> options;
            if (row.depth >= 0)
                options = {"-verify_depth", std::to_string(row.depth)};
            std::string output;
            EXPECT_EQ(OpensslVerifies(c.anchor, c.untrusted, c.crls, c.leaf, options, &output), expected == 0)
                << output;
        }
    }
}

}  // namespace
