// The one place the libraries read "now" from, so tests can freeze time.
#pragma once

#include <cstdint>

namespace jex::Clock {

// Seconds since 1970-01-01 UTC: the system time, or the frozen time.
std::int64_t Now();
// From now on Now() answers t, until Unfreeze.
void Freeze(std::int64_t t);
void Unfreeze();

}  // namespace jex::Clock
