/*
 * Turns quarantine requests into tasks of a KAVO session, and the answers of those tasks into
 * events for the caller's handler. requestOperation chooses between a listing and a restore or
 * delete of items, stores the handler under a new operation id and starts the tasks; the id lets
 * an answer find its handler again. A listing expects one answer and sends one event, while a
 * restore or delete expects an answer per started item and counts them in a shared record.
 * Completions hold the response guard instead of the object, so they may outlive it.
 */
#include "norv/quarantine/engine_quarantine.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"

namespace norv::kavo_api {

namespace {

using json_structs::QuarantineEvent;
using logging::NamedValue;
namespace quarantine_event = json_structs::quarantine_event;

void LogUnknownOperation(uint64_t operationId) {
  NORV_LOG(logging::kWarning) << "Response for non-existent quarantine operation ("
                              << std::to_string(operationId) << ") is received and ignored.";
}

}  // namespace

// The object enters itself in the guard in the body, after all members are built, so an answer
// that finds an owner also finds its table ready.
Quarantine::Quarantine(std::shared_ptr<IKavoSession> session)
    : table_(std::make_unique<OperationTable>()),
      session_(std::move(session)),
      guard_(std::make_shared<ResponseGuard>()) {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::Quarantine");
  guard_->owner = this;
}

// The exclusive lock is granted once no completion holds the shared one. A handler runs under that
// shared lock, so it must not destroy this object from inside its own call.
Quarantine::~Quarantine() {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::~Quarantine");
  // Answers still running finish first; later ones find no owner.
  std::unique_lock lock(guard_->mutex);
  guard_->owner = nullptr;
}

// Number and entry are made under one lock, so two concurrent requests cannot get the same id.
// Callers register before they start a task, because an answer may come before the start call
// returns.
uint64_t Quarantine::registerHandler(QuarantineEventHandler handler) {
  std::lock_guard lock(table_->handlersMutex);
  const uint64_t id = ++table_->lastOperationId;
  table_->handlers[id] = std::move(handler);
  return id;
}

// Returns a copy, so the caller can run the handler after handlersMutex is released. An unknown id
// gives an empty handler, which both response methods test for. With remove set the entry is gone
// afterwards, and a further answer for that id is logged as unknown.
QuarantineEventHandler Quarantine::takeHandler(uint64_t operationId, bool remove) {
  std::lock_guard lock(table_->handlersMutex);
  auto found = table_->handlers.find(operationId);
  if (found == table_->handlers.end()) return QuarantineEventHandler();
  QuarantineEventHandler handler = found->second;
  if (remove) table_->handlers.erase(found);
  return handler;
}

// An unset type becomes 0 and ends in the default branch, like every number other than 1, 2 and 3.
// Unset parameters become empty ones, which sendOperationRequest refuses because they hold no
// items.
uint64_t Quarantine::requestOperation(const json_structs::QuarantineRequest& request,
                                      QuarantineEventHandler handler) {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::requestOperation");
  if (!handler) throw std::invalid_argument("EventHandler");
  const int type = request.type.isSet() ? static_cast<int>(request.type.value()) : 0;
  switch (type) {
    case 1:
      return sendUpdateRequest(std::move(handler));
    case 2:
      return sendOperationRequest(
          request.restoreParams.valueOr(json_structs::quarantine_request::Params()), true,
          std::move(handler));
    case 3:
      return sendOperationRequest(
          request.deleteParams.valueOr(json_structs::quarantine_request::Params()), false,
          std::move(handler));
    default:
      throw std::invalid_argument("RequestType");
  }
}

uint64_t Quarantine::sendUpdateRequest(QuarantineEventHandler handler) {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::sendUpdateRequest");
  const uint64_t operationId = registerHandler(std::move(handler));
  json_structs::QuarantineParams params;
  params.action.set(json_structs::quarantine_params::Action::List);
  std::shared_ptr<ResponseGuard> guard = guard_;
  session_->startQuarantineTask(
      params,
      [guard, operationId](uint32_t taskId, NORVKAVO_TaskCompletionStatus status,
                           const char* json) {
        // Shared, so several answers can run side by side. It is held until the response method
        // returns, which keeps the owner alive for the whole call.
        std::shared_lock lock(guard->mutex);
        if (guard->owner == nullptr) {
          NORV_LOG(logging::kWarning)
              << "Response for quarantine operation (" << std::to_string(operationId)
              << ") came after the quarantine's end and is ignored.";
          return;
        }
        guard->owner->onUpdateResponse(operationId, taskId, status, json);
      },
      TaskEventHandler());
  return operationId;
}

void Quarantine::onUpdateResponse(uint64_t operationId, uint32_t taskId,
                                  NORVKAVO_TaskCompletionStatus status, const char* json) {
  // Building a string_view from a null pointer is undefined, so null becomes empty text first.
  const std::string_view text = json != nullptr ? std::string_view(json) : std::string_view();
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::onUpdateResponse")
      << NamedValue("taskId", taskId) << NamedValue("status", status) << NamedValue("json", text);
  QuarantineEventHandler handler = takeHandler(operationId, true);
  if (!handler) {
    LogUnknownOperation(operationId);
    return;
  }
  QuarantineEvent event;
  event.type.set(quarantine_event::Type::Content);
  json_structs::QuarantineContentParams params;
  params.opid.set(static_cast<int64_t>(operationId));
  // Items are read for status 0 only. With any other status the event still goes out, with error
  // true and the items unset, so the caller learns that the listing has ended.
  if (status == 0) {
    // A text that is not JSON leaves through the platform callback's guard: no event.
    params.items.set(json_structs::readQuarantineItems(text));
    params.error.set(false);
  } else {
    params.error.set(true);
  }
  event.contentParams.set(std::move(params));
  sendEvent(event, handler);
}

// Example with three items, one of which fails to start: processed is 1 after the loop, the first
// answer raises it to 2 and sends progress 2 of 3, the second raises it to 3 and sends completion
// with success 2 of total 3, given status 0 for both.
uint64_t Quarantine::sendOperationRequest(const json_structs::quarantine_request::Params& params,
                                          bool restore, QuarantineEventHandler handler) {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::sendOperationRequest")
      << NamedValue("restore", restore);
  const uint64_t operationId = registerHandler(std::move(handler));
  if (!params.items.isSet() || params.items.value().empty())
    throw std::invalid_argument("QuarantineIds");
  std::vector<std::pair<int64_t, json_structs::quarantine_item::Type>> keys;
  keys.reserve(params.items.value().size());
  // An item without an id still takes a place, with id 0, and so counts in the total. The type is
  // sent on for a restore only.
  for (const auto& item : params.items.value())
    keys.emplace_back(item.id.valueOr(0),
                      item.type.valueOr(json_structs::quarantine_item::Type::Unknown));

  auto operation = std::make_shared<QuarantineOperation>(QuarantineOperation{
      static_cast<int64_t>(operationId), static_cast<int64_t>(keys.size()), 0, 0});
  std::shared_ptr<ResponseGuard> guard = guard_;
  TaskCompletionHandler completion =
      [guard, operation](uint32_t taskId, NORVKAVO_TaskCompletionStatus status, const char* json) {
        std::shared_lock lock(guard->mutex);
        if (guard->owner == nullptr) {
          NORV_LOG(logging::kWarning)
              << "Response for quarantine operation (" << std::to_string(operation->id)
              << ") came after the quarantine's end and is ignored.";
          return;
        }
        guard->owner->onOperationResponse(operation, taskId, status, json);
      };

  // Held over the whole loop, so an answer on another thread cannot count itself before the start
  // failures are counted. The check after the loop therefore sees failures alone.
  std::lock_guard lock(table_->operationsMutex);
  for (const auto& [qrid, type] : keys) {
    try {
      if (restore) {
        json_structs::UnquarantineParams request;
        request.qrid.set(qrid);
        request.type.set(type);
        session_->startUnquarantineTask(request, completion, TaskEventHandler());
      } else {
        json_structs::QuarantineParams request;
        request.action.set(json_structs::quarantine_params::Action::Delete);
        request.qrid.set(qrid);
        session_->startQuarantineTask(request, completion, TaskEventHandler());
      }
    } catch (const std::exception& error) {
      NORV_LOG(logging::kWarning) << "Failed to start quarantine task on item: "
                                  << std::to_string(qrid) << ". " << getExceptionText(error);
      // A task that did not start has no answer to wait for. Without this step the total would
      // never be reached and no completion event would be sent.
      operation->processed += 1;
    }
  }
  // No task is running, so no answer will come: the handler is dropped and the caller gets an
  // exception instead of an id.
  if (operation->processed == operation->total) {
    takeHandler(operationId, true);
    throw BaseException(u"Quarantine operation failed to start.",
                        u"norv::kavo_api::Quarantine::sendOperationRequest", NORV_WIDE_FILE,
                        __LINE__);
  }
  return operationId;
}

void Quarantine::onOperationResponse(const std::shared_ptr<QuarantineOperation>& operation,
                                     uint32_t taskId, NORVKAVO_TaskCompletionStatus status,
                                     const char*) {
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::onOperationResponse")
      << NamedValue("taskId", taskId) << NamedValue("status", status);
  // A std::exception from building the event or from the handler is logged here and does not
  // travel back into the session. Counts already made stay as they are.
  try {
    int64_t processed = 0;
    int64_t succeeded = 0;
    bool completed = false;
    {
      // Counting and comparing under one lock lets a single answer see processed reach the total.
      // The numbers are copied out because another answer may change the record once the lock is
      // released.
      std::lock_guard lock(table_->operationsMutex);
      operation->processed += 1;
      if (status == 0) operation->succeeded += 1;
      processed = operation->processed;
      succeeded = operation->succeeded;
      completed = operation->processed == operation->total;
    }
    const uint64_t operationId = static_cast<uint64_t>(operation->id);
    QuarantineEventHandler handler = takeHandler(operationId, completed);
    if (!handler) {
      LogUnknownOperation(operationId);
      return;
    }
    QuarantineEvent event;
    // processed includes items that failed; how many succeeded is told by the completion event
    // alone.
    if (completed) {
      event.type.set(quarantine_event::Type::OperationCompleted);
      json_structs::QuarantineCompletedParams params;
      params.opid.set(operation->id);
      params.success.set(succeeded);
      params.total.set(operation->total);
      event.completedParams.set(std::move(params));
    } else {
      event.type.set(quarantine_event::Type::OperationProgress);
      json_structs::QuarantineProgressParams params;
      params.opid.set(operation->id);
      params.processed.set(processed);
      params.total.set(operation->total);
      event.progressParams.set(std::move(params));
    }
    sendEvent(event, handler);
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to process task progress: " << getExceptionText(error);
  }
}

// Called with neither table mutex held, so a handler may start another operation through
// requestOperation without blocking on them.
void Quarantine::sendEvent(QuarantineEvent& event, const QuarantineEventHandler& handler) {
  const std::string& text = json_structs::serialize(event);
  NORV_LOG_SCOPE("norv::kavo_api::Quarantine::sendEvent") << NamedValue("qEvent", text);
  handler(event);
}

}  // namespace norv::kavo_api
