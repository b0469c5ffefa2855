// The event-log sink's message building from an alert's data, which any process can queue: the
// first byte picks an alert type of the sink's providers, the rest is the alertData JSON text.
// Whatever the bytes, every placeholder becomes text or "<Unknown value>" and the payload has
// its four fields; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "evt_sink.h"

namespace {

using nlohmann::json;

const std::vector<std::pair<std::shared_ptr<norv::alerts::BaseProviderInfo>, std::string>>&
Events() {
  static const auto events = [] {
    std::vector<std::pair<std::shared_ptr<norv::alerts::BaseProviderInfo>, std::string>> all;
    norv::alerts::ProviderInfoMap map;
    for (const auto& [prefix, provider] : map.providers())
      for (const auto& [type, event] : provider->events()) all.emplace_back(provider, type);
    return all;
  }();
  return events;
}

void FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const auto& [provider, type] = Events()[data[0] % Events().size()];
  json alertData = json::parse(data + 1, data + size, nullptr, false);
  if (alertData.is_discarded()) return;
  norv::alerts::AlertRecord record{1700000000, type, alertData};
  std::u16string message = provider->formatEventMessage(record);
  norv::alerts::EventPayload payload = norv::alerts::MakeAlertPayload(message, record);
  if (payload.size() != 4) std::abort();
  // Arbitrary pointers as well, taken from the data's own text.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  norv::alerts::GetParamFromJson(alertData, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
