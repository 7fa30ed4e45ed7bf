#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "storecore/src/AsyncThreadPool.h"

using Sorvat::Core::AsyncThreadPool;

namespace {

struct Counters {
    std::atomic<int> called{0};
    std::atomic<int> destroyed{0};
};

// A gate the test opens; tasks block on it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    int waiting = 0;
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        cond.notify_all();
        cond.wait(lock, [this] { return open; });
    }
    void WaitForWaiting(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return waiting >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
};

class Task : public AsyncThreadPool::FnToCall {
public:
    Task(Counters& c, Gate* gate) : m_c(c), m_gate(gate) { }
    ~Task() override { ++m_c.destroyed; }
    void Call() override
    {
        ++m_c.called;
        if (m_gate)
            m_gate->Wait();
    }

private:
    Counters& m_c;
    Gate* m_gate;
};

TEST(TaskPoolTest, StopOnAnUnusedPoolReturnsAtOnce)
{
    AsyncThreadPool pool;
    pool.Stop();
    EXPECT_EQ(pool.WorkerCount(), 0u);
    Sorvat::Core::StopTaskPool();
}

TEST(TaskPoolTest, TenBlockedTasksStartTenWorkersAndStopJoinsThem)
{
    Counters c;
    Gate gate;
    AsyncThreadPool pool;
    for (int i = 0; i < 10; ++i) {
        pool.Post(std::make_unique<Task>(c, &gate));
        gate.WaitForWaiting(i + 1);  // every worker is busy before the next post
    }
    EXPECT_EQ(pool.WorkerCount(), 10u);
    gate.Open();
    pool.Stop();
    EXPECT_EQ(c.called, 10);
    EXPECT_EQ(c.destroyed, 10);
    EXPECT_EQ(pool.WorkerCount(), 0u);
}

// Tasks still queued at Stop are destroyed unrun; every task is destroyed
// exactly once, and Stop does not wait for workers it never told to end.
TEST(TaskPoolTest, StopWithBusyWorkersDestroysEveryTaskOnce)
{
    Counters c;
    Gate gate;
    AsyncThreadPool pool;
    pool.Post(std::make_unique<Task>(c, &gate));
    gate.WaitForWaiting(1);
    // Busy worker: these wait in the queue (a second worker may take one).
    pool.Post(std::make_unique<Task>(c, &gate));
    gate.WaitForWaiting(2);
    for (int i = 0; i < 5; ++i)
        pool.Post(std::make_unique<Task>(c, nullptr));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    pool.Stop();
    opener.join();
    EXPECT_EQ(c.destroyed, 2 + 5);
    EXPECT_GE(c.called, 2);
    EXPECT_LE(c.called, 7);
}

}  // namespace
