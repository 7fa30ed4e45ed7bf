// The event loop of the program's window tests, pumped until a condition
// holds, and a file read whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <wx/evtloop.h>
#include <wx/timer.h>

namespace programtest {

// A generous bound against a hang; never a speed check.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Runs the event loop until `done` holds (checked every 20 ms) or the
// patience ends; whether it held.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    wxGUIEventLoop loop;
    bool ok = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (done()) {
            ok = true;
            loop.Exit();
        } else if (std::chrono::steady_clock::now() > deadline) {
            loop.Exit();
        }
    });
    timer.Start(20);
    if (done())
        return true;
    loop.Run();
    timer.Stop();
    return ok;
}

inline std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace programtest
