// The scm tool's numbers, data bytes and session events as its command line gives them, read
// without touching the service manager (the program and its fuzz target share them).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/base.h"
#include "win32/service.h"

namespace scm_tool {

inline std::optional<DWORD> ParseNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (*text == 0 || *end != 0 || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-')
    return std::nullopt;
  return static_cast<DWORD>(v);
}

inline std::optional<std::vector<uint8_t>> ParseHex(const char* text) {
  std::string s(text);
  if (s.size() % 2 != 0 || s.size() > 32768) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

inline std::optional<DWORD> SessionEvent(const char* text) {
  static const std::pair<const char*, DWORD> names[] = {
      {"connect", WTS_CONSOLE_CONNECT}, {"disconnect", WTS_CONSOLE_DISCONNECT},
      {"logon", WTS_SESSION_LOGON},     {"logoff", WTS_SESSION_LOGOFF},
      {"lock", WTS_SESSION_LOCK},       {"unlock", WTS_SESSION_UNLOCK}};
  for (const auto& [n, v] : names)
    if (std::strcmp(text, n) == 0) return v;
  return ParseNumber(text);
}

}  // namespace scm_tool
