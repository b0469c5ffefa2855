// The wts tool's session ids as its command line gives them (the program and its fuzz target
// share them).
#pragma once

#include <cstdlib>
#include <optional>

#include "win32/base.h"

namespace wts_tool {

inline std::optional<DWORD> ParseId(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || value >= 0xFFFFFFFFul) return std::nullopt;
  return static_cast<DWORD>(value);
}

}  // namespace wts_tool
