#include "cache_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "norv/data_folder.h"
#include "norv/logging/log.h"
#include "win32/identity.h"
#include "win32/path.h"

namespace dulvane {
// The cache folder holds every account's payloads: open to administrators and SYSTEM only. A
// folder found there that another account owns or may write, or a link, is refused rather than
// narrowed: what another account could plant or swap in it would be read as the spool. Missing, it
// is made, and every folder on its way checked, as every service's data folder is.
bool PrepareCacheFolder(const std::u16string& folder) {
  constexpr const char16_t* kFunction = u"TOLMMetricsPlugin::PluginInitialize";
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(folder);
  if (!posix) return false;
  struct stat info {};
  if (::lstat(posix->c_str(), &info) == 0) {
    const char* why = nullptr;
    if (!S_ISDIR(info.st_mode))
      why = "not a folder";
    else if (!win32::identity::IsAdministratorUid(info.st_uid))
      why = "it belongs to another account";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      why = "other accounts may change it";
    if (why != nullptr) {
      NorvTolmLog_PrintW(
          kLevelError,
          u"%s: Refusing cache folder '%ls': it is not a folder of the service, %hs (owner %u, "
          u"mode %o)",
          kFunction, folder.c_str(), why, static_cast<unsigned>(info.st_uid),
          static_cast<unsigned>(info.st_mode));
      return false;
    }
  }
  std::u16string refusal;
  if (DWORD error = NorvDataFolder::Prepare(folder, NorvDataFolder::kPrivate, &refusal);
      error != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Refusing cache folder '%s': %s (%lu)", kFunction,
                       folder.c_str(), refusal.c_str(), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

}  // namespace dulvane
