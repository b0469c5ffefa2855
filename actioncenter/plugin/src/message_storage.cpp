// The stored lists of the action center as the user's interface sees them.
#include "message_storage.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "imports.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"

namespace brindor {

namespace {

// Builds one sorted message list from two stored JSON arrays, the machine account's and the
// user's. Open loads the settings client, opens both handles, subscribes and does a full load;
// later a notification callback hands the changed text to OnSettingsChanged, which reloads, trims
// the shown set and emits the signal. The message getters, the shown set and the dismissals work
// on the same members under one lock, so a half-built list is not seen. Open has to succeed before
// calls that read or write the store, because they use its handles.
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kClientName[] = u"action_center";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";
constexpr char16_t kMessagesPath[] = u"windows.action_center.messages";
constexpr char16_t kDismissedPath[] = u"windows.action_center.dismissed";
constexpr char16_t kBlockedPath[] = u"windows.action_center.blocked";
constexpr char16_t kPopupDelayPath[] = u"windows.action_center.popup_delay";
constexpr int kDefaultPopupDelay = 45;
// LoadZendraObject takes this code as "not stored" rather than as a failure: it is not logged, and
// it is what allows a user without a list to get an empty one written.
constexpr int kNotFound = 10;
// The value type of an object in a notification.
constexpr int kTypeObject = 1;

// Null becomes the empty text; a string view must not be built from a null pointer.
std::string Utf8(const char16_t* text) {
  return text != nullptr ? AC::ToUtf8(std::u16string_view(text)) : std::string();
}

// Without a usable object no text is returned, and the reload then reads that list from the store
// instead.
std::optional<std::string> NotifiedText(int type, const void* value) {
  if (type != kTypeObject || value == nullptr) return std::nullopt;
  return Utf8(static_cast<const char16_t*>(value));
}

// Run on the settings client's notification threads.
void OnMachineChanged(const char16_t*, int type, const void* value, void* context) {
  // The empty second argument makes the reload read the user's list from the store; if its text is
  // unchanged, LoadCached does not parse it again.
  static_cast<MessageStorage*>(context)->OnSettingsChanged(NotifiedText(type, value), std::nullopt);
}

void OnUserChanged(const char16_t*, int type, const void* value, void* context) {
  static_cast<MessageStorage*>(context)->OnSettingsChanged(std::nullopt, NotifiedText(type, value));
}

}  // namespace

MessageStorage::MessageStorage(std::u16string userAccount) : userAccount_(std::move(userAccount)) {}

MessageStorage::~MessageStorage() {
  // Either handle may be null here, when Open was not called or stopped early.
  if (machine_ != nullptr) brindor_imports::TolmZendra_CloseHandle(machine_);
  if (user_ != nullptr) brindor_imports::TolmZendra_CloseHandle(user_);
}

bool MessageStorage::Initialize(IDataPeer* dataPeer) {
  dataPeer_ = dataPeer;
  if (dataPeer_ == nullptr) return false;
  return Open();
}

bool MessageStorage::Open(bool subscribe) {
  DelayLoadErrorInfo error{};
  DWORD code = DelayLoadLibrary(brindor_imports::kDelayLoadFamily,
                                brindor_imports::TolmZendra_DelayLoadInitialize, &error);
  if (code != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to load '%s': %d",
                       "MessageStorage::DelayLoadZendra", error.library, static_cast<int>(code));
    return false;
  }
  // Both are opened before the check, so a failure of each gets its own log line. If only one
  // opens, it stays in its member for the destructor to close.
  machine_ = OpenZendraHandle(kMachineAccount);
  user_ = OpenZendraHandle(userAccount_.c_str());
  if (machine_ == nullptr || user_ == nullptr) return false;
  // Subscribing comes before the first load: a change written between the two steps still causes a
  // reload instead of being missed.
  if (subscribe) {
    Subscribe(machine_, &OnMachineChanged);
    Subscribe(user_, &OnUserChanged);
  }
  return LoadDataFromZendra(true, std::nullopt, std::nullopt);
}

void MessageStorage::Subscribe(void* handle,
                               void (*callback)(const char16_t*, int, const void*, void*)) {
  // Without a subscription the list is only read at start: said, but not fatal.
  int error = brindor_imports::TolmZendra_Subscribe(handle, kMessagesPath, callback, this);
  if (error != 0)
    NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to subscribe '%S': '%S'",
                       "MessageStorage::Initialize", kMessagesPath,
                       brindor_imports::TolmZendra_ErrorAsString(error));
}

void* MessageStorage::OpenZendraHandle(const char16_t* account) {
  int error = 0;
  void* handle = brindor_imports::TolmZendra_OpenHandle(kProduct, account, kClientName, &error);
  if (handle == nullptr)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to open Zendra '%S': %S",
                       "MessageStorage::OpenZendraHandle", account,
                       brindor_imports::TolmZendra_ErrorAsString(error));
  return handle;
}

// No value comes back both for "not stored" and for a read error; `notFound` tells the two apart
// and is reset first, so the caller does not see an old value.
std::optional<std::string> MessageStorage::LoadZendraObject(void* handle, const char16_t* path,
                                                            bool* notFound) {
  if (notFound != nullptr) *notFound = false;
  int error = 0;
  char* text = brindor_imports::TolmZendra_GetObjectAsStringUtf8(handle, path, &error);
  std::optional<std::string> value;
  if (error == 0 && text != nullptr) value = std::string(text);
  // The text is freed whatever the error code says, after it has been copied.
  if (text != nullptr) brindor_imports::TolmZendra_FreeString(text);
  if (error == kNotFound && notFound != nullptr) *notFound = true;
  if (error != 0 && error != kNotFound)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to read '%S': '%S'",
                       "MessageStorage::LoadZendraObject", path,
                       brindor_imports::TolmZendra_ErrorAsString(error));
  return value;
}

void MessageStorage::SaveZendraObject(void* handle, const char16_t* path, const std::string& text) {
  int error = brindor_imports::TolmZendra_SetObjectFromStringUtf8(handle, path, text.c_str());
  if (error != 0)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to write '%S': '%S'",
                       "MessageStorage::SaveZendraObject", path,
                       brindor_imports::TolmZendra_ErrorAsString(error));
}

// Rebuilds messages_ from nothing at each call: the machine's list, the user's merged into it,
// then sorting and dismissals. For example, "dup" in both lists and "own" in the user's make three
// stored entries but two messages.
bool MessageStorage::LoadDataFromZendra(bool full, const std::optional<std::string>& machine,
                                        const std::optional<std::string>& user) {
  std::lock_guard lock(lock_);
  // The messages the display manager may still show stay alive until the new list is built.
  std::vector<AC::MessagePtr> previous = messages_.Messages();
  messages_.Clear();

  std::optional<std::string> machineText =
      machine ? machine : LoadZendraObject(machine_, kMessagesPath);
  // This copies the cached list, so that merging, sorting and removing below leave the cache's own
  // list as it was loaded.
  if (machineText) messages_ = LoadCached(machineLoaded_, *machineText, nullptr);

  bool userMissing = false;
  std::optional<std::string> userText =
      user ? user : LoadZendraObject(user_, kMessagesPath, &userMissing);
  AC::MessageList userList;
  // Whether the user's own list is known (read as an array, or not stored at all): only then may
  // the full load write it back. A value that could not be read, or is no array, stays stored as
  // it is rather than being replaced by an empty list.
  bool userKnown = userMissing;
  if (userText) {
    userList = LoadCached(userLoaded_, *userText, &userKnown);
    if (!userKnown)
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to read '%S': '%S'",
                         "MessageStorage::LoadZendraObject", kMessagesPath,
                         u"the stored value is no array");
  }
  messages_.Merge(userList);
  messages_.SortByImportance();

  // Only a full load reads the dismiss list; later reloads go on with dismissed_ as SetDismiss
  // keeps it.
  if (full) {
    LoadDismissList();
    if (userKnown) {
      userList.RemoveResolved();
      SaveZendraObject(user_, kMessagesPath, userList.SaveText());
    }
    // Affects memory only: the machine's stored list is not written, and a later reload that is
    // not full brings its resolved messages back as inactive ones.
    messages_.RemoveResolved();
  }
  messages_.ApplyDismissList(dismissed_);
  LogCounts();
  return true;
}

// The reference points into the cache and its content changes with the next different text. The
// array flag is kept with the text, so a cached value that is no array is still reported as such.
const AC::MessageList& MessageStorage::LoadCached(LoadedList& cache, const std::string& text,
                                                  bool* isArray) {
  if (!cache.valid || cache.text != text) {
    cache.isArray = cache.messages.LoadText(text);
    cache.text = text;
    cache.valid = true;
  }
  if (isArray != nullptr) *isArray = cache.isArray;
  return cache.messages;
}

// A value that is missing, unreadable or not valid JSON leaves dismissed_ unchanged.
void MessageStorage::LoadDismissList() {
  std::optional<std::string> text = LoadZendraObject(user_, kDismissedPath);
  if (!text) return;
  AC::Json stored = NorvJson::Parse(*text);
  if (stored.is_discarded()) return;
  dismissed_.LoadFromObject(stored);
}

void MessageStorage::LogCounts() {
  NorvTolmLog_PrintA(
      kLevelInfo, "%s: Active messages: %Iu/%Iu", "MessageStorage::LoadDataFromZendra",
      static_cast<size_t>(messages_.GetActiveCount()), static_cast<size_t>(messages_.GetCount()));
}

void MessageStorage::OnSettingsChanged(const std::optional<std::string>& machine,
                                       const std::optional<std::string>& user) {
  if (!LoadDataFromZendra(false, machine, user)) return;
  {
    std::lock_guard lock(lock_);
    // Without this an id once shown would stay excluded from GetNextMessage until ClearShown, even
    // if its message was resolved and became active again.
    messages_.PruneIds(shown_);
  }
  // Emitted after the lock is released, so that receivers do not run while this thread holds it.
  emit MessagesChanged();
}

int MessageStorage::GetPopupDelay() {
  int error = 0;
  return brindor_imports::TolmZendra_GetInt32(machine_, kPopupDelayPath, kDefaultPopupDelay,
                                              &error);
}

// Reads the store at each call, because this path has no subscription. A list that is missing or
// not valid JSON counts as no block.
bool MessageStorage::IsPopupBlocked() {
  std::lock_guard lock(lock_);
  std::optional<std::string> text = LoadZendraObject(machine_, kBlockedPath);
  if (!text) return false;
  AC::Json stored = NorvJson::Parse(*text);
  if (stored.is_discarded()) return false;
  AC::BlockList blockers;
  blockers.Load(stored);
  return blockers.IsBlocked();
}

bool MessageStorage::HasAutoPopupMessages() {
  std::lock_guard lock(lock_);
  return messages_.HasAutoPopupMessage();
}

int MessageStorage::GetActiveCount() {
  std::lock_guard lock(lock_);
  return messages_.GetActiveCount();
}

AC::MessagePtr MessageStorage::FindMessage(const std::u16string& id) {
  std::lock_guard lock(lock_);
  return messages_.FindById(id);
}

// Does not mark the message: until MarkShown is called with its id, the next call may return the
// same one.
AC::MessagePtr MessageStorage::GetNextMessage() {
  std::lock_guard lock(lock_);
  return messages_.FindFirstActiveNotIn(shown_);
}

void MessageStorage::MarkShown(const std::u16string& id) {
  std::lock_guard lock(lock_);
  shown_.insert(id);
}

void MessageStorage::ClearShown() {
  std::lock_guard lock(lock_);
  shown_.clear();
}

void MessageStorage::RemoveResolved() {
  std::lock_guard lock(lock_);
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", "MessageStorage::RemoveResolved");
  messages_.RemoveResolved();
}

// Dismissing stores the message's display time, for example 40 for "c.plain", and un-dismissing
// stores 0, which removes the entry. With a display time of 0 the mark therefore stays off, yet
// the call still returns true.
bool MessageStorage::SetDismiss(const AC::MessagePtr& message, bool dismiss) {
  if (message == nullptr) return false;
  std::lock_guard lock(lock_);
  if (message->IsDismissed() == dismiss) return false;
  if (dismiss) {
    NorvTolmLog_PrintA(kLevelInfo, "%s: Dismiss [%S]", "MessageStorage::SetDismiss",
                       message->GetId().c_str());
    dismissed_.Set(message->GetId(), message->GetDisplayTimestamp());
  } else {
    NorvTolmLog_PrintA(kLevelInfo, "%s: Un-dismiss [%S]", "MessageStorage::SetDismiss",
                       message->GetId().c_str());
    dismissed_.Set(message->GetId(), 0);
  }
  messages_.ApplyDismissList(dismissed_);
  // The message shown may be an earlier copy of the list's message: its mark follows the list.
  if (AC::MessagePtr current = messages_.FindById(message->GetId()); current != message)
    message->SetDismissed(message->CanBeDismissed() &&
                          dismissed_.IsDismissed(message->GetId(), message->GetDisplayTimestamp()));
  SaveZendraObject(user_, kDismissedPath, AC::DumpJson(dismissed_.ToObject()));
  return true;
}

AC::IdSet MessageStorage::ShownForTesting() {
  std::lock_guard lock(lock_);
  return shown_;
}

AC::DismissList MessageStorage::DismissListForTesting() {
  std::lock_guard lock(lock_);
  return dismissed_;
}

}  // namespace brindor
