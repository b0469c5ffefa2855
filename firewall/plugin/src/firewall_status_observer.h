// FirewallStatusObserver: tells the applier whether the Windows Firewall service runs and asks the
// provider for a reapply when someone else changes the firewall. This build keeps only a record of
// the calls the applier makes: it starts at once and reports the service as running, so the
// applier works as if the service always ran and learns of a lost policy object from the object.
// Thread-safe: the applier calls it from the plug-in thread and the settings-change thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IFWSettingsProvider;

class FirewallStatusObserver {
 public:
  explicit FirewallStatusObserver(std::u16string serviceName);
  virtual ~FirewallStatusObserver() = default;
  FirewallStatusObserver(const FirewallStatusObserver&) = delete;
  FirewallStatusObserver& operator=(const FirewallStatusObserver&) = delete;

  // Keeps the provider as the listener; true.
  virtual bool start(std::shared_ptr<IFWSettingsProvider> listener);
  virtual bool isFirewallServiceRunning();
  // Ends the watching; later calls find nothing to end.
  virtual void stop();

  const std::u16string& serviceName() const { return serviceName_; }
  // The operations called so far, by name, in order.
  std::vector<std::string> callsForTesting();

 private:
  void record(const char* call);

  const std::u16string serviceName_;
  std::mutex lock_;  // guards listener_ and calls_
  std::shared_ptr<IFWSettingsProvider> listener_;
  std::vector<std::string> calls_;
};
