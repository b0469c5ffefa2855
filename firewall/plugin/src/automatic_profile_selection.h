// AutomaticProfileSelection, which picks the firewall profile from the facts of the attached
// networks: one of the provider's two delegates. Its worker thread detects the profile once at
// start, again on every change of the selection record and whenever the network facts changed
// (polled every 10 s), and writes the name of the first matching rule (by ascending priority)
// to `windows.firewall.current_autoselected_profile_name` when it differs from the current one.
// Threads: onFWSettingChanged on the store's notification thread (it only sets an event); start
// and stop on the plug-in thread; everything else on the worker thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automatic_profile_selection_settings.h"
#include "fw_settings.h"
#include "network_settings.h"
#include "win32/base.h"

namespace profile_selection {

// Whether the address matches the comma-separated list of dotted patterns ("*" matches any part;
// white space inside a pattern part is ignored). False when either is empty.
bool matchAddressList(const std::u16string& address, const std::u16string& list);
bool matchAddressPattern(const std::u16string& address, const std::u16string& pattern);
// Whether the own network `entry` ("FIRST LAST", or one address) holds an address of the
// comma-separated list of dotted patterns. False when either is empty.
bool matchNetworkRange(const std::u16string& entry, const std::u16string& list);
// One condition of a rule against the facts; an unknown method never holds.
bool matchMethod(NetworkSettings& facts, const std::u16string& method,
                 const std::u16string& argument);
// Both conditions of the rule.
bool matches(const AutomaticProfileSelectionRule& rule, NetworkSettings& facts);

}  // namespace profile_selection

class AutomaticProfileSelection : public FWSettingsDelegate {
 public:
  // The events are made here, unsignalled.
  AutomaticProfileSelection(std::shared_ptr<IFWSettingsProvider> provider,
                            std::shared_ptr<NetworkSettings> networkSettings);
  // Closes the events; the owner stops the object first (a running worker is stopped here too).
  ~AutomaticProfileSelection() override;
  AutomaticProfileSelection(const AutomaticProfileSelection&) = delete;
  AutomaticProfileSelection& operator=(const AutomaticProfileSelection&) = delete;

  // Wakes the worker when the key lies in the selection record; other keys are ignored.
  void onFWSettingChanged(const std::u16string& key) override;
  // Starts the worker thread (once).
  virtual void start();
  // Asks the worker to end and joins it when it runs.
  virtual void stop();
  // The worker thread's body.
  virtual void doWork();
  // Reads the record and the facts and writes the selected name when it differs from the
  // current profile name. No match, or an empty name, keeps what was stored.
  virtual void detectCurrentProfileName();

 protected:
  std::shared_ptr<IFWSettingsProvider> provider;
  std::shared_ptr<NetworkSettings> networkSettings;

 private:
  HANDLE stopEvent_;    // manual-reset
  HANDLE changeEvent_;  // auto-reset
  std::thread worker_;
};
