// The hotfix params reader and URL check: any params text the back end may send with a hotfix
// order. An accepted URL must reach the program as the one argument it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "norv/string.h"
#include "remoteactions/action_executor.h"
#include "win32/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::u16string params = NorvString::Utf8ToWide(text);
  std::string url = remoteactions::HotfixUrlFromParams(params);
  if (!remoteactions::IsAcceptableHotfixUrl(url)) return 0;
  if (url.size() > remoteactions::kMaxHotfixUrlLength ||
      url.find_first_of("\" \\") != std::string::npos)
    __builtin_trap();
  std::u16string wide = NorvString::Utf8ToWide(url);
  std::u16string line =
      u"\"C:\\h.exe\" " + remoteactions::BuildArguments({u"--download_and_install", wide});
  auto split = win32::process::SplitCommandLine(line);
  if (split.size() != 3 || split[2] != wide) __builtin_trap();
  return 0;
}
