// The store's controller-type text as the system converter describes it to the engine: any text
// gives valid JSON with one controller per comma and one more, never a crash or an uncaught
// exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "isolation_controllers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string described = settingssync::IsolationControllersJson(text);
  nlohmann::json value = nlohmann::json::parse(described, nullptr, false);
  if (value.is_discarded() || !value.is_array() || value.size() != 1) std::abort();
  size_t commas = 0;
  for (char c : text) commas += c == ',' ? 1 : 0;
  if (value[0]["controllers"].size() != commas + 1) std::abort();
  return 0;
}
