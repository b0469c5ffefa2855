/*
 * Keeps a published copy of the engine's quarantine up to date and, in the same cycle, carries out
 * remote orders and removes old items. A cycle requests the content list, publishes it, starts the
 * restore and delete operations it calls for, and requests a closing list once they complete.
 * Connections, settings changes, engine announcements and a periodic task ask for updates, and
 * updateState_ decides what each request does. Publishing and maintenance run on the executor.
 * Callbacks hold a shared lock on a guard that close() locks exclusively, so the handler can end
 * while requests are still out.
 */
#include "norv/quarantine/quarantine_handler.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"

namespace norv::fennick {
namespace {

using norv::logging::kDebug;
using norv::logging::kError;
using norv::logging::kInfo;
using norv::logging::kWarning;
namespace js = norv::json_structs;

// Function-local statics are initialised on first use under the language's own locking, so the
// lock and the store can be reached from several threads without a race over their construction.
std::mutex& waitsLock() {
  static std::mutex lock;
  return lock;
}
QuarantineWaits& waitsStore() {
  static QuarantineWaits waits;
  return waits;
}

// Rows keep their order. No rows would give an items list that is set but empty;
// startMaintenance() avoids that by checking its lists before it builds a request.
js::quarantine_request::Params requestItems(const std::vector<QuarantineTableRow>& rows) {
  std::vector<js::quarantine_request::Item> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    js::quarantine_request::Item item;
    item.id.set(row.objectId);
    item.type.set(static_cast<js::quarantine_item::Type>(row.objectType));
    items.push_back(std::move(item));
  }
  js::quarantine_request::Params params;
  params.items.set(std::move(items));
  return params;
}

}  // namespace

// The returned copy is made before the lock is released, so a caller never sees a half-written set
// of waits.
QuarantineWaits quarantineWaits() {
  std::lock_guard lock(waitsLock());
  return waitsStore();
}

// The waits are read when a delay or a period is scheduled, so new values leave tasks that are
// already scheduled as they are.
void setQuarantineWaitsForTesting(const QuarantineWaits& waits) {
  std::lock_guard lock(waitsLock());
  waitsStore() = waits;
}

EnableQuarantineFeatureHolder::EnableQuarantineFeatureHolder(
    std::shared_ptr<TolmZendraSettingsHolder> settings)
    : activated_(settings, kActivatedPath), enabled_(settings, kEnabledPath) {}

// The subscribed reactions hold a raw pointer to this object, so they must be gone before its
// members are. Exceptions stop here because one that left a destructor would end the process.
EnableQuarantineFeatureHolder::~EnableQuarantineFeatureHolder() {
  try {
    enabled_.unsubscribeOnChanged();
    activated_.unsubscribeOnChanged();
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to unsubscribe: " << norv::getExceptionText(e);
  }
}

void EnableQuarantineFeatureHolder::setCallback(Callback callback) {
  std::lock_guard lock(callbackLock_);
  callback_ = std::move(callback);
}

// setCallback() has to come first: a change that arrives right after subscribing would otherwise
// find an empty callback.
void EnableQuarantineFeatureHolder::subscribe() {
  activated_.subscribeOnChangedEx([this] { onChanged(); });
  enabled_.subscribeOnChangedEx([this] { onChanged(); });
}

void EnableQuarantineFeatureHolder::onChanged() {
  Callback callback;
  {
    // The callback is copied under the lock and called outside it, so a callback may itself call
    // setCallback() without deadlocking on callbackLock_.
    std::lock_guard lock(callbackLock_);
    callback = callback_;
  }
  callback();  // an empty callback throws std::bad_function_call to the value's reaction
}

// What the remote order's operations have left to report; touched on the executor thread only.
struct QuarantineHandler::OrderProgress {
  // One order can have two operations, a restore and a delete. The count goes from 2 to 1 to 0,
  // and its result is written at 0.
  int pending = 0;
  // Sticky: once one operation has failed, a later success does not clear it, and the whole order
  // is reported as failed.
  bool failed = false;
};

// One maintenance pass while its operations run; touched on the executor thread only.
struct QuarantineHandler::MaintenancePass {
  int pending = 0;          // operations started and not completed
  int regularUpdates = 0;   // regular updates that found the pass running
  uint64_t connection = 0;  // the engine connection the pass was begun on
  bool ended = false;       // given up: its late completions are dropped
  // Empty when the pass only removes old items; giving such a pass up leaves no order to answer.
  std::shared_ptr<OrderProgress> order;
};

// Later initialisers read settings_ and provider_, and members are initialised in the order of
// their declaration, not of this list. The class must therefore declare those two before the
// members built from them.
QuarantineHandler::QuarantineHandler(std::shared_ptr<norv::async::ITimedExecutor> executor,
                                     std::shared_ptr<TolmZendraSettingsHolder> settings,
                                     std::shared_ptr<norv::kavo_api::KavoApiProvider> provider)
    : settings_(std::move(settings)),
      executor_(std::move(executor)),
      provider_(std::move(provider)),
      quarantine_(std::make_unique<norv::kavo_api::Quarantine>(provider_->session())),
      feature_(std::make_shared<EnableQuarantineFeatureHolder>(settings_)),
      remoteAction_(std::make_shared<RemoteActionHolder>(settings_)),
      removeOldItems_(std::make_shared<RemoveOldItemsSettingsHolder>(settings_)),
      refreshInterval_(settings_, kRefreshIntervalPath),
      guard_(std::make_shared<Guard>()) {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::QuarantineHandler");
  provider_->addConnectedHandler([this, guard = guard_] {
    std::shared_lock lock(guard->mutex);
    if (!guard->alive) return;
    NORV_LOG_SCOPE("QuarantineHandler::lambda_onKavoApiConnect");
    // The number is captured by value, so the delayed check compares against the connection that
    // scheduled it. With a check for connection 2, a pass begun on 1 is given up and a pass begun
    // on 2 goes on.
    const uint64_t connection = ++connections_;
    executor_->executeAfter(quarantineWaits().connectDelay,
                            guarded("QuarantineHandler::lambda_onConnectCheck", [this, connection] {
                              NORV_LOG_SCOPE("QuarantineHandler::lambda_onConnectCheck");
                              // Operations the engine had not accepted when it went never end:
                              // a new connection does not wait for a maintenance begun before it.
                              // One that a settings change began since this connection came up
                              // still ends, and a second beside it would carry out its order too.
                              // Its order waits and the new cycle carries it out again.
                              if (maintenance_ && maintenance_->connection < connection)
                                endMaintenance(/*answerOrder=*/false);
                              if (updateState_.load() != 0) return;
                              NORV_LOG(kDebug) << "Scheduling content update.";
                              applySettings();
                            }));
  });
  // The engine announces every change of its quarantine (a scan's removals among them), so that
  // the table shows it without waiting for the next regular update.
  provider_->addQuarantineChangedHandler([this, guard = guard_] {
    std::shared_lock lock(guard->mutex);
    if (!guard->alive) return;
    NORV_LOG_SCOPE("QuarantineHandler::lambda_onQuarantineChanged");
    post("norv::fennick::QuarantineHandler::onQuarantineChanged",
         [this] { onQuarantineChanged(); });
  });
  // Builds the reaction shared by the settings subscriptions. It does nothing but post
  // applySettings(), because cancelRegular_ and maintenance_ are used without a lock and must stay
  // on the executor thread.
  auto reaction = [this](const char* name) {
    return [this, name, guard = guard_] {
      std::shared_lock lock(guard->mutex);
      if (!guard->alive) return;
      NORV_LOG_SCOPE(name);
      post("norv::fennick::QuarantineHandler::applySettings", [this] { applySettings(); });
    };
  };
  feature_->setCallback(reaction("QuarantineHandler::lambda_onQuarantineFeatureChanged"));
  feature_->subscribe();
  remoteAction_->setCallback(reaction("QuarantineHandler::lambda_onNewRemoteActionDetected"));
  remoteAction_->subscribe();
  removeOldItems_->setCallback(
      reaction("QuarantineHandler::lambda_onRemoveOldItemsSettingsChanged"));
  removeOldItems_->subscribe();
  refreshInterval_.subscribeOnChangedEx(
      reaction("QuarantineHandler::lambda_onRefreshIntervalChanged"));
}

// close() comes first: it waits for callbacks in progress and turns later ones away, and it has
// released its lock again by the time the subscriptions are ended.
QuarantineHandler::~QuarantineHandler() {
  close();
  try {
    feature_->enabled().unsubscribeOnChanged();
    feature_->activated().unsubscribeOnChanged();
    remoteAction_->state().unsubscribeOnChanged();
    removeOldItems_->maxAge().unsubscribeOnChanged();
    removeOldItems_->enabled().unsubscribeOnChanged();
    refreshInterval_.unsubscribeOnChanged();
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to unsubscribe: " << norv::getExceptionText(e);
  }
}

// The exclusive lock is granted only when no callback or task holds the shared one, so on return
// none is using the handler. Do not call this from a guarded task: it would wait for the lock its
// own thread holds. A second call changes nothing.
void QuarantineHandler::close() {
  std::unique_lock lock(guard_->mutex);
  guard_->alive = false;
}

// Wraps a task so that it can outlive the handler: the closure shares ownership of the guard and
// checks it before fn touches the handler. The lock is held for the whole run, so a long task
// delays close(). Only the pointer to name is kept, so pass a string literal. Exceptions are
// logged here and do not reach the executor.
std::function<void()> QuarantineHandler::guarded(const char* name, std::function<void()> fn) {
  return [guard = guard_, name, fn = std::move(fn)] {
    std::shared_lock lock(guard->mutex);
    if (!guard->alive) return;
    try {
      fn();
    } catch (const std::exception& e) {
      NORV_LOG(kError) << "Task " << name << " failed: " << norv::getExceptionText(e);
    } catch (...) {
      NORV_LOG(kError) << "Task " << name << " failed with an unknown exception";
    }
  };
}

void QuarantineHandler::post(const char* name, std::function<void()> fn) {
  executor_->execute(guarded(name, std::move(fn)));
}

// Rescheduling comes before the check of the switches, so that turning the feature off also
// cancels the periodic task.
void QuarantineHandler::applySettings() {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::applySettings");
  scheduleRegularUpdates();
  const bool off = false;
  const bool activated = feature_->activated().value(&off);
  const bool enabled = feature_->enabled().value(&off);
  if (activated && enabled) updateContent(false);
}

void QuarantineHandler::scheduleRegularUpdates() {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::scheduleRegularUpdates");
  // The old task is cancelled before anything can fail or return, so two periodic tasks never run
  // side by side, and a disabled feature or a bad interval leaves none. Each settings change
  // therefore also restarts the period.
  if (cancelRegular_) {
    cancelRegular_();
    cancelRegular_ = nullptr;
  }
  try {
    const bool activated = feature_->activated().value();
    const bool enabled = feature_->enabled().value();
    if (activated && enabled) {
      const auto minutes = static_cast<int32_t>(refreshInterval_.value());
      if (minutes < 1) {
        // A period of zero or less would make the executor spin; connections and settings
        // changes still update the table.
        NORV_LOG(kWarning) << "Refresh interval of " << minutes
                           << " minutes is below one minute; no regular quarantine updates";
        return;
      }
      NORV_LOG(kDebug) << "Scheduling quarantine updates once per " << minutes << " minutes";
      // The interval is widened to 64 bits before the multiplication, so that a large number of
      // minutes does not overflow 32-bit arithmetic.
      cancelRegular_ =
          executor_->executeEach(static_cast<int64_t>(minutes) * quarantineWaits().minute,
                                 guarded("norv::fennick::QuarantineHandler::updateContent",
                                         [this] { onRegularUpdate(); }));
    } else {
      NORV_LOG(kInfo) << "Quarantine feature is disabled";
    }
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to schedule regular quarantine updates "
                     << norv::getExceptionText(e);
  }
}

void QuarantineHandler::onQuarantineChanged() {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::onQuarantineChanged");
  const bool off = false;
  if (!feature_->activated().value(&off) || !feature_->enabled().value(&off)) return;
  // A list under way may have been taken before the change: one more follows the cycle's end.
  const int state = updateState_.load();
  // A flag is used because updateContent(false) in these states only stores 3 and requests
  // nothing. Several changes during one cycle collapse into a single further update.
  if (state == 1 || state == 2) {
    contentChanged_ = true;
    return;
  }
  NORV_LOG(kDebug) << "Quarantine content changed; updating the table.";
  updateContent(false);
}

// Traced for a stuck pass in state 2: the first regular update raises the count to 1 and
// updateContent() only moves the state to 3. The second raises it to 2, gives the pass up, and
// updateContent() now finds 3 and sends a request.
void QuarantineHandler::onRegularUpdate() {
  // An operation the engine never completes would hold every later pass and the order back:
  // the second regular update that finds the pass running gives it up and begins a new cycle.
  if (maintenance_ && ++maintenance_->regularUpdates >= 2) {
    NORV_LOG(kWarning) << "Maintenance operations have not completed in two regular updates; "
                          "the maintenance is given up";
    endMaintenance(/*answerOrder=*/true);
  }
  updateContent(false);
}

// Detaches the running pass, if there is one. Completion handlers still own the pass object, so
// marking it ended is how they learn to drop their answers. An order with nothing pending already
// has its result and is not answered twice.
void QuarantineHandler::endMaintenance(bool answerOrder) {
  const std::shared_ptr<MaintenancePass> pass = std::move(maintenance_);
  maintenance_.reset();
  if (!pass) return;
  pass->ended = true;
  const std::shared_ptr<OrderProgress>& order = pass->order;
  if (!answerOrder || !order || order->pending == 0) return;
  order->pending = 0;
  order->failed = true;
  // A failed write must not leave this method, or onRegularUpdate() would not get to start the new
  // cycle.
  try {
    finishOrder(order);
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to write the remote action's result: " << norv::getExceptionText(e);
  }
}

// The states are: 1, a list is requested; 2, maintenance was begun and its closing list is still
// due; 3, the cycle is over; 0, the request or its answer failed. With postMaintenance the state
// is left alone, so that the answer can find 2 and close the cycle.
void QuarantineHandler::updateContent(bool postMaintenance) {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::updateContent")
      << norv::logging::NamedValue("postMaintenance", postMaintenance);
  if (!postMaintenance) {
    const int state = updateState_.load();
    if (state == 1 || state == 2) {
      // Nothing is requested here, but 3 changes what follows. A closing list that finds 3 instead
      // of 2 starts another maintenance pass, and a further call while a pass runs may request a
      // list again.
      updateState_.store(3);
      return;
    }
    // Stored before the request goes out; stored afterwards, it could overwrite the state that a
    // quick answer has already set.
    updateState_.store(1);
  }
  try {
    js::QuarantineRequest request;
    request.type.set(js::quarantine_request::Type::ContentUpdate);
    quarantine_->requestOperation(
        request, [this, guard = guard_](const js::QuarantineEvent& event) {
          std::shared_lock lock(guard->mutex);
          if (!guard->alive) {
            NORV_LOG(kWarning) << "Content update after the handler's end dropped";
            return;
          }
          onContentUpdate(event);
        });
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to request content update: " << norv::getExceptionText(e);
    updateState_.store(0);
  }
}

// Checks and converts on the thread that delivers the event, then hands the finished rows to the
// executor, where the maintenance state may be touched.
void QuarantineHandler::onContentUpdate(const js::QuarantineEvent& event) {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::onContentUpdate");
  try {
    if (!event.type.isSet() || event.type.value() != js::quarantine_event::Type::Content)
      throw norv::BaseException(u"Unexpected event type.", u"QuarantineHandler::onContentUpdate",
                                NORV_WIDE_FILE, __LINE__);
    const js::QuarantineContentParams& params = event.contentParams.value();
    if (params.error.isSet() && params.error.value())
      throw norv::BaseException(u"Internal quarantine error occurred.",
                                u"QuarantineHandler::onContentUpdate", NORV_WIDE_FILE, __LINE__);
    std::vector<QuarantineTableRow> rows;
    for (const auto& item : params.items.value()) {
      // One bad item costs only itself. An item without a time, for example, makes makeTableRow()
      // throw and is missing from both the table and the maintenance, while the others go on.
      try {
        rows.push_back(makeTableRow(item));
      } catch (const std::exception& e) {
        NORV_LOG(kDebug) << "Failed to convert: \""
                         << js::JsonCodec<js::QuarantineItem>::write(item).dump()
                         << "\": " << norv::getExceptionText(e);
      }
    }
    post("QuarantineHandler::lambda_processContentUpdate", [this, rows = std::move(rows)] {
      NORV_LOG_SCOPE("QuarantineHandler::lambda_processContentUpdate");
      try {
        sendQuarantineTable(*settings_, rows);
        // One maintenance at a time: a content update that a settings change asked for while one
        // runs only publishes the table (the running one's end asks for the next pass), else the
        // same order would be carried out twice.
        if (maintenance_) {
          updateState_.store(3);
        } else if (updateState_.load() == 2) {
          // State 2 with no pass running marks the closing list that updateContent(true) asked
          // for. It is published without starting maintenance; otherwise each pass would lead
          // straight to the next.
          updateState_.store(3);
        } else {
          updateState_.store(2);
          // Read first: a connection that comes up while the requests go out may have lost them.
          const uint64_t connection = connections_.load();
          // False means that no operation is running, so no completion will ask for a closing list
          // and the cycle has to end here.
          if (startMaintenance(rows))
            maintenance_->connection = connection;
          else
            updateState_.store(3);
        }
        // The flag waits for state 3. A change seen in state 1 survives the maintenance in state
        // 2, is picked up when the closing list sets 3, and then starts a full new cycle.
        if (contentChanged_ && updateState_.load() == 3) {
          contentChanged_ = false;
          NORV_LOG(kDebug) << "Quarantine content changed during the update; updating again.";
          updateContent(false);
        }
      } catch (const std::exception& e) {
        NORV_LOG(kError) << "Failed to process content update: " << norv::getExceptionText(e);
        updateState_.store(3);
      }
    });
  } catch (const std::exception& e) {
    NORV_LOG(kError) << "Failed to receive content update: " << norv::getExceptionText(e);
    updateState_.store(0);
  }
}

// Starts the order's operations and the removal of old items as one pass, and returns whether any
// operation is running. The two parts fail separately: trouble with old items does not touch the
// order's result.
bool QuarantineHandler::startMaintenance(const std::vector<QuarantineTableRow>& rows) {
  NORV_LOG_SCOPE("norv::fennick::QuarantineHandler::startMaintenance");
  QuarantineMaintainer maintainer(remoteAction_, removeOldItems_);
  maintainer.addRuleForAction();
  maintainer.addRulesOldItems();
  const auto lists = maintainer.getRemoteActionLists(rows);
  const auto oldRows = maintainer.getOldItems(rows);

  auto pass = std::make_shared<MaintenancePass>();
  std::shared_ptr<OrderProgress> order;
  // An order can carry no matching items. It still gets a progress object; nothing is requested,
  // pending stays 0, and it is finished at once as a success.
  if (lists.carriesOrder || !lists.toRestore.empty() || !lists.toDelete.empty())
    order = std::make_shared<OrderProgress>();
  pass->order = order;
  auto handlerFor = [this, pass](std::shared_ptr<OrderProgress> progress) {
    return [this, guard = guard_, pass, progress](const js::QuarantineEvent& event) {
      std::shared_lock lock(guard->mutex);
      if (!guard->alive) {
        NORV_LOG(kWarning) << "Maintenance answer after the handler's end dropped";
        return;
      }
      onMaintenanceEvent(event, pass, progress);
    };
  };

  if (order) {
    try {
      if (!lists.toRestore.empty()) {
        js::QuarantineRequest request;
        request.type.set(js::quarantine_request::Type::Restore);
        request.restoreParams.set(requestItems(lists.toRestore));
        // The exclusions are stored before the restore is requested, so that an object is already
        // excluded when it comes back. If that fails, neither the restore nor the delete is
        // started.
        if (!AddRestoringItemsToExclusions(*settings_, lists.toRestore))
          throw std::runtime_error("Failed to add restoring items to exclusions");
        quarantine_->requestOperation(request, handlerFor(order));
        // Counted only after the request was accepted, so a throw leaves no operation that would
        // be waited for in vain. The completion cannot overtake the count, because it is posted to
        // the executor thread that is busy here.
        ++pass->pending;
        ++order->pending;
      }
      if (!lists.toDelete.empty()) {
        js::QuarantineRequest request;
        request.type.set(js::quarantine_request::Type::Delete);
        request.deleteParams.set(requestItems(lists.toDelete));
        quarantine_->requestOperation(request, handlerFor(order));
        ++pass->pending;
        ++order->pending;
      }
    } catch (const std::exception& e) {
      NORV_LOG(kWarning) << "Failed to start remote action quarantine operation: "
                         << norv::getExceptionText(e);
      // If the restore is running and the delete then throws, pending is 1: the failure is
      // remembered and reported when the restore completes.
      order->failed = true;
    }
    // An order whose operations are running gets its result when the last one completes.
    if (order->pending == 0) finishOrder(order);
  }

  if (!oldRows.empty()) {
    try {
      js::QuarantineRequest request;
      request.type.set(js::quarantine_request::Type::Delete);
      request.deleteParams.set(requestItems(oldRows));
      // The empty progress keeps this operation out of the order's result; it counts for the pass
      // only.
      quarantine_->requestOperation(request, handlerFor(nullptr));
      ++pass->pending;
    } catch (const std::exception& e) {
      NORV_LOG(kWarning) << "Failed to start remove old items quarantine operation: "
                         << norv::getExceptionText(e);
    }
  }
  if (pass->pending < 1) return false;
  maintenance_ = pass;
  return true;
}

// The result is written before the state, so whoever reacts to the new state finds the result in
// place.
void QuarantineHandler::finishOrder(const std::shared_ptr<OrderProgress>& order) {
  if (order->failed)
    remoteAction_->setResult(RemoteActionHolder::kStatusFailed,
                             RemoteActionHolder::kTaskStatusInternalError);
  else
    remoteAction_->setResult(RemoteActionHolder::kStatusFinished,
                             RemoteActionHolder::kTaskStatusSuccess);
  remoteAction_->state().setValue(2);
}

// Events other than a completion leave the counts untouched. With a total of 3, a success count of
// 2 fails the order, and so does a missing count.
void QuarantineHandler::onMaintenanceEvent(const js::QuarantineEvent& event,
                                           const std::shared_ptr<MaintenancePass>& pass,
                                           const std::shared_ptr<OrderProgress>& order) {
  if (!event.type.isSet() || event.type.value() != js::quarantine_event::Type::OperationCompleted)
    return;
  const auto& completed = event.completedParams.value();
  // Every item of the operation must have succeeded; a refused or partial one fails the order.
  const bool succeeded = completed.success.isSet() && completed.total.isSet() &&
                         completed.success.value() == completed.total.value();
  post("QuarantineHandler::lambda_onMaintenanceCompleted", [this, pass, order, succeeded] {
    NORV_LOG_SCOPE("QuarantineHandler::lambda_onMaintenanceCompleted");
    // Checked before any counting: endMaintenance() has set the order's count to 0, and a late
    // completion would take it to -1.
    if (pass->ended) {
      NORV_LOG(kDebug) << "Completion of a maintenance operation that was given up dropped";
      return;
    }
    if (order) {
      if (!succeeded) order->failed = true;
      if (--order->pending == 0) {
        try {
          finishOrder(order);
        } catch (const std::exception& e) {
          NORV_LOG(kError) << "Failed to write the remote action's result: "
                           << norv::getExceptionText(e);
        }
      }
    }
    // The pass can outlast its order. With a restore, a delete and a removal of old items the pass
    // starts at 3 and the order at 2, so the order may be answered while the removal is still
    // running.
    if (--pass->pending == 0) {
      // Cleared before the closing list is requested, since the answer takes a set maintenance_
      // for a pass still running. The comparison protects a newer pass from being cleared.
      if (maintenance_ == pass) maintenance_.reset();
      updateContent(true);
    }
  });
}

}  // namespace norv::fennick
