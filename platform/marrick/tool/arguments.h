// The flyer tool's numbers as its command line gives them (the program and its fuzz target share
// them).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace flyer_tool {

inline std::optional<long> Number(const std::string& text, long min, long max) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace flyer_tool
