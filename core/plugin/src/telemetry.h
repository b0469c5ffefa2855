// Telemetry of the client core: every product upgrade's outcome as the application action
// "halvrin.product.update" through the data-pipeline library, which hands it to the metrics
// service. Threads: called on the plug-in's scheduler thread; Initialize is thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace corlith {

class Telemetry {
 public:
  // Loads the data-pipeline library on the first call (logged when that fails); later calls give
  // the same outcome without trying again.
  static bool Initialize();
  // Sends the versions and, for a non-zero result code, an error record with the code's reason
  // and the message (cut to 4096 characters); false when the library is missing or the action
  // was not handed over.
  static bool TrackProductUpdate(const std::string& installedVersion, uint32_t resultCode,
                                 const std::string& targetVersion,
                                 const std::u16string& errorMessage);
  // The error reason of a result code; empty for 0.
  static const char16_t* ReasonOf(uint32_t resultCode);
};

}  // namespace corlith
