// Fuzz target of the diagnostics action's parameters, the text that names a custom upload target:
// every text either names a target that passes the host, path and port checks or names none, and
// nothing crashes. The first byte picks how the rest becomes wide text (UTF-8, or UTF-16LE units
// as they come, unpaired surrogates included). Built with libFuzzer (tolm_fuzz); the unit tests
// replay the corpus and seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/string.h"
#include "remoteactions/diagnostics/upload.h"

namespace {

using remoteactions::diagnostics::HttpRequestData;
using remoteactions::diagnostics::HttpRequestPreparer;

int FuzzParamsOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::u16string params;
  if (data[0] % 2 == 0) {
    params = NorvString::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    for (size_t i = 1; i + 1 < size; i += 2)
      params.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  HttpRequestData request;
  if (HttpRequestPreparer::parseHttpRequestFromParams(params, request)) {
    // A target that is named at all must pass every check.
    if (!HttpRequestPreparer::IsValidHost(request.host) ||
        !HttpRequestPreparer::IsValidPath(request.urlPath) || request.port == 0)
      std::abort();
  } else if (!request.host.empty() || !request.urlPath.empty() || request.port != 0) {
    std::abort();  // a refused text leaves the request as it was
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzParamsOne(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(NorvdiagParamsFuzz, SeedsReplayThroughTheFuzzEntry) {
  // The first byte (the text's kind) is 0 (UTF-8) or 1 (UTF-16LE).
  auto utf8 = [](const std::string& text) { return std::string(1, '\0') + text; };
  std::vector<std::string> seeds = {
      "",
      utf8("{\"url\":{\"host\":\"example.com\",\"path\":\"/a\",\"port\":443}}"),
      utf8("{\"url\":{\"host\":\"a@b\",\"path\":\"/a\",\"port\":443}}"),
      utf8("{\"url\":{\"host\":\"h\",\"path\":\"/a b\",\"port\":443}}"),
      utf8("{\"url\":{\"host\":\"h\",\"path\":\"/a\",\"port\":65536}}"),
      utf8("{\"url\":{\"host\":\"h\",\"path\":\"/a\",\"port\":-1}}"),
      utf8("{\"url\":{\"host\":\"h\",\"path\":\"/a\",\"port\":1.5}}"),
      utf8("{\"url\":[1,2]}"),
      utf8("{\"url\":{\"url\":{\"url\":{}}}}"),
      utf8("\"\\ud800\""),
      utf8(std::string(100000, '[')),
      utf8("{\"url\":{\"host\":\"" + std::string(300, 'a') + "\",\"path\":\"/\",\"port\":1}}"),
      // {"<unpaired high surrogate>"} as UTF-16LE units.
      std::string("\x01\x7b\x00\x22\x00\x00\xd8\x22\x00\x7d\x00", 11),
  };
  for (const auto& seed : seeds)
    FuzzParamsOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
}
#endif
