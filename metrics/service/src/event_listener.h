// The event listener: a bounded queue of the channel's messages and of the plug-in's internal
// events, handled in arrival order by one worker thread, which also sends the spool when the
// back-off ends. Producers (the messaging library's threads, the scheduler's tasks) only queue.
// A channel message is taken only once it is a committed row of the intake journal, and within
// its account's share of the queue: an account that is not an administrator or the service's own
// takes at most a quarter of the queue (and of its bytes), and all such accounts together leave a
// fifth of it free for the privileged ones. Such an account's events that leave the machine are
// also held to its rate (SenderRate). A message that would go to the back end is taken only when
// the spool could keep it, should the back end not take it: the spool's rows and bytes, with
// those of the messages taken and not yet handled, stay within the spool's limits (and an
// ordinary account's within its share of them, all such accounts leaving a fifth of the spool to
// the privileged ones), so that nothing taken is dropped by the spool's cap; past it the sender
// is told to try again later, and the refusals are counted and logged.
// While the back end is backed off, a telemetry message that the worker would only spool is
// written into the spool by the channel's thread instead (SpoolCommitter), synced before its
// answer, as long as no message for the back end taken before it waits for the worker (so that
// the spool keeps the order in which they were taken); it has no intake row then.
// Threads: AddEventToTheQueue and TakeMessage from any thread; Initialize and Stop from the
// plug-in thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache.h"
#include "channel_message.h"
#include "counters.h"
#include "intake.h"
#include "sender_rate.h"
#include "spooler.h"
#include "win32/base.h"

namespace dulvane {

enum InternalEventType : uint32_t {
  kInternalSendCounters = 11,
  kInternalLaunch = 12,
  kInternalHeartbeat = 13,
};

// What TakeMessage made of a channel message.
enum class TakeResult {
  kTaken,      // queued and kept in the intake journal
  kQueueFull,  // the queue, or the sender's share of it, is full: try again later
  kTooLarge,   // beyond the largest event the plug-in takes
  kNotKept,    // the intake journal could not keep it
  kOverRate,   // the sender's events leave the machine faster than its rate allows
  kSpoolFull,  // the spool (or the sender's share of it) could not keep it: try again later
  kRepeat,     // an alert taken before, offered again: answered as taken, not kept again
};

// Whether a channel message of the type becomes something the back end receives (the minor
// events only count on the machine; types 6 to 9 are dropped).
bool LeavesTheMachine(uint32_t type);

class EventListener {
 public:
  static constexpr size_t kMaxQueue = 100;
  // The largest message body the plug-in takes (the ingestion service's own bound on a payload
  // is of this order; more would only fill the spool).
  static constexpr size_t kMaxEventBytes = 1024 * 1024;
  // Bytes one unprivileged account may have waiting in the queue, and all of them together.
  static constexpr size_t kAccountQueueBytes = 4 * 1024 * 1024;
  static constexpr size_t kUnprivilegedQueueBytes = 16 * 1024 * 1024;
  // Spool rows kept for the plug-in's own events (launch, heartbeat, counters), which nobody
  // can be told to send again.
  static constexpr int64_t kOwnEventsRows = 30;
  // What a message's envelope may add to its body in the spool.
  static constexpr int64_t kEnvelopeBytes = 4096;

  explicit EventListener(size_t maximum = kMaxQueue);
  virtual ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Creates the spooler for the tenant and the cache folder and starts the worker.
  virtual bool Initialize(const std::u16string& tenant, const std::u16string& cacheFolder);
  // Queues an internal event (not journalled: nobody was told it was taken); false (with its
  // log line) when the queue is full.
  virtual bool AddEventToTheQueue(uint32_t type, std::string body, std::string sid);
  // A channel message from `sid`: checked against the bounds and the sender's share, kept in the
  // intake journal, then queued. `privileged`: an administrator or the service's own account.
  // `repeatDigest`: what tells a repeat of the message (AlertRepeatDigest), empty for none.
  // `read`: what the channel server read of the body already, so that the worker need not parse
  // it again (null: the worker reads the body).
  virtual TakeResult TakeMessage(uint32_t type, std::string body, std::string sid, bool privileged,
                                 const std::string& repeatDigest = {},
                                 std::shared_ptr<const ChannelMessage> read = nullptr);
  // Ends the worker (a post in flight is aborted, queued items are dropped).
  void Stop();

  Spooler* GetSpooler() { return spooler_.get(); }
  IntakeJournal& Intake() { return intake_; }
  MetricsHandle& Counters() { return counters_; }

 protected:
  virtual std::unique_ptr<Spooler> CreateSpooler(const std::u16string& tenant,
                                                 const std::u16string& cacheFolder);
  // `read`: the body's members read already, or null.
  virtual void ProcessIpcEvent(uint32_t type, const std::string& body, const std::string& sid,
                               const ChannelMessage* read = nullptr);
  virtual void ProcessInternalEvent(uint32_t type, const std::string& sid);

 private:
  struct Item {
    uint32_t type;
    std::string body;
    std::string sid;
    bool privileged = true;
    int64_t intakeId = 0;    // 0: not journalled
    int64_t spoolBytes = 0;  // > 0: counted in what the spool may have to keep (`pending_`)
    bool replayed = false;   // left in the intake journal by the last run
    std::shared_ptr<const ChannelMessage> read;  // the body's members, when read already
  };
  // What an unprivileged account has waiting in the queue.
  struct Share {
    size_t count = 0;
    size_t bytes = 0;
    bool logged = false;  // its refusal was logged since it last had nothing waiting
  };
  // Whether the queue has room for one more item of the sender (queue lock held).
  bool HasRoom(const std::string& sid, bool privileged, size_t bytes);
  void Count(const Item& item);
  void Uncount(const Item& item);
  // Whether the spool could keep one more message of the sender of `bytes` (queue lock held).
  bool SpoolHasRoom(const std::string& sid, bool privileged, int64_t bytes);
  // Whether a message that leaves the machine would now be written into the spool by its channel
  // thread (queue lock held).
  bool SpoolsDirectly(uint32_t type, const ChannelMessage* read, const std::string& repeatDigest);
  // Counts a row the channel's thread committed into what the spool holds (queue lock held).
  void CountSpooled(const std::string& sid, int64_t bytes);
  // Tells the channel's threads until when the worker would only spool telemetry (worker).
  void PublishSpoolsOnly();
  void NoteSpoolRefused(const std::string& sid);
  void NoteSpoolTaken();
  // Counts a message that leaves the machine in (`sign` 1) or out of (-1) `pending_` (queue lock
  // held).
  void CountPending(const Item& item, int sign);
  // Reads what the spool holds for the intake's check (worker thread).
  void ReadSpool();
  void LoadIntake();
  void ProcessEvents();
  void SendApplicationAction(const ChannelMessage& message, const std::string& sid);
  void ProcessQueuedEvents();
  // Whether a message handled again at the start is an alert that the spool holds already.
  bool AlreadySpooled(const Item& item);
  DWORD NextTimeout();
  // The wait until the spool is sent (the back-off's end, 0 for rows to send now, or INFINITE).
  DWORD SendTimeout();
  // Puts the spool on the disk and lets the messages it holds leave the intake journal.
  void SyncSpool();
  bool IsStopped();

  size_t maximum_;
  HANDLE stopEvent_ = nullptr;      // manual reset
  HANDLE newEventEvent_ = nullptr;  // auto reset
  std::mutex lock_;                 // guards queue_, shares_, rate_ and the unprivileged totals
  std::deque<Item> queue_;
  std::map<std::string, Share> shares_;  // unprivileged accounts with items waiting
  size_t unprivilegedCount_ = 0;
  size_t unprivilegedBytes_ = 0;
  size_t reserved_ = 0;  // places held by messages whose intake row is being committed
  SenderRate rate_;      // the unprivileged accounts' rates of events leaving the machine
  // The refusal of an account with nothing waiting (the others' room taken) was logged since the
  // worker last took the queue: one line, not one per refused message.
  bool othersFullLogged_ = false;
  // What the spool holds (as the worker last read it), and what the messages taken and not yet
  // handled may add to it, in all and for each ordinary account.
  SpoolCache::Held spoolAll_;
  std::unordered_map<std::string, SpoolCache::Held> spoolBySid_;
  SpoolCache::Held pendingAll_;
  std::map<std::string, SpoolCache::Held> pendingBySid_;
  // Messages refused for the spool since the last line about them.
  uint64_t spoolRefused_ = 0;
  bool spoolRefusing_ = false;  // refused since it last took one
  std::chrono::steady_clock::time_point spoolReportedAt_;
  IntakeJournal intake_;
  // The channel's threads' writes into the spool (open when the spool was at the start).
  SpoolCommitter committer_;
  bool committerOpen_ = false;
  // Guarded by lock_: until when the worker would only spool telemetry (its back-off's end); the
  // messages for the back end taken into the committer and not committed yet (counted in
  // pendingAll_ too); and, while the worker reads what the spool holds, the rows committed
  // meanwhile, which the count read may lack.
  std::chrono::steady_clock::time_point spoolsOnlyUntil_;
  int64_t directInFlight_ = 0;
  bool readingSpool_ = false;
  SpoolCache::Held directAll_;
  std::unordered_map<std::string, SpoolCache::Held> directBySid_;
  // Spooled messages whose intake rows wait for the spool's next sync (worker thread), at most
  // kSyncDelay after the first of them or kSyncRows of them.
  static constexpr std::chrono::milliseconds kSyncDelay{20};
  static constexpr size_t kSyncRows = 500;
  std::vector<int64_t> awaitingSync_;
  std::chrono::steady_clock::time_point firstAwaiting_;
  std::thread worker_;
  std::unique_ptr<Spooler> spooler_;
  MetricsHandle counters_;
  std::u16string cacheFolder_;
};

// "familyId" to the counters' area: 100, 200 and 600 have one, others none (empty).
std::string FamilyIdToArea(int32_t familyId);

}  // namespace dulvane
