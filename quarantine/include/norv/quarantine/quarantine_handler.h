// The quarantine handler: follows the quarantine settings, asks the engine for its quarantine
// list when the engine connects and then periodically, publishes it as the quarantine table and
// after each content update runs the maintenance (a waiting remote order, old items) and
// publishes the table again once the maintenance operations have completed.
// Threads: made, used and destroyed on the plug-in's executor thread. Engine and settings
// notifications arrive on other threads and only post executor tasks; every such reaction and
// every answer of its engine operations passes a guard that close() clears, after which they are
// dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kavo_api/kavo_api_provider.h"
#include "norv/legacy/async.h"
#include "norv/quarantine/engine_quarantine.h"
#include "norv/quarantine/maintenance.h"
#include "norv/quarantine/quarantine_table.h"
#include "norv/quarantine/remote_action.h"
#include "norv/quarantine/zendra_var.h"

namespace norv::fennick {

// The two switches of the quarantine feature; a change of either calls the callback.
class EnableQuarantineFeatureHolder {
 public:
  using Callback = std::function<void()>;

  static constexpr char16_t kActivatedPath[] = u"windows.quarantine.activated";
  static constexpr char16_t kEnabledPath[] = u"windows.quarantine.enabled";

  explicit EnableQuarantineFeatureHolder(std::shared_ptr<TolmZendraSettingsHolder> settings);
  // Unsubscribes enabled, then activated; a failure ends that and is logged.
  ~EnableQuarantineFeatureHolder();
  EnableQuarantineFeatureHolder(const EnableQuarantineFeatureHolder&) = delete;
  EnableQuarantineFeatureHolder& operator=(const EnableQuarantineFeatureHolder&) = delete;

  void setCallback(Callback callback);
  // Subscribes activated, then enabled. Throws norv::BaseException when the store refuses it.
  void subscribe();

  ZendraVar<bool>& activated() { return activated_; }
  ZendraVar<bool>& enabled() { return enabled_; }

 private:
  void onChanged();

  std::mutex callbackLock_;
  Callback callback_;
  ZendraVar<bool> activated_;
  ZendraVar<bool> enabled_;
};

// The plug-in's waits; tests shorten them before the plug-in starts.
struct QuarantineWaits {
  std::chrono::milliseconds connectDelay{30000};  // engine connected -> first content update
  std::chrono::milliseconds libraryRetry{30000};  // engine library not loadable -> next attempt
  std::chrono::milliseconds minute{60000};        // the unit of the refresh interval
};
QuarantineWaits quarantineWaits();
void setQuarantineWaitsForTesting(const QuarantineWaits& waits);

class QuarantineHandler {
 public:
  static constexpr char16_t kRefreshIntervalPath[] = u"windows.quarantine.refresh_interval";

  // Registers the connected handler and the settings subscriptions; throws when a subscription
  // is refused.
  QuarantineHandler(std::shared_ptr<norv::async::ITimedExecutor> executor,
                    std::shared_ptr<TolmZendraSettingsHolder> settings,
                    std::shared_ptr<norv::kavo_api::KavoApiProvider> provider);
  // Runs close(), then unsubscribes the settings values.
  virtual ~QuarantineHandler();
  QuarantineHandler(const QuarantineHandler&) = delete;
  QuarantineHandler& operator=(const QuarantineHandler&) = delete;

  // Clears the guard: reactions, posted tasks and engine answers that come later are dropped.
  // Waits for a reaction that is running on another thread.
  void close();

  void updateContent(bool postMaintenance);
  void scheduleRegularUpdates();
  void applySettings();
  void onContentUpdate(const norv::json_structs::QuarantineEvent& event);
  bool startMaintenance(const std::vector<QuarantineTableRow>& rows);

  // 0 no good cycle yet (or the last one failed), 1 requested, 2 maintenance running, 3 done.
  int updateState() const { return updateState_.load(); }

 private:
  struct Guard {
    std::shared_mutex mutex;
    bool alive = true;
  };
  struct OrderProgress;
  struct MaintenancePass;

  // Posts fn to the executor behind the guard, inside one catch that logs what it throws.
  void post(const char* name, std::function<void()> fn);
  std::function<void()> guarded(const char* name, std::function<void()> fn);
  void onMaintenanceEvent(const norv::json_structs::QuarantineEvent& event,
                          const std::shared_ptr<MaintenancePass>& pass,
                          const std::shared_ptr<OrderProgress>& order);
  void finishOrder(const std::shared_ptr<OrderProgress>& order);
  // The regular task: updateContent(false), after giving up a maintenance that has outlasted
  // two regular updates.
  void onRegularUpdate();
  // The engine's announcement of a quarantine change: a content update when the feature is on,
  // or, while one is under way, another once its cycle has ended.
  void onQuarantineChanged();
  // Forgets the running maintenance (its late completions are dropped); when `answerOrder`, an
  // order it carries that has not been answered yet is answered as failed.
  void endMaintenance(bool answerOrder);

  std::shared_ptr<TolmZendraSettingsHolder> settings_;
  std::shared_ptr<norv::async::ITimedExecutor> executor_;
  std::shared_ptr<norv::kavo_api::KavoApiProvider> provider_;
  std::unique_ptr<norv::kavo_api::Quarantine> quarantine_;
  std::atomic<int> updateState_{0};
  // The running maintenance, null when none; on the executor's thread only. One at a time.
  std::shared_ptr<MaintenancePass> maintenance_;
  // The engine announced a change while a content update was under way; executor thread only.
  bool contentChanged_ = false;
  // Connections to the engine so far.
  std::atomic<uint64_t> connections_{0};
  norv::async::CancelFunction cancelRegular_;
  std::shared_ptr<EnableQuarantineFeatureHolder> feature_;
  std::shared_ptr<RemoteActionHolder> remoteAction_;
  std::shared_ptr<RemoveOldItemsSettingsHolder> removeOldItems_;
  ZendraVar<int64_t> refreshInterval_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace norv::fennick
