// The virtual store card behind pcscd: the test rig's vpcd readers answer the
// card's ATR, and the card's state is the layer's.
#include <cstring>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "platform/win_advapi32.h"
#include "platform/win_cardmod.h"
#include "platform/win_codepage.h"
#include "platform/win_loader.h"
#include "platform/win_scard.h"
#include "platform/win_storecard.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

// Sixteen-digit card numbers for the two slots; CardNumberVia reads them back as narrow text.
const wchar_t kNumberA[] = L"9203050100000011";
const wchar_t kNumberB[] = L"9203050100000012";

class StoreCardServiceTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        // PrivateSocketPath is called before the base SetUp, and the whole test is skipped when
        // the rig cannot run here.
        pcsc_test::PrivateSocketPath();
        TempRootTest::SetUp();
        std::string why;
        if (pcsc_test::PcscRig::Unavailable(why))
            GTEST_SKIP() << why;
        // Two cards of one type: both readers answer the same ATR.
        ASSERT_TRUE(rig_.Start(StoreCardDefaultAtr(), StoreCardDefaultAtr(), why)) << why;
        // The card type is registered under its name and ATR before any card is inserted, which is
        // what lets the card database name the cards by ATR below.
        ASSERT_EQ(JexIntroduceStoreCardType(kStoreCardTypeName, StoreCardDefaultAtr()), 0);
        for (int slot : {0, 1}) {
            StoreCardSettings s;
            s.number = slot == 0 ? kNumberA : kNumberB;
            ASSERT_EQ(JexCreateStoreCard(s, "4321"), 0);
            // Slot 0 gets kNumberA and slot 1 kNumberB; since the ATRs match, only the card number
            // tells the two cards apart.
            ASSERT_EQ(JexInsertStoreCard(pcsc_test::PcscRig::ReaderNameW(slot), s.number, StoreCardSlot::Pcsc), 0);
        }
    }
    void TearDown() override
    {
        // The rig stops before the temporary root is torn down.
        rig_.Stop();
        TempRootTest::TearDown();
    }
    pcsc_test::PcscRig rig_;
};

// Acquires a verify-only SorvatCSP context on the reader path "\\.\<reader>\" with no container
// and reads PP_CARDNUMBER with the usual two calls, size first. Returns "acquire failed" when the
// context cannot be had, and an empty string when the size query fails.
std::string CardNumberVia(const std::wstring& reader)
{
    HCRYPTPROV prov = 0;
    std::wstring name = L"\\\\.\\" + reader + L"\\";
    if (!CryptAcquireContextW(&prov, name.c_str(), L"SorvatCSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return "acquire failed";
    DWORD size = 0;
    std::string number;
    if (CryptGetProvParam(prov, PP_CARDNUMBER, nullptr, &size, 0)) {
        number.resize(size);
        CryptGetProvParam(prov, PP_CARDNUMBER, reinterpret_cast<BYTE*>(number.data()), &size, 0);
    }
    CryptReleaseContext(prov, 0);
    return number;
}

TEST_F(StoreCardServiceTest, PcscdSeesTheCardsAndEachReaderReachesItsOwn)
{
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), 0);
    for (int slot : {0, 1}) {
        std::wstring reader = pcsc_test::PcscRig::ReaderNameW(slot);
        SCARD_READERSTATEW state{};
        state.szReader = reader.c_str();
        // A zero timeout returns the reader's current state at once; a card must be present in it.
        ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, &state, 1), 0);
        ASSERT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);
        EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), StoreCardDefaultAtr());
        // The card database names the card and its module by that ATR.
        wchar_t names[256] = {};
        DWORD cch = 256;
        // The answer is a multi-string; STREQ compares its first entry, which must be the
        // registered type name.
        ASSERT_EQ(SCardListCardsW(ctx, state.rgbAtr, nullptr, 0, names, &cch), 0);
        EXPECT_STREQ(names, kStoreCardTypeName);
        wchar_t module[256] = {};
        cch = 256;
        // The card module registered for that type must be the module file the layer names.
        ASSERT_EQ(SCardGetCardTypeProviderNameW(ctx, names, SCARD_PROVIDER_CARD_MODULE, module, &cch), 0);
        EXPECT_EQ(WideToUtf8(module), kStoreCardModuleFile);
    }
    SCardReleaseContext(ctx);

    EXPECT_EQ(CardNumberVia(pcsc_test::PcscRig::ReaderNameW(0)), "9203050100000011");
    EXPECT_EQ(CardNumberVia(pcsc_test::PcscRig::ReaderNameW(1)), "9203050100000012");

    // A key made through the smart-card CSP in the first reader is on that
    // card only, as its module sees it.
    HCRYPTPROV prov = 0;
    // A new keyset named "first" on reader 0's card through the base smart-card CSP.
    std::wstring name = L"\\\\.\\" + pcsc_test::PcscRig::ReaderNameW(0) + L"\\first";
    ASSERT_TRUE(CryptAcquireContextW(&prov, name.c_str(), L"Microsoft Base Smart Card Crypto Provider", PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // The key length sits in the upper 16 bits of the flags: 1024u << 16 asks for 1024 bits.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // By now the CSP has loaded the card module into the process, so its exported context
    // functions can be looked up by handle.
    HMODULE m = GetModuleHandleA("JexSorvatMinidriver.dll");
    ASSERT_NE(m, nullptr) << "the provider loads the card's module";
    auto get = reinterpret_cast<PFN_STORE_CARD_GET_CONTEXT>(GetProcAddress(m, kStoreCardGetContextExport));
    auto destroy = reinterpret_cast<PFN_STORE_CARD_DESTROY_CONTEXT>(GetProcAddress(m, kStoreCardDestroyContextExport));
    ASSERT_TRUE(get && destroy);
    for (int slot : {0, 1}) {
        CARD_DATA card{};
        // Each reader's context asks for the index of container "first": slot 0, where the key was
        // made, finds it, and slot 1 answers SCARD_E_NO_KEY_CONTAINER.
        ASSERT_EQ(get(pcsc_test::PcscRig::ReaderName(slot).c_str(), &card), 0u);
        std::wstring container = L"first";
        std::vector<BYTE> buffer(1024);
        // The container name goes in through the buffer as a wide string with its terminator,
        // hence size + 1 characters.
        std::memcpy(buffer.data(), container.c_str(), (container.size() + 1) * sizeof(wchar_t));
        DWORD len = 0;
        DWORD status = card.pfnCardGetProperty(&card, kCpContainerIndex, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), &len, 0);
        EXPECT_EQ(status, slot == 0 ? 0u : SCARD_E_NO_KEY_CONTAINER);
        destroy(&card);
    }

    // Without pcscd the cards are gone from its readers.
    rig_.Stop();
    // Once the rig stops, reader 0 reports no card and a context can no longer be acquired on it.
    EXPECT_TRUE(JexStoreCardInReader(pcsc_test::PcscRig::ReaderNameW(0)).empty());
    EXPECT_EQ(CardNumberVia(pcsc_test::PcscRig::ReaderNameW(0)), "acquire failed");
}

}  // namespace
