// The store's lists as the converter reads them (exclusions with and without a member, filter and
// compare key; content-type rules; engine string arrays): any text gives a list or a JSON error,
// never a crash or an uncaught exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace settingssync;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> items;
  std::string error;
  (void)ReadStringList(text, "", "", "", false, items, error);
  (void)ReadStringList(text, "object", "", "", false, items, error);
  (void)ReadStringList(text, "application", "enabled", "", false, items, error);
  (void)ReadStringList(text, "sha1_hash", "enabled", "trusted", true, items, error);
  std::vector<std::pair<std::string, std::string>> rules;
  (void)ReadContentTypeRules(text, rules, error);
  (void)PairArrayJson(rules);
  (void)StringArrayJson(items);
  (void)ReadEngineStringArray(text, items, error);
  std::u16string wide(text.begin(), text.end());
  (void)SplitProcessList(wide);
  (void)ProxyHost(wide);
  return 0;
}
