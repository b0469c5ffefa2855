// The parameters of the "scan" and "fixinf" tasks, as a launch's text carries them: any text gives
// a request or a ParamError, never a crash or an uncaught exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands.h"
#include "scan_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json parameters;
  try {
    parameters = kavo::commands::ParseText(text);
  } catch (const kavo::commands::CommandError&) {
    return 0;
  }
  try {
    (void)kavo::scan::ParseScanParameters(parameters);
  } catch (const kavo::scan::ParamError&) {
  }
  try {
    (void)kavo::scan::ParseFixParameters(parameters);
  } catch (const kavo::scan::ParamError&) {
  }
  return 0;
}
