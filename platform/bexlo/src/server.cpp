#include "server.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "frame.h"
#include "objects.h"
#include "win32/boundary.h"
#include "win32/debug.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/thread_object.h"

namespace bexlo {
namespace {

constexpr uint64_t kListenId = 1;
constexpr uint64_t kWakeId = 2;
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// How often waiting threads look for connections past their deadline.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// A thread beyond the idle ones ends after this many quiet waits (about 5 s): threads are not
// made and ended for every burst of requests.
constexpr int kQuietWaitsBeforeExit = 20;
// The first read of a request, and the least a growing request buffer grows by.
constexpr size_t kFirstChunk = 16u << 10;
constexpr size_t kChunk = 64u << 10;
// How long a thread that answered a request waits for its sender's next one before it gives the
// connection back to the wait: a sender that makes one request after another is served as if
// the connection had a thread of its own, without the shared wait's hand-offs. A thread reading
// a request waits as long for each next part of it. The wait is the connection's receive
// time-out, so that a receive takes what comes without a poll before it.
constexpr uint32_t kLingerMs = 1;
// The most of an answer's storage a thread keeps for the next one.
constexpr size_t kKeptResponseBytes = 1u << 20;

// The lingering threads of all the process's servers that look for a request without sleeping
// now (kLingerSpin), and how many may: one for every kProcessorsPerSpinner processors the
// process may use.
std::atomic<int> spinners{0};
int MaxSpinners() {
  static const int most = [] {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return ::sched_getaffinity(0, sizeof usable, &usable) == 0
               ? CPU_COUNT(&usable) / kProcessorsPerSpinner
               : 0;
  }();
  return most;
}
// A place among the threads that look, if one is free.
bool TakeSpinner() {
  int looking = spinners.load(std::memory_order_relaxed);
  while (looking < MaxSpinners())
    if (spinners.compare_exchange_weak(looking, looking + 1, std::memory_order_relaxed))
      return true;
  return false;
}
void ReturnSpinner() { spinners.fetch_sub(1, std::memory_order_relaxed); }

std::string ChooseName() {
  static std::atomic<uint32_t> counter{0};
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  return CallbackName(counter.fetch_add(1) + 1, random);
}

// The message a server thread hands to its callbacks (RunCallback).
struct KeptIncomingMessage {
  std::shared_ptr<IncomingMessage> message;
};
std::shared_ptr<IncomingMessage>& KeptIncoming() {
  return win32::ThreadObject<KeptIncomingMessage>::Get().message;
}

bool Arm(int epollFd, int op, int fd, uint64_t id, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return ::epoll_ctl(epollFd, op, fd, &ev) == 0;
}

}  // namespace

int Server::Start(const char* name, unsigned flags, BexloServerCallback callback, void* context,
                  std::shared_ptr<Server>* out) {
  std::shared_ptr<Server> server(new Server);
  server->flags_ = flags;
  server->callback_ = callback;
  server->context_ = context;
  server->uid_ = ::geteuid();
  if (name != nullptr) {
    server->name_ = name;
    if (!IsValidName(server->name_)) return static_cast<int>(ERROR_INVALID_NAME);
    server->namespace_ = SessionNamespace(win32::machine::CurrentSessionId());
  } else {
    server->namespace_ = kCallbackNamespace;
  }
  server->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  server->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->epoll_.valid() || !server->wake_.valid())
    return static_cast<int>(Win32ErrorFromErrno(errno));
  for (int attempt = 0;; ++attempt) {
    if (name == nullptr) server->name_ = ChooseName();
    int r = server->registration_.Register(server->namespace_, server->name_, kBacklog,
                                           &server->listen_);
    if (r == 0) break;
    if (name != nullptr || r != static_cast<int>(ERROR_ALREADY_EXISTS) || attempt > 4) return r;
  }
  if (!Arm(server->epoll_.get(), EPOLL_CTL_ADD, server->wake_.get(), kWakeId, EPOLLIN) ||
      !Arm(server->epoll_.get(), EPOLL_CTL_ADD, server->listen_.get(), kListenId,
           EPOLLIN | EPOLLONESHOT))
    return static_cast<int>(Win32ErrorFromErrno(errno));
  server->nextSweep_ = (Clock::now() + kSweepInterval).time_since_epoch().count();
  {
    win32::MutexLock lock(server->mutex_);
    for (int i = 0; i < kIdleThreads; ++i) server->SpawnWorkerLocked();
  }
  *out = std::move(server);
  return 0;
}

Server::~Server() { Stop(); }

void Server::SpawnWorkerLocked() {
  for (auto& t : finished_) t.join();
  finished_.clear();
  ++idle_;
  std::thread worker([self = shared_from_this()] {
    win32::AtThreadEntry([&] { self->WorkerLoop(); },
                         [](DWORD code) {
                           OutputDebugStringA(("Bexlo: an exception ended a server thread (error " +
                                               std::to_string(code) + ")")
                                                  .c_str());
                         });
  });
  auto id = worker.get_id();
  threads_.emplace(id, std::move(worker));
}

void Server::WorkerLoop() {
  int quietWaits = 0;  // waits in a row that saw no event
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(epoll_.get(), &ev, 1,
                         static_cast<int>(std::chrono::milliseconds(kSweepInterval).count()));
    if (stopping_) {
      --idle_;
      return;  // Stop joins us
    }
    MaybeSweep();
    if (n <= 0) {
      if (++quietWaits < kQuietWaitsBeforeExit) continue;
      // More threads wait than a quiet server needs: end this one; the next spawn or Stop
      // joins it. The count goes down only while it stays above the idle ones, so that a thread
      // taking an event meanwhile still finds it reach 0 and starts another.
      int idle = idle_.load();
      do {
        if (idle <= kIdleThreads) break;
      } while (!idle_.compare_exchange_weak(idle, idle - 1));
      if (idle <= kIdleThreads) continue;
      win32::MutexLock lock(mutex_);
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
      }
      return;
    }
    quietWaits = 0;
    if (ev.data.u64 == kWakeId) continue;
    if (ev.data.u64 == kListenId) {
      AcceptAll();
      continue;
    }
    bool expired = false;
    ConnectionPtr c = TakeArmed(ev.data.u64, &expired);
    if (!c) continue;
    if (expired) {
      Close(c);
      continue;
    }
    // A sender whose request came within the linger of its connection's return to the wait sends
    // one request after another: the next answer lingers again.
    if (!c->lingers && Clock::now() - c->givenBack <= std::chrono::milliseconds(kLingerMs))
      c->lingers = true;
    // Someone must be left waiting: a callback may send to this very server.
    if (idle_.fetch_sub(1) == 1) {
      win32::MutexLock lock(mutex_);
      if (!stopping_ && idle_ <= 0 && static_cast<int>(threads_.size()) < kMaxWorkers)
        SpawnWorkerLocked();
    }

    // While its sender keeps sending, the connection stays with this thread.
    for (bool answered = HandleReadable(c, false); answered;) {
      switch (Linger(c)) {
        case Lingered::kCame:
          answered = HandleReadable(c, true);
          break;
        case Lingered::kQuiet:
          Rearm(c, true);
          answered = false;
          break;
        case Lingered::kClosed:
          answered = false;
          break;
      }
    }
    c.reset();

    if (stopping_) return;
    ++idle_;
  }
}

Server::ConnectionPtr Server::TakeArmed(uint64_t id, bool* expired) {
  ConnectionPtr c;
  {
    Shard& shard = ShardOf(id);
    win32::MutexLock lock(shard.mutex);
    auto it = shard.connections.find(id);
    if (it == shard.connections.end()) return nullptr;
    c = it->second;
  }
  win32::MutexLock lock(c->mutex);
  if (!c->armed) return nullptr;
  c->armed = false;
  *expired = c->expired;
  return c;
}

void Server::AcceptAll() {
  bool starved = false;
  for (int i = 0; i < 64; ++i) {
    {
      // Full: the senders still to come wait in the listening queue, where a connect waits for
      // room within the sender's time-out, instead of being closed unanswered. The next close
      // takes the queue up again.
      win32::MutexLock lock(mutex_);
      if (stopping_) return;
      if (connectionCount_ >= kMaxConnections) {
        acceptPaused_ = true;
        return;
      }
    }
    // Blocking, with the linger as its receive time-out: every receive that must not wait says
    // so (MSG_DONTWAIT), and so does every send.
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      break;
    }
    if (PrepareReceiveSlice(fd.get(), kLingerMs) != 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) continue;
    std::optional<bool> admin;  // looked at here only when the account is not the server's
    if (peer.uid != uid_) admin = win32::identity::IsAdministratorUid(peer.uid);
    const bool privileged = peer.uid == uid_ || *admin;
    win32::MutexLock lock(mutex_);
    if (stopping_) return;
    // Over its account's share the connection is closed at once; its sender sees it fail. (The
    // whole server's share was looked at before the accept: only this thread, which the
    // listening socket's one-shot wait lets in alone, adds connections.)
    if (!privileged && (accountConnections_[peer.uid] >= kConnectionsPerAccount ||
                        ordinaryConnections_ >= kOrdinaryConnections)) {
      if (accountConnections_[peer.uid] == 0) accountConnections_.erase(peer.uid);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->id = nextId_++;
    c->peer = peer;
    c->privileged = privileged;
    c->account = std::make_shared<ClientAccount>(peer.uid, admin);
    c->fd = SharedFd(std::move(fd));
    {
      win32::MutexLock connectionLock(c->mutex);
      c->deadline = Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
      c->armed = true;
    }
    // In the table before it is in the wait, so that its first event finds it.
    Shard& shard = ShardOf(c->id);
    {
      win32::MutexLock shardLock(shard.mutex);
      shard.connections.emplace(c->id, c);
    }
    if (!Arm(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), c->id, kConnectionEvents)) {
      win32::MutexLock shardLock(shard.mutex);
      shard.connections.erase(c->id);
      continue;
    }
    ++connectionCount_;
    if (!privileged) {
      ++accountConnections_[peer.uid];
      ++ordinaryConnections_;
    }
  }
  // Out of descriptors: let the ones in use end before the queue is looked at again.
  if (starved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  win32::MutexLock lock(mutex_);
  if (!stopping_)
    Arm(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), kListenId, EPOLLIN | EPOLLONESHOT);
}

bool Server::Reserve(const Connection& c, size_t bytes) {
  auto takeTotal = [&] {
    size_t now = bytes_.load();
    do {
      if (now + bytes > kByteBudget) return false;
    } while (!bytes_.compare_exchange_weak(now, now + bytes));
    return true;
  };
  if (c.privileged) return takeTotal();
  win32::MutexLock lock(budgetMutex_);
  auto& account = accountBytes_[c.peer.uid];
  if (ordinaryBytes_ + bytes > kOrdinaryBytes || account + bytes > kAccountBytes || !takeTotal()) {
    if (account == 0) accountBytes_.erase(c.peer.uid);
    return false;
  }
  account += bytes;
  ordinaryBytes_ += bytes;
  return true;
}

void Server::KeepReservedForNext(Connection& c) {
  const size_t kept = std::min(c.reserved, kKeptReservation);
  ReleaseBytes(c, c.reserved - kept);
  c.reserved = kept;
}

void Server::ReleaseBytes(const Connection& c, size_t bytes) {
  if (bytes == 0) return;
  bytes_ -= bytes;
  if (c.privileged) return;
  win32::MutexLock lock(budgetMutex_);
  ordinaryBytes_ -= bytes;
  auto it = accountBytes_.find(c.peer.uid);
  if (it != accountBytes_.end() && (it->second -= bytes) == 0) accountBytes_.erase(it);
}

bool Server::HandleReadable(const ConnectionPtr& c, bool lingered) {
  const int fd = c->fd.get();
  const bool startedEmpty = lingered || c->in.empty();
  bool progressed = lingered;
  for (;;) {
    if (!c->frame && c->in.size() >= kHeaderSize) {
      c->frame = DecodeHeader(c->in.data(), kHeaderSize, kKindRequest);
      if (!c->frame) return Close(c), false;
      // The bytes the connection still holds from its last request cover a request as short;
      // only a longer one reserves more.
      size_t body = c->frame->BodySize();
      if (body > c->reserved) {
        if (!Reserve(*c, body - c->reserved)) {
          ReplyStatus(fd, kStatusBusy);
          return Close(c), false;
        }
        c->reserved = body;
      }
      // A sender waits for each answer before it sends again: more than one request is not ours.
      if (c->in.size() > kHeaderSize + body) return Close(c), false;
      // The limit matters only to a request still to come in (most arrive with their header).
      if (c->in.size() < kHeaderSize + body)
        c->bodyDeadline = Clock::now() + std::chrono::milliseconds(kMaxRequestMs);
    }
    size_t total = c->frame ? kHeaderSize + c->frame->BodySize() : kHeaderSize;
    if (c->frame && c->in.size() == total) break;
    // Room for what may come: the header first, then the request in chunks that grow with what
    // has arrived, never beyond the announced size.
    if (c->in.capacity() == 0 || (c->frame && c->in.capacity() <= c->in.size())) {
      size_t want = c->frame ? std::min(total, std::max(c->in.size() * 2, c->in.size() + kChunk))
                             : kFirstChunk;
      if (!c->in.Reserve(want)) return Close(c), false;
    }
    size_t room = (c->frame ? std::min(total, c->in.capacity()) : c->in.capacity()) - c->in.size();
    // A sender in the middle of a large request is usually writing its next part already: the
    // receive waits a moment for it (the connection's receive time-out) rather than hand the
    // connection to another thread for every part. A sender that stalls costs this thread no
    // more than that moment. The first receive takes only what the event said is there.
    const bool wait = c->frame && progressed;
    ssize_t n = ::recv(fd, c->in.data() + c->in.size(), room, wait ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Rearm(c, false, startedEmpty && !c->in.empty(), progressed);
      return false;
    }
    if (n <= 0) return Close(c), false;
    progressed = true;
    c->in.Resize(c->in.size() + static_cast<size_t>(n));
  }
  auto request = ParseRequestBody(*c->frame, c->in.data() + kHeaderSize, c->frame->BodySize());
  if (!request) return Close(c), false;
  return ServeRequest(c, *request);
}

bool Server::SenderChannelBelongsTo(const std::string& channel, pid_t pid) const {
  // The sender's channel is one of its own servers; whichever namespace holds it, the process
  // listening there must be the sender.
  for (const auto& ns : ScopeNamespaces(3, win32::machine::CurrentSessionId(), channel))
    if (auto listener = ListenerPid(ns, channel); listener && *listener == pid) return true;
  return false;
}

void Server::ReplyStatus(int fd, uint32_t status) {
  uint8_t header[kHeaderSize];
  EncodeReplyHeader(header, status, 0, 0);
  iovec iov{header, sizeof header};
  SendAllWithin(fd, &iov, 1, kReplyTimeoutMs);
}

bool Server::ServeRequest(const ConnectionPtr& c, const RequestView& request) {
  if (request.name != name_) {
    ReplyStatus(c->fd.get(), BEXLO_NO_SUCH_SERVER);
    return Close(c), false;
  }
  if (!request.sender.empty() && request.sender != c->verifiedSender) {
    std::string sender(request.sender);
    if (!SenderChannelBelongsTo(sender, c->peer.pid)) {
      ReplyStatus(c->fd.get(), BEXLO_ACCESS_DENIED);
      return Close(c), false;
    }
    c->verifiedSender = std::move(sender);
  }
  if (c->privileged) return RunCallback(c, request);
  {
    win32::MutexLock lock(ordinaryMutex_);
    if (ordinaryRunning_ >= kOrdinaryWorkers) {
      // The rest of the threads are kept for administrators and the server's own account.
      ordinaryWaiting_.push_back(c);
      return false;
    }
    ++ordinaryRunning_;
  }
  bool answered = RunCallback(c, request);
  bool othersWait = false;
  {
    win32::MutexLock lock(ordinaryMutex_);
    othersWait = !ordinaryWaiting_.empty();
  }
  // This thread serves the requests that waited next: the connection goes back to the wait, so
  // that its sender's next request is not held up behind them.
  if (answered && othersWait) {
    Rearm(c, true);
    answered = false;
  }
  DrainOrdinary();
  return answered;
}

void Server::DrainOrdinary() {
  for (;;) {
    ConnectionPtr next;
    {
      win32::MutexLock lock(ordinaryMutex_);
      --ordinaryRunning_;
      if (stopping_ || ordinaryWaiting_.empty()) return;
      next = std::move(ordinaryWaiting_.front());
      ordinaryWaiting_.pop_front();
      ++ordinaryRunning_;
    }
    auto request =
        ParseRequestBody(*next->frame, next->in.data() + kHeaderSize, next->frame->BodySize());
    if (!request)
      Close(next);
    else if (RunCallback(next, *request))
      Rearm(next, true);
  }
}

bool Server::RunCallback(const ConnectionPtr& c, const RequestView& request) {
  // A request read from a connection that was given up is not served: its sender sees the
  // connection fail and may send it again.
  if (stopping_) return Close(c), false;
  if (c->pendingReply) {
    // Only a sender that did not wait for its answer finds its next request here first.
    if (!c->pendingReply->WaitSent(Clock::now() + std::chrono::milliseconds(kMaxRequestMs)))
      return Close(c), false;
    c->pendingReply.reset();
  }
  // The message (and its answer's storage) is this thread's from one request to the next, so
  // that neither is allocated again for every request: it is used again once nothing but this
  // thread holds it (its handle is gone with the callback's return, and no call that found it
  // before still runs), else a new one is made.
  std::shared_ptr<IncomingMessage>& kept = KeptIncoming();
  if (!kept || kept.use_count() != 1) kept = std::make_shared<IncomingMessage>();
  std::shared_ptr<IncomingMessage> message = kept;
  message->peer = c->peer;
  message->serverUid = uid_;
  message->senderChannel.clear();
  if (!request.sender.empty()) message->senderChannel = c->verifiedSender;
  message->account = c->account;
  const int fd = c->fd.get();
  {
    win32::MutexLock lock(message->mutex);
    if (request.post)
      message->replyFd.Reset();
    else
      message->replyFd = c->fd;
    message->deferred.reset();
  }
  if (request.post) {
    // Delivered: the sender goes on while the callback runs. Its next message on the same
    // connection is read only once this callback has returned, so the posts a sender makes one
    // after another reach the callback in the order it made them (a settings subscriber must
    // never see an older value after a newer one); posts of different senders, or of one
    // sender's threads at once, still run side by side.
    ReplyStatus(fd, 0);
    HANDLE handle = AddIncoming(message);
    {
      RunningIncoming running(handle, message);
      callback_(request.messageType, request.payload, request.payloadLength, handle, context_);
    }
    RemoveIncoming(handle);
    KeepReservedForNext(*c);
    c->served = true;
    return true;
  }

  // The answer is written into the kept message's storage, so that a large answer is neither
  // allocated nor its pages faulted in again for every request.
  {
    win32::MutexLock lock(message->mutex);
    message->response.clear();
  }
  HANDLE handle = AddIncoming(message);
  int code = 0;
  {
    RunningIncoming running(handle, message);
    code = callback_(request.messageType, request.payload, request.payloadLength, handle, context_);
  }
  RemoveIncoming(handle);
  KeepReservedForNext(*c);
  int sent = 0;
  {
    win32::MutexLock lock(message->mutex);
    message->replyFd.Reset();  // deferred now or never
    if (message->deferred) {
      // The answer leaves later, from whichever thread sends it.
      c->pendingReply = std::move(message->deferred);
      c->served = true;
      return true;
    }
    uint8_t replyHeader[kHeaderSize];
    EncodeReplyHeader(replyHeader, 0, code, message->response.size());
    iovec iov[2] = {{replyHeader, sizeof replyHeader},
                    {message->response.data(), message->response.size()}};
    sent = SendAllWithin(fd, iov, 2, kMaxRequestMs, kReplyTimeoutMs);
    if (message->response.capacity() > kKeptResponseBytes) message->response.Release();
  }
  if (sent != 0) return Close(c), false;
  c->served = true;
  return true;
}

Server::Lingered Server::Linger(const ConnectionPtr& c) {
  // Only while another thread waits for the other connections' events. A server that stops
  // meanwhile waits for the moment to pass (the wait is on the connection alone: every waiting
  // thread looking at one more descriptor in common would cost each request more than that).
  // Not for a sender whose next request did not come in the last such wait, as a subscriber's
  // notifications do not: the wait would cost its process a receive and a wake-up for nothing,
  // and its connection's return to the wait two changes of the set instead of one.
  if (stopping_ || idle_.load() < 1 || !c->lingers) return Lingered::kQuiet;
  // No idle deadline yet: the connection is this thread's until Rearm, which sets the deadline
  // the wait needs (the sweep looks only at connections in the wait).
  ClearRequest(c);
  // The wait is the receive itself, which takes the first part of the next request as it comes:
  // a sender that makes one request after another costs one receive and one send each.
  if (c->in.capacity() == 0 && !c->in.Reserve(kFirstChunk)) return Close(c), Lingered::kClosed;
  // A sender whose last request came at once is first looked for without sleeping, where the
  // process has processors to spare (kLingerSpin).
  bool looking = c->quickSender && TakeSpinner();
  const Clock::time_point since = Clock::now();
  for (;;) {
    ssize_t n = ::recv(c->fd.get(), c->in.data(), c->in.capacity(), looking ? MSG_DONTWAIT : 0);
    if (looking) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopping_ &&
          Clock::now() - since < kLingerSpin) {
        ::sched_yield();
        continue;
      }
      const int error = errno;
      ReturnSpinner();
      looking = false;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
      errno = error;
    }
    if (n > 0) {
      c->in.Resize(static_cast<size_t>(n));
      c->quickSender = Clock::now() - since <= kLingerSpin;
      // Out of the shared wait while its sender keeps sending: a descriptor in an epoll set has
      // the set's callback on its wait queue, which the sender's every send, and its every
      // receive of an answer (which frees room on this side), runs under the set's one lock,
      // shared by all the server's connections. With many senders at once that lock passes from
      // processor to processor twice for every exchange; a thread that keeps the connection
      // needs no event for it. (Taken out once the sender has shown it sends again at once: a
      // wait that ends with nothing leaves the descriptor in the set, re-armed with one change.)
      if (!c->outOfWait && ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr) == 0)
        c->outOfWait = true;
      return Lingered::kCame;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->lingers = false;
      return Lingered::kQuiet;
    }
    return Close(c), Lingered::kClosed;
  }
}

void Server::ClearRequest(const ConnectionPtr& c) {
  c->frame.reset();
  c->in.clear();
  if (c->in.capacity() > kKeptBufferBytes) c->in.Release();
}

void Server::EndRequest(const ConnectionPtr& c) {
  auto now = Clock::now();
  ClearRequest(c);
  win32::MutexLock lock(c->mutex);
  c->deadline = now + std::chrono::milliseconds(kIdleConnectionMs);
}

void Server::Rearm(const ConnectionPtr& c, bool requestDone, bool frameStarted, bool progressed) {
  if (requestDone) EndRequest(c);
  // In the wait, bytes stay reserved only for a request whose header is in.
  if (!c->frame) ReleaseBytes(*c, std::exchange(c->reserved, 0));
  auto now = Clock::now();
  if (requestDone) c->givenBack = now;
  if (stopping_) return Close(c);
  int fd = -1;
  bool added = false, addFailed = false;
  {
    win32::MutexLock lock(c->mutex);
    if (frameStarted && c->served) c->deadline = now + std::chrono::milliseconds(kFrameTimeoutMs);
    // Once its header is in, a request may take as long as it keeps coming, up to a limit.
    if (!requestDone && c->frame && progressed)
      c->deadline = std::min(now + std::chrono::milliseconds(kFrameTimeoutMs), c->bodyDeadline);
    // (A connection's first request keeps the deadline it got when it was accepted.)
    c->armed = true;
    fd = c->fd.get();
    if (c->outOfWait) {
      // Back into the set under the connection's lock: Stop, which closes an armed connection,
      // cannot close it (and its number pass to another file) before it is in. A thread that
      // takes its first event meanwhile waits for the lock and then finds it armed.
      c->outOfWait = false;
      added = Arm(epoll_.get(), EPOLL_CTL_ADD, fd, c->id, kConnectionEvents);
      addFailed = !added;
      if (addFailed) c->armed = false;
    }
  }
  if (added) return;
  if (addFailed) return Close(c);  // no room in the set: its sender sees it closed
  // Only Stop can close the connection meanwhile (the sweep only shuts it down), and a stopping
  // server accepts nothing afterwards, so the worst this meets is a descriptor that is no longer
  // in the set. Stop, which found the connection busy, closes it once it is armed, after this
  // thread has ended.
  if (!Arm(epoll_.get(), EPOLL_CTL_MOD, fd, c->id, kConnectionEvents) && errno != ENOENT &&
      errno != EBADF)
    Close(c);
}

void Server::Close(const ConnectionPtr& c) {
  win32::MutexLock lock(mutex_);
  CloseLocked(c);
}

void Server::CloseLocked(const ConnectionPtr& c) {
  {
    // Not armed any more: neither the sweep nor another thread's event touches its descriptor.
    win32::MutexLock lock(c->mutex);
    c->armed = false;
  }
  {
    Shard& shard = ShardOf(c->id);
    win32::MutexLock lock(shard.mutex);
    if (shard.connections.erase(c->id) == 0) return;
  }
  --connectionCount_;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  if (acceptPaused_ && !stopping_ && listen_.valid()) {
    acceptPaused_ = false;
    Arm(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), kListenId, EPOLLIN | EPOLLONESHOT);
  }
  ReleaseBytes(*c, std::exchange(c->reserved, 0));
  if (!c->privileged) {
    --ordinaryConnections_;
    auto it = accountConnections_.find(c->peer.uid);
    if (it != accountConnections_.end() && --it->second == 0) accountConnections_.erase(it);
  }
  c->fd.Reset();
}

void Server::MaybeSweep() {
  auto now = Clock::now();
  Clock::rep due = nextSweep_.load(std::memory_order_relaxed);
  if (now.time_since_epoch().count() < due) return;
  if (!nextSweep_.compare_exchange_strong(due, (now + kSweepInterval).time_since_epoch().count()))
    return;  // another thread sweeps this time
  Sweep();
}

void Server::Sweep() {
  // The descriptor is shut down, not closed: a thread may be about to re-arm it, and its number
  // must not pass to another file meanwhile. The shutdown wakes the connection, and the thread
  // that takes the event closes it.
  auto now = Clock::now();
  for (Shard& shard : shards_) {
    win32::MutexLock shardLock(shard.mutex);
    for (auto& [id, c] : shard.connections) {
      win32::MutexLock lock(c->mutex);
      if (c->armed && !c->expired && c->deadline <= now) {
        c->expired = true;
        ::shutdown(c->fd.get(), SHUT_RDWR);
      }
    }
  }
}

void Server::Stop() {
  if (stopping_.exchange(true)) {
    // A second Stop (the destructor after BexloStopServer) finds the work done, unless the first
    // one ran inside a callback and is still waiting; nothing more to do either way.
    return;
  }
  // No new sender finds us; then wake every waiting thread.
  registration_.Unpublish();
  uint64_t one = 1;
  if (wake_.valid() && ::write(wake_.get(), &one, sizeof one) < 0) {
    // Threads still wake within a sweep interval.
  }
  std::thread self;
  for (;;) {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
      win32::MutexLock lock(mutex_);
      // Connections no thread serves end now; those being served end when their answer is out.
      std::vector<ConnectionPtr> idle;
      for (Shard& shard : shards_) {
        win32::MutexLock shardLock(shard.mutex);
        for (auto& [id, c] : shard.connections) {
          // Taken from the wait at once, so that no thread takes its event before it is closed.
          win32::MutexLock connectionLock(c->mutex);
          if (!c->armed) continue;
          c->armed = false;
          idle.push_back(c);
        }
      }
      {
        win32::MutexLock ordinaryLock(ordinaryMutex_);
        for (auto& c : ordinaryWaiting_) idle.push_back(c);
        ordinaryWaiting_.clear();
      }
      for (auto& c : idle) CloseLocked(c);
      threads.swap(threads_);
      finished.swap(finished_);
    }
    if (threads.empty() && finished.empty()) break;
    for (auto& [id, t] : threads) {
      if (id == std::this_thread::get_id())
        self = std::move(t);  // the calling callback: it ends when it returns
      else
        t.join();
    }
    for (auto& t : finished) t.join();
  }
  if (self.joinable()) self.detach();
  {
    // Senders still queued on the listening socket are refused now.
    win32::MutexLock lock(mutex_);
    if (listen_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
    listen_.Reset();
  }
  registration_.Release();
}

}  // namespace bexlo
