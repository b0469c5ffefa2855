// The helper's command handler until the file-control commands arrive: it sends the status
// message when the server runs and honours "end" from a request that carries the right key;
// every other request is dropped. Requests arrive on the messaging threads; the status message
// is sent on the main thread before any request can arrive.
#pragma once

#include <atomic>
#include <string>

#include "message_pump.h"
#include "request_queue.h"

namespace gorvath {

class QuarantineApiModern;

class StatusHandler : public MessageHandler {
 public:
  StatusHandler(std::string replyChannel, std::string requestKey, QuarantineApiModern* adapter);
  ~StatusHandler() override;

  void OnStartMessagePump(MessagePump* pump) override;
  void OnMessage(MessagePump* pump, json_object* request) override;
  // Equal lengths and equal bytes of the request's "key" and the request key.
  bool IsKeyValid(json_object* request) const;
  RequestQueue& queue() { return queue_; }

 private:
  // Destroyed first: the worker ends before the rest goes.
  RequestQueue queue_;
  std::string replyChannel_;
  std::string requestKey_;
  QuarantineApiModern* adapter_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace gorvath
