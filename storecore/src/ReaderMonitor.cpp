/*
 * Stops a background reader watcher. Stop raises the stop flag, cancels PC/SC waits on the context
 * and signals wake-up event 1 under the monitor's lock, then joins the thread. The destructor runs
 * Stop before dropping the card-state table.
 */
#include "storecore/src/ReaderMonitor.h"

#include <cstdlib>

namespace Sorvat::Core {

ReaderMonitor::ReaderMonitor(IWinSCard& pcsc) : m_pcsc(pcsc)
{
}

ReaderMonitor::~ReaderMonitor()
{
    Stop();
    m_cardStates.reset();
    if (m_thread.joinable())
        std::abort();  // a watcher that outlives its monitor would use freed state
}

void ReaderMonitor::StartWatcher(std::function<void(ReaderMonitor&)> body)
{
    m_threadFinished = false;
    m_thread = std::thread([this, body = std::move(body)] {
        body(*this);
        m_threadFinished = true;
    });
}

void ReaderMonitor::Stop()
{
    // Read before waking the thread, so a watcher that ends only because of this Stop still counts
    // as running and its context is released here; with no thread at all, nothing is released.
    const bool endedOnItsOwn = !m_thread.joinable() || m_threadFinished.load();
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_stopRequested = true;
            m_pcsc.Cancel(m_context);
            std::lock_guard<std::mutex> wake(m_wake1.mutex);
            m_wake1.cond.notify_one();
        }
        m_thread.join();
    }
    if (!endedOnItsOwn && m_context != 0)
        m_pcsc.ReleaseContext(m_context);
    m_context = 0;
}

}  // namespace Sorvat::Core
