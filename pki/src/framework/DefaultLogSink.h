// The sink behind the default logger: a LoggerInterfaceRecord whose channels
// append UTF-8 lines "<YYYY-MM-DD hh:mm:ss.mmm> LEVEL DuzERA2 - text" to one
// owner-only file. The library keeps its own sink rather than the
// application's, so it needs nothing from the program that loads it.
#pragma once

#include <string>

#include "log/LoggerInterface.h"

namespace DuzERA2Lib::DefaultLogSink {

// Fills the twelve functions (null: nothing).
void InitOps(LoggerInterfaceRecord* ops);
// File (UTF-8 path) and level 0..5 for channels opened from now on.
void SetFileAndLevel(const std::string& path, int level);
// One finished line as the sink writes it (without the time stamp part when
// `withTime` is false); used by the writer and by tests.
std::string FormatLine(int level, const wchar_t* text, bool withTime = true);

}  // namespace DuzERA2Lib::DefaultLogSink
