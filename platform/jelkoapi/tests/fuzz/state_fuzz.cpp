// The agent's state document, read back from its file: any bytes give a state or an exception,
// and a state parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "state.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    jelko::State state = jelko::Parse(text);
    std::string again = jelko::Serialize(state);
    if (jelko::Serialize(jelko::Parse(again)) != again) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
