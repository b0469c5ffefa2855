#include "upgrade_services.h"

#include <utility>

#include "norv/logging/log.h"
#include "norv/process.h"
#include "update_handler.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace corlith {

uint32_t RunAndWait(const std::u16string& program, const std::u16string& arguments,
                    HANDLE stopEvent) {
  if (program.empty()) return 9999;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %s %s", u"Process::Run", program.c_str(),
                     arguments.c_str());
  HANDLE process =
      NorvProcess::Start(program.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr, nullptr);
  DWORD exit = 1;
  if (process == nullptr) return exit;
  const HANDLE handles[2] = {process, stopEvent};
  if (WaitForMultipleObjects(stopEvent != nullptr ? 2 : 1, handles, FALSE, INFINITE) ==
          WAIT_OBJECT_0 &&
      GetExitCodeProcess(process, &exit) == FALSE)
    exit = 1;
  CloseHandle(process);
  return exit;
}

PluginUpgradeServices::PluginUpgradeServices(UpdateHandler& handler, HANDLE stopEvent,
                                             std::function<void()> onUpdateFinished)
    : handler_(handler), stopEvent_(stopEvent), onUpdateFinished_(std::move(onUpdateFinished)) {}

std::u16string PluginUpgradeServices::DownloadUpgradePack(const std::u16string& type,
                                                          const std::u16string&) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: No pack download for '%s' in this build",
                     u"UpdateHandler::DownloadLatebound", type.c_str());
  return {};
}

void PluginUpgradeServices::DeleteUpdatePackages() {}

uint32_t PluginUpgradeServices::RunProcess(const std::u16string& program,
                                           const std::u16string& arguments) {
  return RunAndWait(program, arguments, stopEvent_);
}

void PluginUpgradeServices::NotifyUser() {}

bool PluginUpgradeServices::TrackProductUpdate(const std::string&, uint32_t, const std::string&,
                                               const std::u16string&) {
  return false;
}

void PluginUpgradeServices::ScheduleCheck(int64_t delaySeconds) {
  handler_.ScheduleCheck(delaySeconds, 0);
}

void PluginUpgradeServices::ScheduleFinalize(int64_t delaySeconds) {
  handler_.ScheduleFinalize(delaySeconds);
}

void PluginUpgradeServices::UpdateFinished() {
  if (onUpdateFinished_) onUpdateFinished_();
}

}  // namespace corlith
