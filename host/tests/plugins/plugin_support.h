// What both test plug-ins share: reading the plug-in's own registry values through the host's
// configuration-path callback, and writing one flushed line to the plug-in's own log.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "norv/logging/log.h"
#include "norv/plugin_contract.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/format.h"

namespace host_test {

inline std::u16string ConfigurationPath(const HosterCallbacks* callbacks, const char* identity) {
  char buffer[1024];
  callbacks->GetPluginConfigurationPath(identity, buffer, sizeof(buffer));
  return NorvString::AnsiToWide(buffer);
}

inline uint32_t ReadSetting(const std::u16string& key, const char16_t* name, uint32_t fallback) {
  Win32Registry registry;
  uint32_t value = fallback;
  if (!registry.ReadDword(key, name, &value)) value = fallback;
  return value;
}

inline std::u16string ReadText(const std::u16string& key, const char16_t* name,
                               const std::u16string& fallback) {
  Win32Registry registry;
  std::u16string value;
  if (!registry.ReadString(key, name, value) || value.empty()) return fallback;
  return value;
}

// Opens the module's log under the component its registration names ("LogComponent").
inline void OpenLog(const std::u16string& key) {
  std::u16string component = ReadText(key, u"LogComponent", u"HostTestPlugin");
  NorvTolmLog_OpenW(u"TOLM", component.c_str(), NORV_TOLM_LOG_INFO, 0);
}

template <typename... Args>
void Line(const char16_t* format, Args... args) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, format, args...);
  NorvTolmLog_Flush();
}

}  // namespace host_test
