// What tells a repeat of an alert from another alert: an alert's sender offers it again when the
// answer to its send was lost (a kill of the service's host between taking it and answering), and
// the alert's message has no member of its own to tell a repeat by. The sender's account, the
// telemetry name "alert", its content format and its details text, which holds the alert's
// clientDate in milliseconds, identify it. Thread-safe (no state).
#pragma once

#include <string>

namespace dulvane {

// The SHA-256 digest (32 bytes) of a telemetry message that is an alert whose details name its
// clientDate; empty for every other message, which is never taken for a repeat.
std::string AlertRepeatDigest(const std::string& sid, const std::string& name,
                              const std::string& version, const std::string& details);

}  // namespace dulvane
