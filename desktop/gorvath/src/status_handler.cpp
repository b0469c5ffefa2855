/*
 * Greets the client with one status message when the message pump starts, then acts on a single
 * command, "end" with the right key, which cancels the adapter's pending wait and quits the pump.
 * Destruction stops the worker queue.
 */
#include "status_handler.h"

#include "imports.h"
#include "json.h"
#include "norv/logging/log.h"
#include "quarantine_adapter.h"

namespace gorvath {

StatusHandler::StatusHandler(std::string replyChannel, std::string requestKey,
                             QuarantineApiModern* adapter)
    : replyChannel_(std::move(replyChannel)),
      requestKey_(std::move(requestKey)),
      adapter_(adapter) {}

StatusHandler::~StatusHandler() { queue_.Stop(); }

void StatusHandler::OnStartMessagePump(MessagePump*) {
  json_object* status = gorvath_imports::json_object_new_object();
  gorvath_imports::json_object_object_add(status, "command",
                                          gorvath_imports::json_object_new_string("status"));
  gorvath_imports::json_object_object_add(status, "result",
                                          gorvath_imports::json_object_new_string("ok"));
  // json-c keeps the printed text inside the object, so the object is released only after the
  // send.
  bool sent = SendMessage(replyChannel_, gorvath_imports::json_object_to_json_string(status));
  ReleaseJson(status);
  if (sent)
    NorvTolmLog_PrintA(kLevelDebug, "%s: Sent status message to client",
                       "FileControl::OnStartMessagePump");
  else
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to send status message to client",
                       "FileControl::OnStartMessagePump");
}

bool StatusHandler::IsKeyValid(json_object* request) const {
  return GetStringMember(request, "key") == requestKey_;
}

void StatusHandler::OnMessage(MessagePump* pump, json_object* request) {
  if (IsKeyValid(request) && GetStringMember(request, "command") == "end") {
    shuttingDown_ = true;
    // The wait is cancelled before the pump quits, so work held up on the engine is let go; either
    // pointer may be null.
    if (adapter_ != nullptr) adapter_->CancelWait();
    if (pump != nullptr) pump->Quit();
  }
  ReleaseJson(request);
}

}  // namespace gorvath
