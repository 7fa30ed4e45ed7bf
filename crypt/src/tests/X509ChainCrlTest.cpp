// Which CRL may decide a certificate's status, on the ordinary road and on
// the proof-of-existence road alike: delta CRLs, CRLs out of scope or not
// readable, and the CRLs of a CA that changed its key. Where the openssl
// command can judge the same files, its verdict is compared too.
#include <gtest/gtest.h>

#include <functional>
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
using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::ValidationDataStore;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Chain;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509Crl;
using JexCrypt2Lib::X509MemoryStore;

using Case = PathCase;

// Both roads give expected; the openssl command accepts the leaf exactly
// when expected is 0.
// poeExpected, when not -1, stands for the proof-of-existence road.
void ExpectOnBothRoads(const Case& c, int expected, const std::vector<std::string>& opensslOptions = {},
                       int poeExpected = -1)
{
    EXPECT_EQ(OrdinaryRoad(c), expected) << "ordinary road";
    EXPECT_EQ(PoeRoad(c), poeExpected == -1 ? expected : poeExpected) << "proof-of-existence road";
    std::string output;
    EXPECT_EQ(OpensslVerifies(c.anchor, c.untrusted, c.crls, c.leaf, opensslOptions, &output), expected == 0) << output;
}

// Hands out the same CRL for every certificate.
class StaticCrlClient : public JexCrypt2Lib::CrlClient {
public:
    explicit StaticCrlClient(X509_CRL* crl) : m_crl(crl, 0) { }
    std::string GetCrlUrl(const X509Certificate&) override { return {}; }
    X509Crl GetCrl(const X509Certificate&) override { return m_crl; }
    X509Crl GetLatestCrl(const X509Certificate&) override { return m_crl; }
    X509Crl GetCrlAfterTime(const X509Certificate&, const std::int64_t*, const X509Certificate&) override
    {
        return m_crl;
    }

private:
    X509Crl m_crl;
};

// ---- delta CRLs --------------------------------------------------------------

// The base CRL revokes the leaf; the delta CRL on it lists nothing. Deltas
// are not merged into their base, so the base decides whatever the order of
// the store, and a delta alone decides nothing.
TEST(DeltaCrl, TheBaseCrlDecidesInEitherOrder)
{
    ThreeLevels pki;
    const std::int64_t t = pki.now;
    CrlPtr base = Reparsed(
        MakeCrl({t - 3600, t + kDay, {{pki.leaf.get(), t - 7200, 1}}}, pki.inter.get(), pki.interKey.get()).get());
    CrlPtr delta =
        EditCrl(MakeCrl({t - 1800, t + kDay, {}}, pki.inter.get(), pki.interKey.get()), pki.interKey.get(), MakeDelta);
    CrlPtr rootCrl = Reparsed(MakeCrl({t - 3600, t + kDay, {}}, pki.root.get(), pki.rootKey.get()).get());

    const Case baseFirst{
        pki.root.get(), {pki.inter.get()}, {base.get(), delta.get(), rootCrl.get()}, pki.leaf.get(), t};
    const Case deltaFirst{
        pki.root.get(), {pki.inter.get()}, {delta.get(), base.get(), rootCrl.get()}, pki.leaf.get(), t};
    const Case deltaOnly{pki.root.get(), {pki.inter.get()}, {delta.get(), rootCrl.get()}, pki.leaf.get(), t};
    for (const Case* c : {&baseFirst, &deltaFirst}) {
        // OpenSSL reads deltas as deltas only with extended CRL support.
        ExpectOnBothRoads(*c, 149, {"-extended_crl", "-use_deltas"});
    }
    EXPECT_EQ(OrdinaryRoad(deltaOnly), 147);
    EXPECT_EQ(PoeRoad(deltaOnly), 147);

    // A delta that a CRL client hands out is no complete CRL either.
    const Case rootCrlOnly{pki.root.get(), {pki.inter.get()}, {rootCrl.get()}, pki.leaf.get(), t};
    StaticCrlClient deltaClient(delta.get());
    EXPECT_EQ(OrdinaryRoad(rootCrlOnly, &deltaClient), 147);
    StaticCrlClient baseClient(base.get());
    EXPECT_EQ(OrdinaryRoad(rootCrlOnly, &baseClient), 149);
}

// ---- what a CRL must be to decide --------------------------------------------

// A root, an intermediate (with the given key usage) and a leaf (with a CRL
// distribution point when one is given).
struct Levels {
    std::int64_t now = Now();
    KeyPtr rootKey = NewKey();
    KeyPtr interKey = NewKey();
    KeyPtr leafKey = NewKey();
    CertPtr root, inter, leaf;

    Levels(const std::string& interKeyUsage, const std::string& leafCrlDp)
    {
        root = MakeCert({"Scope Root", 1, now - 400 * kDay, now + 4000 * kDay, true, "", ""}, rootKey.get(), nullptr,
                        nullptr);
        inter = MakeCert({"Scope Sub", 2, now - 300 * kDay, now + 3000 * kDay, true, interKeyUsage, ""}, interKey.get(),
                         root.get(), rootKey.get());
        leaf = MakeCert({"Scope Leaf", 3, now - 100 * kDay, now + 300 * kDay, false, "", ""}, leafKey.get(),
                        inter.get(), interKey.get());
        if (!leafCrlDp.empty())
            leaf = WithExtension(leaf, NID_crl_distribution_points, leafCrlDp, interKey.get());
    }
};

// Each CRL below is refused on both roads for the reason its name gives
// (147, no usable CRL), and the openssl command refuses it too; the
// accepted ones show that the rule does not reach further than it should.
TEST(CrlFitness, BothRoadsRefuseTheSameCrls)
{
    constexpr const char* kSubDp = "URI:http://crl.example/sub.crl";
    struct Row {
        const char* name;
        std::string interKeyUsage;  // empty: keyCertSign and cRLSign
        std::string leafCrlDp;      // empty: none
        bool onRootCrl;             // the change is made to the root's CRL (for the intermediate)
        std::function<void(X509_CRL*)> edit;
        int expected;
        bool unknownCritical = false;  // on the leaf's CRL
    };
    auto idp = [](const std::string& value) {
        return [value](X509_CRL* crl) { AddCrlExtension(crl, NID_issuing_distribution_point, value); };
    };
    auto nothing = [](X509_CRL*) {};
    const std::vector<Row> rows = {
        {"plain CRLs", "", "", false, nothing, 0},
        {"unknown critical CRL extension", "", "", false, nothing, 147, true},
        {"unknown critical entry extension", "", "", false,
         [](X509_CRL* crl) { AddEntryWithUnknownCriticalExtension(crl, Now() - 7200); }, 147},
        {"signer without cRLSign", "critical,keyCertSign", "", false, nothing, 147},
        {"only user certificates, for the leaf", "", "", false, idp("critical,onlyuser:TRUE"), 0},
        {"only user certificates, for the intermediate", "", "", true, idp("critical,onlyuser:TRUE"), 147},
        {"only CA certificates, for the leaf", "", "", false, idp("critical,onlyCA:TRUE"), 147},
        {"only CA certificates, for the intermediate", "", "", true, idp("critical,onlyCA:TRUE"), 0},
        {"only attribute certificates", "", "", false, idp("critical,onlyAA:TRUE"), 147},
        {"only some reasons", "", "", false, idp("critical,onlysomereasons:keyCompromise"), 147},
        {"indirect CRL", "", "", false, idp("critical,indirectCRL:TRUE"), 147},
        {"the leaf's distribution point", "", kSubDp, false, idp(std::string("critical,fullname:") + kSubDp), 0},
        {"another distribution point", "", kSubDp, false, idp("critical,fullname:URI:http://crl.example/other.crl"),
         147},
        {"a distribution point the leaf does not name", "", "", false, idp(std::string("critical,fullname:") + kSubDp),
         147},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Levels pki(row.interKeyUsage, row.leafCrlDp);
        const std::int64_t t = pki.now;
        CrlPtr leafCrl = MakeCrl({t - 3600, t + kDay, {}, row.unknownCritical}, pki.inter.get(), pki.interKey.get());
        CrlPtr interCrl = MakeCrl({t - 3600, t + kDay, {}}, pki.root.get(), pki.rootKey.get());
        if (row.onRootCrl)
            interCrl = EditCrl(interCrl, pki.rootKey.get(), row.edit);
        else
            leafCrl = EditCrl(leafCrl, pki.interKey.get(), row.edit);
        const Case c{pki.root.get(), {pki.inter.get()}, {leafCrl.get(), interCrl.get()}, pki.leaf.get(), t};
        ExpectOnBothRoads(c, row.expected);
    }
}

// ---- key rollover ------------------------------------------------------------

// "Roll CA" certifies with one key and may sign its CRLs with the other.
// Paths: the leaf under the old key reaches the root through old-with-new
// and the new CA certificate; the leaf under the new key through
// new-with-old and the old CA certificate. The self-issued certificate in
// the middle is checked like any other CA certificate. When it is revoked,
// the proof-of-existence road answers as for any revoked intermediate: the
// leaf, known only from the verification time on, came after the
// revocation (164).
TEST(KeyRollover, CrlsOfEitherKeyAndRevokedRolloverCertificates)
{
    RolloverPki pki;
    CrlPtr rootCrl = pki.RootCrl();
    const std::int64_t t = pki.now;
    struct Row {
        const char* name;
        bool leafUnderNewKey;
        std::vector<CrlPtr> caCrls;
        int expected;
        int poeExpected = -1;
    };
    std::vector<Row> rows;
    rows.push_back({"old with new, CRL by the new key", false, {}, 0});
    rows.back().caCrls.push_back(pki.CaCrl(true));
    rows.push_back({"old with new, CRLs by both keys, the old one first", false, {}, 0});
    rows.back().caCrls.push_back(pki.CaCrl(false));
    rows.back().caCrls.push_back(pki.CaCrl(true));
    rows.push_back({"old with new, leaf revoked on the new key's CRL", false, {}, 149});
    rows.back().caCrls.push_back(pki.CaCrl(true, {{pki.leafOld.get(), t - 7200, 1}}));
    rows.push_back({"old with new, rollover certificate revoked", false, {}, 149, 164});
    rows.back().caCrls.push_back(pki.CaCrl(true, {{pki.oldWithNew.get(), t - 7200, 1}}));
    rows.push_back({"new with old, CRL by the old key", true, {}, 0});
    rows.back().caCrls.push_back(pki.CaCrl(false));
    rows.push_back({"new with old, leaf revoked on the old key's CRL", true, {}, 149});
    rows.back().caCrls.push_back(pki.CaCrl(false, {{pki.leafNew.get(), t - 7200, 1}}));
    rows.push_back({"new with old, rollover certificate revoked", true, {}, 149, 164});
    rows.back().caCrls.push_back(pki.CaCrl(false, {{pki.newWithOld.get(), t - 7200, 1}}));
    // Each CRL signed by the key that certified the certificate it speaks for.
    rows.push_back({"new with old, rollover certificate revoked, CRLs by both keys", true, {}, 149, 164});
    rows.back().caCrls.push_back(pki.CaCrl(true));
    rows.back().caCrls.push_back(pki.CaCrl(false, {{pki.newWithOld.get(), t - 7200, 1}}));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Case c{pki.root.get(), {}, {}, nullptr, t};
        if (row.leafUnderNewKey) {
            c.untrusted = {pki.caOld.get(), pki.newWithOld.get()};
            c.leaf = pki.leafNew.get();
        } else {
            c.untrusted = {pki.caNew.get(), pki.oldWithNew.get()};
            c.leaf = pki.leafOld.get();
        }
        for (const CrlPtr& crl : row.caCrls)
            c.crls.push_back(crl.get());
        c.crls.push_back(rootCrl.get());
        ExpectOnBothRoads(c, row.expected, {}, row.poeExpected);
    }
}

// Option 2 leaves out the self-issued anchor only: the path of four is
// checked at its first three positions and built without a CRL of the root
// for the root itself.
TEST(KeyRollover, OptionTwoChecksEveryPositionButTheAnchor)
{
    RolloverPki pki;
    CrlPtr caCrl = pki.CaCrl(true);
    CrlPtr rootCrl = pki.RootCrl();
    X509MemoryStore trust, extra;
    X509ChainPolicy policy;
    const Case c{pki.root.get(),
                 {pki.caNew.get(), pki.oldWithNew.get()},
                 {caCrl.get(), rootCrl.get()},
                 pki.leafOld.get(),
                 pki.now};
    SetUpPolicy(policy, trust, extra, c);
    for (X509_CRL* crl : c.crls)
        extra.AddCrl(X509Crl(crl, 0));
    X509Chain chain(&policy);
    chain.Build(X509Certificate(c.leaf, 0), &c.at);
    ASSERT_EQ(chain.GetElements().size(), 4u);
    EXPECT_EQ(chain.GetElements()[1].GetCertificate(), ToCert(pki.oldWithNew));
    EXPECT_EQ(chain.GetElements()[0].GetCrl(), X509Crl(caCrl.get(), 0));
    EXPECT_EQ(chain.GetElements()[1].GetCrl(), X509Crl(caCrl.get(), 0));
    EXPECT_EQ(chain.GetElements()[2].GetCrl(), X509Crl(rootCrl.get(), 0));
    EXPECT_TRUE(chain.GetElements()[3].GetCrl().IsEmpty());
}

}  // namespace
