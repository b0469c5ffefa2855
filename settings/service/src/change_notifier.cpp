#include "change_notifier.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "read_rules.h"
#include "win32/sync.h"
#include "zendra/ipc_message.h"

namespace zendra {
namespace bexlo_import {
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
}  // namespace bexlo_import

namespace {

constexpr DWORD kSendTimeoutMs = 2000;
// A send that has lasted this long no longer counts among the active senders: its subscriber is
// not taking it (a post normally returns within microseconds).
constexpr auto kStalledSend = std::chrono::milliseconds(5);
// Notifications waiting for the delivery thread; beyond this they are dropped (and logged).
constexpr size_t kMaxQueuedNotifications = 65536;

}  // namespace

bool ChangeNotifier::Subscription::Equals(const Subscription& other) const {
  return product == other.product && hive == other.hive && path.Equals(other.path) &&
         owner == other.owner && channel == other.channel;
}

ChangeNotifier::ChangeNotifier(HANDLE stopEvent) : ChangeNotifier(stopEvent, Options()) {}

ChangeNotifier::ChangeNotifier(HANDLE stopEvent, Options options)
    : stopEvent_(stopEvent),
      notifyEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      options_(std::move(options)) {
  if (options_.maxQueuedPerChannel == 0) options_.maxQueuedPerChannel = 1;
  if (options_.maxDeliveryThreads == 0) options_.maxDeliveryThreads = 1;
  if (options_.activeSenders == 0) options_.activeSenders = 1;
  lanes_.resize(options_.activeSenders);
}

ChangeNotifier::~ChangeNotifier() {
  if (thread_.joinable()) Join();
  if (notifyEvent_ != nullptr) CloseHandle(notifyEvent_);
}

bool ChangeNotifier::Start() {
  if (stopEvent_ == nullptr || notifyEvent_ == nullptr || thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] { MainLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ChangeNotifier::Join() {
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    stopping_ = true;
    workers.swap(workers_);
  }
  deliveryWake_.notify_all();
  for (const std::unique_ptr<Worker>& worker : workers) worker->thread.join();
}

bool ChangeNotifier::Stopping() const {
  return stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0;
}

ChangeNotifier::SubscribeResult ChangeNotifier::Subscribe(const std::u16string& product,
                                                          const std::u16string& hive,
                                                          const ZendraPath& path,
                                                          const std::u16string& owner,
                                                          const std::string& channel, bool admin) {
  auto subscription =
      std::make_shared<Subscription>(Subscription{product, hive, path, owner, channel, admin});
  std::lock_guard<std::recursive_mutex> guard(lock_);
  size_t ownerCount = 0;
  for (const auto& existing : subscriptions_) {
    if (existing->Equals(*subscription)) return SubscribeResult::kExists;
    if (existing->owner == owner) ++ownerCount;
  }
  if (ownerCount >= options_.maxSubscriptionsPerOwner) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Subscription limit of '%s' reached, channel '%S'",
                       u"ChangeNotifier::Subscribe", owner.c_str(), channel.c_str());
    return SubscribeResult::kLimitReached;
  }
  subscriptions_.push_back(std::move(subscription));
  SubscriptionsChanged(false);
  {
    // A channel that failed before and subscribes again is delivered to again, and one whose
    // entry was to go keeps it.
    std::lock_guard<std::mutex> delivery(deliveryLock_);
    auto it = channels_.find(channel);
    if (it != channels_.end()) {
      it->second.unsubscribed = false;
      if (it->second.removed) {
        it->second.removed = false;
        --removedChannels_;
      }
    }
  }
  return SubscribeResult::kAdded;
}

bool ChangeNotifier::Unsubscribe(const std::u16string& product, const std::u16string& hive,
                                 const ZendraPath& path, const std::u16string& owner,
                                 const std::string& channel) {
  const Subscription wanted{product, hive, path, owner, channel};
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [&](const auto& existing) { return existing->Equals(wanted); });
  if (it == subscriptions_.end()) return false;
  subscriptions_.erase(it);
  SubscriptionsChanged(true);
  return true;
}

bool ChangeNotifier::UnsubscribeAll(const std::u16string& owner, const std::string& channel) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto removed = std::remove_if(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) {
    return s->owner == owner && s->channel == channel;
  });
  bool any = removed != subscriptions_.end();
  subscriptions_.erase(removed, subscriptions_.end());
  if (any) SubscriptionsChanged(true);
  return any;
}

bool ChangeNotifier::RemoveChannel(const std::string& channel) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto removed = std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                [&](const auto& s) { return s->channel == channel; });
  bool any = removed != subscriptions_.end();
  subscriptions_.erase(removed, subscriptions_.end());
  if (any) SubscriptionsChanged(true);
  return any;
}

void ChangeNotifier::SubscriptionsChanged(bool removed) {
  subscriptionsCopy_.reset();
  if (removed) unsubscribed_ = true;
}

std::shared_ptr<const std::vector<std::shared_ptr<ChangeNotifier::Subscription>>>
ChangeNotifier::CurrentSubscriptions() {
  if (!subscriptionsCopy_)
    subscriptionsCopy_ =
        std::make_shared<const std::vector<std::shared_ptr<Subscription>>>(subscriptions_);
  return subscriptionsCopy_;
}

void ChangeNotifier::RemoveBadChannels(const std::vector<std::string>& channels) {
  for (const std::string& channel : channels) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Bad channel '%S'", u"ChangeNotifier::RemoveBadChannels",
                       channel.c_str());
    RemoveChannel(channel);
  }
}

void ChangeNotifier::Enqueue(std::shared_ptr<Notification> notification) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (subscriptions_.empty()) return;
  if (queue_.size() >= kMaxQueuedNotifications) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Queue full, notification of '%hs' dropped",
                       u"ChangeNotifier::Enqueue", notification->path.ToString().c_str());
    return;
  }
  queue_.push_back(std::move(notification));
  // Behind a change that is not yet durable nothing can leave: its release wakes the delivery.
  const Notification& first = *queue_.front();
  if (first.hold == 0 || first.released) SetEvent(notifyEvent_);
}

uint64_t ChangeNotifier::Hold() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (subscriptions_.empty() || queue_.size() >= kMaxQueuedNotifications) return 0;
  auto mark = std::make_shared<Notification>();
  mark->hold = ++nextHold_;
  queue_.push_back(std::move(mark));
  return nextHold_;
}

void ChangeNotifier::Release(uint64_t hold) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const std::shared_ptr<Notification>& entry : queue_) {
    if (entry->hold != hold) continue;
    entry->released = true;
    SetEvent(notifyEvent_);
    return;
  }
}

void ChangeNotifier::NotifyConstraints(const std::u16string& product, const std::u16string& hive,
                                       const ZendraPath& path, uint32_t constraints,
                                       const std::string& originator) {
  auto notification = std::make_shared<Notification>();
  notification->kind = 1;
  notification->product = product;
  notification->hive = hive;
  notification->path = path;
  notification->constraints = constraints;
  notification->originator = originator;
  Enqueue(std::move(notification));
}

void ChangeNotifier::NotifyChanged(const std::u16string& product, const std::u16string& hive,
                                   const ZendraPath& path, const nlohmann::json* value,
                                   const std::string& originator) {
  {
    // Nothing is copied for a store without subscribers.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (subscriptions_.empty()) return;
  }
  auto notification = std::make_shared<Notification>();
  notification->kind = 0;
  notification->product = product;
  notification->hive = hive;
  notification->path = path;
  if (value != nullptr) notification->value = *value;
  notification->originator = originator;
  Enqueue(std::move(notification));
}

bool ChangeNotifier::HasSubscriptions(const std::u16string& product, const std::u16string& hive) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [&](const auto& s) { return s->product == product && s->hive == hive; });
}

size_t ChangeNotifier::SubscriptionCountForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return subscriptions_.size();
}

size_t ChangeNotifier::ChannelCountForTesting() {
  std::lock_guard<std::mutex> delivery(deliveryLock_);
  return channels_.size();
}

bool ChangeNotifier::IdleForTesting() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!queue_.empty() || handing_) return false;
  std::lock_guard<std::mutex> delivery(deliveryLock_);
  return std::all_of(channels_.begin(), channels_.end(),
                     [](const auto& entry) { return !entry.second.busy; });
}

void ChangeNotifier::MainLoop() {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: entering", u"ChangeNotifier::MainLoop");
  const HANDLE events[2] = {notifyEvent_, stopEvent_};
  while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) ProcessQueue();
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    stopping_ = true;
  }
  deliveryWake_.notify_all();
  NorvTolmLog_PrintW(kLevelDebug, u"%s: exiting", u"ChangeNotifier::MainLoop");
}

void ChangeNotifier::ProcessQueue() {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  while (!queue_.empty() && !Stopping()) {
    if (queue_.front()->hold != 0) {
      if (!queue_.front()->released) break;  // Release sets the event again
      queue_.pop_front();
      continue;
    }
    std::shared_ptr<Notification> notification = std::move(queue_.front());
    queue_.pop_front();
    // The subscriptions as they are now; matched outside the lock, which the documents' changes
    // take to queue their notifications.
    const auto subscriptions = CurrentSubscriptions();
    ForgetRemovedChannels(*subscriptions);
    handing_ = true;
    guard.unlock();
    std::vector<const std::string*> channels;
    std::vector<const std::string*> othersChannels;  // of owners who are no administrators
    for (const auto& s : *subscriptions) {
      if (s->hive == notification->hive && s->product == notification->product &&
          notification->path.StartsWith(s->path) && s->channel != notification->originator)
        (s->admin ? channels : othersChannels).push_back(&s->channel);
    }
    // One record per channel, however many of its subscriptions match; a channel that another
    // account's subscription names too gets the record for others.
    const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    const auto same = [](const std::string* a, const std::string* b) { return *a == *b; };
    for (std::vector<const std::string*>* list : {&channels, &othersChannels}) {
      std::sort(list->begin(), list->end(), less);
      list->erase(std::unique(list->begin(), list->end(), same), list->end());
    }
    channels.erase(std::remove_if(channels.begin(), channels.end(),
                                  [&](const std::string* channel) {
                                    return std::binary_search(othersChannels.begin(),
                                                              othersChannels.end(), channel, less);
                                  }),
                   channels.end());
    SendToChannels(*notification, channels);
    SendToOthers(*notification, othersChannels);
    guard.lock();
    handing_ = false;
  }
  ResetEvent(notifyEvent_);
}

void ChangeNotifier::SendToOthers(const Notification& notification,
                                  const std::vector<const std::string*>& channels) {
  if (channels.empty() || IsHiddenFromOthers(notification.hive, notification.path)) return;
  if (notification.kind != 0 || !notification.value.is_structured()) {
    SendToChannels(notification, channels);
    return;
  }
  Notification shown = notification;
  HideFromOthers(shown.hive, shown.path, shown.value);
  SendToChannels(shown, channels);
}

void ChangeNotifier::ForgetRemovedChannels(
    const std::vector<std::shared_ptr<Subscription>>& subscriptions) {
  // Called with lock_ held, with the subscriptions the targets are collected from: a channel whose
  // subscriptions were removed before that cannot be among them, so its mark is needed no longer,
  // and a channel none of them names keeps its entry only until its queue is sent.
  std::lock_guard<std::mutex> delivery(deliveryLock_);
  if (std::exchange(unsubscribed_, false)) {
    std::vector<const std::string*> named;
    named.reserve(subscriptions.size());
    for (const auto& s : subscriptions) named.push_back(&s->channel);
    const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    std::sort(named.begin(), named.end(), less);
    for (auto it = channels_.begin(); it != channels_.end();) {
      ChannelQueue& queue = it->second;
      if (queue.removed || std::binary_search(named.begin(), named.end(), &it->first, less)) {
        ++it;
      } else if (queue.busy) {
        queue.unsubscribed = true;  // DeliverChannel lets it go once its queue is sent
        ++it;
      } else {
        it = channels_.erase(it);
      }
    }
  }
  if (removedChannels_ == 0) return;
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.removed && !it->second.busy) {
      it = channels_.erase(it);
      --removedChannels_;
    } else {
      ++it;
    }
  }
}

bool ChangeNotifier::EncodeValue(const nlohmann::json& value, uint8_t& valueType,
                                 std::vector<uint8_t>& payload) {
  return EncodeValuePayload(value, valueType, payload);
}

bool ChangeNotifier::BuildRecord(const Notification& notification, std::vector<uint8_t>& bytes) {
  IpcMessage record;
  record.path = notification.path.ToString();
  record.result = 0;
  if (notification.kind == 1) {
    record.messageType = static_cast<uint8_t>(IpcMessageType::NotificationConstraints);
    record.valueType = static_cast<uint8_t>(IpcValueType::Int64);
    record.payload = EncodeMetaData(static_cast<int32_t>(notification.constraints), 0);
  } else {
    record.messageType = static_cast<uint8_t>(IpcMessageType::Notification);
    if (!EncodeValue(notification.value, record.valueType, record.payload)) return false;
  }
  size_t length = 0;
  const uint8_t* data = record.Serialize(&length);
  if (data == nullptr) return false;
  bytes.assign(data, data + length);
  return true;
}

namespace {

// What a queued record tells of: its kind, product, hive and path, each segment by its kind and
// length (names may hold dots and digits).
std::string QueueKey(const ChangeNotifier::Notification& notification) {
  std::string key = std::to_string(notification.kind);
  for (const std::u16string* part : {&notification.product, &notification.hive}) {
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(part->data()), part->size() * sizeof(char16_t));
  }
  for (const ZendraPath::Segment& segment : notification.path.segments()) {
    const std::string text =
        segment.kind == ZendraPath::Segment::kIndex ? std::to_string(segment.index) : segment.name;
    key += '\0' + std::to_string(static_cast<int>(segment.kind)) + ':' +
           std::to_string(text.size()) + ':' + text;
  }
  return key;
}

}  // namespace

void ChangeNotifier::SendToChannels(const Notification& notification,
                                    const std::vector<const std::string*>& channels) {
  if (channels.empty()) return;
  auto record = std::make_shared<std::vector<uint8_t>>();
  if (!BuildRecord(notification, *record)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs: bad JSON", u"ChangeNotifier::SendToChannels",
                       notification.path.ToString().c_str());
    return;
  }
  if (NorvTolmLog_IsLevelEnabled(kLevelDebug))
    NorvTolmLog_PrintW(kLevelDebug, u"%s: [%s/%s]: %hs - %s (%Iu listeners)",
                       u"ChangeNotifier::SendToChannels", notification.product.c_str(),
                       notification.hive.c_str(), notification.path.ToString().c_str(),
                       notification.kind == 1 ? u"NotificationConstraints" : u"Notification",
                       channels.size());
  std::shared_ptr<const std::vector<uint8_t>> shared = std::move(record);
  auto key = std::make_shared<const std::string>(QueueKey(notification));
  size_t newlyReady = 0;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    if (stopping_) return;
    for (const std::string* name : channels) {
      const std::string& channel = *name;
      // A channel keeps its entry while it is subscribed: most changes find it there.
      auto it = channels_.lower_bound(channel);
      if (it == channels_.end() || it->first != channel) {
        it = channels_.emplace_hint(it, channel, ChannelQueue());
        it->second.lane = &LaneOf(channel);
      }
      ChannelQueue& queue = it->second;
      if (queue.removed) continue;
      if (queue.records.size() >= options_.maxQueuedPerChannel) {
        // A subscriber that does not keep up loses notifications, never the others' delivery:
        // an older one of the same path makes way for this one, which goes last; else this one
        // is dropped.
        if (queue.dropped++ == 0)
          NorvTolmLog_PrintW(kLevelWarning,
                             u"%s: Queue of channel '%S' is full, notifications dropped",
                             u"ChangeNotifier::SendToChannels", channel.c_str());
        auto older = std::find_if(queue.records.begin(), queue.records.end(),
                                  [&](const QueuedRecord& queued) { return *queued.key == *key; });
        if (older == queue.records.end()) continue;
        queue.records.erase(older);
      }
      queue.records.push_back({shared, key});
      if (!queue.busy) {
        queue.busy = true;
        queue.lane->ready.push_back(&*it);
        ++newlyReady;
      }
    }
    if (newlyReady == 0) return;
    EnsureWorkers();
  }
  deliveryWake_.notify_all();
}

ChangeNotifier::Lane& ChangeNotifier::LaneOf(const std::string& channel) {
  return lanes_[std::hash<std::string>()(channel) % lanes_.size()];
}

namespace {

// A send that has lasted since before `stalledBefore`.
template <typename W>
bool Stalled(const W* worker, std::chrono::steady_clock::time_point stalledBefore) {
  return worker != nullptr && worker->sending && worker->since <= stalledBefore;
}

}  // namespace

ChangeNotifier::Lane* ChangeNotifier::LaneFor(const Worker& self) {
  if (self.home != nullptr) {
    Lane* home = self.home;
    return home->server == nullptr && !home->ready.empty() ? home : nullptr;
  }
  // A spare takes a lane only from a sender that has waited in one send for a moment: the
  // lane's own worker sends its channels otherwise, so that each of them leaves from one thread.
  std::chrono::steady_clock::time_point stalledBefore{};
  bool clockRead = false;
  for (Lane& lane : lanes_) {
    if (lane.ready.empty()) continue;
    const Worker* holder = lane.server != nullptr ? lane.server : lane.home;
    if (holder == nullptr || !holder->sending) continue;
    if (!clockRead) {
      stalledBefore = std::chrono::steady_clock::now() - kStalledSend;
      clockRead = true;
    }
    if (Stalled(holder, stalledBefore)) return &lane;
  }
  return nullptr;
}

bool ChangeNotifier::AnyLaneWaiting() const {
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [](const Lane& lane) { return !lane.ready.empty(); });
}

bool ChangeNotifier::AddWorker(Lane* home) {
  if (workers_.size() >= options_.maxDeliveryThreads) return false;
  try {
    auto worker = std::make_unique<Worker>();
    Worker* self = worker.get();
    self->home = home;
    workers_.push_back(std::move(worker));
    try {
      self->thread = std::thread([this, self] { WorkerLoop(*self); });
    } catch (const std::system_error&) {
      workers_.pop_back();  // the running workers carry on
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (home != nullptr)
    home->home = workers_.back().get();
  else
    ++idleSpares_;  // counted at once, so that the next look finds it before the thread runs
  return true;
}

void ChangeNotifier::EnsureWorkers() {
  for (Lane& lane : lanes_)
    if (lane.home == nullptr && !lane.ready.empty()) AddWorker(&lane);
  if (idleSpares_ == 0) AddWorker(nullptr);
}

void ChangeNotifier::WorkerLoop(Worker& self) {
  std::unique_lock<std::mutex> guard(deliveryLock_);
  while (true) {
    Lane* lane = nullptr;
    while (!stopping_ && (lane = LaneFor(self)) == nullptr) {
      // While channels wait, a spare looks again once their lane's sender may have come to wait
      // in a send (a sender that starts one tells nobody).
      if (self.home == nullptr && AnyLaneWaiting())
        deliveryWake_.wait_for(guard, kStalledSend);
      else
        deliveryWake_.wait(guard);
    }
    if (stopping_) return;
    lane->server = &self;
    if (self.home == nullptr) {
      --idleSpares_;
      EnsureWorkers();
    }
    // Straight on with the lock held: the lock is taken for each channel, and a hand-over
    // between us and another worker costs more than the look-up it guards. A lane taken over
    // meanwhile (this worker's send waited) is left to the one that took it.
    while (lane->server == &self && !lane->ready.empty() && !stopping_) {
      Channel* channel = lane->ready.front();
      lane->ready.pop_front();
      DeliverChannel(*channel, self, guard);
    }
    if (lane->server == &self) lane->server = nullptr;
    if (self.home == nullptr) ++idleSpares_;
    // The lane's own worker may be waiting for it to come free.
    if (self.home != lane && !lane->ready.empty()) deliveryWake_.notify_all();
  }
}

void ChangeNotifier::DeliverChannel(Channel& entry, Worker& self,
                                    std::unique_lock<std::mutex>& guard) {
  // The entry stays while it is busy: nothing else erases a busy one.
  const std::string& channel = entry.first;
  ChannelQueue& queue = entry.second;
  while (true) {
    self.sending = false;
    if (queue.records.empty() || stopping_ || queue.removed) {
      queue.busy = false;
      if (queue.unsubscribed && queue.records.empty() && !queue.removed)
        channels_.erase(channels_.find(channel));
      return;
    }
    std::shared_ptr<const std::vector<uint8_t>> record = std::move(queue.records.front().bytes);
    queue.records.pop_front();
    size_t dropped = std::exchange(queue.dropped, 0);
    self.sending = true;
    self.since = std::chrono::steady_clock::now();
    guard.unlock();
    if (dropped != 0)
      NorvTolmLog_PrintW(kLevelWarning, u"%s: %Iu notifications to '%S' were dropped",
                         u"ChangeNotifier::SendToChannels", dropped, channel.c_str());
    if (Stopping()) {
      guard.lock();
      continue;  // queued work stays unsent once the store stops
    }
    int result = Send(channel, *record);
    if (result != 0) {
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Sending notification to '%S' failed: %d",
                         u"PluginIpc::SendNotificationsToChannels", channel.c_str(), result);
    }
    if (result != 0 && result != BEXLO_TIMEOUT) {
      // The subscriptions go first, so that no new record is queued for the channel after its
      // queue was emptied.
      {
        std::lock_guard<std::recursive_mutex> subscriptions(lock_);
        RemoveBadChannels({channel});
        std::lock_guard<std::mutex> delivery(deliveryLock_);
        queue.records.clear();
        if (!queue.removed) ++removedChannels_;
        queue.removed = true;
      }
      guard.lock();
      continue;
    }
    guard.lock();
  }
}

int ChangeNotifier::Send(const std::string& channel, const std::vector<uint8_t>& record) {
  if (options_.send) return options_.send(channel, record.data(), record.size());
  // Unconfirmed: a notification that a subscriber stopping at that moment never reads is of no
  // matter to it, and the next one there fails instead.
  BexloSendOptions32 options{24, kSendTimeoutMs, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
  try {
    return bexlo_import::BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK, 1, record.data(),
                                   record.size(), nullptr, &options);
  } catch (const DelayLoadException&) {
    return static_cast<int>(ERROR_MOD_NOT_FOUND);
  }
}

}  // namespace zendra
