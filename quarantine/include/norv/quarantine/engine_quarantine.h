// The quarantine handler's requests to the engine quarantine: a content update (one "quartool"
// list task), a restore or a delete (one task per item, whose answers are counted into progress
// and completion events). Each accepted request is an operation with an id of its own (1, 2, 3,
// ...), and every event of it reaches the event handler given with the request.
// Thread-safe: requests come from the plug-in's executor thread, answers on the engine's callback
// threads (several at once), and the event handler is called on the answer's thread without any
// lock held. Answers that come after the object's end are dropped with a log line; its owner
// cancels the session's tasks first.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kavo_api/kavo_session.h"
#include "norv/quarantine/quarantine_events.h"
#include "norv/quarantine/quarantine_records.h"

namespace norv::kavo_api {

using QuarantineEventHandler = std::function<void(const json_structs::QuarantineEvent&)>;

// One restore or delete, shared by the completion handlers of its item tasks.
struct QuarantineOperation {
  int64_t id;
  int64_t total;
  int64_t processed;
  int64_t succeeded;
};

class Quarantine : boost::noncopyable {
 public:
  explicit Quarantine(std::shared_ptr<IKavoSession> session);
  virtual ~Quarantine();

  // The operation's id. Throws std::invalid_argument "EventHandler" (empty handler) or
  // "RequestType" (a type other than 1, 2 or 3) before taking an id; later failures of the
  // operation (no items, nothing started, a refused list task) reach the caller too.
  uint64_t requestOperation(const json_structs::QuarantineRequest& request,
                            QuarantineEventHandler handler);

  uint64_t sendUpdateRequest(QuarantineEventHandler handler);
  void onUpdateResponse(uint64_t operationId, uint32_t taskId, NORVKAVO_TaskCompletionStatus status,
                        const char* json);
  uint64_t sendOperationRequest(const json_structs::quarantine_request::Params& params,
                                bool restore, QuarantineEventHandler handler);
  void onOperationResponse(const std::shared_ptr<QuarantineOperation>& operation, uint32_t taskId,
                           NORVKAVO_TaskCompletionStatus status, const char* json);
  // Serialises the event into its text and calls the handler (std::bad_function_call when empty).
  void sendEvent(json_structs::QuarantineEvent& event, const QuarantineEventHandler& handler);

 private:
  struct OperationTable {
    std::mutex operationsMutex;
    std::mutex handlersMutex;
    uint64_t lastOperationId = 0;
    std::unordered_map<uint64_t, QuarantineEventHandler> handlers;
  };
  // What the completion handlers hold: the object while it lives. Answers run under the shared
  // lock; the destructor clears the owner under the exclusive one, after the running answers.
  struct ResponseGuard {
    std::shared_mutex mutex;
    Quarantine* owner = nullptr;
  };

  uint64_t registerHandler(QuarantineEventHandler handler);
  QuarantineEventHandler takeHandler(uint64_t operationId, bool remove);

  std::unique_ptr<OperationTable> table_;
  std::shared_ptr<IKavoSession> session_;
  std::shared_ptr<ResponseGuard> guard_;
};

}  // namespace norv::kavo_api
