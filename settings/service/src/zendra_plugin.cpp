/*
 * Runs the settings store inside its plugin host. Initialisation loads the messaging and helper
 * libraries, prepares the data folder, builds the storage and the manager on top of it, and then
 * opens the IPC server. Messages enter through a static callback that finds the plugin in its
 * context and either passes a decoded request to the manager or refreshes the products' base
 * files. A write may be answered later, from another thread, through an answer object shared with
 * the manager. One stop event carries the host's stop request to the manager and its notifier.
 * Teardown goes server, manager, storage, because each uses the next.
 */
#include "zendra_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "bexlo/bexlo.h"
#include "change_notifier.h"
#include "latebound.h"
#include "norv/build_stamp.h"
#include "norv/data_folder.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/security.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "settings_manager.h"
#include "storage.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "zendra/ipc_message.h"

namespace zorvel_imports {

// These imports may be called once DelayLoadLibraries has succeeded, which is why PluginInitialize
// runs it before it starts the server or touches a message.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, const void*, size_t), BexloMessageSetResponse);
// Turns the callback's message handle into a second handle that outlives the callback; the answer
// then goes out through BexloSendDeferredResponse instead of BexloMessageSetResponse.
NORV_DELAY_IMPORT(kBexlo, HANDLE(HANDLE), BexloMessageDeferResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE, int, const void*, size_t), BexloSendDeferredResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
// The SID returned here has to be given back with BexloMessageFreeSID.
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);
NORV_DELAY_IMPORT(kBexlo, const char*(HANDLE), BexloMessageGetSenderChannel);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsSenderCallbackServer);

NORV_DELAY_LOAD_LIBRARY(kSkarn, "Skarn.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kSkarn, void(), TolmPushApi_DelayLoadInitialize);

}  // namespace zorvel_imports

namespace {

constexpr int32_t kDelayLoadFamily = 100;
// Ten seconds. PluginInitialize calls ImportSettings directly, so this is also the longest that
// the wait for the tool can hold up the start of the plugin.
constexpr DWORD kToolWaitMs = 10000;
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";
constexpr char16_t kZendraKey[] = u"SOFTWARE\\Norvane\\TOLM\\Zendra";
// The well-known SID of the local system account. The products' initial base files are stored
// under it.
constexpr char16_t kMachineHive[] = u"S-1-5-18";

// Lets the host call TOLMPluginInitialize again without opening the log a second time.
std::once_flag g_logOpened;

void OpenLog() {
  std::call_once(g_logOpened, [] {
    NorvTolmLog_OpenW(u"TOLM", u"ZendraPlugin", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// The library's detach: the logger closes with the library.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Closes a process handle on every way out of a scope, and accepts null for a process that did not
// start. Closing the handle does not end the process: a tool still running after the wait carries
// on by itself.
class OwnedProcess {
 public:
  explicit OwnedProcess(HANDLE handle) : handle_(handle) {}
  ~OwnedProcess() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  // A copy would close the same handle twice.
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A caller's SID as the hives name accounts ("S-1-5-21-...", upper case); empty for an invalid
// one. The text of the last SID a thread converted is kept: a thread usually serves one account
// request after request.
std::u16string CallerSidText(PSID sid) {
  // The last SID in binary form and its text, kept per thread so that no lock is needed. For
  // S-1-5-18 the binary form is 12 bytes: the first call finds an empty vector, 0 against 12, and
  // converts; the next call with the same SID compares 12 bytes and returns the kept text.
  thread_local std::vector<uint8_t> known;
  thread_local std::u16string knownText;
  // This comes first because GetLengthSid has a defined result for a valid SID only.
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const uint8_t*>(sid);
  const size_t length = GetLengthSid(sid);
  // The length is compared first, so that std::equal does not read past the end of the caller's
  // SID when the kept one is longer.
  if (known.size() != length || !std::equal(known.begin(), known.end(), bytes)) {
    knownText = NorvString::ToUpper(Sid(sid).ToString());
    known.assign(bytes, bytes + length);
  }
  return knownText;
}

}  // namespace

namespace zendra {

// Decides whether ImportSettings may hand a file to the tool: the file must be a regular file, and
// both it and its folder must be owned by an administrator and closed to writes by group and
// others. The folder counts as much as the file, since whoever can write to a folder can replace a
// file in it whatever the file's own mode is. On refusal the reason is stored if the caller passed
// a string; on success the string is left untouched.
bool IsTrustedImportFile(const std::u16string& windowsPath, std::string* reason) {
  // Returns false so that each check below can store its reason and leave in one statement.
  auto fail = [reason](const char* text) {
    if (reason != nullptr) *reason = text;
    return false;
  };
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(windowsPath);
  if (!posix) return fail("not a path of this machine");
  std::filesystem::path folder = posix->parent_path();
  // The folder is opened without following a link, and the file is looked at through it, so a
  // link swapped in for either after the check cannot redirect what the tool reads or deletes.
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return fail("its folder cannot be opened (or is a link)");
  struct stat folderStat {};
  struct stat fileStat {};
  bool folderOk = ::fstat(folderFd, &folderStat) == 0;
  // Looks up the bare file name relative to the open folder. With AT_SYMLINK_NOFOLLOW a link is
  // described as itself, not as its target, and so fails the regular-file check below. Both
  // results are taken before the descriptor is closed and judged afterwards, which leaves a single
  // place to close it.
  bool fileOk = ::fstatat(folderFd, posix->filename().c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(folderFd);
  if (!folderOk) return fail("its folder cannot be read");
  if (!win32::identity::IsAdministratorUid(folderStat.st_uid))
    return fail("its folder is not owned by an administrator");
  // The mask is octal 022. A folder with mode 0775 gives 0020 and is refused; 0755 gives 0 and
  // passes.
  if ((folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("its folder is writable by other accounts");
  if (!fileOk) return fail("the file cannot be read");
  if (!S_ISREG(fileStat.st_mode)) return fail("it is not a regular file");
  if (!win32::identity::IsAdministratorUid(fileStat.st_uid))
    return fail("the file is not owned by an administrator");
  if ((fileStat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("the file is writable by other accounts");
  return true;
}

}  // namespace zendra

// Manual reset and initially unset: once PluginStop sets the event it stays set for every waiter
// until PluginInitialize resets it. If creation fails the handle is null, and PluginInitialize
// then refuses to start.
ZendraPlugin::ZendraPlugin() { stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

ZendraPlugin::~ZendraPlugin() {
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  products.clear();
}

// Loads the libraries in turn and stops at the first failure, which makes PluginInitialize fail
// before it has created anything. A return of 0 from DelayLoadLibrary means success, whereas
// LoadClientAuthLibrary returns true for it.
bool ZendraPlugin::DelayLoadLibraries() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, zorvel_imports::BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(kLevelFatal, u"%s: Failed to delay load Bexlo",
                       u"ZendraPlugin::DelayLoadLibraries");
    return false;
  }
  if (DelayLoadLibrary(kDelayLoadFamily, zorvel_imports::TolmPushApi_DelayLoadInitialize, &error) !=
      0) {
    NorvTolmLog_PrintW(kLevelFatal, u"%s: Failed to delay load Push API",
                       u"ZendraPlugin::DelayLoadLibraries");
    return false;
  }
  // The manager asks this library for every document's bearer token.
  if (!zendra::SettingsManager::LoadClientAuthLibrary(kDelayLoadFamily)) {
    NorvTolmLog_PrintW(kLevelFatal, u"%s: Failed to delay load Client Auth API",
                       u"ZendraPlugin::DelayLoadLibraries");
    return false;
  }
  return true;
}

// Reads a string from the registry key that the host names for this plugin. A value that cannot be
// read is logged and comes back empty, so callers treat a missing value and an empty one alike.
std::u16string ZendraPlugin::GetPluginConfigurationString(const std::u16string& name) {
  char keyPath[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof(keyPath));
  Win32Registry registry;
  std::u16string value;
  int error = 0;
  if (!registry.ReadString(NorvString::AnsiToWide(keyPath), name, value, &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read plugin config value '%S': %d",
                       u"ZendraPlugin::GetPluginConfigurationString",
                       NorvString::WideToAnsi(name).c_str(), error);
    return {};
  }
  return value;
}

// Starts from the defaults of AccountQuota and replaces a limit only when its value can be read
// and is not 0. The limits in force are logged, whether configured or default.
zendra::AccountQuota ZendraPlugin::ReadAccountQuota() {
  zendra::AccountQuota quota;
  char keyPath[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof(keyPath));
  Win32Registry registry;
  const std::u16string key = NorvString::AnsiToWide(keyPath);
  // Absent values keep the defaults; 0 is no bound of its own (the default is kept).
  uint32_t value = 0;
  if (registry.ReadDword(key, u"MaxDocumentsPerAccount", &value) && value != 0)
    quota.documents = value;
  // The cast comes before the multiplication so that it is done in 64 bits. A value of 64 gives
  // 67108864 bytes; 4096 gives 4294967296, which would wrap to 0 in 32 bits.
  if (registry.ReadDword(key, u"MaxMegabytesPerAccount", &value) && value != 0)
    quota.bytes = static_cast<uint64_t>(value) * 1024 * 1024;
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Quota per account: %llu documents, %llu bytes",
                     u"ZendraPlugin::PluginInitialize",
                     static_cast<unsigned long long>(quota.documents),
                     static_cast<unsigned long long>(quota.bytes));
  return quota;
}

// The steps depend on each other: libraries before any messaging call, the folder before the
// storage that works in it, the storage before the manager that holds a plain pointer to it, and
// the manager before the server whose callback uses it. Returning false means that the plugin did
// not start.
bool ZendraPlugin::PluginInitialize() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Starting...", u"ZendraPlugin::PluginInitialize");
  if (stopEvent == nullptr) return false;
  if (!DelayLoadLibraries()) return false;
  // The event is manual-reset, so a stop from an earlier run would still be set and would reach
  // the new manager as a stop request.
  ResetEvent(stopEvent);

  std::u16string dataPath = GetPluginConfigurationString(u"DataPath");
  if (dataPath.empty()) return false;
  // Every account's settings are kept there: a folder another account could have made or may
  // change is never used (it is moved aside and the service makes its own), and documents written
  // before they were private become so.
  std::u16string refusal;
  // The refusal text serves both outcomes. With an error it says why the folder cannot be used and
  // the start fails; with success a non-empty text says what was wrong with the folder found
  // there, and is only a warning.
  int narrowed = 0;
  if (DWORD error = NorvDataFolder::PrepareWithFiles(
          dataPath, NorvDataFolder::kPrivate, NorvDataFolder::kPrivateFile, &refusal, &narrowed);
      error != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Refusing data folder '%s': %s (%lu)",
                       u"ZendraPlugin::PluginInitialize", dataPath.c_str(), refusal.c_str(),
                       static_cast<unsigned long>(error));
    return false;
  }
  if (!refusal.empty())
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Data folder '%s' was not the service's: %s",
                       u"ZendraPlugin::PluginInitialize", dataPath.c_str(), refusal.c_str());
  if (narrowed > 0)
    NorvTolmLog_PrintW(kLevelInfo, u"%s: %d documents made readable by the service alone",
                       u"ZendraPlugin::PluginInitialize", narrowed);
  storage = std::make_unique<zendra::Storage>(dataPath);
  manager = std::make_unique<zendra::SettingsManager>(
      storage.get(), new zendra::ChangeNotifier(stopEvent), stopEvent);
  manager->SetAccountQuota(ReadAccountQuota());

  std::u16string productList = GetPluginConfigurationString(u"Products");
  // The list is comma-separated: "a,b" gives two products. It is kept for the base file copies
  // below, for the main loop and for the late-bound update message.
  if (!productList.empty()) products = NorvString::Split(productList, u',');
  for (const std::u16string& product : products) {
    // A product without a late-bound file yields an empty path and is skipped. The copies are made
    // before the server starts, so the first request already finds them, and a document that has a
    // base file keeps it.
    std::u16string path = Latebound::GetLateboundBaseFile(product);
    if (!path.empty()) storage->CopyInitialBaseFile(product, kMachineHive, path);
  }

  // From here on HandleMessage can be called, with this object as its context, so everything it
  // uses must exist by now.
  int result = zorvel_imports::BexloRunServer(&server, zendra::kZendraServiceChannel,
                                              BEXLO_SERVER_SETTINGS_STORE,
                                              &ZendraPlugin::HandleMessage, this, 0);
  if (result != 0) {
    // Keeps PluginUninitialize from stopping a server that did not start.
    server = nullptr;
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to start IPC server",
                       u"ZendraPlugin::PluginInitialize");
    return false;
  }
  // A refused or failed import is logged but does not make the start fail. The server is already
  // running while the tool works.
  ImportSettings();
  return true;
}

// Records the tick count at which this run began. The key is volatile and so disappears at a
// restart of the machine, just as the tick count begins again from 0; the value is in milliseconds
// and wraps after about 49.7 days. A failure is logged and the service carries on.
void ZendraPlugin::WriteServerInstanceTimestamp() {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstanceKey, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create '%s': %lu",
                       u"ZendraPlugin::WriteServerInstanceTimestamp", kInstanceKey,
                       static_cast<unsigned long>(status));
    return;
  }
  DWORD now = GetTickCount();
  status = RegSetValueExW(key, u"StartTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&now),
                          sizeof(now));
  if (status != ERROR_SUCCESS)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to write 'StartTime': %lu",
                       u"ZendraPlugin::WriteServerInstanceTimestamp",
                       static_cast<unsigned long>(status));
  RegCloseKey(key);
}

// Stays in the manager's loop for the whole working life of the plugin. It needs a successful
// PluginInitialize, as the manager is used without a check.
bool ZendraPlugin::PluginMain() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Running...", u"ZendraPlugin::PluginMain");
  WriteServerInstanceTimestamp();
  manager->MainLoop(products);
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopping...", u"ZendraPlugin::PluginMain");
  return true;
}

// The server goes first because its callback uses the manager, and the manager goes before the
// storage because it was given a plain pointer to it. The null check lets this run after a start
// that failed early.
void ZendraPlugin::PluginUninitialize() {
  if (server != nullptr) {
    zorvel_imports::BexloStopServer(server);
    server = nullptr;
  }
  manager.reset();
  storage.reset();
}

// Only signals the event; the objects stay in place until PluginUninitialize.
void ZendraPlugin::PluginStop() {
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

// Acts on a single event and ignores the rest. The manager is null before initialisation and after
// teardown, when there is nothing to wake.
void ZendraPlugin::PluginPowerEvent(int event, int data) {
  // PBT_APMRESUMEAUTOMATIC: the next back-end check is recomputed at once.
  if (event == 18 && manager != nullptr) manager->Wake();
}

// The messaging library's callback. It returns 0 for a message that was handled and 1 for one to
// be refused. Type 1 is open to every client, and the administrator flag travels on to the
// manager; type 2 is turned away here unless the client is an administrator.
int ZendraPlugin::HandleMessage(unsigned messageType, const void* data, size_t length,
                                HANDLE message, void* context) {
  auto* plugin = static_cast<ZendraPlugin*>(context);
  bool admin = zorvel_imports::BexloMessageIsClientAdmin(message) != 0;
  switch (messageType) {
    case 1:
      return plugin->HandleStandardMessage(data, length, message, admin);
    case 2:
      if (!admin) {
        NorvTolmLog_PrintW(kLevelError, u"%s: Not admin, rejected",
                           u"ZendraPlugin::HandleUpdateLateboundMessage");
        return 1;
      }
      return plugin->HandleUpdateLateboundMessage();
    default:
      NorvTolmLog_PrintW(kLevelError, u"%s: Unknown message type: %d",
                         u"ZendraPlugin::HandleMessage", static_cast<int>(messageType));
      return 1;
  }
}

int ZendraPlugin::HandleUpdateLateboundMessage() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: ", u"ZendraPlugin::HandleUpdateLateboundMessage");
  for (const std::u16string& product : products) manager->UpdateSystemBaseFile(product);
  return 0;
}

namespace {

// A subscription is notified on its channel in scope 3, where only a callback server the messaging
// library named for the subscribing process reaches that process and nobody else: a channel its
// server named itself may be served under the same name by another account in another session,
// which would then get the subscriber's notifications. (An empty channel is the manager's 2.)
bool SubscriptionChannelAccepted(const zendra::IpcMessage& request,
                                 const std::string& senderChannel, HANDLE message) {
  // The tests run from cheap to costly: other message types and empty channels pass without a call
  // to the library. Comparing with 1 exactly means that any other result, an error code included,
  // counts as a refusal.
  return request.messageType != static_cast<uint8_t>(zendra::IpcMessageType::Subscribe) ||
         senderChannel.empty() || zorvel_imports::BexloMessageIsSenderCallbackServer(message) == 1;
}

// A write's answer that the thread whose journal sync made it durable sends: the thread that
// took the request goes back to its connection meanwhile.
class DeferredAnswer final : public zendra::LateResponse {
 public:
  explicit DeferredAnswer(HANDLE message) : message_(message) {}
  ~DeferredAnswer() override {
    // A deferred answer that was never sent (its way out failed): the sender sees the request
    // refused rather than wait for an answer that does not come.
    if (deferred_ != nullptr && !sent_)
      zorvel_imports::BexloSendDeferredResponse(deferred_, 1, nullptr, 0);
  }
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;
  // Must be called within the callback, while the message handle is still valid. False means that
  // the message was not deferred, and the answer then goes out in the ordinary way.
  bool Defer() override {
    deferred_ = zorvel_imports::BexloMessageDeferResponse(message_);
    return deferred_ != nullptr;
  }
  void Send(const zendra::IpcMessage& response) override {
    // The serialised bytes are reached through a pointer obtained from this copy, so it stays in
    // scope until they have been handed over.
    zendra::IpcMessage answer(response);
    size_t size = 0;
    const uint8_t* bytes = answer.Serialize(&size);
    // Set before either way of sending, so that the destructor does not add a second answer, even
    // when serialisation failed and a refusal goes out here.
    sent_ = true;
    // As a callback that returns 1: the sender sees the request refused.
    if (bytes == nullptr)
      zorvel_imports::BexloSendDeferredResponse(deferred_, 1, nullptr, 0);
    else
      zorvel_imports::BexloSendDeferredResponse(deferred_, 0, bytes, size);
  }
  // Stays true after Send, because the handle is not cleared. The callback can therefore tell that
  // the answer is taken care of even if another thread has already sent it.
  bool deferred() const { return deferred_ != nullptr; }

 private:
  const HANDLE message_;  // valid only in the callback (Defer)
  HANDLE deferred_ = nullptr;
  bool sent_ = false;  // Send ran (it is called once, from one thread)
};

}  // namespace

// Decodes a request, finds out who sent it, lets the manager fill in the response and sends that
// back, unless the manager deferred the answer. A request that cannot be decoded is refused before
// the caller is looked up.
int ZendraPlugin::HandleStandardMessage(const void* data, size_t length, HANDLE message,
                                        bool admin) {
  zendra::IpcMessage request;
  if (!request.Deserialize(data, length)) return 1;

  std::u16string callerSid;
  if (PSID sid = zorvel_imports::BexloMessageGetClientSID(message); sid != nullptr) {
    // CallerSidText returns a text of its own, so the library's SID can be freed straight away.
    // Without a SID, or with an invalid one, the text stays empty and the manager receives it like
    // that.
    callerSid = CallerSidText(sid);
    zorvel_imports::BexloMessageFreeSID(sid);
  }
  const char* channel = zorvel_imports::BexloMessageGetSenderChannel(message);
  std::string senderChannel = channel != nullptr ? channel : "";

  zendra::IpcMessage response;
  // A write answers once it is on disk: its answer may leave from another thread.
  std::shared_ptr<DeferredAnswer> later;
  // Created for the two kinds of write; for every other request the manager gets a null pointer.
  // Ownership is shared because the thread that sends the answer may still need the object after
  // this method has returned.
  if (request.messageType == static_cast<uint8_t>(zendra::IpcMessageType::SetValue) ||
      request.messageType == static_cast<uint8_t>(zendra::IpcMessageType::DeleteValue))
    later = std::make_shared<DeferredAnswer>(message);
  if (!SubscriptionChannelAccepted(request, senderChannel, message)) {
    response.messageType = static_cast<uint8_t>(zendra::IpcMessageType::Response);
    // A rejected subscription still gets a proper response with a result code and a return of 0,
    // unlike the refusals that return 1 without one.
    response.result = zendra::TolmZendraAccessDenied;
  } else if (!manager->HandleRequest(request, response, callerSid, admin, senderChannel, later)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Request handling failed",
                       u"ZendraPlugin::HandleStandardMessage");
    return 1;
  }
  // The answer now belongs to the deferred handle, so no response may be set on the message as
  // well. A write that was not deferred falls through and is answered here like a read.
  if (later != nullptr && later->deferred()) return 0;  // answered (or to be) through it
  size_t size = 0;
  const uint8_t* bytes = response.Serialize(&size);
  if (bytes == nullptr || zorvel_imports::BexloMessageSetResponse(message, bytes, size) != 0)
    return 1;
  return 0;
}

// Starts the configured tool on the configured import file and waits for it for a limited time. It
// gives up when the tool's path cannot be read, no import file is configured, or the file does not
// pass the check.
void ZendraPlugin::ImportSettings() {
  Win32Registry registry;
  std::u16string toolPath;
  int error = 0;
  if (!registry.ReadString(std::u16string(kZendraKey), std::u16string(u"ToolPath"), toolPath,
                           &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read Zendra update handler path: %d",
                       u"ZendraPlugin::ImportSettings", error);
    return;
  }
  std::u16string importPath = GetPluginConfigurationString(u"ImportPath");
  if (importPath.empty()) return;
  // The tool reads the file with the service's rights and deletes it afterwards: a file that
  // another account could have planted or swapped is left alone.
  std::u16string unquoted = importPath;
  // Removes one pair of surrounding quotes for the file check. A quoted C:\a.json has 11
  // characters, and the 9 from position 1 are the path. The size test keeps a lone quote, which is
  // both first and last character, from being taken for a pair.
  if (unquoted.size() > 1 && unquoted.front() == u'"' && unquoted.back() == u'"')
    unquoted = unquoted.substr(1, unquoted.size() - 2);
  std::string reason;
  if (!zendra::IsTrustedImportFile(unquoted, &reason)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Import file '%s' refused: %hs",
                       u"ZendraPlugin::ImportSettings", unquoted.c_str(), reason.c_str());
    return;
  }
  std::u16string arguments = u"--import " + NorvString::Quote(importPath) + u" --remove";
  OwnedProcess tool(
      NorvProcess::Start(toolPath.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr, nullptr));
  if (tool.get() == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to run '%s': %lu", u"ZendraPlugin::ImportSettings",
                       toolPath.c_str(), static_cast<unsigned long>(GetLastError()));
    return;
  }
  // Running out of time is not a failure: the tool is left to finish by itself and only the handle
  // is closed.
  if (WaitForSingleObject(tool.get(), kToolWaitMs) == WAIT_OBJECT_0)
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Zendra tool finished", u"ZendraPlugin::ImportSettings");
  else
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Zendra tool is detaching",
                       u"ZendraPlugin::ImportSettings");
}

// The entry point the host calls, exported under its plain C name. The log is opened first so that
// the rest can write to it; InitializePlugin then receives the factory for ZendraPlugin, and its
// result, 0 for success, is returned unchanged.
extern "C" __attribute__((visibility("default"))) int TOLMPluginInitialize(
    const char* identity, const HosterCallbacks* callbacks, PluginOperations* operations) {
  OpenLog();
  int result = norv::plugin::InitializePlugin(identity, callbacks, operations,
                                              &norv::plugin::CreatePlugin<ZendraPlugin>,
                                              &TOLMPluginInitialize);
  // The second number is padded to two digits, so the version reads 1.06.175.0.
  if (result == 0)
    NorvTolmLog_PrintW(kLevelInfo, u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs", 1,
                       6, 175, 0, norv::BuildDate(), norv::BuildTime());
  return result;
}
