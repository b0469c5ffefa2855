// Test support of the patch storage's tests: the lines of a UTF-16 log file of the machine.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win32/utf.h"

namespace updaterstatus_testing {

// The messages of the log's lines (time, thread and level left out), banners left out.
inline std::vector<std::string> LogMessages(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2) return lines;
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    start = end + 2;
    size_t bracket = line.find(u"] ");
    if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
    std::string message = win32::Utf16ToUtf8(line.substr(bracket + 6));
    if (message.rfind("***", 0) != 0) lines.push_back(message);
  }
  return lines;
}

inline size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines)
    if (line.find(prefix) != std::string::npos) ++n;
  return n;
}

}  // namespace updaterstatus_testing
