// Fuzz target for the .reg text reader (reg import) on its own: the input, taken as UTF-8 text
// after a header and a first key line, is read into keys and values held in memory, which are
// then written out the way reg export writes them and read again; the second reading must give
// back every value exactly (tolm_fuzz; run it with scripts/fuzz). What the registry itself makes
// of such text is fuzzed by win32_reg_import_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "registry_text.h"
#include "win32/utf.h"

namespace {

using win32::registry::detail::RegTextStep;

struct StoredValue {
  DWORD type;
  std::vector<BYTE> data;
  bool operator==(const StoredValue&) const = default;
};

// Keys by their full name as the text writes it, each with its values by name. Names are kept
// as read (no folding): both readings see the same names.
using Keys = std::map<std::u16string, std::map<std::u16string, StoredValue>>;

std::u16string FullName(const RegTextStep& step) {
  std::u16string name = win32::registry::detail::RegRootName(step.root);
  if (!step.subKey.empty()) name += u"\\" + step.subKey;
  return name;
}

LSTATUS Read(std::u16string_view text, Keys* keys) {
  std::u16string current;
  return win32::registry::detail::ReadRegText(
      text,
      [&](const RegTextStep& step) -> LSTATUS {
        switch (step.kind) {
          case RegTextStep::kCreateKey:
            current = FullName(step);
            (*keys)[current];
            break;
          case RegTextStep::kDeleteKey: {
            std::u16string gone = FullName(step);
            for (auto it = keys->begin(); it != keys->end();) {
              bool below = it->first == gone || it->first.rfind(gone + u"\\", 0) == 0;
              it = below ? keys->erase(it) : std::next(it);
            }
            break;
          }
          case RegTextStep::kSetValue:
            (*keys)[current][step.name] = StoredValue{step.type, step.data};
            break;
          case RegTextStep::kDeleteValue:
            (*keys)[current].erase(step.name);
            break;
        }
        return ERROR_SUCCESS;
      },
      nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Fuzz]\n" +
      win32::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  Keys read;
  Read(text, &read);
  std::u16string exported = u"Windows Registry Editor Version 5.00\r\n\r\n";
  for (const auto& [key, values] : read) {
    exported += u"[" + key + u"]\r\n";
    for (const auto& [name, value] : values)
      exported += win32::registry::detail::FormatRegValue(name, value.type, value.data) + u"\r\n";
    exported += u"\r\n";
  }
  Keys again;
  if (Read(exported, &again) != ERROR_SUCCESS || again != read) std::abort();
  return 0;
}
