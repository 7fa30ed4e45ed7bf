// A host logger record for tests: every opened channel, every line written
// and every close is recorded; the levels a channel reports as enabled are
// set by the test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/LoggerInterface.h"

namespace JexTestHost {

// One write as the host received it: the channel name of the handle, the level fixed by the Write
// instantiation, and the text; the defaulted == lets a test compare whole vectors of lines.
struct Line {
    std::wstring channel;
    int level;
    std::wstring text;
    bool operator==(const Line&) const = default;
};

// Process-wide state shared by every function pointer that Record hands out; the recorded vectors
// are changed only under mutex.
struct Host {
    std::mutex mutex;
    std::vector<std::wstring> opened;
    std::vector<std::wstring> closed;
    std::vector<Line> lines;
    // For example, Reset(3) makes levels 1 to 3 report as enabled and levels 4 and 5 as disabled.
    int enabledUpTo = 5;  // levels 1..enabledUpTo report as enabled
    // When set, Open fails without recording the name or making a handle.
    bool refuseOpen = false;

    static Host& Instance()
    {
        static Host host;
        return host;
    }
    // Tests call this first, because Instance lives for the whole process and would otherwise
    // carry records over from earlier tests.
    void Reset(int upTo = 5)
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened.clear();
        closed.clear();
        lines.clear();
        enabledUpTo = upTo;
        refuseOpen = false;
    }
    // Returns a copy taken under the lock, so a test can inspect it while other threads keep
    // writing.
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

struct HandleData {
    std::wstring name;
};

// Each successful open allocates a HandleData that Close later deletes; the handle carries the
// channel name into every Write.
inline bool Open(const wchar_t* name, DuzERA2Lib::LoggerInterfaceHandleRef* handle)
{
    auto& h = Host::Instance();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.refuseOpen)
        return false;
    h.opened.push_back(name);
    *handle = new HandleData{name};
    return true;
}
// The name is recorded before the data is deleted; the handle must come from Open and be closed
// once.
inline void Close(DuzERA2Lib::LoggerInterfaceHandleRef handle)
{
    auto* d = static_cast<HandleData*>(handle);
    auto& h = Host::Instance();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.closed.push_back(d->name);
    }
    delete d;
}
template <int Level>
bool IsEnabled(DuzERA2Lib::LoggerInterfaceHandleRef)
{
    // The handle is ignored: the enabled levels are the same for every channel.
    return Level <= Host::Instance().enabledUpTo;
}
template <int Level>
void Write(DuzERA2Lib::LoggerInterfaceHandleRef handle, const wchar_t* text)
{
    auto* d = static_cast<HandleData*>(handle);
    auto& h = Host::Instance();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.lines.push_back({d->name, Level, text});
}

// Aggregate initialization fills the record's members in declaration order: open, close, the five
// enabled checks, then the five writers for levels 1 to 5.
inline DuzERA2Lib::LoggerInterfaceRecord Record()
{
    return {&Open,         &Close,    &IsEnabled<1>, &IsEnabled<2>, &IsEnabled<3>, &IsEnabled<4>,
            &IsEnabled<5>, &Write<1>, &Write<2>,     &Write<3>,     &Write<4>,     &Write<5>};
}

}  // namespace JexTestHost
