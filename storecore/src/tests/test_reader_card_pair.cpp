/*
 * Tests ReaderCardPair against a MemoryCard whose contents live in a text file under a per-test
 * temporary folder, along with the PinCache and CardRecordAccess helpers it relies on. The fixture
 * points the logger and the card-change channel at that folder before each test and shuts the
 * channel down afterwards. Many checks work by counting lines in the log, reading the card's
 * change counter through CardChangeCommunicatorImpl, or reading the MemoryCard call counters. One
 * test runs a second process that changes the same card, to show how a pair reacts to a change it
 * did not make.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "storecore/src/CardChange.h"
#include "storecore/src/CardRecordAccess.h"
#include "storecore/src/Logger.h"
#include "storecore/src/PinCache.h"
#include "storecore/src/ReaderCardPair.h"
#include "storecore/src/tests/MemoryCard.h"
#include "storecore/src/tests/ProcessHelpers.h"

namespace fs = std::filesystem;
using namespace Sorvat::Core;
using storecore_test::MemoryCard;
using storecore_test::Reap;
using storecore_test::Signal;
using storecore_test::Spawn;

namespace {

// The PIN passed to every authenticating call; the change-detection and PinCache tests also check
// that these digits never appear in the log.
const unsigned char kPin[] = {'4', '7', '1', '1'};

class PairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test gets a fresh folder, so the log, the card's backing file and the change
        // channel never carry over from an earlier test.
        root = storecore_test::MakeTempDir("jex_pair");
        logPath = root / "core.log";
        backing = root / "card.txt";
        CoreLogger().SetPath(logPath.string());
        // Tests count messages such as "PinCache::Clear()" in the log, so the logger is raised to
        // level 3, where those messages are written.
        CoreLogger().SetLevel(3);
        CardChangeSettings s;
        s.folder = (root / "channel").string();
        s.lockTimeout = std::chrono::milliseconds(300);
        s.stuckCheckDelay = std::chrono::milliseconds(50);
        // Configure only sets the channel up; tests that need change counting still call Init
        // themselves, and Terminate below undoes both.
        CardChangeCommunicatorImpl::Configure(s);
    }
    void TearDown() override
    {
        // The channel lives inside root, so it is shut down before the folder is removed.
        CardChangeCommunicatorImpl::Terminate();
        CoreLogger().SetLevel(0);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::unique_ptr<ReaderCardPair> MakePair(const std::string& cardId, MemoryCard::Behaviour b = {},
                                             std::uint32_t readerKind = 1, bool pinPad = false)
    {
        // A fresh Calls object per pair means loads, dropCache and writeBack start at zero for
        // each pair. All pairs in one test still share the same backing file, so a later pair sees
        // what an earlier one wrote.
        calls = std::make_shared<MemoryCard::Calls>();
        return std::make_unique<ReaderCardPair>(&reader, readerKind, pinPad,
                                                std::make_unique<MemoryCard>(backing, cardId, calls, b), 0);
    }

    std::string Log() const
    {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int LogCount(const std::string& text) const
    {
        const std::string log = Log();
        int n = 0;
        // The search resumes one character past each hit, so overlapping occurrences are counted
        // too.
        for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
        return n;
    }
    static std::uint32_t Count(std::string cardId)
    {
        // The identifier is space-padded to CardInfo::IdentifierLength before the counter name is
        // built, so "card-writes" is looked up under its padded form.
        cardId.resize(CardInfo::IdentifierLength, ' ');
        auto instance = CardChangeCommunicatorImpl::GetInstance();
        return CardChangeCommunicatorImpl::Count(*instance->GetChangeDetector(CardCounterName(cardId)));
    }

    fs::path root, logPath, backing;
    // The pin-pad test sets pinPadPresent back to true before each case, because GetCardInfo may
    // clear it.
    ReaderInfo reader{"Reader 0", true};
    std::shared_ptr<MemoryCard::Calls> calls;
};

TEST_F(PairTest, WithoutACardEveryOperationSaysSo)
{
    // A pair made with a null card: every operation that returns a status gives 115, and every
    // lookup gives an empty or false result instead of touching a card.
    ReaderCardPair pair(&reader, 1, false, nullptr, 0);
    std::uint32_t id = 0;
    CardRecord rec;
    CardRecordList out;
    const std::uint32_t results[] = {
        pair.Open(),
        pair.Login(1, kPin, 4, 0),
        pair.Logout(),
        pair.ChangeAuthCode(1, kPin, 4, kPin, 4),
        pair.InitAuthCode(1, kPin, 4),
        pair.UnblockAuthCode(1, kPin, 4, kPin, 4, 0),
        pair.CreateFileStorage(0, 0, 0, CardBytes(3), id, 0),
        pair.DeleteContainer(1, 0, 0),
        pair.DeleteFileStorage(1),
    };
    for (auto r : results)
        EXPECT_EQ(r, 115u);
    EXPECT_FALSE(pair.GetCardInfo(0));
    EXPECT_FALSE(pair.GetCertificateRecords());
    EXPECT_FALSE(pair.GetFileRecords(0));
    EXPECT_FALSE(pair.GetContainerPublicKeyRecord(rec));
    EXPECT_FALSE(pair.ReadFile(1));
    EXPECT_EQ(pair.FindContainerForCertificate(rec), 0u);
    EXPECT_EQ(pair.FindCardPublicKeyRecord(rec, 0, out), -1);
    const CardNumberResult number = pair.GetCardNumber();
    EXPECT_EQ(std::get<std::uint32_t>(number), 115u);
    // The variant holds only the status alternative; asking for the byte vector throws.
    EXPECT_THROW((void)std::get<std::vector<unsigned char>>(number), std::bad_variant_access);
    pair.Close();
}

TEST_F(PairTest, FileSizeLimitOfTheDataStore)
{
    // The limit message is checked separately from the result code, because the free-space case
    // fails with the same code but does not log it.
    const std::string limitError = "ReaderCardPair::CreateFileStorage() : The maximum file size that can be stored "
                                   "to card's data store is 16 kB";
    const struct {
        std::size_t size;
        std::uint32_t freeSpace;
        std::uint32_t result;
        int limitLines;
    } cases[] = {
        {16384, 1 << 20, 0, 0},
        {16385, 1 << 20, 120, 1},
        {1001, 1000, 120, 0},
        {1000, 1000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Deleting the log before each case lets LogCount see only the lines from that case.
        fs::remove(logPath);
        MemoryCard::Behaviour b;
        b.freeSpace = c.freeSpace;
        auto pair = MakePair("card-size", b);
        std::uint32_t id = 0;
        EXPECT_EQ(pair->CreateFileStorage(0, 0, 0, CardBytes(c.size, 0x5A), id, 0), c.result);
        EXPECT_EQ(LogCount(limitError), c.limitLines);
        EXPECT_EQ(calls->writeBack, c.result == 0 ? 1 : 0);
    }
}

// Each successful change raises the counter by one: DeleteContainer, CreateFileStorage,
// ChangeAuthCode and DeleteFileStorage together add four, measured from the baseline read before
// the first change.
TEST_F(PairTest, SuccessfulChangesRaiseTheCardsCountByOne)
{
    CardChangeCommunicatorImpl::Init();
    const std::string card = "card-writes";
    auto pair = MakePair(card);
    std::uint32_t before = Count(card);
    EXPECT_EQ(pair->DeleteContainer(2, 0, 0), 0u);
    EXPECT_EQ(Count(card), before + 1);
    EXPECT_EQ(calls->writeBack, 1);

    std::uint32_t id = 0;
    // The id filled in by CreateFileStorage is the one DeleteFileStorage removes below, so that
    // deletion succeeds.
    EXPECT_EQ(pair->CreateFileStorage(0, 0, 0, CardBytes(10), id, 0), 0u);
    EXPECT_EQ(pair->ChangeAuthCode(1, kPin, 4, kPin, 4), 0u);
    EXPECT_EQ(pair->DeleteFileStorage(id), 0u);
    EXPECT_EQ(Count(card), before + 4);
    EXPECT_EQ(calls->writeBack, 3);  // PIN changes write nothing back
}

TEST_F(PairTest, FailedChangesAreNotAnnounced)
{
    CardChangeCommunicatorImpl::Init();
    const std::string card = "card-fails";
    {
        MemoryCard::Behaviour b;
        // A card operation that fails returns its own code unchanged, and nothing is written back.
        b.operationResult = 7;
        auto pair = MakePair(card, b);
        pair->GetCardNumber();  // makes the detector
        EXPECT_EQ(pair->DeleteContainer(2, 0, 0), 7u);
        EXPECT_EQ(calls->writeBack, 0);
    }
    {
        MemoryCard::Behaviour b;
        b.writeBackResult = 9;
        auto pair = MakePair(card, b);
        pair->GetCardNumber();
        // The storage was never created, so the deletion fails with 3 and counts nothing.
        EXPECT_EQ(pair->DeleteFileStorage(1), 3u);  // no such file
        std::uint32_t id = 0;
        // The storage call itself succeeds, but a failing write-back (9) becomes the call's result
        // and is not counted.
        EXPECT_EQ(pair->CreateFileStorage(0, 0, 0, CardBytes(10), id, 0), 9u);
    }
    // Neither pair made a successful change, so the card's shared counter is still zero.
    EXPECT_EQ(Count(card), 0u);
}

TEST_F(PairTest, ChangeWithoutCardNumberOrChannelIsLogged)
{
    const std::string error =
        "Attempted to notify about card changes, but was not able to get card number or card change detector";
    MemoryCard::Behaviour b;
    b.numberError = 5;
    CardChangeCommunicatorImpl::Init();
    auto noNumber = MakePair("card-n", b);
    // The change itself still returns 0; only the notification fails, and the failure is logged
    // once.
    EXPECT_EQ(noNumber->DeleteContainer(1, 0, 0), 0u);
    EXPECT_EQ(LogCount(error), 1);
    EXPECT_FALSE(noNumber->HasChangeDetector());

    // Terminate removes the channel, so a second pair on a card that does have a number also fails
    // to notify, and the log holds the message twice.
    CardChangeCommunicatorImpl::Terminate();
    auto noChannel = MakePair("card-n");
    EXPECT_EQ(noChannel->DeleteContainer(1, 0, 0), 0u);
    EXPECT_EQ(LogCount(error), 2);
}

TEST_F(PairTest, DetectorComesFromTheCardInformationIdentifier)
{
    CardChangeCommunicatorImpl::Init();
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";  // 32 characters
    auto pair = MakePair(id);
    // GetCardInfo builds the detector from the card's identifier, so Count with that same
    // 32-character id sees the deletion below.
    ASSERT_TRUE(pair->GetCardInfo(0));
    ASSERT_TRUE(pair->HasChangeDetector());
    pair->DeleteContainer(1, 0, 0);
    EXPECT_EQ(Count(id), 1u);
}

TEST_F(PairTest, PinModeFromTheFirstCardInformation)
{
    const struct {
        bool indicator;
        PinDescription pins[2];
        std::uint32_t mode;
        bool readerPinPadAfter;
    } cases[] = {
        {false, {{1, 3}, {0, 0}}, 0, true}, {true, {{1, 3}, {0, 0}}, 2, false}, {true, {{0, 0}, {1, 2}}, 2, false},
        {true, {{1, 1}, {0, 5}}, 1, true},  {true, {{2, 5}, {0, 0}}, 1, true},
    };
    for (const auto& c : cases) {
        reader.pinPadPresent = true;
        MemoryCard::Behaviour b;
        b.pinPadIndicator = c.indicator;
        b.pins[0] = c.pins[0];
        b.pins[1] = c.pins[1];
        auto pair = MakePair("card-pin", b);
        EXPECT_EQ(pair->GetPinMode(), 0u);
        pair->GetCardInfo(0);
        EXPECT_EQ(pair->GetPinMode(), c.mode);
        EXPECT_EQ(reader.pinPadPresent, c.readerPinPadAfter);
    }
}

TEST_F(PairTest, ReaderKindsAndPinPadOperations)
{
    const struct {
        std::uint32_t readerKind;
        bool pinPad;
        std::uint32_t op;
        std::uint32_t value;
        bool supported;
    } cases[] = {
        {6, true, 1, 1, true},  {7, true, 3, 2, true},  {6, true, 1, 0, false}, {6, true, 2, 3, true},
        {6, true, 2, 1, false}, {6, true, 4, 1, false}, {5, true, 1, 1, false}, {6, false, 1, 1, false},
    };
    for (const auto& c : cases) {
        ReaderCardPair pair(&reader, c.readerKind, c.pinPad, nullptr, 0);
        EXPECT_EQ(pair.SupportsPinPadOperation(c.op, c.value), c.supported)
            << c.readerKind << ' ' << c.op << ' ' << c.value;
    }
    for (std::uint32_t kind = 0; kind < 10; ++kind) {
        ReaderCardPair pair(&reader, kind, false, nullptr, 0);
        // Of kinds 0 through 9, only 3, 7 and 8 report that the reader verifies the PIN.
        EXPECT_EQ(pair.ReaderVerifiesPIN(), kind == 3 || kind == 7 || kind == 8) << kind;
    }
}

TEST_F(PairTest, LockIsRecursive)
{
    auto pair = MakePair("card-lock");
    // A second Lock from the same thread does not block; the depth counts both calls, and each
    // needs its own Unlock.
    pair->Lock();
    pair->Lock();
    EXPECT_EQ(pair->LockDepth(), 2);
    pair->Unlock();
    pair->Unlock();
    EXPECT_EQ(pair->LockDepth(), 0);
}

// Another process changes the card: this pair drops its cache and its PIN
// once, reads the new contents, and then keeps using its cache.
TEST_F(PairTest, ChangeByAnotherProcessDropsCacheAndPinOnce)
{
    const std::string card = "card-shared";
    Signal toChild, toParent;
    // The child writes to its own log, so the parent's log counts below cover only the parent. The
    // child waits for 'w', so its change comes only after the parent has filled its cache.
    const pid_t child = Spawn([&] {
        CoreLogger().SetPath((root / "child.log").string());
        if (toChild.Wait() != 'w')
            return 1;
        CardChangeCommunicatorImpl::Init();
        auto pair = MakePair(card);
        std::uint32_t id = 0;
        const auto rc = pair->CreateFileStorage(0, 0, 0, CardBytes(40), id, 0);
        toParent.Send('d');
        return rc == 0 ? 0 : 2;
    });
    // Two lines in the backing file give two file records; the child's new storage makes a third.
    std::ofstream(backing) << "10\n20\n";
    CardChangeCommunicatorImpl::Init();
    auto pair = MakePair(card);
    ASSERT_TRUE(pair->GetCardInfo(0));
    // A PIN is stored so that the pair clearing it on a foreign change can be observed.
    pair->GetPinCache().Set(kPin, sizeof kPin);
    ASSERT_EQ(pair->GetFileRecords(0)->size(), 2u);
    ASSERT_EQ(pair->GetFileRecords(0)->size(), 2u);  // from the cache
    // Only one load for two calls shows the second call was answered from the cache.
    EXPECT_EQ(calls->loads, 1);

    toChild.Send('w');
    ASSERT_EQ(toParent.Wait(), 'd');
    EXPECT_EQ(Reap(child), 0);

    // The first call after the child's change notices it, drops the cache once, clears the PIN and
    // reloads, so three records appear.
    EXPECT_EQ(pair->GetFileRecords(0)->size(), 3u);
    EXPECT_EQ(calls->dropCache, 1);
    EXPECT_FALSE(pair->GetPinCache().HasPin());
    EXPECT_EQ(pair->GetFileRecords(0)->size(), 3u);
    // Later calls, GetCardInfo included, use the new cache: dropCache stays 1 and loads ends at 2.
    pair->GetCardInfo(0);
    EXPECT_EQ(calls->dropCache, 1);
    EXPECT_EQ(calls->loads, 2);
    EXPECT_EQ(LogCount("Card changes detected, invalidating card cache"), 1);
    EXPECT_EQ(LogCount("PinCache::Clear()"), 1);
    EXPECT_EQ(LogCount("4711"), 0);
}

TEST_F(PairTest, PinCacheSlotsReplaceClearAndExpire)
{
    PinCache cache(std::chrono::minutes(1));
    SecretBytes out;
    EXPECT_FALSE(cache.Get(out));
    cache.Set(kPin, 4);
    ASSERT_TRUE(cache.Get(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "4711");
    const unsigned char other[] = {'9', '9', '9', '9', '9', '9'};
    // Set on a slot that already holds a PIN replaces it, even with a different length.
    cache.Set(other, 6);
    ASSERT_TRUE(cache.Get(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "999999");

    cache.SelectSlot(1);
    EXPECT_FALSE(cache.HasPin());
    cache.Set(kPin, 4);
    cache.Clear();
    EXPECT_FALSE(cache.HasPin());
    cache.SelectSlot(0);
    EXPECT_TRUE(cache.HasPin());  // only the active slot is emptied
    EXPECT_EQ(LogCount("PinCache::Clear()"), 1);
    EXPECT_EQ(LogCount("4711") + LogCount("9999"), 0);

    // With a zero timeout the PIN has expired as soon as it is stored, so Get fails straight away.
    PinCache expiring(std::chrono::milliseconds(0));
    expiring.Set(kPin, 4);
    EXPECT_FALSE(expiring.Get(out));
}

// A PIN nobody asks for again is still wiped once its time is up.
TEST(PinCacheExpiry, UnreadPinIsWipedAfterTheTimeOut)
{
    PinCache cache(std::chrono::milliseconds(20));
    // Both slots are filled and neither is read again, so the wipe can only come from the timeout
    // itself.
    cache.Set(kPin, sizeof kPin);
    cache.SelectSlot(1);
    cache.Set(kPin, sizeof kPin);
    // Polls in 10 ms steps for at most 1000 rounds, about ten seconds, before giving up.
    for (int i = 0; i < 1000 && !cache.IsWiped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cache.IsWiped());
}

TEST(CardRecordAccess, NumbersNamesDatesAndKeyData)
{
    const unsigned char be[] = {0x01, 0x02, 0x03, 0xFE};
    // The first byte is the most significant: 01 02 03 FE gives 0x010203FE.
    EXPECT_EQ(ReadBigEndian32(be), 0x010203FEu);

    const unsigned char utf8[] = {'K', 0xC3, 0xA9, 'y'};
    // With the first argument 3 the bytes are read as UTF-8, so C3 A9 becomes a single wide
    // character; with 1, plain ASCII passes through unchanged.
    EXPECT_EQ(RecordNameToWide(3, utf8, sizeof utf8), L"K\u00e9y");
    EXPECT_EQ(RecordNameToWide(1, reinterpret_cast<const unsigned char*>("Cert"), 4), L"Cert");

    const struct {
        const char* text;
        std::int64_t seconds;
    } dates[] = {
        {"01011970000000", 0},
        {"01012000000000", 946684800},
        {"29022024235959", 1709251199},
    };
    for (const auto& d : dates) {
        EXPECT_EQ(ValidityToUnixSeconds(d.text), d.seconds) << d.text;
        EXPECT_EQ(ValidityToUnix100ns(d.text), d.seconds * 10000000LL) << d.text;
    }
    // Month 13, day 32, hour 24 and day 00 are all rejected by throwing std::out_of_range with the
    // message that std::stoi uses; a non-digit throws std::invalid_argument instead.
    for (const char* bad : {"01132000000000", "32012000000000", "01012000240000", "00012000000000"}) {
        try {
            ValidityToUnixSeconds(bad);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
    EXPECT_THROW(ValidityToUnixSeconds("0101200000000x"), std::invalid_argument);

    const CardRecord container{5, {1, 2, 3}};
    // The key record's own data is used only when its first field is 2 and its data is not empty;
    // otherwise the container's data is returned.
    EXPECT_EQ(KeyRecordData(CardRecord{2, {9}}, container), (std::vector<unsigned char>{9}));
    EXPECT_EQ(KeyRecordData(CardRecord{1, {9}}, container), container.data);
    EXPECT_EQ(KeyRecordData(CardRecord{2, {}}, container), container.data);
}

}  // namespace
