// Fuzz target of the acceptance message: the first byte picks the message id (1 most of the time),
// the rest is the message's data; any shape gives a version or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "terms_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned id = data[0] < 0xF0 ? 1u : data[0] - 0xEFu;
  std::string error;
  const std::optional<std::string> version =
      nostrin::ReadAcceptance(id, size > 1 ? data + 1 : nullptr, size - 1, &error);
  if (version && version->empty()) std::abort();
  if (version && (id != 1 || size - 1 > nostrin::kMaxAcceptanceBytes)) std::abort();
  return 0;
}
