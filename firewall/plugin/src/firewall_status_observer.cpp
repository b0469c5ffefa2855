#include "firewall_status_observer.h"

#include <utility>

#include "fw_settings.h"

namespace {
// Bound of the call record: the service check is asked on every pass.
constexpr size_t kMaxRecordedCalls = 1024;
}  // namespace

FirewallStatusObserver::FirewallStatusObserver(std::u16string serviceName)
    : serviceName_(std::move(serviceName)) {}

bool FirewallStatusObserver::start(std::shared_ptr<IFWSettingsProvider> listener) {
  record("start");
  std::lock_guard<std::mutex> guard(lock_);
  listener_ = std::move(listener);
  return true;
}

bool FirewallStatusObserver::isFirewallServiceRunning() {
  record("isFirewallServiceRunning");
  return true;
}

void FirewallStatusObserver::stop() {
  record("stop");
  std::lock_guard<std::mutex> guard(lock_);
  listener_.reset();
}

std::vector<std::string> FirewallStatusObserver::callsForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

void FirewallStatusObserver::record(const char* call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (calls_.size() < kMaxRecordedCalls) calls_.emplace_back(call);
}
