// Fuzz target of the launcher's command line and its Base64 parameters: any command line (UTF-16
// units from the bytes) parses or fails with the parser's error, and any value decodes to text or
// to nothing, never a crash. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds
// through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launch_options.h"
#include "toolkit/option_parser.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::u16string line = u"Lanth_32 ";
  for (size_t i = 0; i + 1 < size; i += 2)
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  NorvOptionParser parser;
  LaunchOptions options;
  std::u16string error;
  if (!ParseLaunchOptions(parser, line, &options, &error) && error.size() > 4096) std::abort();
  // The bytes as a parameter value of their own.
  DecodeParameters(std::u16string(line.begin() + 9, line.end()));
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

TEST(LanthOptionsFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed : {"", "--run_dotnet_app x --dotnet_app_params aGVsbG8=", "--testui",
                           "--dotnet_app_params ====", "--run_dotnet_app", "/testui=1",
                           "--dotnet_app_params /w== --run_dotnet_app \"a b\""}) {
    std::string wide;
    for (char c : seed) wide += std::string{c, '\0'};
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()), 0);
  }
}
#endif
