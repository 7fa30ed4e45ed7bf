// Events of the layer that belong in the program's log: a damaged store
// rebuilt from its files, a planted file or folder refused. The layer sits
// below every logger, so the host hands it a sink; without one the lines are
// dropped (libraries never write to the terminal).
#pragma once

#include <functional>
#include <string>

namespace win {

// Hands one line (English, without a line end) to the sink. Leaves the last
// error unchanged.
void LogLayerEvent(const std::string& line);
// The same line is passed on only the first time in this process.
void LogLayerEventOnce(const std::string& line);
// Where the lines go; null drops them. The sink is called while the layer
// may hold its own locks: it must not call back into the layer's stores.
void SetLayerLogSink(std::function<void(const std::string& line)> sink);

}  // namespace win
