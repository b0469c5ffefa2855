// The sessions a host may be asked to serve in: what the host-control library and the
// host-manager plug-in send their start and stop requests to.
#pragma once

#include <cstdint>
#include <vector>

namespace garrow {

// Every Active or Disconnected session, session 0 included; none when they cannot be listed.
std::vector<uint32_t> GetUserSessions();

}  // namespace garrow
