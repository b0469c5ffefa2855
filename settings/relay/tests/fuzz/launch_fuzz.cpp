// Fuzz target of how the admin relay is launched: its launch code's text (the relay's standard
// input, which its launcher writes) and its command line. The bytes up to the first newline are
// the code's text, the rest the command line's UTF-16 units. A code text that reads back must be
// its bytes' text again, and the command line parses or is refused, never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolkit/option_parser.h"
#include "wardel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  size_t textSize = end != nullptr ? static_cast<size_t>(end - data) : size;
  std::string codeText(reinterpret_cast<const char*>(data), textSize);
  std::array<uint8_t, zendra::kLaunchCodeSize> code{};
  if (wardel::ReadCodeText(codeText, &code)) {
    std::string lower = codeText;
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (wardel::CodeText(code) != lower) std::abort();
  }
  std::u16string line;
  for (size_t i = textSize + 1; i + 1 < size; i += 2)
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  // The relay parses its command line once, into the process's fresh parser.
  NorvOptionParser::Instance().Reset();
  wardel::Wardel relay;
  relay.ParseCommandLine(line.c_str(), codeText);
  return 0;
}
