// What a background watcher of reader and card state needs, and how to stop
// it. The core builds the monitor at start-up and destroys it at release;
// the watcher itself is not started in this system.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storecore/src/WinSCard.h"

namespace Sorvat::Core {

class ReaderMonitor {
public:
    struct Subscription {
        std::string reader;
        std::function<void()> onInserted;
        std::function<void()> onRemoved;
    };
    struct ReaderEntry {
        std::string name;
        std::uint32_t value1 = 0;
        std::uint32_t value2 = 0;
    };
    struct WakeEvent {
        std::mutex mutex;
        std::condition_variable cond;
    };
    struct CardStateTable {
        std::vector<std::vector<std::uint32_t>> perReader;
        std::vector<std::uint32_t> fixed;
        std::vector<std::uint32_t> values;
        std::map<std::string, std::uint32_t> byName;
    };

    // pcsc: the PC/SC implementation (the process-wide one by default).
    explicit ReaderMonitor(IWinSCard& pcsc = GetWinSCard());
    // Stops; a watcher still joinable after that ends the process.
    ~ReaderMonitor();
    ReaderMonitor(const ReaderMonitor&) = delete;
    ReaderMonitor& operator=(const ReaderMonitor&) = delete;

    // Wakes and joins the watcher (Cancel on the context and wake-up event 1),
    // releases the context unless the watcher ended on its own (it releases
    // it itself then); the context is 0 afterwards. Never from the watcher.
    void Stop();

    SCARDCONTEXT GetContext() const { return m_context; }
    bool StopRequested() const { return m_stopRequested.load(); }

protected:
    // For a watcher: the context it waits on, its thread, and its end mark
    // (the thread's exit code is no longer STILL_ACTIVE on Windows).
    void SetContext(SCARDCONTEXT context) { m_context = context; }
    void StartWatcher(std::function<void(ReaderMonitor&)> body);
    WakeEvent& WakeUp1() { return m_wake1; }
    bool WatcherFinished() const { return m_threadFinished.load(); }

private:
    IWinSCard& m_pcsc;
    std::list<Subscription> m_subscriptions;
    std::list<ReaderEntry> m_readers;
    std::recursive_mutex m_mutex;
    WakeEvent m_wake1;
    WakeEvent m_wake2;
    std::atomic<bool> m_stopRequested{false};
    SCARDCONTEXT m_context = 0;
    std::thread m_thread;
    std::atomic<bool> m_threadFinished{false};
    std::uint32_t m_value1 = 1;
    std::uint32_t m_value2 = 0;
    std::unique_ptr<CardStateTable> m_cardStates;
};

}  // namespace Sorvat::Core
