/*
 * Supplies log time stamps from the system clock in local time, unless a replacement source is
 * stored, which is then called instead.
 */
#include "app/shell/LogTimeStamp.h"

#include <atomic>
#include <ctime>

namespace {

// Atomic so a source set on one thread is read whole by log writers on another; null means the
// system clock.
std::atomic<LogTimeSource> g_source{nullptr};

LogTimeStamp SystemLogTime()
{
    // GetLocalTime: local wall-clock time with milliseconds.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    LogTimeStamp stamp{};
    stamp.year = static_cast<unsigned short>(local.tm_year + 1900);
    stamp.month = static_cast<unsigned short>(local.tm_mon + 1);
    stamp.day = static_cast<unsigned short>(local.tm_mday);
    stamp.hour = static_cast<unsigned short>(local.tm_hour);
    stamp.minute = static_cast<unsigned short>(local.tm_min);
    stamp.second = static_cast<unsigned short>(local.tm_sec);
    // Nanoseconds are truncated to whole milliseconds: 999,999,999 ns gives 999.
    stamp.milliseconds = static_cast<unsigned short>(now.tv_nsec / 1000000);
    return stamp;
}

}  // namespace

LogTimeStamp CurrentLogTime()
{
    const LogTimeSource source = g_source.load();
    return source ? source() : SystemLogTime();
}

void SetLogTimeSource(LogTimeSource source)
{
    g_source.store(source);
}
