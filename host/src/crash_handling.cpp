#include "crash_handling.h"

#include <unistd.h>

#include <mutex>

#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/security.h"
#include "win32/file.h"

#if __has_include("norv/crash_dumper.h")
#include "norv/crash_dumper.h"
#include "win32/thread_annotations.h"
#define GARROW_HAS_DUMP_WRITER 1
#else
#define GARROW_HAS_DUMP_WRITER 0
#endif

namespace garrow::crash {
namespace {

win32::Mutex gLock;
// Written once under the lock, before any plug-in runs; the crash callback reads it without one.
std::u16string gFolder;
std::u16string gDumpPath GUARDED_BY(gLock);
bool gInstalled GUARDED_BY(gLock) = false;

bool gAdminsOnly = false;

// Creates every missing level of the dump folder; false with the last error set. The common
// folder of an administrators' host is made for administrators only: a dump holds the memory of
// the process, settings and secrets included.
bool CreateFolderTree(const std::u16string& folder) {
  if (folder.empty()) return false;
  if (!gAdminsOnly) return NorvPath::CreateDirectories(folder, nullptr);
  // Only the dump folder itself is restricted; the levels above keep their default security.
  std::u16string parent, leaf;
  if (NorvPath::SplitParent(folder, parent, leaf) && !NorvPath::CreateDirectories(parent, nullptr))
    return false;
  SecurityAttributes security;
  security.SetAdminsOnly();
  return NorvPath::CreateDirectories(folder, security.attributes);
}

void LogFolderFailure(const std::u16string& folder) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to create dump path: '%s' : %lu",
                     u"CrashHandler::MakeDumpPath", folder.c_str(), GetLastError());
}

#if GARROW_HAS_DUMP_WRITER
// Runs on the dump writer's thread after a crash was intercepted; 1 lets it write the dump.
int HandleCrashCallback(void* context, DWORD threadId, void*) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Crash intercepted in thread 0x%04x",
                     u"CrashHandler::HandleCrashCallback", threadId);
  const std::u16string& folder = *static_cast<const std::u16string*>(context);
  if (!CreateFolderTree(folder)) {
    LogFolderFailure(folder);
    NorvTolmLog_Flush();
    return 0;
  }
  NorvTolmLog_Flush();
  return 1;
}
#endif

}  // namespace

std::u16string DumpFolder() {
  win32::MutexLock guard(gLock);
  return gFolder;
}

bool HooksInstalled() {
  win32::MutexLock guard(gLock);
  return gInstalled;
}

void RegisterCrashHooks(const std::u16string& folder, const std::u16string& fileName, bool large,
                        bool adminsOnly) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Hooking crash",
                     u"CrashHandler::RegisterCrashHooks");
  std::u16string path;
  {
    win32::MutexLock guard(gLock);
    if (!folder.empty() && !fileName.empty()) {
      path = NorvPath::Combine(folder, fileName);
      gFolder = folder;  // written once, before any plug-in runs
      gAdminsOnly = adminsOnly;
    }
    gDumpPath = path;
    gInstalled = true;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Dump path: '%s'",
                     u"CrashHandler::RegisterCrashHooks", path.c_str());
#if GARROW_HAS_DUMP_WRITER
  DWORD hooks = CRASH_HOOK_EXCEPTION_FILTER | CRASH_HOOK_RECOVERY_CALLBACK |
                CRASH_HOOK_INVALID_PARAMETER | CRASH_HOOK_PURE_CALL;
  if (!EnableCrashDumping(hooks, large ? CRASH_DUMP_KIND_LARGE : CRASH_DUMP_KIND_NORMAL,
                          path.empty() ? nullptr : path.c_str(), &HandleCrashCallback, &gFolder)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to enable crash dumping",
                       u"CrashHandler::RegisterCrashHooks");
  }
#else
  (void)large;
#endif
}

void DisableCriticalErrorDialogs() {
#if GARROW_HAS_DUMP_WRITER
  ::DisableCriticalErrorDialogs();
#endif
}

void DumpAndTerminate(uint32_t exitCode) {
  std::u16string folder = DumpFolder();
  if (!folder.empty() && !CreateFolderTree(folder)) LogFolderFailure(folder);
  NorvTolmLog_Flush();
#if GARROW_HAS_DUMP_WRITER
  CrashDumper::DumpAndTerminate(exitCode);
#else
  // Without a dump writer the request is recorded in the log, so that the hang stays visible.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL,
                     u"%s: Process dump requested, no dump writer, exit code %lu",
                     u"CrashDumper::DumpAndTerminate", exitCode);
  NorvTolmLog_Flush();
  _exit(static_cast<int>(exitCode));
#endif
}

}  // namespace garrow::crash
