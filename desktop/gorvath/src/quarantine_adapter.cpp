/*
 * Runs quarantine listing, deletion and restoring as blocking calls over asynchronous engine
 * tasks, and keeps the settings-backed blocked and excluded lists in step with them. A request
 * passes through BeginRequest, a Start call of the wrapper and CompleteAsyncRequest, which sleeps
 * on the completion event until OnTaskCompleted or Cancel sets it. Deleting and restoring look ids
 * up in the list that ReadItemsFromQuarantine filled, so that read has to come first. Restoring
 * also enters exclusions for the item, between a load and a save of the excluded lists.
 */
#include "quarantine_adapter.h"

#include "kavoapi/kavoapi.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/sync.h"

namespace gorvath {

namespace {

// These log prefixes say QuarantineApiAdapter, not the class name, so a log search for
// QuarantineApiModern misses these messages.
constexpr char kDeleteOrRestoreItems[] = "QuarantineApiAdapter::DeleteOrRestoreItems";
constexpr char kExcludeRestoredItem[] = "QuarantineApiAdapter::ExcludeRestoredItem";
constexpr char kRemoveExclusion[] = "QuarantineApiAdapter::RemoveExclusion";

// The narrow log call formats with %s, so UTF-16 names and paths have to be converted first.
std::string AdapterUtf8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// Folds only the ASCII letters, so the result does not depend on the locale. Both texts must end
// together: "spyWARE" equals "Spyware", while "Spy" stops at i = 3 with 'w' still unread in b and
// gives false.
bool TypeEqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// Starts nothing in the engine. The three list objects stay null until Initialize succeeds, and
// the list methods test for that.
QuarantineApiModern::QuarantineApiModern(HANDLE completionEvent,
                                         std::weak_ptr<SettingsController> settings,
                                         std::unique_ptr<ScanApiWrapper> wrapper)
    : wrapper_(wrapper != nullptr ? std::move(wrapper) : std::make_unique<ScanApiWrapper>()),
      completionEvent_(completionEvent),
      settings_(std::move(settings)) {}

QuarantineApiModern::~QuarantineApiModern() {
  // Once the wrapper has uninitialised its context no completion reaches what follows.
  wrapper_.reset();
  // The event may be null here: Initialize refuses such an object, but it can still be built and
  // destroyed.
  if (completionEvent_ != nullptr && !CloseHandle(completionEvent_))
    NorvTolmLog_PrintA(kLevelError, "%s: Method FALSE, %d", "Debug::VERIFY_TRUE",
                       static_cast<int>(GetLastError()));
  settings_.reset();
  excludedApps_.reset();
  excludedObjects_.reset();
  blockedApps_.reset();
}

bool QuarantineApiModern::Initialize() {
  std::shared_ptr<SettingsController> settings = settings_.lock();
  if (settings == nullptr || completionEvent_ == nullptr) return false;
  if (!wrapper_->Initialize()) return false;
  // Built only after the wrapper has initialised, so a failed Initialize leaves the pointers null
  // and later list calls do nothing.
  excludedObjects_ = std::make_unique<ExcludedObjectsIO>(settings);
  excludedApps_ = std::make_unique<ExcludedAppsIO>(settings);
  blockedApps_ = std::make_unique<BlockedAppsIO>(settings);
  return true;
}

void QuarantineApiModern::Cancel() {
  {
    // Taken so that a completion running now has stored its results before the waiter, once
    // released, reads them; none stores anything after this.
    std::lock_guard lock(completionMutex_);
    cancelled_.store(true);
  }
  // The flag has to be stored before the event is set. A waiter woken first would find success_
  // still true from BeginRequest and cancelled_ false, and would report success for a task that
  // never finished.
  SignalCompletion();
}

// ---- Lists -------------------------------------------------------------------------------

const std::vector<ExcludedItem>& QuarantineApiModern::GetExcludedItems() {
  // The list is rebuilt from the store on each call, applications before objects. The returned
  // reference is to this one member, so a later call replaces what an earlier caller still looks
  // at.
  excludedItems_.clear();
  AppendExcludedApps();
  AppendExcludedObjects();
  return excludedItems_;
}

void QuarantineApiModern::AppendExcludedApps() {
  if (excludedApps_ == nullptr) return;
  excludedApps_->ReadFromSettings();
  // The application's own type is not shown: the list tells applications from objects.
  for (const ExcludedAppItem& app : excludedApps_->items())
    excludedItems_.push_back({app.name, u"app"});
}

void QuarantineApiModern::AppendExcludedObjects() {
  if (excludedObjects_ == nullptr) return;
  excludedObjects_->ReadFromSettings();
  for (const ExcludedItem& item : excludedObjects_->Items()) excludedItems_.push_back(item);
}

// Fails only when Initialize has not built the list. blockedItems_ is a copy, which BlockedItems()
// hands out without reading the settings again.
bool QuarantineApiModern::ReadBlockedItems() {
  if (blockedApps_ == nullptr) return false;
  blockedApps_->ReadFromSettings();
  blockedApps_->SetModified(false);
  blockedItems_ = blockedApps_->items();
  NorvTolmLog_PrintA(kLevelDebug, "%s: Got %d blocked apps",
                     "QuarantineApiModern::ReadBlockedItems",
                     static_cast<int>(blockedItems_.size()));
  return true;
}

bool QuarantineApiModern::ReadExclusions() {
  LoadExcludedApps();
  LoadExcludedObjects();
  return true;
}

// The objects list alone decides; before Initialize has built it the answer is false.
bool QuarantineApiModern::IsExclusionListLocked() const {
  return excludedObjects_ != nullptr && excludedObjects_->IsReadOnly();
}

void QuarantineApiModern::RemoveBlockedItem(const std::u16string& path) {
  if (blockedApps_ == nullptr) return;
  blockedApps_->RemoveApp(path);
  // The copy is refreshed so that BlockedItems() shows the removal without another read of the
  // settings.
  blockedItems_ = blockedApps_->items();
}

void QuarantineApiModern::AddExcludedObject(const std::u16string& path) {
  if (excludedObjects_ != nullptr) excludedObjects_->AddFile(path);
}

void QuarantineApiModern::RemoveExcludedObject(const std::u16string& path) {
  if (excludedObjects_ != nullptr) excludedObjects_->RemovePath(path);
}

void QuarantineApiModern::AddExcludedApp(const std::u16string& name, const std::u16string& type) {
  if (excludedApps_ != nullptr) excludedApps_->AddApp({name, type});
}

// Takes the type along with the name, unlike RemoveExclusionByName, which has no type to give and
// removes by name alone.
void QuarantineApiModern::RemoveExcludedApp(const std::u16string& name,
                                            const std::u16string& type) {
  if (excludedApps_ != nullptr) excludedApps_->RemoveApp({name, type});
}

// The caller gives one text without saying which list it came from, so it is tried both as an
// application name and as an object path. The result is true even when neither list held it.
bool QuarantineApiModern::RemoveExclusionByName(const std::u16string& name) {
  // Both lists are reread first: a removal from a copy never read, or read before another writer
  // changed the store, would write back that copy and drop what is stored beyond it. Both are
  // written whether or not anything was removed.
  LoadExcludedApps();
  LoadExcludedObjects();
  if (excludedApps_ != nullptr) {
    excludedApps_->RemoveByName(name);
    excludedApps_->WriteToSettings();
  }
  if (excludedObjects_ != nullptr) {
    excludedObjects_->RemovePath(name);
    excludedObjects_->WriteToSettings();
  }
  return true;
}

void QuarantineApiModern::LoadExcludedObjects() {
  if (excludedObjects_ == nullptr) return;
  excludedObjects_->ReadFromSettings();
  // With the flag cleared after the read, SaveExcludedObjectsIfModified writes only for changes
  // made since this load.
  excludedObjects_->SetModified(false);
}

void QuarantineApiModern::LoadExcludedApps() {
  if (excludedApps_ == nullptr) return;
  excludedApps_->ReadFromSettings();
  excludedApps_->SetModified(false);
}

void QuarantineApiModern::SaveExcludedObjectsIfModified() {
  if (excludedObjects_ != nullptr && excludedObjects_->IsModified())
    excludedObjects_->WriteToSettings();
}

void QuarantineApiModern::SaveExcludedAppsIfModified() {
  if (excludedApps_ != nullptr && excludedApps_->IsModified()) excludedApps_->WriteToSettings();
}

bool QuarantineApiModern::IsSubjectOfAppExclusion(const QuarantineItem& item) {
  return TypeEqualsIgnoringCase(item.typeText, "Spyware") ||
         TypeEqualsIgnoringCase(item.typeText, "Riskware");
}

// ---- Quarantine --------------------------------------------------------------------------

bool QuarantineApiModern::DeleteItems(const std::vector<uint32_t>& ids) {
  // A plain delete enters no exclusions, so the excluded lists are neither loaded nor saved here.
  return DeleteOrRestoreItems(ids, false);
}

// The lists are loaded once before the batch, so that additions go on top of what is stored, and
// the saves after it run whatever the result.
bool QuarantineApiModern::RestoreItems(const std::vector<uint32_t>& ids) {
  LoadExcludedObjects();
  LoadExcludedApps();
  bool result = DeleteOrRestoreItems(ids, true);
  SaveExcludedObjectsIfModified();
  SaveExcludedAppsIfModified();
  return result;
}

// Ids are handled one by one and a failure does not stop the rest: for 5, 9, 7 with 9 unknown, 5
// and 7 are still processed and the result is false. A repeated id fails the second time, because
// its first success erased the item. No ids at all counts as success.
bool QuarantineApiModern::DeleteOrRestoreItems(const std::vector<uint32_t>& ids, bool restore) {
  if (ids.empty()) return true;
  bool result = true;
  for (uint32_t id : ids) {
    auto found = quarantineItems_.begin();
    while (found != quarantineItems_.end() && found->id != id) ++found;
    if (found == quarantineItems_.end()) {
      NorvTolmLog_PrintA(kLevelError, "%s: Cannot find item with ID %x", kDeleteOrRestoreItems, id);
      result = false;
      continue;
    }
    // A copy: the operations below must not depend on the list's storage.
    QuarantineItem item = *found;
    // The exclusion is entered before the restore is tried, which is why the failure branch below
    // has to call RemoveExclusion.
    if (restore) ExcludeRestoredItem(item);
    if (!DeleteOrRestoreItem(item, restore)) {
      NorvTolmLog_PrintA(kLevelError, "%s: Cannot restore item with ID %x from repository",
                         kDeleteOrRestoreItems, id);
      if (restore) {
        NorvTolmLog_PrintA(kLevelInfo, "%s: Removing item for ID %x from exclusions",
                           kDeleteOrRestoreItems, id);
        RemoveExclusion(item);
      }
      result = false;
      continue;
    }
    // Searched again by id because the engine requests ran since the first search. The erase
    // invalidates the iterator, so the loop must end right after it.
    for (auto it = quarantineItems_.begin(); it != quarantineItems_.end(); ++it)
      if (it->id == id) {
        quarantineItems_.erase(it);
        break;
      }
  }
  return result;
}

// A restore takes two engine tasks, the restore itself and then a delete of the repository entry;
// a plain delete takes only the second. If the restore task fails, the delete is not tried and the
// entry is left alone.
bool QuarantineApiModern::DeleteOrRestoreItem(const QuarantineItem& item, bool restore) {
  if (restore && !RestoreItemFromRepository(item)) return false;
  if (DeleteItemFromRepository(item)) return true;
  // After a restore the engine may already have taken the object out of its repository; the
  // delete then finds no object, and the restore stands.
  if (!restore) return false;
  // lastError_ belongs to the delete here: BeginRequest zeroed it before that task, so an error
  // from the restore task cannot be mistaken for it.
  std::lock_guard lock(completionMutex_);
  return !cancelled_.load() && lastError_ == static_cast<int64_t>(NORVKAVO_NO_OBJECT);
}

// The file is empty for an entry with several files or of type 4, and then only the application
// exclusion can apply. An item of type 3 with one file gets both: its path is excluded and taken
// off the blocked list, and its name is excluded with the type "Spyware".
void QuarantineApiModern::ExcludeRestoredItem(const QuarantineItem& item) {
  if (!item.file.empty()) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Excluding item by file name: %s", kExcludeRestoredItem,
                       AdapterUtf8(item.file).c_str());
    AddExcludedObject(item.file);
    RemoveBlockedItem(item.file);
  } else {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Object has no file", kExcludeRestoredItem);
  }
  if (IsSubjectOfAppExclusion(item))
    AddExcludedApp(item.name, NorvString::Utf8ToWide(item.typeText));
  else
    NorvTolmLog_PrintA(kLevelDebug, "%s: Malware type %s is not subject of application exclusion",
                       kExcludeRestoredItem, item.typeText.c_str());
}

void QuarantineApiModern::RemoveExclusion(const QuarantineItem& item) {
  LoadExcludedObjects();
  LoadExcludedApps();
  if (!item.file.empty())
    RemoveExcludedObject(item.file);
  else
    NorvTolmLog_PrintA(kLevelDebug, "%s: Object has no file", kRemoveExclusion);
  if (IsSubjectOfAppExclusion(item))
    RemoveExcludedApp(item.name, NorvString::Utf8ToWide(item.typeText));
  else
    NorvTolmLog_PrintA(kLevelDebug, "%s: Malware type %s is not subject of application exclusion",
                       kRemoveExclusion, item.typeText.c_str());
  SaveExcludedObjectsIfModified();
  SaveExcludedAppsIfModified();
}

bool QuarantineApiModern::BeginRequest(const char* where) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", where);
  // The event is manual-reset and stays set after the previous request. Without this the next wait
  // would return at once, before the new task had stored anything.
  ResetCompletionEvent();
  std::lock_guard lock(completionMutex_);
  // Only a starting value, which the completion overwrites; CompleteAsyncRequest trusts it only
  // together with a successful wait and no Cancel.
  success_ = true;
  lastError_ = 0;
  // Checked after the reset: a Cancel that set the event before it is seen here.
  return !cancelled_.load();
}

bool QuarantineApiModern::ReadItemsFromQuarantine() {
  // Cleared first, so a request that cannot start leaves an empty list. A list task that stopped
  // at a bad element still hands over the items before it, so a false result does not mean the
  // list is empty.
  quarantineItems_.clear();
  if (!BeginRequest("QuarantineApiModern::ReadItemsFromQuarantine"))
    return CompleteAsyncRequest(false);
  return CompleteAsyncRequest(wrapper_->StartListTask(this));
}

bool QuarantineApiModern::RestoreItemFromRepository(const QuarantineItem& item) {
  if (!BeginRequest("QuarantineApiModern::RestoreItemFromRepository"))
    return CompleteAsyncRequest(false);
  return CompleteAsyncRequest(wrapper_->StartRestoreTask(this, item));
}

bool QuarantineApiModern::DeleteItemFromRepository(const QuarantineItem& item) {
  if (!BeginRequest("QuarantineApiModern::DeleteItemFromRepository"))
    return CompleteAsyncRequest(false);
  return CompleteAsyncRequest(wrapper_->StartDeleteTask(this, item.id));
}

bool QuarantineApiModern::CompleteAsyncRequest(bool started) {
  const char* where = "QuarantineApiModern::CompleteAsyncRequest";
  // No completion will come for a task that did not start, so waiting here would block until
  // Cancel.
  if (!started) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Failed to start request", where);
    return false;
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: Quarantine operation requested, waiting for results", where);
  bool waited = WaitForCompletion();
  bool success;
  {
    std::lock_guard lock(completionMutex_);
    // A request released by Cancel, or whose wait failed, did not complete, whatever the flag
    // was set to at its start.
    success = waited && success_ && !cancelled_.load();
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: Task done, success=%d", where, success ? 1 : 0);
  return success;
}

// Runs on an engine thread while the worker sleeps in WaitForCompletion. Returning early after
// Cancel without setting the event is enough, since Cancel sets it itself.
void QuarantineApiModern::OnTaskCompleted(ScanApiTask* task) {
  {
    std::lock_guard lock(completionMutex_);
    // After Cancel nobody waits, and the worker may be reading the lists: nothing is stored.
    if (cancelled_.load()) return;
    // The task is destroyed when this returns: its items are taken, not copied.
    if (auto* list = dynamic_cast<QuarantineListTask*>(task)) quarantineItems_ = list->TakeItems();
    // A list task is not of this type, so lastError_ keeps the 0 from BeginRequest.
    if (auto* other = dynamic_cast<QuarantineRestoreDeleteTaskBase*>(task))
      lastError_ = other->errorCode();
    success_ = task->IsSuccess();
  }
  // Set after the results are stored and the lock is released, so the woken worker finds them
  // complete. If this comes before the worker starts waiting, the event stays set and the wait
  // returns at once.
  SignalCompletion();
}

void QuarantineApiModern::ResetCompletionEvent() {
  if (!ResetEvent(completionEvent_))
    NorvTolmLog_PrintA(kLevelError, "%s: Method FALSE, %d", "Debug::VERIFY_TRUE",
                       static_cast<int>(GetLastError()));
}

void QuarantineApiModern::SignalCompletion() {
  if (!SetEvent(completionEvent_))
    NorvTolmLog_PrintA(kLevelError, "%s: Method FALSE, %d", "Debug::VERIFY_TRUE",
                       static_cast<int>(GetLastError()));
}

// There is no timeout: a wait that does not fail ends only through a completion or Cancel.
bool QuarantineApiModern::WaitForCompletion() {
  DWORD result = WaitForSingleObject(completionEvent_, INFINITE);
  if (result == WAIT_OBJECT_0) return true;
  NorvTolmLog_PrintA(kLevelError, "%s: Wait method failed %d, %d", "Debug::VERIFY_WAIT",
                     static_cast<int>(result), static_cast<int>(GetLastError()));
  return false;
}

}  // namespace gorvath
