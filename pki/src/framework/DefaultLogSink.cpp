/*
 * Implements the twelve LoggerInterfaceRecord callbacks over one process-wide state guarded by one
 * mutex. Open makes a Channel that copies the current path and level, records it in the live set
 * and hands it out as the handle; Close removes and deletes it. The enabled checks and writers act
 * only for handles found in that set. Each write opens the file for append, adds the notice line
 * once per file path, writes the formatted line and closes the file. SetFileAndLevel affects only
 * channels opened after the call.
 */
#include "pki/src/framework/DefaultLogSink.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/win_codepage.h"
#include "platform/win_error.h"
#include "platform/win_file.h"
#include "platform/win_lognotice.h"

namespace DuzERA2Lib::DefaultLogSink {
namespace {

// A channel's level and path are copied when it opens and never change afterwards.
struct Channel {
    int level;
    std::string path;
};

struct SinkState {
    std::mutex mutex;
    int level = 0;
    std::string path;
    // Every handle given out and not yet closed; any other pointer passed in is ignored.
    std::unordered_set<const Channel*> live;
    bool noticeWritten = false;  // why another log is missing, once
};

SinkState& State()
{
    // Never destroyed: the library closes its channel handle while static
    // objects are being destroyed at program end, and that Close lands here.
    static SinkState* state = new SinkState;
    return *state;
}

// Any level that matches none of the four named constants prints as DEBUG.
const char* LevelName(int level)
{
    switch (level) {
    case LOGGER_LEVEL_FATAL:
        return "FATAL";
    case LOGGER_LEVEL_ERROR:
        return "ERROR";
    case LOGGER_LEVEL_WARN:
        return "WARN";
    case LOGGER_LEVEL_INFO:
        return "INFO";
    default:
        return "DEBUG";
    }
}

// The channel behind a handle, or null for one this sink did not make; the
// caller holds the mutex.
const Channel* Live(LoggerInterfaceHandleRef handle)
{
    auto* channel = static_cast<const Channel*>(handle);
    // The handle is looked up in the live set before it is used, so a closed or foreign handle is
    // never dereferenced.
    return channel && State().live.count(channel) ? channel : nullptr;
}

// The name is ignored. A nothrow allocation makes an out-of-memory condition return false instead
// of throwing through the callback.
bool Open(const wchar_t* /*name*/, LoggerInterfaceHandleRef* handle)
{
    if (!handle)
        return false;
    SinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* channel = new (std::nothrow) Channel{s.level, s.path};
    if (!channel)
        return false;
    s.live.insert(channel);
    *handle = channel;
    return true;
}

// Unknown or already closed handles do nothing, so a second Close on the same handle is harmless.
void Close(LoggerInterfaceHandleRef handle)
{
    SinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const Channel* channel = Live(handle)) {
        s.live.erase(channel);
        delete channel;
    }
}

// Enabled when the channel level is at least Level; a channel at level 3 enables Fatal, Error and
// Warn (1..3) but not Info or Debug.
template <int Level>
bool IsEnabled(LoggerInterfaceHandleRef handle)
{
    SinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Channel* channel = Live(handle);
    return channel && channel->level >= Level;
}

// Loops because write may take only part of the buffer; an error or a zero-byte write ends the
// loop and drops the rest of the line.
void WriteLine(int fd, const std::string& line)
{
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

template <int Level>
void Write(LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    // Keeps the caller's last-error value unchanged across the file calls below.
    win::LastErrorKeeper keep;
    SinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Channel* channel = Live(handle);
    // A channel with an empty path accepts the call but writes nothing.
    if (!channel || channel->level < Level || channel->path.empty())
        return;
    const std::string line = FormatLine(Level, text);
    // Opened for each line: never through a symbolic link, never blocking on
    // a FIFO, only our own regular file, owner-only.
    std::string why;
    int fd = win::OpenLogFileForAppend(channel->path, why);
    if (fd < 0) {
        win::ReportNoLog(channel->path, why);
        return;
    }
    // The notice goes in once, before the first line written to this path.
    if (!s.noticeWritten) {
        s.noticeWritten = true;
        const std::string notice = win::NoLogNotice();
        if (!notice.empty())
            WriteLine(fd, FormatLine(LOGGER_LEVEL_WARN, win::Utf8ToWide(notice).c_str()));
    }
    WriteLine(fd, line);
    ::close(fd);
}

}  // namespace

// The level name is left-justified in five characters, so "WARN" becomes "WARN ". Milliseconds are
// the microseconds divided by 1000. A null text gives just the prefix and the newline.
std::string FormatLine(int level, const wchar_t* text, bool withTime)
{
    std::string line;
    if (withTime) {
        struct timeval tv { };
        gettimeofday(&tv, nullptr);
        std::tm tm{};
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "<%04d-%02d-%02d %02d:%02d:%02d.%03d> ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
        line = stamp;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%-5s", LevelName(level));
    line += name;
    line += " DUZERA2 - ";
    if (text)
        line += win::WideToUtf8(text);
    line += '\n';
    return line;
}

// The record is zeroed first, so every field not set below is null. Levels 1 to 5 map to Fatal
// through Debug.
void InitOps(LoggerInterfaceRecord* ops)
{
    if (!ops)
        return;
    *ops = LoggerInterfaceRecord{};
    ops->Open = &Open;
    ops->Close = &Close;
    ops->IsFatalEnabled = &IsEnabled<1>;
    ops->IsErrorEnabled = &IsEnabled<2>;
    ops->IsWarnEnabled = &IsEnabled<3>;
    ops->IsInfoEnabled = &IsEnabled<4>;
    ops->IsDebugEnabled = &IsEnabled<5>;
    ops->WriteFatal = &Write<1>;
    ops->WriteError = &Write<2>;
    ops->WriteWarn = &Write<3>;
    ops->WriteInfo = &Write<4>;
    ops->WriteDebug = &Write<5>;
}

void SetFileAndLevel(const std::string& path, int level)
{
    SinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Resetting the flag lets a new path receive the notice again; keeping the same path keeps it
    // off.
    if (s.path != path)
        s.noticeWritten = false;  // a new file starts with the notice
    s.path = path;
    s.level = level;
}

}  // namespace DuzERA2Lib::DefaultLogSink
