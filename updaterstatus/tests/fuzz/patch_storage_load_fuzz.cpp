// Fuzz target of the patch storage's load: the bytes before the first NUL are the stored
// "patches" text, those after it the "statuses" text (both UTF-8 JSON, as the storage reads them
// back from the registry). A load either fails with one of the errors the storage catches and
// leaves the lists as they were, or fills them whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "trabo/patch_registry_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norv::trabo::common;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\0');
  const std::string patchesText = bytes.substr(0, split);
  const std::string statusesText = split == std::string::npos ? "[]" : bytes.substr(split + 1);
  PatchList patches{{-7, PatchEntry(u"kept", u"", u"", u"", u"")}};
  StateList states(1);
  const PatchList patchesBefore = patches;
  try {
    readStoredPatches(patchesText, statusesText, patches, states);
  } catch (const std::exception&) {  // what loadPatches catches and logs
    if (!(patches == patchesBefore) || states.size() != 1) std::abort();
    return 0;
  }
  if (!patches.count(-7)) std::abort();  // entries under other ids stay
  return 0;
}
