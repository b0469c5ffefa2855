// Fuzz target of the upgrade package's metadata.json reader and of the command path and argument
// template that come from it: nothing may crash, a command never names anything outside the
// package folder, and a replacement never brings in a placeholder of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norv/string.h"
#include "upgrade.h"
#include "win32/utf.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string folder = u"C:\\pkg";
  corlith::UpdatePackage package(folder);
  package.ParseMetadata(text);
  const std::u16string command = package.GetUpdateCommand();
  const std::u16string params = package.GetUpdateParams();
  for (const std::u16string& path :
       {command, corlith::ContainedCommandPath(folder, win32::Utf8ToUtf16(text))}) {
    if (path.empty()) continue;
    if (path.compare(0, folder.size() + 1, folder + u"\\") != 0) std::abort();
    const std::u16string rest = path.substr(folder.size());
    if (rest.find(u"\\..\\") != std::u16string::npos || rest.ends_with(u"\\..") ||
        rest.find(u'/') != std::u16string::npos || rest.find(u':') != std::u16string::npos)
      std::abort();
  }
  const corlith::UpgradePacks packs = {u"s", u"c", u"l", u"h"};
  const std::u16string replaced = corlith::ReplacePlaceholders(params, packs, u"p");
  if (replaced.size() > params.size() * 2 + 1) std::abort();
  corlith::ProxyForInstaller(win32::Utf8ToUtf16(text));
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif
