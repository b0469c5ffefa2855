#include "objects.h"

#include <atomic>
#include <unordered_map>
#include <variant>

#include "win32/identity.h"
#include "win32/security.h"

namespace bexlo {
namespace {

using Object = std::variant<std::shared_ptr<Server>, std::shared_ptr<ReplyMessage>,
                            std::shared_ptr<IncomingMessage>>;

// Every message a server hands to its callback, and every reply a sender fills, is looked up here
// several times, from every thread of the process at once: the handles are spread over shards
// with a lock each, so those look-ups seldom wait for one another.
constexpr size_t kShards = 16;

struct Shard {
  win32::Mutex mutex;
  std::unordered_map<uintptr_t, Object> objects GUARDED_BY(mutex);
};

struct Table {
  std::atomic<uintptr_t> next{1};
  Shard shards[kShards];
};

Table& GetTable() {
  static auto* table = new Table;  // never destroyed: callbacks may still run during exit
  return *table;
}

Shard& ShardOf(uintptr_t value) { return GetTable().shards[(value >> 2) % kShards]; }

HANDLE Add(Object object) {
  auto& t = GetTable();
  // Values 4, 8, 12, ... below 2^32; a value is not handed out twice in a process's life unless
  // four thousand million objects were made.
  uintptr_t value = (t.next.fetch_add(1) & 0x3FFFFFFF) << 2;
  if (value == 0) value = (t.next.fetch_add(1) & 0x3FFFFFFF) << 2;
  Shard& shard = ShardOf(value);
  win32::MutexLock lock(shard.mutex);
  shard.objects[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

template <typename T>
std::shared_ptr<T> Find(HANDLE handle, bool remove) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  Shard& shard = ShardOf(value);
  win32::MutexLock lock(shard.mutex);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return nullptr;
  auto* p = std::get_if<std::shared_ptr<T>>(&it->second);
  if (p == nullptr) return nullptr;
  std::shared_ptr<T> found = *p;
  if (remove) shard.objects.erase(it);
  return found;
}

// The message the calling thread's callback is running for (RunningIncoming).
struct Running {
  HANDLE handle = nullptr;
  const std::shared_ptr<IncomingMessage>* message = nullptr;
};
thread_local Running t_running;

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
std::shared_ptr<ReplyMessage> FindReply(HANDLE handle) { return Find<ReplyMessage>(handle, false); }
bool RemoveReply(HANDLE handle) { return Find<ReplyMessage>(handle, true) != nullptr; }

HANDLE AddIncoming(std::shared_ptr<IncomingMessage> message) { return Add(std::move(message)); }
std::shared_ptr<IncomingMessage> FindIncoming(HANDLE handle) {
  if (handle != nullptr && handle == t_running.handle) return *t_running.message;
  return Find<IncomingMessage>(handle, false);
}

RunningIncoming::RunningIncoming(HANDLE handle, const std::shared_ptr<IncomingMessage>& message)
    : previousHandle_(t_running.handle), previousMessage_(t_running.message) {
  t_running = {handle, &message};
}

RunningIncoming::~RunningIncoming() { t_running = {previousHandle_, previousMessage_}; }
void RemoveIncoming(HANDLE handle) { Find<IncomingMessage>(handle, true); }

}  // namespace bexlo
