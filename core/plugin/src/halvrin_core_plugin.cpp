#include "halvrin_core_plugin.h"

#include "imports.h"
#include "norv/logging/log.h"
#include "settings.h"
#include "task.h"
#include "win32/sync.h"

#ifndef CORLITH_VERSION_MAJOR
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
                     CORLITH_VERSION_REVISION, __DATE__, __TIME__);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HalvrinCorePlugin::~HalvrinCorePlugin() {
  registration_.reset();
  ZendraInstance::CloseHandle();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  NorvTolmLog_Close();
}

bool HalvrinCorePlugin::DelayLoadLibraries() {
  struct Library {
    void (*entry)();
  };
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
  ResetEvent(stopEvent_);
  if (!DelayLoadLibraries()) return false;
  registration_ = std::make_unique<ClientAuthRegistration>(scheduler_);
  registration_->ScheduleRegistration(1, 0);
  return true;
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
}

void HalvrinCorePlugin::PluginUninitialize() {
  scheduler_->Reset();
  registration_.reset();
}

void HalvrinCorePlugin::PluginPowerEvent(int event, int data) {
  if (event == kResumeFromSleep) scheduler_->PostponeTasks(kResumeQuietMs);
}

void HalvrinCorePlugin::ScheduleSynchronize() {
  scheduler_->AddTask(std::make_unique<Task>("Synchronize", [this] { SynchronizeNow(); }), 0, 0);
}

void HalvrinCorePlugin::SynchronizeNow() { ZendraSettings::SynchronizeToServer(u"S-1-5-18"); }

}  // namespace corlith
