// A named server: a listening socket, the connections of its senders, and a pool of library
// threads that wait on all of them at once (epoll, one event to one thread). A thread that finds
// a connection readable takes what has arrived; once a whole request is in, that same thread runs
// the callback and answers, waits a moment for the sender's next request, then gives the
// connection back to the wait. An idle connection costs no thread. A posted request is
// acknowledged as soon as it is read, before its callback runs on the same thread; the sender
// keeps the connection, and reads the acknowledgement before its next request there.
//
// Bounds, so that no account can exhaust or silence the server: connections per ordinary account
// and for all ordinary accounts together, with room always kept for administrators and the
// server's own account ("privileged" below); a deadline for each request's header after a
// connection opens or after its first byte, and for each later part of it; request bodies read in
// bounded chunks as they arrive, their size reserved from a byte budget per server and per ordinary
// account (never allocated from the announced length); and a share of the callback threads that
// ordinary accounts cannot take. The pool grows while every thread is busy (so a callback may
// itself send, even to its own server) up to kMaxWorkers, and shrinks back when idle.
//
// Thread-safe; Stop may be called from any thread, including the server's own callbacks.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bexlo/bexlo.h"
#include "endpoint.h"
#include "frame.h"
#include "io.h"
#include "objects.h"
#include "win32/thread_annotations.h"

namespace bexlo {

// Callbacks that run at once, and of those the most that ordinary accounts' requests may take.
constexpr int kMaxWorkers = 64;
constexpr int kOrdinaryWorkers = 48;
constexpr int kBacklog = 128;
// Idle threads a server keeps waiting for events; more end once the server is quiet.
constexpr int kIdleThreads = 2;
// A thread that lingers on a connection (Linger) first looks for its sender's next request
// without sleeping, for this long at most, when the process has processors to spare: one such
// thread at a time for every kProcessorsPerSpinner of those it may use, among all the process's
// servers, and none below that. On a machine whose idle processors halt, the sleep and its
// wake-up cost a sender that makes one request after another tens of microseconds for each; the
// look takes one processor for that moment instead (handing it to any other thread of that
// processor that is ready to run).
constexpr auto kLingerSpin = std::chrono::microseconds(150);
constexpr int kProcessorsPerSpinner = 4;
// Open connections: in all, of one ordinary account, and of all ordinary accounts together.
constexpr size_t kMaxConnections = 512;
constexpr size_t kConnectionsPerAccount = 32;
constexpr size_t kOrdinaryConnections = 384;
// Request bytes being received or handled at once: in all, of all ordinary accounts, of one.
// One account's share holds the largest message.
constexpr size_t kByteBudget = 104u << 20;
constexpr size_t kOrdinaryBytes = 64u << 20;
constexpr size_t kAccountBytes = 40u << 20;
// A request's header must arrive within this of the connection's start (or of the request's
// first byte, on a kept connection); after that, no part of it may take longer than this to
// come, and all of it must be in within kMaxRequestMs.
constexpr uint32_t kFrameTimeoutMs = 3000;
constexpr uint32_t kMaxRequestMs = 60000;
// How long a connection may wait for its next request.
constexpr uint32_t kIdleConnectionMs = 2000;
// How long a server waits for a sender to take more of its answer (all of it must be taken
// within kMaxRequestMs).
constexpr uint32_t kReplyTimeoutMs = 5000;
// Reply status of a request refused because the server's byte budget is taken.
constexpr uint32_t kStatusBusy = 1816;  // ERROR_NOT_ENOUGH_QUOTA
// Requests up to this size keep their buffer for the connection's next request.
constexpr size_t kKeptBufferBytes = 96u << 10;
// Budget bytes a connection keeps from one request to the next while its thread lingers on it,
// so that a sender's short requests one after another reserve and release nothing shared.
constexpr size_t kKeptReservation = 16u << 10;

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
  struct Connection {
    uint64_t id = 0;
    SharedFd fd;  // shared with the deferred answer of its request, if any
    ucred peer{};
    bool privileged = false;
    // Used only by the thread that serves the connection (the one that took its event):
    bool served = false;             // a request of it was served
    Clock::time_point bodyDeadline;  // the latest a request whose header is in may end
    Buffer in;                       // the request arriving: header, names, payload
    std::optional<FrameHeader> frame;
    // Budget bytes held for the request in progress, or kept for the next one while a thread
    // lingers on the connection (at most kKeptReservation; given back in the wait).
    size_t reserved = 0;
    // The answer of its last request, when the callback deferred it: the next request waits
    // until it is out, so that answers leave in the order of their requests.
    std::shared_ptr<DeferredReply> pendingReply;
    std::string verifiedSender;  // the peer process stays the same for the connection's life
    std::shared_ptr<ClientAccount> account;  // the peer's, for its messages
    // Out of the epoll set while a thread lingers on it (Linger), put back by Rearm.
    bool outOfWait = false;
    // Whether the thread that answers its request waits a moment for the next one (Linger): not
    // once such a wait has passed with nothing, until a request comes that the wait would have
    // caught (within the wait of the moment the connection was given back).
    bool lingers = true;
    // Whether its sender's last request came within kLingerSpin of the answer before it: only
    // then does the linger begin with the look.
    bool quickSender = true;
    Clock::time_point givenBack;  // when Rearm last gave it back after a request
    // Shared with the sweep, Stop and the thread that takes the connection's next event; a lock
    // of its own, so that serving one sender never waits for another's.
    win32::Mutex mutex;
    bool armed GUARDED_BY(mutex) = false;    // waiting in epoll (no thread owns it)
    bool expired GUARDED_BY(mutex) = false;  // past its deadline and shut down; the next event
                                             // closes it
    Clock::time_point deadline GUARDED_BY(mutex);
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // Open connections by id, spread over shards with a lock each: every request looks its
  // connection up, from every thread at once.
  static constexpr size_t kShards = 16;
  struct Shard {
    win32::Mutex mutex;
    std::unordered_map<uint64_t, ConnectionPtr> connections GUARDED_BY(mutex);
  };
  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }

  Server() = default;
  void SpawnWorkerLocked() REQUIRES(mutex_);
  void WorkerLoop() EXCLUDES(mutex_);
  void AcceptAll() EXCLUDES(mutex_);
  // The connection an event names, now owned by the calling thread; null when it is closed or
  // another thread owns it.
  ConnectionPtr TakeArmed(uint64_t id, bool* expired);
  // Reads what has arrived; serves the request once whole. The connection is owned by the
  // calling thread. True when a request was answered and the connection is still the caller's
  // (neither armed nor closed); otherwise it was re-armed, queued or closed.
  // With `lingered`, the first bytes of a new request are already in (Linger read them).
  bool HandleReadable(const ConnectionPtr& c, bool lingered);
  // Serves a whole request, or queues it while ordinary accounts have their share of threads.
  // True as HandleReadable.
  bool ServeRequest(const ConnectionPtr& c, const RequestView& request);
  // Runs the callback and answers. True when answered (the connection is still the caller's);
  // false when it was closed.
  bool RunCallback(const ConnectionPtr& c, const RequestView& request);
  // After an answer: waits a moment for the connection's next request. kCame when its first
  // bytes came (they are in the connection's buffer; the caller reads the rest), kQuiet when the
  // caller must give the connection back to the wait, kClosed when the sender closed it (or
  // memory ran out) and it was closed.
  enum class Lingered { kCame, kQuiet, kClosed };
  Lingered Linger(const ConnectionPtr& c);
  // Clears the answered request (ClearRequest) and starts the connection's idle deadline.
  void ClearRequest(const ConnectionPtr& c);
  void EndRequest(const ConnectionPtr& c);
  void DrainOrdinary() EXCLUDES(ordinaryMutex_);
  bool Reserve(const Connection& c, size_t bytes) EXCLUDES(budgetMutex_);
  // After a request's callback: the connection keeps up to kKeptReservation of the bytes it
  // reserved, for the next request that the thread lingering on it reads; the rest go back.
  void KeepReservedForNext(Connection& c) EXCLUDES(budgetMutex_);
  void ReleaseBytes(const Connection& c, size_t bytes) EXCLUDES(budgetMutex_);
  // Gives the connection back to the wait: after a request (idle deadline) or mid-request.
  void Rearm(const ConnectionPtr& c, bool requestDone, bool frameStarted = false,
             bool progressed = false);
  void Close(const ConnectionPtr& c) EXCLUDES(mutex_);
  void CloseLocked(const ConnectionPtr& c) REQUIRES(mutex_);
  // Runs the sweep when its time has come and no other thread runs it.
  void MaybeSweep();
  void Sweep();
  bool SenderChannelBelongsTo(const std::string& channel, pid_t pid) const;
  void ReplyStatus(int fd, uint32_t status);

  std::string name_;
  std::string namespace_;
  unsigned flags_ = 0;
  BexloServerCallback callback_ = nullptr;
  void* context_ = nullptr;
  uid_t uid_ = 0;
  Registration registration_;
  UniqueFd listen_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that Stop signals to wake every waiting thread
  std::atomic<bool> stopping_{false};

  std::atomic<int> idle_{0};      // workers waiting for events
  std::atomic<size_t> bytes_{0};  // of the byte budget, in use
  // When the next sweep is due (Clock ticks); the thread that moves it on runs the sweep.
  std::atomic<Clock::rep> nextSweep_{0};

  Shard shards_[kShards];

  // Locks are taken in this order: mutex_, a shard's, a connection's; ordinaryMutex_ and
  // budgetMutex_ are taken last, on their own or after any of these.
  win32::Mutex mutex_;  // guards the threads, and opening and closing connections
  std::map<std::thread::id, std::thread> threads_ GUARDED_BY(mutex_);
  // Workers that ended on their own, still to be joined.
  std::vector<std::thread> finished_ GUARDED_BY(mutex_);
  uint64_t nextId_ GUARDED_BY(mutex_) = 16;
  size_t connectionCount_ GUARDED_BY(mutex_) = 0;
  // All connections taken: the listening socket is out of the wait until one closes, and those
  // who connect meanwhile wait in its queue.
  bool acceptPaused_ GUARDED_BY(mutex_) = false;
  std::map<uid_t, size_t> accountConnections_ GUARDED_BY(mutex_);  // ordinary accounts only
  size_t ordinaryConnections_ GUARDED_BY(mutex_) = 0;

  win32::Mutex ordinaryMutex_;
  int ordinaryRunning_ GUARDED_BY(ordinaryMutex_) = 0;  // ordinary accounts' requests being served
  // Their whole requests waiting for a thread.
  std::deque<ConnectionPtr> ordinaryWaiting_ GUARDED_BY(ordinaryMutex_);

  win32::Mutex budgetMutex_;
  size_t ordinaryBytes_ GUARDED_BY(budgetMutex_) = 0;
  std::map<uid_t, size_t> accountBytes_ GUARDED_BY(budgetMutex_);  // ordinary accounts only
};

}  // namespace bexlo
