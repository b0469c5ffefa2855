// The rule-name list reading over arbitrary text: any text is read or refused, never crashes, and
// what is read writes back to a text that reads as the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rule_name_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::u16string> names;
  std::string error;
  if (!rule_name_list::Parse(text, names, error)) {
    if (!names.empty() || error.empty()) std::abort();
    return 0;
  }
  std::vector<std::u16string> again;
  if (!rule_name_list::Parse(rule_name_list::Serialize(names), again, error) || again != names)
    std::abort();
  return 0;
}
