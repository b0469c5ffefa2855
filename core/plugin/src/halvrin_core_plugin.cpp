/*
 * Ties the plug-in's parts to the host's life cycle. PluginInitialize loads the libraries, creates
 * the registration and the update handler and starts the channel server last; PluginMain then runs
 * the scheduler until PluginStop ends it, and PluginUninitialize takes the parts down. Requests
 * from the channel arrive in OnIpcRequest, which answers small queries at once and defers
 * synchronisation to the scheduler. The parts share that scheduler, and the update handler also
 * gets the stop event.
 */
#include "halvrin_core_plugin.h"

#include "imports.h"
#include "norv/build_stamp.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "registry_settings.h"
#include "settings.h"
#include "task.h"
#include "win32/sync.h"

#ifndef CORLITH_VERSION_MAJOR
// Only the major number is tested, so a build that sets it must set all four. The defaults are
// logged as 4.00.0.0.
#define CORLITH_VERSION_MAJOR 4
#define CORLITH_VERSION_MINOR 0
#define CORLITH_VERSION_BUILD 0
#define CORLITH_VERSION_REVISION 0
#endif

namespace corlith {
namespace {

constexpr int kFamily = 100;
constexpr int kResumeFromSleep = 18;
constexpr int64_t kResumeQuietMs = 30000;

}  // namespace

HalvrinCorePlugin::HalvrinCorePlugin() : HalvrinCorePlugin(nullptr) {}

HalvrinCorePlugin::HalvrinCorePlugin(std::shared_ptr<Norv::Clock> clock)
    : scheduler_(clock ? std::make_shared<Norv::TaskScheduler>(std::move(clock))
                       : std::make_shared<Norv::TaskScheduler>()) {
  NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_INFO, 0);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                     u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs",
                     CORLITH_VERSION_MAJOR, CORLITH_VERSION_MINOR, CORLITH_VERSION_BUILD,
                     CORLITH_VERSION_REVISION, norv::BuildDate(), norv::BuildTime());
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The update handler was given stopEvent_, so it is destroyed before the event is closed. The log
// closes last, so that the steps before it can still write to it.
HalvrinCorePlugin::~HalvrinCorePlugin() {
  server_.reset();
  updateHandler_.reset();
  registration_.reset();
  ZendraInstance::CloseHandle();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  NorvTolmLog_Close();
}

bool HalvrinCorePlugin::DelayLoadLibraries() {
  struct Library {
    void (*entry)();
  };
  // The client-authentication library is not listed: ClientAuth::DelayLoad loads it at each use,
  // so its absence delays the login but does not fail the plug-in.
  const Library libraries[] = {
      {bexlo::BexloDelayLoadInitialize},         {keltra::TolmZendra_DelayLoadInitialize},
      {trellan::TRELLAN_DelayLoadInitialize},    {zobrel::TolmDownload_Delayload},
      {jelkoapi::NORVJELKO_DelayLoadInitialize},
  };
  for (const Library& library : libraries) {
    DelayLoadErrorInfo error{};
    if (DelayLoadLibrary(kFamily, library.entry, &error) != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to delay load '%hs': %d",
                         u"HalvrinCorePlugin::DelayLoadLibraries", error.library,
                         static_cast<int>(error.code));
      return false;
    }
  }
  return true;
}

bool HalvrinCorePlugin::PluginInitialize() {
  if (stopEvent_ == nullptr) return false;
  // The event is manual reset and stays set after PluginStop; without this, a second start would
  // hand the update handler an event that already says stop.
  ResetEvent(stopEvent_);
  if (!DelayLoadLibraries()) return false;
  registration_ = std::make_unique<ClientAuthRegistration>(scheduler_);
  registration_->ScheduleRegistration(1, 0);
  updateHandler_ = std::make_unique<UpdateHandler>(
      stopEvent_, scheduler_, [this] { ScheduleSynchronize(); }, [this] { ScheduleSynchronize(); });
  // Created last, because a request may arrive as soon as the server runs and its handler uses the
  // parts above.
  server_ = std::make_unique<IpcServer>(
      [this](int type, const nlohmann::json& body, const std::string& sender, HANDLE message) {
        return OnIpcRequest(type, body, sender, message);
      });
  server_->Run();
  return server_->IsRunning();
}

bool HalvrinCorePlugin::PluginMain() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Running", u"HalvrinCorePlugin::PluginMain");
  scheduler_->Run();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping", u"HalvrinCorePlugin::PluginMain");
  return true;
}

void HalvrinCorePlugin::PluginStop() {
  scheduler_->Stop();
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  if (updateHandler_) updateHandler_->CancelDownloads();
}

void HalvrinCorePlugin::PluginUninitialize() {
  // The server stops first, so that no request queues new work. The scheduler is reset next, since
  // its tasks point into the objects destroyed after it.
  if (server_) server_->Stop();
  scheduler_->Reset();
  registration_.reset();
  updateHandler_.reset();
  server_.reset();
}

void HalvrinCorePlugin::PluginPowerEvent(int event, int data) {
  if (event == kResumeFromSleep) scheduler_->PostponeTasks(kResumeQuietMs);
}

void HalvrinCorePlugin::ScheduleSynchronize() {
  // One queued synchronisation serves every request that comes before it runs.
  scheduler_->AddTask(std::make_unique<Task>(
                          "Synchronize", [this] { SynchronizeNow(); }, true),
                      0, 0);
}

void HalvrinCorePlugin::SynchronizeNow() {
  // The update handler exists only between PluginInitialize and PluginUninitialize; the settings
  // are synchronised without it too.
  if (updateHandler_) {
    updateHandler_->ScheduleCheck(0, 0);
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: ", u"UpdateHandler::Mossel2CheckNow");
    updateHandler_->Jelko().CheckNow();
  }
  ZendraSettings::SynchronizeToServer(u"S-1-5-18");
  // Asks only for the right that SetEvent needs. A null handle, as when nobody has created the
  // event, just skips the signal.
  HANDLE trigger = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                              u"Global\\norv_tolm_settings_upstream_trigger_status_update");
  if (trigger != nullptr) {
    SetEvent(trigger);
    CloseHandle(trigger);
  }
}

// The result is the request's status: 0 for handled, 1 for an unknown type or a failed write, 5
// for a caller who is not an administrator. Answers with content go through Reply on the message
// instead.
int HalvrinCorePlugin::OnIpcRequest(int type, const nlohmann::json&, const std::string&,
                                    HANDLE message) {
  static constexpr char16_t kFunction[] = u"HalvrinCorePlugin::OnIpcRequest";
  switch (type) {
    case 3:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Synchronize", kFunction);
      ZendraSettings::SetInt64(u"windows.trellan.spi.update_version", 0);
      ScheduleSynchronize();
      return 0;
    case 4:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: GetAgentId", kFunction);
      GetAgentId(message);
      return 0;
    case 5:
      IsSystemLoggedIn(message);
      return 0;
    case 6:
      // The flag is a machine setting: only administrators may have it written.
      if (bexlo::BexloMessageIsClientAdmin(message) != 1) return 5;
      return SetKinwardInitialized();
    default:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Invalid request type: %d", kFunction, type);
      return 1;
  }
}

namespace {
void Reply(HANDLE message, const nlohmann::json& body, const char16_t* function) {
  try {
    // dump throws when a string is not valid UTF-8. The exception is caught here so that it does
    // not leave the request handler; the message then gets no response text.
    std::string text = body.dump();
    bexlo::BexloMessageSetResponse(message, text.data(), text.size());
  } catch (const std::exception& error) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to create json: %hs", function,
                       error.what());
  }
}
}  // namespace

void HalvrinCorePlugin::GetAgentId(HANDLE message) {
  // With nothing cached the text is empty, and the caller still gets a reply, with an empty
  // agent_id.
  std::u16string agent = GetTrellanCacheData(RegistrySettings::GetOperatorId(), 0);
  Reply(message, {{"agent_id", NorvString::WideToUtf8(agent)}}, u"HalvrinCorePlugin::GetAgentId");
}

void HalvrinCorePlugin::IsSystemLoggedIn(HANDLE message) {
  // Asks the library afresh instead of using the registration's own flag; a library that does not
  // load counts as not logged in.
  bool loggedIn = false;
  if (ClientAuth::DelayLoad()) {
    char16_t* uuid = nullptr;
    loggedIn = quillet::TolmClientAuth_GetUuid(u"S-1-5-18", &uuid) == 0;
    if (uuid != nullptr) quillet::TolmClientAuth_FreeString(uuid);
  }
  Reply(message, {{"value", loggedIn}}, u"HalvrinCorePlugin::IsSystemLoggedIn");
}

int HalvrinCorePlugin::SetKinwardInitialized() {
  // Folds every settings error into 1, so that a write failure cannot be mistaken for the 5 of a
  // refused caller.
  return ZendraSettings::SetBool(u"common.kinward.initialized", true) == 0 ? 0 : 1;
}

}  // namespace corlith
