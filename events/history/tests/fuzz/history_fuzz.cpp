// Fuzz target of the history plug-in's outside texts: the bytes before the first zero byte are a
// descriptor file, the rest a page text of the events client. Descriptors are added, the page's
// list read and every event of it rendered; none of it may throw or crash, and a rejected
// descriptor text changes nothing. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds
// through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brevick.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(text, 0, size);
  size_t descriptorSize = zero != nullptr ? static_cast<const char*>(zero) - text : size;
  const char* page = zero != nullptr ? text + descriptorSize + 1 : text + size;
  size_t pageSize = size - (page - text);

  Brevick plugin;
  plugin.AddDescriptors(text, descriptorSize);
  nlohmann::json list = plugin.GetEventList(page, pageSize);
  if (!list.is_array() && list.is_discarded()) std::abort();
  plugin.ProcessEvents(list);
  // The same events again: every item is rebuilt and replaces its earlier one.
  size_t cached = plugin.CachedCount();
  plugin.ProcessEvents(list);
  if (plugin.CachedCount() != cached) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
