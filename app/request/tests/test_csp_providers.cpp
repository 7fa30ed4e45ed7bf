// Installed CSPs, the CSP list for a request, the default CSP, the
// software-CSP test and the key-provider glue, over the platform's provider
// list, the PKI library's provider manager with fake key providers and the
// smart-card database.
#include <gtest/gtest.h>

#include "app/request/CspProviders.h"
#include "app/request/KeyProviderGlue.h"
#include "app/request/TCertRequest.h"
#include "platform/win_scard.h"
#include "provider_fakes.h"

using reqtest::FakeKeyProvider;
using reqtest::ProviderEnvironment;

namespace {

const wchar_t* const kAesProto = L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
const wchar_t* const kAes = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
const wchar_t* const kEnhanced = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t* const kSorvat = L"SorvatCSP";
const wchar_t* const kSmartCard = L"Microsoft Base Smart Card Crypto Provider";

// Flattens a provider list into (name, type) pairs so a whole list can be compared in one EXPECT.
// Along the way it checks that every listed provider has an empty m_algs, which holds for all the
// listings in these tests.
std::vector<std::pair<std::wstring, int>> Names(const std::vector<TCryptProvider>& list)
{
    std::vector<std::pair<std::wstring, int>> out;
    for (const auto& p : list) {
        EXPECT_TRUE(p.m_algs.empty());
        out.emplace_back(p.m_name, p.m_type);
    }
    return out;
}

// Each test gets a fresh ProviderEnvironment and TCspProviders. env is declared before csps, so by
// member order it is built first and torn down last.
class CspProviders : public ::testing::Test {
protected:
    ProviderEnvironment env;
    TCspProviders csps;
};

}  // namespace

TEST_F(CspProviders, EnumerationKeepsSystemOrderAndFilters)
{
    // The installs are made in this order, and the expectation below wants the enumeration in the
    // same order, not sorted by name or type.
    ProviderEnvironment::Install(L"Aes One", 24);
    ProviderEnvironment::Install(L"Full One", 1);
    ProviderEnvironment::Install(L"Dss", 13);
    ProviderEnvironment::Install(L"Full Two", 1);

    // EnumProviders appends to the list rather than replacing it. The 5 it returns is the one kept
    // entry plus the four installs, so the return is the list size and not the number found.
    std::vector<TCryptProvider> list{TCryptProvider(L"kept", 1)};
    EXPECT_EQ(csps.EnumProviders(list, 0), 5);
    EXPECT_EQ(Names(list), (std::vector<std::pair<std::wstring, int>>{
                               {L"kept", 1}, {L"Aes One", 24}, {L"Full One", 1}, {L"Dss", 13}, {L"Full Two", 1}}));
    list.clear();
    // A filter of 1 keeps only type-1 providers, leaving "Full One" then "Full Two". A filter of 0
    // took every type.
    EXPECT_EQ(csps.EnumProviders(list, 1), 2);
    EXPECT_EQ(list[1].m_name, L"Full Two");

    // The lookup compares names exactly and copies the installed type into found, here 13.
    TCryptProvider found;
    EXPECT_TRUE(csps.GetProviderByName(L"Dss", found));
    EXPECT_EQ(found.m_type, 13);
    EXPECT_FALSE(csps.GetProviderByName(L"dss", found));  // exact case

    // The name must match. A type of 0 matches any installed type, while a nonzero type must equal
    // it, so 24 fails for a type-1 install.
    EXPECT_TRUE(csps.IsProviderInstalled(TCryptProvider(L"Full One", 1)));
    EXPECT_TRUE(csps.IsProviderInstalled(TCryptProvider(L"Full One", 0)));
    EXPECT_FALSE(csps.IsProviderInstalled(TCryptProvider(L"Full One", 24)));
    EXPECT_FALSE(csps.IsProviderInstalled(TCryptProvider(L"Missing", 0)));
}

TEST_F(CspProviders, ListFollowsTheMask)
{
    ProviderEnvironment::Install(L"Aes Listed", 24);
    ProviderEnvironment::Install(L"Card Quorel", 1);
    ProviderEnvironment::Install(L"Card Only", 1);
    ProviderEnvironment::Install(L"Disabled", 1);
    ProviderEnvironment::Install(L"Unlisted", 1);
    ProviderEnvironment::Install(L"Dss", 13);
    // Each entry gives a CSP its usage flags, then an enabled value (1 on, 0 off). "Unlisted" gets
    // no entry. "Dss" is listed but has type 13, which none of the cases below returns.
    csps.SetCspEntry(L"Aes Listed", CSPF_OTHER, 1, 0);
    csps.SetCspEntry(L"Card Quorel", CSPF_CARD | CSPF_QUOREL | CSPF_SSCD, 1, 0);
    csps.SetCspEntry(L"Card Only", CSPF_CARD, 1, 0);
    csps.SetCspEntry(L"Disabled", CSPF_CARD | CSPF_QUOREL | CSPF_OTHER, 0, 0);
    csps.SetCspEntry(L"Dss", CSPF_OTHER, 1, 0);

    using List = std::vector<std::pair<std::wstring, int>>;
    const struct {
        int mask;
        List expected;
    } cases[] = {
        // Every installed CSP of types 1 and 24, type 1 first.
        {0xFF, {{L"Card Quorel", 1}, {L"Card Only", 1}, {L"Disabled", 1}, {L"Unlisted", 1}, {L"Aes Listed", 24}}},
        // Both bits needed.
        {CSPF_CARD | CSPF_QUOREL, {{L"Card Quorel", 1}}},
        {CSPF_CARD, {{L"Card Quorel", 1}, {L"Card Only", 1}}},
        // Unlisted CSPs come only with CSPF_OTHER; disabled ones never.
        {CSPF_OTHER, {{L"Unlisted", 1}, {L"Aes Listed", 24}}},
        {CSPF_OPER, {}},
    };
    // Each case starts from an empty list. The returned count must equal the number of entries,
    // and the mask is streamed into failure messages to tell the cases apart.
    for (const auto& c : cases) {
        std::vector<TCryptProvider> list;
        EXPECT_EQ(csps.GetCryptoCSPList(list, c.mask, false, false), static_cast<int>(c.expected.size()))
            << "mask " << c.mask;
        EXPECT_EQ(Names(list), c.expected) << "mask " << c.mask;
    }
}

// With a mask of 0xFF, the third argument of GetCryptoCSPList drops CSPs whose key provider lacks
// the needed hash. The fourth drops those whose maximum key lengths are too short. "Wrong Code"
// and "No Provider" fail both checks.
TEST_F(CspProviders, HashAndKeyLengthChecksAskTheKeyProvider)
{
    for (const wchar_t* name : {L"Good", L"No Sha2", L"Short Exchange", L"Short Signature", L"Wrong Code"})
        ProviderEnvironment::Install(name, 1);
    ProviderEnvironment::Install(L"Aes Good", 24);
    ProviderEnvironment::Install(L"No Provider", 1);
    // AddKeyProvider attaches a fake key provider to a CSP name with a code. The optional lambda
    // edits the fake's defaults, and "Good" keeps them, which pass both checks.
    env.AddKeyProvider(L"Good", 0);
    // This fake's hash list holds only this one OID, so only the hash check rejects it.
    env.AddKeyProvider(L"No Sha2", 0, [](FakeKeyProvider& p) { p.hashOids = {"1.3.14.3.2.26"}; });
    // A 1024-bit key-exchange maximum fails only the key-length check, and a 1024-bit signature
    // maximum does the same on the next line.
    env.AddKeyProvider(L"Short Exchange", 0, [](FakeKeyProvider& p) { p.keyExchangeMaxBits = 1024; });
    env.AddKeyProvider(L"Short Signature", 0, [](FakeKeyProvider& p) { p.signatureMaxBits = 1024; });
    env.AddKeyProvider(L"Wrong Code", 1);  // a CSP of type 1 pairs with code 0 only
    // A type-24 CSP pairs with code 1, so this one passes where "Wrong Code" did not.
    env.AddKeyProvider(L"Aes Good", 1);

    using List = std::vector<std::pair<std::wstring, int>>;
    std::vector<TCryptProvider> list;
    csps.GetCryptoCSPList(list, 0xFF, true, false);
    EXPECT_EQ(Names(list), (List{{L"Good", 1}, {L"Short Exchange", 1}, {L"Short Signature", 1}, {L"Aes Good", 24}}));
    list.clear();
    csps.GetCryptoCSPList(list, 0xFF, false, true);
    EXPECT_EQ(Names(list), (List{{L"Good", 1}, {L"No Sha2", 1}, {L"Aes Good", 24}}));
    list.clear();
    csps.GetCryptoCSPList(list, 0xFF, true, true);
    EXPECT_EQ(Names(list), (List{{L"Good", 1}, {L"Aes Good", 24}}));

    // A named signature algorithm checks its own hash.
    EXPECT_TRUE(csps.CheckCspByName(L"No Sha2", L"1.2.840.113549.1.1.5"));
    EXPECT_FALSE(csps.CheckCspByName(L"No Sha2", L"1.2.840.113549.1.1.11"));
    // An empty algorithm still requires the hash "No Sha2" lacks, while "Good" passes. Being
    // installed without a key provider, or not being installed at all, fails.
    EXPECT_FALSE(csps.CheckCspByName(L"No Sha2", L""));
    EXPECT_TRUE(csps.CheckCspByName(L"Good", L""));
    EXPECT_FALSE(csps.CheckCspByName(L"No Provider", L""));
    EXPECT_FALSE(csps.CheckCspByName(L"Not Installed", L""));
}

TEST_F(CspProviders, DefaultCspTakesTheFirstAllowedInstalledCandidate)
{
    ProviderEnvironment::Install(kSmartCard, 1);
    ProviderEnvironment::Install(kSorvat, 1);
    ProviderEnvironment::Install(kEnhanced, 1);
    ProviderEnvironment::Install(kAes, 24);
    ProviderEnvironment::Install(kAesProto, 24);
    // Every candidate starts enabled and carries CSPF_DEFAULT, so the first one in the candidate
    // order, kAesProto, wins.
    for (const wchar_t* name : {kAesProto, kAes, kEnhanced, kSorvat, kSmartCard})
        csps.SetCspEntry(name, CSPF_OTHER | CSPF_CARD | CSPF_DEFAULT, 1, 0);

    TCryptProvider out(L"before", 7);
    ASSERT_TRUE(csps.GetDefaultCsp(CSPF_OTHER, out));
    EXPECT_EQ(out.m_name, kAesProto);
    EXPECT_EQ(out.m_type, 24);

    // Disabled, not allowed for the mask, or no CSPF_DEFAULT: skipped.
    csps.SetCspEntry(kAesProto, CSPF_OTHER | CSPF_CARD | CSPF_DEFAULT, 0, 0);
    // With mask CSPF_CARD, kAesProto is disabled, kAes lacks CSPF_DEFAULT and kEnhanced lacks
    // CSPF_CARD. The first remaining candidate is kSorvat.
    csps.SetCspEntry(kAes, CSPF_OTHER | CSPF_CARD, 1, 0);
    csps.SetCspEntry(kEnhanced, CSPF_OTHER | CSPF_DEFAULT, 1, 0);
    ASSERT_TRUE(csps.GetDefaultCsp(CSPF_CARD, out));
    EXPECT_EQ(out.m_name, kSorvat);

    // Candidate 3 installed as type 24 is not candidate 3.
    ProviderEnvironment::Install(kEnhanced, 24);
    // kEnhanced's entry has CSPF_OTHER and CSPF_DEFAULT, so only its type-24 install stops it from
    // being chosen here. kAesProto is disabled and kAes has no CSPF_DEFAULT.
    ASSERT_TRUE(csps.GetDefaultCsp(CSPF_OTHER, out));
    EXPECT_EQ(out.m_name, kSorvat);

    // SetCspEntry was never called on this manager, so no candidate qualifies. It returns false
    // and leaves out as it was.
    TCspProviders empty;
    out = TCryptProvider(L"before", 7);
    EXPECT_FALSE(empty.GetDefaultCsp(0, out));
    EXPECT_EQ(out.m_name, L"before");
    EXPECT_EQ(out.m_type, 7);
}

TEST_F(CspProviders, SoftwareCspFollowsTheCardDatabase)
{
    const std::vector<unsigned char> atr{0x3B, 0x02, 0x14, 0x50};
    // These calls register a card type in the platform's smart-card database and name kSmartCard
    // as its CSP. That makes kSmartCard the only CSP the database reports as card-backed.
    ASSERT_EQ(win::SCardIntroduceCardTypeW(0, L"Test Card Type", nullptr, nullptr, 0, atr.data(), nullptr,
                                           static_cast<win::DWORD>(atr.size())),
              0);
    ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, L"Test Card Type", win::SCARD_PROVIDER_CSP, kSmartCard), 0);
    csps.SetCspEntry(L"Listed Card", CSPF_CARD, 1, 0);

    // No PC/SC context can be had (no pcscd, no reader of the layer): the
    // configuration decides instead of every CSP passing for software.
    EXPECT_FALSE(csps.IsSoftwareCsp(TCryptProvider(L"Listed Card", 1)));
    EXPECT_TRUE(csps.IsSoftwareCsp(TCryptProvider(kEnhanced, 1)));

    // With a context the database answers.
    ASSERT_EQ(win::JexAddVirtualReader(L"Layer Reader"), 0);
    EXPECT_FALSE(csps.IsSoftwareCsp(TCryptProvider(kSmartCard, 1)));
    EXPECT_TRUE(csps.IsSoftwareCsp(TCryptProvider(kEnhanced, 1)));
    EXPECT_TRUE(csps.IsSoftwareCsp(TCryptProvider(L"Listed Card", 1)));
    win::JexRemoveVirtualReader(L"Layer Reader");
}

// ---- Key-provider glue -------------------------------------------------------

TEST(KeyProviderGlue, KeyFlagMappings)
{
    // Specs 1, 2, 3, 6 and 10 each map to one library bit. Unknown specs, such as 0 and 4, map to
    // 0.
    const std::pair<int, unsigned> specs[] = {{1, 0x2}, {2, 0x1}, {3, 0x4}, {6, 0x8}, {10, 0x10}, {0, 0}, {4, 0}};
    for (const auto& [spec, flags] : specs)
        EXPECT_EQ(MapKeyTypeToLibFlags(spec), flags) << spec;

    // The high 16 bits give the key length and the low bits map to flags: 0x1 to 0x20, 0x2 to
    // 0x80, so 0x3 gives 0xA0. For example, (2048<<16)|3 yields length 2048 and flags 0xA0. Both
    // outputs start at 99 to show they are written even for a zero word.
    const struct {
        unsigned word, flags, length;
    } words[] = {{(2048u << 16) | 0x3, 0xA0, 2048}, {(4096u << 16) | 0x1, 0x20, 4096}, {0x2, 0x80, 0}, {0, 0, 0}};
    for (const auto& w : words) {
        unsigned flags = 99, length = 99;
        SplitKeyGenFlags(w.word, flags, length);
        EXPECT_EQ(flags, w.flags);
        EXPECT_EQ(length, w.length);
    }
}

TEST(KeyProviderGlue, Base64In76CharacterLines)
{
    // 57 bytes encode to exactly 76 characters (57/3*4), one full line with no newline. The return
    // counts only the appended characters, not the "head:" prefix.
    std::vector<unsigned char> data(57, 0xFB);
    std::wstring out = L"head:";
    EXPECT_EQ(Base64EncodeVector(data, out), 76);
    EXPECT_EQ(out.size(), 5u + 76u);
    EXPECT_EQ(out.find(L'\n'), std::wstring::npos);

    // With a 58th byte a second line starts. That gives 76 characters, '\n' at index 76, then
    // "AA==" for the lone zero byte, 81 in all.
    data.push_back(0x00);
    out.clear();
    EXPECT_EQ(Base64EncodeVector(data, out), 81);
    EXPECT_EQ(out.find(L'\n'), 76u);
    EXPECT_EQ(out.substr(77), L"AA==");

    out = L"kept";
    // Empty input, or a null pointer even with a nonzero length, returns 0 and appends nothing.
    EXPECT_EQ(Base64EncodeVector({}, out), 0);
    EXPECT_EQ(Base64Encode76(nullptr, 3, out), 0);
    EXPECT_EQ(out, L"kept");
}

class SelectCard : public ::testing::Test {
protected:
    ProviderEnvironment env;
};

TEST_F(SelectCard, StoreProductAndOtherCsps)
{
    // The store product's CSP answers without the library.
    EXPECT_TRUE(SelectProviderCard(kSorvat, L"", nullptr, false));
    EXPECT_FALSE(SelectProviderCard(kEnhanced, L"", nullptr, false));
    // The smart-card CSP without a key provider.
    EXPECT_FALSE(SelectProviderCard(kSmartCard, L"", nullptr, true));
}

TEST_F(SelectCard, WithoutChooserLeavesNoCardBehind)
{
    env.AddKeyProvider(kSmartCard, 0, [](FakeKeyProvider& p) {
        p.readers = {L"Reader A", L"Reader B"};
        p.minidriver = true;
    });
    // With no chooser allowed, the call succeeds but leaves no current card selected and never
    // calls the chooser.
    EXPECT_TRUE(SelectProviderCard(kSmartCard, L"", nullptr, false));
    FakeKeyProvider* provider = ProviderEnvironment::Get(kSmartCard);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->GetCurrentCard(), nullptr);
    EXPECT_EQ(provider->chooserCalls, 0);

    // A card that is not served by the minidriver.
    provider->minidriver = false;
    EXPECT_FALSE(SelectProviderCard(kSmartCard, L"", nullptr, false));
    // No card in the filtered reader.
    provider->minidriver = true;
    // The filter "Reader C" matches neither of the fake's readers, so the call fails and no card
    // is left selected.
    EXPECT_FALSE(SelectProviderCard(kSmartCard, L"Reader C", nullptr, false));
    EXPECT_EQ(provider->GetCurrentCard(), nullptr);
}

TEST_F(SelectCard, ChooserKeepsTheChosenCardOrReportsCancel)
{
    env.AddKeyProvider(kSmartCard, 0, [](FakeKeyProvider& p) {
        p.readers = {L"Reader A", L"Reader B"};
        p.minidriver = true;
    });
    FakeKeyProvider* provider = ProviderEnvironment::Get(kSmartCard);
    ASSERT_NE(provider, nullptr);

    int cancelled = 0;
    // The chooser selects the card in "Reader B" and keeps it as the provider's current card. The
    // cancel flag stays 0.
    EXPECT_TRUE(SelectProviderCard(kSmartCard, L"", &cancelled, true));
    ASSERT_NE(provider->GetCurrentCard(), nullptr);
    EXPECT_EQ(provider->GetCurrentCard()->GetReaderName(), L"Reader B");
    EXPECT_EQ(cancelled, 0);
    // A card already selected is used as it is.
    EXPECT_TRUE(SelectProviderCard(kSmartCard, L"", &cancelled, true));
    EXPECT_EQ(provider->chooserCalls, 1);

    // ResetCard drops the kept card, so the next call must ask the chooser again. This time the
    // chooser cancels, which sets cancelled to 1 and fails the call.
    provider->ResetCard();
    provider->chooserCancels = true;
    EXPECT_FALSE(SelectProviderCard(kSmartCard, L"", &cancelled, true));
    EXPECT_EQ(cancelled, 1);
    // Once cancelled it does not ask again.
    EXPECT_FALSE(SelectProviderCard(kSmartCard, L"", &cancelled, true));
    // The total of two chooser calls is the first selection plus the cancelled one. The call made
    // with cancelled already 1 did not ask.
    EXPECT_EQ(provider->chooserCalls, 2);
}
