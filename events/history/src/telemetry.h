// Usage reports of the event history: the view shown, the clear-all click and application actions,
// handed to the data pipeline's client (Ostrel_32, bound through the delay-load map on first use).
// Each module that links this keeps its own loaded flag. Not thread-safe: call from one thread
// (the user-interface thread in the plug-in, the main thread in the clearing tool).
#pragma once

#include <string>

namespace Telemetry {

// True once the client is loaded; a failed load is logged and tried again on the next call.
bool Initialize();
void TrackShow();
void TrackClickClearAll();
void TrackApplicationAction(const std::u16string& actionId);

}  // namespace Telemetry
