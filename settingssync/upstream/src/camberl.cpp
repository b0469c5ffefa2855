/*
 * Drives one scheduler per PluginMain call and coordinates it with stops from another thread.
 * Initialising clears the stop flag and binds the two client libraries; PluginMain then makes a
 * scheduler, publishes it under lock_ and runs it with the lock released. PluginStop sets the flag
 * and stops whatever scheduler is published, so a stop takes effect on either side of publication.
 */
#include "camberl.h"

#include <cstring>
#include <string>
#include <utility>

#include "imports.h"
#include "norv/build_stamp.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"

namespace camberl {

namespace {

std::once_flag g_camberlLogOpened;

void OpenLog() {
  std::call_once(g_camberlLogOpened, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Camberl", 4, 0);
    NorvTolmLog_PrintW(kLevelInfo, u"Binary version: %d.%02d.%d.%d, compilation time: %hs %hs", 1,
                       0, 101, 0, norv::BuildDate(), norv::BuildTime());
  });
}

bool BindLibrary(void (*init)()) {
  DelayLoadErrorInfo error;
  std::memset(&error, 0, sizeof(error));
  if (DelayLoadLibrary(100, init, &error) == 0) return true;
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delay load '%hs': %d",
                     u"Camberl::DelayLoadLibraries", error.library, static_cast<int>(error.code));
  return false;
}

}  // namespace

Camberl::Camberl() : Camberl(nullptr) {}

Camberl::Camberl(SchedulerFactory factory) : factory_(std::move(factory)) { OpenLog(); }

Camberl::~Camberl() = default;

bool Camberl::DelayLoadLibraries() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared here and not in PluginMain, so a stop that arrives between the two calls still ends
    // the run.
    stopped_ = false;
  }
  return BindLibrary(keltra::TolmZendra_DelayLoadInitialize) &&
         BindLibrary(ostrel::TolmDpApi_DelayLoadInitialize);
}

std::unique_ptr<SettingsCrawlerScheduler> Camberl::MakeScheduler() {
  if (factory_) return factory_();
  SettingsCrawlerScheduler::Options options;
  options.firstDelayMsForTesting = firstDelayMsForTesting_;
  return std::make_unique<SettingsCrawlerScheduler>(std::move(options));
}

bool Camberl::PluginMain() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    scheduler_.reset();
  }
  // Made outside the lock: the constructor reads the store, and a stop must not wait for that.
  std::unique_ptr<SettingsCrawlerScheduler> fresh = MakeScheduler();
  // The move below empties fresh, so Run() needs this pointer; scheduler_ keeps the object alive
  // meanwhile.
  SettingsCrawlerScheduler* scheduler = fresh.get();
  {
    std::lock_guard<std::mutex> guard(lock_);
    scheduler_ = std::move(fresh);
    // A stop that came while the scheduler was being made would otherwise be lost.
    if (stopped_ || scheduler == nullptr) return true;
  }
  scheduler->Run();
  return true;
}

void Camberl::PluginStop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  // Called under lock_, so PluginMain cannot replace the scheduler during the call.
  if (scheduler_) scheduler_->Stop();
}

}  // namespace camberl
