// ChangeNotifier: the store's subscriptions and the delivery of change notifications to the
// subscribers' callback channels. Documents only queue a notification and return; a delivery
// thread matches it against the subscriptions and hands one record per channel to that
// channel's own bounded queue, and delivery workers send each channel's queue in order, so a
// slow or dead subscriber never holds up a request or another subscriber. Notifications go as
// unconfirmed posts: one returns without waiting for its subscriber once that subscriber has taken
// the one before it (a subscriber stopping at that moment loses only a notification it no longer
// needs), so a few workers send to many channels one after another: each channel belongs to one of
// a few lanes, and a lane's own worker sends its channels one after another, so that a channel's
// records leave from one thread, on one connection, in order. A lane whose sender has waited in one
// send for a moment (a stopped subscriber) is taken over by a spare worker meanwhile. A failed send
// other than a time-out (4) ends every subscription of that channel. A bound of ours: at most
// 65,536 notifications wait for the delivery thread in all (besides each channel's own bound); what
// comes beyond that is dropped and logged, so a burst of changes cannot exhaust the memory.
// The delivery thread matches a notification against a copy of the subscription list taken once
// after each change of it, outside the lock that documents queue under, and a channel keeps its
// queue while any subscription names it, so that a notification costs per subscriber no more than
// a comparison and a queued reference to the one shared record.
// Thread-safe. Lock order: the manager's lock, a document's lock, then this notifier's lock (the
// storage lock is never taken here). Sends run with no lock held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "win32/base.h"
#include "zendra/zendra_path.h"

namespace zendra {

class ChangeNotifier {
 public:
  // A subscription belongs to the caller's identity (`owner`: its SID text) and the checked
  // sender channel of its Subscribe request; notifications go to that channel.
  struct Subscription {
    std::u16string product;  // lower case
    std::u16string hive;     // upper case
    ZendraPath path;         // empty: the whole document
    std::u16string owner;
    std::string channel;
    bool admin = false;  // the owner is an administrator: told also what only they read
    bool Equals(const Subscription& other) const;
  };

  struct Notification {
    uint32_t kind = 0;  // 0 value changed, 1 constraint flags changed
    std::u16string product;
    std::u16string hive;
    ZendraPath path;
    nlohmann::json value;  // kind 0: the new value, null when removed
    uint32_t constraints = 0;
    std::string originator;  // sender channel of the change; empty for the store's own
    // Not a notification but the mark of a Hold: nothing after it leaves until it is released.
    uint64_t hold = 0;
    bool released = false;  // under the notifier's lock
  };

  enum class SubscribeResult {
    kAdded,
    kExists,        // an equal subscription exists already
    kLimitReached,  // the owner holds kMaxSubscriptionsPerOwner subscriptions
  };

  // Sends one serialised record to a channel; the messaging library's send results (0 ok, 4
  // time-out, anything else a failure).
  using SendFunction =
      std::function<int(const std::string& channel, const uint8_t* data, size_t length)>;

  struct Options {
    // Beyond it a record replaces the oldest queued one of its path, or else is dropped; both
    // are logged.
    size_t maxQueuedPerChannel = 1024;
    // Lanes: channels sent to at the same time while none of those sends waits. A send that
    // waits longer than a moment lets a spare worker take over its lane, up to
    // maxDeliveryThreads workers in all.
    size_t activeSenders = 2;
    size_t maxDeliveryThreads = 64;
    size_t maxSubscriptionsPerOwner = 4096;  // per account
    // Null: BexloSend (scope 3, messaging type 1, time-out 2000 ms, unconfirmed post).
    SendFunction send;
  };

  explicit ChangeNotifier(HANDLE stopEvent);
  ChangeNotifier(HANDLE stopEvent, Options options);
  // Releases subscriptions and queued notifications; Join first when started.
  virtual ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Starts the delivery thread; false without a stop event or when the thread cannot start.
  virtual bool Start();
  // Waits for the delivery thread and the workers to end (they end when the stop event is set).
  virtual void Join();
  // `admin`: the owner is an administrator; other owners' channels are never told what only
  // administrators read (read_rules.h).
  virtual SubscribeResult Subscribe(const std::u16string& product, const std::u16string& hive,
                                    const ZendraPath& path, const std::u16string& owner,
                                    const std::string& channel, bool admin = false);
  // True when the equal subscription existed and was removed.
  virtual bool Unsubscribe(const std::u16string& product, const std::u16string& hive,
                           const ZendraPath& path, const std::u16string& owner,
                           const std::string& channel);
  // Removes the owner's subscriptions on the channel, of every product and hive; true when any.
  virtual bool UnsubscribeAll(const std::u16string& owner, const std::string& channel);
  // Queues a notification when any subscription exists; otherwise drops it.
  virtual void Enqueue(std::shared_ptr<Notification> notification);
  virtual void NotifyConstraints(const std::u16string& product, const std::u16string& hive,
                                 const ZendraPath& path, uint32_t constraints,
                                 const std::string& originator);
  // `value` null: the value was removed.
  virtual void NotifyChanged(const std::u16string& product, const std::u16string& hive,
                             const ZendraPath& path, const nlohmann::json* value,
                             const std::string& originator);
  virtual bool HasSubscriptions(const std::u16string& product, const std::u16string& hive);
  // Holds back every notification queued from now on until Release(the result): a client's
  // change is told once its record is on disk, and the sends to many subscribers then no longer
  // compete with the change's own answer. 0 (nothing held) when no subscription exists or the
  // queue is full. The notifications keep their order.
  virtual uint64_t Hold();
  virtual void Release(uint64_t hold);

  // The record of a notification (message type 15 or 16); false when the value cannot be
  // encoded.
  static bool BuildRecord(const Notification& notification, std::vector<uint8_t>& bytes);
  // A settings value as a GetValue answer encodes it: null value type 0 without payload, string
  // 3, bool 1, any number 2 (64-bit, fractions truncated toward zero), object and array 4
  // (compact JSON). False when the value cannot be encoded.
  static bool EncodeValue(const nlohmann::json& value, uint8_t& valueType,
                          std::vector<uint8_t>& payload);
  size_t SubscriptionCountForTesting();
  // The channels that have a queue (subscribed ones, and ones still sending what they had).
  size_t ChannelCountForTesting();
  // True when nothing is queued or being sent.
  bool IdleForTesting();

 protected:
  virtual void MainLoop();
  virtual void ProcessQueue();
  // Hands the record to each channel's queue (the names stay valid until it returns).
  virtual void SendToChannels(const Notification& notification,
                              const std::vector<const std::string*>& channels);
  // The same for channels of owners who are no administrators: nothing of a path only
  // administrators read, and a value without the parts they alone read.
  void SendToOthers(const Notification& notification,
                    const std::vector<const std::string*>& channels);
  // Ends every subscription of the channel that failed; called with lock_ held.
  virtual void RemoveBadChannels(const std::vector<std::string>& channels);
  virtual bool RemoveChannel(const std::string& channel);

 private:
  // A record and what it tells of: its kind, product, hive and path. A record that finds its
  // channel's queue full takes the place of the oldest queued one of the same key, so that a
  // subscriber that fell behind still ends with every path's newest value.
  struct QueuedRecord {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::shared_ptr<const std::string> key;
  };
  struct Lane;
  struct ChannelQueue {
    std::deque<QueuedRecord> records;
    Lane* lane = nullptr;  // the lane it belongs to, from its name
    bool busy = false;     // a worker is sending this channel's records
    size_t dropped = 0;    // records dropped since the last log line
    bool removed = false;  // the channel failed: nothing more is sent to it
    // No subscription names the channel any more: its entry goes once its queue is sent.
    bool unsubscribed = false;
  };
  using ChannelMap = std::map<std::string, ChannelQueue>;
  using Channel = ChannelMap::value_type;  // its address stays while the entry lives

  // A delivery worker, as the others see it (under deliveryLock_): a lane's own, or a spare.
  struct Worker {
    std::thread thread;
    Lane* home = nullptr;  // the lane it was made for; null for a spare
    bool sending = false;  // in a send, since `since`
    std::chrono::steady_clock::time_point since;
  };
  // Ready channels of one lane, sent by its own worker one after another, or by a spare while
  // the worker that sent them last waits in a send.
  struct Lane {
    std::deque<Channel*> ready;  // channels with records and no worker at them (busy)
    Worker* home = nullptr;
    Worker* server = nullptr;  // the worker sending the lane's channels now
  };

  bool Stopping() const;
  // With lock_ held: the subscriptions as they are now, copied once after each change.
  std::shared_ptr<const std::vector<std::shared_ptr<Subscription>>> CurrentSubscriptions();
  // With lock_ held: a change of the list of subscriptions.
  void SubscriptionsChanged(bool removed);
  void ForgetRemovedChannels(const std::vector<std::shared_ptr<Subscription>>& subscriptions);
  Lane& LaneOf(const std::string& channel);
  // With deliveryLock_ held: the lane the worker is to send now, or null.
  Lane* LaneFor(const Worker& self);
  // With deliveryLock_ held: whether any lane has channels waiting.
  bool AnyLaneWaiting() const;
  // With deliveryLock_ held: a worker for each lane with ready channels, and a spare waiting
  // beside them while the pool has room, to take over from a send that waits.
  void EnsureWorkers();
  bool AddWorker(Lane* home);
  void WorkerLoop(Worker& self);
  // Sends the channel's queue in order; called and returns with `guard` (deliveryLock_) held.
  void DeliverChannel(Channel& channel, Worker& self, std::unique_lock<std::mutex>& guard);
  int Send(const std::string& channel, const std::vector<uint8_t>& record);

  const HANDLE stopEvent_;  // the plug-in's, not owned
  HANDLE notifyEvent_;      // owned; set when the queue gets work
  Options options_;

  std::recursive_mutex lock_;  // guards queue_, subscriptions_, its copy and nextHold_
  uint64_t nextHold_ = 0;
  std::deque<std::shared_ptr<Notification>> queue_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  // A copy of subscriptions_ for the delivery thread to match outside the lock; null once the
  // list has changed.
  std::shared_ptr<const std::vector<std::shared_ptr<Subscription>>> subscriptionsCopy_;
  bool unsubscribed_ = false;  // subscriptions went since the channels were last looked at
  bool handing_ = false;       // a notification taken off queue_ is on its way to the channels
  std::thread thread_;

  // Delivery to the channels, each in order and independent of the others.
  std::mutex deliveryLock_;  // guards channels_, lanes_, workers_ (and each Worker's and Lane's
                             // fields), idleSpares_, stopping_
  std::condition_variable deliveryWake_;
  ChannelMap channels_;
  std::vector<Lane> lanes_;  // activeSenders of them
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t idleSpares_ = 0;
  size_t removedChannels_ = 0;  // channels_ entries marked removed
  bool stopping_ = false;
};

// A Hold of the notifier for as long as it lives (none with a null notifier).
class NotificationHold {
 public:
  explicit NotificationHold(ChangeNotifier* notifier)
      : notifier_(notifier), hold_(notifier != nullptr ? notifier->Hold() : 0) {}
  ~NotificationHold() {
    if (hold_ != 0) notifier_->Release(hold_);
  }
  NotificationHold(const NotificationHold&) = delete;
  NotificationHold& operator=(const NotificationHold&) = delete;

 private:
  ChangeNotifier* const notifier_;
  const uint64_t hold_;
};

}  // namespace zendra
