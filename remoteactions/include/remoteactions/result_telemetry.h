// Status messages of remote actions to the data pipeline: {"command.status": {"command",
// "instruction", "status", "taskstatus"}} sent as the telemetry "status", version
// "obrik-status-message-v1", through Ostrel_32. Nothing is retried; a failure is only logged.
// Thread-safe: called on the plug-in's scheduler thread and on worker threads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace remoteactions {

// The message's JSON document (members in name order when serialised).
nlohmann::json CommandStatusDocument(int64_t commandId, const std::u16string& instruction,
                                     const std::u16string& status,
                                     const std::u16string& taskStatus);

// Builds the message and sends it; false when the metrics service did not take it (not up yet,
// say), which a later attempt may mend.
bool buildCommandStatus(int64_t commandId, const std::u16string& instruction,
                        const std::u16string& status, const std::u16string& taskStatus);

}  // namespace remoteactions
