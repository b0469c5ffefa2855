/*
 * Connects the service host to the token manager. TOLMPluginInitialize hands the host layer a
 * factory for the plug-in object; PluginInitialize then loads the libraries, builds the
 * components, loads the users of the current sessions and starts the IPC server last, because
 * requests use tokenManager_ from then on. PluginMain runs the manager while events and requests
 * arrive on other threads. A request goes from IpcCallback to HandleRequest, which works out the
 * sender's rights once and passes them to one handler, and the handler puts a result code in the
 * reply. Shutdown stops the server before the components go.
 */
#include "client_auth_plugin.h"

#include <mutex>

#include "bexlo/bexlo.h"
#include "norv/build_stamp.h"
#include "norv/delay_load.h"
#include "norv/http_request.h"
#include "norv/logging/log.h"
#include "norv/os.h"
#include "norv/security.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/sid.h"
#include "win32/sync.h"
#include "win32/wts.h"

namespace quessa_imports {

// PluginInitialize runs DelayLoad before the first call through these imports, so a library that
// cannot be loaded ends the start with a logged error instead of failing in the middle of a
// request.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);

}  // namespace quessa_imports

namespace clientauth {
namespace {

constexpr int32_t kDelayLoadFamily = 100;
constexpr unsigned kPowerResume = 18;
constexpr unsigned kSessionLogon = 5;
constexpr char16_t kUserAgentText[] = u"TOLM Client Auth/1.05.168 (Windows)";

std::once_flag g_logOpened;

// The once flag keeps this to a single opening, however often and from whichever threads the host
// enters TOLMPluginInitialize.
void OpenLog() {
  std::call_once(g_logOpened, [] {
    NorvTolmLog_OpenW(u"TOLM", u"ClientAuthPlugin", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// The library's detach: the logger closes with the library.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Windows allocates the text, so it is copied before WTSFreeMemory releases it. A failed query
// gives an empty string, which SessionUserSid treats like a session without a user.
std::string SessionText(DWORD sessionId, WTS_INFO_CLASS infoClass) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, infoClass, &buffer,
                                   &bytes) ||
      buffer == nullptr)
    return {};
  std::u16string text = buffer;
  WTSFreeMemory(buffer);
  return NorvString::WideToUtf8(text);
}

}  // namespace

std::string SessionUserSid(DWORD sessionId) {
  std::string user = SessionText(sessionId, WTSUserName);
  std::string domain = SessionText(sessionId, WTSDomainName);
  if (user.empty() || domain.empty()) return {};
  std::u16string account = NorvString::Utf8ToWide(domain + "\\" + user);
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidBytes = sizeof(sid);
  char16_t domainName[256] = {};
  // Both sizes tell the lookup how much room it has, the SID's in bytes and the domain's in
  // characters. The domain name is not used afterwards, but the call needs a buffer for it to
  // succeed.
  DWORD domainChars = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sidBytes, domainName, &domainChars, &use))
    return {};
  Sid text(sid);
  return NorvString::WideToUtf8(text.ToString());
}

// Manual reset, because ServerComm and TokenManager share the event and one SetEvent must reach
// both; it stays set until ResetEvent. If creation fails the handle stays null, and
// PluginInitialize then refuses to start.
ClientAuthPlugin::ClientAuthPlugin() { stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// The order follows the borrowed pointers: ServerComm holds settings_.get() and stopEvent_, and
// TokenManager holds stopEvent_ too, so both objects go before the settings and the handle.
ClientAuthPlugin::~ClientAuthPlugin() {
  DestroyComponents();
  settings_.reset();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
}

bool ClientAuthPlugin::DelayLoad() {
  // The folder of the host's executable is not a place to take libraries from.
  DelayLoadSetOption(0, 0);
  DelayLoadErrorInfo error{};
  // The second binding is skipped when the first fails, so error still describes the library that
  // caused the failure when it is logged.
  if (DelayLoadLibrary(kDelayLoadFamily, quessa_imports::BexloDelayLoadInitialize, &error) != 0 ||
      SettingsImpl::BindLibrary(&error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Delay loading '%hs' failed: %d",
                       u"ClientAuthPlugin::DelayLoad", error.library, static_cast<int>(error.code));
    return false;
  }
  return true;
}

// Asks the host for this plug-in's registry path, then reads the named value below it. The result
// is empty both for a failed read and for a value that is itself empty; PluginInitialize refuses
// to start in either case.
std::u16string ClientAuthPlugin::GetPluginConfigurationString(const std::u16string& name) {
  // Zeroed, so the path is a valid empty string when the host offers no callback for it.
  char keyPath[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof(keyPath));
  Win32Registry registry;
  std::u16string value;
  int error = 0;
  if (!registry.ReadString(NorvString::AnsiToWide(keyPath), name, value, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read plugin config value '%s': %d",
                       u"ClientAuthPlugin::GetPluginConfigurationString", name.c_str(), error);
    return {};
  }
  return value;
}

bool ClientAuthPlugin::PluginInitialize() {
  static constexpr const char16_t* kFunction = u"ClientAuthPlugin::PluginInitialize";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                     u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs", 1, 5, 168, 0,
                     norv::BuildDate(), norv::BuildTime());
  if (stopEvent_ == nullptr) return false;
  // Clears a stop left over from an earlier run; otherwise the components built below would start
  // with the stop already signalled.
  ResetEvent(stopEvent_);
  if (!DelayLoad()) return false;

  // The settings handle is opened after this check, so a missing data path leaves nothing open.
  std::u16string dataPath = GetPluginConfigurationString(u"DataPath");
  if (dataPath.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read data path from configuration",
                       kFunction);
    return false;
  }
  int error = 0;
  void* handle = SettingsImpl::OpenHandle(&error, nullptr);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open Zendra handle: %s", kFunction,
                       SettingsImpl::ErrorAsString(error).c_str());
    return false;
  }
  // Both steps must come before the server starts: its callbacks use tokenManager_ without a null
  // check, and the loaded users are then present for the first request.
  CreateComponents(dataPath, handle);
  LoadActiveSessions();

  // Passing this as the context is what lets the static IpcCallback find the object again, so the
  // object must outlive the server.
  int result = quessa_imports::BexloRunServer(&server_, kClientAuthChannel, BEXLO_SERVER_HOST,
                                              &ClientAuthPlugin::IpcCallback, this, 0);
  if (result != 0) {
    // Keeps PluginUninitialize from stopping a server that never ran.
    server_ = nullptr;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to run IPC server: %d", kFunction, result);
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Initialize complete, server: %s:%u", kFunction,
                     settings_->GetServer().c_str(), static_cast<unsigned>(settings_->GetPort()));
  return true;
}

// Each component borrows raw pointers to those built before it: Credentials to the storage,
// ServerComm to the settings, TokenManager to the credentials and the server client. A new
// component therefore belongs after what it uses here and before it in the teardown.
void ClientAuthPlugin::CreateComponents(const std::u16string& dataPath, void* settingsHandle) {
  // In the order of their dependencies; the manager goes first when they are replaced.
  tokenManager_.reset();
  serverComm_.reset();
  credentials_.reset();
  storage_ = std::make_unique<Storage>(dataPath);
  nlohmann::json document = storage_->LoadCredentials();
  // A null result from the storage becomes an empty object, so a first start without stored
  // credentials works on a document that can take sections.
  if (document.is_null()) document = nlohmann::json::object();
  credentials_ = std::make_unique<Credentials>(std::move(document), storage_.get());
  settings_ = std::make_unique<SettingsImpl>(settingsHandle);
  serverComm_ = std::make_unique<ServerComm>(settings_.get(), stopEvent_,
                                             NorvHttpRequest::OpenSession(kUserAgentText));
  tokenManager_ = std::make_unique<TokenManager>(CreateEventW(nullptr, TRUE, FALSE, nullptr),
                                                 stopEvent_, credentials_.get(), serverComm_.get());
}

// Leaves settings_ in place. The destructor drops it, or the next CreateComponents replaces it, in
// both cases after the ServerComm that points to it is gone.
void ClientAuthPlugin::DestroyComponents() {
  tokenManager_.reset();
  serverComm_.reset();
  credentials_.reset();
  storage_.reset();
}

// Needs a successful PluginInitialize, since tokenManager_ is used unchecked. S-1-5-18 belongs to
// no session that LoadActiveSessions looks up by user name, hence the explicit load before the
// loop.
bool ClientAuthPlugin::PluginMain() {
  // The machine account is always loaded.
  tokenManager_->LoadUser(kMachineSid);
  tokenManager_->Run();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping", u"ClientAuthPlugin::PluginMain");
  return true;
}

// Only signals and returns. PluginMain may still be inside the manager on another thread, so the
// components are left for PluginUninitialize to destroy.
void ClientAuthPlugin::PluginStop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

void ClientAuthPlugin::PluginUninitialize() {
  // The server goes first because its callbacks work on tokenManager_. Clearing the handle makes a
  // second call skip the stop.
  if (server_ != nullptr) {
    quessa_imports::BexloStopServer(server_);
    server_ = nullptr;
  }
  DestroyComponents();
  if (stopEvent_ != nullptr) ResetEvent(stopEvent_);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Uninitialize complete",
                     u"ClientAuthPlugin::PluginUninitialize");
}

// After a resume the manager is woken so that it works out its wait anew instead of finishing one
// begun before the sleep. Other events, and a resume while no manager exists, are ignored.
void ClientAuthPlugin::PluginPowerEvent(int event, int data) {
  if (static_cast<unsigned>(event) != kPowerResume || tokenManager_ == nullptr) return;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Re-calculate wait",
                     u"ClientAuthPlugin::PluginPowerEvent");
  tokenManager_->Wake();
}

// Picks up users who log on after LoadActiveSessions has run. The event's data is the session id;
// a session whose SID cannot be found is logged with an empty SID and skipped.
void ClientAuthPlugin::PluginSessionChangeEvent(int event, int data) {
  if (static_cast<unsigned>(event) != kSessionLogon || tokenManager_ == nullptr) return;
  DWORD session = static_cast<DWORD>(data);
  std::string sid = SessionUserSid(session);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Login session 0x%lx, SID: %hs",
                     u"ClientAuthPlugin::PluginSessionChangeEvent",
                     static_cast<unsigned long>(session), sid.c_str());
  if (!sid.empty()) tokenManager_->LoadUser(sid);
}

// Collects the session ids first and looks up the users afterwards, so the list from Windows is
// freed before the slower account lookups. If the enumeration fails, the console session alone is
// tried.
void ClientAuthPlugin::LoadActiveSessions() {
  std::vector<DWORD> sessions;
  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    // From Windows Vista on, session 0 is reserved for services and has no interactive user; on
    // older systems the first user works in it, so it must be kept there.
    bool skipZero = NorvOs::IsWindowsVistaOrGreater();
    for (DWORD i = 0; i < count; ++i) {
      if (skipZero && list[i].SessionId == 0) continue;
      // A disconnected session still has its user logged on, for example after a remote desktop
      // window was closed, so its account is loaded as well.
      if (list[i].State == WTSActive || list[i].State == WTSDisconnected)
        sessions.push_back(list[i].SessionId);
    }
    WTSFreeMemory(list);
  } else if (DWORD console = WTSGetActiveConsoleSessionId(); console != 0xFFFFFFFF) {
    sessions.push_back(console);
  }
  for (DWORD session : sessions) {
    std::string sid = SessionUserSid(session);
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Session 0x%0x, SID: %hs",
                       u"ClientAuthPlugin::LoadActiveSessions", static_cast<unsigned>(session),
                       sid.c_str());
    if (!sid.empty()) tokenManager_->LoadUser(sid);
  }
}

// Runs on the messaging library's threads. A refused request still returns 0, since the refusal
// travels as a result code in the reply; 1 is for a wrong message type, unreadable data, an
// unknown request type or a response that could not be set.
int ClientAuthPlugin::IpcCallback(unsigned messageType, const void* data, size_t size,
                                  HANDLE message, void* context) {
  static constexpr const char16_t* kFunction = u"ClientAuthPlugin::IpcCallback";
  auto* plugin = static_cast<ClientAuthPlugin*>(context);
  if (messageType != kClientAuthMessagingType) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid message type: %d", kFunction,
                       static_cast<int>(messageType));
    return 1;
  }
  ClientAuthMessage request;
  if (!request.Deserialize(data, size)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to de-serialize", kFunction);
    return 1;
  }
  ClientAuthMessage reply;
  if (!plugin->HandleRequest(request, reply, message)) return 1;
  const std::vector<uint8_t>& bytes = reply.Serialize();
  if (bytes.empty() ||
      quessa_imports::BexloMessageSetResponse(message, bytes.data(), bytes.size()) != 0)
    return 1;
  return 0;
}

// The return value says whether there is a reply to send, not whether the request succeeded: a
// denied login returns true with TolmClientAuthAccessDenied in reply.value.
bool ClientAuthPlugin::HandleRequest(const ClientAuthMessage& request, ClientAuthMessage& reply,
                                     HANDLE message) {
  reply.type = static_cast<uint8_t>(ClientAuthRequestType::Response);
  std::optional<std::string> callerSid;
  // The SID is turned into text before it is given back to the library. With no SID callerSid
  // stays empty, and MakeCallerIdentity then grants rights to administrators only.
  if (PSID sid = quessa_imports::BexloMessageGetClientSID(message); sid != nullptr) {
    callerSid = NorvString::WideToUtf8(Sid(sid).ToString());
    quessa_imports::BexloMessageFreeSID(sid);
  }
  // Just the answer 1 counts as administrator, so an error code from the library grants nothing.
  CallerIdentity caller = MakeCallerIdentity(
      request.sid, callerSid, quessa_imports::BexloMessageIsClientAdmin(message) == 1);
  switch (static_cast<ClientAuthRequestType>(request.type)) {
    case ClientAuthRequestType::Login:
      HandleLogin(request, reply, caller);
      return true;
    case ClientAuthRequestType::SetUserProfileName:
      HandleSetUserProfileName(request, reply, caller);
      return true;
    case ClientAuthRequestType::GetToken:
      HandleGetToken(reply, caller);
      return true;
    case ClientAuthRequestType::GetUserInfo:
      HandleGetUserInfo(reply, caller);
      return true;
    case ClientAuthRequestType::GetUserProfileName:
      HandleGetUserProfileName(reply, caller);
      return true;
    case ClientAuthRequestType::RefreshNow:
      HandleRefreshNow(reply, caller);
      return true;
    case ClientAuthRequestType::SetPermanentToken:
      HandleSetPermanentToken(request, reply, caller);
      return true;
    default:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid request type: %u",
                         u"ClientAuthPlugin::HandleRequest", static_cast<unsigned>(request.type));
      return false;
  }
}

namespace {
void LogResult(const char16_t* function, int value) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %d", function, value);
}
}  // namespace

// Rights are checked before parameters, so a sender without write rights who leaves the password
// empty gets the access error, not the parameter error.
void ClientAuthPlugin::HandleLogin(const ClientAuthMessage& request, ClientAuthMessage& reply,
                                   const CallerIdentity& caller) {
  if (!caller.mayWrite)
    reply.value = TolmClientAuthAccessDenied;
  else if (request.uuid.empty() || request.password.empty())
    reply.value = TolmClientAuthInvalidParameters;
  else
    reply.value =
        tokenManager_->SetUserInfo(caller.target, request.uuid, request.password, request.child);
  LogResult(u"ClientAuthPlugin::HandleLogin", reply.value);
}

void ClientAuthPlugin::HandleSetUserProfileName(const ClientAuthMessage& request,
                                                ClientAuthMessage& reply,
                                                const CallerIdentity& caller) {
  reply.value = caller.mayWrite
                    ? tokenManager_->SetUserProfileName(caller.target, request.profileName)
                    : TolmClientAuthAccessDenied;
  LogResult(u"ClientAuthPlugin::HandleSetUserProfileName", reply.value);
}

// A permanent token takes precedence over an access token. The token enters the reply only on
// success, so an error reply carries just its code.
void ClientAuthPlugin::HandleGetToken(ClientAuthMessage& reply, const CallerIdentity& caller) {
  if (!caller.mayRead) {
    reply.value = TolmClientAuthAccessDenied;
  } else {
    std::string token;
    reply.value = tokenManager_->GetPermanentToken(caller.target, token);
    // Falls back only when the account has no permanent token; a different error from the first
    // lookup goes to the sender unchanged.
    if (reply.value == TolmClientAuthAccountNotFound)
      reply.value = tokenManager_->GetAccessToken(caller.target, token);
    if (reply.value == TolmClientAuthSuccess) reply.token = token;
  }
  LogResult(u"ClientAuthPlugin::HandleGetToken", reply.value);
}

void ClientAuthPlugin::HandleGetUserInfo(ClientAuthMessage& reply, const CallerIdentity& caller) {
  std::string uuid;
  bool child = false;
  reply.value = tokenManager_->GetUserInfo(caller.target, uuid, child);
  if (reply.value == TolmClientAuthSuccess) {
    reply.uuid = uuid;
    reply.child = child;
  }
  LogResult(u"ClientAuthPlugin::HandleGetUserInfo", reply.value);
}

// Follows the read right, so Network Service can fetch the profile name of another account but
// cannot set it.
void ClientAuthPlugin::HandleGetUserProfileName(ClientAuthMessage& reply,
                                                const CallerIdentity& caller) {
  if (!caller.mayRead) {
    reply.value = TolmClientAuthAccessDenied;
  } else {
    std::string name;
    reply.value = tokenManager_->GetUserProfileName(caller.target, name);
    if (reply.value == TolmClientAuthSuccess) reply.profileName = name;
  }
  LogResult(u"ClientAuthPlugin::HandleGetUserProfileName", reply.value);
}

// Refreshing goes with reading, not writing: Network Service may ask for it on another user's
// account.
void ClientAuthPlugin::HandleRefreshNow(ClientAuthMessage& reply, const CallerIdentity& caller) {
  reply.value =
      caller.mayRefresh ? tokenManager_->RefreshNow(caller.target) : TolmClientAuthAccessDenied;
  LogResult(u"ClientAuthPlugin::HandleRefreshNow", reply.value);
}

void ClientAuthPlugin::HandleSetPermanentToken(const ClientAuthMessage& request,
                                               ClientAuthMessage& reply,
                                               const CallerIdentity& caller) {
  // Writing: a token set here is served to every reader of the account, so a reader (Network
  // Service) must not be able to plant one.
  reply.value = caller.mayWrite ? tokenManager_->SetPermanentToken(caller.target, request.token)
                                : TolmClientAuthAccessDenied;
  LogResult(u"ClientAuthPlugin::HandleSetPermanentToken", reply.value);
}

}  // namespace clientauth

// The log is opened first so that messages from creating and initializing the plug-in have
// somewhere to go.
extern "C" __attribute__((visibility("default"))) int TOLMPluginInitialize(
    const char* identity, const HosterCallbacks* callbacks, PluginOperations* operations) {
  clientauth::OpenLog();
  return norv::plugin::InitializePlugin(identity, callbacks, operations,
                                        &norv::plugin::CreatePlugin<clientauth::ClientAuthPlugin>,
                                        &TOLMPluginInitialize);
}
