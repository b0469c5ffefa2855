// The trellan tool's operator ids as its command line gives them (the program and its fuzz target
// share them).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace trellan_tool {

inline bool ParseOperator(const std::string& text, uint32_t& id) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && id != 0;
}

}  // namespace trellan_tool
