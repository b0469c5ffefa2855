/*
 * Turns registry changes under the firewall's own configuration and under group policy into
 * reapply requests to a listener. One thread loops: it arms both watches on a shared change event,
 * waits for that event or the stop event, calls the listener and arms again, since a registry
 * notification fires only once. The mutex covers the listener and the service; the key slots are
 * used without it.
 */
#include "firewall_status_observer.h"

#include <utility>

#include "fw_constants.h"
#include "fw_settings.h"
#include "norv/logging/log_message.h"
#include "norv/service.h"
#include "win32/sync.h"

using norv::logging::LogMessage;

FirewallStatusObserver::FirewallStatusObserver(const std::u16string& serviceName)
    : service_(std::make_unique<NorvService>(serviceName, true)) {
  changeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

FirewallStatusObserver::~FirewallStatusObserver() {
  // The thread waits on both events, so it has to be joined before their handles are closed.
  stopMonitoring();
  if (changeEvent_ != nullptr) CloseHandle(changeEvent_);
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
}

bool FirewallStatusObserver::isFirewallServiceRunning() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!service_ || !service_->IsOpen()) return true;
  return service_->GetState() == static_cast<int32_t>(SERVICE_RUNNING);
}

void FirewallStatusObserver::notifyListener() {
  // Copied under the lock but called outside it: the copy keeps the listener alive during the
  // call, and a listener that asked isFirewallServiceRunning from there would otherwise block on
  // the non-recursive mutex.
  std::shared_ptr<IFWSettingsProvider> listener;
  {
    std::lock_guard<std::mutex> guard(lock_);
    listener = listener_;
  }
  if (listener) listener->triggerSettingsReapply();
}

LSTATUS FirewallStatusObserver::watchFirewallPolicy() {
  return startWatchingForChanges(firewallPolicyKey_, fw_constants::kFirewallPolicyKey);
}

LSTATUS FirewallStatusObserver::watchPolicies() {
  return startWatchingForChanges(policiesKey_, fw_constants::kPoliciesKey);
}

bool FirewallStatusObserver::start(std::shared_ptr<IFWSettingsProvider> listener) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(listener);
  }
  // While a thread is still held, a second start only swaps the listener.
  if (!thread_.joinable()) {
    // The stop event stays set after stopMonitoring; without this reset a restarted thread would
    // exit at its first wait.
    ResetEvent(stopEvent_);
    thread_ = std::thread([this] { monitoringThreadFunc(); });
  }
  return true;
}

void FirewallStatusObserver::stopMonitoring() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  // Joined before the lock is taken, because the thread may be in notifyListener waiting for the
  // same mutex.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  listener_.reset();
}

LSTATUS FirewallStatusObserver::startWatchingForChanges(HKEY& slot, const char16_t* keyPath) {
  static constexpr const char16_t* kFunction = u"FirewallStatusObserver::startWatchingForChanges";
  if (slot != nullptr) RegCloseKey(slot);
  slot = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_NOTIFY, &slot);
  if (status != ERROR_SUCCESS) {
    slot = nullptr;
    LogMessage(kLevelError, kFunction)
        << "Error in RegOpenKeyEx: " << static_cast<long>(status) << " for " << keyPath;
    return status;
  }
  // Covers the whole subtree and, by the last argument, returns at once and signals changeEvent_
  // later. On failure the key stays open in its slot until closeKeys or the next call closes it.
  status = RegNotifyChangeKeyValue(slot, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changeEvent_, TRUE);
  if (status != ERROR_SUCCESS) {
    LogMessage(kLevelError, kFunction)
        << "Error in RegNotifyChangeKeyValue: " << static_cast<long>(status) << " for " << keyPath;
    return status;
  }
  return ERROR_SUCCESS;
}

void FirewallStatusObserver::monitoringThreadFunc() {
  static constexpr const char16_t* kFunction = u"FirewallStatusObserver::monitoringThreadFunc";
  LogMessage(kLevelInfo, kFunction) << "";
  // The stop event comes first because the wait reports the lowest signalled index: a stop wins
  // over a change pending at the same time.
  const HANDLE events[2] = {stopEvent_, changeEvent_};
  for (;;) {
    // Closing a key with an armed watch signals the change event; left set, that would be taken
    // for a change and the thread would ask for reapplies without end.
    closeKeys();
    ResetEvent(changeEvent_);
    if (watchFirewallPolicy() != ERROR_SUCCESS) break;
    // Group policy is optional: the firewall's own changes are still reported without it.
    watchPolicies();
    DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 1) {
      notifyListener();
      continue;
    }
    if (result == WAIT_OBJECT_0)
      LogMessage(kLevelDebug, kFunction) << "Requested to exit";
    else
      LogMessage(kLevelError, kFunction)
          << "Unexpected wait result: " << static_cast<unsigned long>(result);
    break;
  }
  closeKeys();
}

void FirewallStatusObserver::closeKeys() {
  if (firewallPolicyKey_ != nullptr) RegCloseKey(firewallPolicyKey_);
  if (policiesKey_ != nullptr) RegCloseKey(policiesKey_);
  firewallPolicyKey_ = nullptr;
  policiesKey_ = nullptr;
}
