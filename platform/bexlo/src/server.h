// A named server: a listening socket and a pool of library threads, each of which accepts one
// connection at a time and serves its requests one after another: read a request, run the
// callback, write the answer. A sender may keep its connection for its next message; an idle
// connection is closed after kIdleConnectionMs, or at once when every thread is taken. The pool
// grows while every thread is busy (so a callback may itself send, even to its own server) up to
// kMaxConnections, and shrinks back when idle. Thread-safe; Stop may be called from any thread,
// including the server's own callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "endpoint.h"
#include "frame.h"
#include "io.h"

namespace bexlo {

// Connections served at once by one server; more wait in the socket's queue (kBacklog) until
// their sender's time-out.
constexpr int kMaxConnections = 64;
constexpr int kBacklog = 128;
// Idle threads a server keeps waiting for connections.
constexpr int kIdleThreads = 2;
constexpr int kMaxIdleThreads = 4;
// How long a server waits for a sender to deliver its request, and for it to take the answer.
constexpr uint32_t kServerIoTimeoutMs = 30000;
// How long a connection may wait for its next request.
constexpr uint32_t kIdleConnectionMs = 2000;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Starts a server under `name` (null: a library-chosen name). 0 or an error code.
  static int Start(const char* name, unsigned flags, BexloServerCallback callback, void* context,
                   std::shared_ptr<Server>* out);

  ~Server();

  // Returns once no callback of this server runs or will run (apart from the calling one, when
  // called from inside a callback).
  void Stop();

  const std::string& name() const { return name_; }

 private:
  Server() = default;
  void SpawnWorkerLocked();
  void WorkerLoop();
  void Serve(UniqueFd connection);
  // Reads the next request of a connection; false when the connection is to end (malformed,
  // closed, idle too long, or given up by Stop or by a full pool).
  bool ReadRequest(int fd, bool first, std::vector<uint8_t>* body,
                   std::optional<FrameHeader>* header, std::optional<RequestView>* request);
  bool SenderChannelBelongsTo(const std::string& channel, pid_t pid) const;
  void ReplyStatus(int fd, uint32_t status, const Deadline& deadline);

  std::string name_;
  std::string namespace_;
  unsigned flags_ = 0;
  BexloServerCallback callback_ = nullptr;
  void* context_ = nullptr;
  uid_t uid_ = 0;
  Registration registration_;
  UniqueFd listen_;
  std::atomic<bool> stopping_{false};

  struct Waiting {
    bool kept = false;     // a connection kept from an earlier request
    bool revoked = false;  // shut down by Stop or to free its thread; its request is not served
  };
  std::mutex mutex_;  // guards threads_, finished_, idle_, waiting_
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // workers that ended on their own, still to be joined
  int idle_ = 0;                       // workers waiting in accept
  std::map<int, Waiting> waiting_;     // connections whose next request is awaited or being read
};

}  // namespace bexlo
