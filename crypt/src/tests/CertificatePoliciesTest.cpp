// Certificate policies on both roads of the chain builder: paths made in
// code in the manner of the well-known policy test paths (no policies
// anywhere, a CA that requires an explicit policy, a policy mapping, a CA
// asserting anyPolicy), judged under the chain policy's policy settings by
// Build, by the proof-of-existence road and by "openssl verify" over the
// same files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "crypt/src/tests/ChainCrlFixtures.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/X509ChainPolicy.h"

namespace {

using namespace chainfx;
using JexCrypt2Lib::X509ChainPolicy;

constexpr const char* kP1 = "1.3.6.1.4.1.51871.7.1";
constexpr const char* kP2 = "1.3.6.1.4.1.51871.7.2";
constexpr const char* kAnyPolicy = "2.5.29.32.0";

// Extensions of one certificate as configuration texts (NID, value).
using Extensions = std::vector<std::pair<int, std::string>>;

// A root without policy extensions (the trust anchor), a CA and a leaf under
// it, each of the two with the given extensions, and the CRLs of both
// issuers so that every road also checks revocation.
struct PolicyPath {
    std::int64_t now = Now();
    KeyPtr rootKey = NewKey();
    KeyPtr caKey = NewKey();
    KeyPtr leafKey = NewKey();
    CertPtr root, ca, leaf;
    CrlPtr rootCrl, caCrl;

    PolicyPath(const Extensions& caExtensions, const Extensions& leafExtensions)
    {
        root = MakeCert({"Policy Root", 1, now - 400 * kDay, now + 4000 * kDay, true, "", ""}, rootKey.get(), nullptr,
                        nullptr);
        ca = MakeCert({"Policy CA", 2, now - 300 * kDay, now + 3000 * kDay, true, "", ""}, caKey.get(), root.get(),
                      rootKey.get());
        for (const auto& [nid, value] : caExtensions)
            ca = WithExtension(ca, nid, value, rootKey.get());
        leaf = MakeCert({"Policy Leaf", 3, now - 100 * kDay, now + 300 * kDay, false, "", ""}, leafKey.get(), ca.get(),
                        caKey.get());
        for (const auto& [nid, value] : leafExtensions)
            leaf = WithExtension(leaf, nid, value, caKey.get());
        rootCrl = Reparsed(MakeCrl({now - 3600, now + kDay, {}}, root.get(), rootKey.get()).get());
        caCrl = Reparsed(MakeCrl({now - 3600, now + kDay, {}}, ca.get(), caKey.get()).get());
    }
};

// The chain policy's policy settings and the openssl options that say the same.
struct Settings {
    bool policyCheck = false;
    bool explicitPolicy = false;
    bool inhibitMapping = false;
    bool inhibitAny = false;
    std::vector<std::string> oids;

    void ApplyTo(X509ChainPolicy& policy) const
    {
        policy.SetPolicyCheck(policyCheck);
        policy.SetExplicitPolicy(explicitPolicy);
        policy.SetInhibitPolicyMapping(inhibitMapping);
        policy.SetInhibitAnyPolicy(inhibitAny);
        policy.SetPolicyOids(oids);
    }

    std::vector<std::string> OpensslOptions() const
    {
        std::vector<std::string> options;
        if (policyCheck)
            options.emplace_back("-policy_check");
        if (explicitPolicy)
            options.emplace_back("-explicit_policy");
        if (inhibitMapping)
            options.emplace_back("-inhibit_map");
        if (inhibitAny)
            options.emplace_back("-inhibit_any");
        for (const std::string& oid : oids)
            options.insert(options.end(), {"-policy", oid});
        return options;
    }
};

Extensions Policies(const std::string& list)
{
    return {{NID_certificate_policies, list}};
}

// Each path is judged alike by Build, by the proof-of-existence road (the
// one signatures are verified on) and by the openssl command; a refusal is
// 117 on both roads.
TEST(CertificatePolicies, BothRoadsApplyThePolicySettingsAlike)
{
    const std::string p1 = kP1;
    const std::string p2 = kP2;
    const Settings explicitP1{true, true, false, false, {p1}};
    const Settings checkOnly{true, false, false, false, {}};
    const Settings checkP1{true, false, false, false, {p1}};
    const Settings inhibitedMapping{true, true, true, false, {p1}};
    const Settings inhibitedAny{true, true, false, true, {p1}};
    struct Row {
        const char* name;
        Extensions ca;
        Extensions leaf;
        Settings settings;
        int expected;
    };
    const std::vector<Row> rows = {
        // No certificate asserts a policy while one is required.
        {"no policies, explicit policy required", {}, {}, explicitP1, 117},
        {"no policies, policy check only", {}, {}, checkOnly, 0},
        {"every certificate asserts the acceptable policy", Policies(p1), Policies(p1), explicitP1, 0},
        {"the path asserts a policy outside the acceptable set", Policies(p2), Policies(p2), explicitP1, 117},
        // The CA's own constraint requires an explicit policy at once, while
        // the chain policy does not.
        {"the CA requires an explicit policy, the leaf asserts none",
         {{NID_certificate_policies, p1}, {NID_policy_constraints, "critical,requireExplicitPolicy:0"}},
         {},
         checkP1,
         117},
        {"the CA requires an explicit policy, the leaf asserts it",
         {{NID_certificate_policies, p1}, {NID_policy_constraints, "critical,requireExplicitPolicy:0"}},
         Policies(p1),
         checkP1,
         0},
        // The CA maps P1 to P2 and the leaf asserts P2.
        {"a policy mapping, mapping allowed",
         {{NID_certificate_policies, p1}, {NID_policy_mappings, p1 + ":" + p2}},
         Policies(p2),
         explicitP1,
         0},
        {"a policy mapping, mapping inhibited",
         {{NID_certificate_policies, p1}, {NID_policy_mappings, p1 + ":" + p2}},
         Policies(p2),
         inhibitedMapping,
         117},
        // The CA asserts anyPolicy only.
        {"anyPolicy at the CA, allowed", Policies(kAnyPolicy), Policies(p1), explicitP1, 0},
        {"anyPolicy at the CA, inhibited", Policies(kAnyPolicy), Policies(p1), inhibitedAny, 117},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PolicyPath pki(row.ca, row.leaf);
        const PathCase c{
            pki.root.get(), {pki.ca.get()}, {pki.caCrl.get(), pki.rootCrl.get()},
            pki.leaf.get(), pki.now,        [&row](X509ChainPolicy& policy) { row.settings.ApplyTo(policy); }};
        std::wstring ordinaryText, poeText;
        EXPECT_EQ(OrdinaryRoad(c, nullptr, &ordinaryText), row.expected) << "ordinary road";
        EXPECT_EQ(PoeRoad(c, &poeText), row.expected) << "proof-of-existence road";
        // The verifier's own words on both roads.
        EXPECT_EQ(poeText, ordinaryText);
        std::string output;
        EXPECT_EQ(OpensslVerifies(pki.root.get(), {pki.ca.get()}, {pki.caCrl.get(), pki.rootCrl.get()}, pki.leaf.get(),
                                  row.settings.OpensslOptions(), &output),
                  row.expected == 0)
            << output;
    }
}

}  // namespace
