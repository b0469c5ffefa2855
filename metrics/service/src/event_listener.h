// The event listener: a bounded queue of the channel's messages and of the plug-in's internal
// events, handled in arrival order by one worker thread, which also sends the spool when the
// back-off ends. Producers (the messaging library's threads, the scheduler's tasks) only queue.
// Threads: AddEventToTheQueue from any thread; Initialize and Stop from the plug-in thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel_message.h"
#include "counters.h"
#include "spooler.h"
#include "win32/base.h"

namespace dulvane {

enum InternalEventType : uint32_t {
  kInternalSendCounters = 11,
  kInternalLaunch = 12,
  kInternalHeartbeat = 13,
};

class EventListener {
 public:
  static constexpr size_t kMaxQueue = 100;

  explicit EventListener(size_t maximum = kMaxQueue);
  virtual ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Creates the spooler for the tenant and the cache folder and starts the worker.
  virtual bool Initialize(const std::u16string& tenant, const std::u16string& cacheFolder);
  // Queues an item; false (with its log line) when the queue is full.
  virtual bool AddEventToTheQueue(uint32_t type, std::string body, std::string sid);
  // Ends the worker (a post in flight is aborted, queued items are dropped).
  void Stop();

  Spooler* GetSpooler() { return spooler_.get(); }
  MetricsHandle& Counters() { return counters_; }

 protected:
  virtual std::unique_ptr<Spooler> CreateSpooler(const std::u16string& tenant,
                                                 const std::u16string& cacheFolder);
  virtual void ProcessIpcEvent(uint32_t type, const std::string& body, const std::string& sid);
  virtual void ProcessInternalEvent(uint32_t type, const std::string& sid);

 private:
  struct Item {
    uint32_t type;
    std::string body;
    std::string sid;
  };
  void ProcessEvents();
  void SendApplicationAction(const ChannelMessage& message, const std::string& sid);
  void ProcessQueuedEvents();
  DWORD NextTimeout();
  bool IsStopped();

  size_t maximum_;
  HANDLE stopEvent_ = nullptr;      // manual reset
  HANDLE newEventEvent_ = nullptr;  // auto reset
  std::mutex lock_;                 // guards queue_
  std::deque<Item> queue_;
  std::thread worker_;
  std::unique_ptr<Spooler> spooler_;
  MetricsHandle counters_;
  std::u16string cacheFolder_;
};

// "familyId" to the counters' area: 100, 200 and 600 have one, others none (empty).
std::string FamilyIdToArea(int32_t familyId);

}  // namespace dulvane
