// The quarantine tasks' parameters: any launch text gives a request or a ParamsError, never a
// crash or an uncaught exception. The text is read as the launch command; its "par" as the task's
// parameters.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "quarantine_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  nlohmann::json command =
      nlohmann::json::parse(reinterpret_cast<const char*>(data),
                            reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (command.is_discarded()) return 0;
  nlohmann::json parameters;
  if (command.is_object() && command.contains("par")) parameters = command["par"];
  using namespace kavo::quarantine;
  try {
    ToolRequest request = ReadToolRequest(command, parameters);
    if (request.action == ToolRequest::Action::kDelete && request.qrid < 1) __builtin_trap();
  } catch (const ParamsError&) {
  }
  try {
    RestoreRequest request = ReadRestoreRequest(parameters);
    if (request.qrid < 1) __builtin_trap();
    if (request.restfile && !IsAcceptablePath(*request.restfile)) __builtin_trap();
  } catch (const ParamsError&) {
  }
  return 0;
}
