// The scanner's console control handler: Ctrl+C and Ctrl+Break cancel the running scan; close,
// log-off and shutdown are only logged. The entry publishes the running state just before it
// registers the handler and clears it just before it unregisters it.
// Thread-safe: the handler runs on the console's control thread while the main thread scans.
#pragma once

#include "win32/console.h"

// What the handler asks of the running application state.
class ScanCanceller {
 public:
  virtual ~ScanCanceller() = default;
  virtual void CancelScan() = 0;
};

namespace CtrlCHandler {

// Registered with SetConsoleCtrlHandler; TRUE for every event.
BOOL HandlerRoutine(DWORD ctrlType);

// The state a control event cancels; null while none runs. Clearing it returns once no handler
// still uses the state it replaces.
void Publish(ScanCanceller* state);
ScanCanceller* Published();

}  // namespace CtrlCHandler
