/*
 * Runs posted tasks on worker threads that are started only when needed. Post queues a task and
 * starts a thread only when no worker is waiting, so the pool grows to the most tasks queued or
 * running at once and does not shrink until Stop. Workers take tasks in queue order under one
 * mutex and run them outside it. Stop drops queued tasks and sends each worker one TerminateFn,
 * which ends its loop.
 */
#include "storecore/src/AsyncThreadPool.h"

namespace Sorvat::Core {

AsyncThreadPool::~AsyncThreadPool()
{
    Stop();
}

void AsyncThreadPool::Post(std::unique_ptr<FnToCall> task)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(task));
    // m_idle counts workers blocked in the wait. A thread just started has not counted itself yet,
    // so two quick Posts can each start one.
    if (m_idle == 0)
        m_workers.emplace_back([this] { WorkerLoop(); });
    m_cond.notify_one();
}

void AsyncThreadPool::Stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
        // One terminator per existing worker, straight into the queue: going
        // through Post would start new workers while old ones are busy.
        for (std::size_t i = 0; i < m_workers.size(); ++i)
            m_queue.push_back(std::make_unique<TerminateFn>());
        // Swapped out under the lock, but joined after it is released, because each worker needs
        // the mutex to take its terminator.
        workers.swap(m_workers);
        m_cond.notify_all();
    }
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        worker.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle = 0;
}

std::size_t AsyncThreadPool::WorkerCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workers.size();
}

void AsyncThreadPool::WorkerLoop()
{
    for (;;) {
        std::unique_ptr<FnToCall> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_idle;
            // Each worker counts itself idle only while it waits here. The task is owned by this
            // loop and destroyed after Call, at the end of each pass.
            m_cond.wait(lock, [this] { return !m_queue.empty(); });
            task = std::move(m_queue.front());
            m_queue.pop_front();
            --m_idle;
        }
        if (dynamic_cast<TerminateFn*>(task.get()))
            return;
        task->Call();
    }
}

AsyncThreadPool& TaskPool()
{
    // This is a function-local static, so its destructor runs at exit and calls Stop, joining any
    // workers still running.
    static AsyncThreadPool pool;
    return pool;
}

void StopTaskPool()
{
    TaskPool().Stop();
}

}  // namespace Sorvat::Core
