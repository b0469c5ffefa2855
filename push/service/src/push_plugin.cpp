/*
 * Ties the service together: start-up builds the settings, the verification key, the push client
 * and the IPC server in that order, since each later step uses an earlier one. Requests then
 * arrive on the messaging library's threads, pass from OnChannelMessage through OnIpcMessage to
 * OnRegister or OnUnregister, and reach the client after an access check. PluginMain runs the
 * client with the stop event, which PluginStop signals. Shutdown goes the other way, server first,
 * because its callbacks use the client without a null check.
 */
#include "push_plugin.h"

#include <mutex>

#include "imports.h"
#include "norv/build_stamp.h"
#include "norv/file_reader.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "push/push_channel.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace {

constexpr int32_t kDelayLoadFamily = 100;
// 10 * 1024 * 1024 bytes, the limit handed to the reader when the key file is loaded.
constexpr size_t kMaxKeyFileSize = 10485760;

// Keeps the log from being opened again when more than one plug-in object is constructed in the
// process.
std::once_flag g_logOpened;

void OpenLog() {
  std::call_once(g_logOpened, [] {
    NorvTolmLog_OpenW(u"TOLM", u"PushPlugin", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// Runs when the module is unloaded or the process exits, not when a PushPlugin object is
// destroyed.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

}  // namespace

// The event is manual-reset and starts unsignalled: once set it stays set for every waiter until
// PluginUninitialize resets it. A failed creation leaves null, which PluginInitialize reports, as
// a constructor cannot return false.
PushPlugin::PushPlugin()
    : stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      configuration(std::make_unique<ravelle::Settings>()) {
  OpenLog();
}

PushPlugin::~PushPlugin() {
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  // The client was built from *configuration and the raw publicKey pointer, so it has to go before
  // both of them.
  client.reset();
  configuration.reset();
  publicKey.reset();
}

bool PushPlugin::PluginInitialize() {
  NorvTolmLog_PrintW(kLevelInfo, u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs", 2, 1,
                     190, 0, norv::BuildDate(), norv::BuildTime());
  if (stopEvent == nullptr) return false;
  // Must precede the settings, whose Initialize already calls into one of these libraries.
  if (!DelayLoadLibraries()) return false;
  if (!configuration->Initialize(GetConfigurationPath())) return false;
  // Needs configuration->Initialize to have run, because the registry path under which
  // "KeyFilePath" is looked up is stored there.
  if (!InitializePublicKey()) return false;
  uint32_t pollTimeout = ravelle::kDefaultPollTimeout;
#if defined(RAVELLE_TEST_HOOKS) && RAVELLE_TEST_HOOKS
  // Waits that tests shorten, read only by a build with the tests: the product's configuration
  // cannot change them.
  ravelle::SetBackoffBaseMsForTesting(GetConfigurationDword(u"BackoffBaseMsForTesting", 0));
  pollTimeout = GetConfigurationDword(u"PollTimeoutForTesting", ravelle::kDefaultPollTimeout);
#endif
  client = std::make_unique<ravelle::PushClient>(*configuration, publicKey.get(), pollTimeout);
  // Started last: a request may arrive as soon as the server runs, and its handler dereferences
  // `client`. `this` comes back as the callback's context, so the object must outlive the server.
  int result = ravelle_imports::BexloRunServer(&server, push::kPushServiceChannel,
                                               push::kPushServiceServerFlags,
                                               &PushPlugin::OnChannelMessage, this, 0);
  // Clearing the handle keeps PluginUninitialize from stopping a server that never started.
  if (result != 0) {
    server = nullptr;
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to start IPC server: %d",
                       u"PushPlugin::PluginInitialize", result);
    return false;
  }
  return true;
}

bool PushPlugin::PluginMain() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Running", u"PushPlugin::PluginMain");
  client->Run(stopEvent);
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopping", u"PushPlugin::PluginMain");
  return true;
}

void PushPlugin::PluginStop() {
  if (stopEvent != nullptr) SetEvent(stopEvent);
}

// Leaves the object ready for another PluginInitialize: the Settings object is kept and only its
// store handle is closed, while the client and the key are built anew.
void PushPlugin::PluginUninitialize() {
  if (server != nullptr) {
    ravelle_imports::BexloStopServer(server);
    server = nullptr;
  }
  client.reset();
  publicKey.reset();
  configuration->CloseHandle();
  // A manual-reset event left signalled would still tell the client to stop when PluginMain runs
  // again.
  if (stopEvent != nullptr) ResetEvent(stopEvent);
}

bool PushPlugin::DelayLoadLibraries() {
  struct Library {
    const char16_t* name;
    void (*init)();
  } libraries[] = {
      {u"Bexlo.dll", ravelle_imports::BexloDelayLoadInitialize},
      {u"Keltra_32.dll", ravelle_imports::TolmZendra_DelayLoadInitialize},
      {u"Quillet_32.dll", ravelle_imports::TolmClientAuth_DelayLoadInitialize},
  };
  // Stops at the first library that fails; those loaded before it are not unloaded here.
  for (const Library& library : libraries) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kDelayLoadFamily, library.init, &error) != 0) {
      NorvTolmLog_PrintW(
          kLevelError, u"%s: Failed to delay load '%S': %d", u"PushPlugin::DelayLoadLibraries",
          NorvString::WideToAnsi(library.name).c_str(), static_cast<int>(error.code));
      return false;
    }
  }
  return true;
}

// The buffer starts zeroed, so a host without the callback yields an empty path. The last byte is
// cleared again afterwards, so the conversion to std::string ends inside the buffer whatever the
// callback wrote.
std::string PushPlugin::GetConfigurationPath() {
  char path[260] = {0};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), path, sizeof(path));
  path[sizeof(path) - 1] = '\0';
  return path;
}

// A stored 0 counts the same as a missing value, so 0 cannot be configured except as the fallback
// itself.
uint32_t PushPlugin::GetConfigurationDword(const std::u16string& name, uint32_t fallback) {
  Win32Registry registry;
  uint32_t value = 0;
  if (!registry.ReadDword(NorvString::AnsiToWide(GetConfigurationPath()), name, &value) ||
      value == 0)
    return fallback;
  return value;
}

bool PushPlugin::InitializePublicKey() {
  std::u16string path = configuration->GetConfigStringValue();
  NorvFileReader reader;
  if (!reader.ReadFile(path, kMaxKeyFileSize)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to load key from '%s', error: %lu",
                       u"PushPlugin::InitializePublicKey", path.c_str(),
                       static_cast<unsigned long>(reader.GetLastError()));
    return false;
  }
  size_t size = 0;
  const char* data = reader.GetData(size);
  publicKey = std::make_unique<ravelle::PublicKey>();
  // The key object is already in `publicKey` when its data is refused; the false result is what
  // makes PluginInitialize stop.
  return publicKey->SetKeyData(data, size);
}

int PushPlugin::OnChannelMessage(unsigned type, const void* payload, size_t length, HANDLE message,
                                 void* context) {
  auto* plugin = static_cast<PushPlugin*>(context);
  // The caller is the messaging library, so a std::exception from decoding or from a handler is
  // turned into a result code instead of unwinding through its frames.
  try {
    return plugin->OnIpcMessage(type, push::DecodePushText(payload, length), message);
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"PushPlugin::OnChannelMessage", error.what());
    return static_cast<int>(push::PushServiceCode::Failed);
  }
}

int PushPlugin::OnIpcMessage(unsigned type, const std::u16string& text, HANDLE message) {
  switch (static_cast<push::PushMessageType>(type)) {
    case push::PushMessageType::Register:
      return OnRegister(text, message);
    case push::PushMessageType::Unregister:
      return OnUnregister(text, message);
    default:
      return static_cast<int>(push::PushServiceCode::Failed);
  }
}

int PushPlugin::OnRegister(const std::u16string& sid, HANDLE message) {
  // The channel name comes from the message's sender, not from its text, so the text carries
  // nothing but the account's SID.
  std::string channel = ravelle_imports::BexloMessageGetSenderChannel(message);
  if (channel.empty()) return static_cast<int>(push::PushServiceCode::NoSenderChannel);
  if (!CheckAccess(sid, message)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Rejected request for SID '%s' - no access",
                       u"PushPlugin::OnRegister", sid.c_str());
    return static_cast<int>(push::PushServiceCode::AccessDenied);
  }
  return client->Register(sid, channel) ? static_cast<int>(push::PushServiceCode::Done)
                                        : static_cast<int>(push::PushServiceCode::Failed);
}

int PushPlugin::OnUnregister(const std::u16string& sid, HANDLE message) {
  std::string channel = ravelle_imports::BexloMessageGetSenderChannel(message);
  if (channel.empty()) return static_cast<int>(push::PushServiceCode::NoSenderChannel);
  if (!CheckAccess(sid, message)) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Rejected request for SID '%s' - no access",
                       u"PushPlugin::OnUnregister", sid.c_str());
    return static_cast<int>(push::PushServiceCode::AccessDenied);
  }
  // A false from the client is reported as NotRegistered here, whereas OnRegister reports it as
  // Failed.
  return client->Unregister(sid, channel) ? static_cast<int>(push::PushServiceCode::Done)
                                          : static_cast<int>(push::PushServiceCode::NotRegistered);
}

bool PushPlugin::CheckAccess(const std::u16string& sid, HANDLE message) {
  // Comes before the administrator check, so an empty SID is refused for administrators too.
  if (sid.empty()) return false;
  if (ravelle_imports::BexloMessageIsClientAdmin(message) == 1) return true;
  PSID sender = ravelle_imports::BexloMessageGetClientSID(message);
  if (sender == nullptr) return false;
  // An exact comparison of the text form: the same SID written in another letter case does not
  // match. The result is kept in a local because the sender's SID has to be freed before
  // returning.
  bool same = win32::security::SidToString(sender) == sid;
  ravelle_imports::BexloMessageFreeSID(sender);
  return same;
}

NORV_HOSTER_PLUGIN_ENTRY(PushPlugin)
