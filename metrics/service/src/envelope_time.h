// The times of the plug-in's envelopes: now in their format, and a spooled envelope with a new
// send time.
#pragma once

#include <string>

namespace dulvane {

// Now as "%04d-%02d-%02dT%02d:%02d:%02dZ" (UTC); empty when the conversion fails.
std::string CurrentUtcTimestamp();
// The envelope with "time"."send_timestamp" set to now, compact; empty (with the error line)
// when the text is no envelope.
std::string ChangeSendTimestamp(const std::string& envelope);

}  // namespace dulvane
