// Fuzz target of the status events read back from the patch storage's stored text: any bytes
// parse or not, a parsed array's elements (or the one value) read as records or fail with a
// clear error, and a record that reads writes the same event again and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "trabo/status_record.h"

namespace {

void ReadOneStatus(const nlohmann::json& element) {
  norv::trabo::common::StatusRecord record;
  try {
    element.get_to(record);
  } catch (const nlohmann::json::exception&) {
    return;
  } catch (const std::runtime_error&) {  // a rejected element, a bad GUID text
    return;
  }
  const std::string text = norv::trabo::common::toEventText(record);
  const auto again = nlohmann::json::parse(text).get<norv::trabo::common::StatusRecord>();
  if (!(again == record) || norv::trabo::common::toEventText(again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  if (json.is_array()) {
    for (const auto& element : json) ReadOneStatus(element);
  } else {
    ReadOneStatus(json);
  }
  return 0;
}
