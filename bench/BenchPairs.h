// A benchmark case runs the project's path and the bare OpenSSL path on the
// same input, one after the other in every iteration (their order
// alternating), and reports the thread CPU time of each and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace jexbench {

// The thread's CPU time in nanoseconds.
double ThreadCpuNs();

// Runs project() and bare() once per iteration; counters project_us,
// openssl_us and ratio (project / OpenSSL).
void RunPair(benchmark::State& state, const std::function<void()>& project, const std::function<void()>& bare);

}  // namespace jexbench
