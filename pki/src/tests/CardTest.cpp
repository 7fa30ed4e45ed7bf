// Card identifier rules, and readers and cards through the platform's PC/SC
// with the layer's own readers (no pcscd is reached here).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "pki/src/Card/CardIdentifier.h"
#include "pki/src/Card/Windows/Card.h"
#include "pki/src/Provider/IProvider.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/FakeProvider.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_scard.h"

using namespace DuzERA2Lib;

namespace {

// Answers card numbers by reader and counts the questions.
// Only the card-number questions matter here.
class NumberProvider : public PkiTest::FakeProvider {
public:
    // asked is a reference bound to the base's askedNumber, so it always shows the current count.
    NumberProvider() : FakeProvider(L"Test KSP", 2) { }
    int& asked = askedNumber;
};

// Sets the identifier's fields directly, so the name, number and slot rules run with no reader or
// PC/SC behind them.
class TestCard : public CardIdentifier {
public:
    TestCard(const std::wstring& name, const std::wstring& reader, IProvider* provider)
    {
        m_cardName = name;
        m_readerName = reader;
        m_provider = provider;
    }
};

// Each row gives a card name and the number its provider answers for "Reader 1". A slot count of
// -1 shows that the card gets no eSign slots. The rows show which numbers count as eSign numbers:
// "92030501234" and "92031501" do, while "9203050", "920305" and "92030401" do not.
TEST(CardIdentifierTest, NameAndNumberRules)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* number;
        bool eSign, known, eop, starcos37, eSignNumber;
        int rsa2048, rsa4096, ecc;
    } cases[] = {
        // name                                   number          eS  known  eOP  3.7  eSnum  2048 4096 ecc
        {L"Jex Starcos 3.7", L"", true, true, false, true, false, 4, 2, 4},
        {L"Jex Starcos 3 eSign", L"", true, true, false, false, false, 2, 2, -1},
        {L"Jex Starcos 3", L"", false, true, false, false, false, -1, -1, -1},
        {L"G&D Starcos 3.0", L"", false, true, false, false, false, -1, -1, -1},
        {L"Acme Badges", L"", true, false, false, false, false, 2, 2, -1},  // "es" at the end
        {L"ACME ESIGN", L"", true, false, false, false, false, 2, 2, -1},
        {L"Plain Card", L"92030501234", true, false, false, false, true, 2, 2, -1},
        {L"Plain Card", L"92031501", true, false, false, false, true, 2, 2, -1},
        {L"Plain Card", L"9203050", false, false, false, false, false, -1, -1, -1},
        {L"Plain Card", L"920305", false, false, false, false, false, -1, -1, -1},
        {L"Plain Card", L"92030401", false, false, false, false, false, -1, -1, -1},
        {L"Czech eOP2v1 CZE card", L"", false, false, true, false, false, -1, -1, -1},
        {L"EOP2V1 CZE", L"", false, false, true, false, false, -1, -1, -1},
    };
    for (const auto& c : cases) {
        // Each row gets a new provider and card, so no number cached from one row reaches the
        // next.
        NumberProvider provider;
        provider.numbers[L"Reader 1"] = c.number;
        TestCard card(c.name, L"Reader 1", &provider);
        // Failures name the row by its card name and number.
        SCOPED_TRACE(std::wstring(c.name) + L" / " + c.number);
        EXPECT_EQ(card.IsESign(), c.eSign);
        EXPECT_EQ(card.IsKnownJexCard(), c.known);
        EXPECT_EQ(card.IsEOP(), c.eop);
        EXPECT_EQ(card.IsStarcos37(), c.starcos37);
        EXPECT_EQ(card.HasESignCardNumber(), c.eSignNumber);
        EXPECT_EQ(card.GetESignSlotsForRSA(2048), c.rsa2048);
        EXPECT_EQ(card.GetESignSlotsForRSA(4096), c.rsa4096);
        EXPECT_EQ(card.GetESignSlotsForECC(), c.ecc);
    }
}

TEST(CardIdentifierTest, NumberIsCachedOnceKnownAndAskedAgainWhenEmpty)
{
    NumberProvider provider;
    TestCard card(L"Plain", L"Reader 1", &provider);
    // An empty number is not cached: each call asks the provider again, so two calls make two
    // questions.
    EXPECT_EQ(card.GetCardNumber(), L"");
    EXPECT_EQ(card.GetCardNumber(), L"");
    EXPECT_EQ(provider.asked, 2);
    provider.numbers[L"Reader 1"] = L"1234";
    // Once a number is known it is cached: two more calls add only one question, and the count
    // goes from 2 to 3.
    EXPECT_EQ(card.GetCardNumber(), L"1234");
    EXPECT_EQ(card.GetCardNumber(), L"1234");
    EXPECT_EQ(provider.asked, 3);

    // Cards without a provider have empty numbers; two empty numbers count as the same card, while
    // a numbered card and an empty one do not.
    TestCard orphan1(L"Plain", L"Reader 1", nullptr), orphan2(L"Other", L"Reader 2", nullptr);
    EXPECT_EQ(orphan1.GetCardNumber(), L"");
    EXPECT_TRUE(orphan1.IsSameCard(orphan2));  // both numbers empty
    EXPECT_FALSE(card.IsSameCard(orphan1));
}

TEST(CardIdentifierTest, ProviderCardNumberUsesTheCurrentCardForAnEmptyReader)
{
    NumberProvider provider;
    provider.numbers[L"Reader 2"] = L"555";
    // An empty reader name uses the current card's reader; with no card set, the answer is empty.
    EXPECT_EQ(provider.GetCardNumber(L""), L"");
    provider.SetCard(std::make_unique<TestCard>(L"Plain", L"Reader 2", &provider));
    EXPECT_EQ(provider.GetCurrentReaderName(), L"Reader 2");
    EXPECT_EQ(provider.GetCardNumber(L""), L"555");
    provider.ResetCard();
    EXPECT_EQ(provider.GetCurrentCard(), nullptr);
}

// Reader names compare without regard to case ("READER 1"), the provider name may differ, and the
// ATR must match byte for byte; a plain CardIdentifier never matches a Windows one.
TEST(CardIdentifierWinTest, SameCardNeedsTheSameAtrAndTheSameReaderOrNumber)
{
    const std::vector<unsigned char> atrA = {0x3B, 0x02, 0xAA, 0xBB};
    const std::vector<unsigned char> atrB = {0x3B, 0x02, 0xAA, 0xBC};
    NumberProvider provider;
    CardIdentifierWin first(L"Reader 1", L"Jex Starcos 3.7", L"SorvatCSP", atrA, &provider);
    CardIdentifierWin sameReader(L"READER 1", L"Jex Starcos 3.7", L"Microsoft Smart Card Key Storage Provider", atrA);
    CardIdentifierWin otherReader(L"Reader 2", L"Jex Starcos 3.7", L"SorvatCSP", atrA, &provider);
    CardIdentifierWin otherAtr(L"Reader 1", L"Jex Starcos 3.7", L"SorvatCSP", atrB);
    TestCard plain(L"Jex Starcos 3.7", L"Reader 1", nullptr);

    // The four-byte ATR is kept padded to 36 bytes.
    EXPECT_EQ(first.GetATR().size(), 36u);
    EXPECT_TRUE(first.IsSameCard(sameReader));
    EXPECT_FALSE(first.IsSameCard(otherReader));  // two cards of one type
    EXPECT_FALSE(first.IsSameCard(otherAtr));
    EXPECT_FALSE(first.IsSameCard(plain));
    // The same card moved to another reader keeps its number.
    provider.numbers[L"Reader 1"] = L"92030501000";
    provider.numbers[L"Reader 2"] = L"92030501000";
    // Once both readers answer the same number, a card in another reader with the same ATR counts
    // as the same card.
    EXPECT_TRUE(first.IsSameCard(otherReader));

    // The copy keeps the reader, the provider name, the provider pointer and the padded ATR.
    CardIdentifierWin copy(first);
    EXPECT_EQ(copy.GetReaderName(), L"Reader 1");
    EXPECT_EQ(copy.GetProviderName(), L"SorvatCSP");
    EXPECT_EQ(copy.GetProvider(), &provider);
    EXPECT_EQ(copy.GetATR(), first.GetATR());
}

TEST(CardIdentifierWinTest, KnownCardTrueIsKeptFalseIsAskedAgain)
{
    // The subclass only opens m_cardName so the card can be renamed between questions.
    class Counting : public CardIdentifierWin {
    public:
        using CardIdentifierWin::CardIdentifierWin;
        void Rename(const std::wstring& name) { m_cardName = name; }
    };
    Counting card(L"R", L"Unknown", L"P", {0x3B, 0x00});
    // False is not cached: after the rename the card is checked again and passes.
    EXPECT_FALSE(card.IsKnownJexCard());
    card.Rename(L"Jex Starcos 3");
    EXPECT_TRUE(card.IsKnownJexCard());
    card.Rename(L"Unknown again");
    // True is cached: renaming to an unknown name still answers true.
    EXPECT_TRUE(card.IsKnownJexCard());
}

// ---------------------------------------------------------------------------

std::vector<unsigned char> StoreAtr()
{
    return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
            0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
}

// Cards and readers here go through the platform's PC/SC layer. AttachHost lets the tests look for
// logged lines through Host::Get().Has.
class CardReadersTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
    }
    // Introduces a card type by its ATR, with no mask, then sets its CSP and KSP names when they
    // are given. A failed ASSERT only returns from this helper and does not stop the test.
    static void Register(const wchar_t* name, const std::vector<unsigned char>& atr, const wchar_t* csp,
                         const wchar_t* ksp)
    {
        ASSERT_EQ(win::SCardIntroduceCardTypeW(0, name, nullptr, nullptr, 0, atr.data(), nullptr,
                                               static_cast<win::DWORD>(atr.size())),
                  0);
        if (csp) {
            ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, name, win::SCARD_PROVIDER_CSP, csp), 0);
        }
        if (ksp) {
            ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, name, win::SCARD_PROVIDER_KSP, ksp), 0);
        }
    }
    // Runs the call and, on a DuzERA2Exception, fills in its number and system error and returns
    // its message; when nothing is thrown it returns "<no exception>" and leaves number and system
    // as they were.
    static std::wstring ErrorOf(const std::function<void()>& call, int& number, std::uint32_t& system)
    {
        try {
            call();
        } catch (const DuzERA2Exception& e) {
            number = e.GetErrorNumber();
            system = e.GetSystemError();
            return e.GetMessage();
        }
        return L"<no exception>";
    }
};

TEST_F(CardReadersTest, NoServiceIsAnError206WithTheStatus)
{
    Card card;
    int number = 0;
    std::uint32_t system = 0;
    // With no readers registered, establishing the context fails; the message shows the status in
    // lower-case hex, the error number is 206, and the system error keeps the raw status.
    EXPECT_EQ(ErrorOf([&] { card.GetInsertedCards(0); }, number, system),
              L"Card::Init():SCardEstablishContext(): failed: 8010001d. ");
    EXPECT_EQ(number, 206);
    EXPECT_EQ(system, 0x8010001Du);
}

// A card type with both a CSP and a KSP name gives two identifiers for one card, the CSP first;
// the empty reader gives none.
TEST_F(CardReadersTest, EmptyReaderAndCardWithCspAndKsp)
{
    Register(L"Jex Starcos 3.7", StoreAtr(), L"SorvatCSP", L"Microsoft Smart Card Key Storage Provider");
    ASSERT_EQ(win::JexAddVirtualReader(L"Jex Virtual Reader 0"), 0);
    ASSERT_EQ(win::JexAddVirtualReader(L"Jex Virtual Reader 1"), 0);
    ASSERT_EQ(win::JexInsertVirtualCard(L"Jex Virtual Reader 1", StoreAtr()), 0);

    Card card;
    EXPECT_EQ(card.GetListReaders(), (std::vector<std::wstring>{L"Jex Virtual Reader 0", L"Jex Virtual Reader 1"}));
    auto cards = card.GetInsertedCards(0);
    ASSERT_EQ(cards.size(), 2u);
    std::vector<unsigned char> padded = StoreAtr();
    // Identifiers hold the ATR zero-padded to 36 bytes, so the expected value is padded the same
    // way.
    padded.resize(36, 0);
    const wchar_t* providers[] = {L"SorvatCSP", L"Microsoft Smart Card Key Storage Provider"};
    for (std::size_t i = 0; i < 2; ++i) {
        auto* win = dynamic_cast<CardIdentifierWin*>(cards[i].get());
        ASSERT_NE(win, nullptr);
        EXPECT_EQ(win->GetReaderName(), L"Jex Virtual Reader 1");
        EXPECT_EQ(win->GetCardName(), L"Jex Starcos 3.7");
        EXPECT_EQ(win->GetProviderName(), providers[i]);
        EXPECT_EQ(win->GetATR(), padded);
        // Identifiers built by Card are bound to no provider object.
        EXPECT_EQ(win->GetProvider(), nullptr);
        EXPECT_TRUE(win->IsValid());
    }
    // Same reader and same ATR, so the two entries for the one card match even though their
    // provider names differ.
    EXPECT_TRUE(cards[0]->IsSameCard(*cards[1]));
    EXPECT_TRUE(PkiTest::Host::Get().Has(5, L"GetListCards(): card 'Jex Starcos 3.7'"));
}

// Three cards are skipped: one whose ATR matches no registered type (SCardListCards fails and the
// failure is logged), one whose type has no provider name, and one with a 37-byte ATR, longer than
// the 36 bytes an identifier holds.
TEST_F(CardReadersTest, UnknownUnnamedAndOversizeCardsAreSkipped)
{
    Register(L"Nameless Provider Card", {0x3B, 0x02, 0x11, 0x22}, nullptr, nullptr);
    ASSERT_EQ(win::JexAddVirtualReader(L"R Unknown"), 0);
    ASSERT_EQ(win::JexAddVirtualReader(L"R No Provider"), 0);
    ASSERT_EQ(win::JexAddVirtualReader(L"R Oversize"), 0);
    ASSERT_EQ(win::JexInsertVirtualCard(L"R Unknown", {0x3B, 0x02, 0xAA, 0xBB}), 0);
    ASSERT_EQ(win::JexInsertVirtualCard(L"R No Provider", {0x3B, 0x02, 0x11, 0x22}), 0);
    std::vector<unsigned char> oversize(37, 0x00);
    oversize[0] = 0x3B;
    ASSERT_EQ(win::JexInsertVirtualCard(L"R Oversize", oversize), 0);

    Card card;
    EXPECT_TRUE(card.GetInsertedCards(0).empty());
    EXPECT_TRUE(PkiTest::Host::Get().Has(
        3, L"SCardListCards(): failed: 8010000d. Last error: The specified smart card name is not recognized. "
           L"(2148532237)"));
    std::wstring name = L"x";
    // A null ATR is refused and logged, gives an empty result and clears the name that was passed
    // in.
    EXPECT_TRUE(card.GetCardByATR(nullptr, name).empty());
    EXPECT_EQ(name, L"");
    EXPECT_TRUE(PkiTest::Host::Get().Has(3, L"Card::GetCardByATR(): atr must be set!"));
}

TEST_F(CardReadersTest, ProviderFromRegistry)
{
    Register(L"Only Csp", {0x3B, 0x02, 0x11, 0x22}, L"Jex Pellox v1.0", nullptr);
    Card card;
    // Answers the provider name stored for the card type and provider kind; a kind that was never
    // set, or an unknown card, gives an empty string.
    EXPECT_EQ(card.GetCardProviderFromReg(L"Only Csp", L"Crypto Provider"), L"Jex Pellox v1.0");
    EXPECT_EQ(card.GetCardProviderFromReg(L"Only Csp", L"Smart Card Key Storage Provider"), L"");
    EXPECT_EQ(card.GetCardProviderFromReg(L"No Such Card", L"Crypto Provider"), L"");
    // The status is written in lower-case hex after the call name, followed by ". ".
    EXPECT_EQ(Card::FormatSCardError(L"SCardListReaders()", 0x8010002E), L"SCardListReaders(): failed: 8010002e. ");
}

}  // namespace
