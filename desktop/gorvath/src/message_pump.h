// The helper's messaging server and the send side of its command handler.
//
// MessagePump starts and stops one named Bexlo server, receives every message on the library's
// callback threads, checks and parses it as JSON and hands the parsed object to its handler, and
// holds the quit event on which the main thread waits. Only messages from the helper's own
// account or from an administrator pass: the helper runs elevated, and a request key that came on
// its command line can be read by any local account. Another account's first message is logged.
//
// Thread-safety: Start, Stop, Run and Wait belong to one thread (the main thread); Quit and
// OnMessage may run on any thread, also while the main thread waits. The handler pointer is
// written before the server starts and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "win32/base.h"

struct json_object;

namespace gorvath {

class MessagePump;

// Base of the command handler: receives the pump's start and each parsed request, and sends texts
// to a client channel.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void OnStartMessagePump(MessagePump* pump) = 0;
  // Receives the parsed request and releases it (ReleaseJson).
  virtual void OnMessage(MessagePump* pump, json_object* request) = 0;
  // Sends the zero-terminated UTF-8 text without its zero; true when delivered.
  virtual bool SendMessage(const std::string& channel, const char* text);
  // Bexlo's send with message kind 2, the flags and the 24-byte options record; a non-zero
  // result is logged and returned.
  virtual int32_t TOLMIPCSendMessage(const std::string& channel, unsigned flags, const void* data,
                                     size_t length, HANDLE reserved);
};

class MessagePump {
 public:
  // quitEvent: the event Wait waits on (auto-reset, unsignalled); owned by the pump from here on.
  explicit MessagePump(HANDLE quitEvent = nullptr);
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump();

  // Starts the server (mode 0: server flags 8, mode 1: flags 1) and then calls the handler's
  // OnStartMessagePump. False for another mode (nothing logged) or when the server fails.
  virtual bool Start(MessageHandler* handler, const std::string& channel, int mode);
  // Stops the server and closes the quit event.
  virtual void Stop();
  // Creates the quit event, Start, Wait, Stop; false when Start failed.
  virtual bool Run(MessageHandler* handler, const std::string& channel, int mode);
  virtual void Quit();
  // One message as the library delivers it (the sender already checked).
  virtual void OnMessage(unsigned kind, const void* data, size_t size);
  virtual bool StartTolmIpcMessagePump(MessageHandler* handler, const std::string& channel,
                                       int mode);
  virtual void Wait();
  // At least 1 and at most 1,000,000 bytes, and a zero byte among them.
  virtual bool IsValidMessage(const void* data, size_t size);
  virtual int RunServer(HANDLE* server, const char* channel, unsigned flags,
                        int (*callback)(unsigned, const void*, size_t, HANDLE, void*),
                        void* context, int reserved);
  virtual int StopServer(HANDLE server);
  // Whether the message's sender runs under the helper's own account or as an administrator.
  virtual bool IsTrustedSender(HANDLE message);
  // Logs the dropped message of a sender that is not trusted, once per account.
  virtual void NoteForeignSender(HANDLE message);

  HANDLE quitEvent() const { return quitEvent_; }

 private:
  HANDLE quitEvent_ = nullptr;
  HANDLE server_ = nullptr;
  MessageHandler* handler_ = nullptr;
  std::mutex foreignLock_;                // guards foreignSenders_
  std::set<std::string> foreignSenders_;  // accounts whose dropped messages were logged
};

}  // namespace gorvath
