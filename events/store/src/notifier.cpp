/*
 * Turns events into messages for the open lists whose filter matches them. Notify puts a copy of
 * the event on the queue and wakes the thread; MainLoop then has ProcessQueue take one entry at a
 * time, pick its targets under the lock and send with the lock released. A channel that fails for
 * a reason other than a timeout loses its list. Stopping is final, and whatever is still queued
 * then is not sent.
 */
#include <set>

#include "bexlo/bexlo.h"
#include "brevick.h"
#include "imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "win32/sync.h"

namespace vendrel {

namespace {
// Targets are sent to one after another, so each silent one can hold up the rest by this long:
// five of them cost about ten seconds.
constexpr uint32_t kNotificationTimeoutMs = 2000;
constexpr char kNumberedListPrefix[] = "FC_";

// Searching backwards from position 0 tests the start of the key alone: "FC_7" matches, "xFC_7"
// does not.
bool IsNumberedList(const std::string& key) { return key.rfind(kNumberedListPrefix, 0) == 0; }
}  // namespace

Notifier::~Notifier() { Stop(); }

// A second call does nothing, and neither does a call after Wake, because stopping_ is never
// cleared.
void Notifier::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { MainLoop(); });
}

void Notifier::Wake() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check of
    // its condition and its sleep.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  queueEvent_.notify_all();
}

void Notifier::Stop() {
  Wake();
  // A thread cannot join itself, hence the id check. After a join the thread is no longer
  // joinable, so the destructor may call Stop again.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Call with lock_ held. The zero timeout only polls the stop event, which by itself does not end
// the wait in MainLoop; Wake does that.
bool Notifier::Stopping() {
  return stopping_ ||
         (stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0);
}

void Notifier::Notify(const nlohmann::json& event, uint32_t hint) {
  std::lock_guard<std::mutex> guard(lock_);
  if (lists_.empty()) return;
  auto notification = std::make_shared<Notification>();
  notification->event = event;
  notification->hint = hint;
  queue_.push_back(std::move(notification));
  queued_ = true;
  queueEvent_.notify_one();
}

// An open list keeps the filter it was created with; the one passed later is ignored. On a refusal
// out is left untouched.
Notifier::Registration Notifier::GetList(const std::string& key,
                                         const std::optional<nlohmann::json>& filter,
                                         const std::string& callerSid, bool isAdministrator,
                                         std::shared_ptr<norv::events::Filter>& out) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = lists_.find(key);
  if (found != lists_.end()) {
    if (found->second->GetOwnerSid() != callerSid) return Registration::kOtherCaller;
    out = found->second;
    return Registration::kRegistered;
  }
  // Checked after the lookup, so lists already open are still served when the table is full.
  if (lists_.size() >= kMaxLists) return Registration::kTooMany;
  if (!isAdministrator) {
    // Ordinary callers are refused from 960 lists on (1024 - 64), even with none of their own.
    if (lists_.size() >= kMaxLists - kMaxListsPerAccount) return Registration::kTooMany;
    size_t own = 0;
    for (const auto& [name, list] : lists_)
      if (list->GetOwnerSid() == callerSid) ++own;
    if (own >= kMaxListsPerAccount) return Registration::kTooMany;
  }
  out = std::make_shared<norv::events::Filter>(filter, callerSid);
  lists_.emplace(key, out);
  return Registration::kRegistered;
}

bool Notifier::RemoveList(const std::string& key, const std::string& callerSid, bool checkOwner) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = lists_.find(key);
  // Closing a list that is not registered counts as success.
  if (found == lists_.end()) return true;
  if (checkOwner && found->second->GetOwnerSid() != callerSid) return false;
  lists_.erase(found);
  return true;
}

size_t Notifier::ListCountForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  return lists_.size();
}

void Notifier::MainLoop() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: entering", u"Notifier::MainLoop");
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      queueEvent_.wait(guard, [this] { return queued_ || stopping_; });
      if (Stopping()) break;
    }
    ProcessQueue();
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: exiting", u"Notifier::MainLoop");
}

void Notifier::ProcessQueue() {
  for (;;) {
    NotificationTask task;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The flag is cleared under the same lock that found the queue empty, so a concurrent Notify
      // cannot have its entry overlooked.
      if (queue_.empty()) {
        queued_ = false;
        return;
      }
      std::shared_ptr<Notification> notification = queue_.front();
      queue_.pop_front();
      // Points at the event inside the notification while sharing ownership of the whole, so the
      // JSON is not copied again.
      task.event = std::shared_ptr<const nlohmann::json>(notification, &notification->event);
      for (const auto& [key, filter] : lists_) {
        if (IsNumberedList(key)) continue;
        // The hint returned belongs to this list, which is why every target carries its own.
        auto [matches, hint] = filter->Match(notification->event, notification->hint);
        if (matches) task.targets.emplace_back(key, hint);
      }
      if (Stopping()) return;
    }
    std::vector<std::string> failed = task.ExecuteTask();
    if (failed.empty()) continue;
    std::lock_guard<std::mutex> guard(lock_);
    // Erasing by key does nothing if the list was closed during the sending.
    for (const std::string& channel : failed) lists_.erase(channel);
  }
}

std::vector<std::string> Notifier::NotificationTask::ExecuteTask() const {
  std::vector<std::string> failed;
  for (const auto& [channel, hint] : targets) {
    // Built anew for each target because the hint is part of the text.
    std::string text = norv::events::JsonNotification(*event, hint).Dump();
    BexloSendOptions32 options{};
    options.Size = sizeof(options);
    options.TimeoutMs = kNotificationTimeoutMs;
    int result = vendrel_imports::BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK,
                                            norv::events::kMessageListNotification, text.data(),
                                            text.size(), nullptr, &options);
    if (result == 0) continue;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Sending notification to '%hs' failed: %d",
                       u"Notifier::NotificationTask::ExecuteTask", channel.c_str(), result);
    // A timeout keeps the list, as its process may only be slow.
    if (result != BEXLO_TIMEOUT) failed.push_back(channel);
  }
  return failed;
}

}  // namespace vendrel
