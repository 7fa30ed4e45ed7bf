// PC/SC against a real pcscd with two vpcd readers and loopback cards, with
// the layer's own reader merged in.
#include <string>
#include <vector>

#include "pcsc_rig.h"
#include "platform/win_scard.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

// Two cards with ATRs of different lengths, so a mixed-up reader order or a cut-off ATR shows in
// the comparisons below.
const std::vector<BYTE> kAtr0 = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                 0x03, 0x00, 0xEF, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00, 0x73};
const std::vector<BYTE> kAtr1 = {0x3B, 0x02, 0xAA, 0xBB};

class PcscServiceTest : public platform_test::TempRootTest {
protected:
    void SetUp() override
    {
        // Must run before any PC/SC call of the process, since the client library reads the socket
        // name only once; calling it first here points every later call at the rig's private
        // socket.
        pcsc_test::PrivateSocketPath();
        TempRootTest::SetUp();
        std::string why;
        if (pcsc_test::PcscRig::Unavailable(why))
            GTEST_SKIP() << why;
        // Each test gets a fresh daemon whose two readers both already report their card.
        ASSERT_TRUE(rig_.Start(kAtr0, kAtr1, why)) << why;
    }
    void TearDown() override
    {
        // The rig is stopped before the root goes away; Stop may run twice, so a test that stops
        // the rig itself is fine.
        rig_.Stop();
        TempRootTest::TearDown();
    }
    pcsc_test::PcscRig rig_;
};

TEST_F(PcscServiceTest, ReadersAndCardsOfTheDaemonAndOfTheLayer)
{
    // The layer's own reader is expected after the two daemon readers in the merged list.
    ASSERT_EQ(JexAddVirtualReader(L"Jex Virtual Reader"), 0);
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), 0);

    DWORD cch = 0;
    // A null buffer asks only for the size in characters, the list's closing NULs included.
    ASSERT_EQ(SCardListReadersW(ctx, nullptr, nullptr, &cch), 0);
    std::vector<wchar_t> buffer(cch);
    ASSERT_EQ(SCardListReadersW(ctx, nullptr, buffer.data(), &cch), 0);
    std::vector<std::wstring> names;
    // Walks the double-NUL-terminated list: each name ends in one NUL, and the empty name after
    // the last one stops the loop.
    for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1)
        names.emplace_back(p);
    EXPECT_EQ(names, (std::vector<std::wstring>{pcsc_test::PcscRig::ReaderNameW(0), pcsc_test::PcscRig::ReaderNameW(1),
                                                L"Jex Virtual Reader"}));

    SCARD_READERSTATEW states[3] = {};
    for (int i = 0; i < 3; ++i)
        states[i].szReader = names[i].c_str();
    // A zero timeout makes the call report the current states at once instead of waiting for a
    // change.
    ASSERT_EQ(SCardGetStatusChangeW(ctx, 0, states, 3), 0);
    EXPECT_TRUE(states[0].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(std::vector<BYTE>(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), kAtr0);
    EXPECT_TRUE(states[1].dwEventState & SCARD_STATE_PRESENT);
    EXPECT_EQ(std::vector<BYTE>(states[1].rgbAtr, states[1].rgbAtr + states[1].cbAtr), kAtr1);
    // The layer's reader has no card, so it reports empty.
    EXPECT_TRUE(states[2].dwEventState & SCARD_STATE_EMPTY);
    EXPECT_EQ(SCardReleaseContext(ctx), 0);
}

TEST_F(PcscServiceTest, DaemonGoneMeansNoService)
{
    rig_.Stop();
    SCARDCONTEXT ctx = 0;
    // With pcscd gone, no context can be made at all.
    EXPECT_EQ(static_cast<DWORD>(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx)), SCARD_E_NO_SERVICE);
}

}  // namespace

namespace {

// Only the temporary root; the test below runs the rig itself.
class PcscServiceEmptyTest : public platform_test::TempRootTest { };

TEST_F(PcscServiceEmptyTest, DaemonWithoutReadersAnswersNoReaders)
{
    // There is no fixture set-up here, so the test points the client at the private socket itself.
    pcsc_test::PrivateSocketPath();
    std::string why;
    if (pcsc_test::PcscRig::Unavailable(why))
        GTEST_SKIP() << why;
    pcsc_test::PcscRig rig;
    ASSERT_TRUE(rig.StartWithoutReaders(why)) << why;
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), 0);
    DWORD cch = 0;
    // A daemon with no readers answers the list call with an error rather than an empty list.
    EXPECT_EQ(static_cast<DWORD>(SCardListReadersW(ctx, nullptr, nullptr, &cch)), SCARD_E_NO_READERS_AVAILABLE);
    SCardReleaseContext(ctx);
}

}  // namespace
