// The product upgrade's services in the plug-in: the update handler's scheduler, the component
// pack downloads, the installer tool's runs (given up at the plug-in's stop), the user's
// notification and telemetry. Threads: the scheduler thread, except ScheduleCheck (any thread).
#pragma once

#include <functional>
#include <string>

#include "upgrade.h"
#include "win32/base.h"

namespace corlith {

class UpdateHandler;

class PluginUpgradeServices : public UpgradeServices {
 public:
  PluginUpgradeServices(UpdateHandler& handler, HANDLE stopEvent,
                        std::function<void()> onUpdateFinished);

  std::u16string DownloadUpgradePack(const std::u16string& type,
                                     const std::u16string& url) override;
  void DeleteUpdatePackages() override;
  uint32_t RunProcess(const std::u16string& program, const std::u16string& arguments) override;
  void NotifyUser() override;
  bool TrackProductUpdate(const std::string& installed, uint32_t result, const std::string& target,
                          const std::u16string& message) override;
  void ScheduleCheck(int64_t delaySeconds) override;
  void ScheduleFinalize(int64_t delaySeconds) override;
  void UpdateFinished() override;
  bool Stopping() override;

 private:
  UpdateHandler& handler_;
  HANDLE stopEvent_;
  std::function<void()> onUpdateFinished_;
};

}  // namespace corlith
