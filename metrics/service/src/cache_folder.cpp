#include "cache_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "norv/logging/log.h"
#include "win32/identity.h"
#include "win32/path.h"

namespace dulvane {
namespace {

constexpr int kLevelError = NORV_TOLM_LOG_ERROR;
constexpr int kLevelInfo = NORV_TOLM_LOG_INFO;

}  // namespace

// The cache folder holds every account's payloads: made by this service when missing (and its
// missing parents with it, each with the folder's own mode, whatever the umask), open to
// administrators and SYSTEM only. A folder that another account owns or may write, or a link, is
// refused: what another account could plant or swap there would be read as the spool.
bool PrepareCacheFolder(const std::u16string& folder) {
  constexpr const char16_t* kFunction = u"TOLMMetricsPlugin::PluginInitialize";
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(folder);
  if (!posix) return false;
  struct stat info {};
  if (::lstat(posix->c_str(), &info) != 0) {
    std::filesystem::path made;
    for (const auto& part : *posix) {
      made /= part;
      if (::lstat(made.c_str(), &info) == 0) continue;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) break;
      ::chmod(made.c_str(), 0700);
    }
    if (::lstat(posix->c_str(), &info) != 0) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Cannot create cache folder '%ls'", kFunction,
                         folder.c_str());
      return false;
    }
    NorvTolmLog_PrintW(kLevelInfo, u"%s: Created cache folder '%ls'", kFunction, folder.c_str());
  }
  if (!S_ISDIR(info.st_mode) || !win32::identity::IsAdministratorUid(info.st_uid) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    NorvTolmLog_PrintW(kLevelError,
                       u"%s: Cache folder '%ls' is not a folder of the service (owner %u, mode %o)",
                       kFunction, folder.c_str(), static_cast<unsigned>(info.st_uid),
                       static_cast<unsigned>(info.st_mode));
    return false;
  }
  return true;
}

}  // namespace dulvane
