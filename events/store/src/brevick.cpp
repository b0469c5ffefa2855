/*
 * Runs an event store as a host plug-in that answers IPC requests from a database in a private
 * folder and passes successful changes on to a notifier. PluginInitialize builds what requests
 * depend on before it starts the server; PluginMain then blocks on stopEvent until PluginStop sets
 * it, and PluginUninitialize stops the server. A request enters at ServerCallback, and
 * HandleMessage gathers the caller's identity into a RequestContext. One handler then checks
 * access, works on the database or notifier and returns a status, which goes back as JSON with
 * replyData. Access rests on the SID taken from the IPC message, never on one claimed in the
 * payload.
 */
#include "brevick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "bexlo/bexlo.h"
#include "imports.h"
#include "norv/data_folder.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/security.h"
#include "win32/sync.h"

using nlohmann::json;
using norv::events::JsonCloseList;
using norv::events::JsonEvent;
using norv::events::JsonListRequest;
using norv::events::JsonLoader;
using norv::events::JsonResponse;

namespace {

constexpr int32_t kDelayLoadFamily = 100;
constexpr char16_t kInstallationTimestampPath[] = u"windows.trellan.client.installation_timestamp";

std::once_flag g_logOpened;

void OpenLog() {
  std::call_once(g_logOpened,
                 [] { NorvTolmLog_OpenW(u"TOLM", u"Vendrel", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN); });
}

// Tied to module unload or process exit instead of ~Brevick: OpenLog opens the log once per load,
// so a close in the destructor would leave a later instance without one.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Separate from Brevick::DelayLoadLibraries: this one loads what the installation time lookup
// needs, and its failure costs only the installed event, not the start of the plug-in.
bool DelayLoadLibraries() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, vendrel_imports::TolmZendra_DelayLoadInitialize, &error) !=
      0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load %hs : %d", u"DelayLoadLibraries",
                       error.library, static_cast<int>(error.code));
    return false;
  }
  return true;
}

// The installation time from the machine's settings, or -1.
int64_t GetInstallationTimeStamp() {
  int error = 0;
  void* handle = vendrel_imports::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"Vendrel", &error);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open zendra : %ls", u"GetInstallationTimeStamp",
                       vendrel_imports::TolmZendra_ErrorAsString(error));
    return -1;
  }
  int64_t timestamp =
      vendrel_imports::TolmZendra_GetInt64(handle, kInstallationTimestampPath, -1, &error);
  // Closed before the result is checked, so the success and failure paths both release the handle.
  vendrel_imports::TolmZendra_CloseHandle(handle);
  // -1 is also the value handed to the getter above, so it cannot stand for a real time; a nonzero
  // error fails the read whatever value came back.
  if (timestamp == -1 || error != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to get installation time : %ls",
                       u"GetInstallationTimeStamp",
                       vendrel_imports::TolmZendra_ErrorAsString(error));
    return -1;
  }
  return timestamp;
}

// Records one "product_installed" event for all users. No list can be open yet, so nothing is
// notified.
void AddInstalledEvent(norv::events::EventDb& database) {
  // The settings are read only once their library has loaded; a failed load and a failed read both
  // end as -1 and skip the event.
  int64_t timestamp = DelayLoadLibraries() ? GetInstallationTimeStamp() : -1;
  if (timestamp == -1) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Cannot add installed event",
                       u"InstalledEvent::AddInstalledEvent");
    return;
  }
  JsonEvent event(u"product_installed", 2, 0);
  // The event is dated to the installation, not to the moment this store was first opened.
  event.SetBeginTime(timestamp);
  int64_t id = 0;
  if (database.Insert(event.GetJson(), id))
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Installed event added, timestamp %I64d",
                       u"InstalledEvent::AddInstalledEvent", static_cast<long long>(timestamp));
}

// DataPath and "event" with exactly one backslash between them.
std::u16string JoinPath(std::u16string folder, const std::u16string& name) {
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder + u"\\" + name;
}

}  // namespace

Brevick::Brevick() {
  OpenLog();
  // Manual reset and initially unset: once signalled it stays so, and a stop that arrives before
  // PluginMain waits is not lost. If creation fails the handle is null, which PluginInitialize
  // refuses.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The notifier was given stopEvent, so it is let go before the handle is closed. The server must
// already have been stopped through PluginUninitialize, because its callbacks use both the
// notifier and the database.
Brevick::~Brevick() {
  notifier.reset();
  database.reset();
  if (stopEvent != nullptr) CloseHandle(stopEvent);
}

// Loads the IPC library. It has to succeed before any Bexlo call, which is why PluginInitialize
// runs it ahead of the server start.
bool Brevick::DelayLoadLibraries() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, vendrel_imports::BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delay load library '%hs' : %d",
                       u"Brevick::DelayLoadLibraries", error.library, static_cast<int>(error.code));
    return false;
  }
  // SQLite is linked into the plug-in, so it is always there.
  return true;
}

// Returns an empty string when the read fails, so callers cannot tell a missing value from an
// empty one; GetDatabasePath treats both as having no path.
std::u16string Brevick::GetPluginConfigurationString(const std::u16string& name) {
  char keyPath[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof(keyPath));
  Win32Registry registry;
  std::u16string value;
  int error = 0;
  if (!registry.ReadString(NorvString::AnsiToWide(keyPath), name, value, &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read plugin config value '%S': %d",
                       u"Brevick::GetPluginConfigurationString",
                       NorvString::WideToAnsi(name).c_str(), error);
    return {};
  }
  return value;
}

// A stored 0 counts as not set: a MaxEventsPerAccount of 0 gives the fallback, not a bound of zero
// events. Unlike the string reader, it logs nothing on failure.
uint32_t Brevick::GetPluginConfigurationDword(const std::u16string& name, uint32_t fallback) {
  char keyPath[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof(keyPath));
  Win32Registry registry;
  uint32_t value = 0;
  if (!registry.ReadDword(NorvString::AnsiToWide(keyPath), name, &value) || value == 0)
    return fallback;
  return value;
}

std::u16string Brevick::GetDatabasePath() {
  std::u16string dataPath = GetPluginConfigurationString(u"DataPath");
  if (dataPath.empty()) return {};
  return JoinPath(dataPath, u"event");
}

// The data folder holds every account's events: it is made by this service, closed to other
// accounts, and a folder that another account owns or may write (or a link) is moved aside and
// made anew; one on its way is refused.
bool Brevick::PrepareDataFolder(const std::u16string& folder) {
  // Carries a reason in two cases: with an error it says why the folder was refused, and with
  // success a non-empty text says why the earlier folder was replaced, which is only a warning.
  std::u16string refusal;
  if (DWORD error = NorvDataFolder::Prepare(folder, NorvDataFolder::kPrivate, &refusal);
      error != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Refusing data folder '%s': %s (%lu)",
                       u"Brevick::OpenDatabase", folder.c_str(), refusal.c_str(),
                       static_cast<unsigned long>(error));
    return false;
  }
  if (!refusal.empty())
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Data folder '%s' was not the service's: %s",
                       u"Brevick::OpenDatabase", folder.c_str(), refusal.c_str());
  return true;
}

// lstat does not follow links, so a symbolic link at this path does not count as the database
// file, and neither does a directory or a path that has no POSIX form.
bool Brevick::DatabaseFileExists(const std::u16string& path) {
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(path);
  struct stat info {};
  return posix && ::lstat(posix->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Brevick::OpenDatabase() {
  std::u16string path = GetDatabasePath();
  if (path.empty()) return false;
  if (!PrepareDataFolder(path.substr(0, path.rfind(u'\\')))) return false;
  // Must be asked before EventDb is constructed, since opening may create the file. The answer
  // limits the installed event to a new store; otherwise each start would add another.
  bool existed = DatabaseFileExists(path);
  database = std::make_shared<norv::events::EventDb>(path);
  if (!database->IsOpen()) return false;
  if (!existed) AddInstalledEvent(*database);
  return true;
}

bool Brevick::StartIpcServer() {
  // Passes this as the context that ServerCallback casts back, so the object must outlive the
  // running server.
  int result = vendrel_imports::BexloRunServer(
      &server, norv::events::kServerChannel, BEXLO_SERVER_HOST, &Brevick::ServerCallback, this, 0);
  if (result != 0) {
    server = nullptr;
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to run server %d", u"Brevick::StartIpcServer",
                       result);
    return false;
  }
  return true;
}

void Brevick::StopIpcServer() {
  // Null means the server failed to start or was already stopped, so a repeated stop does nothing.
  if (server == nullptr) return;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Stopping IPC server", u"Brevick::StopIpcServer");
  vendrel_imports::BexloStopServer(server);
  server = nullptr;
}

// Stops at the first step that fails and leaves what was already built to the destructor. The
// event bound, the database and the notifier are in place before the server starts, because
// handlers use them without null checks.
bool Brevick::PluginInitialize() {
  if (stopEvent == nullptr) return false;
  if (!DelayLoadLibraries()) return false;
  maxEventsPerAccount =
      GetPluginConfigurationDword(u"MaxEventsPerAccount", vendrel::kDefaultMaxEventsPerAccount);
  if (!OpenDatabase()) return false;
  // The notifier exists before the first request can arrive.
  notifier = std::make_shared<vendrel::Notifier>(stopEvent);
  if (!StartIpcServer()) return false;
  return true;
}

// Needs a successful PluginInitialize, as the notifier is used unchecked. It holds the calling
// thread until stopEvent is set; the server is not stopped here, but in PluginUninitialize.
bool Brevick::PluginMain() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Running...", u"Brevick::PluginMain");
  notifier->Start();
  WaitForSingleObject(stopEvent, INFINITE);
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopping...", u"Brevick::PluginMain");
  notifier->Stop();
  return true;
}

void Brevick::PluginUninitialize() { StopIpcServer(); }

// The event is set before the wake-up, so a notifier that wakes finds the stop already signalled.
// The null checks allow a stop when initialization did not get far enough to create either one.
void Brevick::PluginStop() {
  if (stopEvent != nullptr) SetEvent(stopEvent);
  if (notifier != nullptr) notifier->Wake();
}

int Brevick::ServerCallback(unsigned type, const void* payload, size_t length, HANDLE message,
                            void* context) {
  auto* plugin = static_cast<Brevick*>(context);
  // Keeps standard exceptions, such as JSON errors, from unwinding into the IPC library that made
  // the call. A request that throws before its reply is set is logged and gets no response from
  // here.
  try {
    plugin->HandleMessage(type, static_cast<const char*>(payload), length, message);
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"Brevick::ServerCallback", error.what());
  }
  return 1;
}

void Brevick::HandleMessage(unsigned type, const char* payload, size_t length, HANDLE message) {
  // A close may come without a payload, because the sender channel alone can name the list.
  if (type != norv::events::kMessageCloseList && (payload == nullptr || length == 0)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Invalid message parameters for type: %d",
                       u"Brevick::ServerCallback", static_cast<int>(type));
    return;
  }
  // Types outside this range are dropped without a reply. Whatever is inside it and has no case of
  // its own below goes to HandleModifyMessage, so a new type added to the range needs its own case
  // unless it changes events.
  if (type < norv::events::kMessageAddEvent || type > norv::events::kMessageDeleteAllEvents) return;
  RequestContext context;
  context.isAdministrator = vendrel_imports::BexloMessageIsClientAdmin(message) != 0;
  // The SID belongs to this code once returned and is freed after conversion to text. Without one
  // callerSid stays empty, which the handlers must not take for a match with an event that has no
  // sid.
  if (PSID sid = vendrel_imports::BexloMessageGetClientSID(message); sid != nullptr) {
    context.callerSid = NorvString::WideToAnsi(win32::security::SidToString(sid));
    vendrel_imports::BexloMessageFreeSID(sid);
  }
  context.messageType = static_cast<uint8_t>(type);
  if (type == norv::events::kMessageReadList || type == norv::events::kMessageCloseList) {
    const char* channel = vendrel_imports::BexloMessageGetSenderChannel(message);
    if (channel != nullptr) context.senderChannel = channel;
  }

  uint32_t status;
  switch (type) {
    case norv::events::kMessageLoadEvent:
      status = HandleLoadEventMessage(context, payload, length);
      break;
    case norv::events::kMessageReadList:
      status = HandleListMessage(context, payload, length);
      break;
    case norv::events::kMessageCloseList:
      status = HandleCloseListMessage(context, payload, length);
      break;
    default:
      status = HandleModifyMessage(context, payload, length);
      break;
  }
  // Failures that reach this point are answered too. Handlers fill replyData only on success, so a
  // refused request carries no event data back.
  std::string reply = JsonResponse(status, context.replyData).Dump();
  vendrel_imports::BexloMessageSetResponse(message, reply.data(), reply.size());
}

uint32_t Brevick::AddEvent(RequestContext& context, JsonEvent& event) {
  const json& members = event.GetJson();
  auto sid = members.find("sid");
  // A missing, null or non-string sid becomes an empty string, meaning the event belongs to no
  // single account.
  std::string eventSid = sid != members.end() && sid->is_string() ? sid->get<std::string>() : "";
  // An ordinary caller may add events only under its own SID. The test for an empty callerSid
  // matters: without it an unidentified caller would equal an event with no sid, empty against
  // empty.
  if (!context.isAdministrator && (context.callerSid.empty() || context.callerSid != eventSid))
    return norv::events::kResultAccessDenied;
  int64_t id = 0;
  if (!database->Insert(event.GetJson(), id)) return norv::events::kResultGenericError;
  // Puts the new id into the event itself, because HandleModifyMessage logs it and sends this same
  // JSON to the notifier afterwards.
  event.SetRefId(id);
  context.replyData = json{{"ref_id", id}};
  if (!context.isAdministrator) KeepAccountBound(context.callerSid);
  return norv::events::kResultSuccess;
}

// An ordinary account cannot fill the disk: past its bound its oldest events go first.
void Brevick::KeepAccountBound(const std::string& sid) {
  {
    // Guards only the counters. The trim runs after the lock is released, so other requests
    // counting their adds do not wait for the database.
    std::lock_guard<std::mutex> guard(addsLock);
    uint32_t& adds = addsPerAccount[sid];
    // The count starts at 0 and is tested before it is raised, so an account's first add in this
    // run trims, then each kTrimInterval-th one after it. With an interval of 100, adds 1, 101 and
    // 201 would trim. Between trims an account can therefore stand somewhat above its bound.
    if (adds++ % vendrel::kTrimInterval != 0) return;
  }
  int64_t removed = 0;
  if (database->TrimAccount(sid, maxEventsPerAccount, removed) && removed > 0)
    NorvTolmLog_PrintW(
        kLevelWarning, u"%s: Account %hs reached %u events, removed its %I64d oldest",
        u"Brevick::AddEvent", sid.c_str(), maxEventsPerAccount, static_cast<long long>(removed));
}

uint32_t Brevick::AddEventForAllUsers(RequestContext& context, JsonEvent& event) {
  // Overwrites whatever sid the payload had. AddEvent then sees an event without an owner and
  // refuses it for callers who are not administrators, so no separate check is needed here.
  event.GetJson()["sid"] = nullptr;
  return AddEvent(context, event);
}

uint32_t Brevick::UpdateEvent(RequestContext& context, JsonEvent& event) {
  json stored;
  bool missing = false;
  // Ownership is judged on the stored event, not on the payload, which could name any sid. The
  // missing flag separates an unknown id from a database failure.
  if (!database->FindByRefId(event.GetRefId(), stored, &missing))
    return missing ? norv::events::kResultInvalidId : norv::events::kResultGenericError;
  auto sid = stored.find("sid");
  std::string storedSid = sid != stored.end() && sid->is_string() ? sid->get<std::string>() : "";
  if (!context.isAdministrator && (context.callerSid.empty() || context.callerSid != storedSid))
    return norv::events::kResultAccessDenied;
  // Restores the stored owner over the one in the payload, so an update cannot move an event to
  // another account.
  event.SetSid(storedSid);
  if (!database->Update(event.GetJson())) return norv::events::kResultGenericError;
  return norv::events::kResultSuccess;
}

uint32_t Brevick::HandleModifyMessage(RequestContext& context, const char* payload, size_t length) {
  // Both kinds of add keep this mode; updates and deletions switch to their own below.
  int mode = norv::events::kValidateNewEvent;
  if (context.messageType == norv::events::kMessageUpdateEvent)
    mode = norv::events::kValidateStoredEvent;
  else if (context.messageType == norv::events::kMessageDeleteAllEvents)
    mode = norv::events::kValidateAny;
  // With the count of its events bounded, so is what one account can make the store keep.
  if (!context.isAdministrator && length > vendrel::kMaxAccountEventBytes) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Event of %Iu bytes from %hs refused",
                       u"Brevick::HandleModifyMessage", length, context.callerSid.c_str());
    return norv::events::kResultGenericError;
  }
  std::unique_ptr<JsonEvent> event = JsonLoader::LoadFromString<JsonEvent>(payload, length, mode);
  if (event == nullptr) return norv::events::kResultGenericError;

  uint32_t status;
  uint32_t hint;
  switch (context.messageType) {
    case norv::events::kMessageAddEvent:
      status = AddEvent(context, *event);
      hint = norv::events::kHintAdded;
      break;
    case norv::events::kMessageAddEventForAllUsers:
      status = AddEventForAllUsers(context, *event);
      hint = norv::events::kHintAdded;
      break;
    case norv::events::kMessageUpdateEvent:
      status = UpdateEvent(context, *event);
      hint = norv::events::kHintUpdated;
      break;
    // HandleMessage lets only delete-all reach this case. It removes the events of all accounts,
    // so it is for administrators, and the refusal is decided before the database is touched.
    default:
      hint = norv::events::kHintDeleted;
      if (!context.isAdministrator) {
        NorvTolmLog_PrintW(kLevelWarning, u"%s: Caller is not admin",
                           u"Brevick::HandleDeleteAllEventsMessage");
        status = norv::events::kResultAccessDenied;
      } else {
        status = database->DeleteAll() ? norv::events::kResultSuccess
                                       : norv::events::kResultGenericError;
      }
      break;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: %hs[%I64d]: %u", u"Brevick::HandleModifyMessage",
                     event->GetType().c_str(), static_cast<long long>(event->GetRefId()),
                     static_cast<unsigned>(status));
  // Notifies only after the database has accepted the change, so lists are not told of an event
  // that was refused or not stored.
  if (status == norv::events::kResultSuccess) notifier->Notify(event->GetJson(), hint);
  return status;
}

uint32_t Brevick::HandleLoadEventMessage(RequestContext& context, const char* payload,
                                         size_t length) {
  std::unique_ptr<JsonEvent> request =
      JsonLoader::LoadFromString<JsonEvent>(payload, length, norv::events::kValidateRefId);
  if (request == nullptr) return norv::events::kResultGenericError;
  json stored;
  bool missing = false;
  if (!database->FindByRefId(request->GetRefId(), stored, &missing))
    return missing ? norv::events::kResultInvalidId : norv::events::kResultGenericError;
  auto sid = stored.find("sid");
  std::string storedSid = sid != stored.end() && sid->is_string() ? sid->get<std::string>() : "";
  // Reading is wider than updating: an event with no stored sid may be loaded by any caller, while
  // one with an owner is only for that account and administrators.
  if (!context.isAdministrator && !storedSid.empty() &&
      (context.callerSid.empty() || context.callerSid != storedSid))
    return norv::events::kResultAccessDenied;
  context.replyData = std::move(stored);
  return norv::events::kResultSuccess;
}

uint32_t Brevick::HandleListMessage(RequestContext& context, const char* payload, size_t length) {
  std::unique_ptr<JsonListRequest> request =
      JsonLoader::LoadFromString<JsonListRequest>(payload, length);
  if (request == nullptr) return norv::events::kResultInvalidParameter;
  std::string key = context.senderChannel;
  // The sender channel identifies the list when there is one. Otherwise the number from the
  // request does, and a negative number is refused.
  if (key.empty()) {
    int32_t listId = request->GetListId();
    if (listId < 0) return norv::events::kResultInvalidParameter;
    // List id 7 becomes the key FC_7. HandleCloseListMessage builds the same text, so the two must
    // change together.
    key = "FC_" + std::to_string(listId);
  }
  std::shared_ptr<norv::events::Filter> filter;
  // Registers the list under its key for this caller and hands back the filter for the query. This
  // comes before the page is read, so a change landing between the two finds the list already
  // registered.
  switch (notifier->GetList(key, request->GetFilter(), context.callerSid, context.isAdministrator,
                            filter)) {
    case vendrel::Notifier::Registration::kOtherCaller:
      return norv::events::kResultAccessDenied;
    case vendrel::Notifier::Registration::kTooMany:
      NorvTolmLog_PrintW(kLevelWarning, u"%s: Too many open lists, list '%hs' of %hs refused",
                         u"Brevick::HandleListMessage", key.c_str(), context.callerSid.c_str());
      return norv::events::kResultGenericError;
    case vendrel::Notifier::Registration::kRegistered:
      break;
  }
  json page;
  // Despite its name, this call fills the page that is returned to the client, using the requested
  // offset and count.
  if (!database->GetEventTotalCount(*filter, request->GetOffset(), request->GetCount(), page))
    return norv::events::kResultGenericError;
  context.replyData = std::move(page);
  return norv::events::kResultSuccess;
}

uint32_t Brevick::HandleCloseListMessage(RequestContext& context, const char* payload,
                                         size_t length) {
  // With a channel the payload is not looked at, and the result of the removal is ignored, so
  // closing a list that is already gone still succeeds.
  if (!context.senderChannel.empty()) {
    // The sender channel was checked to be the caller's own.
    notifier->RemoveList(context.senderChannel, context.callerSid, false);
    return norv::events::kResultSuccess;
  }
  std::unique_ptr<JsonCloseList> request =
      JsonLoader::LoadFromString<JsonCloseList>(payload, length);
  if (request == nullptr) return norv::events::kResultInvalidParameter;
  // A numbered list is closed only by the account it was opened for.
  if (!notifier->RemoveList("FC_" + std::to_string(request->GetListId()), context.callerSid, true))
    return norv::events::kResultAccessDenied;
  return norv::events::kResultSuccess;
}

NORV_HOSTER_PLUGIN_ENTRY(Brevick)
