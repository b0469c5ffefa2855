// The notifier: the only part of the push plug-in that sends to client channels. Events (a channel
// was added, a verified message arrived, a subscription got a new PNS id) are queued from any
// thread and turned into sends on the notifier's thread; the sends themselves run on a few sender
// threads, each channel with a bounded queue of its own served in order, so that a slow or dead
// client delays only its own deliveries. Messages no channel accepted stay pending (the newest
// 100) for the next channel of their account.
// Threads: the On* functions on any thread; Start and Stop on the plug-in thread. `lock` guards
// the queue, the pending list and the channel queues and is never held while sending or while a
// registry or subscription lock is taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "subscriptions.h"

namespace ravelle {

inline constexpr size_t kMaxPendingMessages = 100;
// Sends one channel may have waiting; past it the oldest is dropped as not accepted.
inline constexpr size_t kMaxChannelQueue = 128;
inline constexpr size_t kSenderThreads = 8;
inline constexpr uint32_t kClientTimeoutMs = 5000;

class Notifier {
 public:
  struct Item {
    int type = 0;  // 0 client added, 1 message, 2 PNS id
    std::string key;
    std::string messageId;
    std::string payload;
    std::string channel;
  };

  explicit Notifier(Subscriptions& subscriptions) : subscriptions(subscriptions) {}
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Start();
  // Ends the notifier thread, drops what waits, and sends EndSession to every channel.
  void Stop();
  void OnClientAdded(const std::string& key, const std::string& channel);
  void OnMessage(const std::string& key, const std::string& messageId, const std::string& payload);
  void OnPnsId(const std::string& key);

  // True when the client accepted; a channel that cannot be reached (a failure other than the
  // messaging time-out) leaves the subscription, when one is given.
  bool SendMessageToChannel(const std::shared_ptr<Subscription>& subscription,
                            const std::string& channel, unsigned type, const std::string& payload);

 private:
  // One message's sends to the channels of its subscription.
  struct Delivery {
    std::shared_ptr<Item> item;
    size_t outstanding = 0;  // guarded by the notifier's lock
    bool accepted = false;   // the same
  };
  struct Task {
    std::shared_ptr<Subscription> subscription;
    std::shared_ptr<Item> item;
    unsigned type = 0;                   // 3 message, 4 PNS id, 0 client added (PNS id + pending)
    std::string payload;                 // the message or PNS id
    std::shared_ptr<Delivery> delivery;  // type 3
  };
  struct ChannelQueue {
    std::deque<Task> tasks;
    bool busy = false;  // a sender thread is serving it
  };

  void Run();
  void ProcessItems(std::deque<std::shared_ptr<Item>>& batch);
  void ProcessClientAdded(const std::shared_ptr<Item>& item);
  void ProcessMessage(const std::shared_ptr<Item>& item);
  void ProcessPnsId(const std::shared_ptr<Item>& item);
  void EndSessions();
  void AddPending(const std::shared_ptr<Item>& item);
  void AddPendingLocked(const std::shared_ptr<Item>& item);

  void Queue(const std::string& channel, Task task);
  void SenderThread();
  void Execute(const std::string& channel, Task& task);
  void ExecuteClientAdded(const std::string& channel, Task& task);
  // Settles a message task that was sent (accepted or not) or dropped; under the lock.
  void Settle(Task& task, bool accepted);

  Subscriptions& subscriptions;
  std::mutex lock;                      // guards everything below
  std::condition_variable queueEvent;   // an item was queued, or stopping
  std::condition_variable senderEvent;  // a channel is ready, or the senders are to end
  std::condition_variable idleEvent;    // a sender finished a task
  std::deque<std::shared_ptr<Item>> queue;
  std::deque<std::shared_ptr<Item>> pending;
  std::map<std::string, ChannelQueue> channels;
  std::deque<std::string> ready;  // channels with tasks that no sender serves
  size_t busySenders = 0;
  bool stopping = false;
  bool sendersEnd = false;
  std::thread thread;
  std::vector<std::thread> senders;
};

}  // namespace ravelle
