/*
 * Carries one plug-in host from its instance check to its exit and answers control requests in
 * between. Run claims a named mutex, reads the settings, hands the configured plug-ins to the
 * process-wide PluginManager, opens the messaging channel and stays in the manager until the
 * plug-ins have stopped. Requests enter through IpcCallback, which holds hostMutex_ while one
 * handler turns the manager's result into an answer code. A stop runs on threads of its own: one
 * calls StopAll, another waits for stoppedEvent_, which Run sets last, and ends the process when
 * the hang time-out passes first. Plug-ins reach the same manager through plain function pointers.
 */
#include "hoster.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bexlo_imports.h"
#include "control_channel.h"
#include "crash_handling.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/registry.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin.h"
#include "plugin_direct.h"
#include "plugin_manager.h"
#include "restart_atom.h"
#include "thread_entry.h"
#include "win32/identity.h"
#include "win32/sddl.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/thread_annotations.h"

namespace garrow {
namespace {

// Null until SetForkedPluginFactory stores a factory. Hoster::AddPlugin reads it only when
// forking_ is set, and refuses the plug-in while it is null.
std::atomic<ForkedPluginFactory> gForkedPluginFactory{nullptr};
// The manager the host callbacks reach; the process has one.
IPluginManager* CallbackManager() { return &PluginManager::GetInstance(); }

// Copying the characters one by one into the wide string is correct only because a decimal number
// consists of ASCII digits and a minus sign. The result goes into registry paths, mutex names and
// file names, so its form must stay stable.
std::u16string Decimal(int64_t value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// The identity from the plug-in's narrow text; empty when null, empty or not convertible.
std::u16string WideIdentity(const char* identity) {
  if (identity == nullptr || *identity == '\0') return {};
  return NorvString::AnsiToWide(identity);
}

// Any non-zero value of running counts as running. A plug-in without a usable identity is ignored,
// since the manager finds plug-ins by that text.
void ReportPluginStatusCallback(const char* identity, int running) {
  try {
    std::u16string wide = WideIdentity(identity);
    if (wide.empty()) return;
    CallbackManager()->UpdatePluginStatus(wide, running != 0);
  } catch (...) {
    // Nothing but result codes goes back to the caller.
    return;
  }
}

// Answers 1 for the running state alone: a plug-in that is starting, stopped or not hosted gives
// 0, as does an unusable identity.
int IsPluginStartedCallback(const char* identity) {
  try {
    std::u16string wide = WideIdentity(identity);
    if (wide.empty()) return 0;
    return CallbackManager()->GetPluginStatus(wide) == HostedStatus::kRunning ? 1 : 0;
  } catch (...) {
    // Nothing but result codes goes back to the caller.
    return 0;
  }
}

// Copies the path whole or not at all. The buffer becomes an empty string before anything can
// fail, so the caller finds either the full path or "" there, never a cut one.
void GetPluginConfigurationPathCallback(const char* identity, char* buffer, int bufferSize) {
  try {
    if (buffer == nullptr || bufferSize <= 0) return;
    buffer[0] = '\0';
    std::u16string wide = WideIdentity(identity);
    if (wide.empty()) return;
    std::string path = NorvString::WideToAnsi(CallbackManager()->GetPluginConfigurationPath(wide));
    // The terminating zero needs room as well: a path of 10 characters fits a buffer of 11, while
    // one of 10 is refused and stays empty.
    if (path.empty() || static_cast<size_t>(bufferSize) <= path.size()) return;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
  } catch (...) {
    // Nothing but result codes goes back to the caller.
    return;
  }
}

int IsShuttingDownCallback() {
  try {
    return CallbackManager()->IsShuttingDown() ? 1 : 0;
  } catch (...) {
    return 0;  // nothing but result codes goes back to the plug-in
  }
}

// Takes the effective user, not the real one. Run logs this SID, and the instance mutex grants
// access to it.
std::u16string ProcessUserSid() { return win32::identity::SidStringForUid(geteuid()); }

// Falls back to session 0 when the system cannot name the session.
uint32_t OwnSessionId() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  return session;
}

}  // namespace

void SetForkedPluginFactory(ForkedPluginFactory factory) { gForkedPluginFactory = factory; }

// ---- HosterSettings ------------------------------------------------------------------------

HosterSettings::HosterSettings(int32_t familyId)
    : settingsKey_(u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\" + Decimal(familyId)),
      restartKey_(settingsKey_ + u"\\Restarts") {}

// Reads the registry anew on each call, so a changed setting counts from the next read. A missing
// value is the normal case and gives the default silently; any other error gives the default too,
// but leaves a warning in the log.
uint32_t HosterSettings::GetDWORDValue(const std::u16string& keyPath, const std::u16string& name,
                                       uint32_t defaultValue) const {
  Win32Registry registry;
  uint32_t value = 0;
  int error = RegistryErrorSuccess;
  if (registry.ReadDword(keyPath, name, &value, &error)) return value;
  if (error != RegistryErrorNotFound) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to read setting '%s:%s': %d",
                       u"HosterSettings::GetDWORDValue", keyPath.c_str(), name.c_str(), error);
  }
  return defaultValue;
}

// Stores the value as Count_<hosterId> below the Restarts key, so hosts of one family share the
// key without overwriting each other: host 3 writes Count_3.
bool HosterSettings::SetDWORDValue(uint32_t hosterId, uint32_t value) const {
  Win32Registry registry;
  std::u16string name = u"Count_" + Decimal(hosterId);
  int error = RegistryErrorSuccess;
  bool written = registry.WriteDword(restartKey_, name, value, &error);
  // Only "not found" leads to creating the key and a second try; another error would not go away
  // by that. The result of CreateKey needs no check, because the second write fails if the key is
  // still absent.
  if (!written && error == RegistryErrorNotFound) {
    registry.CreateKey(restartKey_);
    written = registry.WriteDword(restartKey_, name, value, &error);
  }
  if (!written) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write setting '%s:%s': %d",
                       u"HosterSettings::SetDWORDValue", restartKey_.c_str(), name.c_str(), error);
    return false;
  }
  return true;
}

// Exactly 1 switches this on, unlike UnloadOnStop or LargeCrashDumps, where any non-zero value
// does.
bool HosterSettings::IsExitOnStart() const {
  return GetDWORDValue(settingsKey_, u"ExitOnStart", 0) == 1;
}

// ---- Hoster ----------------------------------------------------------------------------------

Hoster::Hoster(CmdLineParser& options)
    : callbacks_(new HosterCallbacks{norv::plugin_contract::kHosterCallbacksSize,
                                     &ReportPluginStatusCallback, &IsPluginStartedCallback,
                                     &GetPluginConfigurationPathCallback, &IsShuttingDownCallback}),
      familyId_(static_cast<int32_t>(options.GetInt(u"pointappfamily", 100))),
      hosterId_(options.GetInt(u"hosterid", 0)),
      sessionId_(OwnSessionId()),
      manager_(PluginManager::GetInstance()),
      stoppedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  settings_ = std::make_unique<HosterSettings>(familyId_);
}

// The stop thread must be joined here, because destroying a std::thread that is still joinable
// ends the process through std::terminate. The join can return only when StopThread has seen
// stoppedEvent_ set, which Run does on the way out.
Hoster::~Hoster() {
  StopIPCService();
  if (stopThread_.joinable()) stopThread_.join();
}

// The garrow:: qualifier is needed: without it the name would resolve to this member, which hides
// the free function of the same name.
std::u16string Hoster::MakePluginIdentity(const std::u16string& name) const {
  return garrow::MakePluginIdentity(familyId_, name);
}

// The order of steps matters: nothing is configured or loaded before the instance mutex is won,
// and the plug-ins are added before the channel opens. Returns 0 after a normal run or an
// ExitOnStart exit, and 1 on a failure; beside a running copy ResultBesideAnotherInstance decides.
int Hoster::Run() {
  if (IsAnotherInstanceRunning()) {
    if (instanceError_ == ERROR_ACCESS_DENIED) {
      // Someone else holds a mutex of our name that we may not open: that is an attack on the
      // host or a misconfiguration, not a second copy of this host.
      NorvTolmLog_PrintW(
          NORV_TOLM_LOG_FATAL,
          u"%s: Instance mutex is held by another account, access denied [#%lu / 0x%x]",
          u"Hoster::Run", hosterId_, sessionId_);
      // The log of a host started by hand may be out of this account's reach: the person who
      // started it is told too.
      std::fprintf(stderr,
                   "Garrow: host %lu of family %d cannot run in session %lu: its instance guard "
                   "is another account's or this account may not create it%s\n",
                   static_cast<unsigned long>(hosterId_), static_cast<int>(familyId_),
                   static_cast<unsigned long>(sessionId_),
                   sessionId_ == 0 ? " (session 0 is the services'; a per-user host runs in its "
                                     "user's session: as root, `wts logon USER`, then "
                                     "TOLM_SESSION_ID=<that session> Garrow -app)"
                                   : "");
      return 1;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Another instance is already running [#%lu / 0x%x]", u"Hoster::Run",
                       hosterId_, sessionId_);
    std::fprintf(stderr,
                 "Garrow: host %lu of family %d runs already in session %lu; this one ends\n",
                 static_cast<unsigned long>(hosterId_), static_cast<int>(familyId_),
                 static_cast<unsigned long>(sessionId_));
    return ResultBesideAnotherInstance();
  }
  if (settings_->IsExitOnStart()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Exiting because detected ExitOnStart option",
                       u"Hoster::Run");
    // No plug-in was loaded, so the host counts as stopped already and a caller of WaitForStop is
    // released at once.
    SetEvent(stoppedEvent_.get());
    return 0;
  }
  std::u16string sid = ProcessUserSid();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Running [#%lu / 0x%x] (%s)", u"Hoster::Run",
                     hosterId_, sessionId_, sid.c_str());
  // The event is manual-reset and stays set until it is cleared. A signal left standing would let
  // WaitForStop report a stop while the plug-ins are still running.
  ResetEvent(stoppedEvent_.get());
  // Must precede LoadPlugins: AddPlugin picks the forked or the direct plug-in class by forking_,
  // which is decided here, and the manager gets its family, host and session here too.
  Configure();
  if (!LoadPlugins()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load plugins", u"Hoster::Run");
    std::fprintf(
        stderr, "Garrow: host %lu of family %d could not load its plug-ins (its log: Hoster.log)\n",
        static_cast<unsigned long>(hosterId_), static_cast<int>(familyId_));
    SetEvent(stoppedEvent_.get());
    return 1;
  }
  int result = 0;
  // The channel opens before the plug-ins run, because RunPlugins does not return until they have
  // stopped, and the stop request itself may come over this channel.
  if (StartIPCService()) {
    RunPlugins();
    StopIPCService();
  } else {
    // Without its channel the host cannot be controlled; the failure is reported, so that whoever
    // started the host sees it.
    std::fprintf(stderr,
                 "Garrow: host %lu of family %d cannot serve its channel '%s' in session %lu (the "
                 "messaging library is not mapped, or the name is not this account's%s)\n",
                 static_cast<unsigned long>(hosterId_), static_cast<int>(familyId_),
                 GetIPCChannelName().c_str(), static_cast<unsigned long>(sessionId_),
                 sessionId_ == 0 ? ": session 0 is the services'; an account's host runs in its "
                                   "session, as root `wts logon USER`, then TOLM_SESSION_ID=<that "
                                   "session> Garrow -app"
                                 : "");
    result = 1;
  }
  // Set only after the channel has closed, so the watch in StopThread covers a hang in
  // StopIPCService as well as one in a plug-in.
  SetEvent(stoppedEvent_.get());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Exit [#%lu / 0x%x] (%s)", u"Hoster::Run", hosterId_,
                     sessionId_, sid.c_str());
  return result;
}

void Hoster::Configure() {
  // Asked once, and the one answer serves all three decisions below: skipping start delays,
  // forking, and installing the crash hooks.
  bool startedBefore = WasStartedBefore();
  Win32Registry registry;
  bool skipDelays =
      registry.SubKeyExists(settings_->settingsKey(), u"JustInstalled") || startedBefore;
  bool unloadOnStop = settings_->GetDWORDValue(settings_->settingsKey(), u"UnloadOnStop", 0) != 0;
  manager_.Configure(IsForked(), familyId_, hosterId_, sessionId_, skipDelays, unloadOnStop);
  crash::DisableCriticalErrorDialogs();
  // A forked host stops here: it neither decides about forking again nor installs crash hooks. The
  // manager set-up and the disabled error dialogs above apply to it as well.
  if (IsForked()) return;
  uint32_t restarts = GetRestartCount();
  uint32_t mode = settings_->GetDWORDValue(settings_->settingsKey(), u"ForkControl", 0);
  // ForkControl 1 forces forking and 2 rules it out. With any other value, 0 for a missing setting
  // included, forking needs both the restart limit reached and an earlier start.
  forking_ = mode == 1 || (mode != 2 && restarts >= kRestartLimit && startedBefore);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Restarts: %lu / %lu%s", u"Hoster::Configure",
                     restarts, kRestartLimit, forking_ ? u" - FORKING" : u"");
  // Crash hooks are left out when forking is forced, or when restarts are counted after an earlier
  // start. With a count of 0, ForkControl 0 or 2 installs them and 1 does not.
  if (!(mode == 1 || (restarts != 0 && startedBefore))) InitializeCrashDumping();
}

// Gives up quietly when no base folder is found; the host then runs without dump files, since its
// caller gets no result.
void Hoster::InitializeCrashDumping() {
  if (settings_->GetDWORDValue(settings_->settingsKey(), u"DisableCrashHandling", 0) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Crash handling disabled",
                       u"Hoster::InitializeCrashDumping");
    return;
  }
  std::u16string base = NorvPath::GetSpecialFolder(IsAdmin() ? 0 : 9);
  if (base.empty()) return;
  // Family 100 and host 0 give Garrow32_100_0.dmp. The name holds neither session nor time, so
  // repeated crashes of one host lead to the same file name.
  std::u16string fileName = u"Garrow32_" + Decimal(familyId_) + u"_" + Decimal(hosterId_) + u".dmp";
  bool large = settings_->GetDWORDValue(settings_->settingsKey(), u"LargeCrashDumps", 0) != 0;
  crash::RegisterCrashHooks(NorvPath::Combine(base, u"Norvane\\CrashDumps"), fileName, large,
                            IsAdmin());
}

bool Hoster::LoadPlugins() {
  std::vector<PluginConfig> configs = PluginConfig::LoadAllForHoster(familyId_, hosterId_);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Found %Iu plugins (familyId=%d) [#%lu / 0x%x]",
                     u"Hoster::LoadPlugins", configs.size(), familyId_, hosterId_, sessionId_);
  // The result of each AddPlugin is not looked at: a refused plug-in has its reason in the log and
  // must not keep the remaining ones from being loaded.
  for (const PluginConfig& config : configs) AddPlugin(config);
  return true;
}

// Shared by the first load and by the start and restart handlers, which come here when the manager
// does not know a plug-in that is configured for this host. A path that is not absolute is refused
// first, because the loader's search order would otherwise choose which file is loaded.
bool Hoster::AddPlugin(const PluginConfig& config) {
  if (!config.HasAbsoluteLibraryPath()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Refused: DLL '%s' is not a full path",
                       u"Hoster::AddPlugin", config.identity.c_str(), config.dllName.c_str());
    return false;
  }
  std::shared_ptr<IPlugin> plugin;
  if (forking_) {
    // Loaded once into a local, so that the null check and the call below see the same pointer
    // even if another thread sets a new factory in between.
    ForkedPluginFactory factory = gForkedPluginFactory.load();
    if (factory == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Forked plugins are not available",
                         u"Hoster::AddPlugin", config.identity.c_str());
      return false;
    }
    plugin = factory(&manager_, callbacks_.get(), config, sessionId_);
  } else {
    plugin = std::make_shared<PluginDirect>(&manager_, callbacks_.get(), config);
  }
  // Only kDone counts as success, so a plug-in the manager reports as kAlready gives false here.
  // The callback table is passed as a raw pointer that callbacks_ owns, so it must outlive the
  // plug-ins.
  return plugin && manager_.AddPlugin(plugin) == ManagerResult::kDone;
}

// Family 100, host 2 and session 1 give Local\NORV_HOSTER_INSTANCE_100_2_1, so the same host may
// run once in each session. On success the handle stays in instanceMutex_, which keeps the name
// taken for later copies.
bool Hoster::IsAnotherInstanceRunning() {
  std::u16string name = u"Local\\NORV_HOSTER_INSTANCE_" + Decimal(familyId_) + u"_" +
                        Decimal(hosterId_) + u"_" + Decimal(sessionId_);
  if (name.size() >= 1024) return false;
  // Only the host's own account may open the mutex, so that no other account can make the host
  // believe that it runs already.
  std::u16string sddl = u"D:P(A;;GA;;;" + ProcessUserSid() + u")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr))
    attributes.lpSecurityDescriptor = descriptor;
  // A host that has just died can leave its mutex held for a moment by a program it was starting:
  // between that child's fork and its exec the child holds copies of the host's descriptors, and
  // with them the mutex. A mutex found held is looked at again for a few seconds before this host
  // takes it for another instance's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    // The mutex is created without being acquired: the guard is the existence of the name, not
    // ownership of the mutex.
    HANDLE created = CreateMutexW(&attributes, FALSE, name.c_str());
    // CreateMutexW returns a valid handle even when the mutex existed before, so only the last
    // error tells the cases apart. It must be read before any other call, the Reset below
    // included, can change it.
    instanceError_ = GetLastError();
    instanceMutex_.Reset(created);
    // Only "already exists" is worth another look. A new mutex or a denied access ends the loop on
    // the first pass.
    if (instanceError_ != ERROR_ALREADY_EXISTS || std::chrono::steady_clock::now() >= deadline)
      break;
    // The handle must be closed before the wait. Kept open, it would itself keep the named mutex
    // alive, and the next pass would find it even after the other holder had gone.
    instanceMutex_.Reset();
    Sleep(50);
  }
  // Freed only after the loop, because attributes points to the descriptor and each pass hands it
  // to CreateMutexW again.
  if (descriptor != nullptr) LocalFree(descriptor);
  // Both errors give true, and Run tells them apart through instanceError_: access denied is
  // reported as a foreign guard, the other as a second copy.
  return instanceError_ == ERROR_ALREADY_EXISTS || instanceError_ == ERROR_ACCESS_DENIED;
}

void Hoster::RunPlugins() {
  manager_.Run();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Plugins stopped [#%lu / 0x%x%s]",
                     u"Hoster::RunPlugins", hosterId_, sessionId_, IsForked() ? u" (forked)" : u"");
}

bool Hoster::LoadIPC() {
  DelayLoadErrorInfo error{};
  int code = bexlo::LoadMessagingLibrary(familyId_, &error);
  if (code != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to delay load '%S': %d",
                       u"Hoster::LoadIPC", error.library, code);
    return false;
  }
  return true;
}

std::string Hoster::GetIPCChannelName() {
  return GetHosterChannelName(familyId_, hosterId_, sessionId_, u"");
}

// A non-null ipcServer_ marks a running channel, so a second start is refused. The library must be
// loaded before the first call into it, and `this` travels as the context that IpcCallback casts
// back.
bool Hoster::StartIPCService() {
  if (ipcServer_ != nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: already running", u"Hoster::StartIPCService");
    return false;
  }
  if (!LoadIPC()) return false;
  std::string name = GetIPCChannelName();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: IPC channel: '%S'", u"Hoster::StartIPCService",
                     name.c_str());
  // An empty name would make the library choose one that nobody can find.
  int result = name.empty() ? ERROR_INVALID_NAME
                            : bexlo::BexloRunServer(&ipcServer_, name.c_str(), BEXLO_SERVER_HOST,
                                                    &Hoster::IpcCallback, this, 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL,
                       u"%s: failed to create IPC server channel '%S'. ErrorCode=%d",
                       u"Hoster::StartIPCService", name.c_str(), result);
    // Cleared so that neither Run's clean-up nor the destructor stops a server that did not start,
    // and a later start is not taken for a second one.
    ipcServer_ = nullptr;
    return false;
  }
  return true;
}

// May be called repeatedly: Run calls it after the plug-ins have stopped and the destructor calls
// it again, when the null pointer makes it do nothing.
void Hoster::StopIPCService() {
  if (ipcServer_ != nullptr) {
    bexlo::BexloStopServer(ipcServer_);
    ipcServer_ = nullptr;
  }
}

int Hoster::IpcCallback(unsigned messageId, const void* data, size_t size, HANDLE message,
                        void* context) {
  // The messaging library takes result codes only: an exception ends as "not handled".
  try {
    auto* host = static_cast<Hoster*>(context);
    // Held until the handler has returned, so requests are served one at a time. The stop worker
    // takes the same mutex, so StopAll never overlaps a handler, and a request that comes during
    // StopAll waits for its end.
    win32::MutexLock guard(host->hostMutex_);
    std::vector<uint8_t> payload;
    if (data != nullptr && size > 0)
      payload.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    switch (messageId) {
      case kMessageSystemEvent:
        return host->OnIPCSystemEvent(payload, message);
      case kMessageStartPlugin:
        return host->OnIPCStartPlugin(payload, message);
      case kMessageStopPlugin:
        return host->OnIPCStopPlugin(payload, message);
      case kMessageQueryPlugin:
        return host->OnIPCQueryPlugin(payload, message);
      case kMessageStopHoster:
        return host->OnIPCStopHoster(payload, message);
      case kMessageRestartPlugin:
        return host->OnIPCRestartPlugin(payload, message);
      case kMessageUnprotectHoster:
        return host->OnIPCUnprotectHoster(payload, message);
      default:
        NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Message %d not handled",
                           u"Hoster::IpcCallback", static_cast<int>(messageId));
        return kResultNotHandled;
    }
  } catch (...) {
    return kResultNotHandled;
  }
}

// Only the answer 1 means yes; any other value the library may give counts as no. The same holds
// for IsSenderCurrentUser.
bool Hoster::IsSenderAdmin(HANDLE message) {
  return bexlo::BexloMessageIsClientAdmin(message) == 1;
}

bool Hoster::IsSenderCurrentUser(HANDLE message) {
  return bexlo::BexloMessageIsClientCurrentUser(message) == 1;
}

// Answers 0 when the plug-in was started or added, 2 when it was started already and 1 for a
// refusal or failure. The start command in ExecStartPlugin accepts both 0 and 2 as success.
int Hoster::OnIPCStartPlugin(const std::vector<uint8_t>& payload, HANDLE message) {
  std::u16string name;
  if (!DecodePluginNamePayload(name, payload) || name.empty()) return 1;
  if (!IsSenderAdmin(message) && !IsSenderCurrentUser(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject start plugin '%s' due to permissions",
                       u"Hoster::OnIPCStartPlugin", name.c_str());
    return 1;
  }
  std::u16string identity = MakePluginIdentity(name);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Starting '%s'", u"Hoster::OnIPCStartPlugin",
                     identity.c_str());
  switch (manager_.StartPluginByName(identity)) {
    case ManagerResult::kDone:
      return 0;
    case ManagerResult::kAlready:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%s' already started",
                         u"Hoster::OnIPCStartPlugin", identity.c_str());
      return 2;
    // The manager knows only plug-ins that were added to it. One configured after the host began,
    // or unloaded since, is read from its configuration and added now, without restarting the
    // host.
    case ManagerResult::kNotFound: {
      PluginConfig config = PluginConfig::LoadForHoster(hosterId_, familyId_, name);
      if (config.valid) return AddPlugin(config) ? 0 : 1;
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Could not find plugin '%d\\%s' config",
                         u"Hoster::OnIPCStartPlugin", familyId_, name.c_str());
      return 1;
    }
    case ManagerResult::kFailed:
      break;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: '%s' failed to start", u"Hoster::OnIPCStartPlugin",
                     identity.c_str());
  return 1;
}

// Answers 0 when the plug-in is no longer loaded, 1 when the request was refused or the unload
// failed and 2 when this host has no such plug-in. On a 2 from the user's session,
// ExecStopOrRestart tries session 0 next.
int Hoster::OnIPCStopPlugin(const std::vector<uint8_t>& payload, HANDLE message) {
  std::u16string name;
  if (!DecodePluginNamePayload(name, payload) || name.empty()) return 1;
  if (!IsSenderAdmin(message) && !IsSenderCurrentUser(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject stop plugin '%s' due to permissions",
                       u"Hoster::OnIPCStopPlugin", name.c_str());
    return 1;
  }
  std::u16string identity = MakePluginIdentity(name);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping '%s'", u"Hoster::OnIPCStopPlugin",
                     identity.c_str());
  switch (manager_.UnloadPlugin(identity)) {
    case ManagerResult::kFailed:
      return 1;
    case ManagerResult::kNotFound:
      // Configured for this host but not loaded is what a stop wants to reach, so it counts as
      // success; only a name without a configuration here gives 2.
      return PluginConfig::LoadForHoster(hosterId_, familyId_, name).valid ? 0 : 2;
    case ManagerResult::kDone:
    case ManagerResult::kAlready:
      break;
  }
  return 0;
}

int Hoster::OnIPCRestartPlugin(const std::vector<uint8_t>& payload, HANDLE message) {
  std::u16string name;
  if (!DecodePluginNamePayload(name, payload) || name.empty()) return 1;
  if (!IsSenderAdmin(message) && !IsSenderCurrentUser(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject stop plugin '%s' due to permissions",
                       u"Hoster::OnIPCRestartPlugin", name.c_str());
    return 1;
  }
  std::u16string identity = MakePluginIdentity(name);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Restarting '%s' with dependent plugins",
                     u"Hoster::OnIPCRestartPlugin", identity.c_str());
  switch (manager_.RestartPlugin(identity)) {
    case ManagerResult::kDone:
      return 0;
    case ManagerResult::kNotFound: {
      // With nothing loaded to restart, adding the configured plug-in does the job. No
      // configuration, or a refusal by AddPlugin, answers 2.
      PluginConfig config = PluginConfig::LoadForHoster(hosterId_, familyId_, name);
      return config.valid && AddPlugin(config) ? 0 : 2;
    }
    case ManagerResult::kFailed:
    case ManagerResult::kAlready:
      break;
  }
  return 1;
}

int Hoster::OnIPCQueryPlugin(const std::vector<uint8_t>& payload, HANDLE) {
  std::u16string name;
  // 0 lies outside the states 1 to 4, so an unreadable or empty name cannot be mistaken for a
  // plug-in's state.
  if (!DecodePluginNamePayload(name, payload) || name.empty()) return 0;
  std::u16string identity = MakePluginIdentity(name);
  HostedStatus status = manager_.GetPluginStatus(identity);
  // The log keeps the manager's own numbers: 0 running, 1 stopped, 3 not hosted, 4 starting.
  static constexpr int kLogged[] = {0, 1, 3, 4};
  // The status is used as an index, so HostedStatus must keep the values 0 to 3 in the order
  // running, stopped, not hosted, starting. A new or moved value needs this table changed with it.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: '%s' run status: %d", u"Hoster::OnIPCQueryPlugin",
                     identity.c_str(), kLogged[static_cast<int>(status)]);
  // The channel answers 4 running, 3 starting, 2 stopped (or configured for this host but not
  // loaded), 1 unknown here.
  switch (status) {
    case HostedStatus::kRunning:
      return 4;
    case HostedStatus::kStarting:
      return 3;
    case HostedStatus::kNotHosted:
      return PluginConfig::LoadForHoster(hosterId_, familyId_, name).valid ? 2 : 1;
    case HostedStatus::kStopped:
      break;
  }
  return 2;
}

// An administrator may stop any host, while the host's own account may stop only a forked one. A
// refusal is answered as "not handled".
int Hoster::OnIPCStopHoster(const std::vector<uint8_t>&, HANDLE message) {
  if (!IsSenderAdmin(message) && !(IsForked() && IsSenderCurrentUser(message))) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject stop hoster due to permissions",
                       u"Hoster::OnIPCStopHoster");
    return kResultNotHandled;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Message STOP [#%lu / 0x%x]",
                     u"Hoster::OnIPCStopHoster", hosterId_, sessionId_);
  // Returns without waiting for the plug-ins. StopAll needs hostMutex_, which IpcCallback still
  // holds, so the answer below is set before the first plug-in is stopped.
  StopPlugins();
  uint32_t pid = GetCurrentProcessId();
  // The process id goes out lowest byte first whatever the machine's byte order: 4660, or 0x1234,
  // becomes 34 12 00 00. The sender can use it to follow the process to its end.
  uint8_t bytes[4] = {static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
                      static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 24)};
  bexlo::BexloMessageSetResponse(message, bytes, sizeof(bytes));
  return 0;
}

int Hoster::OnIPCSystemEvent(const std::vector<uint8_t>&, HANDLE) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Ignored", u"Hoster::OnIPCSystemEvent");
  return kResultNotHandled;
}

int Hoster::OnIPCUnprotectHoster(const std::vector<uint8_t>&, HANDLE) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Ignored", u"Hoster::OnIPCUnprotectHoster");
  return kResultNotHandled;
}

// Hands the event to a detached thread, so the caller does not wait for the plug-ins. The thread
// holds the event by shared pointer and the process-wide manager instead of `this`, since it may
// outlive the host object. Two events sent close together may reach the manager in either order.
void Hoster::OnSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) {
  auto event = std::make_shared<SystemEvent>(controlCode, eventType, eventData);
  IPluginManager* manager = &manager_;
  std::thread([event, manager] {
    RunThreadEntry(u"Hoster::OnSystemEvent", [&] {
      manager->SendSystemEvent(event->controlCode, event->eventType, event->eventData);
    });
  }).detach();
}

bool Hoster::WaitForStop(uint32_t seconds) {
  // Multiplied in 64 bits, because 4294968 seconds are 4294968000 ms, which would wrap to 704 in
  // 32 bits. Such a value is cut to INFINITE - 1, so that a very long time-out never turns into an
  // endless wait.
  uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  DWORD timeout = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
  return WaitForSingleObject(stoppedEvent_.get(), timeout) == WAIT_OBJECT_0;
}

uint32_t Hoster::GetRestartCount() { return 0; }

// The value is in seconds, as WaitForStop expects. StopThread reads it when a stop begins, so a
// change made while the host runs still counts.
uint32_t Hoster::GetProcessHangTimeout() {
  return settings_->GetDWORDValue(settings_->settingsKey(), u"ProcessHangTimeout",
                                  kDefaultProcessHangTimeout);
}

// The session is passed beside the name here, whereas the instance mutex carries it within its
// name.
bool Hoster::WasStartedBefore() {
  std::u16string name =
      u"NORV_TOLM_HOSTER_" + Decimal(familyId_) + u"_" + Decimal(hosterId_) + u"_ATOM";
  return FindOrAddRestartAtom(name, sessionId_);
}

// Tests the effective token of the calling thread for the built-in Administrators group. If the
// SID cannot be built or the check fails, the answer is no, and the crash dump set-up then uses
// the non-administrator choices.
bool Hoster::IsAdmin() {
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
    return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

void Hoster::StopPlugins() {
  // Only the first call acts. Later stop requests return at once, which also protects stopThread_:
  // assigning to a std::thread that is still joinable would end the process.
  if (++stopCount_ != 1) return;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping all plugins", u"Hoster::StopPlugins");
  // In this mode Run leaves before it loads plug-ins, so there is nothing to stop, and setting the
  // event is enough to release a waiting caller.
  if (settings_->IsExitOnStart()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Exit on start mode", u"Hoster::StopPlugins");
    SetEvent(stoppedEvent_.get());
    return;
  }
  stopThread_ = std::thread(&Hoster::StopThread, this);
}

// The stop needs two threads, because a plug-in that hangs inside StopAll would block its caller
// for good. The worker makes that call while this thread stays free to keep the time.
void Hoster::StopThread() {
  RunThreadEntry(u"Hoster::StopPlugins::StopThread", [this] {
    std::thread worker([this] {
      RunThreadEntry(u"Hoster::StopPlugins::StopThread", [this] {
        win32::MutexLock guard(hostMutex_);
        manager_.StopAll();
      });
    });
    uint32_t timeout = GetProcessHangTimeout();
    // Waits for the end of Run, not for the worker, so the time-out spans the wait for hostMutex_,
    // StopAll and the closing of the channel. A handler that never releases the mutex is therefore
    // caught as a hang too.
    if (!WaitForStop(timeout)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Hang detected (%lus) [#%lu / 0x%x]",
                         u"Hoster::StopPlugins::StopThread", timeout, hosterId_, sessionId_);
      crash::DumpAndTerminate(2);
    }
    // Reached once Run has signalled its end. The worker must be joined before its std::thread
    // object goes out of scope, and it uses `this`, which the destructor keeps alive by joining
    // stopThread_.
    worker.join();
  });
}

}  // namespace garrow
