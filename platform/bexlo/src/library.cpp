// The exported functions: argument checks, handle look-ups, the sender's side of a message, and
// the identity questions a callback asks about the message it was handed.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "bexlo/bexlo.h"
#include "endpoint.h"
#include "frame.h"
#include "io.h"
#include "objects.h"
#include "server.h"
#include "win32/boundary.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/thread_object.h"

namespace bexlo {
namespace {

#define BEXLO_EXPORT extern "C" __attribute__((visibility("default")))

struct SendOptions {
  uint32_t timeoutMs = 0;
  HANDLE server = nullptr;
  bool post = false;
  // An unconfirmed post (BEXLO_POST_UNCONFIRMED): it may return before its own acknowledgement.
  bool unconfirmed = false;
};

void ParsePost(uint32_t value, SendOptions* out) {
  out->post = value != 0;
  out->unconfirmed = value == BEXLO_POST_UNCONFIRMED;
}

// Reads the options record by its size: 24 is the six-u32 layout, 40 the natural-width one.
int ParseOptions(const void* options, SendOptions* out) {
  if (options == nullptr) return 0;
  uint32_t size = 0;
  std::memcpy(&size, options, sizeof size);
  if (size == sizeof(BexloSendOptions32)) {
    BexloSendOptions32 o;
    std::memcpy(&o, options, sizeof o);
    out->timeoutMs = o.TimeoutMs;
    out->server = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(o.Server));
    ParsePost(o.Post, out);
    return 0;
  }
  if (size == sizeof(BexloSendOptions)) {
    BexloSendOptions o;
    std::memcpy(&o, options, sizeof o);
    out->timeoutMs = o.TimeoutMs;
    out->server = o.Server;
    ParsePost(o.Post, out);
    return 0;
  }
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

struct Outgoing {
  std::string_view name;
  std::string_view sender;
  unsigned messageType = 0;
  const void* data = nullptr;
  size_t length = 0;
  bool post = false;
  bool unconfirmed = false;  // a post that may return before its own acknowledgement
};

// What the sender knows of a connection beyond its descriptor. A post waits for its own
// acknowledgement, so that 0 means the server has read it. An unconfirmed post waits for the
// server's acknowledgement of the message before it on the connection, not for its own: its sender
// has agreed to learn of a refusal (or of a server stopping before it read the post) only from the
// connection's next message. The server reads a connection's next request only once it has answered
// the one before (and, for a post, once that post's callback has returned), so a post sent before
// that answer came would only wait in the socket, and a server never finds more than one request of
// a connection to read. An unconfirmed post on a connection that has carried no answered message
// yet, or whose last answered message named another sender channel, waits for its own
// acknowledgement: the server checks the server name and the sender channel there, and their
// failures (3, 5) are then the post's own result. So does one on a connection that has been quiet
// for a while: its server gives a quiet connection up (and drops what came on it unread) once it
// has been idle for kIdleConnectionMs, and a post that arrived just then would be lost with 0 as
// its result; one that waits for its acknowledgement finds out and goes once more on a fresh
// connection.
struct Link {
  bool answered = false;  // a message on it was answered (acknowledged)
  bool owed = false;      // the last message was a post whose acknowledgement is still to be read
  size_t sender = 0;      // SenderKey of the last answered message's sender channel
  // When the last message on it began to leave: its server gives the connection up no sooner than
  // kIdleConnectionMs after it has read that message.
  Clock::time_point sent{};
};
size_t SenderKey(std::string_view sender) { return std::hash<std::string_view>()(sender); }
// How long after the start of the message before it an unconfirmed post may be in the connection
// without waiting for its own acknowledgement: well within the time the server keeps a quiet
// connection.
constexpr auto kUnansweredPostWindow = std::chrono::milliseconds(kIdleConnectionMs / 2);

// Connections kept for the next message to the same server. A kept connection carries the
// credentials of the process and account that opened it, so it is used again only by that same
// process (not a forked child) under that same account.
struct KeptConnection {
  UniqueFd fd;
  unsigned forks = 0;  // ForkCount() of the process that opened it
  uid_t uid = 0;
  Link link;
  // The sending thread (its SenderThread) whose post on it is still to be acknowledged, while it
  // lives: no other thread's message takes it before the acknowledgement has come, so that it is
  // never held up behind a post that the server has not read yet (a callback of the same sender
  // may be holding the server's reading of that connection up). An unconfirmed post is the
  // exception: it keeps the order of the one before it (see KeptList).
  const void* owner = nullptr;
};

// The forks this process came from, counted without a system call (unlike getpid) for every
// message that looks for a kept connection.
std::atomic<unsigned> g_forks{0};
unsigned ForkCount() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}
// How many connections to one server a process keeps. Root has room kept at every server: it
// keeps one for each of up to 32 threads that send at once. Any other account keeps a quarter
// of its share of a server's connections, so that one busy process leaves room for its
// account's others.
constexpr size_t kKeptPerServerForRoot = 32;
constexpr size_t kKeptPerServer = 8;
size_t KeptPerServer(uid_t uid) { return uid == 0 ? kKeptPerServerForRoot : kKeptPerServer; }
// Room for the first part of an answer, and the most a thread keeps for answers nobody reads.
constexpr size_t kFirstResponseRoom = 16u << 10;
constexpr size_t kKeptScratchBytes = 1u << 20;
// The longest a receive of an answer waits in the kernel at a time: the deadline is looked at
// after each slice, and the last slice before it is a poll that ends there.
constexpr uint32_t kReceiveSliceMs = 100;
// A store notifies every subscriber's own server: room for that many kept, with at most
// kKeptDescriptors descriptors kept in all.
constexpr size_t kKeptServers = 128;
constexpr size_t kKeptDescriptors = 512;

// Every send takes a connection from here and gives it back, from every sending thread at once
// (a store notifies each subscriber from a thread of its own): the servers are spread over shards
// with a lock each. The bound on servers kept for is counted over all shards.
constexpr size_t kCacheShards = 16;

// The connections kept for one server, wherever they are: in its list or in a thread's own slot.
// kRetired once the server has left the cache; nothing is counted for it after that.
struct KeptCount {
  std::atomic<size_t> kept{0};
};
constexpr size_t kRetired = SIZE_MAX / 2;

// The unconfirmed posts of all the process's threads to one server keep their order: they go one
// at a time, each taking the server's turn for the whole send (a thread whose turn is taken waits
// for it), and one that leaves its acknowledgement owed keeps its connection in `owed`, where the
// next one takes it wherever its thread is. The server reads that connection's next message only
// once the post's callback has returned, so the later post cannot overtake it, as it could on
// another connection (an acknowledgement comes before the callback runs, so reading it first
// would not do).
struct KeptList {
  std::shared_ptr<KeptCount> count = std::make_shared<KeptCount>();
  std::vector<KeptConnection> connections;
  // The connection whose last message is an unconfirmed post still to be acknowledged, counted
  // with the others; its owner is the thread that sent that post.
  KeptConnection owed;
  // Whether a message holds the turn, taken in the process whose ForkCount() is turnForks (a
  // forked child's copy is no turn of its own threads').
  bool turn = false;
  unsigned turnForks = 0;
};
bool TurnHeld(const KeptList& entry) { return entry.turn && entry.turnForks == ForkCount(); }

struct CacheShard {
  win32::Mutex mutex;
  std::map<std::string, KeptList> kept GUARDED_BY(mutex);
  std::condition_variable turns;  // a server's turn was given back
};
struct ConnectionCache {
  CacheShard shards[kCacheShards];
  std::atomic<size_t> servers{0};      // entries in all shards' `kept`
  std::atomic<size_t> descriptors{0};  // connections counted in all KeptCounts
};
ConnectionCache& Cache() {
  static auto* cache = new ConnectionCache;
  return *cache;
}
CacheShard& ShardOf(const std::string& key) {
  return Cache().shards[std::hash<std::string>()(key) % kCacheShards];
}

// The key of a server in the connection cache, built in `key`, storage the calling thread keeps,
// so that a send on a kept connection copies no path and allocates nothing for it.
const std::string& CacheKey(std::string& key, const std::string& ns, std::string_view name) {
  key.assign(win32::machine::Root().native());
  key.push_back('\0');
  key.append(ns);
  key.push_back('\0');
  key.append(name);
  return key;
}

// One more connection counted for a server; false when the server has its share (or has left the
// cache) or the process keeps all the descriptors it may.
bool CountKept(KeptCount& count, size_t limit) {
  auto& cache = Cache();
  if (cache.descriptors.fetch_add(1) >= kKeptDescriptors) {
    cache.descriptors.fetch_sub(1);
    return false;
  }
  size_t now = count.kept.load();
  do {
    if (now >= limit) {
      cache.descriptors.fetch_sub(1);
      return false;
    }
  } while (!count.kept.compare_exchange_weak(now, now + 1));
  return true;
}

void UncountKept(KeptCount& count) {
  count.kept.fetch_sub(1);
  Cache().descriptors.fetch_sub(1);
}

// Takes the server out of the cache once nothing is kept for it and no message holds its turn.
// The shard's lock is held.
void RetireIfIdle(CacheShard& shard, std::map<std::string, KeptList>::iterator it)
    REQUIRES(shard.mutex) {
  size_t none = 0;
  if (!it->second.connections.empty() || TurnHeld(it->second) ||
      !it->second.count->kept.compare_exchange_strong(none, kRetired))
    return;
  shard.kept.erase(it);
  Cache().servers.fetch_sub(1);
}

// Every server nothing is kept for leaves the cache, to make room for others.
void RetireIdleServers() {
  for (CacheShard& shard : Cache().shards) {
    win32::MutexLock lock(shard.mutex);
    for (auto it = shard.kept.begin(); it != shard.kept.end();) {
      auto next = std::next(it);
      RetireIfIdle(shard, it);
      it = next;
    }
  }
}

// The server's entry, made when there is room for one more server; end() when there is none.
std::map<std::string, KeptList>::iterator FindOrAddServer(CacheShard& shard, const std::string& key)
    REQUIRES(shard.mutex) {
  auto it = shard.kept.find(key);
  if (it != shard.kept.end()) return it;
  auto& cache = Cache();
  size_t servers = cache.servers.load();
  do {
    if (servers >= kKeptServers) return shard.kept.end();
  } while (!cache.servers.compare_exchange_weak(servers, servers + 1));
  return shard.kept.emplace(key, KeptList()).first;
}

// A kept connection is used again only by the process and account that opened it (closing an
// inherited copy leaves the parent's connection alone). Whether the server has closed it
// meanwhile shows in the request's own send, which then fails before the server took any of it
// (see Exchange): no system call is spent on asking first.
bool Usable(const KeptConnection& c, uid_t uid) { return c.forks == ForkCount() && c.uid == uid; }

// Each thread keeps the connection of its last message to a server in a slot of its own, taken
// and given back without a lock: the threads that send to one server again and again (the
// clients of the settings store) do not wait for one another. The slot holds one of the
// server's counted connections for as long as the thread keeps sending there, also while the
// connection is lent to a message in progress; a slot left without a connection gives it up as
// soon as the thread looks at it for another server.
struct OwnConnection {
  std::string key;
  std::shared_ptr<KeptCount> count;  // set while the slot holds one of the server's count
  KeptConnection connection;         // invalid while lent out (or after the message failed)

  ~OwnConnection() { GiveUp(); }
  void GiveUp() {
    connection.fd.Reset();
    if (count) UncountKept(*count);
    count.reset();
  }
};
// The namespaces a thread's sends look in first (LeadingNamespaces), with what they were made for.
struct KeptNamespaces {
  bool valid = false;
  int scope = 0;
  uint32_t session = 0;
  bool callbackName = false;  // in the callback scope: a library-chosen name
  std::vector<std::string> namespaces;
};

// What a sending thread keeps from one message to the next, in one object (ThreadObject): a send
// takes its address once.
struct SenderThread {
  ~SenderThread();
  std::string target;  // the server's name
  std::string key;     // CacheKey
  OwnConnection own;
  Buffer scratch;  // where the answer of a send without a reply message (or of a post) is read to
  Buffer staged;   // made by the first short answer the thread receives (ReceiveReply)
  KeptNamespaces namespaces;
  bool owns = false;  // connections in the lists may still name this thread their owner
};
SenderThread& Sender() { return win32::ThreadObject<SenderThread>::Get(); }

// A message's hold of its server's turn for unconfirmed posts (see KeptList), given back when it
// ends. The entry stays in the cache while its turn is held.
struct PostTurn {
  CacheShard* shard = nullptr;  // null: no turn held
  std::map<std::string, KeptList>::iterator entry;

  PostTurn() = default;
  PostTurn(const PostTurn&) = delete;
  PostTurn& operator=(const PostTurn&) = delete;
  ~PostTurn() {
    if (shard == nullptr) return;
    {
      win32::MutexLock lock(shard->mutex);
      entry->second.turn = false;
      RetireIfIdle(*shard, entry);
    }
    shard->turns.notify_all();
  }
  void Hold(CacheShard& s, std::map<std::string, KeptList>::iterator it) REQUIRES(s.mutex) {
    it->second.turn = true;
    it->second.turnForks = ForkCount();
    shard = &s;
    entry = it;
  }
};

// Takes the connection in the server's `owed` place, uncounted, when the process and account that
// opened it send; one that a forked child finds there is closed.
UniqueFd TakeOwed(KeptList& entry, uid_t uid, Link* link) {
  KeptConnection& c = entry.owed;
  if (!c.fd.valid()) return UniqueFd();
  if (c.forks != ForkCount()) {
    c.fd.Reset();
    UncountKept(*entry.count);
    return UniqueFd();
  }
  if (c.uid != uid) return UniqueFd();
  UncountKept(*entry.count);
  c.owner = nullptr;
  *link = c.link;
  return std::move(c.fd);
}

// For an unconfirmed post: takes the server's turn, waiting for it while another message holds it
// (kIoTimeout at the deadline), and with it the connection that carries the post before this one
// whose acknowledgement is still owed, if there is one. 0 without a turn when the cache has no
// room for the server: then none of its connections is kept, and none carries an owed post.
int TakeTurn(const std::string& key, uid_t uid, const Deadline& deadline, PostTurn* turn,
             UniqueFd* fd, Link* link) {
  CacheShard& shard = ShardOf(key);
  for (bool retired = false;; retired = true) {
    {
      win32::MutexLock lock(shard.mutex);
      for (;;) {
        auto it = FindOrAddServer(shard, key);
        if (it == shard.kept.end()) break;
        if (!TurnHeld(it->second)) {
          turn->Hold(shard, it);
          *fd = TakeOwed(it->second, uid, link);
          return 0;
        }
        if (deadline.infinite) {
          lock.Wait(shard.turns);
        } else if (lock.WaitUntil(shard.turns, deadline.at) == std::cv_status::timeout &&
                   deadline.Passed()) {
          return kIoTimeout;
        }
      }
    }
    if (retired) return 0;
    RetireIdleServers();
  }
}

// The connection of the thread's own slot for the server, or an invalid one.
UniqueFd TakeOwn(OwnConnection& own, const std::string& key, uid_t uid, Link* link) {
  if (own.count && own.key == key && own.connection.fd.valid()) {
    if (Usable(own.connection, uid)) {
      *link = own.connection.link;
      return std::move(own.connection.fd);
    }
    own.GiveUp();
  } else if (own.count && !own.connection.fd.valid() && own.key != key) {
    own.GiveUp();
  }
  return UniqueFd();
}

// Whether what the server sent on a connection whose post's acknowledgement is owed has come (or
// the connection has ended): then nothing of another thread's waits there any more, and the next
// message there reads it first.
bool AckArrived(int fd) {
  uint8_t byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// The connection given back last to the server's list that the thread `self` may take, or an
// invalid one: one that carries another thread's post that its server has not acknowledged yet is
// left to that thread. The connection of the thread's own unconfirmed post whose acknowledgement
// is owed comes first, taken with the server's turn (`turn`) when no other message holds it, so
// that the thread's next message there cannot overtake that post.
UniqueFd TakeShared(const std::string& key, uid_t uid, const void* self, PostTurn* turn,
                    Link* link) {
  CacheShard& shard = ShardOf(key);
  for (;;) {
    KeptConnection c;
    {
      win32::MutexLock lock(shard.mutex);
      auto it = shard.kept.find(key);
      if (it == shard.kept.end()) return UniqueFd();
      if (turn != nullptr && turn->shard == nullptr && it->second.owed.owner == self &&
          it->second.owed.fd.valid() && !TurnHeld(it->second)) {
        if (UniqueFd fd = TakeOwed(it->second, uid, link); fd.valid()) {
          turn->Hold(shard, it);
          return fd;
        }
      }
      auto& list = it->second.connections;
      for (size_t i = list.size(); i-- > 0;) {
        if (list[i].owner != nullptr && list[i].owner != self && !AckArrived(list[i].fd.get()))
          continue;
        c = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        UncountKept(*it->second.count);
        break;
      }
      RetireIfIdle(shard, it);
    }
    if (!c.fd.valid()) return UniqueFd();
    // Looked at outside the lock: every thread sending to the same server takes from the same
    // list. A stale one is closed here and the next one looked at.
    if (Usable(c, uid)) {
      *link = c.link;
      return std::move(c.fd);
    }
  }
}

// A kept connection for the server, or an invalid one: the thread's own, else the one given back
// last to the server's list.
UniqueFd TakeKept(OwnConnection& own, const std::string& key, uid_t uid, const void* self,
                  PostTurn* turn, Link* link) {
  *link = Link();
  if (UniqueFd fd = TakeOwn(own, key, uid, link); fd.valid()) return fd;
  return TakeShared(key, uid, self, turn, link);
}

// Lets others take the connections that `self`, a sending thread that ends, left in the lists.
void ReleaseOwned(const void* self) {
  for (CacheShard& shard : Cache().shards) {
    win32::MutexLock lock(shard.mutex);
    for (auto& [key, entry] : shard.kept) {
      for (KeptConnection& c : entry.connections)
        if (c.owner == self) c.owner = nullptr;
      if (entry.owed.owner == self) entry.owed.owner = nullptr;
    }
  }
}

SenderThread::~SenderThread() {
  if (owns) ReleaseOwned(this);
}

// fd was opened (or taken from the kept ones) by this process under the account uid, and has just
// carried a whole exchange; TakeKept looked for the same server on this thread before it. `self`
// is the sending thread, which owns the connection while the acknowledgement of its post is
// owed. An unconfirmed post that holds the server's turn (`turn`) and left its acknowledgement
// owed keeps the connection in the server's owed place, where the next unconfirmed post of any
// thread takes it. False, with fd left to the caller, when there was no room to keep it.
bool Keep(OwnConnection& own, const std::string& key, UniqueFd& fd, uid_t uid, const Link& link,
          const void* self, const PostTurn& turn, bool* owned) {
  if (link.owed && turn.shard != nullptr) {
    win32::MutexLock lock(turn.shard->mutex);
    KeptList& entry = turn.entry->second;
    if (!entry.owed.fd.valid()) {
      bool counted = false;
      if (own.count && own.key == key && !own.connection.fd.valid()) {
        // The thread's own slot, which the connection came from, gives its count to that place.
        if (own.count == entry.count) {
          own.count.reset();
          counted = true;
        } else {
          own.GiveUp();
        }
      }
      if (!counted && !CountKept(*entry.count, KeptPerServer(uid))) return false;
      entry.owed = {std::move(fd), ForkCount(), uid, link, self};
      *owned = true;
      return true;
    }
  }
  // The thread's own slot, when the connection came from it (TakeKept gave up a slot left empty
  // for another server, so one that is still counted here holds a connection).
  if (own.count && own.key == key && !own.connection.fd.valid()) {
    own.connection = {std::move(fd), ForkCount(), uid, link};
    return true;
  }
  CacheShard& shard = ShardOf(key);
  for (bool retired = false;; retired = true) {
    {
      win32::MutexLock lock(shard.mutex);
      auto it = FindOrAddServer(shard, key);
      if (it != shard.kept.end()) {
        KeptList& entry = it->second;
        if (!CountKept(*entry.count, KeptPerServer(uid))) {
          RetireIfIdle(shard, it);
          return false;
        }
        if (!own.count) {
          own.key = key;
          own.count = entry.count;
          own.connection = {std::move(fd), ForkCount(), uid, link};
        } else {
          entry.connections.push_back(
              {std::move(fd), ForkCount(), uid, link, link.owed ? self : nullptr});
          if (link.owed) *owned = true;
        }
        return true;
      }
    }
    // Every place for a server is taken: the ones nothing is kept for make room, once.
    if (retired) return false;
    RetireIdleServers();
  }
}

// Receives a reply: the header and what fits of the response in one call once it is readable,
// then the rest. 0, or 4, 109 (*answered tells whether any of it had arrived), 13, an error.
int ReceiveReply(int fd, FrameHeader* header, Buffer* response, Buffer& staged,
                 const Deadline& deadline, bool* answered) {
  uint8_t bytes[kHeaderSize];
  if (response->capacity() < kFirstResponseRoom && !response->Reserve(kFirstResponseRoom))
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  size_t got = 0;
  for (;;) {
    // The receive itself waits for the answer, a slice at a time, while the deadline is further
    // away than that; closer to it, a poll ends the wait at the deadline.
    const bool wait = deadline.MoreThan(kReceiveSliceMs);
    if (!wait) {
      if (int r = WaitReadable(fd, deadline); r != 0) return r;
    }
    ssize_t n;
    if (response->capacity() <= kFirstResponseRoom &&
        (staged.capacity() != 0 || staged.Reserve(kHeaderSize + kFirstResponseRoom))) {
      // Room for no more than a short answer: a plain receive into storage of the thread, then
      // a copy of what came, costs the kernel less than a receive into two pieces.
      n = ::recv(fd, staged.data(), kHeaderSize + response->capacity(), wait ? 0 : MSG_DONTWAIT);
      if (n > 0) {
        const size_t header = std::min<size_t>(static_cast<size_t>(n), kHeaderSize);
        std::memcpy(bytes, staged.data(), header);
        if (static_cast<size_t>(n) > header) {
          response->Resize(static_cast<size_t>(n) - header);
          CopyBytes(response->data(), staged.data() + header, static_cast<size_t>(n) - header);
        }
      }
    } else {
      iovec iov[2] = {{bytes, sizeof bytes}, {response->data(), response->capacity()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::recvmsg(fd, &msg, wait ? 0 : MSG_DONTWAIT);
    }
    if (n > 0) {
      got = static_cast<size_t>(n);
      break;
    }
    if (n == 0) return kIoBroken;  // closed before any of the answer
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET || errno == EPIPE ? kIoBroken
                                                 : static_cast<int>(Win32ErrorFromErrno(errno));
  }
  *answered = true;
  size_t payloadGot = 0;
  if (got < kHeaderSize) {
    if (int r = RecvAll(fd, bytes + got, kHeaderSize - got, deadline, nullptr, kReceiveSliceMs);
        r != 0)
      return r;
  } else {
    payloadGot = got - kHeaderSize;
  }
  auto h = DecodeHeader(bytes, sizeof bytes, kKindReply);
  // One answer per request: bytes beyond it are not from a server of ours.
  if (!h || payloadGot > h->payloadLength) return static_cast<int>(ERROR_INVALID_DATA);
  *header = *h;
  response->Resize(payloadGot);
  if (!response->Resize(h->payloadLength)) return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  return RecvAll(fd, response->data() + payloadGot, h->payloadLength - payloadGot, deadline,
                 nullptr, kReceiveSliceMs);
}

// What a whole reply's status word says: 0 delivered; 3, 5 and 1816 as the server answered them;
// 13 for a word no server of ours sends.
int ReplyResult(const FrameHeader& h) {
  if (h.word == BEXLO_NO_SUCH_SERVER || h.word == BEXLO_ACCESS_DENIED || h.word == kStatusBusy)
    return static_cast<int>(h.word);
  return h.word == 0 ? 0 : static_cast<int>(ERROR_INVALID_DATA);
}

// One request and its reply. 0, 3 (the server there is not the one named), 5, 4, 109 (the
// server went away; *answered tells whether any of its reply had arrived), 13 (a malformed
// reply), 1816 (the server's budget for requests is taken), or an error code. kStale when the
// connection was closed by its server before any of the request was sent: the server has not
// seen it.
constexpr int kStale = -1;

// Reads the acknowledgement of the unconfirmed post sent last on the connection. 0; the status the
// server refused that post with (3, 5, 1816; the server has closed the connection); kStale when the
// connection ended without it (nothing more was sent on it); 4 at the deadline; 13 for anything but
// a status; or an error code. The acknowledgement stays owed only when none of it was read.
int ReceiveOwedAck(SenderThread& thread, int fd, Link& link, const Deadline& deadline) {
  FrameHeader h;
  bool arrived = false;
  Buffer& scratch = thread.scratch;
  int r = ReceiveReply(fd, &h, &scratch, thread.staged, deadline, &arrived);
  if (r == kIoBroken) return kStale;
  if (r != 0) {
    if (arrived) link.owed = false;
    return r;
  }
  if (h.payloadLength != 0) return static_cast<int>(ERROR_INVALID_DATA);
  link.owed = false;
  return ReplyResult(h);
}

int Exchange(SenderThread& thread, int fd, Link& link, const Outgoing& out, ReplyMessage* reply,
             const Deadline& deadline, bool* answered) {
  *answered = false;
  // The post before this one on the connection is acknowledged first: until then the server reads
  // nothing more of the connection (it is usually in by now, the receive does not wait).
  if (link.owed) {
    if (int r = ReceiveOwedAck(thread, fd, link, deadline); r != 0) return r;
  }
  const size_t sender = SenderKey(out.sender);
  uint8_t header[kHeaderSize];
  EncodeRequestHeader(header, out.messageType, out.post, out.name.size(), out.sender.size(),
                      out.length);
  iovec iov[4] = {{header, sizeof header},
                  {const_cast<char*>(out.name.data()), out.name.size()},
                  {const_cast<char*>(out.sender.data()), out.sender.size()},
                  {const_cast<void*>(out.data), out.length}};
  size_t taken = 0;
  const Clock::time_point before = std::exchange(link.sent, Clock::now());
  if (int r = SendAll(fd, iov, 4, deadline, 0, &taken); r != 0)
    return r == kIoBroken && taken == 0 ? kStale : r;
  if (out.unconfirmed && link.answered && link.sender == sender &&
      Clock::now() - before < kUnansweredPostWindow) {
    // In the connection of a server that has taken this sender's messages on it before, and
    // keeps the connection for a while yet: its acknowledgement is read before the connection's
    // next message.
    link.owed = true;
    return 0;
  }

  FrameHeader h;
  int r = 0;
  if (reply == nullptr || out.post) {
    Buffer& scratch = thread.scratch;
    r = ReceiveReply(fd, &h, &scratch, thread.staged, deadline, answered);
    if (scratch.capacity() > kKeptScratchBytes) scratch.Release();
    if (r == 0) r = ReplyResult(h);
  } else {
    win32::MutexLock lock(reply->mutex);
    r = ReceiveReply(fd, &h, &reply->response, thread.staged, deadline, answered);
    if (r == 0) r = ReplyResult(h);
    if (r != 0) {
      reply->response.clear();
    } else {
      reply->returnCode = h.code;
    }
  }
  if (r == 0) {
    link.answered = true;
    link.sender = sender;
  }
  return r;
}

// LeadingScopeNamespaces for a send, kept by the thread while its sends keep the same scope and
// session (and, in the callback scope, the same kind of name): a thread sends to the same
// places again and again, and the list is then not made again for every message.
const std::vector<std::string>& LeadingNamespaces(KeptNamespaces& kept, int scope, uint32_t session,
                                                  std::string_view name) {
  const bool callbackName = scope == BEXLO_SCOPE_CALLBACK && CallbackNameOwner(name).has_value();
  if (!kept.valid || kept.scope != scope || kept.session != session ||
      kept.callbackName != callbackName) {
    kept.namespaces = LeadingScopeNamespaces(scope, session, name);
    kept.scope = scope;
    kept.session = session;
    kept.callbackName = callbackName;
    kept.valid = true;
  }
  return kept.namespaces;
}

// A new connection to the server, whose receives wait in the kernel a slice at a time.
int ConnectFresh(const std::string& ns, const std::string& name, const Deadline& deadline,
                 UniqueFd* out) {
  if (int r = ConnectEndpoint(ns, name, deadline, out); r != 0) return r;
  if (int r = PrepareReceiveSlice(out->get(), kReceiveSliceMs); r != 0) {
    out->Reset();
    return r;
  }
  return 0;
}

// Where a send looks for its server: the namespaces of a scope, or the one session a sender names
// (a session's own servers, which only its user and the administrators serve).
struct Destination {
  int scope = 0;
  std::optional<uint32_t> session;
};

int Send(const char* name, const Destination& to, unsigned messageType, const void* data,
         size_t length, HANDLE reply, const void* options) {
  const int scope = to.scope;
  if (name == nullptr || (!to.session && (scope < 0 || scope > 3)) ||
      (data == nullptr && length != 0))
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  Outgoing out;
  out.name = name;
  if (!IsValidName(out.name)) return static_cast<int>(ERROR_INVALID_NAME);
  if (length > BEXLO_MAX_MESSAGE_SIZE) return BEXLO_MESSAGE_TOO_LARGE;
  SendOptions opts;
  if (int r = ParseOptions(options, &opts); r != 0) return r;
  ReplyMessage* replyMessage = nullptr;
  if (reply != nullptr && (replyMessage = FindReply(reply)) == nullptr)
    return static_cast<int>(ERROR_INVALID_HANDLE);
  // The sender's own server must be one of this process's: the receiver checks that the name
  // really belongs to the sending process, so a foreign one would only be refused there.
  std::shared_ptr<Server> own;
  if (opts.server != nullptr && !(own = FindServer(opts.server)))
    return static_cast<int>(ERROR_INVALID_HANDLE);
  if (own) out.sender = own->name();
  out.messageType = messageType;
  out.data = data;
  out.length = length;
  out.post = opts.post;
  out.unconfirmed = opts.unconfirmed;
  if (replyMessage) {
    win32::MutexLock lock(replyMessage->mutex);
    replyMessage->returnCode = 0;
    replyMessage->response.clear();
  }

  Deadline deadline =
      Deadline::AfterMs(opts.timeoutMs != 0 ? opts.timeoutMs : BEXLO_DEFAULT_TIMEOUT_MS);
  SenderThread& thread = Sender();
  std::string& target = thread.target;
  target.assign(out.name);
  const uid_t uid = ::geteuid();  // the account of this message's connections
  const uint32_t session = win32::machine::CurrentSessionId();
  std::vector<std::string> all;
  const std::vector<std::string>* namespaces = nullptr;
  if (to.session) {
    all.push_back(SessionNamespace(*to.session));
    namespaces = &all;
  } else {
    namespaces = &LeadingNamespaces(thread.namespaces, scope, session, target);
  }
  for (size_t i = 0;; ++i) {
    if (i == namespaces->size()) {
      // None of the leading namespaces holds the server: the rest of the scope's, which begin
      // with the same leading ones.
      if (namespaces == &all) break;
      all = ScopeNamespaces(scope, session, target);
      namespaces = &all;
      if (i >= all.size()) break;
    }
    const std::string& ns = (*namespaces)[i];
    const std::string& key = CacheKey(thread.key, ns, target);
    Link link;
    PostTurn turn;
    UniqueFd fd;
    if (out.unconfirmed) {
      if (int r = TakeTurn(key, uid, deadline, &turn, &fd, &link); r != 0) return r;
    }
    if (!fd.valid()) fd = TakeKept(thread.own, key, uid, &thread, &turn, &link);
    bool answered = false;
    int r = kStale;
    if (fd.valid()) {
      r = Exchange(thread, fd.get(), link, out, replyMessage, deadline, &answered);
      if (r == kIoTimeout && link.owed && turn.shard != nullptr) {
        // The post before this one has not been acknowledged by the deadline, and nothing of this
        // message was sent: its connection stays where the next unconfirmed post takes it, so
        // that no later post overtakes that one on another connection.
        Keep(thread.own, key, fd, uid, link, &thread, turn, &thread.owns);
        return r;
      }
      // The server closed the kept connection before it read this request (it had been idle
      // too long, its thread was needed, or the server stopped; a server serves no request from
      // a connection it gave up): send once more on a fresh one. When no server is found then,
      // the connection's failure is the result.
      if (r == kIoBroken && !answered) {
        fd.Reset();
        link = Link();
        int c = ConnectFresh(ns, target, deadline, &fd);
        if (c != 0) return c == BEXLO_NO_SUCH_SERVER ? kIoBroken : c;
        r = Exchange(thread, fd.get(), link, out, replyMessage, deadline, &answered);
        if (r == kStale) r = kIoBroken;
      }
    }
    if (r == kStale) {
      // No kept connection, or one its server had closed before this request (the server took
      // none of it): as if none had been kept.
      fd.Reset();
      link = Link();
      r = ConnectFresh(ns, target, deadline, &fd);
      if (r == BEXLO_NO_SUCH_SERVER) continue;
      if (r != 0) return r;
      r = Exchange(thread, fd.get(), link, out, replyMessage, deadline, &answered);
      if (r == kStale) r = kIoBroken;
    }
    if (r == 0 && !Keep(thread.own, key, fd, uid, link, &thread, turn, &thread.owns) && link.owed) {
      // Not kept: the post waits for its acknowledgement after all, so that the server has read
      // it before the process's next message there, which goes on another connection, could
      // overtake it.
      r = ReceiveOwedAck(thread, fd.get(), link, deadline);
      if (r == kStale) r = kIoBroken;
    }
    if (r != BEXLO_NO_SUCH_SERVER) return r;
  }
  return BEXLO_NO_SUCH_SERVER;
}

// SIDs handed out by BexloMessageGetClientSID, so that BexloMessageFreeSID frees only those. A
// server asks for the SID of nearly every message, from all its threads at once: the SIDs are
// spread over shards with a lock each.
constexpr size_t kSidShards = 16;
struct SidShard {
  win32::Mutex mutex;
  std::unordered_set<void*> sids GUARDED_BY(mutex);
};
SidShard& SidsOf(const void* sid) {
  static auto* shards = new SidShard[kSidShards];
  // Mixed before it is cut: each thread allocates from an arena of its own, where the same
  // allocation often lands at the same offset, so the low bits alone would send every thread's
  // SID to one shard.
  uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sid)) * 0x9E3779B97F4A7C15ull;
  return shards[(mixed >> 32) % kSidShards];
}

const char kEmpty[] = "";

}  // namespace
}  // namespace bexlo

using namespace bexlo;

BEXLO_EXPORT void BexloDelayLoadInitialize() {}
BEXLO_EXPORT void TOLMIPCDelayLoadInitialize() {}

BEXLO_EXPORT int BexloRunServer(HANDLE* server, const char* name, unsigned flags,
                                BexloServerCallback callback, void* context, int reserved) {
  return win32::AtBoundary<int>([&] {
    if (server == nullptr || callback == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Server> started;
    int r = Server::Start(name, flags, callback, context, &started);
    if (r != 0) return r;
    *server = AddServer(std::move(started));
    return 0;
  });
}

BEXLO_EXPORT int BexloStopServer(HANDLE server) {
  return win32::AtBoundary<int>([&] {
    auto found = TakeServer(server);
    if (!found) return static_cast<int>(ERROR_INVALID_HANDLE);
    found->Stop();
    return 0;
  });
}

BEXLO_EXPORT int BexloSend(const char* name, int scope, unsigned messageType, const void* data,
                           size_t length, HANDLE reply, const void* options) {
  return win32::AtBoundary<int>(
      [&] { return Send(name, {scope}, messageType, data, length, reply, options); });
}

BEXLO_EXPORT int BexloSendToSession(const char* name, uint32_t session, unsigned messageType,
                                    const void* data, size_t length, HANDLE reply,
                                    const void* options) {
  return win32::AtBoundary<int>([&] {
    return Send(name, {BEXLO_SCOPE_USER_SESSION, session}, messageType, data, length, reply,
                options);
  });
}

BEXLO_EXPORT int BexloCreateMessage(HANDLE* message) {
  return win32::AtBoundary<int>([&] {
    if (message == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
    *message = AddReply(std::make_shared<ReplyMessage>());
    return 0;
  });
}

BEXLO_EXPORT int BexloDeleteMessage(HANDLE message) {
  return RemoveReply(message) ? 0 : static_cast<int>(ERROR_INVALID_HANDLE);
}

BEXLO_EXPORT int BexloMessageGetReturnCode(HANDLE message) {
  auto reply = FindReply(message);
  if (!reply) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  win32::MutexLock lock(reply->mutex);
  return reply->returnCode;
}

BEXLO_EXPORT const void* BexloMessageGetResponse(HANDLE message, size_t* length) {
  if (length != nullptr) *length = 0;
  auto reply = FindReply(message);
  if (!reply) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  win32::MutexLock lock(reply->mutex);
  if (reply->response.empty()) return nullptr;
  if (length != nullptr) *length = reply->response.size();
  return reply->response.data();
}

BEXLO_EXPORT int BexloMessageSetResponse(HANDLE message, const void* data, size_t length) {
  return win32::AtBoundary<int>([&] {
    auto incoming = FindIncoming(message);
    if (!incoming) return static_cast<int>(ERROR_INVALID_HANDLE);
    if (data == nullptr && length != 0) return static_cast<int>(ERROR_INVALID_PARAMETER);
    if (length > BEXLO_MAX_MESSAGE_SIZE) return BEXLO_MESSAGE_TOO_LARGE;
    win32::MutexLock lock(incoming->mutex);
    if (length == 0) {
      incoming->response.clear();
      return 0;
    }
    return incoming->response.Assign(data, length) ? 0 : static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  });
}

BEXLO_EXPORT HANDLE BexloMessageDeferResponse(HANDLE message) {
  return win32::AtBoundary<HANDLE>(nullptr, [&]() -> HANDLE {
    auto incoming = FindIncoming(message);
    if (!incoming) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    win32::MutexLock lock(incoming->mutex);
    if (!incoming->replyFd.valid() || incoming->deferred) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto reply = std::make_shared<DeferredReply>(incoming->replyFd);
    HANDLE handle = AddDeferred(reply);
    incoming->deferred = std::move(reply);
    return handle;
  });
}

BEXLO_EXPORT int BexloSendDeferredResponse(HANDLE deferred, int returnCode, const void* data,
                                           size_t length) {
  return win32::AtBoundary<int>([&] {
    std::shared_ptr<DeferredReply> reply = TakeDeferred(deferred);
    if (!reply) return static_cast<int>(ERROR_INVALID_HANDLE);
    if ((data == nullptr && length != 0) || length > BEXLO_MAX_MESSAGE_SIZE) {
      // No answer can be given: the sender sees its connection fail.
      reply->Fail();
      return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    return reply->Send(returnCode, data, length) ? 0 : static_cast<int>(ERROR_BROKEN_PIPE);
  });
}

BEXLO_EXPORT int BexloMessageIsClientAdmin(HANDLE message) {
  auto incoming = FindIncoming(message);
  return incoming && incoming->account && incoming->account->IsAdmin() ? 1 : 0;
}

BEXLO_EXPORT int BexloMessageIsClientCurrentUser(HANDLE message) {
  auto incoming = FindIncoming(message);
  return incoming && incoming->peer.uid == incoming->serverUid ? 1 : 0;
}

BEXLO_EXPORT PSID BexloMessageGetClientSID(HANDLE message) {
  return win32::AtBoundary<PSID>(nullptr, [&]() -> PSID {
    auto incoming = FindIncoming(message);
    if (!incoming || !incoming->account) return nullptr;
    const std::vector<BYTE>& bytes = incoming->account->SidBytes();
    if (bytes.empty()) return nullptr;
    std::unique_ptr<void, decltype(&std::free)> sid(std::malloc(bytes.size()), &std::free);
    if (sid == nullptr) return nullptr;
    std::memcpy(sid.get(), bytes.data(), bytes.size());
    SidShard& shard = SidsOf(sid.get());
    win32::MutexLock lock(shard.mutex);
    shard.sids.insert(sid.get());
    return sid.release();
  });
}

BEXLO_EXPORT void BexloMessageFreeSID(PSID sid) {
  win32::AtBoundary(0, [&] {
    if (sid == nullptr) return 0;
    SidShard& shard = SidsOf(sid);
    win32::MutexLock lock(shard.mutex);
    if (shard.sids.erase(sid) != 0) std::free(sid);
    return 0;
  });
}

BEXLO_EXPORT const char* BexloMessageGetSenderChannel(HANDLE message) {
  auto incoming = FindIncoming(message);
  // The message lives until its callback returns, and its sender channel with it.
  return incoming ? incoming->senderChannel.c_str() : kEmpty;
}

BEXLO_EXPORT int BexloMessageIsSenderCallbackServer(HANDLE message) {
  auto incoming = FindIncoming(message);
  if (!incoming || incoming->senderChannel.empty()) return 0;
  // The sender channel was checked to be the sending process's; a name the library chose for it
  // also holds that process and its account, and scope 3 looks for it nowhere else.
  auto owner = CallbackNameOwner(incoming->senderChannel);
  return owner && owner->pid == incoming->peer.pid && owner->uid == incoming->peer.uid ? 1 : 0;
}

BEXLO_EXPORT int BexloIsServerRunning(const char* name, int scope) {
  return win32::AtBoundary(0, [&] {
    if (name == nullptr || !IsValidName(name)) return 0;
    for (const auto& ns : ScopeNamespaces(scope, win32::machine::CurrentSessionId(), name))
      if (IsRegistered(ns, name)) return 1;
    return 0;
  });
}

BEXLO_EXPORT int BexloIsServerRunningInSession(const char* name, uint32_t session) {
  return win32::AtBoundary(0, [&] {
    if (name == nullptr || !IsValidName(name)) return 0;
    return IsRegistered(SessionNamespace(session), name) ? 1 : 0;
  });
}

BEXLO_EXPORT int TOLMIPCRunServer(HANDLE* server, const char* name, unsigned flags,
                                  BexloServerCallback callback, void* context, int reserved) {
  return BexloRunServer(server, name, flags, callback, context, reserved);
}

BEXLO_EXPORT int TOLMIPCStopServer(HANDLE server) { return BexloStopServer(server); }

BEXLO_EXPORT int TOLMIPCSend(const char* name, int scope, unsigned messageType, const void* data,
                             size_t length, HANDLE reply, const void* options) {
  return win32::AtBoundary<int>(
      [&] { return Send(name, {scope}, messageType, data, length, reply, options); });
}

BEXLO_EXPORT int TOLMIPCSendMessage(const char* name, unsigned messageType, const void* data,
                                    size_t length, HANDLE reply) {
  return Send(name, {BEXLO_SCOPE_USER_SESSION}, messageType, data, length, reply, nullptr);
}
