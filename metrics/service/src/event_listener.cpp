#include "event_listener.h"

#include <algorithm>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "repeat_digest.h"
#include "submitter.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace dulvane {
bool LeavesTheMachine(uint32_t type) { return type >= 1 && type <= 5; }

std::string FamilyIdToArea(int32_t familyId) {
  switch (familyId) {
    case 100:
      return "gallow_mere";
    case 200:
      return "varnek";
    case 600:
      return "ostmere_area";
    default:
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Invalid family id received. Id=%d",
                         u"EventListener::FamilyIdToArea", familyId);
      return {};
  }
}

EventListener::EventListener(size_t maximum) : maximum_(maximum) {
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  newEventEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

EventListener::~EventListener() {
  Stop();
  spooler_.reset();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  if (newEventEvent_ != nullptr) CloseHandle(newEventEvent_);
}

std::unique_ptr<Spooler> EventListener::CreateSpooler(const std::u16string& tenant,
                                                      const std::u16string& cacheFolder) {
  auto spooler = std::make_unique<Spooler>(tenant, cacheFolder);
  spooler->Open();
  return spooler;
}

bool EventListener::Initialize(const std::u16string& tenant, const std::u16string& cacheFolder) {
  if (stopEvent_ == nullptr || newEventEvent_ == nullptr) return false;
  cacheFolder_ = cacheFolder;
  std::u16string folder = cacheFolder;
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  counters_.Open(folder + u"\\metrics.json");
  spooler_ = CreateSpooler(tenant, cacheFolder);
  ReadSpool();
  if (SpoolCache* cache = spooler_ != nullptr ? spooler_->Cache() : nullptr;
      cache != nullptr && cache->IsOpen())
    committerOpen_ = committer_.Open(cache->PosixPath());
  if (auto posix = win32::ToPosixPath(folder + u"\\intake")) intake_.Open(posix->string());
  LoadIntake();
  worker_ = std::thread([this] { ProcessEvents(); });
  return true;
}

void EventListener::Stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  {
    // What comes from here on is kept in the journal, for the next start.
    std::lock_guard<std::mutex> guard(lock_);
    spoolsOnlyUntil_ = {};
  }
  if (spooler_ != nullptr) spooler_->Stop();
  if (worker_.joinable()) worker_.join();
  counters_.CloseCounters();
}

bool EventListener::IsStopped() { return WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0; }

void EventListener::LoadIntake() {
  // Taken before the last stop or crash and not handled yet: handled first, whatever the bounds.
  // Those whose rows the spool holds were handled: once the spool is on the disk they go.
  std::vector<IntakeRow> rows = intake_.Load();
  SpoolCache* cache = spooler_ != nullptr ? spooler_->Cache() : nullptr;
  if (cache != nullptr && cache->IsOpen()) {
    std::vector<int64_t> done = cache->IntakeRows();
    if (!done.empty() && cache->Sync()) {
      std::vector<int64_t> gone;
      std::erase_if(rows, [&](const IntakeRow& row) {
        bool spooled = std::binary_search(done.begin(), done.end(), row.id);
        if (spooled) gone.push_back(row.id);
        return spooled;
      });
      intake_.Remove(gone);
      cache->ForgetIntakeRows(0);
    }
  }
  if (rows.empty()) return;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %u taken messages are handled again",
                     u"EventListener::Initialize", static_cast<unsigned>(rows.size()));
  std::lock_guard<std::mutex> guard(lock_);
  for (IntakeRow& row : rows) {
    Item item{row.type, std::move(row.body), std::move(row.sid), row.privileged, row.id};
    item.replayed = true;
    if (LeavesTheMachine(item.type))
      item.spoolBytes = static_cast<int64_t>(item.body.size()) + kEnvelopeBytes;
    Count(item);
    CountPending(item, 1);
    queue_.push_back(std::move(item));
  }
  SetEvent(newEventEvent_);
}

bool EventListener::HasRoom(const std::string& sid, bool privileged, size_t bytes) {
  if (queue_.size() + reserved_ >= maximum_) return false;
  if (privileged) return true;
  // Room kept for the privileged accounts, and a share for each other account.
  size_t room = maximum_ - maximum_ / 5;
  size_t share = std::max<size_t>(1, maximum_ / 4);
  auto found = shares_.find(sid);
  size_t count = found != shares_.end() ? found->second.count : 0;
  size_t held = found != shares_.end() ? found->second.bytes : 0;
  return unprivilegedCount_ < room && count < share && held + bytes <= kAccountQueueBytes &&
         unprivilegedBytes_ + bytes <= kUnprivilegedQueueBytes;
}

void EventListener::Count(const Item& item) {
  if (item.privileged) return;
  Share& share = shares_[item.sid];
  ++share.count;
  share.bytes += item.body.size();
  ++unprivilegedCount_;
  unprivilegedBytes_ += item.body.size();
}

void EventListener::Uncount(const Item& item) {
  if (item.privileged) return;
  auto found = shares_.find(item.sid);
  if (found != shares_.end()) {
    found->second.count -= std::min(found->second.count, size_t{1});
    found->second.bytes -= std::min(found->second.bytes, item.body.size());
    if (found->second.count == 0) shares_.erase(found);
  }
  unprivilegedCount_ -= std::min(unprivilegedCount_, size_t{1});
  unprivilegedBytes_ -= std::min(unprivilegedBytes_, item.body.size());
}

void EventListener::CountPending(const Item& item, int sign) {
  if (item.spoolBytes <= 0) return;
  pendingAll_.rows += sign;
  pendingAll_.bytes += sign * item.spoolBytes;
  if (item.privileged) return;
  SpoolCache::Held& held = pendingBySid_[item.sid];
  held.rows += sign;
  held.bytes += sign * item.spoolBytes;
  if (held.rows <= 0) pendingBySid_.erase(item.sid);
}

void EventListener::ReadSpool() {
  SpoolCache::Held all;
  std::unordered_map<std::string, SpoolCache::Held> bySid;
  SpoolCache* cache = spooler_ != nullptr ? spooler_->Cache() : nullptr;
  {
    // Rows the channel's threads commit from here on may be missing from what is read: they are
    // added to it (counted twice at worst, until the next read).
    std::lock_guard<std::mutex> guard(lock_);
    readingSpool_ = true;
    directAll_ = {};
    directBySid_.clear();
  }
  // A closed spool keeps nothing (what it cannot keep is lost, as it always was); one that
  // cannot be counted keeps the last count.
  bool read = cache == nullptr || !cache->IsOpen() || cache->Holdings(all, bySid);
  std::lock_guard<std::mutex> guard(lock_);
  readingSpool_ = false;
  if (!read) return;
  all.rows += directAll_.rows;
  all.bytes += directAll_.bytes;
  for (const auto& [sid, held] : directBySid_) {
    SpoolCache::Held& own = bySid[sid];
    own.rows += held.rows;
    own.bytes += held.bytes;
  }
  spoolAll_ = all;
  spoolBySid_ = std::move(bySid);
}

void EventListener::CountSpooled(const std::string& sid, int64_t bytes) {
  for (bool reading : {false, true}) {
    if (reading && !readingSpool_) break;
    SpoolCache::Held& all = reading ? directAll_ : spoolAll_;
    SpoolCache::Held& own = reading ? directBySid_[sid] : spoolBySid_[sid];
    ++all.rows;
    all.bytes += bytes;
    ++own.rows;
    own.bytes += bytes;
  }
}

bool EventListener::SpoolsDirectly(uint32_t type, const ChannelMessage* read,
                                   const std::string& repeatDigest) {
  // Telemetry as the channel read it; an alert keeps its digest in the intake journal's commit.
  // Every message for the back end taken before and not handled yet is handled by the worker
  // first, so the row goes after theirs; the rows of the committer's concurrent appends were
  // sent at once and may take either order.
  return committerOpen_ && type == 1 && read != nullptr && repeatDigest.empty() &&
         pendingAll_.rows == directInFlight_ && std::chrono::steady_clock::now() < spoolsOnlyUntil_;
}

void EventListener::PublishSpoolsOnly() {
  auto until = spooler_->SpoolsOnlyUntil();
  std::lock_guard<std::mutex> guard(lock_);
  // Not again once stopping (Stop clears it after it set the stop event).
  if (!IsStopped()) spoolsOnlyUntil_ = until;
}

bool EventListener::SpoolHasRoom(const std::string& sid, bool privileged, int64_t bytes) {
  int64_t rowLimit = SpoolCache::kMaxRows - kOwnEventsRows;
  int64_t byteLimit = SpoolCache::kMaxBytes - kOwnEventsRows * kEnvelopeBytes;
  if (!privileged) {
    rowLimit -= SpoolCache::kMaxRows / 5;
    byteLimit -= SpoolCache::kMaxBytes / 5;
  }
  if (spoolAll_.rows + pendingAll_.rows + 1 > rowLimit ||
      spoolAll_.bytes + pendingAll_.bytes + bytes > byteLimit)
    return false;
  if (privileged) return true;
  SpoolCache::Held own;
  if (auto found = spoolBySid_.find(sid); found != spoolBySid_.end()) own = found->second;
  if (auto found = pendingBySid_.find(sid); found != pendingBySid_.end()) {
    own.rows += found->second.rows;
    own.bytes += found->second.bytes;
  }
  return own.rows + 1 <= SpoolCache::kAccountRows && own.bytes + bytes <= SpoolCache::kAccountBytes;
}

void EventListener::NoteSpoolRefused(const std::string& sid) {
  constexpr const char16_t* kFunction = u"EventListener::AddEventToTheQueue";
  auto now = std::chrono::steady_clock::now();
  ++spoolRefused_;
  if (!spoolRefusing_) {
    spoolRefusing_ = true;
    spoolReportedAt_ = now;
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: The spool holds %lld events for the back end, as many as it may "
                       u"(or as account %hs may): events for the back end are refused until it "
                       u"has room",
                       kFunction, static_cast<long long>(spoolAll_.rows + pendingAll_.rows),
                       sid.c_str());
  } else if (now - spoolReportedAt_ >= std::chrono::minutes(1)) {
    spoolReportedAt_ = now;
    NorvTolmLog_PrintW(kLevelWarning, u"%s: %llu events refused while the spool is full", kFunction,
                       static_cast<unsigned long long>(spoolRefused_));
    spoolRefused_ = 0;
  }
}

void EventListener::NoteSpoolTaken() {
  if (!spoolRefusing_) return;
  spoolRefusing_ = false;
  NorvTolmLog_PrintW(
      kLevelInfo, u"%s: The spool has room again; %llu events were refused while it was full",
      u"EventListener::AddEventToTheQueue", static_cast<unsigned long long>(spoolRefused_));
  spoolRefused_ = 0;
}

TakeResult EventListener::TakeMessage(uint32_t type, std::string body, std::string sid,
                                      bool privileged, const std::string& repeatDigest,
                                      std::shared_ptr<const ChannelMessage> read) {
  constexpr const char16_t* kFunction = u"EventListener::AddEventToTheQueue";
  if (body.size() > kMaxEventBytes) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Event of %Iu bytes (more than %Iu) refused", kFunction,
                       body.size(), kMaxEventBytes);
    return TakeResult::kTooLarge;
  }
  Item item{type, std::move(body), std::move(sid), privileged, 0};
  bool charged = false;  // the message took a place of its sender's rate
  bool direct = false;   // written into the spool by this thread
  {
    // The place is held while the row is committed, so that concurrent senders cannot overrun
    // the bound between the check and the queuing.
    std::lock_guard<std::mutex> guard(lock_);
    if (!HasRoom(item.sid, privileged, item.body.size())) {
      if (queue_.size() + reserved_ >= maximum_) {
        NorvTolmLog_PrintW(kLevelError, u"%s: Max event queue size (%u) reached, event dropped",
                           kFunction, static_cast<unsigned>(maximum_));
      } else {
        // One line per account while it has items waiting, and one for all accounts refused
        // with nothing waiting: a flood makes a line, not a line per message.
        auto found = shares_.find(item.sid);
        bool& logged = found != shares_.end() ? found->second.logged : othersFullLogged_;
        if (!logged) {
          logged = true;
          NorvTolmLog_PrintW(kLevelWarning,
                             u"%s: The queue share of account %hs is taken, its events are "
                             u"refused until the queue has room",
                             kFunction, item.sid.c_str());
        }
      }
      return TakeResult::kQueueFull;
    }
    if (LeavesTheMachine(item.type)) {
      // Taken only when the spool could keep it: what the sender is told was taken is never
      // dropped by the spool's cap while the back end is away.
      item.spoolBytes = static_cast<int64_t>(item.body.size()) + kEnvelopeBytes;
      if (!SpoolHasRoom(item.sid, privileged, item.spoolBytes)) {
        NoteSpoolRefused(item.sid);
        return TakeResult::kSpoolFull;
      }
    }
    charged = !privileged && LeavesTheMachine(item.type);
    if (charged && !rate_.Take(item.sid, SenderRate::Clock::now())) return TakeResult::kOverRate;
    if (item.spoolBytes > 0) NoteSpoolTaken();
    direct = SpoolsDirectly(item.type, read.get(), repeatDigest);
    Count(item);
    CountPending(item, 1);
    ++reserved_;
    if (direct) ++directInFlight_;
  }
  if (direct) {
    SpoolCommitter::Result result =
        committer_.Append(read->topic, read->contentFormat, read->details, item.sid);
    std::lock_guard<std::mutex> guard(lock_);
    --directInFlight_;
    if (result != SpoolCommitter::Result::kNotWritten) {
      --reserved_;
      Uncount(item);
      CountPending(item, -1);
      if (result != SpoolCommitter::Result::kCommitted) {
        if (charged) rate_.GiveBack(item.sid);
        return TakeResult::kNotKept;
      }
      CountSpooled(item.sid, static_cast<int64_t>(read->details.size()));
      // The back-off ended while the row was written: the worker, which may have found the
      // spool empty, sends it.
      if (std::chrono::steady_clock::now() >= spoolsOnlyUntil_) SetEvent(newEventEvent_);
      return TakeResult::kTaken;
    }
    // Nothing of it is in the spool: it is kept in the journal and queued, as any other.
  }
  int64_t id = 0;
  bool repeat = false;
  bool kept = intake_.IsOpen() &&
              intake_.Append(item.type, item.body, item.sid, privileged, id, repeatDigest, &repeat);
  if (kept && repeat)
    NorvTolmLog_PrintW(kLevelInfo,
                       u"%s: An alert of account %hs that was taken before came again (its answer "
                       u"was lost): answered as taken, not sent again",
                       kFunction, item.sid.c_str());
  std::lock_guard<std::mutex> guard(lock_);
  --reserved_;
  if (!kept || repeat) {
    Uncount(item);
    CountPending(item, -1);
    if (charged) rate_.GiveBack(item.sid);
    return kept ? TakeResult::kRepeat : TakeResult::kNotKept;
  }
  item.intakeId = id;
  item.read = std::move(read);
  queue_.push_back(std::move(item));
  SetEvent(newEventEvent_);
  return TakeResult::kTaken;
}

bool EventListener::AddEventToTheQueue(uint32_t type, std::string body, std::string sid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() < maximum_) {
      queue_.push_back(Item{type, std::move(body), std::move(sid)});
      SetEvent(newEventEvent_);
      return true;
    }
  }
  NorvTolmLog_PrintW(kLevelError, u"%s: Max event queue size (%u) reached, event dropped",
                     u"EventListener::AddEventToTheQueue", static_cast<unsigned>(maximum_));
  return false;
}

DWORD EventListener::NextTimeout() {
  DWORD timeout = SendTimeout();
  if (awaitingSync_.empty()) return timeout;
  auto left = firstAwaiting_ + kSyncDelay - std::chrono::steady_clock::now();
  int64_t ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  return std::min<DWORD>(timeout, static_cast<DWORD>(ms));
}

DWORD EventListener::SendTimeout() {
  // Rounded up: a wait cut to whole seconds would end the back-off early and retry at once.
  auto left = spooler_->Backoff().Left();
  int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms > 0) return static_cast<DWORD>(ms);
  SpoolCache* cache = spooler_->Cache();
  if (cache != nullptr && cache->IsOpen() && cache->CountRows() > 0) return 0;
  return INFINITE;
}

void EventListener::ProcessEvents() {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Starting processing events",
                     u"EventListener::ProcessEvents");
  ProcessQueuedEvents();
  HANDLE events[] = {stopEvent_, newEventEvent_};
  for (;;) {
    PublishSpoolsOnly();
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, NextTimeout());
    if (wait == WAIT_OBJECT_0 + 1) {
      ProcessQueuedEvents();
    } else if (wait == WAIT_TIMEOUT) {
      if (IsStopped()) break;
      SyncSpool();
      if (SendTimeout() != 0) continue;  // woken for the sync, the back-off still runs
      spooler_->SendCached();
      ReadSpool();
    } else {
      break;
    }
  }
  SyncSpool();
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Finishing processing events",
                     u"EventListener::ProcessEvents");
}

void EventListener::ProcessQueuedEvents() {
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> guard(lock_);
    items.swap(queue_);
    for (const Item& item : items) Uncount(item);
    othersFullLogged_ = false;
  }
  // The rows of handled messages leave the intake journal: a sent or dropped one's at once (so
  // that a kill right after sends again as little as it can), a spooled one's once the spool's
  // log is on the disk (SyncSpool); the rest stay for the next start when a stop cuts the batch
  // short.
  std::vector<int64_t> handled;
  std::vector<int64_t> spooled;
  // What the batch spools is committed at once.
  SpoolCache* cache = spooler_->Cache();
  uint64_t failedCommits = cache != nullptr ? cache->FailedCommits() : 0;
  if (cache != nullptr && items.size() > 1) cache->BeginBatch();
  for (const Item& item : items) {
    if (IsStopped()) break;
    if (cache != nullptr) cache->SetIntakeRow(item.intakeId);
    if (item.type > 9)
      ProcessInternalEvent(item.type, item.sid);
    else if (!item.replayed || !AlreadySpooled(item))
      ProcessIpcEvent(item.type, item.body, item.sid, item.read.get());
    if (item.intakeId != 0) {
      if (cache != nullptr && cache->IntakeRowSpooled()) {
        spooled.push_back(item.intakeId);
      } else {
        handled.push_back(item.intakeId);
        if (LeavesTheMachine(item.type)) {
          intake_.Remove(handled);
          handled.clear();
        }
      }
    }
    // Now in the spool (or sent, or dropped): counted there, no longer as pending.
    ReadSpool();
    if (item.spoolBytes > 0) {
      std::lock_guard<std::mutex> guard(lock_);
      CountPending(item, -1);
    }
  }
  if (cache != nullptr) {
    cache->SetIntakeRow(0);
    cache->EndBatch();
    // A failed commit took rows with it: their messages stay in the journal for the next start.
    if (cache->FailedCommits() == failedCommits) {
      if (awaitingSync_.empty()) firstAwaiting_ = std::chrono::steady_clock::now();
      awaitingSync_.insert(awaitingSync_.end(), spooled.begin(), spooled.end());
    }
  }
  intake_.Remove(handled);
  if (!awaitingSync_.empty() && (awaitingSync_.size() >= kSyncRows ||
                                 std::chrono::steady_clock::now() - firstAwaiting_ >= kSyncDelay))
    SyncSpool();
}

void EventListener::SyncSpool() {
  if (awaitingSync_.empty()) return;
  SpoolCache* cache = spooler_->Cache();
  if (cache == nullptr || !cache->Sync()) return;  // tried again at the next round
  intake_.Remove(awaitingSync_);
  cache->ForgetIntakeRows(*std::max_element(awaitingSync_.begin(), awaitingSync_.end()));
  awaitingSync_.clear();
}

bool EventListener::AlreadySpooled(const Item& item) {
  // A kill between the spool's commit and the journal's delete leaves an alert in both: it is
  // not kept twice. (Other messages have nothing that tells them from a second one alike.)
  if (item.type != 1) return false;
  ChannelMessage message;
  if (!ReadChannelMessage(item.type, item.body, message)) return false;
  if (AlertRepeatDigest(item.sid, NorvString::WideToUtf8(message.topic),
                        NorvString::WideToUtf8(message.contentFormat), message.details)
          .empty())
    return false;
  SpoolCache* cache = spooler_->Cache();
  if (cache == nullptr || !cache->HoldsEvent(message.topic, message.contentFormat,
                                             StringPayload(message.details), item.sid))
    return false;
  NorvTolmLog_PrintW(kLevelInfo, u"%s: An alert handled again is in the spool already, kept once",
                     u"EventListener::ProcessQueuedEvents");
  return true;
}

void EventListener::ProcessIpcEvent(uint32_t type, const std::string& body, const std::string& sid,
                                    const ChannelMessage* read) {
  ChannelMessage own;
  if (read == nullptr && !ReadChannelMessage(type, body, own)) return;
  const ChannelMessage& message = read != nullptr ? *read : own;
  switch (type) {
    case 0:
      counters_.StoreEvent(FamilyIdToArea(message.familyId), message.name);
      break;
    case 1:
      spooler_->SendTelemetryEvent(message.topic, message.contentFormat,
                                   StringPayload(message.details), sid);
      break;
    case 2:
      SendApplicationAction(message, sid);
      break;
    case 3: {
      const ErrorContext* error = message.error ? &*message.error : nullptr;
      if (message.click)
        spooler_->SendUserInteractionClick(message.actionId, message.elementId, message.data, error,
                                           sid, message.ignoreConsent);
      else
        spooler_->SendUserInteractionView(message.actionId, message.data, error, sid,
                                          message.ignoreConsent);
      break;
    }
    case 4:
      spooler_->SendUninstall(sid);
      break;
    case 5:
      // On behalf of another account: an administrator names it.
      if (!message.sid.empty()) SendApplicationAction(message, message.sid);
      break;
    default:
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Ignored invalid type %u",
                         u"EventListener::ProcessIpcEvent", type);
      break;
  }
}

void EventListener::SendApplicationAction(const ChannelMessage& message, const std::string& sid) {
  spooler_->SendApplicationAction(message.actionId, message.data,
                                  message.error ? &*message.error : nullptr, sid,
                                  message.ignoreConsent);
}

void EventListener::ProcessInternalEvent(uint32_t type, const std::string& sid) {
  switch (type) {
    case kInternalSendCounters:
      // The period ends whether or not its counts went out (no consent, no envelope).
      spooler_->SendMetrics(counters_.GetCounters(), sid);
      counters_.ResetCounters();
      break;
    case kInternalLaunch:
      spooler_->SendLaunch(sid);
      break;
    case kInternalHeartbeat:
      spooler_->SendApplicationAction(u"alive", u"", nullptr, sid, true);
      break;
    default:
      break;
  }
}

}  // namespace dulvane
