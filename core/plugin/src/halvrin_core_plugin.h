// HalvrinCorePlugin, the client-core plug-in object (Corlith): loads the libraries it needs, owns
// the machine-account registration, the update handler and the channel server, and runs all
// their periodic and deferred work on one task scheduler inside PluginMain.
// Threads: PluginMain runs the scheduler on the host's plug-in thread; PluginStop and the event
// entries come from the host's other threads and only stop, signal or postpone.
#pragma once

#include <memory>

#include "client_auth_registration.h"
#include "ipc_server.h"
#include "norv/plugin_base.h"
#include "norv/task_scheduler.h"
#include "update_handler.h"
#include "win32/base.h"

namespace corlith {

class HalvrinCorePlugin : public HosterPlugin {
 public:
  HalvrinCorePlugin();
  // A scheduler on the given clock (tests).
  explicit HalvrinCorePlugin(std::shared_ptr<Norv::Clock> clock);
  ~HalvrinCorePlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;

  virtual int OnIpcRequest(int type, const nlohmann::json& body, const std::string& sender,
                           HANDLE message);
  // Queues the task "Synchronize"; at most one is queued.
  virtual void ScheduleSynchronize();
  virtual void SynchronizeNow();
  virtual void GetAgentId(HANDLE message);
  virtual void IsSystemLoggedIn(HANDLE message);
  virtual int SetKinwardInitialized();

  const std::shared_ptr<Norv::TaskScheduler>& SchedulerForTesting() const { return scheduler_; }
  ClientAuthRegistration* RegistrationForTesting() const { return registration_.get(); }
  UpdateHandler* UpdateHandlerForTesting() const { return updateHandler_.get(); }

 private:
  bool DelayLoadLibraries();

  HANDLE stopEvent_ = nullptr;  // manual reset; set by PluginStop
  std::shared_ptr<Norv::TaskScheduler> scheduler_;
  std::unique_ptr<ClientAuthRegistration> registration_;
  std::unique_ptr<UpdateHandler> updateHandler_;
  std::unique_ptr<IpcServer> server_;
};

}  // namespace corlith
