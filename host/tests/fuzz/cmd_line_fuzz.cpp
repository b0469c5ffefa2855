// Fuzz target of the host's option parser: any command line (UTF-16 units from the bytes) splits
// into options or fails, and the getters the host objects call answer afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd_line_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line;
  for (size_t i = 0; i + 1 < size; i += 2)
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  garrow::CmdLineParser parser;
  if (!parser.Parse(line.c_str())) {
    if (!parser.Names().empty()) std::abort();
    return 0;
  }
  for (const std::u16string& name : parser.Names()) {
    if (name.empty() || !parser.HasOption(name.c_str())) std::abort();
  }
  parser.GetInt(u"pointappfamily", 0);
  parser.GetInt(u"hosterid", 0);
  parser.GetInt(u"session", 0);
  parser.GetString(u"hostforkedplugin", u"");
  parser.GetString(u"app", u"");
  return 0;
}
