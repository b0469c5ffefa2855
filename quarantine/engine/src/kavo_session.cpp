/*
 * Turns each request into a JSON launch command, sends it through the shared context and follows
 * the task until it completes, is cancelled or the platform disconnects. The session's own task id
 * travels as the command's user data, and the callbacks use it to find the entry in the task
 * table. An entry is stored before the launch, is marked accepted together with the engine's id by
 * onTaskAccepted(), and passes events on only from then on.
 */
#include "kavo_api/kavo_session.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "norv/legacy/logging.h"

namespace norv::kavo_api {

namespace {

using json_structs::launch_task::TaskType;
using logging::NamedValue;

// The id itself is carried as the pointer's value, so no object has to be kept alive for the
// callbacks: task 5 travels as address 5.
void* UserDataOf(uint32_t taskId) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(taskId));
}

// The task id a callback's user data carries; 0 (no task) for a value beyond 32 bits.
uint32_t TaskIdOf(void* userData) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(userData);
  // Where pointers have 64 bits, 0x100000001 gives 0 instead of being cut down to 1, which could
  // be the id of another task.
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// The contract size of a launch or cancel record, also its size argument.
constexpr uint32_t kTaskCommandSize = 20;

// The meta text for the trace scope, without a copy of a long text that is not logged.
std::string_view MetaOf(const char* jsonMeta) {
  return jsonMeta != nullptr ? std::string_view(jsonMeta) : std::string_view("(null)");
}

}  // namespace

KavoSession::KavoSession(std::shared_ptr<impl::IKavoSharedContext> context)
    : context_(std::move(context)) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::KavoSession");
  impl::KavoSignals& signals = context_->signals();
  connections_.emplace_back(signals.disconnected.connect([this] { onDisconnect(); }));
  connections_.emplace_back(signals.taskAccepted.connect(
      [this](uint32_t engineTaskId, void* userData) { onTaskAccepted(engineTaskId, userData); }));
  // The signal passes the user data last while onTaskEvent() takes it second, so the lambda
  // reorders the arguments.
  connections_.emplace_back(signals.taskEvent.connect(
      [this](uint32_t engineTaskId, NORVKAVO_TaskNotificationType type, const char* jsonMeta,
             void* userData) { onTaskEvent(engineTaskId, userData, type, jsonMeta); }));
  connections_.emplace_back(signals.taskCompleted.connect(
      [this](uint32_t engineTaskId, void* userData, NORVKAVO_TaskCompletionStatus status,
             const char* jsonMeta) { onTaskCompleted(engineTaskId, userData, status, jsonMeta); }));
}

KavoSession::~KavoSession() { NORV_LOG_SCOPE("norv::kavo_api::KavoSession::~KavoSession"); }

uint32_t KavoSession::startQuarantineTask(const json_structs::QuarantineParams& request,
                                          TaskCompletionHandler completion,
                                          TaskEventHandler event) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::startQuarantineTask");
  const nlohmann::json par =
      json_structs::JsonCodec<json_structs::QuarantineParams>::write(request);
  return launchTask(TaskType::QuarTool, par, std::move(completion), std::move(event));
}

uint32_t KavoSession::startUnquarantineTask(const json_structs::UnquarantineParams& request,
                                            TaskCompletionHandler completion,
                                            TaskEventHandler event) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::startUnquarantineTask");
  const nlohmann::json par =
      json_structs::JsonCodec<json_structs::UnquarantineParams>::write(request);
  return launchTask(TaskType::Unquar, par, std::move(completion), std::move(event));
}

uint32_t KavoSession::launchTask(TaskType type, const nlohmann::json& par,
                                 TaskCompletionHandler completion, TaskEventHandler event) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::launchTask");
  json_structs::LaunchTask command;
  command.sess.set(context_->sessionName());
  command.methd.set(type);
  command.par.set(par);
  const std::string text = json_structs::serialize(command);

  uint32_t taskId = 0;
  {
    // The entry has to be in the table before the command goes out: the accepted callback may come
    // on a platform thread before executeCommandImpl() returns, and without an entry the
    // acceptance would be dropped and the task's later events with it.
    std::lock_guard lock(table_.mutex);
    taskId = table_.nextTaskId++;
    table_.tasks[taskId] = TaskEntry{false, std::move(event), std::move(completion), 0};
  }
  NORV_LOG(logging::kDebug) << "Starting task " << taskId << ": " << text;
  // The record only points at the JSON text, so text must live at least until executeCommandImpl()
  // returns.
  NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, UserDataOf(taskId)};
  const NORVKAVO_Status status =
      context_->executeCommandImpl(NORVKAVO_CMD_LAUNCH_TASK, &record, kTaskCommandSize);
  if (status != NORVKAVO_OK) {
    {
      // The caller gets an exception instead of a task id and could not cancel the task, so its
      // entry is removed here. The number is used up all the same: after a refused task 3 the next
      // one is 4.
      std::lock_guard lock(table_.mutex);
      table_.tasks.erase(taskId);
    }
    throw KavoApiException(status, u"Failed to launch new task.",
                           u"norv::kavo_api::KavoSession::launchTask", NORV_WIDE_FILE, __LINE__);
  }
  return taskId;
}

void KavoSession::cancelTask(uint32_t taskId) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::cancelTask") << NamedValue("taskId", taskId);
  uint32_t engineTaskId = 0;
  {
    std::lock_guard lock(table_.mutex);
    auto found = table_.tasks.find(taskId);
    if (found == table_.tasks.end()) return;
    engineTaskId = found->second.engineTaskId;
    // Erased before the engine is asked to cancel, so a callback that arrives from here on finds
    // no entry. An id that is unknown or already finished has returned above without sending a
    // command.
    table_.tasks.erase(found);
  }
  cancelKavoApiTask(engineTaskId, taskId);
}

// The engine finds the task by its own id in "par", while the user data carries the session's id.
// For engine task 7 the text has "par":{"tskid":7} beside the session name.
void KavoSession::cancelKavoApiTask(uint32_t engineTaskId, uint32_t taskId) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::cancelKavoApiTask")
      << NamedValue("engineTaskId", engineTaskId) << NamedValue("taskId", taskId);
  json_structs::LaunchTask command;
  command.sess.set(context_->sessionName());
  command.par.set(nlohmann::json{{"tskid", engineTaskId}});
  const std::string text = json_structs::serialize(command);
  NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, UserDataOf(taskId)};
  const NORVKAVO_Status status =
      context_->executeCommandImpl(NORVKAVO_CMD_CANCEL_TASK, &record, kTaskCommandSize);
  // A failed cancel is only logged, because cancelTask() and cancelAllTasks() have already taken
  // the entry out of the table and have nothing to restore.
  if (status != NORVKAVO_OK) NORV_LOG(logging::kError) << "Failed to cancel task: " << status;
}

// Moves the entries out under the lock so that the callers can send commands and run handlers
// without it. With tasks 1 and 3 accepted and 2 still waiting, it returns 1 and 3, in no
// particular order, and leaves 2 in the table.
std::vector<std::pair<uint32_t, KavoSession::TaskEntry>> KavoSession::takeAccepted() {
  std::vector<std::pair<uint32_t, TaskEntry>> taken;
  std::lock_guard lock(table_.mutex);
  for (auto it = table_.tasks.begin(); it != table_.tasks.end();) {
    if (it->second.accepted) {
      taken.emplace_back(it->first, std::move(it->second));
      // erase() returns the next valid iterator, so the loop advances by itself only past an entry
      // that it keeps.
      it = table_.tasks.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void KavoSession::cancelAllTasks() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::cancelAllTasks");
  for (const auto& [taskId, entry] : takeAccepted()) cancelKavoApiTask(entry.engineTaskId, taskId);
}

void KavoSession::onDisconnect() {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::onDisconnect");
  // Every task ends even when the handler of another throws; the first exception then leaves
  // through the platform callback's guard.
  std::exception_ptr first;
  for (auto& [taskId, entry] : takeAccepted()) {
    // Calling an empty std::function throws std::bad_function_call, so a task launched without a
    // completion handler is passed over.
    if (!entry.completion) continue;
    try {
      entry.completion(taskId, 1, "");
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void KavoSession::onTaskAccepted(uint32_t engineTaskId, void* userData) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::onTaskAccepted")
      << NamedValue("nTaskId", engineTaskId) << NamedValue("userData", userData);
  std::lock_guard lock(table_.mutex);
  auto found = table_.tasks.find(TaskIdOf(userData));
  // Only the first acceptance counts. If task 5 was accepted as engine task 40, a second
  // acceptance as 41 changes nothing, and events that name 41 do not reach the handler.
  if (found == table_.tasks.end() || found->second.accepted) return;
  found->second.engineTaskId = engineTaskId;
  found->second.accepted = true;
}

void KavoSession::onTaskEvent(uint32_t engineTaskId, void* userData,
                              NORVKAVO_TaskNotificationType type, const char* jsonMeta) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::onTaskEvent")
      << NamedValue("nTaskId", engineTaskId) << NamedValue("userData", userData)
      << NamedValue("notifId", type) << NamedValue("jsonMeta", MetaOf(jsonMeta));
  const uint32_t taskId = TaskIdOf(userData);
  TaskEventHandler handler;
  {
    std::lock_guard lock(table_.mutex);
    auto found = table_.tasks.find(taskId);
    // The handler is copied, not moved, because a task can have many events; the copy also stays
    // callable if another thread cancels the task once the lock is released.
    if (found != table_.tasks.end() && found->second.accepted &&
        found->second.engineTaskId == engineTaskId)
      handler = found->second.event;
  }
  // Called after the lock is gone: a handler that launches or cancels a task locks the same mutex,
  // which is not recursive.
  if (handler) handler(taskId, type, jsonMeta);
}

void KavoSession::onTaskCompleted(uint32_t engineTaskId, void* userData,
                                  NORVKAVO_TaskCompletionStatus status, const char* jsonMeta) {
  NORV_LOG_SCOPE("norv::kavo_api::KavoSession::onTaskCompleted")
      << NamedValue("nTaskId", engineTaskId) << NamedValue("userData", userData)
      << NamedValue("status", status) << NamedValue("jsonMeta", MetaOf(jsonMeta));
  const uint32_t taskId = TaskIdOf(userData);
  TaskCompletionHandler handler;
  {
    std::lock_guard lock(table_.mutex);
    auto found = table_.tasks.find(taskId);
    if (found == table_.tasks.end()) return;
    // The handler can be moved out because the entry is erased right after. It is taken only for
    // an accepted task whose engine id matches, but the entry goes in either case, and a second
    // completion with the same user data returns above.
    if (found->second.accepted && found->second.engineTaskId == engineTaskId)
      handler = std::move(found->second.completion);
    table_.tasks.erase(found);
  }
  if (handler) handler(taskId, status, jsonMeta);
}

}  // namespace norv::kavo_api
