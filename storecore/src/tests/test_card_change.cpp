#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/list.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>

#include "storecore/src/CardChange.h"
#include "storecore/src/internal/RobustMutex.h"
#include "storecore/src/tests/ProcessHelpers.h"

namespace bip = boost::interprocess;
namespace fs = std::filesystem;
using namespace Sorvat::Core;
using storecore_test::Reap;
using storecore_test::Signal;
using storecore_test::Spawn;

namespace {

using Segment = bip::managed_mapped_file;
using HeartbeatList = bip::list<std::int64_t, bip::allocator<std::int64_t, Segment::segment_manager>>;

class CardChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = storecore_test::MakeTempDir("jex_cardchan");
        folder = root / "channel";
        CardChangeSettings s;
        s.folder = folder.string();
        s.lockTimeout = std::chrono::milliseconds(300);
        s.heartbeatInterval = std::chrono::milliseconds(50);
        s.stuckCheckDelay = std::chrono::milliseconds(50);
        CardChangeCommunicatorImpl::Configure(s);
    }
    void TearDown() override
    {
        CardChangeCommunicatorImpl::Terminate();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The stuck check cannot tell a slow creator from a dead one; tests about
    // the mutex keep it out of the way.
    static void WithoutStuckCheck()
    {
        CardChangeSettings s = CardChangeCommunicatorImpl::Settings();
        s.stuckCheckDelay = std::chrono::seconds(30);
        CardChangeCommunicatorImpl::Configure(s);
    }
    // The files carry the layout of the counters in their names.
    fs::path Mem() const { return folder / "JEXSVCore_CChCom_Mem_L2"; }
    fs::path Mutex() const { return folder / "JEXSVCore_CChCom_Mutex_L2"; }

    // The heart-beat list as another process sees it.
    std::vector<std::int64_t> Heartbeats() const
    {
        Segment seg(bip::open_only, Mem().c_str());
        auto* list = seg.find<HeartbeatList>("memHeartbeats").first;
        return list ? std::vector<std::int64_t>(list->begin(), list->end()) : std::vector<std::int64_t>{};
    }

    // The card counters in the segment as another process sees them.
    std::vector<std::string> CounterNames() const
    {
        Segment seg(bip::open_only, Mem().c_str());
        std::vector<std::string> names;
        for (auto it = seg.named_begin(); it != seg.named_end(); ++it) {
            std::string name(it->name(), it->name_length());
            if (name.rfind("cardCtr", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    // A card identifier of the real length, different for every n.
    static std::string CardId(int n)
    {
        std::string id = "card-" + std::to_string(n);
        id.resize(32, ' ');
        return id;
    }

    static ino_t Inode(const fs::path& p)
    {
        struct stat st { };
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    fs::path root;
    fs::path folder;
};

TEST(CardCounterName, BytesAsSignedHex)
{
    const struct {
        std::string id;
        const char* name;
    } cases[] = {
        {"01", "cardCtr3031"},
        {"AB", "cardCtr4142"},
        {std::string("\x7f\x80\xff", 3), "cardCtr7fffffff80ffffffff"},
        {"", "cardCtr"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CardCounterName(c.id), c.name) << c.id;
}

TEST_F(CardChangeTest, FolderAndFilesAreOwnerOnly)
{
    CardChangeCommunicatorImpl::Init();
    ASSERT_TRUE(CardChangeCommunicatorImpl::GetInstance());
    struct stat st { };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& p : {Mem(), Mutex()}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(CardChangeTest, SharedFolderIsRefused)
{
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    CardChangeCommunicatorImpl::Init();
    EXPECT_FALSE(CardChangeCommunicatorImpl::GetInstance());
    EXPECT_THROW(CreateCardChangeDetector("01"), CardChangeException);
}

// Both processes connect: two heart-beats; the first to leave keeps the
// segment, the last removes it.
TEST_F(CardChangeTest, HeartbeatsAndSegmentLifetime)
{
    Signal toChild, toParent;
    const pid_t child = Spawn([&] {
        if (toChild.Wait() != 'a')
            return 1;
        CardChangeCommunicatorImpl::Init();
        if (!CardChangeCommunicatorImpl::GetInstance())
            return 2;
        toParent.Send('r');
        if (toChild.Wait() != 'l')
            return 3;
        CardChangeCommunicatorImpl::Terminate();
        toParent.Send('g');
        return 0;
    });
    CardChangeCommunicatorImpl::Init();
    ASSERT_TRUE(CardChangeCommunicatorImpl::GetInstance());
    toChild.Send('a');
    ASSERT_EQ(toParent.Wait(), 'r');
    const auto both = Heartbeats();
    ASSERT_EQ(both.size(), 2u);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (auto beat : both) {
        EXPECT_GT(beat, now - 3600);
        EXPECT_LE(beat, now + 5);
    }
    toChild.Send('l');
    ASSERT_EQ(toParent.Wait(), 'g');
    EXPECT_EQ(Reap(child), 0);
    ASSERT_TRUE(fs::exists(Mem()));
    EXPECT_EQ(Heartbeats().size(), 1u);
    CardChangeCommunicatorImpl::Terminate();
    EXPECT_FALSE(fs::exists(Mem()));
}

TEST_F(CardChangeTest, NotifyInOneProcessIsSeenInTheOther)
{
    Signal toChild, toParent;
    const pid_t child = Spawn([&] {
        if (toChild.Wait() != 'a')
            return 1;
        CardChangeCommunicatorImpl::Init();
        auto detector = CreateCardChangeDetector("card-1");
        auto other = CreateCardChangeDetector("card-2");
        if (detector->HasChanged())
            return 2;
        toParent.Send('r');
        if (toChild.Wait() != 'n')
            return 3;
        if (!detector->HasChanged() || !detector->HasChanged())
            return 4;  // seen stays until acknowledged
        if (other->HasChanged())
            return 5;
        detector->Acknowledge();
        if (detector->HasChanged())
            return 6;
        toParent.Send('d');
        return 0;
    });
    CardChangeCommunicatorImpl::Init();
    auto detector = CreateCardChangeDetector("card-1");
    toChild.Send('a');
    ASSERT_EQ(toParent.Wait(), 'r');
    EXPECT_EQ(detector->NotifyChange(), 1u);
    EXPECT_FALSE(detector->HasChanged());  // its own change
    toChild.Send('n');
    EXPECT_EQ(toParent.Wait(), 'd');
    EXPECT_EQ(Reap(child), 0);
}

// One process invalidates the segment: every detector reports one change,
// moves to the re-created segment, and changes flow again between them.
TEST_F(CardChangeTest, InvalidationIsReportedOnceAndBothMoveToTheNewSegment)
{
    Signal toChild, toParent;
    const pid_t child = Spawn([&] {
        if (toChild.Wait() != 'a')
            return 1;
        CardChangeCommunicatorImpl::Init();
        auto detector = CreateCardChangeDetector("AB");
        toParent.Send('r');
        if (toChild.Wait() != 'i')
            return 2;
        if (!detector->HasChanged())
            return 3;
        if (detector->HasChanged())
            return 4;
        toParent.Send('x');
        if (toChild.Wait() != 'y')
            return 5;
        detector->NotifyChange();
        toParent.Send('z');
        return toChild.Wait() == 'q' ? 0 : 6;
    });
    CardChangeCommunicatorImpl::Init();
    auto detector = CreateCardChangeDetector("AB");
    const ino_t before = Inode(Mem());
    toChild.Send('a');
    ASSERT_EQ(toParent.Wait(), 'r');
    CardChangeCommunicatorImpl::GetInstance()->Invalidate();
    toChild.Send('i');
    ASSERT_EQ(toParent.Wait(), 'x');
    const ino_t rebuilt = Inode(Mem());
    EXPECT_NE(rebuilt, before);
    EXPECT_TRUE(detector->HasChanged());
    EXPECT_FALSE(detector->HasChanged());
    // Joining the child's new segment must not have removed it.
    EXPECT_EQ(Inode(Mem()), rebuilt);
    EXPECT_EQ(Heartbeats().size(), 2u);
    toChild.Send('y');
    ASSERT_EQ(toParent.Wait(), 'z');
    EXPECT_TRUE(detector->HasChanged());
    toChild.Send('q');
    EXPECT_EQ(Reap(child), 0);
}

// A creator that died half-way leaves the state word at 1; the start-up
// check marks the file corrupted and the channel is re-created. Run in a
// child, since a failed check would leave the opener waiting.
TEST_F(CardChangeTest, StuckCreatorIsRepaired)
{
    for (const char* which : {"Mem", "Mutex"}) {
        SCOPED_TRACE(which);
        fs::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const fs::path file = folder / (std::string("JEXSVCore_CChCom_") + which + "_L2");
        {
            std::vector<char> bytes(std::string(which) == "Mem" ? 16384 : 4096, 0);
            bytes[0] = 1;
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const pid_t child = Spawn([&] {
            CardChangeCommunicatorImpl::Init();
            auto instance = CardChangeCommunicatorImpl::GetInstance();
            if (!instance || !instance->IsValid())
                return 1;
            auto detector = CreateCardChangeDetector("01");
            if (detector->NotifyChange() != 1)
                return 2;
            instance.reset();
            return 0;
        });
        EXPECT_EQ(Reap(child), 0);
    }
}

std::vector<char> FileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A build whose counters held their count alone (4 bytes) named its files
// without a layout. With a process of it still connected, this build's
// process uses a channel of its own and leaves every byte of the older one.
TEST_F(CardChangeTest, AChannelOfTheOlderLayoutIsLeftAlone)
{
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const fs::path oldMem = folder / "JEXSVCore_CChCom_Mem";
    const fs::path oldMutex = folder / "JEXSVCore_CChCom_Mutex";
    const std::string counter = CardCounterName("01");
    {
        Segment mutexFile(bip::create_only, oldMutex.c_str(), 4096);
        mutexFile.construct<RobustMutex>("mutex")();
        Segment seg(bip::create_only, oldMem.c_str(), 16384);
        seg.construct<std::atomic<bool>>("memValid")(true);
        seg.construct<HeartbeatList>("memHeartbeats")(seg.get_segment_manager())->push_back(12345);
        seg.construct<RobustMutex>("objCreationMutex")();
        seg.construct<RobustMutex>("memHeartbeatsMutex")();
        seg.construct<std::atomic<std::uint32_t>>(counter.c_str())(7);
    }
    const std::vector<char> memBefore = FileBytes(oldMem);
    const std::vector<char> mutexBefore = FileBytes(oldMutex);

    Signal toChild, toParent;
    const pid_t child = Spawn([&] {
        const int rc = [&] {
            CardChangeCommunicatorImpl::Init();
            auto detector = CreateCardChangeDetector("01");
            if (detector->HasChanged())
                return 1;
            // A counter of its own, not the older one at 7.
            if (detector->NotifyChange() != 1)
                return 2;
            return 0;
        }();
        toParent.Send(rc == 0 ? 'u' : 'x');
        if (rc != 0 || toChild.Wait() != 't')
            return rc + 10;
        CardChangeCommunicatorImpl::Terminate();
        return 0;
    });
    ASSERT_EQ(toParent.Wait(), 'u');
    EXPECT_TRUE(fs::exists(Mutex()));
    EXPECT_EQ(CounterNames(), std::vector<std::string>{counter});
    toChild.Send('t');
    EXPECT_EQ(Reap(child), 0);
    EXPECT_FALSE(fs::exists(Mem()));  // its last process has left

    // Compared whole: a printed difference of 16 kB would say nothing.
    EXPECT_TRUE(FileBytes(oldMem) == memBefore);
    EXPECT_TRUE(FileBytes(oldMutex) == mutexBefore);
    Segment seg(bip::open_only, oldMem.c_str());
    auto* count = seg.find<std::atomic<std::uint32_t>>(counter.c_str()).first;
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->load(), 7u);
    EXPECT_EQ(seg.find<HeartbeatList>("memHeartbeats").first->size(), 1u);
}

// Holds the named mutex from another process.
pid_t HoldNamedMutex(const fs::path& mutexFile, const Signal& toParent, const Signal* release)
{
    return Spawn([&] {
        Segment file(bip::open_or_create, mutexFile.c_str(), 4096);
        auto* mutex = file.find_or_construct<RobustMutex>("mutex")();
        if (!mutex->TimedLock(std::chrono::milliseconds(5000)))
            return 1;
        toParent.Send('h');
        if (release)
            release->Wait();
        _exit(0);  // dies holding it, with the mutex still mapped as in a crash
    });
}

TEST_F(CardChangeTest, MutexOfADeadHolderIsTakenOver)
{
    WithoutStuckCheck();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Signal toParent;
    const pid_t holder = HoldNamedMutex(Mutex(), toParent, nullptr);
    ASSERT_EQ(toParent.Wait(), 'h');
    ASSERT_EQ(Reap(holder), 0);
    const ino_t before = Inode(Mutex());
    CardChangeCommunicatorImpl::Init();
    ASSERT_TRUE(CardChangeCommunicatorImpl::GetInstance());
    EXPECT_EQ(Inode(Mutex()), before);  // taken over, not re-created
}

TEST_F(CardChangeTest, MutexOfAHungHolderIsReplacedAfterTheTimeOut)
{
    WithoutStuckCheck();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Signal toParent, release;
    const pid_t holder = HoldNamedMutex(Mutex(), toParent, &release);
    ASSERT_EQ(toParent.Wait(), 'h');
    const ino_t before = Inode(Mutex());
    CardChangeCommunicatorImpl::Init();
    EXPECT_TRUE(CardChangeCommunicatorImpl::GetInstance());
    EXPECT_NE(Inode(Mutex()), before);
    release.Send('r');
    EXPECT_EQ(Reap(holder), 0);
}

TEST_F(CardChangeTest, WithoutInitDetectorsAreUnavailable)
{
    try {
        CreateCardChangeDetector("01");
        FAIL() << "no exception";
    } catch (const CardChangeException& e) {
        EXPECT_EQ(e.What(), "Card change communicator is not available");
    }
}

// Release wakes the heart-beat thread at once instead of waiting out its
// interval (ten minutes here); a lost wake-up would exceed the bound.
TEST_F(CardChangeTest, TerminateDoesNotWaitForTheHeartbeatInterval)
{
    const pid_t child = Spawn([&] {
        CardChangeSettings s = CardChangeCommunicatorImpl::Settings();
        s.heartbeatInterval = std::chrono::minutes(10);
        CardChangeCommunicatorImpl::Configure(s);
        for (int i = 0; i < 5; ++i) {
            CardChangeCommunicatorImpl::Init();
            if (!CardChangeCommunicatorImpl::GetInstance())
                return 1;
            CardChangeCommunicatorImpl::Terminate();
        }
        return fs::exists(Mem()) ? 2 : 0;
    });
    EXPECT_EQ(Reap(child, 60000), 0);
}

TEST_F(CardChangeTest, SecondInitKeepsOneConnection)
{
    CardChangeCommunicatorImpl::Init();
    auto first = CardChangeCommunicatorImpl::GetInstance();
    CardChangeCommunicatorImpl::Init();
    EXPECT_EQ(CardChangeCommunicatorImpl::GetInstance(), first);
    EXPECT_EQ(Heartbeats().size(), 1u);
}

// Cards come and go far beyond what the segment holds at once: counters no
// detector uses are reclaimed, every new card gets a counter, and a counter
// in use in another process survives every clean-up.
TEST_F(CardChangeTest, CountersNobodyUsesAreReclaimedWhenTheSegmentFills)
{
    const std::string kept = CardId(-1);
    Signal toChild, toParent;
    const pid_t child = Spawn([&] {
        CardChangeCommunicatorImpl::Init();
        auto detector = CreateCardChangeDetector(kept);
        toParent.Send('r');
        if (toChild.Wait() != 'n')
            return 1;
        if (!detector->HasChanged())
            return 2;  // the parent's change went to the same counter
        detector->NotifyChange();
        toParent.Send('d');
        return toChild.Wait() == 'q' ? 0 : 3;
    });
    CardChangeCommunicatorImpl::Init();
    ASSERT_EQ(toParent.Wait(), 'r');
    auto held = CreateCardChangeDetector(kept);

    for (int n = 0; n < 2000; ++n) {
        std::unique_ptr<CardChangeDetector> passing;
        ASSERT_NO_THROW(passing = CreateCardChangeDetector(CardId(n))) << "card " << n;
        EXPECT_EQ(passing->NotifyChange(), 1u) << "card " << n;
    }
    const auto names = CounterNames();
    EXPECT_LT(names.size(), 100u);
    EXPECT_EQ(std::count(names.begin(), names.end(), CardCounterName(kept)), 1);

    EXPECT_EQ(held->NotifyChange(), 1u);
    toChild.Send('n');
    ASSERT_EQ(toParent.Wait(), 'd');
    EXPECT_TRUE(held->HasChanged());
    held->Acknowledge();
    EXPECT_EQ(held->NotifyChange(), 3u);
    toChild.Send('q');
    EXPECT_EQ(Reap(child), 0);
}

// When every counter is in use the segment is full and a new card is told so;
// the counters in use keep working, and once they are given back a new card
// gets one again.
TEST_F(CardChangeTest, CountersInUseAreNeverReclaimed)
{
    CardChangeCommunicatorImpl::Init();
    std::vector<std::unique_ptr<CardChangeDetector>> held;
    bool full = false;
    for (int n = 0; n < 1000 && !full; ++n) {
        try {
            held.push_back(CreateCardChangeDetector(CardId(n)));
        } catch (const CardChangeException& e) {
            EXPECT_EQ(e.What(), "Card change communicator is not available");
            full = true;
        }
    }
    ASSERT_TRUE(full);
    ASSERT_GT(held.size(), 10u);
    EXPECT_EQ(CounterNames().size(), held.size());
    for (auto& detector : held)
        EXPECT_EQ(detector->NotifyChange(), 1u);

    held.resize(held.size() / 2);
    auto fresh = CreateCardChangeDetector(CardId(5000));
    EXPECT_EQ(fresh->NotifyChange(), 1u);
    for (auto& detector : held)
        EXPECT_EQ(detector->NotifyChange(), 2u);
}

}  // namespace
