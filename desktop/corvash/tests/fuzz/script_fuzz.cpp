// Fuzz target for the registrar's script parser: the input is a registration script as a damaged
// module may carry it. The parse must end with a script or a reason, never read past the text;
// an accepted script's keys all have names without NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registrar.h"

namespace {

void Check(const corvash::ScriptKey& key, int depth) {
  if (key.name.empty() || key.name.find(u'\0') != std::u16string::npos || depth > 64) std::abort();
  for (const auto& child : key.children) Check(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto script =
      corvash::ParseScript(std::string_view(reinterpret_cast<const char*>(data), size),
                           {{u"MODULE", u"C:\\Program Files\\Norvane\\Corvash.dll"}}, &error);
  if (!script) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const auto& root : script->roots) {
    if (root.root == nullptr) std::abort();
    for (const auto& key : root.keys) Check(key, 0);
  }
  return 0;
}
