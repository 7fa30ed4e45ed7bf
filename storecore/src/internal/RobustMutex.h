// The channel's inter-process mutex, kept in its mapped files.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace Sorvat::Core {

// A process-shared mutex that is robust: when its holder dies the next locker
// takes it over, so a crashed process cannot block the channel for ever. The
// time-out still covers a holder that is alive but hung.
struct RobustMutex {
    pthread_mutex_t mutex;

    RobustMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }

    bool TimedLock(std::chrono::milliseconds timeout)
    {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        const long long ns = until.tv_nsec + static_cast<long long>(timeout.count() % 1000) * 1000000LL;
        until.tv_sec += static_cast<time_t>(timeout.count() / 1000 + ns / 1000000000LL);
        until.tv_nsec = static_cast<long>(ns % 1000000000LL);
        int rc = pthread_mutex_timedlock(&mutex, &until);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&mutex);
            rc = 0;
        }
        return rc == 0;
    }

    void Unlock() { pthread_mutex_unlock(&mutex); }
};

}  // namespace Sorvat::Core
