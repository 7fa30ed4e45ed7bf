// PC/SC without a daemon: the card database, ATR lengths, the layer's own
// readers and the "resource manager not running" state.
#include <cstring>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "platform/win_error.h"
#include "platform/win_scard.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

// Turns a string of hex digit pairs into bytes, reading each pair in base 16. Spaces before a pair
// are skipped, and a last digit without a partner is dropped, so "AB CDE" gives {0xAB, 0xCD}.
std::vector<BYTE> Hex(const char* text)
{
    std::vector<BYTE> out;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        while (*p == ' ')
            ++p;
        out.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

// Pads an ATR with zero bytes up to SCARD_READERSTATE_ATR_SIZE. SCardListCardsW is given no ATR
// length, so the tests pass a buffer of full reader-state size, and a 20-byte ATR padded this way
// must still match the type introduced with 20 bytes.
std::vector<BYTE> Padded(std::vector<BYTE> atr)
{
    atr.resize(SCARD_READERSTATE_ATR_SIZE, 0);
    return atr;
}

// Reads a multi-string, where each name ends in its own NUL and an empty name ends the list. A
// null pointer gives an empty vector.
std::vector<std::wstring> Split(const wchar_t* multi)
{
    std::vector<std::wstring> out;
    for (const wchar_t* p = multi; p && *p; p += std::wcslen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Card names for an ATR through the auto-allocating form; the status out.
std::vector<std::wstring> ListCards(const std::vector<BYTE>* atr, LONG& status)
{
    LPWSTR names = nullptr;
    // SCARD_AUTOALLOCATE asks the call to allocate the buffer itself and store its address in
    // names, which is why &names is cast. The buffer is released with SCardFreeMemory below.
    DWORD cch = SCARD_AUTOALLOCATE;
    // A null ATR lists every introduced card type.
    status = SCardListCardsW(0, atr ? atr->data() : nullptr, nullptr, 0, reinterpret_cast<LPWSTR>(&names), &cch);
    // On any failure the result is empty, and only status tells why.
    std::vector<std::wstring> out = status == 0 ? Split(names) : std::vector<std::wstring>{};
    if (names)
        SCardFreeMemory(0, names);
    return out;
}

class ScardTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();  // no pcscd is ever reached here
        TempRootTest::SetUp();
    }
    // Registers a card type with atr.size() as the ATR length. ASSERT_EQ can be used here because
    // the helper returns void.
    static void Introduce(const wchar_t* name, const std::vector<BYTE>& atr, const std::vector<BYTE>* mask = nullptr)
    {
        ASSERT_EQ(SCardIntroduceCardTypeW(0, name, nullptr, nullptr, 0, atr.data(), mask ? mask->data() : nullptr,
                                          static_cast<DWORD>(atr.size())),
                  0);
    }
};

const char* kStoreAtr = "3B8F800180318065B0850300EF120FFF82900073";  // 20 bytes, T=1 with TCK

TEST_F(ScardTest, AtrLengthFollowsTheAtrStructure)
{
    // Each case pairs ATR bytes with the length ScardAtrLength must read from their structure, not
    // from the buffer size it is given. A 0 means the structure runs past the bytes given.
    struct Case {
        const char* atr;
        DWORD length;
    } cases[] = {
        {"3B02AABB", 4},  // two historical bytes, T=0 only
        {kStoreAtr, 20},  // TD1, TD2 with T=1: TCK follows
        {"3B8F01"
         "000102030405060708090A0B0C0D0E"
         "55",
         19},  // TD1 with T=1, 15 historical bytes, TCK
        {"3B961100"
         "AABBCCDDEEFF",
         10},           // TA1 then TD1 (T=0): no TCK
        {"3B8F01", 0},  // cut short
        {"3B", 0},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> atr = Hex(c.atr);
        // Streaming c.atr names the failing case in the message.
        EXPECT_EQ(ScardAtrLength(atr.data(), static_cast<DWORD>(atr.size())), c.length) << c.atr;
    }
}

TEST_F(ScardTest, ListCardsMatchesAtrAndMaskAtTheAtrsOwnLength)
{
    // An exact 20-byte type, a masked family that matches it and a 4-byte type are introduced, so
    // each lookup has to use the ATR's own length.
    Introduce(L"Jex Starcos 3.7", Hex(kStoreAtr));
    // Any card whose historical bytes start 80 65 B0 and whose last byte varies.
    std::vector<BYTE> family = Hex("3B8F800180318065B0000000000000000000000000");
    // Both the pattern and the mask are cut to 20 bytes, the length of kStoreAtr, because
    // Introduce passes the pattern's size as the ATR length for both.
    family.resize(20);
    // The mask fixes the first nine bytes with FF and leaves the rest free with 00.
    std::vector<BYTE> mask = Hex("FFFFFFFFFFFFFFFFFF000000000000000000000000");
    mask.resize(20);
    Introduce(L"Acme Family Card", family, &mask);
    Introduce(L"Short Card", Hex("3B02AABB"));

    LONG status = 0;
    std::vector<BYTE> store = Padded(Hex(kStoreAtr));
    // Names come back in name order, not in order of introduction: Acme comes first although Jex
    // was introduced first.
    EXPECT_EQ(ListCards(&store, status), (std::vector<std::wstring>{L"Acme Family Card", L"Jex Starcos 3.7"}));
    EXPECT_EQ(status, 0);

    std::vector<BYTE> other = Hex(kStoreAtr);
    // Byte 12 lies beyond the nine fixed bytes, so the family still matches while the exact type
    // no longer does.
    other[12] ^= 0x01;  // outside the mask's fixed part
    other = Padded(other);
    EXPECT_EQ(ListCards(&other, status), std::vector<std::wstring>{L"Acme Family Card"});

    std::vector<BYTE> shortAtr = Padded(Hex("3B02AABB"));
    // The padded 4-byte ATR must still find Short Card, matched at its own four bytes.
    EXPECT_EQ(ListCards(&shortAtr, status), std::vector<std::wstring>{L"Short Card"});

    std::vector<BYTE> unknown = Padded(Hex("3B02AABC"));
    EXPECT_TRUE(ListCards(&unknown, status).empty());
    // A lookup that matches nothing reports SCARD_E_UNKNOWN_CARD both as the return value and
    // through GetLastError.
    EXPECT_EQ(static_cast<DWORD>(status), SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(GetLastError(), SCARD_E_UNKNOWN_CARD);

    // With no ATR, every type is listed, again in name order.
    EXPECT_EQ(ListCards(nullptr, status),
              (std::vector<std::wstring>{L"Acme Family Card", L"Jex Starcos 3.7", L"Short Card"}));
}

TEST_F(ScardTest, ListCardsSizeQueryAndShortBuffer)
{
    Introduce(L"Short Card", Hex("3B02AABB"));
    std::vector<BYTE> atr = Padded(Hex("3B02AABB"));
    DWORD cch = 0;
    // A null buffer with cch 0 is a size query, and cch receives the number of characters needed.
    ASSERT_EQ(SCardListCardsW(0, atr.data(), nullptr, 0, nullptr, &cch), 0);
    // The count is the 10 characters of "Short Card", its NUL, and the NUL that ends the
    // multi-string: 12.
    EXPECT_EQ(cch, std::wcslen(L"Short Card") + 2);
    // One character short: the call fails with SCARD_E_INSUFFICIENT_BUFFER and writes the needed
    // 12 back into smallCch.
    std::vector<wchar_t> small(cch - 1);
    DWORD smallCch = cch - 1;
    EXPECT_EQ(static_cast<DWORD>(SCardListCardsW(0, atr.data(), nullptr, 0, small.data(), &smallCch)),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(smallCch, cch);
    std::vector<wchar_t> buffer(cch);
    ASSERT_EQ(SCardListCardsW(0, atr.data(), nullptr, 0, buffer.data(), &cch), 0);
    EXPECT_EQ(Split(buffer.data()), std::vector<std::wstring>{L"Short Card"});
}

TEST_F(ScardTest, ProviderNamesOfACardType)
{
    Introduce(L"Jex Starcos 3.7", Hex(kStoreAtr));
    ASSERT_EQ(SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", SCARD_PROVIDER_CSP, L"SorvatCSP"), 0);
    ASSERT_EQ(SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", SCARD_PROVIDER_KSP,
                                            L"Microsoft Smart Card Key Storage Provider"),
              0);
    ASSERT_EQ(SCardSetCardTypeProviderNameW(0, L"Jex Starcos 3.7", SCARD_PROVIDER_CARD_MODULE, L"jexmd.so"), 0);
    struct Case {
        DWORD id;
        const wchar_t* name;
    } cases[] = {{SCARD_PROVIDER_CSP, L"SorvatCSP"},
                 {SCARD_PROVIDER_KSP, L"Microsoft Smart Card Key Storage Provider"},
                 {SCARD_PROVIDER_CARD_MODULE, L"jexmd.so"}};
    for (const auto& c : cases) {
        DWORD cch = 0;
        // A lower-case name still finds "Jex Starcos 3.7", so names match without regard to case.
        // The first call, with a null buffer, gets the size including the NUL.
        ASSERT_EQ(SCardGetCardTypeProviderNameW(0, L"jex starcos 3.7", c.id, nullptr, &cch), 0);
        std::vector<wchar_t> buf(cch);
        ASSERT_EQ(SCardGetCardTypeProviderNameW(0, L"jex starcos 3.7", c.id, buf.data(), &cch), 0);
        EXPECT_EQ(std::wstring(buf.data()), c.name);
    }
    DWORD cch = 0;
    // An unknown card name fails both get and set with SCARD_E_UNKNOWN_CARD.
    EXPECT_EQ(static_cast<DWORD>(SCardGetCardTypeProviderNameW(0, L"No Such Card", SCARD_PROVIDER_CSP, nullptr, &cch)),
              SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(static_cast<DWORD>(SCardSetCardTypeProviderNameW(0, L"No Such Card", SCARD_PROVIDER_CSP, L"X")),
              SCARD_E_UNKNOWN_CARD);
    ASSERT_EQ(SCardForgetCardTypeW(0, L"Jex Starcos 3.7"), 0);
    LONG status = 0;
    // After the only type is forgotten, listing all cards gives nothing.
    EXPECT_TRUE(ListCards(nullptr, status).empty());
}

TEST_F(ScardTest, WithoutPcscdAndWithoutOwnReadersTheServiceIsNotRunning)
{
    // ctx starts non-zero so the test can see the failing call clear it to 0.
    SCARDCONTEXT ctx = 123;
    EXPECT_EQ(static_cast<DWORD>(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx)), SCARD_E_NO_SERVICE);
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(GetLastError(), SCARD_E_NO_SERVICE);
    EXPECT_EQ(SystemErrorText(SCARD_E_NO_SERVICE), L"The Smart Card Resource Manager is not running.");
}

TEST_F(ScardTest, OwnReadersServeWithoutPcscd)
{
    // The layer's own virtual readers are enough for a context, with no pcscd at all.
    ASSERT_EQ(JexAddVirtualReader(L"Jex Virtual Reader 0"), 0);
    ASSERT_EQ(JexAddVirtualReader(L"Jex Virtual Reader 1"), 0);
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), 0);
    ASSERT_NE(ctx, 0u);

    LPWSTR readers = nullptr;
    DWORD cch = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&readers), &cch), 0);
    EXPECT_EQ(Split(readers), (std::vector<std::wstring>{L"Jex Virtual Reader 0", L"Jex Virtual Reader 1"}));
    // cch counts the final empty string, so the last two characters are both NULs: the last name's
    // terminator and the list's.
    EXPECT_EQ(readers[cch - 1], L'\0');
    EXPECT_EQ(readers[cch - 2], L'\0');
    SCardFreeMemory(ctx, readers);

    std::vector<BYTE> atr = Hex(kStoreAtr);
    std::vector<BYTE> longAtr(37, 0x3B);
    ASSERT_EQ(JexInsertVirtualCard(L"Jex Virtual Reader 0", atr), 0);
    // Zeroed states have dwCurrentState 0, which is SCARD_STATE_UNAWARE, so the first call reports
    // every reader as changed.
    SCARD_READERSTATEW states[2] = {};
    states[0].szReader = L"Jex Virtual Reader 0";
    states[1].szReader = L"Jex Virtual Reader 1";
    // A timeout of 0 returns the current state at once instead of waiting for a change.
    ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, states, 2), 0);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[0].cbAtr, 20u);
    EXPECT_EQ(std::vector<BYTE>(states[0].rgbAtr, states[0].rgbAtr + 20), atr);
    // Reader 1 has no card yet, so it reports empty and changed, with no ATR.
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[1].cbAtr, 0u);

    // Known state: no change to report.
    states[0].dwCurrentState = states[0].dwEventState & ~SCARD_STATE_CHANGED;
    // Only states[0] is passed, and it already states PRESENT, so the CHANGED bit stays clear.
    ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, states, 1), 0);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_PRESENT);

    // An ATR beyond the Windows buffer keeps its true length.
    ASSERT_EQ(JexInsertVirtualCard(L"Jex Virtual Reader 1", longAtr), 0);
    // states[1] still has dwCurrentState 0. Its 37-byte ATR is longer than rgbAtr, and cbAtr
    // reports 37 rather than the buffer size.
    ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, states, 2), 0);
    EXPECT_EQ(states[1].cbAtr, 37u);

    SCARD_READERSTATEW unknown = {};
    unknown.szReader = L"No Such Reader";
    // A reader name the layer does not have fails the whole call.
    EXPECT_EQ(static_cast<DWORD>(SCardGetStatusChangeW(ctx, 0, &unknown, 1)), SCARD_E_UNKNOWN_READER);

    ASSERT_EQ(JexEjectVirtualCard(L"Jex Virtual Reader 0"), 0);
    ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, states, 1), 0);
    // Only EMPTY is checked, because dwCurrentState still says PRESENT and CHANGED is set as well.
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_EMPTY);

    EXPECT_EQ(SCardReleaseContext(ctx), 0);
    // A second release of the same context fails, and later calls refuse the released handle.
    EXPECT_EQ(static_cast<DWORD>(SCardReleaseContext(ctx)), SCARD_E_INVALID_HANDLE);
    cch = SCARD_AUTOALLOCATE;
    EXPECT_EQ(static_cast<DWORD>(SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&readers), &cch)),
              SCARD_E_INVALID_HANDLE);

    // Without its last own reader the layer has nothing to serve.
    ASSERT_EQ(JexRemoveVirtualReader(L"Jex Virtual Reader 0"), 0);
    ASSERT_EQ(JexRemoveVirtualReader(L"Jex Virtual Reader 1"), 0);
    // With no reader left, establishing a context fails again just as it does when there were
    // never any readers.
    EXPECT_EQ(static_cast<DWORD>(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx)), SCARD_E_NO_SERVICE);
}

}  // namespace
