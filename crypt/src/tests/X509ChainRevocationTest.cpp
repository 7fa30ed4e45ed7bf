// Chain policy values, chain elements, and the status rules that judge one
// certificate by its CRL or OCSP response (times made exact in code).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypt/src/CryptException.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/X509Chain.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "ocsp/src/OcspException.h"

namespace {

using namespace chainfx;
using JexCrypt2Lib::CautionPeriod;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Chain;
using JexCrypt2Lib::X509ChainElement;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509Crl;
using JexCrypt2Lib::X509MemoryStore;

// Builds a caution period holding only a seconds count, used by the cases below as their caution
// value.
CautionPeriod Seconds(std::int32_t s)
{
    CautionPeriod p;
    p.Seconds = s;
    return p;
}

// ---- policy and elements ---------------------------------------------------

TEST(X509ChainPolicy, DefaultsResetAndPurposeRange)
{
    // A fresh policy has revocation option 2 in CRL mode, build mode 5 and purpose 4. Verify depth
    // and OCSP maximum age are -1, and a CRL without nextUpdate may be up to 86400 s (one day)
    // old. Every flag is off, and there is no trust store and no CRL hook.
    X509ChainPolicy policy;
    EXPECT_EQ(policy.GetRevocationOption(), 2);
    EXPECT_EQ(policy.GetRevocationMode(), X509ChainPolicy::revCrl);
    EXPECT_EQ(policy.GetChainBuildMode(), 5u);
    EXPECT_EQ(policy.GetPurpose(), 4);
    EXPECT_EQ(policy.GetVerifyDepth(), -1);
    EXPECT_EQ(policy.GetOcspMaxAge(), -1);
    EXPECT_EQ(policy.GetMaxAgeWithoutNextUpdate(), 86400);
    EXPECT_FALSE(policy.GetNoCheckTimeValidity() || policy.GetCheckRevocationThisUpdate() ||
                 policy.GetForceGetCrlAfterTimeUsage() || policy.GetPreferCrl() || policy.GetPolicyCheck() ||
                 policy.GetExplicitPolicy() || policy.GetInhibitPolicyMapping() || policy.GetInhibitAnyPolicy());
    EXPECT_EQ(policy.GetTrustStore(), nullptr);
    EXPECT_EQ(policy.GetCrlVerifyCallback(), nullptr);

    // Purpose values 0 and 9 are kept as given, while 10 and -1 fall back to 4, the default.
    for (const auto& [value, expected] : std::vector<std::pair<int, int>>{{10, 4}, {-1, 4}, {0, 0}, {9, 9}}) {
        policy.SetPurpose(value);
        EXPECT_EQ(policy.GetPurpose(), expected) << value;
    }

    // Every reference the policy can hold is filled here so that Reset can be seen to clear each
    // of them.
    X509MemoryStore store;
    policy.SetTrustStore(&store);
    policy.SetExtraStore(&store);
    policy.SetCrlClient(reinterpret_cast<JexCrypt2Lib::CrlClient*>(&store));
    policy.AddCautionPeriodIssuer("ab", Seconds(5));
    policy.AddPolicyOid("1.2.3");
    // Reset empties the stores, the CRL client, the caution list and the policy OIDs. It also
    // brings purpose back from 9, the loop's last value, to 4.
    policy.Reset();
    EXPECT_EQ(policy.GetTrustStore(), nullptr);
    EXPECT_EQ(policy.GetExtraStore(), nullptr);
    EXPECT_EQ(policy.GetCrlClient(), nullptr);
    EXPECT_TRUE(policy.GetCautionPeriodIssuers().empty());
    EXPECT_TRUE(policy.GetPolicyOids().empty());
    EXPECT_EQ(policy.GetPurpose(), 4);
}

TEST(X509ChainPolicy, CopySharesStoresButNotCautionEntries)
{
    X509MemoryStore trust, extra;
    X509ChainPolicy policy;
    policy.SetTrustStore(&trust);
    policy.SetExtraStore(&extra);
    policy.AddCautionPeriodIssuer("aa", Seconds(1));
    // The copy holds the same store pointers as the original but its own list of caution entries.
    X509ChainPolicy copy(policy);
    EXPECT_EQ(copy.GetTrustStore(), &trust);
    EXPECT_EQ(copy.GetExtraStore(), &extra);
    // The entry list is writable through the getter, so setting 99 in the copy while still reading
    // 1 from the original shows the list was duplicated.
    copy.GetCautionPeriodIssuers()[0].Period.Seconds = 99;
    EXPECT_EQ(policy.GetCautionPeriod("aa").Seconds, 1);
    EXPECT_EQ(copy.GetCautionPeriod("aa").Seconds, 99);
}

TEST(X509ChainPolicy, CautionPeriodLookupAndLength)
{
    X509ChainPolicy policy;
    CautionPeriod def;
    def.Days = 1;
    policy.SetDefaultCautionPeriod(def);
    // With no entries the lookup returns the default period, one day here.
    EXPECT_EQ(policy.GetCautionPeriod("anything"), def);  // no entries
    policy.AddCautionPeriodIssuer("abcdef", Seconds(10));
    // A second entry for the same issuer is kept but never found: the lookup returns the first
    // match, 10 seconds.
    policy.AddCautionPeriodIssuer("abcdef", Seconds(20));
    EXPECT_EQ(policy.GetCautionPeriod("abcdef").Seconds, 10);
    // Issuer matching is case-sensitive, so the upper-case form misses and gets the default.
    EXPECT_EQ(policy.GetCautionPeriod("ABCDEF"), def);

    // Fields run seconds, minutes, hours, days: 5 s, 4 min, 3 h and 2 d give ((2*24+3)*60+4)*60+5
    // = 183845 seconds.
    CautionPeriod p{5, 4, 3, 2};
    EXPECT_EQ(p.GetLengthSeconds(), ((2u * 24 + 3) * 60 + 4) * 60 + 5);
    // AddTo adds the length to a time, so 1000 becomes 184845.
    EXPECT_EQ(p.AddTo(1000), 1000 + static_cast<std::int64_t>(p.GetLengthSeconds()));
    EXPECT_TRUE(CautionPeriod{}.IsZero());
}

TEST(X509ChainElement, CopiesShareAndAssignmentSwaps)
{
    ThreeLevels pki;
    const X509Certificate leaf = ToCert(pki.leaf);
    const X509Crl crl = ToCrl(MakeCrl({pki.now - 3600, pki.now + 3600, {}}, pki.inter.get(), pki.interKey.get()));
    const auto ocsp = MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_GOOD, pki.now - 60, pki.now + 60}}, pki.inter.get(),
                               pki.inter.get(), pki.interKey.get());

    // The element takes the leaf and receives the CRL and the OCSP response by pointer.
    X509ChainElement element(leaf, &crl, &ocsp);
    // Elements and their copies share the decoded certificate and response.
    EXPECT_EQ(element.GetCertificate().GetX509(), leaf.GetX509());
    EXPECT_EQ(element.GetCertificate(), leaf);
    X509ChainElement copy(element);
    ASSERT_NE(copy.GetOcspResponse(), nullptr);
    // The copy's response pointer is the original's own, not a second decoded object.
    EXPECT_EQ(copy.GetOcspResponse(), element.GetOcspResponse());
    EXPECT_EQ(*copy.GetOcspResponse(), ocsp);
    EXPECT_EQ(copy.GetCrl(), crl);

    // Null CRL and OCSP pointers give an element with an empty CRL and no response.
    X509ChainElement bare(ToCert(pki.inter), nullptr, nullptr);
    EXPECT_EQ(bare.GetOcspResponse(), nullptr);
    EXPECT_TRUE(bare.GetCrl().IsEmpty());
    // After assignment, the element that held the intermediate and no revocation data carries the
    // leaf and a response.
    bare = copy;
    EXPECT_EQ(bare.GetCertificate(), leaf);
    ASSERT_NE(bare.GetOcspResponse(), nullptr);
}

// ---- CRL status ------------------------------------------------------------

struct CrlCase {
    const char* name;
    std::int64_t thisUpdate;  // relative to the verification time T unless noted
    // Offset of nextUpdate from T; nullopt builds a CRL without nextUpdate.
    std::optional<std::int64_t> nextUpdate;
    // Offset from T at which the leaf is listed; nullopt leaves the CRL with no entries.
    std::optional<std::int64_t> revokedAt;
    // Caution period in seconds handed to the status check.
    std::int32_t caution = 0;
    // Sets CheckRevocationThisUpdate on the policy.
    bool useThisUpdate = false;
    bool noCheckTime = false;
    // Maximum age in seconds of a CRL without nextUpdate; 0 lets any age pass, as one case shows.
    std::int32_t maxAge = 86400;
    std::int64_t clock = 0;  // library "now", relative to T
    int expected = 0;        // 0: accepted
};

class RevocationStatus : public ::testing::Test {
protected:
    ThreeLevels pki;
    // The leaf is valid from now-100d to now+300d; T lies inside.
    std::int64_t T = pki.now - 10 * kDay;
};

TEST_F(RevocationStatus, AcceptanceRules)
{
    const std::int64_t h = 3600;
    // Offsets are seconds from T. A listing counts when dated at or before T: revokedAt 1 passes,
    // while 0 and -1800 give 149. With nextUpdate at T+1h and a 2 h caution, T plus caution passes
    // nextUpdate: the result is 151 while the clock reads T, and 147 once the clock (T+3h) is past
    // nextUpdate. With thisUpdate checking on and a 1 h caution, a CRL from T-1d fails the same
    // way (151, then 147 at T+2d). One from T+2h, later than T plus caution, passes.
    const std::vector<CrlCase> cases = {
        {"listed one second after T", -h, h, 1},
        {"listed exactly at T", -h, h, 0, 0, false, false, 86400, 0, 149},
        {"listed before T", -h, h, -h / 2, 0, false, false, 86400, 0, 149},
        {"not listed, nextUpdate covers T", -h, h},
        {"caution beyond nextUpdate, nextUpdate still due", -h, h, std::nullopt, 2 * 3600, false, false, 86400, 0, 151},
        {"caution beyond nextUpdate, nextUpdate past", -h, h, std::nullopt, 2 * 3600, false, false, 86400, 3 * h, 147},
        {"by thisUpdate, issued before T plus caution", -kDay, kDay, std::nullopt, 3600, true, false, 86400, 0, 151},
        {"by thisUpdate, issued before T plus caution, late", -kDay, kDay, std::nullopt, 3600, true, false, 86400,
         2 * kDay, 147},
        {"by thisUpdate, issued after T plus caution", 2 * h, kDay, std::nullopt, 3600, true},
        {"no nextUpdate, within the maximum age", -h, std::nullopt},
        {"no nextUpdate, older than the maximum age", -2 * kDay, std::nullopt, std::nullopt, 0, false, false, 86400,
         kDay, 147},
        {"no nextUpdate, too old, check time ahead of now", -2 * kDay, std::nullopt, std::nullopt, 0, false, false,
         86400, -h, 151},
        {"no nextUpdate, maximum age switched off", -30 * kDay, std::nullopt, std::nullopt, 0, false, false, 0},
        {"stale but time checks off", -2 * kDay, -kDay, std::nullopt, 0, false, true},
    };
    for (const CrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Offsets become absolute times around T; the revoked list starts empty.
        CrlSpec spec{
            T + c.thisUpdate, c.nextUpdate ? std::optional<std::int64_t>(T + *c.nextUpdate) : std::nullopt, {}};
        // Only the leaf is ever listed, with its date at T plus revokedAt.
        if (c.revokedAt)
            spec.revoked.push_back({pki.leaf.get(), T + *c.revokedAt, 1});
        // Signed by the intermediate, the leaf's issuer.
        const X509Crl crl = ToCrl(MakeCrl(spec, pki.inter.get(), pki.interKey.get()));
        // A new policy per case keeps one case's settings out of the next.
        X509ChainPolicy policy;
        policy.SetCheckRevocationThisUpdate(c.useThisUpdate);
        policy.SetNoCheckTimeValidity(c.noCheckTime);
        // Without nextUpdate the age rule applies. Under 86400, thisUpdate T-1h passes, while T-2d
        // gives 147 with the clock at T+1d but 151 with the clock at T-1h. A limit of 0 lets T-30d
        // pass. With time checks off, a CRL whose nextUpdate is T-1d still passes.
        policy.SetMaxAgeWithoutNextUpdate(c.maxAge);
        X509Chain chain(&policy);
        // The library's now is set to T plus the case's clock offset, which decides between 151
        // and 147 in the cases above.
        FrozenClock clock(T + c.clock);
        const CautionPeriod period = Seconds(c.caution);
        // The verification time is T in every case; only the clock, the policy flags and the CRL
        // differ.
        auto run = [&] { chain.VerifyCertCrl(ToCert(pki.leaf), crl, T, &period); };
        if (c.expected == 0)
            EXPECT_NO_THROW(run());
        else
            ExpectCrypt(run, c.expected, L"");
    }
}

TEST_F(RevocationStatus, ThisUpdateAgainstTheCertificateLifetime)
{
    const X509Certificate leaf = ToCert(pki.leaf);
    X509ChainPolicy policy;
    X509Chain chain(&policy);
    const std::int64_t nb = leaf.GetNotBefore();
    const std::int64_t na = leaf.GetNotAfter();
    // A thisUpdate one second before notBefore gives 504, while one exactly at notBefore or one
    // second after notAfter gives 147. Each CRL's nextUpdate is a day after its thisUpdate, so
    // none of them covers T (now-10d).
    for (const auto& [thisUpdate, code] :
         std::vector<std::pair<std::int64_t, int>>{{nb - 1, 504}, {nb, 147}, {na + 1, 147}}) {
        const X509Crl crl = ToCrl(MakeCrl({thisUpdate, thisUpdate + kDay, {}}, pki.inter.get(), pki.interKey.get()));
        ExpectCrypt([&] { chain.VerifyCertCrl(leaf, crl, T, nullptr); }, code, L"");
    }
}

// ---- OCSP status -----------------------------------------------------------

struct OcspCase {
    const char* name;
    int status;
    std::int64_t thisUpdate;
    // nullopt builds a single response without nextUpdate.
    std::optional<std::int64_t> nextUpdate;
    // Offset from T of the revocation time written into the single response.
    std::int64_t revokedAt = 0;
    // Passed to SetOcspMaxAge; -1 is the policy's default.
    std::int32_t ocspMaxAge = -1;
    std::int32_t caution = 0;
    // Offset from T of the library's now.
    std::int64_t clock = 0;
    int expected = 0;
};

TEST_F(RevocationStatus, OcspAcceptanceRules)
{
    const std::int64_t h = 3600;
    const int good = V_OCSP_CERTSTATUS_GOOD, revoked = V_OCSP_CERTSTATUS_REVOKED, unknown = V_OCSP_CERTSTATUS_UNKNOWN;
    // Offsets are seconds from T. With OcspMaxAge 3600, thisUpdate T-2h gives 147 though
    // nextUpdate is ahead, and thisUpdate T-600 passes though nextUpdate T-300 is already behind
    // T. A revocation one second after T passes, one at T gives 149, and unknown gives 147.
    // Caution past nextUpdate acts as for CRLs: 151 at clock T, 147 at clock T+3h. Without
    // nextUpdate, T-1h passes and T-3d gives 147 with the clock at T+1d.
    const std::vector<OcspCase> cases = {
        {"good and current", good, -h, h},
        {"good, older than OcspMaxAge", good, -2 * h, h, 0, 3600, 0, 0, 147},
        {"good within OcspMaxAge, nextUpdate passed", good, -600, -300, 0, 3600},
        {"revoked one second after T", revoked, -h, h, 1},
        {"revoked at T", revoked, -h, h, 0, -1, 0, 0, 149},
        {"unknown", unknown, -h, h, 0, -1, 0, 0, 147},
        {"caution beyond nextUpdate, still due", good, -h, h, 0, -1, 2 * 3600, 0, 151},
        {"caution beyond nextUpdate, past", good, -h, h, 0, -1, 2 * 3600, 3 * h, 147},
        {"good without nextUpdate, recent", good, -h, std::nullopt},
        {"good without nextUpdate, older than the maximum age", good, -3 * kDay, std::nullopt, 0, -1, 0, kDay, 147},
    };
    for (const OcspCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response =
            MakeOcsp({{pki.leaf.get(), c.status, T + c.thisUpdate,
                       c.nextUpdate ? std::optional<std::int64_t>(T + *c.nextUpdate) : std::nullopt, T + c.revokedAt}},
                     pki.inter.get(), pki.inter.get(), pki.interKey.get());
        X509ChainPolicy policy;
        // Each case has a new policy, differing only in OcspMaxAge.
        policy.SetOcspMaxAge(c.ocspMaxAge);
        X509Chain chain(&policy);
        FrozenClock clock(T + c.clock);
        const CautionPeriod period = Seconds(c.caution);
        auto run = [&] { chain.VerifyCertOcspResponse(ToCert(pki.leaf), response, T, &period); };
        if (c.expected == 0)
            EXPECT_NO_THROW(run());
        else
            ExpectCrypt(run, c.expected, L"");
    }
}

TEST_F(RevocationStatus, OcspShapeAndProducedAt)
{
    X509ChainPolicy policy;
    X509Chain chain(&policy);
    const X509Certificate leaf = ToCert(pki.leaf);
    // A response with two single responses is refused with 101, and one with none with 102.
    const auto two = MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_GOOD, T - 60, T + 60},
                               {pki.inter.get(), V_OCSP_CERTSTATUS_GOOD, T - 60, T + 60}},
                              pki.inter.get(), pki.inter.get(), pki.interKey.get());
    ExpectCrypt([&] { chain.VerifyCertOcspResponse(leaf, two, T, nullptr); }, 101,
                L"ocsp.GetSingleResponses().GetSize()>1");
    const auto none = MakeOcsp({}, pki.inter.get(), pki.inter.get(), pki.interKey.get());
    ExpectCrypt([&] { chain.VerifyCertOcspResponse(leaf, none, T, nullptr); }, 102,
                L"ocsp.GetSingleResponses() is empty");

    // A certificate that begins tomorrow: every response signed now was
    // produced before it existed.
    KeyPtr key = NewKey();
    // Valid from now+1d to now+10d, so a response dated now+2d falls inside its lifetime.
    CertPtr future =
        MakeCert({"Future", 9, pki.now + kDay, pki.now + 10 * kDay}, key.get(), pki.inter.get(), pki.interKey.get());
    const auto early = MakeOcsp({{future.get(), V_OCSP_CERTSTATUS_GOOD, pki.now + 2 * kDay, pki.now + 3 * kDay}},
                                pki.inter.get(), pki.inter.get(), pki.interKey.get());
    // This failure comes as an OcspException, so it is caught by that type, and its code 138 and
    // default message are checked here.
    try {
        chain.VerifyCertOcspResponse(ToCert(future), early, pki.now + 2 * kDay, nullptr);
        // Marks the test failed, without leaving it, when no exception was thrown.
        ADD_FAILURE() << "no exception";
    } catch (const JexOcsp2Lib::OcspException& e) {
        EXPECT_EQ(e.GetCode(), 138);
        EXPECT_EQ(e.GetDefaultMessage(), L"Response is not time valid.");
    }
}

}  // namespace
