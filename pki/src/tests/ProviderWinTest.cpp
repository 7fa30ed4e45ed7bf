// The Windows provider base: cards of this provider through the layer's
// virtual readers, the store card's operations refused on providers without
// minidriver access, and the key flag conversion.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "pki/src/Card/Windows/Card.h"
#include "pki/src/Certificates/CertificatesTools.h"
#include "pki/src/Provider/Windows/IProviderWin.h"
#include "pki/src/Provider/Windows/JexMinidriver.h"
#include "jexstd/JexException.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_cardmod.h"
#include "platform/win_loader.h"
#include "platform/win_storecard.h"
#include "platform/win_scard.h"

using namespace DuzERA2Lib;

namespace {

// Concrete IProviderWin whose abstract methods all return empty values or null, so tests exercise
// only the base class. The name given decides which registered cards belong to it.
class WinProvider : public IProviderWin {
public:
    explicit WinProvider(const std::wstring& name, int typeCode = 0) : IProviderWin(typeCode, name) { }
    std::wstring GetVersion() override { return L"1.0"; }
    std::vector<AlgorithmRecord> GetKeyExchangeAlgorithms() override { return {}; }
    std::vector<AlgorithmRecord> GetHashAlgorithms() override { return {}; }
    std::vector<AlgorithmRecord> GetSignatureAlgorithms() override { return {}; }
    IPrivateKeyPtr GetKey(const std::wstring&, unsigned) override { return nullptr; }
    IPrivateKeyPtr ImportECCKey(EC_KEY*, unsigned, const std::wstring&, unsigned) override { return nullptr; }
    IPrivateKeyPtr ImportRSAKey(RSA*, unsigned, const std::wstring&, unsigned) override { return nullptr; }
    KeyList GetAllKeysImpl() override { return {}; }
    std::vector<std::wstring> EnumerateContainersImpl() override { return {}; }
    std::unique_ptr<ICertStore> GetUserCertStoreImpl() override { return nullptr; }
    std::unique_ptr<ICertStore> GetRootCertStoreImpl() override { return nullptr; }
    std::wstring GetCardNumberImpl(const std::wstring&) override { return L""; }
};

// ATR for the card type registered with the smart-card provider and inserted in the readers;
// OtherAtr belongs to a type tied to another provider.
std::vector<unsigned char> StoreAtr()
{
    return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
            0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
}

std::vector<unsigned char> OtherAtr()
{
    return {0x3B, 0x02, 0x14, 0x50};
}

constexpr const wchar_t* kBaseCsp = L"Microsoft Base Smart Card Crypto Provider";
constexpr const wchar_t* kAesCsp = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

class ProviderWinTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
    }
    // Introduces a card type with this ATR and no mask, then ties it to a CSP name. Both calls
    // must return 0.
    static void Register(const wchar_t* name, const std::vector<unsigned char>& atr, const wchar_t* csp)
    {
        ASSERT_EQ(win::SCardIntroduceCardTypeW(0, name, nullptr, nullptr, 0, atr.data(), nullptr,
                                               static_cast<win::DWORD>(atr.size())),
                  0);
        ASSERT_EQ(win::SCardSetCardTypeProviderNameW(0, name, win::SCARD_PROVIDER_CSP, csp), 0);
    }
    // Adds a virtual reader and inserts a card with the given ATR into it.
    static void Insert(const wchar_t* reader, const std::vector<unsigned char>& atr)
    {
        ASSERT_EQ(win::JexAddVirtualReader(reader), 0);
        ASSERT_EQ(win::JexInsertVirtualCard(reader, atr), 0);
    }
    // Runs the call and turns its outcome into one string to compare. A DuzERA2Exception gives its
    // message and, if asked, its error number; another JexException gives its message prefixed
    // with "other: "; no exception gives "<no exception>".
    static std::wstring ErrorOf(const std::function<void()>& call, int* number = nullptr)
    {
        try {
            call();
        } catch (const DuzERA2Exception& e) {
            if (number)
                *number = e.GetErrorNumber();
            return e.GetMessage();
        } catch (const jexstd::JexException& e) {
            return L"other: " + e.GetMessage();
        }
        return L"<no exception>";
    }
};

}  // namespace

TEST_F(ProviderWinTest, CardsOfThisProviderOnlyAndTheFilterKeepsOne)
{
    // The card type's CSP name is lowercase, yet it matches kBaseCsp below, so the name match
    // ignores case.
    Register(L"Jex Starcos 3.7", StoreAtr(), L"microsoft base smart card crypto provider");
    Register(L"Other Card", OtherAtr(), L"SorvatCSP");
    Insert(L"Reader A", StoreAtr());
    Insert(L"Reader B", StoreAtr());
    Insert(L"Reader C", OtherAtr());

    // Readers A and B hold this provider's card, so it gets two cards in reader order. Each card
    // points back to the provider that listed it.
    WinProvider provider(kBaseCsp);
    CardList all = provider.GetCards(L"");
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(L"Reader A", all[0]->GetReaderName());
    EXPECT_EQ(L"Reader B", all[1]->GetReaderName());
    EXPECT_EQ(&provider, all[0]->GetProvider());

    // The reader filter also ignores case and keeps only the card in Reader B.
    CardList filtered = provider.GetCards(L"reader b");
    ASSERT_EQ(1u, filtered.size());
    EXPECT_EQ(L"Reader B", filtered[0]->GetReaderName());

    // The other provider sees only the card whose type is tied to it.
    WinProvider sorvat(L"SorvatCSP");
    CardList other = sorvat.GetCards(L"");
    ASSERT_EQ(1u, other.size());
    EXPECT_EQ(L"Reader C", other[0]->GetReaderName());
}

// No readers at all: an empty list and at least one warning at level 3, with no exception.
TEST_F(ProviderWinTest, NoReaderGivesNoCardsAndAWarning)
{
    WinProvider provider(kBaseCsp);
    EXPECT_TRUE(provider.GetCards(L"").empty());
    EXPECT_FALSE(PkiTest::Host::Get().Texts(3).empty());
}

TEST_F(ProviderWinTest, StoreCardOperationsAreRefusedWithoutMinidriver)
{
    // A card the maker does not know in the smart-card provider's reader:
    // the provider has no minidriver access, as every other provider.
    Register(L"Other Card", OtherAtr(), kBaseCsp);
    Insert(L"Reader A", OtherAtr());
    // The uppercase variant gets the same refusals, so the checks below do not depend on the
    // letter case of the name.
    for (const wchar_t* name : {kAesCsp, kBaseCsp, L"MICROSOFT BASE SMART CARD CRYPTO PROVIDER"}) {
        WinProvider provider(name);
        SCOPED_TRACE(name);
        // Each message ends with the provider name as constructed, then "'!".
        const std::wstring tail = std::wstring(name) + L"'!";
        struct Case {
            std::function<void()> call;
            std::wstring start;
        } cases[] = {
            {[&] { provider.ImportRootCertificate(CertificatesTools::CertBlock{}); },
             L"Importing root certificate is not supported for provider '"},
            {[&] { provider.DeleteRootCertificateImpl("x"); },
             L"Deleting root certificate is not supported for provider '"},
            {[&] { provider.ImportPartnerCertificateImpl("x"); },
             L"Importing partner certificate is not supported for provider '"},
            {[&] { provider.DeletePartnerCertificateImpl("x"); },
             L"Delete partner certificate is not supported for provider '"},
            {[&] { provider.GetPartnerCertificatesImpl(); },
             L"Get partners certificates is not supported for provider '"},
            {[&] { provider.SetAsDefaultContainer(L"c"); },
             L"Set key container as default is not supported for provider '"},
            {[&] { provider.GetDefaultContainer(); }, L"Get default key container is not supported for provider '"},
            {[&] { provider.ImportRequest("req", L"c"); }, L"Can not import Request for provider '"},
            {[&] { provider.ExportRequest(L"c"); }, L"Can not export Request for provider '"},
            {[&] { provider.DeleteRequest(L"c"); }, L"Delete request is not supported for provider '"},
            {[&] { provider.GetAttributeSmartCardInfo(L"c"); },
             L"GetAttributeSmartCardInfo is not supported for provider '"},
            {[&] {
                 int f = 0, t = 0;
                 provider.GetFreeESignSlotsImpl(0, f, t);
             },
             L"Get count of free ESign slots is not supported for provider '"},
        };
        // All twelve operations throw error number 210, each with its own message start.
        for (const Case& c : cases) {
            int number = 0;
            EXPECT_EQ(c.start + tail, ErrorOf(c.call, &number));
            EXPECT_EQ(210, number);
        }
        EXPECT_FALSE(provider.IsMinidriverProvider());
        EXPECT_FALSE(provider.HasMinidriver());
        // The PIN cache modes are quiet no-ops.
        provider.SorvatSetExtendedPinCacheMode(true);
        provider.MinidriverSetReaderIntegratedPinCache(true);
        provider.InvalidateCardData();
    }
    // A full message, e.g. for the AES provider: the start, the name, then "'!".
    WinProvider aes(kAesCsp);
    EXPECT_EQ(L"Delete request is not supported for provider 'Microsoft Enhanced RSA and AES Cryptographic "
              L"Provider'!",
              ErrorOf([&] { aes.DeleteRequest(L"c"); }));
    // The AES CSP never looks for a card.
    EXPECT_EQ(nullptr, aes.GetCurrentCard());
}

TEST_F(ProviderWinTest, MissingMinidriverModuleIs204)
{
    // The module stays for the life of the process once a test loaded it.
    if (win::GetModuleHandleA("JexSorvatMinidriver.dll"))
        GTEST_SKIP() << "the store card's module is loaded in this process";
    WinProvider provider(kBaseCsp);
    int number = 0;
    // Without the module, GetMinidriver throws error number 204.
    EXPECT_EQ(L"Minidriver not found in the current process", ErrorOf([&] { provider.GetMinidriver(L""); }, &number));
    EXPECT_EQ(204, number);
    // Constructing JexMinidriver with a null provider also throws 204.
    EXPECT_EQ(L"Provider pointer in minidriver is NULL", ErrorOf([] { JexMinidriver(nullptr, L""); }, &number));
    EXPECT_EQ(204, number);
    EXPECT_FALSE(provider.HasMinidriver());
}

TEST_F(ProviderWinTest, KeyFlagsToKeySpecAndSorvatNames)
{
    WinProvider provider(L"x");
    struct Case {
        unsigned flags;
        unsigned spec;
    } cases[] = {{0x18, 10}, {0x21, 2}, {0x0, 0}, {0x8, 6}, {0x4, 3}, {0x2, 1}, {0x3, 1}, {0x1, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(c.spec, provider.ConvertKeyFlagsToKeySpec(c.flags)) << c.flags;
    int number = 0;
    EXPECT_EQ(L"Wrong KeySpec!", ErrorOf([&] { provider.ConvertKeyFlagsToKeySpec(0x20); }, &number));
    EXPECT_EQ(102, number);

    // Sorvat names match ignoring case and with a leading underscore, but extra trailing
    // characters do not match.
    EXPECT_TRUE(WinProvider(L"sorvatcsp").IsSorvatProvider());
    EXPECT_TRUE(WinProvider(L"_SorvatCSP").IsSorvatProvider());
    EXPECT_FALSE(WinProvider(L"SorvatCSPx").IsSorvatProvider());
    EXPECT_TRUE(IProviderWin::IsMicrosoftSmartCardProvider(L"microsoft smart card key storage provider"));
    EXPECT_FALSE(IProviderWin::IsMicrosoftSmartCardProvider(kAesCsp));
}

TEST_F(ProviderWinTest, ESignKeyWithoutMinidriverAsksTheSelectedCard)
{
    // Without a card, IsESignKey answers false.
    WinProvider provider(kAesCsp);
    EXPECT_FALSE(provider.IsESignKey(L"c", 0x4));  // no card
    // A stack card with an eSign name, set through SetCardRaw: flags 0x4 and 0x8 count as eSign,
    // 0x1 does not.
    class ESignCard : public CardIdentifier {
    public:
        ESignCard() { m_cardName = L"Acme eSign"; }
    } card;
    provider.SetCardRaw(&card);
    EXPECT_TRUE(provider.IsESignKey(L"c", 0x4));
    EXPECT_TRUE(provider.IsESignKey(L"c", 0x8));
    EXPECT_FALSE(provider.IsESignKey(L"c", 0x1));
}

// The store card's module is taken only from the program's library folder:
// a copy of it loaded from elsewhere is passed over. Runs in a fresh
// process, since the module found stays for the life of a process.
TEST_F(ProviderWinTest, MinidriverModuleOnlyFromTheProgramsLibraryFolder)
{
    // The thread-safe style runs the block in a newly started process, so it begins without the
    // module that other tests may have loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path module = win::ProgramLibraryFolder() / win::kStoreCardModuleFile;
    ASSERT_TRUE(std::filesystem::exists(module));
    // A copy of the module is placed in a "lib" folder next to the platform root, outside the
    // program's library folder.
    const std::filesystem::path elsewhere = std::filesystem::path(getenv("JEX_PLATFORM_ROOT")).parent_path() / "lib";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(module, elsewhere / win::kStoreCardModuleFile);
    // Each failed step sets its own bit in the exit code, so 0 means every step held; for example,
    // exit 20 means 4 and 16: the copy was accepted and the right module was not.
    EXPECT_EXIT(
        {
            int code = 0;
            if (win::GetModuleHandleA("JexSorvatMinidriver.dll"))
                code |= 1;  // the process must start without it
            if (!win::LoadLibraryA((elsewhere / win::kStoreCardModuleFile).c_str()))
                code |= 2;
            WinProvider provider(kBaseCsp);
            if (ErrorOf([&] { provider.GetMinidriver(L""); }) != L"Minidriver not found in the current process")
                code |= 4;
            if (!win::LoadLibraryA(module.c_str()))
                code |= 8;
            if (ErrorOf([&] { provider.GetMinidriver(L""); }) != L"<no exception>")
                code |= 16;
            std::exit(code);
        },
        testing::ExitedWithCode(0), "");
}
