// The core's PC/SC wrapper against a private pcscd with vpcd readers and a
// loopback card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "storecore/src/WinSCard.h"

using namespace Sorvat::Core;

namespace {

// This is the ATR the rig's card presents. StatusA must return it byte for byte.
const std::vector<unsigned char> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                         0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};

TEST(WinSCardServiceTest, ContextReadersStatusConnectTransmit)
{
    // Called before the availability check and before any PC/SC call in this process.
    pcsc_test::PrivateSocketPath();
    std::string why;
    // Without the tools the rig needs, the test is skipped with the reason the rig gives.
    if (pcsc_test::PcscRig::Unavailable(why))
        GTEST_SKIP() << why;
    pcsc_test::PcscRig rig;
    ASSERT_TRUE(rig.Start(kAtr, {0x3B, 0x02, 0xAA, 0xBB}, why)) << why;

    IWinSCard& pcsc = GetWinSCard();
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(pcsc.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);

    // SCARD_AUTOALLOCATE makes the library allocate the list, which must then be released with
    // FreeMemory.
    DWORD length = SCARD_AUTOALLOCATE;
    char* readers = nullptr;
    ASSERT_EQ(pcsc.ListReadersA(ctx, nullptr, reinterpret_cast<LPSTR>(&readers), &length), SCARD_S_SUCCESS);
    // std::string stops at the first NUL, so this checks only the first reader name in the list.
    EXPECT_EQ(std::string(readers), pcsc_test::PcscRig::ReaderName(0));
    EXPECT_EQ(pcsc.FreeMemory(ctx, readers), SCARD_S_SUCCESS);

    std::string reader = pcsc_test::PcscRig::ReaderName(0);
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // With SCARD_STATE_UNAWARE and a timeout of 0, the call returns the current state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(pcsc.GetStatusChangeA(ctx, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(
        pcsc.ConnectA(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
        SCARD_S_SUCCESS);
    char name[128];
    // The lengths are in/out values: on entry each gives its buffer size, on return the length
    // actually written.
    DWORD nameLength = sizeof name, cardState = 0, atrLength = 36;
    unsigned char atr[36];
    ASSERT_EQ(pcsc.StatusA(card, name, &nameLength, &cardState, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<unsigned char>(atr, atr + atrLength), kAtr);

    ASSERT_EQ(pcsc.BeginTransaction(card), SCARD_S_SUCCESS);
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    unsigned char answer[258];
    DWORD answerLength = sizeof answer;
    // The protocol control information has to match the protocol negotiated by ConnectA.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    ASSERT_EQ(pcsc.Transmit(card, pci, select, sizeof select, nullptr, answer, &answerLength), SCARD_S_SUCCESS);
    // The loopback card's answer is expected to be exactly these two bytes.
    EXPECT_EQ(std::vector<unsigned char>(answer, answer + answerLength), (std::vector<unsigned char>{0x6D, 0x00}));
    EXPECT_EQ(pcsc.EndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.Disconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.Cancel(ctx), SCARD_S_SUCCESS);
    EXPECT_EQ(pcsc.ReleaseContext(ctx), SCARD_S_SUCCESS);

    rig.Stop();
    ctx = 0;
    // Once the daemon has stopped, a new context must fail with SCARD_E_NO_SERVICE.
    EXPECT_EQ(pcsc.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_E_NO_SERVICE);
}

}  // namespace
