/*
 * Watches a state value in the settings store and runs a callback when it becomes 0, which marks a
 * new remote action. The action's tasks are then read as JSON text from the same store, and its
 * outcome is written back as two result names. Notifications arrive on another thread, so the
 * callback is kept under a lock and exceptions raised while handling a change are logged there.
 * The three bound values share one settings client with the holder.
 */
#include "norv/quarantine/remote_action.h"

#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "norv/json_bounds.h"
#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"

namespace norv::fennick {
namespace {

using nlohmann::json;

// The settings client's value type of a 64-bit integer.
constexpr int kIntegerType = 4;

// Result names of the order, by the keys of setResult.
const std::map<int, std::u16string>& statusNames() {
  static const std::map<int, std::u16string> kNames = {
      {0, u"UnknownError"}, {1, u"Finished"}, {2, u"Failed"}};
  return kNames;
}

const std::map<int, std::u16string>& taskStatusNames() {
  static const std::map<int, std::u16string> kNames = {{0, u"Success"}, {1, u"InternalError"}};
  return kNames;
}

class UnexpectedKey : public std::exception {
 public:
  const char* what() const noexcept override { return "Unexpected key for convertion"; }
};

// Returns a reference into one of the static maps, so it stays valid. A key without a name throws:
// 2 is "Failed" among the status names but has no entry among the task status names.
const std::u16string& nameOf(const std::map<int, std::u16string>& names, int key) {
  auto found = names.find(key);
  if (found == names.end()) throw UnexpectedKey();
  return found->second;
}

}  // namespace

// An element that is not an object, such as 5, still gives a task, with both flags false and the
// other fields as constructed, so the list keeps one task for each element.
RemoteActionTask readRemoteActionTask(const json& element) {
  RemoteActionTask task;
  std::string actionType;
  if (element.is_object()) {
    auto action = element.find("action_type");
    // get<std::string>() throws on another JSON type; checking first leaves actionType empty,
    // which sets neither flag.
    if (action != element.end() && action->is_string()) actionType = action->get<std::string>();
  }
  // Both flags are always set; the comparison is case-sensitive.
  task.deleteFlag = actionType == "delete";
  task.restoreFlag = actionType == "restore";
  if (!element.is_object()) return task;

  json_structs::JsonVarBase<int64_t> objectId{"object_id"};
  json_structs::JsonVarBase<std::u16string> infectionName{"infection_name"};
  json_structs::JsonVarBase<std::u16string> infectedFileName{"infected_file_name"};
  objectId.from_json(element);
  infectionName.from_json(element);
  infectedFileName.from_json(element);
  if (objectId.isSet()) task.objectId = objectId.value();
  if (infectionName.isSet()) task.infectionName = infectionName.value();
  if (infectedFileName.isSet()) task.infectedFileName = infectedFileName.value();
  return task;
}

std::vector<RemoteActionTask> parseTaskList(const std::string& params) {
  const json document = NorvJson::ParseOrThrow(params);
  // The library's own errors name what is wrong: not an object, no "task_list", not an array.
  const json& list = document.at("task_list");
  // 302 is the JSON library's own id for a type mismatch, so {"task_list":5} fails like a library
  // error: "type must be array, but is number".
  if (!list.is_array())
    throw json::type_error::create(
        302, std::string("type must be array, but is ") + list.type_name(), &list);
  std::vector<RemoteActionTask> tasks;
  tasks.reserve(list.size());
  for (const json& element : list) tasks.push_back(readRemoteActionTask(element));
  return tasks;
}

RemoteActionHolder::RemoteActionHolder(std::shared_ptr<TolmZendraSettingsHolder> settings)
    : settings_(settings),
      state_(settings, kStatePath),
      resultStatus_(settings, kResultStatusPath),
      resultTaskStatus_(settings, kResultTaskStatusPath) {}

// The change handler captures this, so it is unsubscribed while the callback and its lock still
// exist. An exception leaving a destructor would end the process, hence the catch.
RemoteActionHolder::~RemoteActionHolder() {
  try {
    state_.unsubscribeOnChanged();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to unsubscribe: " << getExceptionText(error);
  }
}

void RemoteActionHolder::setCallback(Callback callback) {
  std::lock_guard lock(callbackLock_);
  callback_ = std::move(callback);
}

// Set the callback before subscribing: a change that arrives while it is empty is passed over and
// not repeated later.
void RemoteActionHolder::subscribe() {
  state_.subscribeOnChanged([this](const std::u16string&, const int* type, const void* value) {
    // A change that carries the new number is judged by it, so that each notification answers
    // for its own change however late it is delivered; any other reads the store.
    std::optional<int64_t> notified;
    // A removal arrives with a null type, and the value may be read as int64_t only when the type
    // says so.
    if (type != nullptr && *type == kIntegerType && value != nullptr)
      notified = *static_cast<const int64_t*>(value);
    onStateChanged(notified);
  });
}

void RemoteActionHolder::onStateChanged(std::optional<int64_t> notified) {
  // On the notification thread: nothing may leave towards the settings client.
  try {
    // The fallback -1 keeps a missing value from looking like 0. A notified 0 runs the callback
    // and a notified 1 does not; a removal reads the store, and if the value is missing there, -1
    // ends the call.
    const int64_t none = -1;
    const int64_t state = notified ? *notified : state_.value(&none);
    if (state != 0) return;
    Callback callback;
    {
      // The copy lets the callback run without the lock, so it may call setCallback itself without
      // deadlock.
      std::lock_guard lock(callbackLock_);
      callback = callback_;
    }
    if (callback) callback();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to read remote action state: " << getExceptionText(error);
  }
}

// Applies the same rule as onStateChanged, but read errors other than a missing value reach the
// caller here.
bool RemoteActionHolder::isNewActionPending() {
  const int64_t none = -1;
  return state_.value(&none) == 0;
}

std::vector<RemoteActionTask> RemoteActionHolder::getTaskList() {
  std::u16string text;
  if (!settings_ || settings_->GetObjectAsString(kParamsPath, text) != 0)
    throw BaseException(u"Failed reading zendra remove action params",
                        u"norv::fennick::RemoteActionHolder::getTaskList", NORV_WIDE_FILE,
                        __LINE__);
  return parseTaskList(json_structs::toUtf8(text));
}

// setResult(1, 0) writes u"Finished" and u"Success". A key without a name throws before its own
// value is written.
void RemoteActionHolder::setResult(int statusKey, int taskStatusKey) {
  NORV_LOG_SCOPE("norv::fennick::RemoteActionHolder::setResult");
  resultStatus_.setValue(nameOf(statusNames(), statusKey));
  resultTaskStatus_.setValue(nameOf(taskStatusNames(), taskStatusKey));
}

}  // namespace norv::fennick
