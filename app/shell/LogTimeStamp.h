// The local time stamp both log writers put in front of their lines.
#pragma once

struct LogTimeStamp {
    unsigned short year;
    unsigned short month;
    unsigned short day;
    unsigned short hour;
    unsigned short minute;
    unsigned short second;
    unsigned short milliseconds;
};

// The local time now, with milliseconds (as GetLocalTime gives it).
LogTimeStamp CurrentLogTime();

// Tests replace the clock to compare log lines byte for byte; null restores
// the system clock.
using LogTimeSource = LogTimeStamp (*)();
void SetLogTimeSource(LogTimeSource source);
