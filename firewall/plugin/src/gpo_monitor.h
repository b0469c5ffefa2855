// GpoMonitor: whether group policy lets the product's firewall settings take effect, read from
// the Windows Firewall's policy values each time it is asked (a missing value, or one of another
// type, counts as on). Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <string>

class Win32Registry;

namespace GpoMonitor {

// True unless group policy switches the Windows Firewall off for domain networks or for the
// other networks.
bool firewallChangesAllowed();
// One DWORD of HKLM; false (logged) when it cannot be read, and then value keeps what it held.
bool regReadDword(Win32Registry& registry, const std::u16string& key, const std::u16string& name,
                  uint32_t& value);
// Whether the policy defines the public or the private profile.
bool hasPublicPrivateProfiles(Win32Registry& registry);

}  // namespace GpoMonitor
