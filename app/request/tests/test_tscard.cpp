// The request model's reader queries over the platform's PC/SC, with the
// layer's own readers (no pcscd is reached here).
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

std::vector<unsigned char> Atr19()
{
    // TD1 with T=1, 15 historical bytes and TCK: 19 bytes.
    return {0x3B, 0x8F, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
            0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x55};
}

class TSCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before anything reaches PC/SC. mkdtemp then creates a fresh directory holding the
        // platform root and the log, and TearDown removes both, so state from one test cannot
        // reach the next.
        pcsc_test::PrivateSocketPath();
        std::string tmpl = (fs::temp_directory_path() / "jex_tscard_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        setenv("JEX_PLATFORM_ROOT", (m_dir / "root").c_str(), 1);
        // The log goes into the test directory because LogText reads it back to check what the
        // layer reported.
        GetLogFile()->Init(1, 1);
        GetLogFile()->SetPath((m_dir / "app.log").wstring());
    }
    void TearDown() override
    {
        // The log file is dropped before its directory is removed, and remove_all takes an
        // error_code, so a leftover file cannot throw during teardown.
        DeleteLogFile();
        unsetenv("JEX_PLATFORM_ROOT");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string LogText() const
    {
        std::ifstream in(m_dir / "app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Register(const wchar_t* name, const std::vector<unsigned char>& atr, const wchar_t* csp)
    {
        // Introduces the card type with its ATR and no mask. A null csp leaves the type without a
        // provider, which GetCardCsp later reports as a failure.
        ASSERT_EQ(win::SCardIntroduceCardTypeW(0, name, nullptr, nullptr, 0, atr.data(), nullptr,
                                               static_cast<win::DWORD>(atr.size())),
                  0);
        if (csp) {
            ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, name, win::SCARD_PROVIDER_CSP, csp), 0);
        }
    }
    fs::path m_dir;
};

TEST_F(TSCardTest, NoServiceIsLoggedAndAnsweredFalseOrUnknown)
{
    // No virtual reader exists here. Both reader queries answer false and leave the list empty,
    // and the log records SCardEstablishContext failing.
    Register(L"Jex Starcos 3.7", Atr19(), L"SorvatCSP");
    TSCard card;
    std::vector<std::wstring> names;
    EXPECT_FALSE(card.GetReaderList(names));
    std::vector<TSCardReader> readers;
    EXPECT_FALSE(card.GetReaders(readers));
    EXPECT_TRUE(readers.empty());
    EXPECT_NE(
        LogText().find("SCardEstablishContext(): failed 0x8010001d, The Smart Card Resource Manager is not running."),
        std::string::npos);
    // A card CSP is never taken for a software one when PC/SC is out of reach.
    EXPECT_EQ(TSCard::ClassifyCsp(L"SorvatCSP"), TSCard::CspKind::Unknown);
    EXPECT_EQ(TSCard::ClassifyCsp(L"Microsoft Enhanced Cryptographic Provider v1.0"), TSCard::CspKind::Unknown);
}

TEST_F(TSCardTest, ReaderStatesWithAtrCardMapAndPresentFlag)
{
    Register(L"Jex Starcos 3.7", Atr19(), L"SorvatCSP");
    Register(L"Jex Pellox", Atr19(), L"Jex Pellox v1.0");
    Register(L"No Csp Card", {0x3B, 0x02, 0x11, 0x22}, nullptr);
    // Of three readers, only A and C hold cards: A has the 19-byte ATR that two registered types
    // share, and C the short ATR of the type without a provider.
    ASSERT_EQ(win::JexAddVirtualReader(L"Reader A"), 0);
    ASSERT_EQ(win::JexAddVirtualReader(L"Reader B"), 0);
    ASSERT_EQ(win::JexAddVirtualReader(L"Reader C"), 0);
    ASSERT_EQ(win::JexInsertVirtualCard(L"Reader A", Atr19()), 0);
    ASSERT_EQ(win::JexInsertVirtualCard(L"Reader C", {0x3B, 0x02, 0x11, 0x22}), 0);

    TSCard card;
    std::vector<TSCardReader> readers;
    ASSERT_TRUE(card.GetReaders(readers));
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_NE(LogText().find("GetReaderList(): reader 'Reader B'"), std::string::npos);
    EXPECT_TRUE(card.GetReaderStates(readers));

    // The ATR comes back zero-padded to 36 bytes and present reads 0x20. The map lists every type
    // registered with that ATR, each with its provider name; for Jex Pellox that name reads back
    // as Jex Pellox CSP v1.0, not the text passed to Register.
    std::vector<unsigned char> padded = Atr19();
    padded.resize(36, 0);
    EXPECT_EQ(readers[0].present, 0x20);
    EXPECT_EQ(readers[0].atr, padded);
    EXPECT_EQ(readers[0].cards, (std::map<std::wstring, std::wstring>{{L"Jex Pellox", L"Jex Pellox CSP v1.0"},
                                                                      {L"Jex Starcos 3.7", L"SorvatCSP"}}));
    // Empty reader B has present 0, no ATR and no cards, and a type without a provider maps to an
    // empty string.
    EXPECT_EQ(readers[1].present, 0);
    EXPECT_TRUE(readers[1].atr.empty());
    EXPECT_TRUE(readers[1].cards.empty());
    EXPECT_EQ(readers[2].cards, (std::map<std::wstring, std::wstring>{{L"No Csp Card", L""}}));

    // GetReaderStates answers false when the listed readers hold no card, and also for an empty
    // list.
    std::vector<TSCardReader> emptyOnly(1);
    emptyOnly[0].name = L"Reader B";
    EXPECT_FALSE(card.GetReaderStates(emptyOnly));
    std::vector<TSCardReader> none;
    EXPECT_FALSE(card.GetReaderStates(none));

    // With readers reachable, SorvatCSP, registered for a card type, classifies as Card, and the
    // platform's enhanced provider as Software.
    EXPECT_EQ(TSCard::ClassifyCsp(L"SorvatCSP"), TSCard::CspKind::Card);
    EXPECT_EQ(TSCard::ClassifyCsp(L"Microsoft Enhanced Cryptographic Provider v1.0"), TSCard::CspKind::Software);
}

TEST_F(TSCardTest, CardCspFromTheDatabase)
{
    Register(L"Jex Pellox", Atr19(), L"Jex Pellox v1.0");
    Register(L"No Csp Card", {0x3B, 0x02, 0x11, 0x22}, nullptr);
    Register(L"Long Csp Card", {0x3B, 0x02, 0x11, 0x23}, std::wstring(256, L'x').c_str());
    TSCard card;
    std::wstring csp = L"unchanged";
    EXPECT_TRUE(card.GetCardCsp(L"Jex Pellox", csp));
    EXPECT_EQ(csp, L"Jex Pellox CSP v1.0");
    // csp must keep its old value through every failure: a type with no provider, an unknown name
    // and an over-long provider name.
    csp = L"unchanged";
    EXPECT_FALSE(card.GetCardCsp(L"No Csp Card", csp));
    EXPECT_FALSE(card.GetCardCsp(L"No Such Card", csp));
    EXPECT_FALSE(card.GetCardCsp(L"Long Csp Card", csp));  // beyond the 512-byte buffer
    EXPECT_EQ(csp, L"unchanged");
}

}  // namespace
