// The request model's reader queries against a real pcscd with vpcd readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/request/TSCard.h"
#include "app/shell/TLogFile.h"
#include "pcsc_rig.h"
#include "platform/win_scard.h"

namespace {

namespace fs = std::filesystem;

// The card type registered in the test is introduced with this ATR; the second ATR is never
// registered.
const std::vector<unsigned char> kStoreAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                              0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
const std::vector<unsigned char> kOtherAtr = {0x3B, 0x02, 0xAA, 0xBB};

class TSCardServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own directory holding the platform root and the log file, so LogText
        // sees only this test's log.
        pcsc_test::PrivateSocketPath();
        std::string tmpl = (fs::temp_directory_path() / "jex_tscard_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        setenv("JEX_PLATFORM_ROOT", (m_dir / "root").c_str(), 1);
        GetLogFile()->Init(1, 1);
        GetLogFile()->SetPath((m_dir / "app.log").wstring());
        std::string why;
        // The skip comes after the log is set up, so TearDown still finds the directory and log to
        // remove.
        if (pcsc_test::PcscRig::Unavailable(why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // The rig is stopped and the log object deleted before the directory is removed, so no
        // open file is left behind.
        m_rig.Stop();
        DeleteLogFile();
        unsetenv("JEX_PLATFORM_ROOT");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string LogText() const
    {
        // Reads the whole log; a missing file gives an empty string.
        std::ifstream in(m_dir / "app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_dir;
    pcsc_test::PcscRig m_rig;
};

TEST_F(TSCardServiceTest, ReadersCardsAndCsps)
{
    std::string why;
    ASSERT_TRUE(m_rig.Start(kStoreAtr, kOtherAtr, why)) << why;
    // Registers a card type matching kStoreAtr exactly (no mask) and then names its CSP. Both
    // calls must return 0 before TSCard can map the ATR to a card name and provider.
    ASSERT_EQ(win::SCardIntroduceCardTypeW(0, L"Jex Starcos 3.7", nullptr, nullptr, 0, kStoreAtr.data(), nullptr,
                                           static_cast<win::DWORD>(kStoreAtr.size())),
              0);
    ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", win::SCARD_PROVIDER_CSP, L"SorvatCSP"), 0);

    // The context is established up front and handed over; the reader queries below run on it.
    TSCard card(TSCard::EstablishContext());
    EXPECT_NE(card.m_context, 0u);
    std::vector<TSCardReader> readers;
    ASSERT_TRUE(card.GetReaders(readers));
    ASSERT_EQ(readers.size(), 2u);
    ASSERT_TRUE(card.GetReaderStates(readers));
    // The reader's ATR comes back as a fixed 36-byte buffer: the 20 ATR bytes followed by 16 zero
    // bytes.
    std::vector<unsigned char> padded = kStoreAtr;
    padded.resize(36, 0);
    EXPECT_EQ(readers[0].name, pcsc_test::PcscRig::ReaderNameW(0));
    EXPECT_EQ(readers[0].atr, padded);
    EXPECT_EQ(readers[0].cards, (std::map<std::wstring, std::wstring>{{L"Jex Starcos 3.7", L"SorvatCSP"}}));
    EXPECT_EQ(readers[1].present, 0x20);
    EXPECT_EQ(readers[1].atr.size(), 36u);
    // An ATR with no registered card type gives an empty card map, and the failing lookup is
    // written to the log.
    EXPECT_TRUE(readers[1].cards.empty());  // unknown card type
    EXPECT_NE(LogText().find("SCardListCards(): failed 0x8010000d"), std::string::npos);
    // Classification goes by the provider name registered above.
    EXPECT_EQ(TSCard::ClassifyCsp(L"SorvatCSP"), TSCard::CspKind::Card);
}

TEST_F(TSCardServiceTest, NoReader)
{
    std::string why;
    ASSERT_TRUE(m_rig.StartWithoutReaders(why)) << why;
    TSCard card;
    std::vector<TSCardReader> readers;
    // With no readers, GetReaders returns false, leaves the vector empty and logs the reason.
    EXPECT_FALSE(card.GetReaders(readers));
    EXPECT_TRUE(readers.empty());
    EXPECT_NE(LogText().find("SCardListReaders(): Cannot find a smart card reader."), std::string::npos);
}

}  // namespace
