#include "cache_folder.h"

#include "norv/data_folder.h"
#include "norv/logging/log.h"

namespace dulvane {
// The cache folder holds every account's payloads: open to administrators and SYSTEM only. A
// folder found there that another account owns or may write, or a link, is never used: what
// another account could plant or swap in it would be read as the spool. It is moved aside whole
// and the service makes its own. Missing, it is made, and every folder on its way checked, as
// every service's data folder is.
bool PrepareCacheFolder(const std::u16string& folder) {
  constexpr const char16_t* kFunction = u"TOLMMetricsPlugin::PluginInitialize";
  std::u16string refusal;
  if (DWORD error = NorvDataFolder::Prepare(folder, NorvDataFolder::kPrivate, &refusal);
      error != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Refusing cache folder '%s': %s (%lu)", kFunction,
                       folder.c_str(), refusal.c_str(), static_cast<unsigned long>(error));
    return false;
  }
  if (!refusal.empty())
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Cache folder '%s' is not a folder of the service: %s",
                       kFunction, folder.c_str(), refusal.c_str());
  return true;
}

}  // namespace dulvane
