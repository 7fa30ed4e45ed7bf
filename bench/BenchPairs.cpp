#include "bench/BenchPairs.h"

#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#endif

namespace jexbench {

double ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void RunPair(benchmark::State& state, const std::function<void()>& project, const std::function<void()>& bare)
{
    // One untimed run of each path first: one-time start-up (configuration,
    // method tables) belongs to neither. Under callgrind the counts start here.
    project();
    bare();
    CALLGRIND_ZERO_STATS;
    double projectNs = 0;
    double bareNs = 0;
    bool projectFirst = true;
    for (auto _ : state) {
        // Alternating order: neither path always finds the caches warmed by
        // the other.
        for (int half = 0; half < 2; ++half) {
            const bool runProject = (half == 0) == projectFirst;
            const double start = ThreadCpuNs();
            if (runProject)
                project();
            else
                bare();
            (runProject ? projectNs : bareNs) += ThreadCpuNs() - start;
        }
        projectFirst = !projectFirst;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bareNs > 0) {
        state.counters["project_us"] = projectNs / n / 1000.0;
        state.counters["openssl_us"] = bareNs / n / 1000.0;
        state.counters["ratio"] = projectNs / bareNs;
    }
}

}  // namespace jexbench
