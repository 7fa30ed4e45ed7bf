// Readers and cards with a real pcscd, vpcd readers and loopback cards.
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "pki/src/Card/Windows/Card.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_scard.h"

using namespace DuzERA2Lib;

namespace {

// The ATR the rig gives the first reader; the test registers it in the smart-card database under a
// card name with two provider names.
const std::vector<unsigned char> kStoreAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                              0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
// The ATR the rig gives the second reader; it is never introduced, so no database entry matches
// it.
const std::vector<unsigned char> kUnknownAtr = {0x3B, 0x02, 0xAA, 0xBB};

class CardServiceTest : public PkiTest::LoggingTest {
protected:
    // The private socket path is set up before the base SetUp, and the host is attached before the
    // rig is probed; when the rig cannot run, the test is skipped with the reason instead of
    // failing.
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
        std::string why;
        if (pcsc_test::PcscRig::Unavailable(why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // The rig is stopped before the base teardown runs.
        rig.Stop();
        LoggingTest::TearDown();
    }
    pcsc_test::PcscRig rig;
};

TEST_F(CardServiceTest, CardsInRealReadersAreNamedFromTheDatabase)
{
    std::string why;
    ASSERT_TRUE(rig.Start(kStoreAtr, kUnknownAtr, why)) << why;
    // The card type and both provider names are registered before any Card is built, so lookups by
    // ATR find this entry.
    ASSERT_EQ(win::SCardIntroduceCardTypeW(0, L"Jex Starcos 3.7", nullptr, nullptr, 0, kStoreAtr.data(), nullptr,
                                           static_cast<win::DWORD>(kStoreAtr.size())),
              0);
    ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", win::SCARD_PROVIDER_CSP, L"SorvatCSP"), 0);
    ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", win::SCARD_PROVIDER_KSP,
                                                 L"Microsoft Smart Card Key Storage Provider"),
              0);

    Card card;
    EXPECT_EQ(card.GetListReaders(),
              (std::vector<std::wstring>{pcsc_test::PcscRig::ReaderNameW(0), pcsc_test::PcscRig::ReaderNameW(1)}));
    // Two entries for the known card in reader 0 are expected, one per registered provider name;
    // the unknown card in reader 1 adds none.
    auto cards = card.GetInsertedCards(0);
    ASSERT_EQ(cards.size(), 2u);
    std::vector<unsigned char> padded = kStoreAtr;
    // The reported ATR is zero-filled to 36 bytes: the 20-byte ATR gets 16 trailing zeros.
    padded.resize(36, 0);
    EXPECT_EQ(cards[0]->GetProviderName(), L"SorvatCSP");
    EXPECT_EQ(cards[1]->GetProviderName(), L"Microsoft Smart Card Key Storage Provider");
    for (const auto& c : cards) {
        EXPECT_EQ(c->GetReaderName(), pcsc_test::PcscRig::ReaderNameW(0));
        EXPECT_EQ(c->GetCardName(), L"Jex Starcos 3.7");
        EXPECT_EQ(dynamic_cast<CardIdentifierWin&>(*c).GetATR(), padded);
        EXPECT_TRUE(c->IsKnownJexCard());
        EXPECT_TRUE(c->IsESign());
    }
    // The second reader's card is unknown to the database: a warning only.
    EXPECT_FALSE(PkiTest::Host::Get().Texts(3).empty());
}

TEST_F(CardServiceTest, NoReaderIsError206)
{
    std::string why;
    // With no readers, GetInsertedCards must throw error 206 with system error 0 rather than
    // return an empty list.
    ASSERT_TRUE(rig.StartWithoutReaders(why)) << why;
    Card card;
    try {
        card.GetInsertedCards(0);
        FAIL() << "no exception";
    } catch (const DuzERA2Exception& e) {
        EXPECT_EQ(e.GetErrorNumber(), 206);
        EXPECT_EQ(e.GetMessage(), L"SCardListReaders(): Cannot find a smart card reader.");
        EXPECT_EQ(e.GetSystemError(), 0u);
    }
}

}  // namespace
