#pragma once
// Pieces of the call-trace library that its tests reach directly.

#include <ctime>
#include <string>

namespace jex_bt_internal {

// One elapsed time: "s.mmm", "m:s.mmm" or "h:m:s.mmm".
std::string FormatElapsed(long seconds, long microseconds);

// True when the format's conversions are all known and none writes through a
// pointer (%n); other formats are recorded as plain text.
bool FormatIsSafe(const char* format);

// Creates base, else base-01 ... base-98, exclusively with owner read/write.
// Returns the open descriptor and sets path, or -1.
int CreateExclusive(const std::string& base, std::string& path);

// Replaces the wall clock and the process CPU clock (nullptr restores the
// system's); set before jex_bt_init.
using ClockFn = int (*)(struct timespec*);
void SetClocksForTest(ClockFn wall, ClockFn cpu);

}  // namespace jex_bt_internal
