// The store card behind pcscd (the rig's vpcd reader answering its ATR),
// through the two Microsoft smart-card providers and the card's minidriver.
#include <string>

#include "pcsc_rig.h"
#include "pki/src/CNG/ProviderCNG.h"
#include "pki/src/Key/IPrivateKey.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_advapi32.h"
#include "platform/win_storecard.h"

using namespace DuzERA2Lib;

namespace {

// Same fixture as the reader tests: when the rig is unavailable, the test is skipped after logging
// and the host are set up.
class StoreCardServiceTest : public PkiTest::LoggingTest {
protected:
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
        rig.Stop();
        LoggingTest::TearDown();
    }
    pcsc_test::PcscRig rig;
};

}  // namespace

// A key is generated through the CSP and its request is attached; both are then read back through
// the KSP by container name, so both providers must reach the same card in reader 0.
TEST_F(StoreCardServiceTest, RequestAndSlotsOfACardInARealReader)
{
    std::string why;
    // The first reader answers the store card's ATR, and the second answers an ATR with no
    // database entry.
    ASSERT_TRUE(rig.Start(win::StoreCardDefaultAtr(), {0x3B, 0x02, 0xAA, 0xBB}, why)) << why;
    ASSERT_EQ(0, win::JexIntroduceStoreCardType(win::kStoreCardTypeName, win::StoreCardDefaultAtr()));
    win::StoreCardSettings settings;
    settings.number = L"9203050100000007";
    // The card with this number is created with PIN "1234" before it is inserted into reader 0
    // through the PC/SC slot.
    ASSERT_EQ(0, win::JexCreateStoreCard(settings, "1234"));
    const std::wstring reader = pcsc_test::PcscRig::ReaderNameW(0);
    ASSERT_EQ(0, win::JexInsertStoreCard(reader, settings.number, win::StoreCardSlot::Pcsc));

    auto csp = ProviderCSP::Create(win::PROV_RSA_FULL, L"Microsoft Base Smart Card Crypto Provider");
    IPrivateKeyPtr key = csp->GenerateKeyRSA(2048, L"through pcscd", 0x8, nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(reader, csp->GetCurrentReaderName());
    EXPECT_EQ(reader, csp->GetMinidriver(L"").GetReaderName());
    key->ImportRequest("pending request");

    ProviderCNG ksp(L"Microsoft Smart Card Key Storage Provider");
    EXPECT_EQ("pending request", ksp.ExportRequest(L"through pcscd"));
    EXPECT_TRUE(ksp.IsESignKey(L"through pcscd", 0x8));
    int free = -1, total = -1;
    // After the single key, one of the card's two eSign slots remains free.
    ksp.GetFreeESignSlotsImpl(0, free, total);
    EXPECT_EQ(1, free);
    EXPECT_EQ(2, total);
}
