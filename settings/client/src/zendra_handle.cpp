// The settings handle's requests, subscriptions, notification dispatch and store-restart monitor.
#include "zendra_handle.h"

#include <chrono>
#include <cstring>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace keltra {
namespace {

using zendra::IpcMessage;
using zendra::IpcMessageType;
using zendra::IpcValueType;
using zendra::ZendraPath;

// Opened with KEY_WOW64_32KEY below, so a 64-bit process looks in the 32-bit view of the registry
// too.
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";
// How often the monitor looks for the instance key while the store has not created it yet.
constexpr DWORD kInstanceKeyRetryMs = 500;

uint8_t Byte(IpcMessageType type) { return static_cast<uint8_t>(type); }
uint8_t Byte(IpcValueType type) { return static_cast<uint8_t>(type); }

// The callback type of a "Notification" record's value type.
int NotificationType(uint8_t valueType) {
  // The byte comes from the record, so it may hold a number that is not in the enum; that takes
  // the default branch, and NotifySubscription then passes a null value.
  switch (static_cast<IpcValueType>(valueType)) {
    case IpcValueType::Bool:
      return zendra::TolmZendraTypeBool;
    case IpcValueType::Int64:
      return zendra::TolmZendraTypeNumber;
    case IpcValueType::String:
      return zendra::TolmZendraTypeString;
    case IpcValueType::Json:
      return zendra::TolmZendraTypeObject;
    default:
      return zendra::TolmZendraTypeNone;
  }
}

}  // namespace

// Walks the entries once, from the front; at the end it gives NotFound again on further calls and
// leaves the outputs alone. Either output may be null, and the entry counts as read all the same.
// The name points into name_, so it holds until the next call that asks for a name or until the
// enumeration goes.
int ZendraEnumeration::Next(const char16_t** name, int* type) {
  if (cursor_ >= entries_.size()) return zendra::TolmZendraNotFound;
  const auto& entry = entries_[cursor_++];
  if (name != nullptr) {
    name_ = NorvString::Utf8ToWide(entry.first);
    *name = name_.c_str();
  }
  if (type != nullptr) *type = entry.second;
  return zendra::TolmZendraSuccess;
}

// Orders pairs by address for the std::set. The addresses are compared as integers because < on
// function pointers has no portable order. The same callback with two contexts counts as two pairs
// and is called for both.
bool ZendraHandle::PairOrder::operator()(const Pair& a, const Pair& b) const {
  auto ca = reinterpret_cast<uintptr_t>(a.first), cb = reinterpret_cast<uintptr_t>(b.first);
  if (ca != cb) return ca < cb;
  return reinterpret_cast<uintptr_t>(a.second) < reinterpret_cast<uintptr_t>(b.second);
}

ZendraHandle::ZendraHandle(std::u16string product, std::u16string hive, std::u16string client)
    : product_(std::move(product)), hive_(std::move(hive)), client_(std::move(client)) {
  // Manual reset: once set, it stays set for the several places where the monitor looks at it,
  // instead of being used up by the first wait.
  monitorStop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ZendraHandle::~ZendraHandle() {
  // Does nothing if the handle was closed before. It has to come ahead of closing the event, since
  // the monitor it joins waits on that event.
  Close();
  if (monitorStop_ != nullptr) CloseHandle(monitorStop_);
}

void ZendraHandle::Close() {
  // 1. The monitor first, so that no resubscription races the close.
  if (monitorStop_ != nullptr) SetEvent(monitorStop_);
  // Moved out under the lock but joined after it is released, because the monitor takes the same
  // mutex in Resubscribe.
  std::thread monitor;
  {
    std::lock_guard lock(mutex_);
    // A second close returns here, so the steps below run once per handle.
    if (closed_) return;
    closed_ = true;
    monitor = std::move(monitor_);
  }
  // Not joinable when no subscription was ever made, as the monitor starts with the first one.
  if (monitor.joinable()) monitor.join();
  // 2. The subscriptions, with one "UnsubscribeAll" that is not waited for.
  {
    std::lock_guard lock(mutex_);
    // With no subscription left there is nothing to withdraw, and no record is sent.
    if (!subscriptions_.empty()) {
      subscriptions_.clear();
      IpcMessage record = Request(IpcMessageType::UnsubscribeAll, "");
      Post(record);
    }
  }
  // 3. The callback server: once stopped, no notification runs.
  link_.StopNotifications();
}

// Fills in who is asking, that is product, hive and client, which the store's requests share.
// Requests that concern the handle as a whole pass an empty path.
IpcMessage ZendraHandle::Request(IpcMessageType type, const std::string& path) const {
  IpcMessage record;
  record.messageType = Byte(type);
  record.product = product_;
  record.hive = hive_;
  record.client = client_;
  record.path = path;
  return record;
}

int ZendraHandle::SendAndReceive(IpcMessage& request, IpcMessage& response) {
  return link_.SendAndReceive(request, response);
}

int ZendraHandle::Post(IpcMessage& record) { return link_.Post(record); }

int ZendraHandle::AccessCheck() {
  IpcMessage request = Request(IpcMessageType::AccessCheck, "");
  IpcMessage response;
  return SendAndReceive(request, response);
}

int ZendraHandle::SendGetValue(const std::string& path, IpcMessage* response,
                               int32_t* constraints) {
  // The constraints travel in a different kind of request, so they are asked for only when the
  // caller wants them.
  if (constraints == nullptr) {
    IpcMessage request = Request(IpcMessageType::GetValue, path);
    return SendAndReceive(request, *response);
  }
  IpcMessage request = Request(IpcMessageType::GetValueAndConstraints, path);
  int result = SendAndReceive(request, *response);
  if (result != 0) return result;
  std::vector<uint8_t> value;
  int32_t flags = 0;
  // That reply carries the flags and the value in one payload. It is split here and the value put
  // back alone, so the typed getters read the payload the same way in both cases. A payload that
  // cannot be split gives GenericFailure.
  if (!zendra::ReadValueAndConstraints(response->payload, &flags, &value))
    return zendra::TolmZendraGenericFailure;
  response->payload = std::move(value);
  *constraints = flags;
  return 0;
}

// Sets the message type and the identity itself, so a caller needs to supply just the path, value
// type and payload.
int ZendraHandle::SendSetValue(IpcMessage& request) {
  request.messageType = Byte(IpcMessageType::SetValue);
  request.product = product_;
  request.hive = hive_;
  request.client = client_;
  IpcMessage response;
  return SendAndReceive(request, response);
}

int ZendraHandle::GetBool(const std::string& path, bool* value, int32_t* constraints) {
  IpcMessage response;
  int32_t flags = 0;
  int result = SendGetValue(path, &response, constraints != nullptr ? &flags : nullptr);
  if (result != 0) return result;
  // The stored type has to match; nothing is converted. *value and *constraints are written only
  // after this check. A payload that is not exactly one byte reads as false.
  if (response.valueType != Byte(IpcValueType::Bool)) return zendra::TolmZendraInvalidType;
  *value = response.payload.size() == 1 && response.payload[0] != 0;
  if (constraints != nullptr) *constraints = flags;
  return 0;
}

int ZendraHandle::GetInt64(const std::string& path, int64_t* value, int32_t* constraints) {
  IpcMessage response;
  int32_t flags = 0;
  int result = SendGetValue(path, &response, constraints != nullptr ? &flags : nullptr);
  if (result != 0) return result;
  // Checked before decoding, so the bytes of a string or bool are not read as a number.
  if (response.valueType != Byte(IpcValueType::Int64)) return zendra::TolmZendraInvalidType;
  *value = zendra::ReadInt64(response.payload);
  if (constraints != nullptr) *constraints = flags;
  return 0;
}

int ZendraHandle::GetString(const std::string& path, std::string* value, int32_t* constraints) {
  IpcMessage response;
  int32_t flags = 0;
  int result = SendGetValue(path, &response, constraints != nullptr ? &flags : nullptr);
  if (result != 0) return result;
  if (response.valueType != Byte(IpcValueType::String)) return zendra::TolmZendraInvalidType;
  // The payload is taken byte for byte with its own length, so an empty payload gives an empty
  // string and not an error.
  value->assign(response.payload.begin(), response.payload.end());
  if (constraints != nullptr) *constraints = flags;
  return 0;
}

int ZendraHandle::GetJson(const std::string& path, std::string* value, int32_t* constraints) {
  IpcMessage response;
  int32_t flags = 0;
  int result = SendGetValue(path, &response, constraints != nullptr ? &flags : nullptr);
  if (result != 0) return result;
  // JSON and plain strings are separate types in the store: a String value gives InvalidType here
  // even if its text is valid JSON. The text is passed on unparsed.
  if (response.valueType != Byte(IpcValueType::Json)) return zendra::TolmZendraInvalidType;
  value->assign(response.payload.begin(), response.payload.end());
  if (constraints != nullptr) *constraints = flags;
  return 0;
}

int ZendraHandle::GetMetaData(const std::string& path, int32_t* type, int32_t* constraints) {
  IpcMessage request = Request(IpcMessageType::GetMetaData, path);
  IpcMessage response;
  int result = SendAndReceive(request, response);
  if (result != 0) return result;
  // MetaData is the form of the reply and not the type of the stored value, so a mismatch is a
  // GenericFailure and not InvalidType.
  if (response.valueType != Byte(IpcValueType::MetaData)) return zendra::TolmZendraGenericFailure;
  // A payload that cannot be read still counts as success, with both outputs set to 0. Neither
  // output pointer may be null.
  if (!zendra::ReadMetaData(response.payload, type, constraints)) *type = *constraints = 0;
  return 0;
}

int ZendraHandle::SetBool(const std::string& path, bool value) {
  IpcMessage request = Request(IpcMessageType::SetValue, path);
  request.valueType = Byte(IpcValueType::Bool);
  request.SetPayload(zendra::EncodeBool(value));
  return SendSetValue(request);
}

int ZendraHandle::SetInt64(const std::string& path, int64_t value) {
  IpcMessage request = Request(IpcMessageType::SetValue, path);
  request.valueType = Byte(IpcValueType::Int64);
  request.SetPayload(zendra::EncodeInt64(value));
  return SendSetValue(request);
}

int ZendraHandle::SetString(const std::string& path, const std::string& value) {
  IpcMessage request = Request(IpcMessageType::SetValue, path);
  request.valueType = Byte(IpcValueType::String);
  // Sent with its length and without a terminator, so an empty string is a valid value with an
  // empty payload.
  request.SetPayload(value.data(), value.size());
  return SendSetValue(request);
}

int ZendraHandle::SetJson(const std::string& path, const std::string& json) {
  IpcMessage request = Request(IpcMessageType::SetValue, path);
  request.valueType = Byte(IpcValueType::Json);
  // The text is sent as it comes, without a check here that it parses as JSON.
  request.SetPayload(json.data(), json.size());
  return SendSetValue(request);
}

int ZendraHandle::SetConstraints(const std::string& path, int32_t flags) {
  IpcMessage request = Request(IpcMessageType::SetMetaData, path);
  request.valueType = Byte(IpcValueType::MetaData);
  // The type part is filled with 0; the flags are what this request carries.
  request.SetPayload(zendra::EncodeMetaData(0, flags));
  IpcMessage response;
  return SendAndReceive(request, response);
}

int ZendraHandle::DeleteValue(const std::string& path) {
  IpcMessage request = Request(IpcMessageType::DeleteValue, path);
  request.client.clear();  // deletions carry product and hive only
  IpcMessage response;
  return SendAndReceive(request, response);
}

int ZendraHandle::EnumerateOpen(const std::string* path, std::shared_ptr<ZendraEnumeration>* out) {
  // Null has to stop here, because Enumerate takes a null path to mean the list of users.
  if (path == nullptr) return zendra::TolmZendraInvalidParameters;
  return Enumerate(path, out);
}

int ZendraHandle::EnumerateUsers(std::shared_ptr<ZendraEnumeration>* out) {
  return Enumerate(nullptr, out);
}

// Shared by both listings: a path asks for the entries below it, null for the users. *out is set
// only on success, and the enumeration is not yet in the live table.
int ZendraHandle::Enumerate(const std::string* path, std::shared_ptr<ZendraEnumeration>* out) {
  IpcMessage request = path != nullptr ? Request(IpcMessageType::Enumerate, *path)
                                       : Request(IpcMessageType::EnumerateUsers, "");
  IpcMessage response;
  int result = SendAndReceive(request, response);
  if (result != 0) return result;
  if (response.valueType != Byte(IpcValueType::List)) return zendra::TolmZendraGenericFailure;
  std::vector<std::pair<std::string, int32_t>> entries;
  for (auto& [name, type] : zendra::ReadList(response.payload))
    entries.emplace_back(std::move(name), static_cast<int32_t>(type));
  *out = std::make_shared<ZendraEnumeration>(std::move(entries));
  return 0;
}

int ZendraHandle::Synchronize() {
  IpcMessage request = Request(IpcMessageType::Synchronize, "");
  IpcMessage response;
  return SendAndReceive(request, response);
}

int ZendraHandle::IsRemotelyManaged(int* managed) {
  IpcMessage request = Request(IpcMessageType::CheckConnected, "");
  IpcMessage response;
  int result = SendAndReceive(request, response);
  if (result != 0) return result;
  // Anything but a Bool reply is a failure, not a "no", so *managed keeps its old content then.
  if (response.valueType != Byte(IpcValueType::Bool)) return zendra::TolmZendraGenericFailure;
  *managed = response.payload.size() == 1 && response.payload[0] != 0 ? 1 : 0;
  return 0;
}

// ---- Subscriptions ------------------------------------------------------------------------

std::shared_ptr<ZendraHandle::Subscription> ZendraHandle::FindSubscription(
    const ZendraPath& path) const {
  // The caller must hold mutex_. A path has at most one entry to find, as Subscribe adds further
  // pairs to the one that is there.
  for (const auto& subscription : subscriptions_)
    if (subscription->path.Equals(path)) return subscription;
  return nullptr;
}

// Called with mutex_ held when the list is empty, which can happen again after the last path was
// unsubscribed. Both parts go on running then, so each is tested before it is started.
int ZendraHandle::StartSubscriptionMachinery() {
  if (!link_.NotificationsRunning()) {
    if (link_.StartNotifications(&ZendraHandle::OnNotification, this) != 0)
      return zendra::TolmZendraGenericFailure;
  }
  if (!monitor_.joinable()) StartMonitor();
  return 0;
}

int ZendraHandle::Subscribe(const std::string& path, TolmZendraCallback callback, void* context) {
  ZendraPath parsed;
  if (!parsed.Parse(path)) return zendra::TolmZendraInvalidParameters;
  std::shared_ptr<Subscription> known, created;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that Close sets it under, so no subscription is added after the close
    // has cleared the list.
    if (closed_) return zendra::TolmZendraInvalidParameters;
    if (subscriptions_.empty()) {
      if (int result = StartSubscriptionMachinery(); result != 0) return result;
    }
    // A path is asked of the store once, however many pairs share it. A further pair just joins
    // the entry.
    known = FindSubscription(parsed);
    if (known != nullptr) {
      known->pairs.insert({callback, context});
    } else {
      created = std::make_shared<Subscription>();
      created->path = parsed;
      created->pairs.insert({callback, context});
      // Entered before the store is asked, so that a notification that arrives right behind the
      // store's answer already finds its pair.
      subscriptions_.push_back(created);
    }
  }
  if (known != nullptr) {
    // The store has been asked for this path already; while that is outstanding, share its
    // outcome rather than report a subscription that the store may still refuse.
    std::unique_lock settle(settleMutex_);
    // Waits without mutex_, which the refusal path below needs for removing the entry. An entry
    // that is settled already passes at once. If two threads subscribe to one path and the store
    // refuses, both return the same error.
    settled_.wait(settle, [&] { return !known->pending; });
    return known->outcome;
  }
  IpcMessage request = Request(IpcMessageType::Subscribe, path);
  IpcMessage response;
  // Sent without mutex_, so that notifications can be dispatched and other calls proceed while the
  // answer is outstanding.
  int result = SendAndReceive(request, response);
  {
    // pending and outcome change together under the mutex the waiters use, so a waiter that sees
    // pending cleared also sees the final outcome.
    std::lock_guard settle(settleMutex_);
    created->pending = false;
    created->outcome = result;
  }
  // More than one caller may be waiting on this path, so all are woken.
  settled_.notify_all();
  if (result != 0) {
    // Refused: the path goes again with every pair added while it was outstanding.
    std::lock_guard lock(mutex_);
    // Searched by identity and not by path: the list was unlocked during the request, so the entry
    // may be gone already, or another one for the same path may stand in its place.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (*it == created) {
        subscriptions_.erase(it);
        break;
      }
    }
    return result;
  }
  return 0;
}

// Removes the pair locally first. The store is told only when the path's last pair goes: with two
// pairs on a path, the first call stays local and the second sends the request.
int ZendraHandle::Unsubscribe(const std::string& path, TolmZendraCallback callback, void* context,
                              bool tellStore) {
  ZendraPath parsed;
  if (!parsed.Parse(path)) return zendra::TolmZendraInvalidParameters;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.begin();
    for (; it != subscriptions_.end(); ++it)
      if ((*it)->path.Equals(parsed)) break;
    if (it == subscriptions_.end()) return zendra::TolmZendraNotFound;
    auto pair = (*it)->pairs.find({callback, context});
    // A known path with a different callback or context is NotFound as well; both have to match
    // what was passed to Subscribe.
    if (pair == (*it)->pairs.end()) return zendra::TolmZendraNotFound;
    (*it)->pairs.erase(pair);
    if ((*it)->pairs.empty()) {
      subscriptions_.erase(it);
      removed = true;
    }
  }
  if (removed && tellStore) {
    IpcMessage request = Request(IpcMessageType::Unsubscribe, path);
    IpcMessage response;
    int result = SendAndReceive(request, response);
    // The pair is gone locally by now, so a store that fails or cannot be reached does not turn
    // the call into an error. Other codes are passed on.
    if (result == zendra::TolmZendraGenericFailure || result == zendra::TolmZendraServerUnreachable)
      return 0;
    return result;
  }
  return 0;
}

void ZendraHandle::OnNotification(const IpcMessage& record, void* context) {
  auto* handle = static_cast<ZendraHandle*>(context);
  // A callback may close the handle; keep it alive until the dispatch is done.
  std::shared_ptr<ZendraOwned> keep;
  try {
    // Throws when no shared pointer owns the handle any more, as while its destructor runs. The
    // dispatch then goes on without the extra owner.
    keep = handle->shared_from_this();
  } catch (const std::bad_weak_ptr&) {
  }
  handle->NotifySubscription(record);
}

// The caller must hold mutex_. A pair can be registered on several paths that cover the notified
// one, so it counts as long as one of them still has it, even if it was removed from another.
bool ZendraHandle::IsStillSubscribed(const ZendraPath& notified, const Pair& pair) const {
  for (const auto& subscription : subscriptions_)
    if (notified.StartsWith(subscription->path) && subscription->pairs.count(pair) != 0)
      return true;
  return false;
}

void ZendraHandle::NotifySubscription(const IpcMessage& record) {
  ZendraPath notified;
  if (!notified.Parse(record.path)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Invalid path in notify: %hs",
                       u"ZendraHandle::NotifySubscription", client_.c_str(), record.path.c_str());
    return;
  }
  // Held while the callbacks run. A callback may call Unsubscribe or Close on this same thread,
  // which lock it again, so mutex_ has to be recursive.
  std::lock_guard lock(mutex_);
  // Collected in a set, so a pair subscribed both to a path and to its parent is called once per
  // notification. It is also a copy, which lets a callback change subscriptions_ during the loop
  // below.
  std::set<Pair, PairOrder> pairs;
  for (const auto& subscription : subscriptions_)
    if (notified.StartsWith(subscription->path))
      pairs.insert(subscription->pairs.begin(), subscription->pairs.end());
  if (pairs.empty()) return;

  std::u16string path = NorvString::Utf8ToWide(record.path);
  int type;
  // Zeroed and eight bytes wide, enough for a number. A one-byte bool leaves the other bytes 0,
  // and a longer payload is cut at eight.
  uint8_t small[8] = {};
  std::u16string text;
  const void* value = nullptr;
  if (record.messageType == Byte(IpcMessageType::NotificationConstraints)) {
    type = zendra::TolmZendraTypeDeleted;
    std::memcpy(small, record.payload.data(), std::min<size_t>(8, record.payload.size()));
    value = small;
  } else {
    type = NotificationType(record.valueType);
    if (type == zendra::TolmZendraTypeBool || type == zendra::TolmZendraTypeNumber) {
      // An empty payload leaves value null, so a callback can get a type of bool or number without
      // a value.
      if (!record.payload.empty()) {
        std::memcpy(small, record.payload.data(), std::min<size_t>(8, record.payload.size()));
        value = small;
      }
    } else if (type == zendra::TolmZendraTypeString || type == zendra::TolmZendraTypeObject) {
      // Kept in a local that outlives the loop, as value points into it.
      text = NorvString::Utf8ToWide(std::string(record.payload.begin(), record.payload.end()));
      value = text.c_str();
    }
  }
  for (const Pair& pair : pairs) {
    // A callback may unsubscribe a pair collected with it: that pair is not called any more.
    if (closed_ || !IsStillSubscribed(notified, pair)) continue;
    // The path and the value belong to this function. A callback that wants them after it returns
    // has to copy them.
    pair.first(path.c_str(), type, value, pair.second);
  }
}

// ---- Store-restart monitor ------------------------------------------------------------------

void ZendraHandle::StartMonitor() {
  ResetEvent(monitorStop_);
  // The store's mark as this subscription sees it: a start that happens before the thread has
  // asked to be told of changes is still noticed, by comparing with this.
  std::optional<uint32_t> seen = ReadInstanceMark();
  monitor_ = std::thread([this, seen] {
    try {
      MonitorThread(seen);
    } catch (...) {
      // Out of memory on the monitor's own thread: the handle goes on without it.
    }
  });
}

// Gives nothing when the key or value is missing or is not a four-byte DWORD. The monitor compares
// two such results, so a mark that appears or disappears counts as a change, just like a new
// number.
std::optional<uint32_t> ZendraHandle::ReadInstanceMark() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstanceKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  uint32_t value = 0;
  DWORD type = 0, size = sizeof(value);
  LSTATUS status =
      RegQueryValueExW(key, u"StartTime", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  return value;
}

// Opens with KEY_NOTIFY, the right that RegNotifyChangeKeyValue asks for. On success the caller
// has to close the key.
bool ZendraHandle::OpenInstanceKey(HKEY* key, bool logFailure) {
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstanceKey, 0, KEY_NOTIFY | KEY_WOW64_32KEY, key);
  if (status == ERROR_SUCCESS) return true;
  if (logFailure)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to open %s: %lu",
                       u"ServerMonitor::MonitorThread", kInstanceKey,
                       static_cast<unsigned long>(status));
  return false;
}

void ZendraHandle::MonitorThread(std::optional<uint32_t> seen) {
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (changed == nullptr) return;
  HKEY key = nullptr;
  // A client may subscribe before the store has created the key (it has never run on this
  // machine, or not yet got that far): look for the key until it exists.
  bool logFailure = true;
  // Only the first failure is logged; otherwise the retries would add a line every half second.
  while (!OpenInstanceKey(&key, logFailure)) {
    logFailure = false;
    // Serves as the pause between two looks and as the stop check. A timeout means look again; any
    // other result, a failed wait included, ends the thread.
    if (WaitForSingleObject(monitorStop_, kInstanceKeyRetryMs) != WAIT_TIMEOUT) {
      CloseHandle(changed);
      return;
    }
  }
  for (;;) {
    ResetEvent(changed);
    // A registration reports one change only, so it is renewed on each pass. The event is reset
    // before it and not after, or a change in between would be wiped out.
    LSTATUS status = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
    if (status != ERROR_SUCCESS) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to register notifications: %lu",
                         u"ServerMonitor::MonitorThread", static_cast<unsigned long>(status));
      break;
    }
    // A start between the last look and the registration would otherwise go unseen.
    std::optional<uint32_t> now = ReadInstanceMark();
    // If the mark was 100 at subscription and the store wrote 200 before the registration, this
    // pass sees 200, resubscribes and starts over. With an unchanged mark it goes on to wait.
    if (now != seen) {
      seen = now;
      Resubscribe();
      continue;
    }
    HANDLE events[2] = {changed, monitorStop_};
    DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // The change event is first in the array, so WAIT_OBJECT_0 means a change; the stop event or a
    // failed wait ends the loop. If both are set the change wins, and the stop is seen on the next
    // pass.
    if (waited != WAIT_OBJECT_0) break;
    seen = ReadInstanceMark();
    // Runs without comparing the mark, so another change in the key's values leads here as well.
    Resubscribe();
  }
  // Closed before the event, because closing a key with a registration pending signals that event.
  RegCloseKey(key);
  CloseHandle(changed);
}

void ZendraHandle::Resubscribe() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: ", u"ZendraHandle::Resubscribe");
  // A callback that closes the handle holds the lock while the close waits for this thread:
  // give up once the close has begun.
  while (!mutex_.try_lock_for(std::chrono::milliseconds(20))) {
    // A zero timeout just looks at the event, so the attempts to lock go on every 20 ms until the
    // lock is free or the close has begun.
    if (WaitForSingleObject(monitorStop_, 0) == WAIT_OBJECT_0) return;
  }
  // The loop above ended with the lock held. The guard adopts it, so that it is released on each
  // way out; locking here again would leave one level held.
  std::lock_guard lock(mutex_, std::adopt_lock);
  // The close may have finished its locked part while this thread waited for the mutex.
  if (closed_) return;
  // No "UnsubscribeAll" first: a store that restarted holds none of ours anyway, and one that
  // was already serving them (it marked its start only after this handle had subscribed)
  // answers each "Subscribe" with 0 and keeps it, so no change falls into a gap between the two.
  for (const auto& subscription : subscriptions_) {
    std::string path = subscription->path.ToString();
    IpcMessage request = Request(IpcMessageType::Subscribe, path);
    IpcMessage response;
    int result = SendAndReceive(request, response);
    // A refusal is logged and the loop goes on to the next path. The subscription stays in the
    // list, so the next restart of the store tries it again.
    if (result != 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to re-subscribe '%hs': %s",
                         u"ZendraHandle::Resubscribe", path.c_str(),
                         zendra::ZendraErrorText(result));
  }
}

}  // namespace keltra
