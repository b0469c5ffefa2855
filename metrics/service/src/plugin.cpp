/*
 * Connects the host's plug-in entries to the messaging channel and the event listener.
 * Initialization reads the settings, prepares the cache folder and builds the listener before the
 * server, which keeps a plain pointer to it; shutdown stops them in the opposite order. A message
 * passes from the library's callback through checks of type, size, telemetry switch and sender
 * rights, gets its sender's SID and, for telemetry, its parsed members and repeat digest, and goes
 * to the listener, whose verdict becomes the answer code. The main entry adds the scheduled tasks
 * and runs the scheduler.
 */
#include "plugin.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cache_folder.h"
#include "imports.h"
#include "norv/build_stamp.h"
#include "norv/data_folder.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "repeat_digest.h"
#include "scheduled_tasks.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/security.h"
#include "win32/wts.h"  // ERROR_NOT_ENOUGH_QUOTA

namespace {

std::once_flag g_logOpened;

void OpenLog() {
  std::call_once(g_logOpened, [] {
    NorvTolmLog_OpenW(u"TOLM", u"MetricsPlugin", 4, 0);
    NorvTolmLog_PrintW(kLevelInfo, u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs", 4,
                       7, 102, 0, norv::BuildDate(), norv::BuildTime());
  });
}

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// A setting of the machine that switches something on, false when it cannot be read.
bool ReadSwitch(void* handle, const char16_t* path, const char16_t* caller) {
  int error = 0;
  bool value = dulvane_imports::TolmZendra_GetBool(handle, path, false, &error);
  // The error decides, not the value: a setting that could not be read counts as off whatever the
  // call returned.
  if (error != 0) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to read %hs with error %lu, defaulting to false",
                       caller, NorvString::WideToUtf8(path).c_str(),
                       static_cast<unsigned long>(error));
    return false;
  }
  return value;
}

}  // namespace

namespace dulvane {

bool IpcServer::Start() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(100, dulvane_imports::BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Failed to delay load %hs. Probably not installed: %d (%d, \"%hs\")",
                       u"CustomLoadedLibrary", error.library, static_cast<int>(error.code),
                       static_cast<int>(error.code), error.procedure);
    return false;
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Starting...", u"IpcServer::Start");
  int result =
      dulvane_imports::BexloRunServer(&server_, kChannel, 0x40, &IpcServer::Callback, this, 0);
  if (result != 0) {
    // Cleared so that Stop, which the destructor also calls, does not pass on a handle from a
    // failed start.
    server_ = nullptr;
    NorvTolmLog_PrintW(kLevelFatal, u"%s: Failed to start IPC server. Error=%d",
                       u"IpcServer::Start", result);
    return false;
  }
  return true;
}

void IpcServer::Stop() {
  // Lets Stop run twice, as it does at shutdown: once by an explicit call and again from the
  // destructor.
  if (server_ == nullptr) return;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Stopping...", u"IpcServer::Stop");
  dulvane_imports::BexloStopServer(server_);
  server_ = nullptr;
}

int IpcServer::Callback(unsigned type, const void* data, size_t length, HANDLE message,
                        void* context) {
  // A std::exception must not unwind into the messaging library that made the call; it becomes a
  // log line, and the message is answered as not taken.
  try {
    return static_cast<IpcServer*>(context)->OnIpcMessage(type, data, length, message);
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(kLevelError, u"%s: %hs", u"IpcServer::OnIpcMessage", error.what());
  }
  return ERROR_BUSY;
}

void IpcServer::NoteTelemetryDropped(const std::string& body) {
  // The name is the kind; a body that does not parse is one kind of its own.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  std::string kind = "(unreadable)";
  if (auto it = value.is_object() ? value.find("name") : value.end();
      it != value.end() && it->is_string())
    kind = it->get<std::string>().substr(0, 64);
  {
    std::lock_guard<std::mutex> guard(droppedLock_);
    // Bounded: past 64 kinds the senders are not telling kinds apart, and one more line says so.
    constexpr size_t kMaxKinds = 64;
    // The first 64 kinds are logged by name; the 65th makes the set larger than the bound and is
    // logged as "(further kinds)", after which the size check returns early for every name. Names
    // that share their first 64 bytes count as one kind.
    if (droppedKinds_.size() > kMaxKinds || !droppedKinds_.insert(kind).second) return;
    if (droppedKinds_.size() > kMaxKinds) kind = "(further kinds)";
  }
  NorvTolmLog_PrintW(kLevelInfo,
                     u"%s: Telemetry is disabled (windows.datapipeline.telemetry.enabled): events "
                     u"'%hs' are dropped; this is logged once per kind",
                     u"IpcServer::OnIpcMessage", kind.c_str());
}

int IpcServer::OnIpcMessage(unsigned type, const void* data, size_t length, HANDLE message) {
  if (type > 9) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Not supported message: %d", u"IpcServer::OnIpcMessage",
                       static_cast<int>(type));
    return 0;
  }
  // Checked before the copy below, so that an oversized body is never allocated here.
  if (length > EventListener::kMaxEventBytes) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Message (%d) of %Iu bytes refused, more than %Iu",
                       u"IpcServer::OnIpcMessage", static_cast<int>(type), length,
                       EventListener::kMaxEventBytes);
    return BEXLO_MESSAGE_TOO_LARGE;
  }
  std::string body = length == 0 || data == nullptr
                         ? std::string()
                         : std::string(static_cast<const char*>(data), length);
  // Dropped telemetry is answered 0, the same as a taken message, so the answer does not tell the
  // sender of the drop. Other types pass whatever the switch says.
  if (type == 1 && !telemetryEnabled_) {
    NoteTelemetryDropped(body);
    return 0;
  }
  bool admin = dulvane_imports::BexloMessageIsClientAdmin(message) != 0;
  if ((type == 4 || type == 5) && !admin) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Message (%d) was sent by non-admin client",
                       u"IpcServer::CheckRights", static_cast<int>(type));
    return 0;
  }
  std::string sid;
  // The SID is turned into text before it is given back to the library; when the library has none,
  // the text stays empty and the message still goes on.
  if (PSID clientSid = dulvane_imports::BexloMessageGetClientSID(message); clientSid != nullptr) {
    sid = NorvString::WideToAnsi(win32::security::SidToString(clientSid));
    dulvane_imports::BexloMessageFreeSID(clientSid);
  }
  std::string repeatDigest;
  std::shared_ptr<ChannelMessage> read;
  if (type == 1) {
    // The caller's name and version become a path and a spool column: plain names only. A body
    // that does not parse goes on as it is, for the worker's log line.
    nlohmann::json value = NorvJson::Parse(body);
    // For a body that does not parse, and for every type but 1, `read` stays null and the digest
    // empty, so the message is not matched against earlier ones.
    if (!value.is_discarded()) {
      read = std::make_shared<ChannelMessage>();
      ReadChannelMembers(type, value, *read);
      if (!IsValidTopicName(read->topic) || !IsValidTopicName(read->contentFormat)) {
        NorvTolmLog_PrintW(kLevelWarning, u"%s: Telemetry with an invalid name or version dropped",
                           u"IpcServer::OnIpcMessage");
        return 0;
      }
      // Has to come before the TakeMessage call, which moves the SID text and `read` away.
      repeatDigest = AlertRepeatDigest(sid, NorvString::WideToUtf8(read->topic),
                                       NorvString::WideToUtf8(read->contentFormat), read->details);
    }
  }
  // The service's own account and administrators have room kept for them in the queue.
  bool privileged = admin || dulvane_imports::BexloMessageIsClientCurrentUser(message) != 0;
  // A repeat is answered like a taken message, because its first copy was already kept and the
  // sender has no need to offer it again.
  switch (listener_->TakeMessage(type, std::move(body), std::move(sid), privileged, repeatDigest,
                                 std::move(read))) {
    case TakeResult::kTaken:
    case TakeResult::kRepeat:
      return 0;
    case TakeResult::kTooLarge:
      return BEXLO_MESSAGE_TOO_LARGE;
    case TakeResult::kOverRate:
    case TakeResult::kSpoolFull:
      return ERROR_NOT_ENOUGH_QUOTA;
    default:
      return ERROR_BUSY;
  }
}

}  // namespace dulvane

TOLMMetricsPlugin::TOLMMetricsPlugin() : scheduler_(std::make_shared<Norv::TaskScheduler>()) {
  OpenLog();
}

TOLMMetricsPlugin::~TOLMMetricsPlugin() {
  // The server goes first: its destructor stops the channel, whose callbacks use the listener
  // through a plain pointer.
  server_.reset();
  listener_.reset();
}

std::u16string TOLMMetricsPlugin::GetTenant() {
  Win32Registry registry;
  uint32_t value = 0;
  int error = 0;
  if (!registry.ReadDword(u"SOFTWARE\\Norvane\\Halvrin", u"OperatorId", &value, &error)) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to read operator id, error=%d",
                       u"TOLMMetricsPlugin::GetTenant", error);
    // The id is otherwise the registry number in decimal, so a stored 0 and a failed read give the
    // same text; only the log line tells them apart.
    return u"0";
  }
  return NorvString::AnsiToWide(std::to_string(value));
}

bool TOLMMetricsPlugin::PluginInitialize() {
  if (!dulvane::LoadSettingsClient()) return false;
  int error = 0;
  void* settings =
      dulvane_imports::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"Datapipeline", &error);
  if (settings == nullptr) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open Zendra handle, err=%d",
                       u"TOLMMetricsPlugin::PluginInitialize", error);
    return false;
  }
  // From here on each way out has to close the settings handle. A switch that cannot be read also
  // lands in this branch.
  if (!ReadSwitch(settings, u"windows.datapipeline.enabled", u"Util::IsDatapipelineEnabled")) {
    dulvane_imports::TolmZendra_CloseHandle(settings);
    // Only the switched-off case overrides the result; the other failures in this function return
    // false without doing so.
    SetResultOverride(0);
    return false;
  }
  std::u16string cacheFolder =
      NorvPath::Combine(NorvPath::GetSpecialFolder(0), u"Norvane\\DataPipelineCache");
  if (!dulvane::PrepareCacheFolder(cacheFolder)) {
    dulvane_imports::TolmZendra_CloseHandle(settings);
    return false;
  }
  listener_ = std::make_shared<dulvane::EventListener>(dulvane::EventListener::kMaxQueue);
  // Has to be done before the server starts, since messages can arrive on the library's threads as
  // soon as the channel is open.
  listener_->Initialize(GetTenant(), cacheFolder);
  bool telemetry =
      ReadSwitch(settings, u"windows.datapipeline.telemetry.enabled", u"Util::IsTelemetryEnabled");
  server_ = std::make_unique<dulvane::IpcServer>(listener_.get(), telemetry);
  // A failed start is logged by Start itself and does not fail the initialization; the scheduled
  // tasks then run without the channel.
  server_->Start();
  dulvane_imports::TolmZendra_CloseHandle(settings);
  return true;
}

bool TOLMMetricsPlugin::PluginMain() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Starting: '%hs'", u"TOLMMetricsPlugin::PluginMain",
                     GetIdentity());
  // The listener is null when initialization ended before creating it; the scheduler then runs
  // without these tasks.
  if (listener_ != nullptr)
    dulvane::ScheduledTasks(scheduler_, listener_, dulvane::ReadSendInterval()).Add();
  scheduler_->Run();
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stopped: '%hs'", u"TOLMMetricsPlugin::PluginMain",
                     GetIdentity());
  return true;
}

void TOLMMetricsPlugin::PluginStop() {
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Stop signaled", u"TOLMMetricsPlugin::PluginStop");
  scheduler_->Stop();
}

void TOLMMetricsPlugin::PluginUninitialize() {
  // The channel is closed before the listener stops, so that callbacks do not hand messages to a
  // listener that is shutting down. Each pointer is checked because initialization may have ended
  // early.
  if (server_ != nullptr) server_->Stop();
  server_.reset();
  if (listener_ != nullptr) listener_->Stop();
  scheduler_->Reset();
}

NORV_HOSTER_PLUGIN_ENTRY(TOLMMetricsPlugin)
