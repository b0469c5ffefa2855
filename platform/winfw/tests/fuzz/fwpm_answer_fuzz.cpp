// The firewall service's answers as the filtering engine's session calls read them: any bytes give
// a result, never an exception or a conversion out of range.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "fwpm_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  json answer = json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  (void)winfw::answers::Succeeded(answer);
  std::vector<winfw::answers::FilterChange> changes;
  (void)winfw::answers::FilterChanges(answer, &changes);
  // A filter's record, as the get call reads its value.
  if (answer.is_object() && answer.contains("value")) {
    const json& value = answer["value"];
    (void)winfw::answers::Text(value, "name").size();
    (void)winfw::answers::Number(value, "id", UINT64_MAX);
    (void)winfw::answers::Number(value, "change", UINT32_MAX);
  }
  return 0;
}
