// A gaming-mode state file's text: any bytes give on, off or no state, never more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gaming_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<bool> state = tressick::ParseState(text);
  if (state && text != "on" && text != "on\n" && text != "off" && text != "off\n") __builtin_trap();
  return 0;
}
