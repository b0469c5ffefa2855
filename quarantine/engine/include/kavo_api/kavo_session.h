// The quarantine plug-in's engine session: launches the engine tasks of the quarantine
// operations in the scanning session of the shared context, keeps its running tasks under task
// ids of its own (1, 2, 3, ..., a refused launch included), matches the platform's task callbacks
// to them and calls each task's handlers; cancels one task or all accepted ones, and completes the
// accepted tasks with status 1 when the platform disconnects.
// Thread-safe: launches and cancels come from the plug-in's thread, callbacks from the platform's
// threads; the task table has one lock, and handlers are always called without it, so a handler
// may launch or cancel tasks of the same session.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "kavo_api/kavo_records.h"
#include "kavo_api/kavo_shared_context.h"
#include "kavoapi/kavoapi.h"
#include "norv/legacy/exception.h"

namespace norv::kavo_api {

struct KavoApiCategory {
  static const char16_t* typeName() { return u"KavoApiException"; }
};
// A call of the platform that failed; the code is the platform's status.
using KavoApiException =
    ErrorCodeException<KavoApiCategory, NORVKAVO_Status, GenericException<KavoApiCategory>>;

// (task id, completion status, JSON meta text); the text lives for the call only.
using TaskCompletionHandler =
    std::function<void(uint32_t, NORVKAVO_TaskCompletionStatus, const char*)>;
// (task id, notification type, JSON meta text); the text lives for the call only.
using TaskEventHandler = std::function<void(uint32_t, NORVKAVO_TaskNotificationType, const char*)>;

class IKavoSession {
 public:
  virtual ~IKavoSession() = default;
  // A "quartool" task; its task id, or KavoApiException when the platform refused the launch.
  virtual uint32_t startQuarantineTask(const json_structs::QuarantineParams& request,
                                       TaskCompletionHandler completion,
                                       TaskEventHandler event) = 0;
  // An "unquar" task; as above.
  virtual uint32_t startUnquarantineTask(const json_structs::UnquarantineParams& request,
                                         TaskCompletionHandler completion,
                                         TaskEventHandler event) = 0;
  // Forgets the task (none of its handlers is called again) and asks the engine to cancel it.
  virtual void cancelTask(uint32_t taskId) = 0;
};

class KavoSession : public IKavoSession, boost::noncopyable {
 public:
  explicit KavoSession(std::shared_ptr<impl::IKavoSharedContext> context);
  ~KavoSession() override;

  uint32_t startQuarantineTask(const json_structs::QuarantineParams& request,
                               TaskCompletionHandler completion, TaskEventHandler event) override;
  uint32_t startUnquarantineTask(const json_structs::UnquarantineParams& request,
                                 TaskCompletionHandler completion, TaskEventHandler event) override;
  void cancelTask(uint32_t taskId) override;
  virtual uint32_t launchTask(json_structs::launch_task::TaskType type, const nlohmann::json& par,
                              TaskCompletionHandler completion, TaskEventHandler event);

  // Cancels every accepted task without calling its handlers; tasks not yet accepted stay.
  void cancelAllTasks();
  void cancelKavoApiTask(uint32_t engineTaskId, uint32_t taskId);
  void onDisconnect();
  void onTaskAccepted(uint32_t engineTaskId, void* userData);
  void onTaskEvent(uint32_t engineTaskId, void* userData, NORVKAVO_TaskNotificationType type,
                   const char* jsonMeta);
  void onTaskCompleted(uint32_t engineTaskId, void* userData, NORVKAVO_TaskCompletionStatus status,
                       const char* jsonMeta);

 private:
  struct TaskEntry {
    bool accepted = false;
    TaskEventHandler event;
    TaskCompletionHandler completion;
    uint32_t engineTaskId = 0;
  };
  struct TaskTable {
    uint32_t nextTaskId = 1;
    std::mutex mutex;
    std::unordered_map<uint32_t, TaskEntry> tasks;
  };

  // Removes every accepted entry; the removed ones with their ids.
  std::vector<std::pair<uint32_t, TaskEntry>> takeAccepted();

  TaskTable table_;
  std::shared_ptr<impl::IKavoSharedContext> context_;
  // The signal handlers end with the session, before the context it holds.
  std::vector<boost::signals2::scoped_connection> connections_;
};

}  // namespace norv::kavo_api
