#include "crash_handling.h"

#include <unistd.h>

#include <mutex>

#include "norv/logging/log.h"
#include "win32/file.h"

namespace garrow::crash {
namespace {

std::mutex gLock;
std::u16string gFolder;
std::u16string gDumpPath;
bool gInstalled = false;

// Creates every missing level of a Windows folder path; false with the last error set.
bool CreateFolderTree(const std::u16string& folder) {
  if (folder.empty()) return false;
  for (size_t i = 3; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != u'\\') continue;
    std::u16string part = folder.substr(0, i);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  return true;
}

}  // namespace

std::u16string DumpFolder() {
  std::lock_guard<std::mutex> guard(gLock);
  return gFolder;
}

bool HooksInstalled() {
  std::lock_guard<std::mutex> guard(gLock);
  return gInstalled;
}

void RegisterCrashHooks(const std::u16string& folder, const std::u16string& fileName, bool large) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Hooking crash", u"CrashHandler::RegisterCrashHooks");
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (!folder.empty() && !fileName.empty()) {
      path = folder + u"\\" + fileName;
      gFolder = folder;
    }
    gDumpPath = path;
    gInstalled = true;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Dump path: '%s'", u"CrashHandler::RegisterCrashHooks",
                     path.c_str());
  // The foundation's dump writer (EnableCrashDumping) is installed here once it is available.
  (void)large;
}

void DumpAndTerminate(uint32_t exitCode) {
  std::u16string folder = DumpFolder();
  if (!folder.empty() && !CreateFolderTree(folder)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to create dump path: '%s' : %lu",
                       u"CrashHandler::MakeDumpPath", folder.c_str(), GetLastError());
  }
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(gLock);
    path = gDumpPath;
  }
  // Until the dump writer is wired in, the request is recorded so that the hang stays visible.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Process dump requested (%s), exit code %lu",
                     u"CrashDumper::DumpAndTerminate", path.empty() ? u"no dump path" : path.c_str(),
                     exitCode);
  NorvTolmLog_Flush();
  _exit(static_cast<int>(exitCode));
}

}  // namespace garrow::crash
