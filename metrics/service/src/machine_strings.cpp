/*
 * Each call reads through a registry object of its own; the second function uses the first with
 * view flags 0 and turns a failure into a warning.
 */
#include "machine_strings.h"

#include "norv/logging/log.h"
#include "norv/win32_registry.h"

namespace dulvane {

bool ReadMachineString(const std::u16string& key, const std::u16string& value, REGSAM view,
                       std::u16string& out, int* error) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  // Cleared first, so that text from an earlier read does not outlast a failed one.
  out.clear();
  return registry.ReadString(key, value, out, error);
}

std::u16string GetStringFromRegistry(const std::u16string& key, const std::u16string& value) {
  std::u16string text;
  int error = 0;
  if (!ReadMachineString(key, value, 0, text, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to read '%s::%s' : %d",
                       u"Spooler::GetStringFromRegistry", key.c_str(), value.c_str(), error);
    return {};
  }
  return text;
}

}  // namespace dulvane
