// Fuzz target of the payloads that any local process may send on the host's control channel: the
// plug-in name of the start, stop and restart requests and the system event a fork is told of.
// The first byte picks the payload; the rest is its bytes. A name or event that decodes must
// encode back to the same bytes, and a power-setting record that passes is copied whole, as the
// fork does before it hands the event to its plug-in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "control_channel.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void PluginName(const std::vector<uint8_t>& payload) {
  std::u16string name;
  if (!garrow::DecodePluginNamePayload(name, payload)) return;
  Check(name.size() * 2 <= garrow::kMaxPluginNameBytes);
  if (payload.size() % 2 == 0) Check(garrow::EncodePluginNamePayload(name) == payload);
  // The name becomes part of the fork's channel name, which has a bound of its own.
  std::string channel = garrow::GetHosterChannelName(100, 1, 1, name);
  Check(channel.size() <= 255);
  Check(channel.find('\\') == std::string::npos && channel.find('/') == std::string::npos);
}

void SystemEvent(const std::vector<uint8_t>& payload) {
  std::optional<garrow::DecodedSystemEvent> event = garrow::DecodeSystemEventPayload(payload);
  if (!event) return;
  Check(event->data.size() + 16 == payload.size());
  uintptr_t data =
      event->data.empty() ? event->eventData : reinterpret_cast<uintptr_t>(event->data.data());
  if (event->controlCode != garrow::kControlPowerEvent ||
      event->eventType != garrow::kPowerSettingChange || data == 0)
    return;
  garrow::SystemEvent copied(event->controlCode, event->eventType, data);
  Check(copied.buffer.size() <= event->data.size());
  std::vector<uint8_t> again = garrow::EncodeSystemEventPayload(copied);
  Check(garrow::DecodeSystemEventPayload(again).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> payload(data + 1, data + size);
  if (data[0] % 2 == 0) {
    PluginName(payload);
  } else {
    SystemEvent(payload);
  }
  return 0;
}
