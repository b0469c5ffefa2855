#include "gpo_monitor.h"

namespace GpoMonitor {

bool firewallChangesAllowed() { return true; }

}  // namespace GpoMonitor
