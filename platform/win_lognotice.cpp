/*
 * Keeps two once-only notices in process-wide state under one mutex: why no log is written, and
 * why a folder of the root is refused. The first report for each slot is stored and handed to the
 * announcer the program installed. Later reports for a filled slot are dropped until
 * ResetNoLogNotice clears both slots.
 */
#include "platform/win_lognotice.h"

#include <mutex>

namespace win {
namespace {

struct NoticeState {
    std::mutex mutex;
    std::string line;
    std::string folderLine;
    std::function<void(const std::string&)> announcer;
};

NoticeState& State()
{
    // Never destroyed: logs may still report while static objects go away.
    static NoticeState* state = new NoticeState;
    return *state;
}

// Keeps the first line in `slot` and announces it (outside the lock, so the
// announcer may log).
void ReportOnce(std::string NoticeState::*slot, std::string text)
{
    NoticeState& s = State();
    std::function<void(const std::string&)> announcer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The slot's text is the only record that a report happened. It is tested and set under
        // one lock, so two reporters racing each other announce only once.
        if (!(s.*slot).empty())
            return;
        s.*slot = text;
        // The announcer is copied while the lock is held, so a concurrent SetNoLogAnnouncer cannot
        // swap it in the middle of the call.
        announcer = s.announcer;
    }
    if (announcer)
        announcer(text);
}

// Returns a copy taken under the lock; it is empty while nothing was reported for that slot.
std::string Recorded(std::string NoticeState::*slot)
{
    NoticeState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.*slot;
}

}  // namespace

void ReportNoLog(const std::string& path, const std::string& reason)
{
    ReportOnce(&NoticeState::line, "No log is written to '" + path + "': " + reason);
}

void ReportRefusedFolder(const std::string& path, const std::string& reason)
{
    ReportOnce(&NoticeState::folderLine, "The folder '" + path + "' is not used: " + reason);
}

std::string RefusedFolderNotice()
{
    return Recorded(&NoticeState::folderLine);
}

std::string NoLogNotice()
{
    return Recorded(&NoticeState::line);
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
    s.folderLine.clear();
}

}  // namespace win
