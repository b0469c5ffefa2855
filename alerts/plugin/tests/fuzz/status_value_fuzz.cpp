// Fuzz target of the values the status monitor reads from the settings store and sends upstream:
// the first byte picks the value, the rest is its text (UTF-8, as the store hands it over in
// UTF-16). The list of settings to upstream, an object or array setting, a time given as text and
// one given as a number read or fall back without a crash, and a status built of them serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "norv/string.h"
#include "status_monitoring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string text = NorvString::Utf8ToWide(narrow);
  nlohmann::json status = nlohmann::json::object();
  switch (data[0] % 4) {
    case 0:
      for (const std::u16string& name : StatusMonitoring::namesToUpstream(text)) {
        if (name.empty()) std::abort();
        status[NorvString::WideToUtf8(name)] = 1;
      }
      break;
    case 1: {
      std::string error;
      if (std::optional<nlohmann::json> value = StatusMonitoring::structuredValue(text, &error))
        status["value"] = std::move(*value);
      break;
    }
    case 2:
      status["changed"] =
          NorvString::WideToUtf8(StatusMonitoring::timeText(StatusMonitoring::secondsOfText(text)));
      break;
    default: {
      int64_t seconds = 0;
      std::memcpy(&seconds, data + 1, size - 1 < sizeof seconds ? size - 1 : sizeof seconds);
      status["updated"] = NorvString::WideToUtf8(StatusMonitoring::timeText(seconds));
      break;
    }
  }
  status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
