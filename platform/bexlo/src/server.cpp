#include "server.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "frame.h"
#include "objects.h"
#include "win32/machine.h"

namespace bexlo {
namespace {

std::string ChooseName() {
  static std::atomic<uint32_t> counter{0};
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  char buf[64];
  std::snprintf(buf, sizeof buf, "bexlo-%x-%x-%08x", static_cast<unsigned>(::getpid()),
                counter.fetch_add(1) + 1, random);
  return buf;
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
  for (int attempt = 0;; ++attempt) {
    if (name == nullptr) server->name_ = ChooseName();
    int r = server->registration_.Register(server->namespace_, server->name_, kBacklog,
                                           &server->listen_);
    if (r == 0) break;
    if (name != nullptr || r != static_cast<int>(ERROR_ALREADY_EXISTS) || attempt > 4) return r;
  }
  {
    std::lock_guard lock(server->mutex_);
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
  std::thread worker([self = shared_from_this()] { self->WorkerLoop(); });
  auto id = worker.get_id();
  threads_.emplace(id, std::move(worker));
}

void Server::WorkerLoop() {
  for (;;) {
    UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    int err = errno;
    std::unique_lock lock(mutex_);
    if (stopping_) {
      --idle_;
      return;  // Stop joins us
    }
    if (!connection.valid()) {
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    --idle_;
    if (idle_ == 0) {
      if (static_cast<int>(threads_.size()) < kMaxConnections) {
        SpawnWorkerLocked();
      } else {
        // Every thread is taken: connections kept idle by their senders give theirs back, so
        // that senders waiting in the queue are served. Their senders reconnect when needed.
        for (auto& [fd, w] : waiting_)
          if (w.kept && !w.revoked) {
            w.revoked = true;
            ::shutdown(fd, SHUT_RDWR);
          }
      }
    }
    lock.unlock();

    Serve(std::move(connection));

    lock.lock();
    if (stopping_) return;
    if (idle_ >= kMaxIdleThreads) {
      // Enough threads wait already: end this one; the next spawn or Stop joins it.
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
    ++idle_;
  }
}

void Server::ReplyStatus(int fd, uint32_t status, const Deadline& deadline) {
  uint8_t header[kHeaderSize];
  EncodeReplyHeader(header, status, 0, 0);
  iovec iov{header, sizeof header};
  SendAll(fd, &iov, 1, deadline);
}

bool Server::SenderChannelBelongsTo(const std::string& channel, pid_t pid) const {
  // The sender's channel is one of its own servers; whichever namespace holds it, the process
  // listening there must be the sender.
  for (const auto& ns : ScopeNamespaces(3, win32::machine::CurrentSessionId()))
    if (auto listener = ListenerPid(ns, channel); listener && *listener == pid) return true;
  return false;
}

bool Server::ReadRequest(int fd, bool first, std::vector<uint8_t>* body,
                         std::optional<FrameHeader>* header, std::optional<RequestView>* request) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // With every thread taken and none left to accept, a connection is not kept waiting: its
    // thread goes back to serve the senders in the queue.
    if (!first && idle_ == 0 && static_cast<int>(threads_.size()) >= kMaxConnections) return false;
    waiting_[fd] = Waiting{!first, false};
  }
  // A kept connection may sit idle for a while; once a request starts it must arrive in time.
  uint8_t headerBytes[kHeaderSize];
  bool ok = RecvAll(fd, headerBytes, 1,
                    Deadline::AfterMs(first ? kServerIoTimeoutMs : kIdleConnectionMs)) == 0;
  Deadline deadline = Deadline::AfterMs(kServerIoTimeoutMs);
  ok = ok && RecvAll(fd, headerBytes + 1, sizeof headerBytes - 1, deadline) == 0 &&
       (*header = DecodeHeader(headerBytes, sizeof headerBytes, kKindRequest)).has_value();
  if (ok) {
    body->resize((*header)->BodySize());
    ok = RecvAll(fd, body->data(), body->size(), deadline) == 0 &&
         (*request = ParseRequestBody(**header, body->data(), body->size())).has_value();
  }
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(fd);
  // A request read from a connection that was given up is not served: its sender saw the
  // connection fail and may send it again.
  if (it != waiting_.end()) {
    if (it->second.revoked || stopping_) ok = false;
    waiting_.erase(it);
  }
  return ok;
}

void Server::Serve(UniqueFd connection) {
  const int fd = connection.get();
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  std::vector<uint8_t> body;
  std::optional<FrameHeader> header;
  std::optional<RequestView> request;
  std::string verifiedSender;  // the peer process stays the same for the connection's life
  // A malformed or incomplete frame (or a connection that only probed who listens here) ends
  // this connection and nothing else.
  for (bool first = true; ReadRequest(fd, first, &body, &header, &request); first = false) {
    Deadline deadline = Deadline::AfterMs(kServerIoTimeoutMs);
    if (request->name != name_) return ReplyStatus(fd, 3, deadline);
    auto message = std::make_shared<IncomingMessage>();
    message->peer = peer;
    message->serverUid = uid_;
    if (!request->sender.empty()) {
      std::string sender(request->sender);
      if (sender != verifiedSender) {
        if (!SenderChannelBelongsTo(sender, peer.pid)) return ReplyStatus(fd, 5, deadline);
        verifiedSender = sender;
      }
      message->senderChannel = std::move(sender);
    }
    if (request->post) {
      // Delivered: the sender goes on while the callback runs; the connection ends here.
      ReplyStatus(fd, 0, deadline);
      connection.Reset();
    }

    HANDLE handle = AddIncoming(message);
    int code =
        callback_(request->messageType, request->payload, request->payloadLength, handle, context_);
    RemoveIncoming(handle);
    if (!connection.valid()) return;

    std::lock_guard lock(message->mutex);
    uint8_t replyHeader[kHeaderSize];
    EncodeReplyHeader(replyHeader, 0, code, message->response.size());
    iovec iov[2] = {{replyHeader, sizeof replyHeader},
                    {message->response.data(), message->response.size()}};
    if (SendAll(fd, iov, 2, deadline) != 0) return;
  }
}

void Server::Stop() {
  if (stopping_.exchange(true)) {
    // A second Stop (the destructor after BexloStopServer) finds the work done, unless the first
    // one ran inside a callback and is still waiting; nothing more to do either way.
    return;
  }
  // No new sender finds us; then wake the threads waiting in accept and the reads in progress.
  registration_.Unpublish();
  ::shutdown(listen_.get(), SHUT_RDWR);
  std::thread self;
  for (;;) {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto& [fd, w] : waiting_) {
        w.revoked = true;
        ::shutdown(fd, SHUT_RDWR);
      }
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
  registration_.Release();
  // The listening socket closes with the last reference (a detached calling worker may still
  // hold one); connections still queued there are refused then.
}

}  // namespace bexlo
