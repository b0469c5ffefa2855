// The quarantine tasks' texts. The input is read as a launch command, bounded as the engine bounds
// it, with its "par" as the task's parameters: any text gives a request or a ParamsError, never a
// crash or an uncaught exception. The same bytes, as a file name, are written as a JSON string
// that must read back as valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "quarantine_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace kavo::quarantine;

  std::string written;
  AppendJsonString(&written, text);
  nlohmann::json back = nlohmann::json::parse(written, nullptr, false);
  if (!back.is_string()) __builtin_trap();

  nlohmann::json command;
  try {
    command = kavo::commands::ParseText(text);
  } catch (const kavo::commands::CommandError&) {
    return 0;
  }
  nlohmann::json parameters;
  if (command.is_object() && command.contains("par")) parameters = command["par"];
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
