#include "objects.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <variant>

#include "frame.h"
#include "win32/identity.h"
#include "win32/security.h"
#include "win32/thread_object.h"

namespace bexlo {

// The message the calling thread's callback is running for (RunningIncoming).
struct RunningSlot {
  HANDLE handle = nullptr;
  const std::shared_ptr<IncomingMessage>* message = nullptr;
};

namespace {

using Object = std::variant<std::shared_ptr<Server>, std::shared_ptr<ReplyMessage>,
                            std::shared_ptr<IncomingMessage>, std::shared_ptr<DeferredReply>>;

// Every message a server hands to its callback, and every reply a sender fills, is looked up here
// several times, from every thread of the process at once: the handles are spread over shards
// with a lock each, so those look-ups seldom wait for one another.
constexpr size_t kShards = 16;

using Objects = std::unordered_map<uintptr_t, Object>;

struct Shard {
  win32::Mutex mutex;
  Objects objects GUARDED_BY(mutex);
  // Entries taken out, counted under the lock: the reply message a thread found last (FindReply)
  // is still the table's as long as this has not moved since.
  std::atomic<uint64_t> removals{0};
};

// Handle values are counted out to each thread this many at a time, so that a server's threads,
// which make a handle for every message, do not all count on one shared number.
constexpr uintptr_t kValuesPerThread = 64;

struct Table {
  std::atomic<uintptr_t> next{0};  // counted out a run at a time (NextValue)
  Shard shards[kShards];
};

Table& GetTable() {
  static auto* table = new Table;  // never destroyed: callbacks may still run during exit
  return *table;
}

// A thread's run of values stays in one shard: the lock and entries a server thread touches for
// its messages are then seldom the ones another thread touches at the same time.
Shard& ShardOf(uintptr_t value) {
  return GetTable().shards[(value >> 2) / kValuesPerThread % kShards];
}

// The run of values the calling thread hands out next, [next, end) of the counter.
struct ValueRun {
  uintptr_t next = 0, end = 0;
};

// What a thread keeps of the table, in one object (ThreadObject).
struct ThreadObjects {
  ValueRun values;
  // The table entry of the object this thread removed last, emptied, for the next one it adds:
  // a server adds and removes one for every message, and the entry is then never allocated
  // again.
  Objects::node_type spare;
  RunningSlot running;
  // The reply message this thread found last, with its shard's removals at the time: a sender
  // looks up the same reply message for every send and every read of its answer.
  struct {
    uintptr_t value = 0;
    uint64_t removals = 0;
    std::shared_ptr<ReplyMessage> message;
  } reply;
};
ThreadObjects& Mine() { return win32::ThreadObject<ThreadObjects>::Get(); }

// Values 4, 8, 12, ... below 2^32, from a counter that wraps around after about a thousand
// million objects (a thread's unused values are never handed out).
uintptr_t NextValue(ValueRun& run) {
  for (;;) {
    if (run.next == run.end) {
      run.next = GetTable().next.fetch_add(kValuesPerThread);
      run.end = run.next + kValuesPerThread;
    }
    uintptr_t value = (run.next++ & 0x3FFFFFFF) << 2;
    if (value != 0) return value;
  }
}

HANDLE Add(Object object) {
  ThreadObjects& mine = Mine();
  Objects::node_type& spare = mine.spare;
  if (spare.empty()) {
    Objects made;
    spare = made.extract(made.emplace(0, Object()).first);
  }
  spare.mapped() = std::move(object);
  // The values wrap around after about a thousand million objects: a value still held by an
  // object made that long ago (a server, a reply message) is passed over, never taken from it.
  for (;;) {
    const uintptr_t value = NextValue(mine.values);
    spare.key() = value;
    Shard& shard = ShardOf(value);
    win32::MutexLock lock(shard.mutex);
    auto inserted = shard.objects.insert(std::move(spare));
    if (inserted.inserted) return reinterpret_cast<HANDLE>(value);
    spare = std::move(inserted.node);
  }
}

template <typename T>
std::shared_ptr<T> Find(HANDLE handle, bool remove) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  Shard& shard = ShardOf(value);
  Objects::node_type removed;
  std::shared_ptr<T> found;
  {
    win32::MutexLock lock(shard.mutex);
    auto it = shard.objects.find(value);
    if (it == shard.objects.end()) return nullptr;
    auto* p = std::get_if<std::shared_ptr<T>>(&it->second);
    if (p == nullptr) return nullptr;
    if (!remove) return *p;
    found = std::move(*p);
    removed = shard.objects.extract(it);
    shard.removals.fetch_add(1, std::memory_order_release);
  }
  removed.mapped() = Object();
  Objects::node_type& spare = Mine().spare;
  if (spare.empty()) spare = std::move(removed);
  return found;
}

}  // namespace

ClientAccount::ClientAccount(uid_t uid, std::optional<bool> admin) : uid_(uid) {
  if (admin) std::call_once(adminOnce_, [&] { admin_ = *admin; });
}

const std::vector<BYTE>& ClientAccount::SidBytes() {
  std::call_once(sidOnce_, [this] {
    try {
      sid_ = win32::security::SidFromString(win32::identity::SidStringForUid(uid_));
    } catch (...) {
      sid_.clear();  // no SID; the callback sees none
    }
  });
  return sid_;
}

bool ClientAccount::IsAdmin() {
  std::call_once(adminOnce_, [this] {
    try {
      admin_ = win32::identity::IsAdministratorUid(uid_);
    } catch (...) {
      admin_ = false;  // not known to be one
    }
  });
  return admin_;
}

HANDLE AddServer(std::shared_ptr<Server> server) { return Add(std::move(server)); }
std::shared_ptr<Server> FindServer(HANDLE handle) { return Find<Server>(handle, false); }
std::shared_ptr<Server> TakeServer(HANDLE handle) { return Find<Server>(handle, true); }

HANDLE AddReply(std::shared_ptr<ReplyMessage> message) { return Add(std::move(message)); }
ReplyMessage* FindReply(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  auto& kept = Mine().reply;
  Shard& shard = ShardOf(value);
  // Nothing has left the handle's shard since this thread found it there: it is still there.
  if (value != 0 && value == kept.value &&
      shard.removals.load(std::memory_order_acquire) == kept.removals)
    return kept.message.get();
  kept.value = 0;
  kept.message.reset();
  win32::MutexLock lock(shard.mutex);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return nullptr;
  auto* p = std::get_if<std::shared_ptr<ReplyMessage>>(&it->second);
  if (p == nullptr) return nullptr;
  kept.removals = shard.removals.load(std::memory_order_relaxed);
  kept.message = *p;
  kept.value = value;
  return kept.message.get();
}
bool RemoveReply(HANDLE handle) {
  const bool removed = Find<ReplyMessage>(handle, true) != nullptr;
  // The thread that deletes a message usually found it last: it keeps it no longer.
  auto& kept = Mine().reply;
  if (kept.value == reinterpret_cast<uintptr_t>(handle)) {
    kept.value = 0;
    kept.message.reset();
  }
  return removed;
}

bool DeferredReply::Send(int returnCode, const void* data, size_t length) {
  uint8_t header[kHeaderSize];
  EncodeReplyHeader(header, 0, returnCode, length);
  iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(data), length}};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = length != 0 ? 2 : 1;
  const size_t total = sizeof header + length;
  // A short answer, as a store's answer to a write is, goes from one copy with a plain send: the
  // kernel then imports no vector of pieces, which costs more than copying it.
  constexpr size_t kStagedBytes = 2048;
  uint8_t staged[kStagedBytes];
  if (total <= kStagedBytes) {
    std::memcpy(staged, header, sizeof header);
    if (length != 0) std::memcpy(staged + sizeof header, data, length);
  }
  ssize_t n;
  do {
    // Never waits: the thread that sends it answers others as well.
    n = total <= kStagedBytes ? ::send(held.get(), staged, total, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::sendmsg(held.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const bool whole = n >= 0 && static_cast<size_t>(n) == total;
  if (!whole) return Fail(), false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent = true;
  }
  sentChanged.notify_all();
  return true;
}

void DeferredReply::Fail() {
  ::shutdown(held.get(), SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent = true;
  }
  sentChanged.notify_all();
}

bool DeferredReply::WaitSent(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex);
  return sentChanged.wait_until(lock, deadline, [this] { return sent; });
}

HANDLE AddDeferred(std::shared_ptr<DeferredReply> reply) { return Add(std::move(reply)); }
std::shared_ptr<DeferredReply> TakeDeferred(HANDLE handle) {
  if (handle == nullptr) return nullptr;
  return Find<DeferredReply>(handle, true);
}

HANDLE AddIncoming(std::shared_ptr<IncomingMessage> message) { return Add(std::move(message)); }
std::shared_ptr<IncomingMessage> FindIncoming(HANDLE handle) {
  if (handle == nullptr) return nullptr;
  const RunningSlot& running = Mine().running;
  if (handle == running.handle) return *running.message;
  return Find<IncomingMessage>(handle, false);
}

RunningIncoming::RunningIncoming(HANDLE handle, const std::shared_ptr<IncomingMessage>& message)
    : running_(&Mine().running),
      previousHandle_(running_->handle),
      previousMessage_(running_->message) {
  *running_ = {handle, &message};
}

RunningIncoming::~RunningIncoming() { *running_ = {previousHandle_, previousMessage_}; }
void RemoveIncoming(HANDLE handle) { Find<IncomingMessage>(handle, true); }

}  // namespace bexlo
