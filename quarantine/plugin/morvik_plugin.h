// The quarantine plug-in Morvik: the plug-in object of the host, its run context (running flag,
// settings holder, executor, worker) and the quarantine worker that owns the engine provider and
// the quarantine handler. Every piece of work runs as a task of one executor on the plug-in's
// host thread; the engine library is bound by the first task, again after each wait until it
// loads.
// Threads: PluginInitialize, PluginMain and PluginUninitialize on the plug-in's host thread;
// PluginStop on the host's control thread (it touches only the running flag and the executor).
#pragma once

#include <atomic>
#include <memory>

#include "kavo_api/kavo_api_provider.h"
#include "norv/legacy/async.h"
#include "norv/plugin_base.h"
#include "norv/quarantine/quarantine_handler.h"
#include "norv/quarantine/settings_holder.h"

namespace norv::quarantine_handler {

class IPluginComponent {
 public:
  virtual ~IPluginComponent() = default;
  virtual const char* name() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

class QuarantineWorker : public IPluginComponent {
 public:
  QuarantineWorker(std::shared_ptr<TolmZendraSettingsHolder> settings,
                   std::shared_ptr<norv::async::SyncIoServiceExecutor> executor);
  // Stops when start ran and stop did not.
  ~QuarantineWorker() override;

  const char* name() const override { return "QuarantineWorker"; }
  // Creates the provider (session "<pid>QuarantineHandlerPluginSession") and the handler, then
  // starts the provider.
  void start() override;
  // Closes and deletes the handler, then stops the provider.
  void stop() override;

  // Binds the engine library: true when bound, false for a known failure code; throws
  // norv::BaseException "Unable to delay load KAVO API." for any other code.
  static bool delayLoadKavoApi();

 private:
  std::shared_ptr<TolmZendraSettingsHolder> settings_;
  std::shared_ptr<norv::async::SyncIoServiceExecutor> executor_;
  std::shared_ptr<norv::kavo_api::KavoApiProvider> provider_;
  std::unique_ptr<norv::fennick::QuarantineHandler> handler_;
};

class NorvQuarantineHandlerHosterPlugin : public HosterPlugin {
 public:
  class RunContext {
   public:
    // Binds the settings client once per process (throws norv::BaseException "Failed to delay
    // load Zendra API." when it cannot), makes the holder and the executor and posts onStart.
    RunContext();
    ~RunContext();

    void onStart();
    void onStop();

    std::atomic<bool> running{true};
    std::shared_ptr<TolmZendraSettingsHolder> settings;
    std::shared_ptr<norv::async::SyncIoServiceExecutor> executor;
    std::unique_ptr<IPluginComponent> worker;
  };

  NorvQuarantineHandlerHosterPlugin();
  ~NorvQuarantineHandlerHosterPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;
  void PluginSessionChangeEvent(int event, int data) override;

 private:
  // Read by PluginStop on the control thread while the plug-in thread may replace it.
  std::atomic<RunContext*> runContext_{nullptr};
};

}  // namespace norv::quarantine_handler
