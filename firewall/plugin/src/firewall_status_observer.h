// FirewallStatusObserver: watches the two registry trees in which outside changes of the Windows
// Firewall land (its own configuration and group policy) and asks the settings provider for a
// reapply on any change; tells whether the Windows Firewall service runs. The applier builds,
// starts and stops it. Threads: one monitoring thread; start, stopMonitoring and the destructor
// on the applier's plug-in thread; isFirewallServiceRunning on any thread (serialised).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "win32/base.h"
#include "win32/registry.h"

class IFWSettingsProvider;
class NorvService;

class FirewallStatusObserver {
 public:
  // Makes the events unsignalled and opens the service read-only; a service that cannot be
  // opened is reported as running.
  explicit FirewallStatusObserver(const std::u16string& serviceName = u"MpsSvc");
  // Stops the monitoring first.
  virtual ~FirewallStatusObserver();
  FirewallStatusObserver(const FirewallStatusObserver&) = delete;
  FirewallStatusObserver& operator=(const FirewallStatusObserver&) = delete;

  virtual bool isFirewallServiceRunning();
  // Asks the listener for a reapply of the firewall settings.
  virtual void notifyListener();
  // Re-opens the key of its slot and arms its change notification; 0 or the registry error.
  virtual LSTATUS watchFirewallPolicy();
  virtual LSTATUS watchPolicies();

  // Keeps the listener and starts the monitoring thread; true.
  bool start(std::shared_ptr<IFWSettingsProvider> listener);
  // Ends the monitoring thread, if it runs, and waits for it.
  void stopMonitoring();

 protected:
  LSTATUS startWatchingForChanges(HKEY& slot, const char16_t* keyPath);

 private:
  void monitoringThreadFunc();
  void closeKeys();

  std::mutex lock_;  // guards listener_ and service_
  std::shared_ptr<IFWSettingsProvider> listener_;
  std::unique_ptr<NorvService> service_;
  std::thread thread_;
  HANDLE changeEvent_ = nullptr;  // auto-reset
  HANDLE stopEvent_ = nullptr;    // manual-reset
  HKEY firewallPolicyKey_ = nullptr;
  HKEY policiesKey_ = nullptr;
};
