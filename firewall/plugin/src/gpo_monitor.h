// GpoMonitor: whether group policy lets the product's firewall settings take effect. This build
// reads no policy and always allows them. Free functions; any thread.
#pragma once

namespace GpoMonitor {

bool firewallChangesAllowed();

}  // namespace GpoMonitor
