/*
 * Delivers events to client channels in two stages of threads. The On... methods append items to
 * one queue; the Run thread looks up each item's subscription and splits the item into tasks per
 * channel; the sender threads then do the slow sends. One sender at a time serves a channel, so
 * its tasks run in order while other channels proceed. A single lock guards the queues, counters
 * and pending messages, and is released during sends. A message no channel accepts waits in
 * pending until a client is added for the same key.
 */
#include "notifier.h"

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "push/push_channel.h"

namespace ravelle {

namespace {
constexpr int kSendFlags = 3;
constexpr unsigned kTypeMessage = static_cast<unsigned>(push::PushMessageType::Message);
constexpr unsigned kTypePnsId = static_cast<unsigned>(push::PushMessageType::PnsId);
constexpr unsigned kTypeEndSession = static_cast<unsigned>(push::PushMessageType::EndSession);
// Shares the task type field with the PushMessageType values, which begin at 1, so 0 cannot be
// mistaken for one of them.
constexpr unsigned kTaskClientAdded = 0;
}  // namespace

Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  std::lock_guard<std::mutex> guard(lock);
  // A joinable thread means the notifier is already running. After Stop it is not joinable, and
  // resetting both flags lets the notifier start again.
  if (thread.joinable()) return;
  stopping = false;
  sendersEnd = false;
  thread = std::thread([this] { Run(); });
  for (size_t i = 0; i < kSenderThreads; ++i) senders.emplace_back([this] { SenderThread(); });
}

// Shuts down in stages: the Run thread first, then the waiting tasks, then the EndSession sends,
// and the senders last because they still have to carry those out. Once stopping is set, Queue
// refuses new tasks. A batch the Run thread has already taken is still worked through, while items
// left in the queue stay there.
void Notifier::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!thread.joinable()) return;
    stopping = true;
  }
  queueEvent.notify_all();
  thread.join();
  {
    // What waits is dropped; a send in progress ends within the client time-out.
    std::lock_guard<std::mutex> guard(lock);
    // Only the tasks are cleared. The entries stay in the map because each is still listed in
    // ready or held by a sender, and that sender erases it.
    for (auto& [name, channel] : channels) {
      for (Task& task : channel.tasks) Settle(task, false);
      channel.tasks.clear();
    }
  }
  EndSessions();
  {
    std::unique_lock<std::mutex> guard(lock);
    // A sender erases a channel only after its last task has run, so an empty map with no busy
    // sender means that every EndSession send has finished, whether it succeeded or not.
    idleEvent.wait(guard, [this] { return channels.empty() && busySenders == 0; });
    sendersEnd = true;
  }
  senderEvent.notify_all();
  for (std::thread& sender : senders) sender.join();
  senders.clear();
}

void Notifier::OnClientAdded(const std::string& key, const std::string& channel) {
  auto item = std::make_shared<Item>();
  item->type = 0;
  item->key = key;
  item->channel = channel;
  std::lock_guard<std::mutex> guard(lock);
  queue.push_back(std::move(item));
  queueEvent.notify_one();
}

void Notifier::OnMessage(const std::string& key, const std::string& messageId,
                         const std::string& payload) {
  auto item = std::make_shared<Item>();
  item->type = 1;
  item->key = key;
  item->messageId = messageId;
  item->payload = payload;
  std::lock_guard<std::mutex> guard(lock);
  queue.push_back(std::move(item));
  queueEvent.notify_one();
}

void Notifier::OnPnsId(const std::string& key) {
  auto item = std::make_shared<Item>();
  item->type = 2;
  item->key = key;
  std::lock_guard<std::mutex> guard(lock);
  queue.push_back(std::move(item));
  queueEvent.notify_one();
}

void Notifier::Run() {
  for (;;) {
    std::deque<std::shared_ptr<Item>> batch;
    {
      std::unique_lock<std::mutex> guard(lock);
      queueEvent.wait(guard, [this] { return !queue.empty() || stopping; });
      if (stopping) return;
      // Taking the whole queue at once keeps the lock free while the batch is processed. Queue and
      // AddPending take the same non-recursive lock, so holding it here would deadlock.
      batch.swap(queue);
    }
    ProcessItems(batch);
  }
}

void Notifier::ProcessItems(std::deque<std::shared_ptr<Item>>& batch) {
  for (const auto& item : batch) {
    switch (item->type) {
      case 0:
        ProcessClientAdded(item);
        break;
      case 1:
        ProcessMessage(item);
        break;
      case 2:
        ProcessPnsId(item);
        break;
      default:
        break;
    }
  }
}

void Notifier::ProcessClientAdded(const std::shared_ptr<Item>& item) {
  std::shared_ptr<Subscription> subscription = subscriptions.Find(item->key);
  if (subscription == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Dind't find client",
                       u"Notifier::ProcessClientAdded");
    return;
  }
  Task task;
  task.subscription = std::move(subscription);
  task.item = item;
  task.type = kTaskClientAdded;
  Queue(item->channel, std::move(task));
}

void Notifier::ProcessMessage(const std::shared_ptr<Item>& item) {
  std::shared_ptr<Subscription> subscription = subscriptions.Find(item->key);
  if (subscription == nullptr) return;
  // A message refused here is neither sent nor kept. Messages that wait in pending do not pass
  // this check again when they are sent later.
  if (!subscription->TakeMessageId(item->messageId)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Msgid '%hs' already delivered",
                       u"Notifier::ProcessMessage", item->messageId.c_str());
    return;
  }
  std::set<std::string> targets = subscription->GetChannels();
  if (targets.empty()) {
    AddPending(item);
    return;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->item = item;
  // The full count is set before the first task is queued. A sender may settle one task before the
  // next is queued, and a count built up in the loop could reach zero too early.
  delivery->outstanding = targets.size();
  for (const std::string& channel : targets) {
    Task task;
    task.subscription = subscription;
    task.item = item;
    task.type = kTypeMessage;
    task.payload = item->payload;
    task.delivery = delivery;
    Queue(channel, std::move(task));
  }
}

void Notifier::ProcessPnsId(const std::shared_ptr<Item>& item) {
  std::shared_ptr<Subscription> subscription = subscriptions.Find(item->key);
  if (subscription == nullptr) return;
  std::string pnsId = subscription->GetPnsId();
  if (pnsId.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: No PNSID", u"Notifier::ProcessPnsId");
    return;
  }
  // These tasks carry no delivery, so a PNS id that fails to arrive is not kept in pending.
  for (const std::string& channel : subscription->GetChannels()) {
    Task task;
    task.subscription = subscription;
    task.item = item;
    task.type = kTypePnsId;
    task.payload = pnsId;
    Queue(channel, std::move(task));
  }
}

// Adds its tasks directly, because Queue refuses them once stopping is set. A channel still marked
// busy needs no new entry in ready: its sender finds the task on its next pass.
void Notifier::EndSessions() {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& subscription : subscriptions.GetAll()) {
    for (const std::string& name : subscription->GetChannels()) {
      ChannelQueue& channel = channels[name];
      Task task;
      task.type = kTypeEndSession;
      channel.tasks.push_back(std::move(task));
      if (!channel.busy) {
        channel.busy = true;
        ready.push_back(name);
        senderEvent.notify_one();
      }
    }
  }
}

void Notifier::AddPending(const std::shared_ptr<Item>& item) {
  std::lock_guard<std::mutex> guard(lock);
  AddPendingLocked(item);
}

// The caller holds the lock. Above kMaxPendingMessages the oldest messages are dropped, whichever
// subscription they belong to.
void Notifier::AddPendingLocked(const std::shared_ptr<Item>& item) {
  pending.push_back(item);
  while (pending.size() > kMaxPendingMessages) pending.pop_front();
}

// Counts one channel's answer, with the lock held by the caller. For two channels, a refusal and
// an acceptance take outstanding from 2 to 0 with accepted set, so nothing is kept; two refusals
// put the message in pending once. Moving the delivery out of the task makes a second call for it
// do nothing.
void Notifier::Settle(Task& task, bool accepted) {
  if (task.delivery == nullptr) return;
  std::shared_ptr<Delivery> delivery = std::move(task.delivery);
  if (accepted) delivery->accepted = true;
  if (--delivery->outstanding == 0 && !delivery->accepted) AddPendingLocked(delivery->item);
}

void Notifier::Queue(const std::string& name, Task task) {
  std::lock_guard<std::mutex> guard(lock);
  if (stopping) {
    Settle(task, false);
    return;
  }
  ChannelQueue& channel = channels[name];
  if (channel.tasks.size() >= kMaxChannelQueue) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Channel '%hs' is behind, oldest send dropped",
                       u"Notifier::Queue", name.c_str());
    // The dropped send counts as a refusal, so its message still goes to pending if no other
    // channel accepts it.
    Settle(channel.tasks.front(), false);
    channel.tasks.pop_front();
  }
  channel.tasks.push_back(std::move(task));
  // A name enters ready only while busy is unset. This keeps two senders from working on one
  // channel and sending its tasks out of order.
  if (!channel.busy) {
    channel.busy = true;
    ready.push_back(name);
    senderEvent.notify_one();
  }
}

void Notifier::SenderThread() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    senderEvent.wait(guard, [this] { return !ready.empty() || sendersEnd; });
    // Tests ready and not sendersEnd, so names still waiting are served before the thread ends.
    if (ready.empty()) return;
    std::string name = std::move(ready.front());
    ready.pop_front();
    for (;;) {
      auto channel = channels.find(name);
      if (channel == channels.end()) break;
      if (channel->second.tasks.empty()) {
        // Erasing the entry is what ends busy; the next Queue call creates a fresh one. The empty
        // check and the erase happen under one hold of the lock, so no task can slip into an entry
        // that is about to go.
        channels.erase(channel);
        break;
      }
      Task task = std::move(channel->second.tasks.front());
      channel->second.tasks.pop_front();
      ++busySenders;
      guard.unlock();
      Execute(name, task);
      guard.lock();
      --busySenders;
      if (task.delivery != nullptr) Settle(task, false);
    }
    idleEvent.notify_all();
  }
}

// Runs without the lock, since a send can block until its time-out. The lock is taken only
// afterwards, to settle the result.
void Notifier::Execute(const std::string& channel, Task& task) {
  switch (task.type) {
    case kTypeMessage: {
      bool accepted = SendMessageToChannel(task.subscription, channel, kTypeMessage, task.payload);
      std::lock_guard<std::mutex> guard(lock);
      Settle(task, accepted);
      break;
    }
    case kTypePnsId:
      SendMessageToChannel(task.subscription, channel, kTypePnsId, task.payload);
      break;
    case kTypeEndSession:
      // No subscription: a channel that does not answer its end is not dropped for it.
      SendMessageToChannel(nullptr, channel, kTypeEndSession, std::string());
      break;
    case kTaskClientAdded:
      ExecuteClientAdded(channel, task);
      break;
    default:
      break;
  }
}

// Runs as a task of the new channel, so the PNS id and the waiting messages go out before anything
// queued for that channel later.
void Notifier::ExecuteClientAdded(const std::string& channel, Task& task) {
  const std::shared_ptr<Subscription>& subscription = task.subscription;
  // Without a PNS id the channel learns it once the subscription is registered.
  std::string pnsId = subscription->GetPnsId();
  if (pnsId.empty()) return;
  if (subscription->GetChannels().count(channel) == 0) return;
  if (!SendMessageToChannel(subscription, channel, kTypePnsId, pnsId)) return;
  std::deque<std::shared_ptr<Item>> waiting;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Empties pending so that the sends run without the lock. Items for another key, and those
    // this channel refuses, are put back one by one.
    waiting.swap(pending);
  }
  for (const auto& item : waiting) {
    if (item->key == subscription->GetKey() &&
        SendMessageToChannel(subscription, channel, kTypeMessage, item->payload))
      continue;
    AddPending(item);
  }
}

// Returns true only when the send succeeds and the client answers 0, which the client library does
// when its callback took the text. A time-out leaves the channel registered; other send failures
// remove it, unless the subscription is null.
bool Notifier::SendMessageToChannel(const std::shared_ptr<Subscription>& subscription,
                                    const std::string& channel, unsigned type,
                                    const std::string& payload) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: IPC MSG[%d]-> '%hs'",
                     u"Notifier::SendMessageToChannel", static_cast<int>(type), channel.c_str());
  std::vector<uint8_t> bytes = push::EncodePushText(NorvString::Utf8ToWide(payload));
  HANDLE message = nullptr;
  ravelle_imports::BexloCreateMessage(&message);
  // The first field is the size of the array, 6 fields of 4 bytes. The second limits how long one
  // send can hold a sender thread.
  const uint32_t options[6] = {24, kClientTimeoutMs, 0, 0, 0, 0};
  int result = ravelle_imports::BexloSend(channel.c_str(), kSendFlags, type,
                                          bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                          message, options);
  bool accepted = false;
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to send to '%S': %d",
                       u"Notifier::SendMessageToChannel", channel.c_str(), result);
    if (result != BEXLO_TIMEOUT && subscription != nullptr)
      subscriptions.RemoveDeadChannel(subscription, channel);
  } else {
    accepted = ravelle_imports::BexloMessageGetReturnCode(message) == 0;
  }
  if (message != nullptr) ravelle_imports::BexloDeleteMessage(message);
  return accepted;
}

}  // namespace ravelle
