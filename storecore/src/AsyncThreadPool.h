// The store core's task pool: small tasks on worker threads made on demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorvat::Core {

class AsyncThreadPool {
public:
    class FnToCall {
    public:
        virtual ~FnToCall() = default;
        virtual void Call() = 0;
    };
    // Tells a worker to end; calling it does nothing.
    class TerminateFn : public FnToCall {
    public:
        void Call() override { }
    };

    AsyncThreadPool() = default;
    ~AsyncThreadPool();
    AsyncThreadPool(const AsyncThreadPool&) = delete;
    AsyncThreadPool& operator=(const AsyncThreadPool&) = delete;

    // Queues the task (the pool owns it); starts a worker when none is idle.
    void Post(std::unique_ptr<FnToCall> task);
    // Destroys queued tasks unrun, ends and joins every worker. Must not be
    // called from a worker (std::system_error: resource deadlock).
    void Stop();

    std::size_t WorkerCount() const;

private:
    void WorkerLoop();

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::thread> m_workers;
    std::uint32_t m_idle = 0;
    std::deque<std::unique_ptr<FnToCall>> m_queue;
};

// The process-wide pool.
AsyncThreadPool& TaskPool();
// Stop on the process-wide pool.
void StopTaskPool();

}  // namespace Sorvat::Core
