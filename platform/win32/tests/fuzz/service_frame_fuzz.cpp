// Fuzz target of the service manager's protocol frames, which any local process may send to the
// manager's socket and the manager sends to every service: the body splits into whole fields or
// is refused, and the numbers and names in the fields read as the manager and the dispatcher
// read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "service_protocol.h"
#include "win32/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<win32::scm::detail::Fields> fields = win32::scm::detail::ParseFrameBody(body);
  if (!fields) return 0;
  if (fields->size() > win32::scm::detail::kMaxFields) std::abort();
  size_t total = 0;
  for (const std::string& field : *fields) {
    total += 4 + field.size();
    if (auto number = win32::scm::detail::ParseDword(field)) {
      if (win32::scm::detail::Num(*number).size() > field.size()) std::abort();
    }
    win32::scm::detail::ValidServiceName(win32::Utf8ToUtf16(field));
  }
  if (total != body.size()) std::abort();
  return 0;
}
