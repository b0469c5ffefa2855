// The action-center client library's exports. Each post, query and clean-up loads the account's
// list from the settings store, changes it with the message model and writes it back; each popup
// request is one message to the action center of a session. Shared state: the log, the
// delay-load resolution (guarded by the resolver), the lists' mutex handles and the last list read
// or written with its text, so that an unchanged text is not parsed again (both under their
// locks). The machine-wide message list and the block list are written by several services: every
// change of them holds a machine-wide named mutex per list from the read to the write, so that two
// overlapping posts both land.
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actioncenter/model.h"
#include "ambrel/action_center_api.h"
#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/os.h"
#include "norv/process.h"
#include "norv/security.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace ambrel {

NORV_DELAY_LOAD_LIBRARY(kKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kKeltra, int(void*, const char16_t*, const char*),
                  TolmZendra_SetObjectFromStringUtf8);
NORV_DELAY_IMPORT(kKeltra, char*(void*, const char16_t*, int*), TolmZendra_GetObjectAsStringUtf8);
NORV_DELAY_IMPORT(kKeltra, void(void*), TolmZendra_FreeString);
NORV_DELAY_IMPORT(kKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo,
                  int(const char*, uint32_t, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSendToSession);

namespace {

constexpr int kDelayLoadFamily = 100;
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kClientName[] = u"action_center_api";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";
constexpr char16_t kMessagesPath[] = u"windows.action_center.messages";
constexpr char16_t kBlockedPath[] = u"windows.action_center.blocked";
// One mutex per machine-wide list; administrators' services are the writers of both.
constexpr char16_t kMessagesLockName[] = u"Global\\NorvTolmActionCenterMessagesLock";
constexpr char16_t kBlockedLockName[] = u"Global\\NorvTolmActionCenterBlockedLock";
// Far beyond one read and write of a list; a holder that hangs longer is gone past.
constexpr DWORD kLockWaitMs = 30000;
constexpr char kChannelPrefix[] = "ActionCenter.";
constexpr uint32_t kSendTimeoutMs = 2000;

std::once_flag g_logOnce;

void EnsureLog() {
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"tolm", u"ActionCenter", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

struct MessageHandle {
  std::shared_ptr<AC::MessageStandard> message;
};

MessageHandle* FromHandle(NorvActionCenterMessage handle) {
  return static_cast<MessageHandle*>(handle);
}

std::u16string Text(const char16_t* text) { return text != nullptr ? text : u""; }

int MapSettingsCode(int code) {
  if (code == 0) return NORV_AC_SUCCESS;
  return code == TolmZendraError_AccessDenied ? NORV_AC_ACCESS_DENIED : NORV_AC_FAILED;
}

// Once bound, a library stays bound (it is never unloaded); a failure is tried again next call.
std::atomic<bool> g_settingsClientLoaded{false};
std::atomic<bool> g_messagingLoaded{false};

// Binds the settings client; false (logged) when it cannot be found.
bool LoadSettingsClient() {
  if (g_settingsClientLoaded.load(std::memory_order_acquire)) return true;
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kDelayLoadFamily, TolmZendra_DelayLoadInitialize, &error);
  if (code == 0) {
    g_settingsClientLoaded.store(true, std::memory_order_release);
    return true;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%S': %d",
                     u"ZendraStorage::DelayLoad", error.library, code);
  return false;
}

// Binds the messaging library; false (logged) when it cannot be found.
bool LoadMessagingLibrary() {
  if (g_messagingLoaded.load(std::memory_order_acquire)) return true;
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error);
  if (code == 0) {
    g_messagingLoaded.store(true, std::memory_order_release);
    return true;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load '%S': %d",
                     u"ApiIpc::DelayLoadIPC", error.library, code);
  return false;
}

const char16_t* ErrorText(int code) {
  const char16_t* text = TolmZendra_ErrorAsString(code);
  return text != nullptr ? text : u"Unknown";
}

// One settings handle on an account's settings of the product.
class Settings {
 public:
  Settings() = default;
  ~Settings() {
    if (handle_ != nullptr) TolmZendra_CloseHandle(handle_);
  }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The library bound and the handle open: 0, else the result code (logged).
  int Open(const char16_t* account) {
    if (!LoadSettingsClient()) return NORV_AC_FAILED;
    int error = 1;
    handle_ = TolmZendra_OpenHandle(kProduct, account, kClientName, &error);
    if (handle_ != nullptr) return NORV_AC_SUCCESS;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed for '%s': %s",
                       u"`anonymous-namespace'::OpenHandle", account != nullptr ? account : u"",
                       ErrorText(error));
    return MapSettingsCode(error);
  }

  // The stored value's JSON text at the path, or none with the settings error (10: nothing
  // stored).
  std::optional<std::string> ReadText(const char16_t* path, int* error) {
    *error = 1;
    char* text = TolmZendra_GetObjectAsStringUtf8(handle_, path, error);
    std::optional<std::string> value;
    if (*error == 0 && text != nullptr) value = text;
    if (text != nullptr) TolmZendra_FreeString(text);
    return value;
  }

  // Hands the stored value's JSON text at the path to `use` in the settings client's own buffer
  // (a list's text is read once, not copied first); the settings error as ReadText gives it.
  template <typename Use>
  void ReadTextWith(const char16_t* path, int* error, Use use) {
    *error = 1;
    char* text = TolmZendra_GetObjectAsStringUtf8(handle_, path, error);
    if (*error == 0 && text != nullptr) use(std::string_view(text));
    if (text != nullptr) TolmZendra_FreeString(text);
  }

  // The stored value at the path, or none with the settings error (a text that is no JSON reads
  // as nothing, with error 0).
  std::optional<AC::Json> Read(const char16_t* path, int* error) {
    std::optional<std::string> text = ReadText(path, error);
    if (!text) return std::nullopt;
    AC::Json parsed = NorvJson::Parse(*text);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  int Write(const char16_t* path, const AC::Json& value) {
    return WriteText(path, AC::DumpJson(value));
  }

  // The settings error of storing the JSON text (logged when it fails).
  int WriteText(const char16_t* path, const std::string& text) {
    int code = TolmZendra_SetObjectFromStringUtf8(handle_, path, text.c_str());
    if (code != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %s",
                         u"`anonymous-namespace'::WriteObject", path, ErrorText(code));
    }
    return code;
  }

 private:
  void* handle_ = nullptr;
};

// The machine-wide lists' mutexes, opened once per process and kept: making a named object is
// far dearer than taking it. Guarded by g_listMutexesLock.
std::mutex g_listMutexesLock;
HANDLE g_listMutexes[2] = {nullptr, nullptr};

// The list's mutex, or null when this caller may not have it (tried again next time). Only
// administrators may open it, so that no other account can hold the lists' writers up.
HANDLE ListMutex(int list, const char16_t* name) {
  std::lock_guard<std::mutex> guard(g_listMutexesLock);
  if (g_listMutexes[list] == nullptr) {
    SecurityAttributes security;
    security.SetAdminsOnly();
    g_listMutexes[list] = CreateMutexW(security.attributes, FALSE, name);
  }
  return g_listMutexes[list];
}

__attribute__((destructor)) void CloseListMutexes() {
  for (HANDLE& mutex : g_listMutexes) {
    if (mutex != nullptr) CloseHandle(mutex);
    mutex = nullptr;
  }
}

constexpr int kMessagesList = 0;
constexpr int kBlockedList = 1;

// Holds a machine-wide list's mutex from the read to the write; one abandoned by an owner that
// ended is taken over. A caller that cannot have it (not allowed to make it, or a holder that
// never lets go) goes on without it: the store then decides about its write as it would without
// the lock.
class ListLock {
 public:
  explicit ListLock(int list) {
    const char16_t* name = list == kMessagesList ? kMessagesLockName : kBlockedLockName;
    mutex_ = ListMutex(list, name);
    if (mutex_ == nullptr) return;
    DWORD waited = WaitForSingleObject(mutex_, kLockWaitMs);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Going on without '%s': %lu",
                         u"`anonymous-namespace'::ListLock", name, waited);
    }
  }
  ~ListLock() {
    if (held_) ReleaseMutex(mutex_);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

bool IsCallerMachineAccount() {
  static const bool machine =
      Sid::FromProcessToken(GetCurrentProcess()).ToString() == kMachineAccount;
  return machine;
}

// Whether the account names the machine-wide list (the empty account is the caller's own).
bool IsMachineList(const char16_t* account) {
  if (account == nullptr) return false;
  if (*account == 0) return IsCallerMachineAccount();
  return std::u16string_view(account) == kMachineAccount;
}

// The last message list this process read or wrote, with its stored text. Every post reads and
// parses the whole list, and a service that posts again and again mostly finds the text it wrote
// itself: a text equal to the remembered one is not parsed again. The remembered list is what
// LoadText gives for that text (whichever account's it was, the text alone decides the list), and
// it is only copied: a change of a list replaces or removes its messages, never changes them.
// Guarded by g_knownListLock.
std::mutex g_knownListLock;
std::string g_knownText;
AC::MessageList g_knownList;
bool g_knownValid = false;

bool RecallList(std::string_view text, AC::MessageList* list) {
  std::lock_guard<std::mutex> guard(g_knownListLock);
  if (!g_knownValid || g_knownText != text) return false;
  *list = g_knownList;
  return true;
}

void RememberList(std::string text, const AC::MessageList& list) {
  std::lock_guard<std::mutex> guard(g_knownListLock);
  g_knownText = std::move(text);
  g_knownList = list;
  g_knownValid = true;
}

// The account's stored list (empty when none can be read).
AC::MessageList ReadList(Settings& settings, int* error) {
  AC::MessageList list;
  settings.ReadTextWith(kMessagesPath, error, [&](std::string_view stored) {
    if (RecallList(stored, &list)) return;
    list.LoadText(stored);
    RememberList(std::string(stored), list);
  });
  return list;
}

// Stores the list read by ReadList and changed by adding `added` (null: nothing added) and
// removing messages; the settings error. Once stored, the list is remembered as its text loads.
int WriteList(Settings& settings, AC::MessageList& list, const AC::MessagePtr& added) {
  std::string text = list.SaveText();
  int code = settings.WriteText(kMessagesPath, text);
  if (code == 0) {
    list.SettleAsStored(added);
    RememberList(std::move(text), list);
  }
  return code;
}

int StoreMessage(const char16_t* account, const AC::MessageStandard& message) {
  std::optional<ListLock> lock;
  if (IsMachineList(account)) lock.emplace(kMessagesList);
  Settings settings;
  if (int code = settings.Open(account); code != 0) return code;
  int readError = 0;
  AC::MessageList list = ReadList(settings, &readError);
  if (message.IsResolved() && list.FindById(message.GetId()) == nullptr) return NORV_AC_SUCCESS;
  // The list keeps its own copy: the caller's handle stays as it was and may be posted again.
  AC::MessagePtr added = std::make_shared<AC::MessageStandard>(message);
  list.AddOrUpdate(added);
  return MapSettingsCode(WriteList(settings, list, added));
}

void LogStored(const char16_t* function, const AC::Message& message, const char16_t* account) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %s: %s [%s]", function,
                     message.IsResolved() ? u"Resolved" : u"Updated", message.GetId().c_str(),
                     account);
}

// The record's bytes as far as the caller filled them, in a zeroed buffer of the 32-bit layout's
// size: offsets of that layout tell which fields the caller's size covers.
struct RecordView {
  explicit RecordView(const void* record) {
    if (record != nullptr) std::memcpy(&size, record, sizeof(size));
  }
  // Whether the 32-bit field at the offset lies within the record's size.
  bool Has(uint32_t offset) const { return offset + 4 <= std::min<uint32_t>(size, 24); }
  uint32_t size = 0;
};

void AddButtonFromRecord(AC::Message& message, const ActionCenterButton* record) {
  RecordView view(record);
  AC::Button button;
  if (view.Has(4) && record->label != nullptr) button.SetLabel(record->label);
  if (view.Has(8)) button.SetActionType(record->actionType);
  if (view.Has(12) && record->actionContext != nullptr)
    button.SetActionContext(record->actionContext);
  if (view.Has(16)) button.SetFlags(record->flags);
  if (view.Has(20) && record->actionParams != nullptr) button.SetActionParams(record->actionParams);
  message.AddButton(button);
}

std::shared_ptr<AC::MessageStandard> BuildStandardMessage(
    const ActionCenterStandardContent* content) {
  RecordView view(content);
  auto message = std::make_shared<AC::MessageStandard>();
  if (view.Has(4) && content->title != nullptr) message->SetTitle(content->title);
  if (view.Has(8) && content->htmlContent != nullptr) message->SetHtmlContent(content->htmlContent);
  if (view.Has(12) && content->icon != nullptr) {
    message->SetIconPathType(content->icon->pathType);
    if (content->icon->path != nullptr) message->SetIconPath(content->icon->path);
  }
  if (view.Has(20) && content->firstButton != nullptr)
    AddButtonFromRecord(*message, content->firstButton);
  if (view.Has(16) && content->secondButton != nullptr)
    AddButtonFromRecord(*message, content->secondButton);
  return message;
}

// Null when the records do not describe a standard message.
std::shared_ptr<AC::MessageStandard> BuildMessageFromRecords(
    const char16_t* id, int importance, int familyId, const ActionCenterDescription* description,
    const ActionCenterStandardContent* content) {
  if (id == nullptr || description == nullptr || content == nullptr) return nullptr;
  if (description->type != AC::kTypeStandard) return nullptr;
  std::shared_ptr<AC::MessageStandard> message = BuildStandardMessage(content);
  message->SetId(id);
  message->SetImportance(importance);
  message->SetFamilyId(familyId);
  RecordView view(description);
  if (view.Has(8)) message->SetFlags(description->flags);
  if (view.Has(20) && description->helpId != nullptr) message->SetHelpId(description->helpId);
  return message;
}

int ShowMessageSid(const char16_t* account, const char16_t* id, int importance, int familyId,
                   const ActionCenterDescription* description,
                   const ActionCenterStandardContent* content) {
  std::shared_ptr<AC::MessageStandard> message =
      BuildMessageFromRecords(id, importance, familyId, description, content);
  if (message == nullptr || !message->IsValid()) return NORV_AC_INVALID_ARGUMENT;
  int code = StoreMessage(account, *message);
  if (code == 0)
    LogStored(u"NorvTolmActionCenterApi_ShowMessageSID", *message, Text(account).c_str());
  return code;
}

int ShowUser(const char16_t* account, NorvActionCenterMessage handle) {
  if (handle == nullptr) return NORV_AC_INVALID_ARGUMENT;
  const AC::MessageStandard& message = *FromHandle(handle)->message;
  if (!message.IsValid()) return NORV_AC_INCOMPLETE_MESSAGE;
  int code = StoreMessage(account != nullptr ? account : u"", message);
  if (code == 0)
    LogStored(u"NorvTolmActionCenterApi_ShowUser", message,
              account != nullptr ? account : u"CURRENT_USER");
  return code;
}

int CheckMessageExists(const char16_t* account, const char16_t* id, int* exists) {
  Settings settings;
  if (int code = settings.Open(account); code != 0) return code;
  *exists = 0;
  int readError = 0;
  AC::MessageList list = ReadList(settings, &readError);
  AC::MessagePtr found = list.FindById(id);
  if (found != nullptr && !found->IsResolved()) *exists = 1;
  return NORV_AC_SUCCESS;
}

int CleanupMessages() {
  ListLock lock(kMessagesList);
  Settings settings;
  if (int code = settings.Open(kMachineAccount); code != 0) return code;
  int readError = 0;
  AC::MessageList list = ReadList(settings, &readError);
  if (readError != 0) return MapSettingsCode(readError);
  list.RemoveResolved();
  return MapSettingsCode(WriteList(settings, list, nullptr));
}

int SetPopupBlocker(const char16_t* requester, bool block) {
  ListLock lock(kBlockedList);
  Settings settings;
  if (int code = settings.Open(kMachineAccount); code != 0) return code;
  int readError = 0;
  AC::BlockList blockers;
  if (std::optional<AC::Json> stored = settings.Read(kBlockedPath, &readError))
    blockers.Load(*stored);
  if (block)
    blockers.Add(requester);
  else
    blockers.Remove(requester);
  return MapSettingsCode(settings.Write(kBlockedPath, blockers.Save()));
}

// One request to a session's action center: true when the messaging library took it.
bool SendRequestToSession(unsigned type, const char16_t* id, DWORD session) {
  // The channel is looked for in that session alone, where only its user (and the
  // administrators) can serve it: any account may serve the same name in a session of its own,
  // and a scope that looks in several sessions could find that one first.
  std::string channel = kChannelPrefix + std::to_string(session);
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  options.TimeoutMs = kSendTimeoutMs;
  options.Post = 1;
  const void* payload = nullptr;
  size_t length = 0;
  if (id != nullptr) {
    payload = id;
    length = std::char_traits<char16_t>::length(id) * sizeof(char16_t);
  }
  return BexloSendToSession(channel.c_str(), session, type, payload, length, nullptr, &options) ==
         0;
}

int SendPopupRequest(unsigned type, const char16_t* id) {
  if (!LoadMessagingLibrary()) return NORV_AC_FAILED;
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 1;
  return SendRequestToSession(type, id, session) ? NORV_AC_SUCCESS : NORV_AC_FAILED;
}

int SendPopupRequestToAllSessions(unsigned type, const char16_t* id) {
  if (!NorvOs::IsUserAdmin()) return NORV_AC_ACCESS_DENIED;
  if (!LoadMessagingLibrary()) return NORV_AC_FAILED;
  std::vector<DWORD> sessions;
  NorvProcess::GetSessionIds(sessions);
  bool allSent = true;
  for (DWORD session : sessions) allSent = SendRequestToSession(type, id, session) && allSent;
  return allSent ? NORV_AC_SUCCESS : NORV_AC_FAILED;
}

// Runs an export's body: the log opened, and nothing thrown across the boundary.
template <typename Body>
int Guarded(Body body) {
  EnsureLog();
  try {
    return body();
  } catch (...) {
    return NORV_AC_FAILED;
  }
}

template <typename Setter>
int SetOnMessage(NorvActionCenterMessage handle, const char16_t* text, Setter setter) {
  if (handle == nullptr || text == nullptr) return NORV_AC_INVALID_ARGUMENT;
  return Guarded([&] {
    setter(*FromHandle(handle)->message, std::u16string(text));
    return NORV_AC_SUCCESS;
  });
}

}  // namespace

}  // namespace ambrel

using ambrel::FromHandle;
using ambrel::Guarded;
using ambrel::MessageHandle;

extern "C" {

NorvActionCenterMessage NorvTolmActionCenterApi_CreateStandardMessage(const char16_t* id,
                                                                      int familyId) {
  if (id == nullptr || *id == 0 || familyId == 0) return nullptr;
  try {
    auto* handle = new MessageHandle{std::make_shared<AC::MessageStandard>()};
    handle->message->SetId(id);
    handle->message->SetFamilyId(familyId);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

void NorvTolmActionCenterApi_DeleteMessage(NorvActionCenterMessage message) {
  delete FromHandle(message);
}

int NorvTolmActionCenterApi_MessageSetTitle(NorvActionCenterMessage message,
                                            const char16_t* title) {
  return ambrel::SetOnMessage(message, title,
                              [](AC::Message& m, const std::u16string& text) { m.SetTitle(text); });
}

int NorvTolmActionCenterApi_MessageSetHtmlContent(NorvActionCenterMessage message,
                                                  const char16_t* html) {
  return ambrel::SetOnMessage(
      message, html, [](AC::Message& m, const std::u16string& text) { m.SetHtmlContent(text); });
}

int NorvTolmActionCenterApi_MessageSetHelpId(NorvActionCenterMessage message,
                                             const char16_t* helpId) {
  return ambrel::SetOnMessage(
      message, helpId, [](AC::Message& m, const std::u16string& text) { m.SetHelpId(text); });
}

int NorvTolmActionCenterApi_MessageSetImportance(NorvActionCenterMessage message, int importance) {
  if (message == nullptr || importance == 0) return NORV_AC_INVALID_ARGUMENT;
  FromHandle(message)->message->SetImportance(importance);
  return NORV_AC_SUCCESS;
}

int NorvTolmActionCenterApi_MessageSetFlags(NorvActionCenterMessage message, int flags) {
  if (message == nullptr) return NORV_AC_INVALID_ARGUMENT;
  FromHandle(message)->message->SetFlags(flags);
  return NORV_AC_SUCCESS;
}

int NorvTolmActionCenterApi_MessageSetCustomIcon(NorvActionCenterMessage message,
                                                 const char16_t* iconPath) {
  if (message == nullptr) return NORV_AC_INVALID_ARGUMENT;
  AC::MessageStandard& standard = *FromHandle(message)->message;
  if (standard.GetType() != AC::kTypeStandard) return NORV_AC_INVALID_ARGUMENT;
  return Guarded([&] {
    standard.SetIconPath(iconPath != nullptr ? iconPath : u"");
    standard.SetIconPathType(iconPath != nullptr ? 1 : 0);
    return NORV_AC_SUCCESS;
  });
}

int NorvTolmActionCenterApi_MessageAddButton(NorvActionCenterMessage message, const char16_t* label,
                                             int flags, int actionType,
                                             const char16_t* actionContext,
                                             const char16_t* actionParams) {
  if (message == nullptr || label == nullptr || actionContext == nullptr || actionType == 0)
    return NORV_AC_INVALID_ARGUMENT;
  return Guarded([&] {
    if (actionType == AC::kActionSendMessage &&
        !AC::ParseButtonContext(actionContext, nullptr, nullptr, nullptr))
      return NORV_AC_INVALID_ARGUMENT;
    AC::Button button;
    button.SetLabel(label);
    button.SetFlags(flags);
    button.SetActionType(actionType);
    button.SetActionContext(actionContext);
    if (actionParams != nullptr) button.SetActionParams(actionParams);
    if (!button.IsValid()) return NORV_AC_INVALID_ARGUMENT;
    FromHandle(message)->message->AddButton(button);
    return NORV_AC_SUCCESS;
  });
}

int NorvTolmActionCenterApi_MessageRemoveButtons(NorvActionCenterMessage message) {
  if (message == nullptr) return NORV_AC_INVALID_ARGUMENT;
  FromHandle(message)->message->RemoveButtons();
  return NORV_AC_SUCCESS;
}

int NorvTolmActionCenterApi_ShowUser(const char16_t* account, NorvActionCenterMessage message) {
  return Guarded([&] { return ambrel::ShowUser(account, message); });
}

int NorvTolmActionCenterApi_ShowAll(NorvActionCenterMessage message) {
  return NorvTolmActionCenterApi_ShowUser(ambrel::kMachineAccount, message);
}

int NorvTolmActionCenterApi_ShowMessageSID(const char16_t* account, const char16_t* id,
                                           int importance, int familyId,
                                           const ActionCenterDescription* description,
                                           const ActionCenterStandardContent* content) {
  return Guarded([&] {
    return ambrel::ShowMessageSid(account, id, importance, familyId, description, content);
  });
}

int NorvTolmActionCenterApi_ShowMessageUser(const char16_t* id, int importance, int familyId,
                                            const ActionCenterDescription* description,
                                            const ActionCenterStandardContent* content) {
  return NorvTolmActionCenterApi_ShowMessageSID(u"", id, importance, familyId, description,
                                                content);
}

int NorvTolmActionCenterApi_ShowMessageAll(const char16_t* id, int importance, int familyId,
                                           const ActionCenterDescription* description,
                                           const ActionCenterStandardContent* content) {
  return NorvTolmActionCenterApi_ShowMessageSID(ambrel::kMachineAccount, id, importance, familyId,
                                                description, content);
}

int NorvTolmActionCenterApi_DoesMessageExist(const char16_t* account, const char16_t* id,
                                             int* exists, void*) {
  if (id == nullptr || exists == nullptr) return NORV_AC_INVALID_ARGUMENT;
  return Guarded(
      [&] { return ambrel::CheckMessageExists(account != nullptr ? account : u"", id, exists); });
}

int NorvTolmActionCenterApi_DoesMessageExistAll(const char16_t* id, int* exists, void* ignored) {
  return NorvTolmActionCenterApi_DoesMessageExist(ambrel::kMachineAccount, id, exists, ignored);
}

int NorvTolmActionCenterApi_Cleanup(void*) {
  return Guarded([] {
    if (!NorvOs::IsUserAdmin()) return NORV_AC_ACCESS_DENIED;
    if (ambrel::CleanupMessages() != 0) return NORV_AC_FAILED;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Success", u"NorvTolmActionCenterApi_Cleanup");
    return NORV_AC_SUCCESS;
  });
}

int NorvTolmActionCenterApi_RemoveAllMessagesFromFamily(int) { return NORV_AC_SUCCESS; }

int NorvTolmActionCenterApi_RequestPopup(const char16_t* id, void*) {
  return Guarded([&] { return ambrel::SendPopupRequest(NORV_AC_REQUEST_POPUP, id); });
}

int NorvTolmActionCenterApi_RequestClose(const char16_t* id, void*) {
  return Guarded([&] { return ambrel::SendPopupRequest(NORV_AC_REQUEST_CLOSE, id); });
}

int NorvTolmActionCenterApi_RequestPopupAll(const char16_t* id, void*) {
  return Guarded([&] { return ambrel::SendPopupRequestToAllSessions(NORV_AC_REQUEST_POPUP, id); });
}

int NorvTolmActionCenterApi_RequestCloseAll(const char16_t* id, void*) {
  return Guarded([&] { return ambrel::SendPopupRequestToAllSessions(NORV_AC_REQUEST_CLOSE, id); });
}

int NorvTolmActionCenterApi_DisablePopup(const char16_t* requester, void*) {
  if (requester == nullptr) return NORV_AC_INVALID_ARGUMENT;
  return Guarded([&] {
    int code = ambrel::SetPopupBlocker(requester, true);
    if (code == 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Popup disabled by: '%s'",
                         u"NorvTolmActionCenterApi_DisablePopup", requester);
    return code;
  });
}

int NorvTolmActionCenterApi_EnablePopup(const char16_t* requester, void*) {
  if (requester == nullptr) return NORV_AC_INVALID_ARGUMENT;
  return Guarded([&] {
    int code = ambrel::SetPopupBlocker(requester, false);
    if (code == 0)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Popup enabled by: '%s'",
                         u"NorvTolmActionCenterApi_EnablePopup", requester);
    return code;
  });
}

void NorvTolmActionCenterApi_InitializeDelayLoading(void) {}

}  // extern "C"
