// Fuzz target of a response's header block as the shared HTTPS client reads it from the network:
// the bytes are the header lines as they arrive (each ending in LF or CR LF). The status line, the
// (name, value) pairs the callers look through and the Content-Length read without a crash, and
// every pair has a name without a colon and a value without leading blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "norv/http_request.h"
#include "win32/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::u16string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      lines.clear();
      NorvHttpRequest::StatusOfLine(line);
    }
    if (!line.empty()) lines.push_back(win32::Utf8ToUtf16(line));
  }
  std::vector<std::pair<std::u16string, std::u16string>> headers;
  NorvHttpRequest::ParseHeaderLines(lines, headers);
  if (headers.size() > lines.size()) std::abort();
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find(u':') != std::u16string::npos) std::abort();
    if (value.empty() || value[0] == u' ') std::abort();
  }
  int32_t length = NorvHttpRequest::ContentLengthOf(lines);
  if (length < -1) std::abort();
  return 0;
}
