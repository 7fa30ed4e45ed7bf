// Chain building on small PKIs made in code: paths, verifier failures and
// their numbers, purpose, selection, and the revocation road with supplied
// data and with fake CRL and OCSP clients.
#include "crypt/src/x509/X509Chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypt/src/CryptException.h"
#include "crypt/src/CryptUtils.h"
#include "crypt/src/LoggerInterfaceHandle.h"
#include "crypt/src/tests/ChainFixtures.h"
#include "crypt/src/x509/RevocationClients.h"
#include "crypt/src/x509/X509ChainPolicy.h"
#include "crypt/src/x509/X509Store.h"
#include "httpclient/src/HttpClientException.h"
#include "log/tests/RecordingHost.h"
#include "ocsp/src/OcspException.h"

namespace {

using namespace chainfx;
using JexCrypt2Lib::CryptException;
using JexCrypt2Lib::X509Certificate;
using JexCrypt2Lib::X509Chain;
using JexCrypt2Lib::X509ChainPolicy;
using JexCrypt2Lib::X509Crl;
using JexCrypt2Lib::X509MemoryStore;
using JexCrypt2Lib::X509Store;
using JexOcsp2Lib::OcspResponse;

// Hands out the CRL whose issuer is the certificate's issuer; records calls.
class FakeCrlClient : public JexCrypt2Lib::CrlClient {
public:
    // CRLs to answer from, searched in order.
    std::vector<X509Crl> crls;
    // Name of each answering method called, in order, including calls that then throw.
    std::vector<std::string> calls;
    // Time given to the last GetCrlAfterTime call.
    std::int64_t afterTime = 0;
    // When set, every answering call throws CryptException 123 after recording itself.
    bool fail = false;

    std::string GetCrlUrl(const X509Certificate&) override { return {}; }
    X509Crl GetCrl(const X509Certificate& cert) override { return Answer("GetCrl", cert); }
    X509Crl GetLatestCrl(const X509Certificate& cert) override { return Answer("GetLatestCrl", cert); }
    // The time is read through the pointer, so this call needs a non-null time; its value is kept
    // for the test to check.
    X509Crl GetCrlAfterTime(const X509Certificate& cert, const std::int64_t* time, const X509Certificate&) override
    {
        afterTime = *time;
        return Answer("GetCrlAfterTime", cert);
    }

private:
    // Returns the first CRL whose issuer name equals the certificate's issuer name, where
    // X509_NAME_cmp gives 0 for equal names. When none matches, it returns an empty X509Crl.
    X509Crl Answer(const char* call, const X509Certificate& cert)
    {
        calls.emplace_back(call);
        if (fail)
            throw CryptException(123, L"client down");
        for (const X509Crl& crl : crls) {
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl.GetX509Crl()), X509_get_issuer_name(cert.GetX509())) == 0)
                return crl;
        }
        return X509Crl();
    }
};

// Returns a copy of its response (or throws the chosen kind); records the
// stores it held during the call.
class FakeOcspClient : public JexCrypt2Lib::OcspClient {
public:
    // Which exception the answering calls throw; kNone lets them answer.
    enum Throw { kNone, kOcsp, kHttp, kCrypt, kStd };
    // Template answer; null makes the answering calls return nullptr.
    std::unique_ptr<OcspResponse> response;
    Throw toThrow = kNone;
    int calls = 0;
    // Trust store the client held during the last answering call, set even when that call throws.
    X509Store* trustDuringCall = nullptr;

    std::string GetOcspUrl(const X509Certificate&) override { return {}; }
    OcspResponse* GetOcspResponse(const X509Certificate&, const X509Certificate&) override { return Answer(); }
    OcspResponse* GetLatestOcspResponse(const X509Certificate&, const X509Certificate&) override { return Answer(); }
    OcspResponse* GetOcspResponseAfterTime(const X509Certificate&, const X509Certificate&, const std::int64_t*) override
    {
        return Answer();
    }
    void SetTrustStore(X509Store* store) override { m_trust = store; }
    X509Store* GetTrustStore() override { return m_trust; }
    void SetExtraStore(X509Store* store) override { m_extra = store; }
    X509Store* GetExtraStore() override { return m_extra; }

private:
    // Counts the call and notes the trust store before any throw, so thrown calls are seen too.
    OcspResponse* Answer()
    {
        ++calls;
        trustDuringCall = m_trust;
        switch (toThrow) {
        case kOcsp:
            throw JexOcsp2Lib::OcspException(115, L"responder down");
        case kHttp:
            throw JexHttpClientLib::HttpClientException(104, L"no route");
        case kCrypt:
            throw CryptException(101, L"inner");
        case kStd:
            throw std::runtime_error("boom");
        case kNone:
            break;
        }
        // Each answer is a new heap copy that the fake keeps no pointer to, so repeated calls
        // never hand out the same object.
        return response ? new OcspResponse(*response) : nullptr;
    }

    X509Store* m_trust = nullptr;
    X509Store* m_extra = nullptr;
};

// Adds CRL, OCSP and build helpers to the three-level chain fixture.
class ChainBuild : public ThreeLevelChain {
protected:
    // CRLs of the intermediate (for the leaf) and of the root (for the
    // intermediate), valid around now.
    X509Crl InterCrl(const std::vector<RevokedSpec>& revoked = {})
    {
        // Issued by the intermediate, so it covers the leaf; valid from an hour before now to a
        // day after.
        return ToCrl(MakeCrl({pki.now - 3600, pki.now + kDay, revoked}, pki.inter.get(), pki.interKey.get()));
    }
    X509Crl RootCrl(const std::vector<RevokedSpec>& revoked = {})
    {
        return ToCrl(MakeCrl({pki.now - 3600, pki.now + kDay, revoked}, pki.root.get(), pki.rootKey.get()));
    }
    // A response about the leaf, signed by the intermediate and current from now-1h to now+1d;
    // revokedAt is written as the revocation time.
    OcspResponse LeafOcsp(int status, std::int64_t revokedAt = 0)
    {
        return MakeOcsp({{pki.leaf.get(), status, pki.now - 3600, pki.now + kDay, revokedAt}}, pki.inter.get(),
                        pki.inter.get(), pki.interKey.get());
    }
    // The time is passed by pointer; with the default 0 the chain verifies at the library's now,
    // as the first test shows.
    void Build(X509Chain& chain, std::int64_t t = 0) { chain.Build(ToCert(pki.leaf), &t); }
};

// ---- paths -----------------------------------------------------------------

TEST_F(ChainBuild, WithoutRevocationGivesThePathAtTheCurrentTime)
{
    // Option 0 builds the path with no revocation data on any element.
    policy.SetRevocationOption(0);
    X509Chain chain(&policy);
    FrozenClock clock(pki.now);
    Build(chain);
    ASSERT_EQ(chain.GetElements().size(), 3u);
    EXPECT_EQ(chain.GetElements()[0].GetCertificate(), ToCert(pki.leaf));
    EXPECT_EQ(chain.GetElements()[2].GetCertificate(), ToCert(pki.root));
    for (const auto& element : chain.GetElements()) {
        EXPECT_TRUE(element.GetCrl().IsEmpty());
        EXPECT_EQ(element.GetOcspResponse(), nullptr);
    }
    // With time 0 the verification time is the clock's now.
    EXPECT_EQ(chain.GetVerificationTime(), pki.now);
    EXPECT_FALSE(chain.GetLastFailure().IsSet());

    // The clone gets the same three certificates and points at the same policy.
    std::unique_ptr<X509Chain> clone(chain.Clone());
    EXPECT_EQ(clone->GetCertificates().size(), 3u);
    EXPECT_EQ(clone->GetPolicy(), &policy);

    // A path built at an explicit time keeps that time as its verification time.
    X509Chain pathOnly(&policy);
    const std::int64_t t = pki.now - kDay;
    pathOnly.BuildWithoutRevocation(ToCert(pki.leaf), &t);
    EXPECT_EQ(pathOnly.GetCertificates().size(), 3u);
    EXPECT_EQ(pathOnly.GetVerificationTime(), t);
}

TEST_F(ChainBuild, VerifierFailuresAndTheirNumbers)
{
    policy.SetRevocationOption(0);
    {
        X509Chain chain(&policy);
        // An empty certificate is refused with 102 and text naming the null X509.
        ExpectCrypt([&] { chain.Build(X509Certificate(), nullptr); }, 102, L"cert.GetX509()=NULL");
    }
    {
        // Without supplied data the verifier has no anchors at all.
        policy.SetChainBuildMode(0);
        X509Chain chain(&policy);
        ExpectCrypt([&] { Build(chain); }, 146, L"unable to get local issuer certificate");
        // The root alone, with no anchors, gives 117 instead of 146.
        ExpectCrypt([&] { chain.Build(ToCert(pki.root), nullptr); }, 117, L"self-signed certificate");
        // Build mode 4|8 with no trust store gives 102. The store and mode 4 are put back
        // afterwards because the later blocks use the same policy.
        policy.SetChainBuildMode(4 | 8);
        policy.SetTrustStore(nullptr);
        ExpectCrypt([&] { Build(chain); }, 102, L"m_policy->GetTrustStore()=NULL");
        policy.SetTrustStore(&trust);
        policy.SetChainBuildMode(4);
    }
    {
        // The same intermediate key and name, but a certificate that expired.
        CertPtr expired = MakeCert({"Chain Sub", 2, pki.now - 300 * kDay, pki.now - kDay, true}, pki.interKey.get(),
                                   pki.root.get(), pki.rootKey.get());
        // The extra store offers only the expired copy of the intermediate, so the path must use
        // it and fails with 118.
        X509MemoryStore old;
        old.AddCertificate(ToCert(expired));
        policy.SetExtraStore(&old);
        X509Chain chain(&policy);
        ExpectCrypt([&] { Build(chain); }, 118, L"certificate has expired");
        // With time checks off, the same path builds.
        policy.SetNoCheckTimeValidity(true);
        EXPECT_NO_THROW(Build(chain));
        policy.SetNoCheckTimeValidity(false);
        policy.SetExtraStore(&extra);
    }
    {
        KeyPtr key = NewKey();
        CertPtr later =
            MakeCert({"Later", 5, pki.now + kDay, pki.now + 9 * kDay}, key.get(), pki.inter.get(), pki.interKey.get());
        X509Chain chain(&policy);
        // A leaf that is not yet valid also gives 118, told apart from expiry only by the text.
        ExpectCrypt([&] { chain.Build(ToCert(later), nullptr); }, 118, L"certificate is not yet valid");
    }
}

TEST_F(ChainBuild, PurposeFollowsTheExtendedKeyUsage)
{
    struct Case {
        const char* eku;
        const char* keyUsage;
        int expected;
    };
    // Under purpose 4 a leaf passes with no EKU, with anyExtendedKeyUsage, or with emailProtection
    // beside clientAuth. It fails with clientAuth alone (145). The dotted OID passes when the
    // critical key usage holds digitalSignature and gives 145 with keyEncipherment.
    const std::vector<Case> cases = {
        {"", "", 0},
        {"clientAuth", "", 145},
        {"anyExtendedKeyUsage", "", 0},
        {"clientAuth,emailProtection", "", 0},
        {"1.3.6.1.4.1.311.10.3.12", "critical,digitalSignature", 0},
        {"1.3.6.1.4.1.311.10.3.12", "critical,keyEncipherment", 145},
    };
    policy.SetRevocationOption(0);
    policy.SetPurpose(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.eku) + " / " + c.keyUsage);
        KeyPtr key = NewKey();
        CertPtr leaf = MakeCert({"Purpose", 7, pki.now - kDay, pki.now + kDay, false, c.keyUsage, c.eku}, key.get(),
                                pki.inter.get(), pki.interKey.get());
        X509Chain chain(&policy);
        if (c.expected == 0)
            EXPECT_NO_THROW(chain.Build(ToCert(leaf), nullptr));
        else
            ExpectCrypt([&] { chain.Build(ToCert(leaf), nullptr); }, c.expected, L"unsuitable certificate purpose");
    }
}

struct Selection {
    // Thumbprint of the last certificate of each chain offered, in call order.
    std::vector<std::string> rootsSeen;
    int acceptFrom = 1000;  // call number (0-based) from which chains are accepted
};

// Rejects offered chains until the call index reaches acceptFrom. With acceptFrom 1, the first
// chain (index 0) is refused and the second (index 1) accepted; the default 1000 refuses all.
bool SelectChain(std::vector<X509Certificate>* chain, void* context)
{
    auto* s = static_cast<Selection*>(context);
    s->rootsSeen.push_back(chain->back().GetThumbprintString());
    return static_cast<int>(s->rootsSeen.size()) - 1 >= s->acceptFrom;
}

TEST_F(ChainBuild, SelectionCallbackReachesTheOtherPathOrEnds)
{
    // A second root certifies the same intermediate name and key.
    KeyPtr otherRootKey = NewKey();
    // The cross certificate reuses the intermediate's name and key under the second root, so the
    // leaf has two paths.
    CertPtr otherRoot = MakeCert({"Chain Root 2", 11, pki.now - 400 * kDay, pki.now + 4000 * kDay, true},
                                 otherRootKey.get(), nullptr, nullptr);
    CertPtr cross = MakeCert({"Chain Sub", 12, pki.now - 300 * kDay, pki.now + 3000 * kDay, true}, pki.interKey.get(),
                             otherRoot.get(), otherRootKey.get());
    trust.AddCertificate(ToCert(otherRoot));
    extra.AddCertificate(ToCert(cross));
    policy.SetRevocationOption(0);
    policy.SetChainSelectCallback(SelectChain);

    Selection second;
    second.acceptFrom = 1;
    policy.SetChainSelectContext(&second);
    X509Chain chain(&policy);
    Build(chain);
    // The first chain is refused and the second, ending in the other root, is kept.
    ASSERT_EQ(second.rootsSeen.size(), 2u);
    EXPECT_NE(second.rootsSeen[0], second.rootsSeen[1]);
    EXPECT_EQ(chain.GetElements().back().GetCertificate().GetThumbprintString(), second.rootsSeen[1]);

    Selection none;
    policy.SetChainSelectContext(&none);
    X509Chain rejected(&policy);
    // With every chain refused, the build fails with 146 after both were offered.
    ExpectCrypt([&] { Build(rejected); }, 146);
    EXPECT_EQ(none.rootsSeen.size(), 2u);

    // A trust anchor alone: nothing to take away, so no other chain exists.
    Selection single;
    policy.SetChainSelectContext(&single);
    X509Chain anchor(&policy);
    // The root alone is offered once and, when refused, gives 150.
    ExpectCrypt([&] { anchor.Build(ToCert(pki.root), nullptr); }, 150);
    EXPECT_EQ(single.rootsSeen.size(), 1u);
}

TEST_F(ChainBuild, FirstFailureIsHeldUntilReset)
{
    policy.SetRevocationOption(0);
    X509MemoryStore empty;
    // An empty trust store makes the first build fail with 146.
    policy.SetTrustStore(&empty);
    X509Chain chain(&policy);
    ExpectCrypt([&] { Build(chain); }, 146);
    // A later failure with 102 does not replace the stored 146.
    ExpectCrypt([&] { chain.Build(X509Certificate(), nullptr); }, 102);
    ASSERT_TRUE(chain.GetLastFailure().IsSet());
    EXPECT_EQ(chain.GetLastFailure().Get()->GetCode(), 146);
    EXPECT_THROW(chain.GetLastFailure().Raise(), CryptException);
    // Reset clears the stored failure.
    chain.Reset();
    EXPECT_FALSE(chain.GetLastFailure().IsSet());
    EXPECT_EQ(policy.GetTrustStore(), nullptr);  // the chain's Reset resets its policy
}

TEST(VerifierErrors, MapToExceptionNumbers)
{
    // Verifier codes are on the left, exception numbers on the right. Several codes share a
    // number: 2 and 20 both give 146, and 9 and 10 both give 118. 0 stays 0.
    const std::vector<std::pair<int, int>> table = {
        {0, 0},    {2, 146},  {20, 146}, {3, 147},  {33, 147}, {35, 147}, {44, 147}, {7, 119},
        {8, 505},  {9, 118},  {10, 118}, {11, 504}, {12, 504}, {17, 104}, {23, 149}, {26, 145},
        {32, 145}, {39, 145}, {27, 148}, {28, 150}, {18, 117}, {19, 117}, {50, 117},
    };
    for (const auto& [err, number] : table)
        EXPECT_EQ(JexCrypt2Lib::MapVerifyError(err), number) << err;
}

// ---- revocation with supplied data ------------------------------------------

TEST_F(ChainBuild, CrlRoadAttachesCrlsAndFindsRevocations)
{
    policy.SetRevocationMode(X509ChainPolicy::revCrl);
    // The intermediate's CRL covers the leaf, and the root's CRL covers the intermediate.
    extra.AddCrl(InterCrl());
    extra.AddCrl(RootCrl());
    {
        X509Chain chain(&policy);
        Build(chain);
        ASSERT_EQ(chain.GetElements().size(), 3u);
        EXPECT_FALSE(chain.GetElements()[0].GetCrl().IsEmpty());
        EXPECT_FALSE(chain.GetElements()[1].GetCrl().IsEmpty());
        EXPECT_TRUE(chain.GetElements()[2].GetCrl().IsEmpty());  // self-issued root
        // The chain's CRL list holds one entry for each element that got a CRL, here the leaf and
        // the intermediate.
        EXPECT_EQ(chain.GetCrls().size(), 2u);
    }
    struct Case {
        const char* name;
        X509Crl inter;
        X509Crl root;
        std::int64_t at;
        int expected;
        const wchar_t* detail;
    };
    KeyPtr otherKey = NewKey();
    // An at of 0 verifies at now. A leaf or intermediate listed two hours ago gives 149, while the
    // leaf listed a minute ago passes at now-7200, before the listing. A CRL signed with a foreign
    // key, one with an unhandled critical extension, and an expired one all give 147; the expired
    // one carries the missing-CRL text.
    const std::vector<Case> cases = {
        {"revoked leaf", InterCrl({{pki.leaf.get(), pki.now - 7200, 1}}), RootCrl(), 0, 149, L""},
        {"revoked intermediate", InterCrl(), RootCrl({{pki.inter.get(), pki.now - 7200, 1}}), 0, 149, L""},
        {"leaf revoked after the verification time", InterCrl({{pki.leaf.get(), pki.now - 60, 1}}), RootCrl(),
         pki.now - 7200, 0, L""},
        {"CRL with a bad signature",
         ToCrl(MakeCrl({pki.now - 3600, pki.now + kDay, {}}, pki.inter.get(), otherKey.get())), RootCrl(), 0, 147,
         L"CRL signature failure"},
        {"expired CRL is passed over",
         ToCrl(MakeCrl({pki.now - 3 * kDay, pki.now - kDay, {}}, pki.inter.get(), pki.interKey.get())), RootCrl(), 0,
         147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL"},
        {"unhandled critical CRL extension",
         ToCrl(MakeCrl({pki.now - 3600, pki.now + kDay, {}, true}, pki.inter.get(), pki.interKey.get())), RootCrl(), 0,
         147, L"unhandled critical CRL extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own extra store with the intermediate and the two CRLs, which
        // replaces the fixture's store for this chain.
        X509MemoryStore data;
        data.AddCertificate(ToCert(pki.inter));
        data.AddCrl(c.inter);
        data.AddCrl(c.root);
        policy.SetExtraStore(&data);
        X509Chain chain(&policy);
        if (c.expected == 0)
            EXPECT_NO_THROW(Build(chain, c.at));
        else
            ExpectCrypt([&] { Build(chain, c.at); }, c.expected, c.detail);
    }
}

TEST_F(ChainBuild, DebugLinesOnlyWhenTheHostReadsDebug)
{
    // Lines whose text holds names, times and numbers; the host writes what
    // it is given, so a line built with debug off would show up here.
    const std::vector<std::wstring> formatted = {
        L"BuildSolve: X509_verify_cert(VerifyTime(UTC)=",
        L"BuildPath: Chain length: 3.",
        L"FindRevocationElements: [0] Certificate: ",
        L"FindRevocationElements: Suitable CRL was found - Number:",
        L"FindRevocationElements: For certificate ",
        L"VerifyCertCrl(VerifyTime:",
        L"VerifyCertCrl: CheckRevocationThisUpdate=false, CheckTime=",
    };
    policy.SetRevocationMode(X509ChainPolicy::revCrl);
    extra.AddCrl(InterCrl());
    extra.AddCrl(RootCrl());
    // The recording host receives whatever lines the library hands it.
    const DuzERA2Lib::LoggerInterfaceRecord record = JexTestHost::Record();
    // At level 5 every prefix must appear as a level-5 line; at level 4 none may.
    for (const int upTo : {5, 4}) {
        SCOPED_TRACE(upTo);
        JexTestHost::Host::Instance().Reset(upTo);
        ASSERT_TRUE(JexCrypt2Lib::InitLoggerInterface(&record));
        {
            X509Chain chain(&policy);
            Build(chain);
        }
        // The logger and base name are detached after each round, so the next round starts from a
        // fresh init.
        JexCrypt2Lib::SetLoggerInterfaceRecord(nullptr);
        JexCrypt2Lib::SetLogBaseName(nullptr);
        const auto lines = JexTestHost::Host::Instance().Lines();
        for (const std::wstring& prefix : formatted) {
            const bool written = std::any_of(lines.begin(), lines.end(), [&](const JexTestHost::Line& line) {
                // rfind with position 0 tests whether the line starts with the prefix.
                return line.level == 5 && line.text.rfind(prefix, 0) == 0;
            });
            EXPECT_EQ(written, upTo == 5) << std::string(prefix.begin(), prefix.end());
        }
    }
}

TEST_F(ChainBuild, OptionFourSkipsWhatTheTrustStoreHolds)
{
    policy.SetRevocationMode(X509ChainPolicy::revCrl);
    trust.AddCertificate(ToCert(pki.inter));
    extra.AddCrl(InterCrl());
    policy.SetRevocationOption(3);
    X509Chain every(&policy);
    ExpectCrypt([&] { Build(every); }, 147);  // no CRL for the intermediate or the root
    // Option 4 skips the intermediate held in the trust store, so only the leaf gets a CRL.
    policy.SetRevocationOption(4);
    X509Chain untrusted(&policy);
    Build(untrusted);
    ASSERT_EQ(untrusted.GetElements().size(), 3u);
    EXPECT_FALSE(untrusted.GetElements()[0].GetCrl().IsEmpty());
    EXPECT_TRUE(untrusted.GetElements()[1].GetCrl().IsEmpty());
}

TEST_F(ChainBuild, MissingRevocationDataAndClients)
{
    {
        policy.SetRevocationMode(X509ChainPolicy::revCrl);
        X509Chain chain(&policy);
        // CRL mode with no CRL supplied and no client gives 147 with the missing-CRL text.
        ExpectCrypt([&] { Build(chain); }, 147, L"GetCrl()=NULL or GetCrl()->GetX509Crl()=NULL");
    }
    {
        // The default road fetches CRLs, so it needs a client.
        X509ChainPolicy defaults;
        defaults.SetTrustStore(&trust);
        defaults.SetExtraStore(&extra);
        // Defaults are revocation option 2, CRL mode and build mode 5, the same 1|4 that the
        // client tests below set.
        defaults.SetPurpose(0);
        X509Chain chain(&defaults);
        ExpectCrypt([&] { Build(chain); }, 102, L"pCrlClient=NULL");
    }
}

TEST_F(ChainBuild, PathFailuresComeBeforeAnyRevocationLookup)
{
    // Revocation data is only fetched for a path whose signatures and times
    // hold: a failed path never costs the CRL client a call.
    KeyPtr otherKey = NewKey();
    CertPtr expiredInter = MakeCert({"Chain Sub", 2, pki.now - 300 * kDay, pki.now - kDay, true}, pki.interKey.get(),
                                    pki.root.get(), pki.rootKey.get());
    // Carries the leaf's name and the intermediate as issuer but is signed by its own key, so its
    // signature fails.
    CertPtr forged =
        MakeCert({"Chain Leaf", 9, pki.now - kDay, pki.now + kDay}, otherKey.get(), pki.inter.get(), otherKey.get());
    struct Case {
        const char* name;
        X509* inter;
        X509* leaf;
        int expected;
        const wchar_t* detail;
    };
    const Case cases[] = {
        {"expired intermediate", expiredInter.get(), pki.leaf.get(), 118, L"certificate has expired"},
        {"leaf signature", pki.inter.get(), forged.get(), 119, L"certificate signature failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCrlClient client;
        client.crls = {InterCrl(), RootCrl()};
        X509MemoryStore data;
        data.AddCertificate(X509Certificate(c.inter, 2));
        policy.SetExtraStore(&data);
        // Build mode and client are set as in the client test below, where the same setup calls
        // GetCrl twice.
        policy.SetChainBuildMode(1 | 4);
        policy.SetCrlClient(&client);
        policy.SetRevocationMode(X509ChainPolicy::revCrl);
        policy.SetRevocationOption(2);
        X509Chain chain(&policy);
        const std::int64_t t = 0;
        ExpectCrypt([&] { chain.Build(X509Certificate(c.leaf, 2), &t); }, c.expected, c.detail);
        // The path failure ends the build before the CRL client is asked.
        EXPECT_TRUE(client.calls.empty());
    }
}

TEST_F(ChainBuild, CrlClientSuppliesOrEndsTheBuild)
{
    FakeCrlClient client;
    client.crls = {InterCrl(), RootCrl()};
    policy.SetChainBuildMode(1 | 4);
    policy.SetCrlClient(&client);
    X509Chain chain(&policy);
    Build(chain);
    // Two GetCrl calls, matching the two CRLs the chain then holds; the root gets none.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"GetCrl", "GetCrl"}));
    EXPECT_EQ(chain.GetCrls().size(), 2u);

    client.calls.clear();
    // Forcing the after-time call with a 5-minute default caution: verification time now-600 plus
    // 300 gives now-300, the time the client receives.
    policy.SetForceGetCrlAfterTimeUsage(true);
    JexCrypt2Lib::CautionPeriod period;
    period.Minutes = 5;
    policy.SetDefaultCautionPeriod(period);
    const std::int64_t t = pki.now - 600;
    Build(chain, t);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"GetCrlAfterTime", "GetCrlAfterTime"}));
    EXPECT_EQ(client.afterTime, t + 300);

    client.fail = true;
    // The client's exception ends the build with its own number and text.
    ExpectCrypt([&] { Build(chain); }, 123, L"client down");
}

// ---- OCSP ------------------------------------------------------------------

TEST_F(ChainBuild, OcspFromTheExtraStoreDecidesTheLeaf)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    // Option 1 needs no response for the intermediate, whose element stays empty.
    policy.SetRevocationOption(1);
    for (const auto& [status, expected] : std::vector<std::pair<int, int>>{
             {V_OCSP_CERTSTATUS_GOOD, 0}, {V_OCSP_CERTSTATUS_REVOKED, 149}, {V_OCSP_CERTSTATUS_UNKNOWN, 147}}) {
        SCOPED_TRACE(status);
        X509MemoryStore data;
        data.AddCertificate(ToCert(pki.inter));
        // The revocation time is two hours before now, ahead of the verification time.
        data.AddOcspResponse(LeafOcsp(status, pki.now - 7200));
        policy.SetExtraStore(&data);
        X509Chain chain(&policy);
        if (expected == 0) {
            Build(chain);
            ASSERT_NE(chain.GetElements()[0].GetOcspResponse(), nullptr);
            EXPECT_EQ(chain.GetElements()[1].GetOcspResponse(), nullptr);
            EXPECT_EQ(chain.GetOcspResponses().size(), 1u);
        } else {
            // Revoked gives 149 and unknown gives 147.
            ExpectCrypt([&] { Build(chain); }, expected, L"");
        }
    }
}

TEST_F(ChainBuild, OcspOrCrlTakesTheCrlWhenOcspSaysUnknown)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    policy.SetRevocationOption(1);
    // Both a CRL and an unknown OCSP answer for the leaf are supplied.
    extra.AddCrl(InterCrl());
    extra.AddOcspResponse(LeafOcsp(V_OCSP_CERTSTATUS_UNKNOWN));
    X509Chain chain(&policy);
    Build(chain);
    EXPECT_FALSE(chain.GetElements()[0].GetCrl().IsEmpty());
    // The unknown answer is not attached, while the CRL is.
    EXPECT_EQ(chain.GetElements()[0].GetOcspResponse(), nullptr);
}

TEST_F(ChainBuild, OcspClientAnswersAreCheckedLikeSuppliedOnes)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcsp);
    policy.SetRevocationOption(1);
    policy.SetChainBuildMode(1 | 4);
    FakeOcspClient client;
    policy.SetOcspClient(&client);

    // A good answer about the leaf from the client is used like a supplied one.
    client.response = std::make_unique<OcspResponse>(LeafOcsp(V_OCSP_CERTSTATUS_GOOD));
    {
        X509Chain chain(&policy);
        Build(chain);
        EXPECT_EQ(client.calls, 1);
        EXPECT_EQ(client.trustDuringCall, &trust);
        EXPECT_EQ(client.GetTrustStore(), nullptr);  // lent store taken back
        EXPECT_EQ(client.GetExtraStore(), nullptr);
        ASSERT_NE(chain.GetElements()[0].GetOcspResponse(), nullptr);
    }

    // An answer about another certificate, and one from a responder the
    // trust store does not know: both refused.
    KeyPtr rogueKey = NewKey();
    // Self-signed, so no trust store here knows it.
    CertPtr rogue = MakeCert({"Rogue Responder", 66, pki.now - kDay, pki.now + kDay, false, "", "OCSPSigning"},
                             rogueKey.get(), nullptr, nullptr);
    std::vector<OcspResponse> refused = {
        MakeOcsp({{pki.inter.get(), V_OCSP_CERTSTATUS_GOOD, pki.now - 3600, pki.now + kDay}}, pki.inter.get(),
                 pki.inter.get(), pki.interKey.get()),
        MakeOcsp({{pki.leaf.get(), V_OCSP_CERTSTATUS_GOOD, pki.now - 3600, pki.now + kDay}}, pki.inter.get(),
                 rogue.get(), rogueKey.get()),
    };
    for (const OcspResponse& answer : refused) {
        client.response = std::make_unique<OcspResponse>(answer);
        X509Chain chain(&policy);
        ExpectCrypt([&] { Build(chain); }, 147, L"RevocationMode == revOcsp && pCurrOcsp == NULL");
    }

    // Failures of the client of the three known kinds are logged and the
    // position goes on without a response; any other kind ends the build.
    for (const auto kind : {FakeOcspClient::kOcsp, FakeOcspClient::kHttp, FakeOcspClient::kCrypt}) {
        client.toThrow = kind;
        X509Chain chain(&policy);
        ExpectCrypt([&] { Build(chain); }, 147, L"RevocationMode == revOcsp && pCurrOcsp == NULL");
        EXPECT_EQ(client.GetTrustStore(), nullptr);
    }
    // Any other exception type leaves the build unchanged, while the chain still records a failure
    // with 101.
    client.toThrow = FakeOcspClient::kStd;
    X509Chain chain(&policy);
    EXPECT_THROW(Build(chain), std::runtime_error);
    ASSERT_TRUE(chain.GetLastFailure().IsSet());
    EXPECT_EQ(chain.GetLastFailure().Get()->GetCode(), 101);
}

TEST_F(ChainBuild, PreferredFreshCrlSavesTheOcspRequest)
{
    policy.SetRevocationMode(X509ChainPolicy::revOcspOrCrl);
    policy.SetRevocationOption(1);
    policy.SetChainBuildMode(1 | 4);
    policy.SetPreferCrl(true);
    FakeCrlClient crls;
    crls.crls = {InterCrl()};
    FakeOcspClient ocsp;
    ocsp.response = std::make_unique<OcspResponse>(LeafOcsp(V_OCSP_CERTSTATUS_GOOD));
    policy.SetCrlClient(&crls);
    policy.SetOcspClient(&ocsp);
    X509Chain chain(&policy);
    Build(chain);
    EXPECT_EQ(ocsp.calls, 0);
    EXPECT_FALSE(chain.GetElements()[0].GetCrl().IsEmpty());

    // Without the preference the OCSP answer is fetched and, being newer than
    // the CRL's thisUpdate, not chosen over it.
    policy.SetPreferCrl(false);
    X509Chain second(&policy);
    Build(second);
    EXPECT_EQ(ocsp.calls, 1);
}

// Counts calls of the hook below.
int g_crlHookCalls = 0;
// Returns without throwing, so every CRL it is shown is accepted.
void AcceptingCrlHook(const X509Certificate&, const X509Crl&, std::int64_t, const JexCrypt2Lib::CautionPeriod*)
{
    ++g_crlHookCalls;
}

TEST_F(ChainBuild, CrlHookReplacesTheBuiltInStatusCheck)
{
    policy.SetRevocationMode(X509ChainPolicy::revCrl);
    // The leaf is listed as revoked two hours ago.
    extra.AddCrl(InterCrl({{pki.leaf.get(), pki.now - 7200, 1}}));
    extra.AddCrl(RootCrl());
    policy.SetCrlVerifyCallback(AcceptingCrlHook);
    X509Chain chain(&policy);
    g_crlHookCalls = 0;
    EXPECT_NO_THROW(Build(chain));
    // The hook is called twice and the build passes although the leaf is listed, so the hook took
    // the place of the built-in check.
    EXPECT_EQ(g_crlHookCalls, 2);
}

}  // namespace
