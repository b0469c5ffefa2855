// AutomaticProfileSelection, which picks the firewall profile from the facts of the attached
// networks: one of the provider's two delegates. This build holds the frame only: start has no
// worker to run and stop none to join. Threads: onFWSettingChanged on the store's notification
// thread; start and stop on the plug-in thread.
#pragma once

#include <memory>
#include <string>

#include "fw_settings.h"
#include "network_settings.h"

class AutomaticProfileSelection : public FWSettingsDelegate {
 public:
  AutomaticProfileSelection(std::shared_ptr<IFWSettingsProvider> provider,
                            std::shared_ptr<NetworkSettings> networkSettings);
  ~AutomaticProfileSelection() override = default;

  void onFWSettingChanged(const std::u16string& key) override;
  virtual void start();
  virtual void stop();

 protected:
  std::shared_ptr<IFWSettingsProvider> provider;
  std::shared_ptr<NetworkSettings> networkSettings;
};
