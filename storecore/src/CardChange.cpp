#include "storecore/src/CardChange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/list.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>

#include "storecore/src/Logger.h"
#include "storecore/src/internal/RobustMutex.h"

namespace bip = boost::interprocess;

namespace Sorvat::Core {

// The counter lives in the segment. Its use count is the number of detectors
// of all processes that hold it: a counter nobody uses may be reclaimed.
struct CardChangeCounter {
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> users{0};
};

namespace {

// The layout of what the segment holds: 1 had counters of their count alone,
// 2 adds their use count. The channel's files carry it in their names, so a
// build of another layout opens files of its own and never maps a segment of
// this one; files under the plain names are layout 1's and are left alone.
// Any change to what the segment or the mutex file hold takes the next number.
constexpr int kLayout = 2;
static_assert(sizeof(CardChangeCounter) == 2 * sizeof(std::uint32_t), "a new counter layout takes a new kLayout");

const char* const kPrefix = "JEXSVCore_CChCom_";
constexpr std::size_t kSegmentSize = 16384;
constexpr std::size_t kMutexFileSize = 4096;
constexpr std::uint32_t kStuckMark = 0xCCCCCCCCu;
const char* const kLockFailed = "Failed to lock the change counter";
const char* const kCounterPrefix = "cardCtr";
// Below this much free memory, counters nobody uses are reclaimed, so a new
// card still finds room for its counter.
constexpr std::size_t kReclaimBelow = (kSegmentSize + 8) / 2;

using Segment = bip::managed_mapped_file;
using HeartbeatAllocator = bip::allocator<std::int64_t, Segment::segment_manager>;
using HeartbeatList = bip::list<std::int64_t, HeartbeatAllocator>;

bip::permissions OwnerOnly()
{
    bip::permissions perm;
    perm.set_permissions(0600);
    return perm;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// open_or_create tries to create the file first and learns that it exists
// from an exception it throws and catches itself; every start after the
// first would pay for that throw (the unwinder pages in the exception tables
// of the whole program). A file that is there is opened directly; one that
// is missing, or removed between the look and the open, takes the old way.
std::unique_ptr<Segment> OpenOrCreateSegment(const std::string& path, std::size_t size)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0) {
        try {
            return std::make_unique<Segment>(bip::open_only, path.c_str());
        } catch (const bip::interprocess_exception& e) {
            if (e.get_error_code() != bip::not_found_error)
                throw;
        }
    }
    return std::make_unique<Segment>(bip::open_or_create, path.c_str(), size, nullptr, OwnerOnly());
}

FileId IdOf(const std::string& path)
{
    FileId id;
    struct stat st { };
    if (lstat(path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
    }
    return id;
}

// Removes the file only while it is still the one this process opened: after
// another process re-created it, the name belongs to the new channel.
void RemoveIfSame(const std::string& path, const FileId& id)
{
    const FileId now = IdOf(path);
    if (id.known && now.known && now.dev == id.dev && now.ino == id.ino)
        ::unlink(path.c_str());
}

void InvalidatingWarning()
{
    CoreLogger().Warning("Invalidating shared memory");
}

// Marks a file whose creator never finished (state word 0 or 1) as corrupted,
// so that a process waiting for it gives up and re-creates it. True when the
// word was replaced.
bool ExamineStuckFile(const std::string& path)
{
    try {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw bip::interprocess_exception(("Problem creating file " + path + ", don't know how to fix").c_str());
        struct stat st { };
        const bool small = fstat(fd, &st) != 0 || st.st_size < 4;
        ::close(fd);
        if (small)
            throw bip::interprocess_exception(("Problem creating file " + path + ", don't know how to fix").c_str());
        bip::file_mapping file(path.c_str(), bip::read_write);
        bip::mapped_region region(file, bip::read_write);
        std::atomic_ref<std::uint32_t> word(*static_cast<std::uint32_t*>(region.get_address()));
        std::uint32_t value = word.load();
        while (value == 0 || value == 1) {
            if (word.compare_exchange_weak(value, kStuckMark))
                return true;
        }
    } catch (const bip::interprocess_exception& e) {
        CoreLogger().Error("MemoryInit stuck check failed: %s", e.what());
    }
    return false;
}

// Progress of one instance's construction, shared with its check thread so the
// thread never reads a destroyed instance.
enum Progress : std::uint32_t { OpeningMutex = 0, LockingMutex = 1, OpeningSegment = 2, Done = 3 };

void StartStuckCheck(std::shared_ptr<std::atomic<std::uint32_t>> progress, std::string mutexPath, std::string memPath,
                     std::chrono::milliseconds delay)
{
    std::thread([progress, mutexPath, memPath, delay] {
        for (;;) {
            std::this_thread::sleep_for(delay);
            const std::uint32_t now = progress->load();
            if (now == OpeningMutex) {
                if (!ExamineStuckFile(mutexPath))
                    return;
            } else if (now == OpeningSegment) {
                ExamineStuckFile(memPath);
                return;
            } else if (now != LockingMutex) {
                return;
            }
        }
    }).detach();
}

// Process-wide state.
std::mutex g_settingsMutex;
CardChangeSettings g_settings;
std::mutex g_instanceMutex;
std::shared_ptr<CardChangeCommunicatorImpl> g_instance;
// Each heart-beat thread has its own stop flag, so a thread started after a
// release never shares state with the one that release is still joining.
struct HeartbeatControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Set when the thread ends on its own (the channel went away).
    std::atomic<bool> finished{false};
};
std::thread g_heartbeatThread;
std::shared_ptr<HeartbeatControl> g_heartbeatControl;

std::shared_ptr<CardChangeCommunicatorImpl> CurrentInstance()
{
    std::lock_guard lock(g_instanceMutex);
    return g_instance;
}

void HeartbeatLoop(std::shared_ptr<HeartbeatControl> control)
{
    std::unique_lock lock(control->mutex);
    while (!control->stop) {
        auto instance = CurrentInstance();
        if (!instance)
            break;
        instance->WriteHeartbeat();
        instance.reset();
        const auto interval = CardChangeCommunicatorImpl::Settings().heartbeatInterval;
        control->wake.wait_for(lock, interval, [&] { return control->stop; });
    }
    control->finished = true;
}

}  // namespace

CardChangeException::CardChangeException(const std::string& message)
    : JexException(1, ConvertCharsetToWideString(message, "UTF-8").c_str()), m_what(message)
{
}

std::wstring CardChangeException::GetDefaultMessage() const
{
    return L"Card change channel error";
}

CardChangeException* CardChangeException::Clone() const
{
    return new CardChangeException(*this);
}

void CardChangeException::Raise() const
{
    throw *this;
}

CardChangeDetector::~CardChangeDetector() = default;

std::string DefaultCardChangeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/jex-sorvat";
    return "/tmp/jex-sorvat-" + std::to_string(getuid());
}

std::string CardCounterName(const std::string& cardIdentifier)
{
    std::string name = "cardCtr";
    char buf[16];
    for (char c : cardIdentifier) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
        name += buf;
    }
    return name;
}

struct CardChangeCommunicatorImpl::State {
    CardChangeSettings settings;
    std::string mutexPath;
    std::string memPath;
    std::shared_ptr<std::atomic<std::uint32_t>> progress = std::make_shared<std::atomic<std::uint32_t>>(OpeningMutex);
    std::unique_ptr<Segment> mutexFile;
    RobustMutex* named = nullptr;
    FileId mutexId;
    std::unique_ptr<Segment> mem;
    FileId memId;
    std::atomic<bool>* valid = nullptr;
    HeartbeatList* heartbeats = nullptr;
    RobustMutex* objCreationMutex = nullptr;
    RobustMutex* heartbeatsMutex = nullptr;
    HeartbeatList::iterator position;
    bool hasPosition = false;

    void OpenNamedMutex()
    {
        // A mutex file whose creator never finished was marked corrupted by the
        // stuck check; it is replaced, since nobody can be using it.
        for (int attempt = 0;; ++attempt) {
            try {
                mutexFile = OpenOrCreateSegment(mutexPath, kMutexFileSize);
                named = mutexFile->find_or_construct<RobustMutex>("mutex")();
                return;
            } catch (const bip::interprocess_exception& e) {
                if (attempt > 0 || e.get_error_code() != bip::corrupted_error)
                    throw;
                mutexFile.reset();
                ::unlink(mutexPath.c_str());
            }
        }
    }

    // Closes and removes the named mutex and the segment, then takes a new mutex.
    // held: this thread holds the old mutex. A held robust mutex stays on the
    // thread's robust list until it is unlocked; unmapping it first would leave
    // that list pointing into the unmapped page, and the next robust lock of
    // the thread writes there (a crash, or a write into whatever is mapped at
    // that address by then). Others are kept out of the old file by unlinking
    // it first.
    void RecreateNamedMutex(bool held)
    {
        ::unlink(mutexPath.c_str());
        if (held && named != nullptr)
            named->Unlock();
        named = nullptr;
        mutexFile.reset();
        OpenNamedMutex();
        ::unlink(memPath.c_str());
        if (!named->TimedLock(settings.lockTimeout))
            throw bip::interprocess_exception(kLockFailed);
        mutexId = IdOf(mutexPath);
    }

    void LockNamedMutex()
    {
        if (named->TimedLock(settings.lockTimeout)) {
            mutexId = IdOf(mutexPath);
            return;
        }
        RecreateNamedMutex(false);
    }

    void OpenSegmentOnce() { mem = OpenOrCreateSegment(memPath, kSegmentSize); }

    void OpenSegment()
    {
        try {
            OpenSegmentOnce();
        } catch (const bip::interprocess_exception& e) {
            if (e.get_error_code() != bip::corrupted_error)
                throw;
            // A named mutex is held again afterwards: the rest of the construction needs it.
            RecreateNamedMutex(true);
            try {
                OpenSegmentOnce();
            } catch (const bip::interprocess_exception& again) {
                if (again.get_error_code() != bip::corrupted_error)
                    throw;
                ::unlink(memPath.c_str());
                OpenSegmentOnce();
            }
        }
        memId = IdOf(memPath);
    }

    void FindObjects()
    {
        valid = mem->find_or_construct<std::atomic<bool>>("memValid")(true);
        if (!valid->load())
            throw bip::interprocess_exception("Memory is invalid");
        heartbeats = mem->find_or_construct<HeartbeatList>("memHeartbeats")(mem->get_segment_manager());
        objCreationMutex = mem->find_or_construct<RobustMutex>("objCreationMutex")();
        heartbeatsMutex = mem->find_or_construct<RobustMutex>("memHeartbeatsMutex")();
    }

    void AppendHeartbeat()
    {
        if (!heartbeatsMutex->TimedLock(settings.lockTimeout))
            throw bip::interprocess_exception(kLockFailed);
        try {
            heartbeats->push_back(0);
        } catch (...) {
            heartbeatsMutex->Unlock();
            throw;
        }
        position = std::prev(heartbeats->end());
        hasPosition = true;
        heartbeatsMutex->Unlock();
    }

    void WriteHeartbeat()
    {
        if (!hasPosition || !heartbeatsMutex->TimedLock(settings.lockTimeout))
            return;
        *position = static_cast<std::int64_t>(std::time(nullptr));
        heartbeatsMutex->Unlock();
    }

    bool LowOnMemory() const { return mem->get_free_memory() < kReclaimBelow; }

    // Destroys the counters no detector uses; the caller holds objCreationMutex.
    void ReclaimUnusedCounters()
    {
        std::vector<std::string> unused;
        for (auto it = mem->named_begin(); it != mem->named_end(); ++it) {
            const std::string_view name(it->name(), it->name_length());
            if (name.starts_with(kCounterPrefix) &&
                static_cast<const CardChangeCounter*>(it->value())->users.load() == 0)
                unused.emplace_back(name);
        }
        for (const std::string& name : unused)
            mem->destroy<CardChangeCounter>(name.c_str());
    }

    // The named counter with one more user, made when missing; the caller
    // holds objCreationMutex, so a clean-up never takes a counter being handed out.
    CardChangeCounter* TakeCounter(const std::string& name)
    {
        CardChangeCounter* counter = mem->find<CardChangeCounter>(name.c_str()).first;
        if (!counter) {
            if (LowOnMemory())
                ReclaimUnusedCounters();
            try {
                counter = mem->construct<CardChangeCounter>(name.c_str())();
            } catch (const bip::bad_alloc&) {
                // Full although above the mark (fragments): one clean-up, one more try.
                ReclaimUnusedCounters();
                counter = mem->construct<CardChangeCounter>(name.c_str())();
            }
        }
        counter->users.fetch_add(1);
        return counter;
    }

    void Leave()
    {
        if (!named->TimedLock(settings.lockTimeout)) {
            InvalidatingWarning();
            valid->store(false);
            RemoveIfSame(mutexPath, mutexId);
            InvalidatingWarning();
            valid->store(false);
            RemoveIfSame(memPath, memId);
            return;
        }
        bool last = false;
        const bool locked = heartbeatsMutex->TimedLock(settings.lockTimeout);
        if (locked) {
            if (hasPosition)
                heartbeats->erase(position);
            hasPosition = false;
            last = heartbeats->empty();
            heartbeatsMutex->Unlock();
        }
        if (last || !locked) {
            InvalidatingWarning();
            valid->store(false);
            RemoveIfSame(memPath, memId);
        }
        named->Unlock();
    }
};

void CardChangeCommunicatorImpl::Configure(const CardChangeSettings& settings)
{
    std::lock_guard lock(g_settingsMutex);
    g_settings = settings;
}

CardChangeSettings CardChangeCommunicatorImpl::Settings()
{
    std::lock_guard lock(g_settingsMutex);
    CardChangeSettings s = g_settings;
    if (s.folder.empty())
        s.folder = DefaultCardChangeFolder();
    return s;
}

CardChangeCommunicatorImpl::CardChangeCommunicatorImpl(bool recreate, const CardChangeCommunicatorImpl* previous)
    : m(std::make_unique<State>())
{
    m->settings = Settings();
    // The folder is the user's own: nobody else may flip the validity flag,
    // corrupt counters or hold the mutex.
    if (::mkdir(m->settings.folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw bip::interprocess_exception(("Cannot create the channel folder " + m->settings.folder).c_str());
    struct stat st { };
    if (lstat(m->settings.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
        throw bip::interprocess_exception(("The channel folder is not private: " + m->settings.folder).c_str());
    const std::string layout = "_L" + std::to_string(kLayout);
    m->mutexPath = m->settings.folder + "/" + kPrefix + "Mutex" + layout;
    m->memPath = m->settings.folder + "/" + kPrefix + "Mem" + layout;

    auto progress = m->progress;
    StartStuckCheck(progress, m->mutexPath, m->memPath, m->settings.stuckCheckDelay);
    bool locked = false;
    try {
        m->OpenNamedMutex();
        progress->store(LockingMutex);
        m->LockNamedMutex();
        locked = true;
        // Removed only under the named mutex, so that no process is cut off
        // from a segment another one is still opening.
        // Only the segment this process gave up is removed: another process may
        // already have re-created a valid one under the same name.
        if (recreate && previous)
            RemoveIfSame(m->memPath, previous->m->memId);
        else if (recreate)
            ::unlink(m->memPath.c_str());
        progress->store(OpeningSegment);
        m->OpenSegment();
        progress->store(Done);
        m->FindObjects();
        m->AppendHeartbeat();
        m->WriteHeartbeat();
        m->named->Unlock();
    } catch (...) {
        progress->store(Done);
        if (locked && m->named)
            m->named->Unlock();
        throw;
    }
}

CardChangeCommunicatorImpl::~CardChangeCommunicatorImpl()
{
    try {
        m->Leave();
    } catch (...) {
    }
    m->mem.reset();
    m->mutexFile.reset();
}

bool CardChangeCommunicatorImpl::IsValid() const
{
    return m->valid && m->valid->load();
}

void CardChangeCommunicatorImpl::Invalidate()
{
    InvalidatingWarning();
    m->valid->store(false);
}

void CardChangeCommunicatorImpl::WriteHeartbeat()
{
    m->WriteHeartbeat();
}

std::uint32_t CardChangeCommunicatorImpl::Count(const CardChangeCounter& counter)
{
    return counter.count.load();
}

std::uint32_t CardChangeCommunicatorImpl::Increment(CardChangeCounter& counter)
{
    return counter.count.fetch_add(1) + 1;
}

CardChangeCounter* CardChangeCommunicatorImpl::GetChangeDetector(const std::string& counterName)
{
    CardChangeCounter* counter = nullptr;
    try {
        // Always under the lock: a counter found without it could be
        // reclaimed before its use is counted.
        if (!m->objCreationMutex->TimedLock(m->settings.lockTimeout)) {
            Invalidate();
            Reinitialize();
        } else {
            try {
                counter = m->TakeCounter(counterName);
            } catch (...) {
                m->objCreationMutex->Unlock();
                throw;
            }
            m->objCreationMutex->Unlock();
        }
    } catch (const std::bad_alloc&) {
        counter = nullptr;
    } catch (const bip::interprocess_exception&) {
        counter = nullptr;
    }
    if (!counter)
        CoreLogger().Error("CardChangeCommunicatorImpl::GetChangeDetector: Failed to get the counter for some reason");
    return counter;
}

void CardChangeCommunicatorImpl::ReleaseChangeDetector(CardChangeCounter& counter)
{
    counter.users.fetch_sub(1);
    // Never called with objCreationMutex held. When the lock is not had, the
    // next counter made cleans up instead.
    try {
        if (!m->LowOnMemory() || !m->objCreationMutex->TimedLock(m->settings.lockTimeout))
            return;
        try {
            m->ReclaimUnusedCounters();
        } catch (...) {
            m->objCreationMutex->Unlock();
            throw;
        }
        m->objCreationMutex->Unlock();
    } catch (const bip::interprocess_exception& e) {
        CoreLogger().Error("Card change counters not reclaimed: %s", e.what());
    }
}

void CardChangeCommunicatorImpl::Init()
{
    std::lock_guard lock(g_instanceMutex);
    if (g_instance)
        return;
    try {
        g_instance = std::make_shared<CardChangeCommunicatorImpl>(false);
        return;
    } catch (const bip::interprocess_exception&) {
    }
    try {
        g_instance = std::make_shared<CardChangeCommunicatorImpl>(true);
    } catch (const bip::interprocess_exception&) {
        CoreLogger().Error("Failed to init Card change communicator");
    }
}

void CardChangeCommunicatorImpl::Terminate()
{
    std::shared_ptr<CardChangeCommunicatorImpl> dropped;
    std::thread heartbeat;
    std::shared_ptr<HeartbeatControl> control;
    {
        std::lock_guard lock(g_instanceMutex);
        dropped.swap(g_instance);
        heartbeat.swap(g_heartbeatThread);
        control.swap(g_heartbeatControl);
    }
    dropped.reset();
    if (heartbeat.joinable()) {
        // The stop flag is set under the thread's mutex, so the wake-up is
        // never lost and release never waits out a heart-beat interval.
        {
            std::lock_guard lock(control->mutex);
            control->stop = true;
        }
        control->wake.notify_all();
        heartbeat.join();
    }
}

std::shared_ptr<CardChangeCommunicatorImpl> CardChangeCommunicatorImpl::GetInstance()
{
    std::lock_guard lock(g_instanceMutex);
    if (g_instance && (!g_heartbeatThread.joinable() || g_heartbeatControl->finished)) {
        if (g_heartbeatThread.joinable())
            g_heartbeatThread.join();
        g_heartbeatControl = std::make_shared<HeartbeatControl>();
        g_heartbeatThread = std::thread(HeartbeatLoop, g_heartbeatControl);
    }
    return g_instance;
}

void CardChangeCommunicatorImpl::Reinitialize()
{
    std::lock_guard lock(g_instanceMutex);
    if (g_instance && g_instance->IsValid())
        return;
    const bool recreate = g_instance != nullptr;
    try {
        g_instance = std::make_shared<CardChangeCommunicatorImpl>(recreate, g_instance.get());
    } catch (const bip::interprocess_exception&) {
        g_instance.reset();
        CoreLogger().Error("Failed to init Card change communicator");
    }
}

namespace {

class CardChangeDetectorImpl : public CardChangeDetector {
public:
    explicit CardChangeDetectorImpl(std::string counterName) : m_card(std::move(counterName))
    {
        m_communicator = CardChangeCommunicatorImpl::GetInstance();
        if (!m_communicator)
            throw CardChangeException("Card change communicator is not available");
        m_counter = m_communicator->GetChangeDetector(m_card);
        if (m_counter)
            m_seen = CardChangeCommunicatorImpl::Count(*m_counter);
        else
            Refresh();
    }

    ~CardChangeDetectorImpl() override
    {
        if (m_counter)
            m_communicator->ReleaseChangeDetector(*m_counter);
    }
    CardChangeDetectorImpl(const CardChangeDetectorImpl&) = delete;
    CardChangeDetectorImpl& operator=(const CardChangeDetectorImpl&) = delete;

    bool HasChanged() override
    {
        if (Refresh())
            return true;
        return CardChangeCommunicatorImpl::Count(*m_counter) != m_seen;
    }

    void Acknowledge() override
    {
        Refresh();
        m_seen = CardChangeCommunicatorImpl::Count(*m_counter);
    }

    std::uint32_t NotifyChange() override
    {
        Refresh();
        m_seen = CardChangeCommunicatorImpl::Increment(*m_counter);
        return m_seen;
    }

private:
    // Moves to a rebuilt channel when this one was invalidated; true then.
    bool Refresh()
    {
        if (m_counter && m_communicator->IsValid())
            return false;
        CardChangeCommunicatorImpl::Reinitialize();
        auto instance = CardChangeCommunicatorImpl::GetInstance();
        CardChangeCounter* counter = instance ? instance->GetChangeDetector(m_card) : nullptr;
        if (!counter)
            throw CardChangeException("Card change communicator is not available");
        if (m_counter)
            m_communicator->ReleaseChangeDetector(*m_counter);
        m_communicator = std::move(instance);
        m_counter = counter;
        m_seen = CardChangeCommunicatorImpl::Count(*m_counter);
        return true;
    }

    std::shared_ptr<CardChangeCommunicatorImpl> m_communicator;
    CardChangeCounter* m_counter = nullptr;
    std::uint32_t m_seen = 0;
    std::string m_card;
};

}  // namespace

std::unique_ptr<CardChangeDetector> CreateCardChangeDetector(const std::string& cardIdentifier)
{
    return std::make_unique<CardChangeDetectorImpl>(CardCounterName(cardIdentifier));
}

}  // namespace Sorvat::Core
