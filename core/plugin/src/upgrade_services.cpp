/*
 * Hands the product upgrade's calls on to the update handler, the process runner, the notifier and
 * telemetry, adding no logic beyond the stop poll and the check for a missing callback. The
 * handler is held by reference and the stop event as a plain handle that is not closed here, so
 * both must outlive this object. RunProcess and Stopping share that event.
 */
#include "upgrade_services.h"

#include <utility>

#include "process_run.h"
#include "telemetry.h"
#include "update_handler.h"
#include "update_notifier.h"
#include "win32/sync.h"

namespace corlith {

PluginUpgradeServices::PluginUpgradeServices(UpdateHandler& handler, HANDLE stopEvent,
                                             std::function<void()> onUpdateFinished)
    : handler_(handler), stopEvent_(stopEvent), onUpdateFinished_(std::move(onUpdateFinished)) {}

std::u16string PluginUpgradeServices::DownloadUpgradePack(const std::u16string& type,
                                                          const std::u16string& url) {
  return handler_.Packages().DownloadLatebound(type, url, true);
}

void PluginUpgradeServices::DeleteUpdatePackages() { handler_.Packages().DeleteUpdatePackages(); }

uint32_t PluginUpgradeServices::RunProcess(const std::u16string& program,
                                           const std::u16string& arguments) {
  return Process::Run(program, arguments, stopEvent_);
}

void PluginUpgradeServices::NotifyUser() {
  UpdateNotifier notifier;
  notifier.NotifyUser();
}

bool PluginUpgradeServices::TrackProductUpdate(const std::string& installed, uint32_t result,
                                               const std::string& target,
                                               const std::u16string& message) {
  return Telemetry::TrackProductUpdate(installed, result, target, message);
}

void PluginUpgradeServices::ScheduleCheck(int64_t delaySeconds) {
  handler_.ScheduleCheck(delaySeconds, 0);
}

void PluginUpgradeServices::ScheduleFinalize(int64_t delaySeconds) {
  handler_.ScheduleFinalize(delaySeconds);
}

bool PluginUpgradeServices::Stopping() {
  // The zero timeout makes this a poll that returns at once; a null event reads as not stopping.
  // The event must be manual-reset, because a successful wait on an auto-reset one would clear the
  // signal.
  return stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0;
}

void PluginUpgradeServices::UpdateFinished() {
  // Calling an empty std::function would throw, so a missing callback is skipped.
  if (onUpdateFinished_) onUpdateFinished_();
}

}  // namespace corlith
