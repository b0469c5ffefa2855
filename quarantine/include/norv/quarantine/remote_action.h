// The quarantine plug-in's side of the remote order "quarantine_action": it tells when an order
// waits (".state" 0), reads the order's task list from ".params" and writes its result. The
// remote-actions plug-in writes the order and reports the result once ".state" is 2.
// Threads: the state reaction runs on the settings client's notification thread and only calls
// the callback; everything else runs on the plug-in's executor thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norv/quarantine/wide_text.h"
#include "norv/quarantine/zendra_var.h"

namespace norv::fennick {

// One element of the order's "task_list"; every member is optional.
struct RemoteActionTask {
  std::optional<bool> deleteFlag;   // "action_type" is exactly "delete"
  std::optional<bool> restoreFlag;  // "action_type" is exactly "restore"
  std::optional<int64_t> objectId;  // "object_id": a row's "object_id" in the quarantine table
  std::optional<std::u16string> infectionName;     // "infection_name"
  std::optional<std::u16string> infectedFileName;  // "infected_file_name"
};

// The tasks of one JSON value of "task_list"'s elements; an element that is not an object gives
// a task with no match keys. Never throws for any JSON value.
RemoteActionTask readRemoteActionTask(const nlohmann::json& element);

// The task list of an order's ".params" text (UTF-8). Throws: nlohmann::json::parse_error for
// text that is not JSON (or nests too deeply), nlohmann::json::type_error for a text that is not
// an object or a "task_list" that is not an array, nlohmann::json::out_of_range without
// "task_list".
std::vector<RemoteActionTask> parseTaskList(const std::string& params);

class RemoteActionHolder {
 public:
  using Callback = std::function<void()>;

  static constexpr char16_t kStatePath[] = u"windows.remote_actions.quarantine_action.state";
  static constexpr char16_t kParamsPath[] = u"windows.remote_actions.quarantine_action.params";
  static constexpr char16_t kResultStatusPath[] =
      u"windows.remote_actions.quarantine_action.result.status";
  static constexpr char16_t kResultTaskStatusPath[] =
      u"windows.remote_actions.quarantine_action.result.task_status";

  // Result keys of setResult: status 1 "Finished", 2 "Failed" (0 "UnknownError"); task status
  // 0 "Success", 1 "InternalError".
  static constexpr int kStatusFinished = 1;
  static constexpr int kStatusFailed = 2;
  static constexpr int kTaskStatusSuccess = 0;
  static constexpr int kTaskStatusInternalError = 1;

  explicit RemoteActionHolder(std::shared_ptr<TolmZendraSettingsHolder> settings);
  // Unsubscribes the state; a failure is logged ("Failed to unsubscribe: ...") and swallowed.
  ~RemoteActionHolder();
  RemoteActionHolder(const RemoteActionHolder&) = delete;
  RemoteActionHolder& operator=(const RemoteActionHolder&) = delete;

  // The function called when ".state" changes to 0 (a new order).
  void setCallback(Callback callback);
  // Subscribes ".state" with the state reaction. Throws norv::BaseException when the store
  // refuses it.
  void subscribe();

  // ".state" (missing: -1) is 0. Throws norv::BaseException for a failing read.
  bool isNewActionPending();
  // The order's tasks, in order. Throws norv::BaseException "Failed reading zendra remove
  // action params" when ".params" cannot be read, and what parseTaskList throws.
  std::vector<RemoteActionTask> getTaskList();
  // Writes ".result.status" and then ".result.task_status". Throws std::exception "Unexpected
  // key for convertion" for a key without a name, norv::BaseException for a refused write.
  void setResult(int statusKey, int taskStatusKey);

  // ".state"; the plug-in writes 2 into it to end an order.
  ZendraVar<int64_t>& state() { return state_; }

 private:
  void onStateChanged(std::optional<int64_t> notified);

  std::mutex callbackLock_;  // guards callback_, called on the notification thread
  Callback callback_;
  std::shared_ptr<TolmZendraSettingsHolder> settings_;
  ZendraVar<int64_t> state_;
  ZendraVar<std::u16string> resultStatus_;
  ZendraVar<std::u16string> resultTaskStatus_;
};

}  // namespace norv::fennick
