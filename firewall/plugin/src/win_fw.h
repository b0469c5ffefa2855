// WinFW, the applier that keeps the Windows Firewall in line with the settings provider: one of
// the provider's two delegates. This build holds the applier's frame only: start succeeds and
// stop has nothing to end. Threads: onFWSettingChanged on the store's notification thread; start
// and stop on the plug-in thread.
#pragma once

#include <memory>
#include <string>

#include "fw_settings.h"

class WinFW : public FWSettingsDelegate {
 public:
  WinFW() = default;
  ~WinFW() override = default;

  void onFWSettingChanged(const std::u16string& key) override;
  // Starts applying the provider's settings; false when the applier cannot work.
  virtual bool start(std::shared_ptr<FWSettings> settings);
  virtual void stop();
};
