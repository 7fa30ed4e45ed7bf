/*
 * Process-wide clock: std::time seconds, or the value Freeze set.
 */
#include "log/JexClock.h"

#include <atomic>
#include <ctime>

namespace jex::Clock {

namespace {
std::atomic<bool> g_frozen{false};
std::atomic<std::int64_t> g_frozenAt{0};
}  // namespace

std::int64_t Now()
{
    if (g_frozen.load())
        return g_frozenAt.load();
    return static_cast<std::int64_t>(std::time(nullptr));
}

void Freeze(std::int64_t t)
{
    // The value is stored before the flag, so a reader that sees the flag set also sees the new
    // value.
    g_frozenAt.store(t);
    g_frozen.store(true);
}

void Unfreeze()
{
    g_frozen.store(false);
}

}  // namespace jex::Clock
