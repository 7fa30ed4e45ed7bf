#include "platform/win_layerlog.h"

#include <mutex>
#include <set>

#include "platform/win_error.h"

namespace win {
namespace {

struct LayerLogState {
    std::mutex mutex;
    std::function<void(const std::string&)> sink;
    std::set<std::string> said;
};

LayerLogState& State()
{
    // Never destroyed: stores may still report while static objects go away.
    static LayerLogState* state = new LayerLogState;
    return *state;
}

void Pass(const std::string& line, bool once)
{
    LastErrorKeeper keep;
    LayerLogState& s = State();
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (once && !s.said.insert(line).second)
            return;
        sink = s.sink;
    }
    // Called without the lock: a sink may log through code that reports here.
    if (sink)
        sink(line);
}

}  // namespace

void LogLayerEvent(const std::string& line)
{
    Pass(line, false);
}

void LogLayerEventOnce(const std::string& line)
{
    Pass(line, true);
}

void SetLayerLogSink(std::function<void(const std::string& line)> sink)
{
    LayerLogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace win
