#include "platform/win_lognotice.h"

#include <mutex>

namespace win {
namespace {

struct NoticeState {
    std::mutex mutex;
    std::string line;
    std::function<void(const std::string&)> announcer;
};

NoticeState& State()
{
    // Never destroyed: logs may still report while static objects go away.
    static NoticeState* state = new NoticeState;
    return *state;
}

}  // namespace

void ReportNoLog(const std::string& path, const std::string& reason)
{
    NoticeState& s = State();
    std::function<void(const std::string&)> announcer;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.line.empty())
            return;
        s.line = "No log is written to '" + path + "': " + reason;
        line = s.line;
        announcer = s.announcer;
    }
    if (announcer)
        announcer(line);
}

std::string NoLogNotice()
{
    NoticeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.line;
}

void SetNoLogAnnouncer(std::function<void(const std::string& line)> announcer)
{
    NoticeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.announcer = std::move(announcer);
}

void ResetNoLogNotice()
{
    NoticeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.line.clear();
}

}  // namespace win
