// The event monitor's line building over arbitrary record fields, as the engine may hand them
// over: every header field, flag, address, application identifier of any length (odd ones
// included) and type. Without a session no filter or layer is looked up; the line always begins
// with "Type: " and holds no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win_fw_event_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FWPM_NET_EVENT1 event{};
  FWPM_NET_EVENT_CLASSIFY_DROP1 drop{};
  FWPM_NET_EVENT_OTHER0 other{};
  size_t fixed = sizeof event.header.flags + sizeof(UINT32) + 1 + 16 + 16 + 2 + 2 + sizeof(UINT32) +
                 sizeof drop;
  if (size < fixed) return 0;
  size_t at = 0;
  auto take = [&](void* out, size_t bytes) {
    std::memcpy(out, data + at, bytes);
    at += bytes;
  };
  UINT32 flags = 0, type = 0;
  take(&flags, sizeof flags);
  take(&type, sizeof type);
  event.header.flags = flags & ~FWPM_NET_EVENT_FLAG_USER_ID_SET;  // a SID needs a real record
  event.type = static_cast<FWPM_NET_EVENT_TYPE>(type);
  event.header.ipVersion = static_cast<FWP_IP_VERSION>(data[at++] % 4);
  take(&event.header.localAddrV6, 16);
  take(&event.header.remoteAddrV6, 16);
  take(&event.header.localPort, 2);
  take(&event.header.remotePort, 2);
  take(&event.header.ipProtocol, 1);
  take(&drop, sizeof drop);
  std::vector<UINT8> app(data + at, data + size);
  event.header.appId.size = static_cast<UINT32>(app.size());
  event.header.appId.data = app.empty() ? nullptr : app.data();
  if (type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP || type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW)
    event.classifyDrop = (flags & 1u) != 0 ? &drop : nullptr;
  else
    event.other = &other;

  static WinFWEventMonitor* monitor = new WinFWEventMonitor(nullptr, GUID{});
  bool blocks = false;
  std::u16string line = monitor->formatEvent(event, &blocks);
  if (line.rfind(u"Type: ", 0) != 0) std::abort();
  if (line.find(u'\0') != std::u16string::npos) std::abort();
  return 0;
}
