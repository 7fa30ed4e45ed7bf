// The provider base (card selection, key cache, generation and import with
// the card-full clean-up) and the provider manager.
#include <openssl/dsa.h>

#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/LoggingTest.h"

using namespace DuzERA2Lib;
using PkiTest::FakeProvider;

namespace {

// Asks the shared logging host whether a line with exactly this text was recorded at the given
// level, so tests can check what a call logged.
bool HasLine(int level, const std::wstring& text)
{
    return PkiTest::Host::Get().Has(level, text);
}

// Each test gets a fresh FakeProvider with one card and the suite's RSA key as the answer to key
// generation. Global flags are saved and put back around every test, because some tests change
// them.
class ProviderTest : public PkiTest::LoggingTest {
protected:
    // The key is made once per suite; release() hands it to the raw static pointer, which
    // TearDownTestSuite frees. Stored keys and generated keys share this one object, so it must
    // outlive every test.
    static void SetUpTestSuite() { rsa = PkiTest::MakeRsaKey(1024).release(); }
    static void TearDownTestSuite() { EVP_PKEY_free(rsa); }
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        // CardSelection sets GlobalOpts flags, so the value is restored in TearDown to keep later
        // tests from seeing the changed flags.
        savedFlags = GlobalOpts::Instance().flags;
        provider.generatedKey = rsa;
        // With a single card, opening a key selects that card without asking (checked in the first
        // test).
        provider.cards = {{L"Jex Starcos 3", L"Reader A"}};
    }
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags;
        LoggingTest::TearDown();
    }
    // Puts a SoftKey with this name and these flags into the fake's backing store and returns it.
    // Tests compare the pointers the provider hands back with this one to prove they get the same
    // object.
    std::shared_ptr<PkiTest::SoftKey> Stored(const std::wstring& name, unsigned flags)
    {
        auto key = std::make_shared<PkiTest::SoftKey>(rsa, name, &provider);
        key->SetKeyFlags(flags);
        provider.stored.push_back(key);
        return key;
    }

    static EVP_PKEY* rsa;
    FakeProvider provider;
    std::uint32_t savedFlags = 0;
};

EVP_PKEY* ProviderTest::rsa = nullptr;

}  // namespace

// The first OpenKey reads the store and later calls are answered from the cache, so getKeyCalls
// stays at 1. GetKey by name alone returns the 0x2 key even though a 0x1 key has the same name.
TEST_F(ProviderTest, OpenKeyReadsTheStoreOnceAndPrefersKeyExchange)
{
    auto exchange = Stored(L"box", 0x2);
    auto signature = Stored(L"box", 0x1);

    EXPECT_EQ(exchange, provider.OpenKey(L"box", 0x2));
    EXPECT_EQ(exchange, provider.OpenKey(L"box", 0x2));
    EXPECT_EQ(1, provider.getKeyCalls);
    EXPECT_EQ(exchange, provider.GetKey(L"box"));
    EXPECT_EQ(1, provider.getKeyCalls);
    EXPECT_EQ(nullptr, provider.OpenKey(L"missing", 0x1));
    // Opening selected the only card without asking.
    ASSERT_NE(nullptr, provider.GetCurrentCard());
    EXPECT_EQ(L"Reader A", provider.GetCurrentReaderName());

    // The list is expected with the 0x1 key first and the 0x2 key second, although the 0x2 key was
    // stored first.
    const KeyList both = provider.GetKeysByName(L"box");
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(signature, both[0]);
    EXPECT_EQ(exchange, both[1]);

    provider.RemoveKeyFromCache(exchange.get());
    EXPECT_TRUE(HasLine(5, L"Deleted 1 keys from cache."));
}

// With an empty store the cache is not marked loaded, so each GetKeys goes back to GetAllKeys: two
// calls make two reads. After one key is stored, the third call loads it and the fourth is served
// from the cache, so the count stays at 3.
TEST_F(ProviderTest, EmptyProviderStaysNotLoaded)
{
    EXPECT_TRUE(provider.GetKeys().empty());
    EXPECT_TRUE(HasLine(5, L"After assign key cache has 0 keys and is considered NOT LOADED!"));
    provider.GetKeys();
    EXPECT_EQ(2, provider.getAllKeysCalls);

    Stored(L"k", 0x1);
    EXPECT_EQ(1u, provider.GetKeys().size());
    provider.GetKeys();
    EXPECT_EQ(3, provider.getAllKeysCalls);
    EXPECT_TRUE(provider.GetKeyCache().IsLoaded());
    provider.InvalidateCache();
    EXPECT_FALSE(provider.GetKeyCache().IsLoaded());

    // Keys found by their public key identifier.
    EXPECT_NE(nullptr, provider.FindKeyByPublicKey(GetKeyIdentifier(rsa)));
    // An unknown identifier gives null rather than an exception.
    EXPECT_EQ(nullptr, provider.FindKeyByPublicKey({1, 2, 3}));
}

TEST_F(ProviderTest, CardSelection)
{
    // None: no card, no error.
    provider.cards.clear();
    // No cards: GetCard returns null, and EnsureCard returns without throwing and leaves no
    // current card.
    EXPECT_EQ(nullptr, provider.GetCard(L""));
    provider.EnsureCard();
    EXPECT_EQ(nullptr, provider.GetCurrentCard());

    // Several with the chooser switched off (0x8): the first.
    GlobalOpts::Instance().flags = GlobalOpts::FlagNoChooseCardDialog;
    provider.cards = {{L"Card 1", L"Reader 1"}, {L"Card 2", L"Reader 2"}, {L"Card 3", L"Reader 3"}};
    auto card = provider.GetCard(L"");
    ASSERT_NE(nullptr, card);
    EXPECT_EQ(L"Reader 1", card->GetReaderName());
    EXPECT_TRUE(HasLine(5, L"Found cards: 3"));

    // A reader name picks the card in that reader; failures are only logged.
    provider.SetReaderName(L"Reader 2");
    EXPECT_EQ(L"Reader 2", provider.GetCurrentReaderName());
    provider.SetReaderName(L"");
    EXPECT_EQ(nullptr, provider.GetCurrentCard());
}

TEST_F(ProviderTest, CardFullCleansUpAndTriesExactlyOnceMore)
{
    // cardFull is how many generation attempts the fake answers with a full card, and deleted
    // lists the clean-up's answers in order: keys deleted, 0 for none, -1 for refused. Traces:
    // "one deleted" fails once, deletes 1 and succeeds on the second generation. "nothing deleted"
    // gets 0, does not retry and throws code 229 after 1 generation. "still full" fails again on
    // the retry and gets no second clean-up.
    struct Case {
        const char* what;
        int cardFull;
        std::vector<int> deleted;
        bool succeeds;
        int generations;
    } cases[] = {
        {"one deleted, retry works", 1, {1}, true, 2},
        {"nothing deleted", 1, {0}, false, 1},
        {"clean-up refused", 1, {-1}, false, 1},
        {"still full after the clean-up", 2, {1, 1}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new provider for each case, so counters and the key cache do not carry over between
        // cases.
        FakeProvider p;
        p.generatedKey = rsa;
        p.cardFullTimes = c.cardFull;
        p.deleteAnswers = c.deleted;
        if (c.succeeds) {
            auto key = p.GenerateKeyRSA(2048, L"new", 0x1, nullptr);
            ASSERT_NE(nullptr, key);
            EXPECT_EQ(1u, p.GetKeyCache().Keys().size());
            EXPECT_EQ(0x1u, key->GetKeyFlags());
        } else {
            try {
                p.GenerateKeyRSA(2048, L"new", 0x1, nullptr);
                ADD_FAILURE() << "no exception";
            } catch (const DuzERA2Exception& e) {
                EXPECT_EQ(229, e.GetCode());
            }
            EXPECT_TRUE(p.GetKeyCache().Keys().empty());
        }
        EXPECT_EQ(c.generations, p.generateCalls);
        // In every case the clean-up runs exactly once, in mode 1 (generation) with the second
        // argument false.
        ASSERT_EQ(1u, p.deleteCalls.size());
        EXPECT_EQ(1, p.deleteCalls[0].first);
        EXPECT_FALSE(p.deleteCalls[0].second);
    }
}

// Minidriver provider, an eSign card and no free eSign slot: the clean-up runs before generation.
// The next generation still meets a full card and gets no further clean-up, so the call throws and
// only one delete call is recorded, even though a second answer is queued.
TEST_F(ProviderTest, ESignKeyOnFullESignCardCleansUpBeforeGenerationOnly)
{
    provider.minidriver = true;
    provider.cards = {{L"Jex Starcos 3 eSign", L"Reader A"}};
    provider.freeESignSlots = 0;
    provider.cardFullTimes = 1;
    provider.deleteAnswers = {1, 1};
    EXPECT_THROW(provider.GenerateKeyRSA(2048, L"esign", 0x4, nullptr), DuzERA2Exception);
    ASSERT_EQ(1u, provider.deleteCalls.size());
    EXPECT_TRUE(provider.deleteCalls[0].second);  // before generation: no retry action
    EXPECT_TRUE(HasLine(5, L"No space for ESign key, starting automatic delete before GenerateKey."));

    // A free slot: no clean-up at all; the stored flags turn 0x4 into 0x1.
    FakeProvider p;
    p.generatedKey = rsa;
    p.minidriver = true;
    p.cards = provider.cards;
    p.freeESignSlots = 1;
    auto key = p.GenerateKeyRSA(2048, L"esign", 0x4, nullptr);
    EXPECT_TRUE(p.deleteCalls.empty());
    EXPECT_EQ(0x1u, key->GetKeyFlags());
}

TEST_F(ProviderTest, ImportKeyByType)
{
    // An imported RSA key goes into the cache under its name and flags.
    auto key = provider.ImportKey(rsa, L"imported", 0x2);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(key, provider.GetKeyCache().FindKey(L"imported", 0x2));

    // Card full on import: clean-up in mode 2, then once more.
    provider.cardFullTimes = 1;
    provider.deleteAnswers = {3};
    EXPECT_NE(nullptr, provider.ImportKey(rsa, L"again", 0x1));
    ASSERT_EQ(1u, provider.deleteCalls.size());
    EXPECT_EQ(2, provider.deleteCalls[0].first);

    // DSA is no provider key type.
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    EVP_PKEY* params = nullptr;
    ASSERT_EQ(1, EVP_PKEY_paramgen_init(ctx.get()));
    EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 1024);
    ASSERT_EQ(1, EVP_PKEY_paramgen(ctx.get(), &params));
    ossl::EvpPkeyPtr paramsOwner(params);
    ossl::EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
    EVP_PKEY* dsa = nullptr;
    ASSERT_EQ(1, EVP_PKEY_keygen_init(kctx.get()));
    ASSERT_EQ(1, EVP_PKEY_keygen(kctx.get(), &dsa));
    ossl::EvpPkeyPtr dsaOwner(dsa);
    // An unsupported key type gives null and an error line at level 2, not an exception.
    EXPECT_EQ(nullptr, provider.ImportKey(dsa, L"dsa", 0x1));
    EXPECT_TRUE(HasLine(2, L"Imported key has wrong type or is not valid!"));
}

TEST_F(ProviderTest, BaseAnswersOfOptionalOperations)
{
    // The base SetAsDefaultContainer throws code 210.
    try {
        provider.SetAsDefaultContainer(L"x");
        ADD_FAILURE();
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(210, e.GetCode());
    }
    // IsCzechEID compares the name case-sensitively: the same name with a lowercase first letter
    // fails. A name match alone does not make IsCzechEIDWithCard true here.
    FakeProvider eid(L"Czech eID v2.1 PKCS#11 library");
    FakeProvider lower(L"czech eID v2.1 PKCS#11 library");
    EXPECT_TRUE(eid.IsCzechEID());
    EXPECT_FALSE(lower.IsCzechEID());
    EXPECT_FALSE(eid.IsCzechEIDWithCard());
}

// ---- provider manager ----

namespace {

// Replaces both family loaders with lambdas that count their calls and add one fake provider each.
// Setting cspFails makes the first loader throw code 101. The singleton is unloaded first so every
// test starts unloaded, and the loaders are cleared in TearDown.
class ManagerTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        AttachHost();
        ProviderManager::Instance().UnloadProviders();
        cspLoads = cngLoads = 0;
        ProviderManagerImplWin::SetFamilyLoaders(
            [this](ProviderList& list) {
                ++cspLoads;
                if (cspFails)
                    RaiseDuzERA2Exception(101, L"CSP enumeration failed");
                list.push_back(std::make_unique<FakeProvider>(L"Jex Base Cryptographic Provider", 0));
            },
            [this](ProviderList& list) {
                ++cngLoads;
                list.push_back(std::make_unique<FakeProvider>(L"Jex Software Key Storage Provider", 2));
            });
    }
    void TearDown() override
    {
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        LoggingTest::TearDown();
    }
    int cspLoads = 0;
    int cngLoads = 0;
    bool cspFails = false;
};

}  // namespace

// The first lookup loads both families once. The lookup ignores case, and a second lookup does not
// reload.
TEST_F(ManagerTest, LoadsOnceFindsIgnoringCaseAndUnloads)
{
    ProviderManager& manager = ProviderManager::Instance();
    ASSERT_EQ(2u, manager.Registries().size());
    EXPECT_FALSE(manager.IsLoaded());

    IProvider* csp = manager.GetProvider(L"jex base cryptographic PROVIDER");
    ASSERT_NE(nullptr, csp);
    EXPECT_EQ(L"Jex Base Cryptographic Provider", csp->GetProviderName());
    EXPECT_NE(nullptr, manager.GetProvider(L"Jex Software Key Storage Provider"));
    EXPECT_EQ(1, cspLoads);
    EXPECT_EQ(1, cngLoads);

    EXPECT_EQ(nullptr, manager.GetProvider(L"No Such Provider"));
    EXPECT_TRUE(HasLine(2, L"Provider 'No Such Provider' not found!"));

    // Unloading unregisters the instance. The next Instance() registers it again unloaded, and the
    // next lookup runs the loaders again, so cngLoads reaches 2.
    manager.UnloadProviders();
    EXPECT_FALSE(manager.IsRegistered());
    ProviderManager& again = ProviderManager::Instance();
    EXPECT_TRUE(again.IsRegistered());
    EXPECT_FALSE(again.IsLoaded());
    EXPECT_NE(nullptr, again.GetProvider(L"Jex Software Key Storage Provider"));
    EXPECT_EQ(2, cngLoads);
}

// A throwing CSP loader does not stop loading: LoadProviders still reports true and the CNG
// provider is found.
TEST_F(ManagerTest, FailingCspEnumerationDoesNotStopCng)
{
    cspFails = true;
    ProviderManager& manager = ProviderManager::Instance();
    EXPECT_TRUE(manager.LoadProviders());
    EXPECT_EQ(nullptr, manager.GetProvider(L"Jex Base Cryptographic Provider"));
    EXPECT_NE(nullptr, manager.GetProvider(L"Jex Software Key Storage Provider"));

    // No providers at all still loads.
    ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
    EXPECT_TRUE(manager.LoadProviders());
    EXPECT_TRUE(manager.Registries()[0]->CopyProviders().empty());
}

TEST_F(ManagerTest, CardsAndProviderForCard)
{
    ProviderManager& manager = ProviderManager::Instance();
    manager.LoadProviders();
    // Registry 0 holds both providers in loader order, CSP first. Only the second provider gets a
    // card.
    auto providers = manager.Registries()[0]->CopyProviders();
    ASSERT_EQ(2u, providers.size());
    static_cast<FakeProvider*>(providers[1])->cards = {{L"Card", L"Reader 9"}};
    // The one card maps back to its provider, and GetCards makes it that provider's current card.
    CardList cards = manager.Registries()[0]->GetCards(L"");
    ASSERT_EQ(1u, cards.size());
    EXPECT_EQ(providers[1], manager.Registries()[0]->GetProviderForCard(cards[0].get()));
    EXPECT_EQ(cards[0].get(), providers[1]->GetCurrentCard());
    // Registry 1 does not find the provider that registry 0 holds.
    EXPECT_EQ(nullptr, manager.Registries()[1]->GetProvider(L"Jex Software Key Storage Provider"));
}
