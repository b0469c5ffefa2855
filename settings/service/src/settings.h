// Settings: the store's documents of one product and one account (hive). It holds the base
// document the back end (or a late-bound file) delivered, the local document with everything
// written on this computer, and the effective document that clients read; it validates writes
// against the schema, reports every change to the change notifier, keeps the synchronisation's
// status values and schedule, and loads and saves its files through Storage.
// Thread-safe: every public operation takes the document lock (recursive); the operations marked
// "caller holds the document lock" expect it held through `Lock()`. Lock order: the manager's
// list lock, then this document's lock, then the notifier's lock, then the storage lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norv/task_scheduler.h"
#include "win32/base.h"
#include "zendra/zendra_path.h"

namespace zendra {

class ChangeNotifier;
class NotificationHold;
class SettingsJournal;
class Statistics;
class Storage;

constexpr char16_t kMachineHive[] = u"S-1-5-18";

// The rights of one request on a document. The manager's request context carries them (it may
// derive from this), and every client operation reads only these three.
struct DocumentAccess {
  bool mayRead = false;
  bool mayWrite = false;
  bool isAdmin = false;
};

// Why the next check with the back end was scheduled; each reason has its delay and back-off.
enum ScheduleReason : int {
  kReasonCheckNow = 0,         // local change to send, new push id, push message, manual update
  kReasonUpToDate = 1,         // base up to date, or a patch accepted
  kReasonNewBase = 2,          // new base document fetched
  kReasonUnauthorized = 3,     // 401, or client authentication unavailable / token pending
  kReasonPushUnavailable = 4,  // push registration failed with the push client's error 2
  kReasonNotConnected = 5,     // document not connected any more (30 days)
  kReasonTooManyRequests = 6,  // 429
  kReasonFailure = 7,          // any other failure; client authentication offline
  kReasonBaseRejected = 8,     // a base document that failed to apply; other token errors
};

// Where a change's result goes when the change's thread does not wait for the disk: the
// thread whose sync makes the change's journal record durable (or fails to) gives it. A client
// request's answer then leaves without a thread woken for it.
class LateResult {
 public:
  virtual ~LateResult() = default;
  // On the change's thread, before the change returns: true when the result may come later,
  // through Give (exactly once, from any thread, with no document lock held); false: the change
  // waits and returns its result.
  virtual bool Defer() = 0;
  virtual void Give(int result) = 0;
};
// What SetValue and DeleteValue return when their result comes through the LateResult.
constexpr int kResultGivenLater = -1;

// Constraint flags of a path.
constexpr uint32_t kConstraintReadOnly = 1;   // the schema marks the path read-only
constexpr uint32_t kConstraintAdminOnly = 2;  // a "local_admin_only" entry covers the path

// A journal that grows past this is emptied by saving the local file at once.
constexpr uint64_t kJournalSaveThreshold = 8388608;

// Seconds of idleness after which a document without subscriptions may be dropped.
constexpr int64_t kInactiveSeconds = 1200;
// A stored next check further ahead than this is replaced by the load time.
constexpr int64_t kMaxNextCheckAheadSeconds = 604800;
constexpr int64_t kDefaultPollInterval = 172800;
// An account's document that the back end said it has no node for asks again at most this often
// (a manual update and a load of its file included); the machine's documents keep their schedule.
constexpr int64_t kNoNodeRecheckSeconds = 86400;

// The push client (Skarn), bound at first use. Register/Unregister/ErrorText call
// TolmPushApi_RegisterCallbackUser, TolmPushApi_UnregisterCallback and TolmPushApi_ErrorAsString.
namespace push_client {
using Callback = int (*)(unsigned kind, const char16_t* text, void* context);
int Register(void** handle, const char16_t* applicationKey, const char16_t* sid, Callback callback,
             void* context);
int Unregister(void* handle);
const char16_t* ErrorText(unsigned code);
}  // namespace push_client

// An estimate of the heap a JSON value holds beyond its own node: its strings, objects' members and
// arrays' elements with the allocator's overhead of each block. A member of an object costs
// kMemberHeapBytes besides its value's estimate. By sizes, not by the room reserved for growth,
// so that a copy (as a change's undo keeps) costs what its original does.
uint64_t EstimatedHeapBytes(const nlohmann::json& value);
// What a member's name adds to kMemberHeapBytes (a long name is held beside its member).
uint64_t KeyHeapBytes(const std::string& key);
constexpr uint64_t kMemberHeapBytes = 96;

// The message type ("pns_message_type_id" of the member "data") of a push notification's text,
// which comes from the back end through the push service; nothing, with the reason in `error`,
// for text that is not such a notification.
std::optional<std::string> PushNotificationType(const std::u16string& text, std::string* error);

class Settings {
 public:
  // Loads both files at once, without notifications. `wakeEvent` (the manager's) is signalled
  // whenever the next check changes and at destruction; it and the pointers are not owned and
  // must outlive the document. `clock` is the store's one clock (null: the system clock).
  Settings(std::u16string product, std::u16string hive, Storage* storage, ChangeNotifier* notifier,
           HANDLE wakeEvent, Statistics* statistics, std::shared_ptr<Norv::Clock> clock = nullptr);
  // Unregisters from the push client and signals the wake event; saves nothing.
  virtual ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The document lock, for callers that must hold it across several operations
  // (ApplyBaseSettings, Recompute, SetNextUpdateCheck, SaveLocal).
  std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(documentLock_);
  }

  // ---- Client operations: each marks the document used first. Results are the store's codes:
  // 0, 2 InvalidParameters, 5 AccessDenied, 10 NotFound, 11 InvalidType, 12 NotAllowed,
  // 14 SchemaViolation, 1 GenericFailure for an error raised inside the operation. A change
  // (SetValue, DeleteValue, SetConstraints) answers 0 only once it is in the journal on disk;
  // a change that cannot be made durable answers 1 and is not applied.
  int GetValue(const ZendraPath& path, nlohmann::json& value, const DocumentAccess& context);
  // The direct children of the path as (name, value type); 11 for a leaf.
  int Enumerate(const std::string& pathText, const DocumentAccess& context,
                std::vector<std::pair<std::string, uint8_t>>& entries);
  // With `later`, a change whose record must reach the disk first may return
  // kResultGivenLater: its result then comes through `later`.
  int SetValue(const ZendraPath& path, const nlohmann::json& value, const DocumentAccess& context,
               const std::string& originator, const std::shared_ptr<LateResult>& later = nullptr);
  int DeleteValue(const ZendraPath& path, const DocumentAccess& context,
                  const std::string& originator,
                  const std::shared_ptr<LateResult>& later = nullptr);
  uint32_t GetConstraints(const ZendraPath& path);
  int SetConstraints(const ZendraPath& path, const DocumentAccess& context, uint32_t requested,
                     const std::string& originator);

  // ---- Store operations.
  // Loads (first call) or reloads the base; the local file is read once per object. With notify,
  // subscribers hear of every difference.
  void UpdateSettingsFromDisk(bool notify);
  // Accepts a new base document: validates it, saves the base file and reports read-only
  // changes. False (nothing changed) when invalid or not saved. Caller holds the document lock
  // and recomputes afterwards.
  bool ApplyBaseSettings(const nlohmann::json& base);
  // Computes and installs the effective document; with an originator every difference is
  // notified under it (the empty text for the store's own changes). False when the schema gives
  // nothing or an error was raised (the effective document is kept). Caller holds the lock.
  bool Recompute(const std::optional<std::string>& originator, bool logErrors);
  // Marks the local document for saving; a local change of a connected document with a pending
  // patch schedules a check at once. Always 0.
  virtual int SetDirty(bool localChange);
  // Saves a dirty local document (the machine hive first stores a statistics snapshot). 0, or
  // the storage's error; a failed save leaves the document dirty, so the next flush retries.
  int Flush();
  // Saves the local document now and clears the dirty mark when saved; 0 or the storage's error.
  int SaveLocal();
  // Rewrites the status values under status.windows.zendra and notifies subscribers.
  void UpdateStatus(bool attempted, bool answered, bool updated);
  // Schedules the next check with the back end for the reason (see ScheduleReason).
  void SetNextUpdateCheck(int reason);
  // More than 1200 s unused and no subscription for this product and hive.
  bool IsInactive();
  // Marks the document used now (the manager does so when it hands the document out).
  void Touch();
  // The size of the local document's text, as the next save would write it (kept until the
  // next change).
  uint64_t LocalBytes();
  // An estimate of the heap the local document holds, with its copy in the effective document
  // (kept until the next change, as LocalBytes).
  uint64_t MemoryBytes();
  // Reads and clears the mark that the local file was missing or unusable at the first load.
  bool TakeLocalCreated();

  // ---- Back-end synchronisation (defined with the synchronisation).
  std::string GetEtag();
  std::u16string GetServerProduct();
  // The patch body ({"values": patch}) or empty; from here every schema write is also recorded
  // in the in-flight patch until the finish.
  std::string UpdateStart();
  // Around each synchronisation attempt of the manager (the token, the request, its finish). A
  // check at once asked while the attempt runs and after its request was prepared (a request to
  // synchronise, a push message, a local change to send) is not answered by it, and the finish's
  // own schedule would replace it: the end of the attempt schedules it again.
  void BeginSynchronisation();
  void EndSynchronisation();
  void UpdateFinishData(const std::string& body, const std::string& etag, bool patchAccepted);
  void UpdateFinishUpToDate(bool patchAccepted);
  // kind: 0 other, 1 no node (403/404), 2 unauthorized (401), 3 rejected (400/422), 4 429.
  void UpdateFinishError(int kind);
  // The common end of every finish: swaps in the in-flight patch when the patch was accepted,
  // updates `connected` and the status values. Caller holds the lock.
  void FinishUpdate(bool patchAccepted, bool answered, bool updated);
  void SetToNotConnected();
  void GetPnsIdBody(std::string& body, std::string& pnsId);
  void UpdateEffectivePnsId(const std::string& pnsId);
  void ConfigurePushNotifications();
  int UpdatePnsId(const std::u16string& text);
  bool HandlePushNotification(const std::u16string& text);
  void UpdateNow();
  // Stores a new poll interval and, when it changed, schedules again with the last reason.
  void RescheduleNextUpdateCheck(int64_t newPollInterval);

  // ---- Accessors (copies taken under the document lock).
  std::u16string product() const;
  std::u16string hive() const;
  std::u16string logHive() const;
  bool isMachineHive() const { return isMachineHive_; }
  int64_t nextCheck() const;
  int64_t backoffUntil() const;
  bool connected() const;
  int lastReason() const;
  int64_t pollInterval() const;
  void SetPollInterval(int64_t seconds);
  bool patchEnabled() const;
  void SetPatchEnabled(bool enabled);
  bool dirty() const;
  int64_t lastAccess() const { return lastAccess_.load(); }
  // Copies for tests and diagnostics.
  nlohmann::json EffectiveForTesting() const;
  nlohmann::json LocalDocumentForTesting() const;
  nlohmann::json BaseForTesting() const;
  // Every change recomputes the whole effective document, as a new base does.
  void SetWholeRecomputeForTesting(bool whole);
  // Changes are kept in memory until the next flush, as without a journal (benchmarks only).
  void DisableJournalForTesting();
  // Journal syncs so far (0 without a journal).
  uint64_t JournalSyncsForTesting() const;

  // The log form of a hive: itself up to 9 characters, else first character, "..", last 7.
  static std::u16string MakeLogHive(const std::u16string& hive);
  // Delay and back-off of a scheduling reason, in seconds.
  static std::pair<int64_t, int64_t> ReasonDelays(int reason, int64_t pollInterval);

 private:
  // Seconds since 1970 on the store's clock.
  int64_t Now() const;
  // The section of the local document, made the right kind first (saved with the next flush).
  nlohmann::json& Section(const char* name, nlohmann::json::value_t kind);
  nlohmann::json& Metadata() { return Section("metadata", nlohmann::json::value_t::object); }
  void UpdateConnected();
  nlohmann::json LoadBaseFile(bool* ownBaseMissing);
  // Recompute, letting a JSON error raised by a change callback through.
  bool RecomputeOrThrow(const std::optional<std::string>& originator, bool logErrors);
  // After a client's change of the local document below the path: recomputes only the part of
  // the effective document the change can reach (the deepest place on the path that the schema
  // computes on its own) and reports the differences there, which are all the differences a
  // whole recompute would find; the whole document when that place is the root or the effective
  // document is not what the current documents give. Below a name the schema's object does not
  // describe, the place is the deepest on the path that was and is an object in the local
  // section, unless the change wrote into the patch (`patchChanged`). Lets a change callback's
  // JSON error through with the effective document as it was.
  void RecomputeAfterChangeOrThrow(const ZendraPath& path, const std::string& originator,
                                   bool patchChanged);
  // RecomputeAfterChangeOrThrow below the free name at `path`'s segment `depth`, the first that
  // the schema's object at `scope` (the path's first `depth` names) does not describe; `local`
  // is the local section's value at the scope after the change (null: none).
  void RecomputeFreeMember(const ZendraPath& path, size_t depth, const ZendraPath& scope,
                           const nlohmann::json* local, const std::string& originator);
  // Puts `next` (none: nothing) in place of the member `name` of `parent` in the effective
  // document, under the read locks, and reports the differences at `place` (the member's path);
  // puts the old value back when a change callback throws.
  void ExchangeAndReport(nlohmann::json& parent, const std::string& name,
                         std::optional<nlohmann::json>& next, const ZendraPath& place,
                         const std::string& originator);
  // With `always`, the free part counts as a change even when equal to the stored value, so the
  // document is recomputed (a new base comes into force) and marked dirty.
  // With `ticket`, the change goes into the journal first and *ticket is what to wait for.
  int ApplyChange(const ZendraPath& path, const std::optional<nlohmann::json>& schemaPart,
                  const std::optional<nlohmann::json>& freePart, const std::string& originator,
                  bool always = false, uint64_t* ticket = nullptr);
  // The journal's part of a change of the local document at `locations`, whose values before the
  // change are `before`: writes the record; 0 with the ticket, or the failure code (the caller
  // restores the local document). No journal: 0 and ticket 0.
  int JournalChange(const std::vector<std::vector<std::string>>& locations,
                    const std::vector<std::optional<nlohmann::json>>& before, uint64_t* ticket);
  // The values now at the locations, for JournalChange.
  std::vector<std::optional<nlohmann::json>> CaptureLocations(
      const std::vector<std::vector<std::string>>& locations) const;
  // Waits (without the document lock) for the change's record to reach the disk; on failure the
  // document goes back to what is on disk and the result is 1.
  int AwaitDurable(int result, uint64_t ticket);
  // AwaitDurable, or with `later` (when it defers) the same outcome given through it by the
  // thread whose sync decides it, the change's notifications held until then: then
  // kResultGivenLater.
  int FinishChange(int result, uint64_t ticket, std::shared_ptr<NotificationHold> hold,
                   const std::shared_ptr<LateResult>& later);
  // After a failed sync of the journal: the local document as the disk holds it (the local file
  // and the journal's synced records), the differences notified. Caller holds the lock.
  void RestoreDurableState();
  // SetDirty(true) after a client's change whose text grew by `growth` and whose heap estimate
  // by `heapGrowth` (none: unknown).
  void MarkChanged(std::optional<int64_t> growth, std::optional<int64_t> heapGrowth);
  // The document lock for a client's change (see LockForChange in settings.cpp).
  std::unique_lock<std::recursive_mutex> LockForChange() const;
  // Saves the local file when the journal has grown past kJournalSaveThreshold.
  void SaveWhenJournalLarge();
  // The ticket that covers every record appended so far (for a change that changed nothing).
  uint64_t PendingTicket() const;
  int WriteAtPath(nlohmann::json& target, const ZendraPath& path, const nlohmann::json& value);
  // A schema value's write into a patch (the patch section, or the changes made while a patch is
  // sent): deletions stay deletions and an object's members join those already there.
  int WriteIntoPatch(nlohmann::json& patch, const ZendraPath& path, const nlohmann::json& part);
  // The differences between the values at the path (null: absent), switch first, then told.
  void ReportChanges(const nlohmann::json* oldValue, const nlohmann::json* newValue,
                     const ZendraPath& path, const std::string& originator);
  void ReportRemoved(const nlohmann::json& oldValue, const ZendraPath& path,
                     const std::string& originator);
  void OnValueChanged(const ZendraPath& path, const nlohmann::json* value,
                      const std::string& originator);
  bool CheckAndGetAdminOnlyPathsDescendedFrom(const ZendraPath& path,
                                              std::vector<ZendraPath>& entries);
  static bool ValueAvoidsAdminOnlyPaths(const ZendraPath& path, const nlohmann::json& value,
                                        const std::vector<ZendraPath>& entries);
  uint32_t GetLocalConstraints(const ZendraPath& path);
  uint32_t GetConstraintsLocked(const ZendraPath& path);

  const bool isMachineHive_;
  // The effective document. A get reads it under one of the read locks (the one its thread was
  // given) instead of the document lock, so that the gets of many clients at once do not queue
  // behind one another; it is replaced, or a member of it exchanged, under the document lock and
  // all the read locks.
  std::shared_ptr<nlohmann::json> effective_;
  // The effective document is what a whole recompute of the current documents gives: false from
  // a new base or patch until the next successful whole recompute, and after one that failed.
  bool effectiveCurrent_ = false;
  // Whole recomputes only (tests compare the two ways).
  bool wholeRecomputeForTesting_ = false;
  struct alignas(64) ReadLock {
    std::mutex mutex;
  };
  static constexpr size_t kReadLocks = 16;
  mutable ReadLock readLocks_[kReadLocks];
  // Exchanges effective_ with `other`, under the read locks (the document lock held).
  void SwapEffective(std::shared_ptr<nlohmann::json>& other);
  nlohmann::json base_;
  nlohmann::json localDocument_;
  nlohmann::json inFlightPatch_;
  int64_t pollInterval_ = kDefaultPollInterval;
  int lastReason_ = kReasonCheckNow;
  bool synchronising_ = false;  // within Begin/EndSynchronisation
  bool checkAsked_ = false;     // a check at once asked since the attempt's request was prepared
  std::atomic<int64_t> nextCheck_{0};
  std::atomic<int64_t> backoffUntil_{0};
  std::atomic<int64_t> lastAccess_{0};  // written before the lock is taken, read without it
  const std::u16string product_;
  const std::u16string hive_;
  const std::u16string logHive_;
  bool connected_ = false;
  Storage* const storage_;
  ChangeNotifier* const notifier_;
  mutable std::recursive_mutex documentLock_;  // guards everything but pushHandle_, lastAccess_
  std::mutex pushLock_;                        // guards pushHandle_; never held with the above
  void* pushHandle_ = nullptr;
  std::string pendingPnsId_;
  const HANDLE wakeEvent_;
  bool dirty_ = false;
  std::optional<uint64_t> localBytes_;  // LocalBytes() until the next change; under documentLock_
  std::optional<uint64_t> localHeap_;   // the local document's heap estimate; likewise
  uint64_t scheduleWrites_ = 0;         // next checks written into the metadata; likewise
  std::atomic<bool> localCreated_{false};
  Statistics* const statistics_;
  bool statisticsOn_ = false;
  bool patchEnabled_ = true;
  const std::shared_ptr<Norv::Clock> clock_;
  // The change journal beside the local file; null only when disabled for a benchmark.
  std::unique_ptr<SettingsJournal> journal_;
};

// The callback given to the push client; `document` is the Settings object. Kind 1: a new push
// id, kind 0: a push message; any other kind gives 0.
int PushCallback(unsigned kind, const char16_t* text, void* document);

}  // namespace zendra
