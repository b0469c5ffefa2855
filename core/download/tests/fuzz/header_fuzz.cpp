// Fuzz target of the readers of outside bytes: a response header block (its lines, as a server
// sends them) and a URL. Neither may crash, and what they read stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "win32/utf.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  TolmDownload::Header header = TolmDownload::Header::Parse(lines);
  if (header.statusText.size() > 127 || header.lastModifiedText.size() > 63) std::abort();
  if (header.status > 999) std::abort();
  for (char16_t c : header.lastModifiedText)
    if (c < 0x20 || c >= 0x7F) std::abort();  // it is echoed into a request header
  TolmDownload::Url url(win32::Utf8ToUtf16(text));
  if (url.Valid()) {
    if (url.Host().empty() || url.Port() == 0 || url.Port() > 65535) std::abort();
    for (char c : url.CurlUrl())
      if (static_cast<unsigned char>(c) <= 0x20) std::abort();
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(ZobrelHeaderFuzz, SeedsReplayThroughTheFuzzEntry) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZOBREL_HEADER_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}
#endif
