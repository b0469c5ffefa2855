#include "settings.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "account_lines.h"
#include "change_notifier.h"
#include "journal.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "read_rules.h"
#include "schema.h"
#include "skarn/push_api.h"
#include "statistics.h"
#include "storage.h"
#include "win32/sync.h"
#include "zendra/ipc_message.h"

namespace zendra {
namespace skarn_import {
NORV_DELAY_LOAD_LIBRARY(kSkarn, "Skarn.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kSkarn, int(void**, const char16_t*, const char16_t*, TolmPushApiCallback, void*),
                  TolmPushApi_RegisterCallbackUser);
NORV_DELAY_IMPORT(kSkarn, int(void*), TolmPushApi_UnregisterCallback);
NORV_DELAY_IMPORT(kSkarn, const char16_t*(unsigned), TolmPushApi_ErrorAsString);
}  // namespace skarn_import

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;

// How long a client's change tries for a held document lock before it sleeps: about what a
// sleeping thread's wake-up takes on a busy (virtual) machine, so that trying never costs more
// than sleeping would.
constexpr std::chrono::microseconds kChangeLockSpin{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether another processor may be running the lock's holder while this thread tries.
bool SeveralProcessors() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

using json = nlohmann::json;

const ZendraPath& StatisticsSwitchPath() {
  static const ZendraPath path = ZendraPath::FromText("windows.zendra.statistics_on");
  return path;
}

const ZendraPath& StatusPath() {
  static const ZendraPath path = ZendraPath::FromText("status.windows.zendra");
  return path;
}

// The patch deletes a member with a null in its place. A write that reaches into such a member
// (or puts a whole object there) makes it an object again, through which the base's other members
// would show once more, in the effective values as in the patch the server merges: it names each
// of them with a deletion of its own instead. The path has no array index.
void KeepDeletedMembersDeleted(json& patch, const ZendraPath& path, const json& value,
                               const json& baseValues) {
  json* node = &patch;
  const json* base = &baseValues;
  const auto& segments = path.segments();
  for (size_t i = 0; i < segments.size() && node->is_object(); ++i) {
    auto member = node->find(segments[i].name);
    if (member == node->end()) return;  // nothing below it is in the patch either
    const json* baseMember = nullptr;
    if (base != nullptr && base->is_object()) {
      auto found = base->find(segments[i].name);
      if (found != base->end()) baseMember = &*found;
    }
    const bool last = i + 1 == segments.size();
    if (member->is_null() && (!last || value.is_object())) {
      json deletions = json::object();
      if (baseMember != nullptr && baseMember->is_object())
        for (auto it = baseMember->begin(); it != baseMember->end(); ++it)
          deletions[it.key()] = nullptr;
      *member = std::move(deletions);
    }
    node = &*member;
    base = baseMember;
  }
}

// Writes `value`'s members into `target`, object members into object members, the rest in place.
void MergeInto(json& target, const json& value) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it->is_object())
      MergeInto(*existing, *it);
    else
      target[it.key()] = *it;
  }
}

ZendraPath Extend(const ZendraPath& path, const std::string& name, bool* ok) {
  ZendraPath extended = path;
  *ok = extended.AppendSegment(name);
  return extended;
}

// Removes from `part` every member whose value equals the current value's member of that name;
// an object member that this empties goes too. Nulls and members the current value lacks stay.
void PruneEqualMembers(json& part, const json& current) {
  if (!part.is_object() || !current.is_object()) return;
  for (auto it = part.begin(); it != part.end();) {
    auto match = current.find(it.key());
    if (it->is_null() || match == current.end()) {
      ++it;
      continue;
    }
    if (*it == *match) {
      it = part.erase(it);
      continue;
    }
    if (it->is_object() && match->is_object() && !it->empty()) {
      PruneEqualMembers(*it, *match);
      if (it->empty()) {
        it = part.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// The member names of the local document under which a change at the path lands in a section:
// the section and the path's names up to its first index (an array is always written whole).
std::vector<std::string> LocationOf(const char* section, const ZendraPath& path) {
  std::vector<std::string> location{section};
  for (const ZendraPath::Segment& segment : path.segments()) {
    if (segment.kind != ZendraPath::Segment::kName) break;
    location.push_back(segment.name);
  }
  return location;
}

const json* Navigate(const json& document, const std::vector<std::string>& location) {
  const json* node = &document;
  for (const std::string& name : location) {
    if (!node->is_object()) return nullptr;
    auto found = node->find(name);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

// What a change under one location of the local document may replace: the outermost member on
// the way that is not an object holding the next name (a write creates the objects on its way
// and replaces what is not an object, and never turns an object above the location into
// anything else). Undoing puts that member back, or removes it, in the time of the change's
// own part rather than of a copy of the whole document.
struct Undo {
  std::vector<std::string> member;  // empty: the whole document
  std::optional<json> value;        // none: absent before the change
};

Undo CaptureUndo(const json& document, const std::vector<std::string>& location) {
  Undo undo;
  const json* node = &document;
  for (const std::string& name : location) {
    if (!node->is_object()) {
      undo.value = *node;
      return undo;
    }
    undo.member.push_back(name);
    auto found = node->find(name);
    if (found == node->end()) return undo;
    node = &*found;
  }
  undo.value = *node;
  return undo;
}

void RestoreUndo(json& document, Undo& undo) {
  if (undo.member.empty()) {
    document = undo.value ? std::move(*undo.value) : json();
    return;
  }
  json* node = &document;
  for (size_t i = 0; i + 1 < undo.member.size(); ++i) {
    if (!node->is_object()) *node = json::object();
    node = &(*node)[undo.member[i]];
  }
  if (!node->is_object()) *node = json::object();
  if (undo.value)
    (*node)[undo.member.back()] = std::move(*undo.value);
  else
    node->erase(undo.member.back());
}

// The bytes a member takes in its object's compact text: "name":value.
int64_t MemberBytes(const std::string& name, const json& value) {
  return static_cast<int64_t>(
      json(name).dump(-1, ' ', false, json::error_handler_t::replace).size() + 1 +
      value.dump(-1, ' ', false, json::error_handler_t::replace).size());
}

// How much the local document's compact text grew (or shrank) with the changes below the undos'
// members, in the time of those members' values; none when a whole section or the whole
// document was created or replaced (two members of one object would share its commas).
std::optional<int64_t> TextGrowth(const json& document, const std::vector<Undo>& undos) {
  int64_t growth = 0;
  for (const Undo& undo : undos) {
    if (undo.member.size() < 2) return std::nullopt;
    const json* parent = Navigate(document, {undo.member.begin(), undo.member.end() - 1});
    if (parent == nullptr || !parent->is_object()) return std::nullopt;
    const std::string& name = undo.member.back();
    auto found = parent->find(name);
    const int64_t after = static_cast<int64_t>(parent->size());
    const int64_t before = after - (found != parent->end() ? 1 : 0) + (undo.value ? 1 : 0);
    if (found != parent->end()) growth += MemberBytes(name, *found);
    if (undo.value) growth -= MemberBytes(name, *undo.value);
    growth += std::max<int64_t>(after - 1, 0) - std::max<int64_t>(before - 1, 0);  // commas
  }
  return growth;
}

// How much the local document's heap estimate grew (or shrank) with the changes below the
// undos' members; none when the whole document was replaced.
std::optional<int64_t> HeapGrowth(const json& document, const std::vector<Undo>& undos) {
  int64_t growth = 0;
  for (const Undo& undo : undos) {
    if (undo.member.empty()) return std::nullopt;
    const json* parent = Navigate(document, {undo.member.begin(), undo.member.end() - 1});
    if (parent == nullptr || !parent->is_object()) return std::nullopt;
    auto found = parent->find(undo.member.back());
    const int64_t key = static_cast<int64_t>(KeyHeapBytes(undo.member.back()));
    if (found != parent->end())
      growth += static_cast<int64_t>(kMemberHeapBytes + EstimatedHeapBytes(*found)) + key;
    if (undo.value)
      growth -= static_cast<int64_t>(kMemberHeapBytes + EstimatedHeapBytes(*undo.value)) + key;
  }
  return growth;
}

// Undoes in the reverse order of the captures.
void RestoreUndos(json& document, std::vector<Undo>& undos) {
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) RestoreUndo(document, *it);
}

}  // namespace

namespace {

// A block of `bytes` as the allocator hands it out: its header, rounded up to 16.
uint64_t BlockBytes(uint64_t bytes) { return (bytes + 8 + 15) / 16 * 16; }

}  // namespace

uint64_t KeyHeapBytes(const std::string& key) {
  return key.size() > 15 ? BlockBytes(key.size() + 1) : 0;
}

uint64_t EstimatedHeapBytes(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      // The string object, and its characters beyond what it holds in place.
      const std::string& text = value.get_ref<const std::string&>();
      uint64_t bytes = BlockBytes(sizeof(std::string));
      if (text.size() > 15) bytes += BlockBytes(text.size() + 1);
      return bytes;
    }
    case json::value_t::object: {
      uint64_t bytes = BlockBytes(sizeof(json::object_t));
      for (auto it = value.begin(); it != value.end(); ++it) {
        bytes += kMemberHeapBytes + EstimatedHeapBytes(*it);
        bytes += KeyHeapBytes(it.key());
      }
      return bytes;
    }
    case json::value_t::array: {
      const json::array_t& elements = value.get_ref<const json::array_t&>();
      uint64_t bytes = BlockBytes(sizeof(json::array_t));
      if (!elements.empty()) bytes += BlockBytes(elements.size() * sizeof(json));
      for (const json& element : elements) bytes += EstimatedHeapBytes(element);
      return bytes;
    }
    case json::value_t::binary:
      return BlockBytes(sizeof(json::binary_t)) + BlockBytes(value.get_binary().size());
    default:
      return 0;
  }
}

// ---- The push client ---------------------------------------------------------------------

namespace push_client {

int Register(void** handle, const char16_t* applicationKey, const char16_t* sid, Callback callback,
             void* context) {
  try {
    return skarn_import::TolmPushApi_RegisterCallbackUser(handle, applicationKey, sid, callback,
                                                          context);
  } catch (const DelayLoadException&) {
    return TolmPushApiServiceUnavailable;
  }
}

int Unregister(void* handle) {
  try {
    return skarn_import::TolmPushApi_UnregisterCallback(handle);
  } catch (const DelayLoadException&) {
    return TolmPushApiInvalidParameter;
  }
}

const char16_t* ErrorText(unsigned code) {
  try {
    return skarn_import::TolmPushApi_ErrorAsString(code);
  } catch (const DelayLoadException&) {
    return u"<Unknown>";
  }
}

}  // namespace push_client

// ---- Construction ------------------------------------------------------------------------

Settings::Settings(std::u16string product, std::u16string hive, Storage* storage,
                   ChangeNotifier* notifier, HANDLE wakeEvent, Statistics* statistics,
                   std::shared_ptr<Norv::Clock> clock)
    : isMachineHive_(hive == kMachineHive),
      product_(std::move(product)),
      hive_(std::move(hive)),
      logHive_(MakeLogHive(hive_)),
      storage_(storage),
      notifier_(notifier),
      wakeEvent_(wakeEvent),
      statistics_(statistics),
      clock_(clock ? std::move(clock) : Norv::SystemClock::Instance()) {
  lastAccess_ = Now();
  UpdateSettingsFromDisk(false);
}

Settings::~Settings() {
  {
    // No push callback may reach the document once it is gone.
    std::lock_guard<std::mutex> guard(pushLock_);
    if (pushHandle_ != nullptr) push_client::Unregister(pushHandle_);
    pushHandle_ = nullptr;
  }
  if (wakeEvent_ != nullptr) SetEvent(wakeEvent_);
}

std::u16string Settings::MakeLogHive(const std::u16string& hive) {
  if (hive.size() <= 9) return hive;
  return hive.substr(0, 1) + u".." + hive.substr(hive.size() - 7);
}

int64_t Settings::Now() const { return clock_->Now() / kUnitsPerSecond; }

json& Settings::Section(const char* name, json::value_t kind) {
  if (!localDocument_.is_object()) localDocument_ = json::object();
  json& section = localDocument_[name];
  if (section.type() != kind) section = json(kind);
  return section;
}

void Settings::UpdateConnected() {
  const json& metadata = Metadata();
  auto etag = metadata.find("etag");
  connected_ =
      etag != metadata.end() && etag->is_string() && !etag->get_ref<const std::string&>().empty();
  if (!connected_) pendingPnsId_.clear();
}

// ---- Loading -----------------------------------------------------------------------------

json Settings::LoadBaseFile(bool* ownBaseMissing) {
  json base = storage_->LoadBase(product_, hive_);
  if (!base.is_object() && !isMachineHive_) {
    *ownBaseMissing = true;
    base = storage_->LoadBase(product_, kMachineHive);
  }
  if (!base.is_object()) {
    LogLine(kLevelError, u"%s: Failed to load base file, product '%s', hive '%s'",
            u"Settings::LoadBaseFile", product_.c_str(), logHive_.c_str());
    base = json::object();
  }
  return base;
}

void Settings::UpdateSettingsFromDisk(bool notify) {
  LogLine(kLevelDebug, u"%s: Product: %s, hive: %s", u"Settings::UpdateSettingsFromDisk",
          product_.c_str(), logHive_.c_str());
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  bool ownBaseMissing = false;
  base_ = LoadBaseFile(&ownBaseMissing);
  if (localDocument_.is_null()) {
    json local = storage_->LoadLocal(product_, hive_);
    localCreated_ = !local.is_object();
    localDocument_ = local.is_object() ? std::move(local) : json::object();
    // What was acknowledged after the local file was last saved.
    journal_ = storage_->OpenJournal(product_, hive_);
    const bool replayed = journal_->Replay(localDocument_) > 0;
    if (replayed) dirty_ = true;

    const int64_t now = Now();
    const json& metadata = Metadata();
    auto stored = metadata.find("next_check");
    int64_t next = now;
    if (stored != metadata.end() && stored->is_number_integer()) next = stored->get<int64_t>();
    if (stored != metadata.end() && stored->is_number_float())
      next = static_cast<int64_t>(std::clamp(stored->get<double>(), -9.2e18, 9.2e18));
    // An account's document without an entity tag that is scheduled so far ahead had no node at
    // the back end (or a clock that was wrong saved it). It asks again a day from now, not every
    // time an account's request loads it, and a manual update does not bring its check forward
    // by more than its stored schedule allows (at most a day): the account's products that the
    // back end does not know are asked for at most once a day. The machine's documents keep
    // their schedule.
    auto etag = metadata.find("etag");
    const bool tagged =
        etag != metadata.end() && etag->is_string() && !etag->get_ref<const std::string&>().empty();
    if (!isMachineHive_ && !tagged) {
      if (next > now + kMaxNextCheckAheadSeconds) {
        next = now + kNoNodeRecheckSeconds;
        lastReason_ = kReasonNotConnected;
      }
      if (next > now) backoffUntil_ = std::min<int64_t>(next, now + kNoNodeRecheckSeconds);
    } else if (next > now + kMaxNextCheckAheadSeconds) {
      next = now;
    }
    nextCheck_ = next;

    if (ownBaseMissing) {
      // A user hive that runs on the machine's base starts not connected.
      json& meta = Metadata();
      meta["etag"] = "";
      meta["pns_id"] = "";
      SetDirty(false);
    }
    UpdateConnected();
    // The schedule in the file is as old as the file: a change the journal brought back asked
    // for a synchronisation that only the memory of the stopped store knew of. Without this, an
    // acknowledged change that waits in the patch would wait for the poll interval.
    auto patch = localDocument_.find("patch");
    if (replayed && connected_ && nextCheck_.load() > now && patch != localDocument_.end() &&
        patch->is_object() && !patch->empty())
      SetNextUpdateCheck(kReasonCheckNow);
    if (wakeEvent_ != nullptr) SetEvent(wakeEvent_);
  }
  Recompute(notify ? std::optional<std::string>(std::string()) : std::nullopt, true);
}

// ---- The effective document --------------------------------------------------------------

namespace {

struct Change {
  ZendraPath path;
  std::optional<json> value;  // none: removed
};

void CollectRemoved(const json& oldValue, const ZendraPath& path, std::vector<Change>& changes) {
  if (oldValue.is_object()) {
    for (auto it = oldValue.begin(); it != oldValue.end(); ++it) {
      bool ok = false;
      ZendraPath child = Extend(path, it.key(), &ok);
      // A member that no settings path can name cannot be subscribed to either.
      if (ok) CollectRemoved(*it, child, changes);
    }
    return;
  }
  changes.push_back({path, std::nullopt});
}

void CollectChanges(const json* oldValue, const json& newValue, const ZendraPath& path,
                    std::vector<Change>& changes) {
  if (newValue.is_object()) {
    const bool oldIsObject = oldValue != nullptr && oldValue->is_object();
    for (auto it = newValue.begin(); it != newValue.end(); ++it) {
      bool ok = false;
      ZendraPath child = Extend(path, it.key(), &ok);
      if (!ok) continue;
      const json* oldMember = nullptr;
      if (oldIsObject) {
        auto found = oldValue->find(it.key());
        if (found != oldValue->end()) oldMember = &*found;
      }
      CollectChanges(oldMember, *it, child, changes);
    }
    if (oldIsObject) {
      for (auto it = oldValue->begin(); it != oldValue->end(); ++it) {
        if (newValue.contains(it.key())) continue;
        bool ok = false;
        ZendraPath child = Extend(path, it.key(), &ok);
        if (ok) CollectRemoved(*it, child, changes);
      }
    }
    return;
  }
  if (oldValue == nullptr || *oldValue != newValue) changes.push_back({path, newValue});
}

}  // namespace

void Settings::ReportChanges(const json* oldValue, const json* newValue, const ZendraPath& path,
                             const std::string& originator) {
  std::vector<Change> changes;
  if (newValue != nullptr)
    CollectChanges(oldValue, *newValue, path, changes);
  else if (oldValue != nullptr)
    CollectRemoved(*oldValue, path, changes);
  // The switch is checked before anything is told, so a refused recompute notifies nobody.
  for (const Change& change : changes) {
    if (!isMachineHive_ || !change.path.Equals(StatisticsSwitchPath())) continue;
    if (!change.value) {
      statisticsOn_ = false;  // a removed switch is off
      continue;
    }
    statisticsOn_ = change.value->get<bool>();  // type error 302 for anything but a boolean
  }
  for (const Change& change : changes)
    OnValueChanged(change.path, change.value ? &*change.value : nullptr, originator);
}

void Settings::ReportRemoved(const json& oldValue, const ZendraPath& path,
                             const std::string& originator) {
  std::vector<Change> changes;
  CollectRemoved(oldValue, path, changes);
  for (const Change& change : changes) OnValueChanged(change.path, nullptr, originator);
}

void Settings::OnValueChanged(const ZendraPath& path, const json* value,
                              const std::string& originator) {
  if (notifier_ != nullptr) notifier_->NotifyChanged(product_, hive_, path, value, originator);
}

bool Settings::Recompute(const std::optional<std::string>& originator, bool logErrors) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  try {
    return RecomputeOrThrow(originator, logErrors);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"Settings::Recompute", error.what());
    return false;
  }
}

bool Settings::RecomputeOrThrow(const std::optional<std::string>& originator, bool logErrors) {
  effectiveCurrent_ = false;
  json e = Schema::ApplyDocument(Schema::GetEffectiveSchema(base_), Schema::GetBaseValues(base_),
                                 Section("patch", json::value_t::object), logErrors);
  if (e.is_null()) return false;
  MergeMissing(e, Section("local", json::value_t::object));
  // In place before anyone is told: a subscriber that reads the value it was notified of gets
  // the new one (a get does not wait for the document lock).
  std::shared_ptr<json> replaced = std::make_shared<json>(std::move(e));
  SwapEffective(replaced);
  if (originator) {
    try {
      ReportChanges(replaced.get(), effective_.get(), ZendraPath(), *originator);
    } catch (...) {
      SwapEffective(replaced);  // as if it had not been recomputed
      throw;
    }
  }
  effectiveCurrent_ = true;
  if (isMachineHive_ && statistics_ != nullptr)
    statistics_->Rollover(product_, statisticsOn_, Section("statistics", json::value_t::array));
  return true;  // the old document is freed here: no get can still be reading it
}

void Settings::RecomputeAfterChangeOrThrow(const ZendraPath& path, const std::string& originator,
                                           bool patchChanged) {
  if (!effectiveCurrent_ || !effective_ || wholeRecomputeForTesting_) {
    RecomputeOrThrow(originator, false);
    return;
  }
  // The whole recompute builds every object of the schema from its properties, each member from
  // the base value, the patch value and the schema below it alone, and then adds what the local
  // section holds where the schema gave nothing. So below an object whose properties name the
  // path's next name, the value is the child's own computation: walk down while that holds.
  const json& schema = Schema::GetEffectiveSchema(base_);
  const json* base = &Schema::GetBaseValues(base_);
  // Looked up, not made: the local document's text changes only by what the change wrote.
  const json* patch = Schema::GetChild(&localDocument_, "patch");
  const json* local = Schema::GetChild(&localDocument_, "local");
  Schema::SchemaNode node(schema);
  ZendraPath scope;
  std::vector<std::string> names;
  // The next name is one the schema's object at the scope does not describe.
  bool free = false;
  for (const ZendraPath::Segment& segment : path.segments()) {
    if (segment.kind != ZendraPath::Segment::kName) break;
    if (node.GetType() != Schema::Object || node.dynamic() || node.HasPatternProperties() ||
        node.GetProperties() == nullptr)
      break;
    Schema::SchemaNode child = node;
    if (!child.OnName(segment.name)) {
      free = true;
      break;
    }
    bool ok = false;
    ZendraPath extended = Extend(scope, segment.name, &ok);
    if (!ok) break;
    node = child;
    scope = std::move(extended);
    names.push_back(segment.name);
    base = Schema::GetChild(base, segment.name);
    patch = Schema::GetChild(patch, segment.name);
    local =
        local != nullptr && local->is_object() ? Schema::GetChild(local, segment.name) : nullptr;
  }
  if (free && !patchChanged) {
    RecomputeFreeMember(path, names.size(), scope, local, originator);
    return;
  }
  // Every object above the place is in the effective document (the schema makes each of them).
  json* parent = names.empty() ? nullptr : effective_.get();
  for (size_t i = 0; parent != nullptr && i + 1 < names.size(); ++i) {
    auto found = parent->is_object() ? parent->find(names[i]) : parent->end();
    parent = parent->is_object() && found != parent->end() ? &*found : nullptr;
  }
  if (parent == nullptr || !parent->is_object()) {
    RecomputeOrThrow(originator, false);
    return;
  }
  std::optional<json> next;
  json value = node.Apply(base, patch, scope, false);
  if (!value.is_null()) {
    next = std::move(value);
    if (local != nullptr) MergeMissing(*next, *local);
  } else if (local != nullptr) {
    next = *local;
  }
  ExchangeAndReport(*parent, names.back(), next, scope, originator);
}

void Settings::RecomputeFreeMember(const ZendraPath& path, size_t depth, const ZendraPath& scope,
                                   const json* local, const std::string& originator) {
  // The schema's object at the scope has no member of the next name, so the whole recompute
  // gives there what the local section holds, copied as it is, and so at every place below it:
  // the effective value and the local one stay equal. Below a place where both were objects
  // before the change (the local value's objects are the effective value's) and still are, the
  // change reached only the member on its path: walk down while that holds.
  json* parent = effective_.get();
  for (size_t i = 0; i < depth && parent != nullptr; ++i) {
    auto found = parent->is_object() ? parent->find(path.segments()[i].name) : parent->end();
    parent = parent->is_object() && found != parent->end() ? &*found : nullptr;
  }
  if (parent == nullptr || !parent->is_object()) {
    RecomputeOrThrow(originator, false);
    return;
  }
  const auto& segments = path.segments();
  std::string name = segments[depth].name;
  bool ok = false;
  ZendraPath place = Extend(scope, name, &ok);
  if (!ok) {
    RecomputeOrThrow(originator, false);
    return;
  }
  local = local != nullptr && local->is_object() ? Schema::GetChild(local, name) : nullptr;
  for (size_t i = depth + 1; i < segments.size(); ++i) {
    if (segments[i].kind != ZendraPath::Segment::kName) break;
    auto current = parent->find(name);
    if (current == parent->end() || !current->is_object() || local == nullptr ||
        !local->is_object())
      break;
    ZendraPath extended = Extend(place, segments[i].name, &ok);
    if (!ok) break;  // nothing below a name no path can name is told
    parent = &*current;
    name = segments[i].name;
    place = std::move(extended);
    local = Schema::GetChild(local, name);
  }
  std::optional<json> next;
  if (local != nullptr) next = *local;
  ExchangeAndReport(*parent, name, next, place, originator);
}

void Settings::ExchangeAndReport(json& parent, const std::string& name, std::optional<json>& next,
                                 const ZendraPath& place, const std::string& originator) {
  // Exchanged in place before anyone is told, as a whole recompute replaces the document.
  std::optional<json> previous;
  auto exchange = [&](std::optional<json>& incoming, std::optional<json>* outgoing) {
    std::unique_lock<std::mutex> locks[kReadLocks];
    for (size_t i = 0; i < kReadLocks; ++i)
      locks[i] = std::unique_lock<std::mutex>(readLocks_[i].mutex);
    auto found = parent.find(name);
    if (found != parent.end()) {
      if (outgoing != nullptr) *outgoing = std::move(*found);
      parent.erase(found);
    }
    if (incoming) parent[name] = std::move(*incoming);
  };
  exchange(next, &previous);
  auto now = parent.find(name);
  try {
    ReportChanges(previous ? &*previous : nullptr, now != parent.end() ? &*now : nullptr, place,
                  originator);
  } catch (...) {
    exchange(previous, nullptr);  // as if it had not been recomputed
    throw;
  }
  if (isMachineHive_ && statistics_ != nullptr)
    statistics_->Rollover(product_, statisticsOn_, Section("statistics", json::value_t::array));
}

void Settings::SwapEffective(std::shared_ptr<json>& other) {
  std::unique_lock<std::mutex> locks[kReadLocks];
  for (size_t i = 0; i < kReadLocks; ++i)
    locks[i] = std::unique_lock<std::mutex>(readLocks_[i].mutex);
  effective_.swap(other);
}

// ---- Client operations -------------------------------------------------------------------

void Settings::Touch() {
  // Written only when the second has changed: every request touches its document, from every
  // thread at once, and a store of the same value would still take the line from the others.
  const int64_t now = Now();
  if (lastAccess_.load(std::memory_order_relaxed) != now) lastAccess_ = now;
}

int Settings::GetValue(const ZendraPath& path, json& value, const DocumentAccess& context) {
  Touch();
  if (!context.mayRead) return TolmZendraAccessDenied;
  // Whether it exists or not: that too is the administrators' to know.
  if (!context.isAdmin && IsHiddenFromOthers(hive_, path)) return TolmZendraAccessDenied;
  // Threads take turns over the read locks, so that the threads serving clients seldom share one.
  static std::atomic<size_t> nextReader{0};
  thread_local const size_t reader = nextReader.fetch_add(1) % kReadLocks;
  std::lock_guard<std::mutex> guard(readLocks_[reader].mutex);
  const json* node = effective_ ? path.Get(*effective_) : nullptr;
  if (node == nullptr) return TolmZendraNotFound;
  value = *node;
  if (!context.isAdmin) HideFromOthers(hive_, path, value);
  return TolmZendraSuccess;
}

int Settings::Enumerate(const std::string& pathText, const DocumentAccess& context,
                        std::vector<std::pair<std::string, uint8_t>>& entries) {
  ZendraPath path;
  if (!path.Parse(pathText)) return TolmZendraInvalidParameters;
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  json value;
  int result = GetValue(path, value, context);
  if (result != TolmZendraSuccess) return result;
  entries.clear();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      entries.emplace_back(it.key(), static_cast<uint8_t>(ZendraTypeOf(*it)));
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      entries.emplace_back(std::to_string(i), static_cast<uint8_t>(ZendraTypeOf(value[i])));
  } else {
    return TolmZendraInvalidType;
  }
  return TolmZendraSuccess;
}

std::unique_lock<std::recursive_mutex> Settings::LockForChange() const {
  // The writers of a document come in bursts: a sync answers all it carried at once, and they
  // come back with their next changes together. Their time under the lock is a few microseconds,
  // far less than a sleeping writer's wake-up: writers that slept on the lock would each wait
  // for the one before them to be woken and run, one after another, and the sync that gathers
  // them all would wait for the last. So a writer tries for a moment before it sleeps.
  std::unique_lock<std::recursive_mutex> guard(documentLock_, std::try_to_lock);
  if (guard.owns_lock() || !SeveralProcessors()) {
    if (!guard.owns_lock()) guard.lock();
    return guard;
  }
  const auto until = std::chrono::steady_clock::now() + kChangeLockSpin;
  do {
    for (int i = 0; i < 16; ++i) CpuRelax();
    if (guard.try_lock()) return guard;
  } while (std::chrono::steady_clock::now() < until);
  guard.lock();
  return guard;
}

int Settings::SetValue(const ZendraPath& path, const json& value, const DocumentAccess& context,
                       const std::string& originator, const std::shared_ptr<LateResult>& later) {
  Touch();
  if (!context.mayWrite) return TolmZendraAccessDenied;
  std::unique_lock<std::recursive_mutex> guard = LockForChange();
  const json& schema = Schema::GetEffectiveSchema(base_);
  if (Schema::IsReadOnly(schema, path)) return TolmZendraNotAllowed;
  if (!context.isAdmin) {
    std::vector<ZendraPath> entries;
    if (!CheckAndGetAdminOnlyPathsDescendedFrom(path, entries)) return TolmZendraNotAllowed;
    if (!entries.empty() && !ValueAvoidsAdminOnlyPaths(path, value, entries))
      return TolmZendraNotAllowed;
  }
  Schema::SchemaNode node(schema);
  path.Walk(node);
  std::optional<json> schemaPart, freePart;
  if (node.Validate(value, schemaPart, freePart) != 0) return TolmZendraSchemaViolation;
  // The change is told once it is durable (and what a failed sync took back after it).
  auto hold = std::make_shared<NotificationHold>(notifier_);
  uint64_t ticket = 0;
  int result = ApplyChange(path, schemaPart, freePart, originator, false, &ticket);
  SaveWhenJournalLarge();
  guard.unlock();
  return FinishChange(result, ticket, std::move(hold), later);
}

int Settings::ApplyChange(const ZendraPath& path, const std::optional<json>& schemaPart,
                          const std::optional<json>& freePart, const std::string& originator,
                          bool always, uint64_t* ticket) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  // An equal value changes nothing, but it is acknowledged only once an earlier write of it is.
  if (ticket != nullptr) *ticket = PendingTicket();
  std::vector<std::vector<std::string>> locations;
  if (schemaPart) locations.push_back(LocationOf("patch", path));
  if (freePart) locations.push_back(LocationOf("local", path));
  std::vector<Undo> undos;
  for (auto& location : locations) {
    undos.push_back(CaptureUndo(localDocument_, location));
    // A write below a member that is no object (a deletion in the patch) replaces that member
    // whole (with the deletions of the base's other members in it): the journal holds all of it.
    const std::vector<std::string>& member = undos.back().member;
    if (!member.empty() && member.size() < location.size()) location = member;
  }
  if (ticket == nullptr) locations.clear();  // not journaled
  const std::vector<std::optional<json>> before = CaptureLocations(locations);
  bool changed = false;
  int result = TolmZendraSuccess;
  if (schemaPart) {
    json part = *schemaPart;
    const json* current = effective_ ? path.Get(*effective_) : nullptr;
    if (current != nullptr && part.is_object()) PruneEqualMembers(part, *current);
    const bool nothing = part.is_object() ? part.empty() : (current != nullptr && part == *current);
    if (!nothing) {
      result = WriteIntoPatch(Section("patch", json::value_t::object), path, part);
      if (result == TolmZendraSuccess && inFlightPatch_.is_object())
        WriteIntoPatch(inFlightPatch_, path, part);
      changed = true;
    }
  }
  if (freePart && result == TolmZendraSuccess) {
    // Writing what the local section holds already changes nothing.
    const json* current = path.Get(Section("local", json::value_t::object));
    if (always || current == nullptr || *current != *freePart) {
      result = WriteAtPath(Section("local", json::value_t::object), path, *freePart);
      changed = true;
    }
  }
  if (!changed) return TolmZendraSuccess;
  if (result != TolmZendraSuccess) {
    RestoreUndos(localDocument_, undos);
    return result;
  }
  if (ticket != nullptr) {
    result = JournalChange(locations, before, ticket);
    if (result != TolmZendraSuccess) {
      RestoreUndos(localDocument_, undos);
      return result;
    }
  }
  const bool wasDirty = dirty_;
  try {
    // A client's change reaches only its own part; the store's own (the status values at the
    // end of a synchronisation) brings a new base or patch into force.
    if (ticket != nullptr)
      RecomputeAfterChangeOrThrow(path, originator, schemaPart.has_value());
    else
      RecomputeOrThrow(originator, false);
  } catch (const json::exception& error) {
    // The write is refused as a whole: the local document is as it was before.
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"Settings::ApplyChange", error.what());
    RestoreUndos(localDocument_, undos);
    dirty_ = wasDirty;
    if (ticket != nullptr && *ticket != 0 && journal_) journal_->Retract(*ticket);
    if (ticket != nullptr) *ticket = 0;
    return TolmZendraGenericFailure;
  }
  if (ticket != nullptr)
    MarkChanged(TextGrowth(localDocument_, undos), HeapGrowth(localDocument_, undos));
  else
    SetDirty(true);
  return TolmZendraSuccess;
}

void Settings::MarkChanged(std::optional<int64_t> growth, std::optional<int64_t> heapGrowth) {
  // A client's change keeps the size of the document's text up to date by what it changed, so
  // that an account's quota check does not write out the whole document after every change. The
  // machine's document also rolls its statistics over on a change: its size is taken anew.
  const std::optional<uint64_t> bytes = localBytes_;
  const std::optional<uint64_t> heap = localHeap_;
  const uint64_t scheduled = scheduleWrites_;
  SetDirty(true);
  if (bytes && growth && !isMachineHive_ && scheduled == scheduleWrites_)
    localBytes_ = static_cast<uint64_t>(static_cast<int64_t>(*bytes) + *growth);
  if (heap && heapGrowth && !isMachineHive_ && scheduled == scheduleWrites_)
    localHeap_ =
        static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(*heap) + *heapGrowth, 0));
}

std::vector<std::optional<json>> Settings::CaptureLocations(
    const std::vector<std::vector<std::string>>& locations) const {
  std::vector<std::optional<json>> values;
  for (const auto& location : locations) {
    const json* node = Navigate(localDocument_, location);
    values.push_back(node != nullptr ? std::optional<json>(*node) : std::nullopt);
  }
  return values;
}

int Settings::JournalChange(const std::vector<std::vector<std::string>>& locations,
                            const std::vector<std::optional<json>>& before, uint64_t* ticket) {
  *ticket = 0;
  if (!journal_) return TolmZendraSuccess;
  json operations = json::array();
  for (size_t i = 0; i < locations.size(); ++i) {
    std::vector<std::string> location = locations[i];
    DiffForJournal(before[i] ? &*before[i] : nullptr, Navigate(localDocument_, location), location,
                   operations);
  }
  if (operations.empty()) {
    *ticket = PendingTicket();
    return TolmZendraSuccess;
  }
  const std::string payload = operations.dump(-1, ' ', false, json::error_handler_t::replace);
  DWORD error = journal_->Append(payload, ticket);
  if (error == 0) return TolmZendraSuccess;
  NorvTolmLog_PrintW(kLevelError, u"%s: Change refused, product '%s', hive '%s': %lu",
                     u"Settings::JournalChange", product_.c_str(), logHive_.c_str(),
                     static_cast<unsigned long>(error));
  *ticket = 0;
  return TolmZendraGenericFailure;
}

void Settings::SaveWhenJournalLarge() {
  // Keeps the replay at load short: the local file takes over what the journal holds.
  if (journal_ && journal_->size() > kJournalSaveThreshold) SaveLocal();
}

uint64_t Settings::PendingTicket() const { return journal_ ? journal_->LastTicket() : 0; }

int Settings::AwaitDurable(int result, uint64_t ticket) {
  if (result != TolmZendraSuccess || ticket == 0 || !journal_) return result;
  if (journal_->WaitDurable(ticket)) return result;
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  RestoreDurableState();
  return TolmZendraGenericFailure;
}

int Settings::FinishChange(int result, uint64_t ticket, std::shared_ptr<NotificationHold> hold,
                           const std::shared_ptr<LateResult>& later) {
  if (later == nullptr || result != TolmZendraSuccess || ticket == 0 || !journal_ ||
      !later->Defer())
    return AwaitDurable(result, ticket);
  // The thread that runs this is in a change or a wait of this document (its sync decides the
  // outcome), so the document outlives it.
  journal_->WhenDurable(ticket, [this, hold = std::move(hold), later](bool durable) mutable {
    int outcome = TolmZendraSuccess;
    if (!durable) {
      std::lock_guard<std::recursive_mutex> guard(documentLock_);
      RestoreDurableState();
      outcome = TolmZendraGenericFailure;
    }
    // The answer leaves first and the notifications after it: their sends to many subscribers,
    // and those subscribers' processes, would otherwise take the processors from the answer.
    later->Give(outcome);
    hold.reset();
  });
  return kResultGivenLater;
}

void Settings::RestoreDurableState() {
  if (!journal_ || !journal_->needsRecovery()) return;
  json local = storage_->LoadLocal(product_, hive_);
  if (!local.is_object()) local = json::object();
  if (!journal_->Recover(local)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read back the journal, product '%s', hive '%s'",
                       u"Settings::RestoreDurableState", product_.c_str(), logHive_.c_str());
    return;
  }
  localDocument_ = std::move(local);
  localBytes_.reset();
  localHeap_.reset();
  UpdateConnected();
  dirty_ = true;
  Recompute(std::string(), true);
}

int Settings::WriteIntoPatch(json& patch, const ZendraPath& path, const json& part) {
  if (!patch.is_object()) return TolmZendraInvalidParameters;
  const auto& segments = path.segments();
  if (segments.empty() || std::any_of(segments.begin(), segments.end(), [](const auto& segment) {
        return segment.kind == ZendraPath::Segment::kIndex;
      }))
    return WriteAtPath(patch, path, part);
  KeepDeletedMembersDeleted(patch, path, part, Schema::GetBaseValues(base_));
  // An object's members join what the patch holds for it already: the part has only the members
  // that differ from the effective values, and the others may be in the patch.
  json* existing = path.Get(patch);
  if (existing != nullptr && existing->is_object() && part.is_object()) {
    MergeInto(*existing, part);
    return TolmZendraSuccess;
  }
  return ZendraPath::SetValueAt(patch, path, part);
}

int Settings::WriteAtPath(json& target, const ZendraPath& path, const json& value) {
  if (!target.is_object()) return TolmZendraInvalidParameters;
  const auto& segments = path.segments();
  auto firstIndex = std::find_if(segments.begin(), segments.end(), [](const auto& segment) {
    return segment.kind == ZendraPath::Segment::kIndex;
  });
  if (firstIndex == segments.end()) return ZendraPath::SetValueAt(target, path, value);
  // An array is always written whole, as the effective document holds it, with the one change.
  const size_t prefixLength = static_cast<size_t>(firstIndex - segments.begin());
  const ZendraPath prefix = path.SubPath(0, prefixLength);
  const ZendraPath suffix = path.SubPath(prefixLength, segments.size() - prefixLength);
  const json* array = effective_ ? prefix.Get(*effective_) : nullptr;
  if (array == nullptr) return TolmZendraNotAllowed;
  json copy = *array;
  bool mismatch = false;
  if (!suffix.SetAt(copy, value, &mismatch))
    return mismatch ? TolmZendraInvalidType : TolmZendraNotAllowed;
  return ZendraPath::SetValueAt(target, prefix, copy);
}

int Settings::DeleteValue(const ZendraPath& path, const DocumentAccess& context,
                          const std::string& originator, const std::shared_ptr<LateResult>& later) {
  Touch();
  std::unique_lock<std::recursive_mutex> guard = LockForChange();
  if (!context.mayWrite) return TolmZendraAccessDenied;
  if (!effective_ || path.Get(*effective_) == nullptr) return TolmZendraNotFound;
  if (!context.isAdmin) {
    std::vector<ZendraPath> entries;
    if (!CheckAndGetAdminOnlyPathsDescendedFrom(path, entries)) return TolmZendraNotAllowed;
    for (const ZendraPath& entry : entries)
      if (entry.Get(*effective_) != nullptr) return TolmZendraNotAllowed;
  }
  auto hold = std::make_shared<NotificationHold>(notifier_);  // as a SetValue's
  const json savedInFlight = inFlightPatch_;
  const std::vector<std::vector<std::string>> locations = {LocationOf("patch", path),
                                                           LocationOf("local", path)};
  std::vector<Undo> undos;
  for (const auto& location : locations) undos.push_back(CaptureUndo(localDocument_, location));
  const std::vector<std::optional<json>> before = CaptureLocations(locations);
  const json& schema = Schema::GetEffectiveSchema(base_);
  const json& values = Schema::GetBaseValues(base_);
  if (Schema::DeleteValue(schema, path, values, Section("patch", json::value_t::object)) == 1) {
    RestoreUndos(localDocument_, undos);
    return TolmZendraSchemaViolation;
  }
  if (!inFlightPatch_.is_null()) Schema::DeleteValue(schema, path, values, inFlightPatch_);
  path.Erase(Section("local", json::value_t::object));
  uint64_t ticket = 0;
  if (int refused = JournalChange(locations, before, &ticket); refused != TolmZendraSuccess) {
    RestoreUndos(localDocument_, undos);
    inFlightPatch_ = savedInFlight;
    return refused;
  }
  // A deletion below what the schema describes leaves the patch as it was.
  const json* patchNow = Navigate(localDocument_, locations[0]);
  const bool patchChanged =
      before[0] ? patchNow == nullptr || *patchNow != *before[0] : patchNow != nullptr;
  const bool wasDirty = dirty_;
  try {
    RecomputeAfterChangeOrThrow(path, originator, patchChanged);
  } catch (const json::exception& error) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"Settings::DeleteValue", error.what());
    RestoreUndos(localDocument_, undos);
    inFlightPatch_ = savedInFlight;
    dirty_ = wasDirty;
    if (ticket != 0 && journal_) journal_->Retract(ticket);
    return TolmZendraGenericFailure;
  }
  MarkChanged(TextGrowth(localDocument_, undos), HeapGrowth(localDocument_, undos));
  SaveWhenJournalLarge();
  guard.unlock();
  return FinishChange(TolmZendraSuccess, ticket, std::move(hold), later);
}

// ---- Admin-only entries and constraints ---------------------------------------------------

namespace {

// The path of one "local_admin_only" entry; false (with the reason) when it is not one.
bool ParseAdminOnlyEntry(const json& entry, ZendraPath& path, std::string& reason) {
  if (!entry.is_string()) {
    reason = std::string("type must be string, but is ") + entry.type_name();
    return false;
  }
  if (!path.Parse(entry.get_ref<const std::string&>())) {
    reason = "Invalid ZENDRA path";
    return false;
  }
  return true;
}

}  // namespace

bool Settings::CheckAndGetAdminOnlyPathsDescendedFrom(const ZendraPath& path,
                                                      std::vector<ZendraPath>& entries) {
  for (const json& entry : Section("local_admin_only", json::value_t::array)) {
    ZendraPath adminOnly;
    std::string reason;
    if (!ParseAdminOnlyEntry(entry, adminOnly, reason)) {
      // A damaged entry must not switch off the entries after it.
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to check admin-only paths: %hs",
                         u"Settings::CheckAndGetAdminOnlyPathsDescendedFrom", reason.c_str());
      continue;
    }
    if (path.StartsWith(adminOnly)) return false;
    if (adminOnly.StartsWith(path)) entries.push_back(std::move(adminOnly));
  }
  return true;
}

bool Settings::ValueAvoidsAdminOnlyPaths(const ZendraPath& path, const json& value,
                                         const std::vector<ZendraPath>& entries) {
  if (entries.empty()) return true;
  for (const ZendraPath& entry : entries)
    if (path.StartsWith(entry)) return false;
  if (!value.is_object()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool ok = false;
    ZendraPath child = Extend(path, it.key(), &ok);
    if (ok && !ValueAvoidsAdminOnlyPaths(child, *it, entries)) return false;
  }
  return true;
}

uint32_t Settings::GetLocalConstraints(const ZendraPath& path) {
  for (const json& entry : Section("local_admin_only", json::value_t::array)) {
    ZendraPath adminOnly;
    std::string reason;
    if (!ParseAdminOnlyEntry(entry, adminOnly, reason)) {
      // Unlike the rights check, which skips a damaged entry so that the entries after it still
      // hold, the constraints answer admin-only: a path may be covered by what cannot be read.
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to check constraints: %hs",
                         u"Settings::GetLocalConstraints", reason.c_str());
      return kConstraintAdminOnly;
    }
    if (path.StartsWith(adminOnly)) return kConstraintAdminOnly;
  }
  return 0;
}

uint32_t Settings::GetConstraintsLocked(const ZendraPath& path) {
  uint32_t flags =
      Schema::IsReadOnly(Schema::GetEffectiveSchema(base_), path) ? kConstraintReadOnly : 0;
  return flags | GetLocalConstraints(path);
}

uint32_t Settings::GetConstraints(const ZendraPath& path) {
  Touch();
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return GetConstraintsLocked(path);
}

int Settings::SetConstraints(const ZendraPath& path, const DocumentAccess& context,
                             uint32_t requested, const std::string& originator) {
  Touch();
  std::unique_lock<std::recursive_mutex> guard(documentLock_);
  if ((requested & kConstraintReadOnly) != 0 ||
      (GetConstraintsLocked(path) & kConstraintReadOnly) != 0)
    return TolmZendraNotAllowed;
  if (!context.isAdmin) return TolmZendraAccessDenied;
  auto hold = std::make_shared<NotificationHold>(notifier_);  // as a SetValue's
  const std::string text = path.ToString();
  const std::vector<std::vector<std::string>> locations = {{"local_admin_only"}};
  const std::vector<std::optional<json>> before = CaptureLocations(locations);
  json& list = Section("local_admin_only", json::value_t::array);
  const json saved = list;
  bool changed = false;
  if ((requested & kConstraintAdminOnly) != 0)
    changed = AddUniqueString(list, text);
  else if (requested == 0)
    changed = RemoveString(list, text);
  uint64_t ticket = PendingTicket();
  if (changed) {
    if (int refused = JournalChange(locations, before, &ticket); refused != TolmZendraSuccess) {
      Section("local_admin_only", json::value_t::array) = saved;
      return refused;
    }
    if (notifier_ != nullptr)
      notifier_->NotifyConstraints(product_, hive_, path, GetConstraintsLocked(path), originator);
    SetDirty(true);
  }
  guard.unlock();
  return AwaitDurable(TolmZendraSuccess, ticket);
}

// ---- Base documents, saving, status and schedule ------------------------------------------

bool Settings::ApplyBaseSettings(const json& base) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  if (!Schema::IsValidBaseNode(base)) {
    LogLine(kLevelError, u"%s: Invalid ZENDRA base node rejected", u"Settings::ApplyBaseSettings");
    return false;
  }
  if (storage_->SaveBase(product_, hive_, base) != 0) return false;
  json next = base;
  Schema::NotifyReadOnlyChanges(Schema::GetEffectiveSchema(base_), Schema::GetEffectiveSchema(next),
                                ZendraPath(), [this](const ZendraPath& path, bool readOnly) {
                                  if (notifier_ != nullptr)
                                    notifier_->NotifyConstraints(product_, hive_, path,
                                                                 readOnly ? kConstraintReadOnly : 0,
                                                                 std::string());
                                });
  base_ = std::move(next);
  effectiveCurrent_ = false;  // until the caller's recompute
  return true;
}

uint64_t Settings::LocalBytes() {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  if (!localBytes_) {
    localBytes_ = localDocument_.dump(-1, ' ', false, json::error_handler_t::replace).size();
  }
  return *localBytes_;
}

uint64_t Settings::MemoryBytes() {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  if (!localHeap_) localHeap_ = EstimatedHeapBytes(localDocument_);
  // What the local document holds is held again by the effective document (the local section
  // merged into it, the patch applied to the base's values).
  return 2 * *localHeap_;
}

int Settings::SetDirty(bool localChange) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  localBytes_.reset();
  localHeap_.reset();
  if (localChange && connected_ && patchEnabled_ &&
      !Section("patch", json::value_t::object).empty())
    SetNextUpdateCheck(kReasonCheckNow);
  dirty_ = true;
  return 0;
}

int Settings::Flush() {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  if (isMachineHive_ && statistics_ != nullptr) {
    json snapshot = statistics_->Snapshot(product_);
    if (!snapshot.is_null()) {
      json& section = Section("statistics", json::value_t::array);
      if (section.empty())
        section.push_back(std::move(snapshot));
      else
        section.back() = std::move(snapshot);
      dirty_ = true;  // the record reaches the file with this flush
    }
  }
  if (!dirty_) return 0;
  return SaveLocal();
}

int Settings::SaveLocal() {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  // Changes whose writers were told they failed must not reach the file.
  RestoreDurableState();
  int result = storage_->SaveLocal(product_, hive_, localDocument_);
  if (result == 0) {
    dirty_ = false;
    if (journal_) journal_->Reset();  // the file holds every change the journal held
  } else {
    // Still dirty: the next flush tries again.
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to save product '%s', hive '%s': %d",
                       u"Settings::Flush", product_.c_str(), logHive_.c_str(), result);
  }
  return result;
}

void Settings::UpdateStatus(bool attempted, bool answered, bool updated) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  const json* current = StatusPath().Get(Section("local", json::value_t::object));
  json status = current != nullptr && current->is_object() ? *current : json::object();
  const int64_t now = Now();
  status["connected"] = connected_;
  if (attempted) status["last_connection_timestamp"] = now;
  if (answered) status["last_successful_connection_timestamp"] = now;
  if (updated) status["last_successful_update_timestamp"] = now;
  // Always applied: the end of a synchronisation brings a new base into force and lets a pending
  // patch schedule the next check, even when no status value changed within the same second.
  ApplyChange(StatusPath(), std::nullopt, status, std::string(), true);
}

std::pair<int64_t, int64_t> Settings::ReasonDelays(int reason, int64_t pollInterval) {
  switch (reason) {
    case kReasonCheckNow:
      return {0, 0};
    case kReasonUpToDate:
      return {pollInterval, 30};
    case kReasonNewBase:
      return {pollInterval, 0};
    case kReasonUnauthorized:
      return {10, 5};
    case kReasonPushUnavailable:
      return {60, 5};
    case kReasonNotConnected:
      return {2592000, 30};
    case kReasonTooManyRequests:
      return {10, 5};
    default:
      return {std::min<int64_t>(pollInterval, 900), 30};
  }
}

void Settings::SetNextUpdateCheck(int reason) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  const auto [delay, backoff] = ReasonDelays(reason, pollInterval_);
  LogLine(kLevelDebug, u"%s: timeout=%I64d, backoff=%I64d, hive=%s",
          u"Settings::SetNextUpdateCheck", static_cast<long long>(delay),
          static_cast<long long>(backoff), logHive_.c_str());
  const int64_t now = Now();
  if (backoff != 0) backoffUntil_ = std::max<int64_t>(backoffUntil_, now + backoff);
  if (reason == kReasonCheckNow && synchronising_) checkAsked_ = true;
  lastReason_ = reason;
  nextCheck_ = std::max<int64_t>(now + delay, backoffUntil_);
  Metadata()["next_check"] = nextCheck_.load();
  localBytes_.reset();
  localHeap_.reset();
  ++scheduleWrites_;
  if (wakeEvent_ != nullptr) SetEvent(wakeEvent_);
}

bool Settings::IsInactive() {
  if (Now() - lastAccess_.load() <= kInactiveSeconds) return false;
  if (notifier_ != nullptr && notifier_->HasSubscriptions(product_, hive_)) return false;
  NorvTolmLog_PrintW(kLevelInfo, u"%s: INACTIVE - product '%s', hive '%s'", u"Settings::IsInactive",
                     product_.c_str(), logHive_.c_str());
  return true;
}

bool Settings::TakeLocalCreated() {
  // Asked by every request and true only once: looked at without the document lock, which the
  // request's own work takes next.
  return localCreated_.load(std::memory_order_relaxed) && localCreated_.exchange(false);
}

void Settings::FinishUpdate(bool patchAccepted, bool answered, bool updated) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  if (patchAccepted) {
    // The patch now holds exactly the changes made while the request ran.
    json& patch = Section("patch", json::value_t::object);
    std::swap(patch, inFlightPatch_);
    effectiveCurrent_ = false;  // until the status values' recompute
  }
  if (inFlightPatch_.is_object())
    inFlightPatch_ = json::object();
  else if (inFlightPatch_.is_array())
    inFlightPatch_ = json::array();
  else if (!inFlightPatch_.is_null())
    inFlightPatch_ = json(inFlightPatch_.type());
  UpdateConnected();
  UpdateStatus(true, answered, updated);
}

// ---- Accessors ---------------------------------------------------------------------------

std::u16string Settings::product() const { return product_; }
std::u16string Settings::hive() const { return hive_; }
std::u16string Settings::logHive() const { return logHive_; }
int64_t Settings::nextCheck() const { return nextCheck_.load(); }
int64_t Settings::backoffUntil() const { return backoffUntil_.load(); }

bool Settings::connected() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return connected_;
}

int Settings::lastReason() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return lastReason_;
}

int64_t Settings::pollInterval() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return pollInterval_;
}

void Settings::SetPollInterval(int64_t seconds) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  pollInterval_ = seconds;
}

bool Settings::patchEnabled() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return patchEnabled_;
}

void Settings::SetPatchEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  patchEnabled_ = enabled;
}

bool Settings::dirty() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return dirty_;
}

json Settings::EffectiveForTesting() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return effective_ ? *effective_ : json();
}

json Settings::LocalDocumentForTesting() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return localDocument_;
}

void Settings::SetWholeRecomputeForTesting(bool whole) {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  wholeRecomputeForTesting_ = whole;
}

void Settings::DisableJournalForTesting() {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  journal_.reset();
}

uint64_t Settings::JournalSyncsForTesting() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return journal_ ? journal_->SyncsForTesting() : 0;
}

json Settings::BaseForTesting() const {
  std::lock_guard<std::recursive_mutex> guard(documentLock_);
  return base_;
}

}  // namespace zendra
