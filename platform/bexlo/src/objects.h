// The objects behind the library's handles: servers, reply messages and the messages a callback
// receives. A handle is a small number (it fits the 32-bit server field of the 24-byte send
// options), never a pointer, so a stale or made-up handle is refused instead of followed.
// Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io.h"
#include "win32/base.h"
#include "win32/thread_annotations.h"

namespace bexlo {

class Server;
struct RunningSlot;

// A message that receives a server's answer (BexloCreateMessage).
struct ReplyMessage {
  win32::Mutex mutex;  // guards the fields below; one message may be read while a send fills it
  int returnCode GUARDED_BY(mutex) = 0;
  Buffer response GUARDED_BY(mutex);  // kept from one send to the next, so its storage is reused
};

// A connection's peer account: its SID and whether it is an administrator, each worked out the
// first time a callback asks (or known from the accept). The account stays the same for the
// connection's life, and a server asks about nearly every message.
class ClientAccount {
 public:
  explicit ClientAccount(uid_t uid, std::optional<bool> admin = std::nullopt);
  // Empty when the account has none (or it could not be worked out).
  const std::vector<BYTE>& SidBytes();
  bool IsAdmin();

 private:
  const uid_t uid_;
  std::once_flag sidOnce_;
  std::vector<BYTE> sid_;
  std::once_flag adminOnce_;
  bool admin_ = false;
};

// A request's answer sent after its callback returned (BexloMessageDeferResponse). It holds the
// connection's descriptor with the server, so that the answer has its way even when the server
// has let the connection go meanwhile (it then goes nowhere, or to a sender that left), and no
// copy of the descriptor is made for every answer.
struct DeferredReply {
  explicit DeferredReply(SharedFd held) : held(std::move(held)) {}
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;
  // Sends the answer (once); false when the connection could not take all of it at once (it is
  // shut down then, so that its sender sees it fail).
  bool Send(int returnCode, const void* data, size_t length);
  // Gives no answer: the connection is shut down.
  void Fail();
  // Waits until the answer is out, at most until the deadline; false when it is not.
  bool WaitSent(std::chrono::steady_clock::time_point deadline);

  const SharedFd held;  // open while this lives
  std::mutex mutex;
  std::condition_variable sentChanged;
  bool sent = false;  // guarded by mutex
};

// The message a callback is handed: who sent it and what it answers.
struct IncomingMessage {
  ucred peer{};
  uid_t serverUid = 0;
  std::string senderChannel;  // verified to belong to the sending process, or empty
  // The sender's account, shared with the connection it came on.
  std::shared_ptr<ClientAccount> account;
  win32::Mutex mutex;  // guards replyFd, response and deferred
  // The connection's descriptor while the callback of a request (not a post) runs, else none.
  SharedFd replyFd GUARDED_BY(mutex);
  Buffer response GUARDED_BY(mutex);
  // Set by BexloMessageDeferResponse: the answer goes this way, later.
  std::shared_ptr<DeferredReply> deferred GUARDED_BY(mutex);
};

HANDLE AddServer(std::shared_ptr<Server> server);
std::shared_ptr<Server> FindServer(HANDLE handle);
// Removes the handle; the server it named, or null.
std::shared_ptr<Server> TakeServer(HANDLE handle);

HANDLE AddReply(std::shared_ptr<ReplyMessage> message);
// The message stays valid until the calling thread finds or removes a reply message again (the
// thread keeps it until then, also when another thread removes its handle meanwhile).
ReplyMessage* FindReply(HANDLE handle);
bool RemoveReply(HANDLE handle);

HANDLE AddDeferred(std::shared_ptr<DeferredReply> reply);
// Removes the handle; the deferred answer it named, or null.
std::shared_ptr<DeferredReply> TakeDeferred(HANDLE handle);

HANDLE AddIncoming(std::shared_ptr<IncomingMessage> message);
std::shared_ptr<IncomingMessage> FindIncoming(HANDLE handle);
void RemoveIncoming(HANDLE handle);

// While it lives, the calling thread finds the message under its handle without the table's
// lock: a callback asks about the message it was handed several times (who sent it, the answer),
// always on the thread that runs it. Made after AddIncoming and ended before RemoveIncoming;
// other threads still find the message in the table.
class RunningIncoming {
 public:
  RunningIncoming(HANDLE handle, const std::shared_ptr<IncomingMessage>& message);
  ~RunningIncoming();
  RunningIncoming(const RunningIncoming&) = delete;
  RunningIncoming& operator=(const RunningIncoming&) = delete;

 private:
  RunningSlot* running_;  // the calling thread's
  HANDLE previousHandle_;
  const std::shared_ptr<IncomingMessage>* previousMessage_;
};

}  // namespace bexlo
