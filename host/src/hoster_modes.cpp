#include "hoster_modes.h"

#include "control_channel.h"
#include "norv/logging/log.h"

namespace garrow {

HosterFork::HosterFork(CmdLineParser& options, std::u16string pluginName)
    : Hoster(options), pluginName_(std::move(pluginName)) {}

bool HosterFork::LoadPlugins() {
  PluginConfig config = PluginConfig::LoadByName(familyId_, pluginName_, false);
  if (!config.valid) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to find plugin config: '%d\\%s'",
                       u"HosterFork::LoadPlugins", familyId_, pluginName_.c_str());
    return false;
  }
  forking_ = false;
  return AddPlugin(config);
}

std::string HosterFork::GetIPCChannelName() {
  return GetHosterChannelName(familyId_, hosterId_, sessionId_, pluginName_);
}

int HosterFork::OnIPCSystemEvent(const std::vector<uint8_t>& payload, HANDLE) {
  std::optional<DecodedSystemEvent> event = DecodeSystemEventPayload(payload);
  if (!event) return kResultNotHandled;
  uintptr_t data = event->data.empty() ? event->eventData
                                       : reinterpret_cast<uintptr_t>(event->data.data());
  // The event keeps its own copy of a power-setting record; other data live until this returns.
  OnSystemEvent(event->controlCode, event->eventType, data);
  return 0;
}

bool RunServiceDispatcher() {
  constexpr DWORD kErrorFailedServiceControllerConnect = 1063;
  SetLastError(kErrorFailedServiceControllerConnect);
  return false;
}

}  // namespace garrow
