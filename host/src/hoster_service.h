// HosterService: the service host "hosterservice" that runs the machine-wide plug-ins under the
// service's account. It reports its state to the service manager, takes stop, shutdown, power and
// session-change controls, and counts its starts that did not end cleanly (the count drives the
// core's fork and crash-hook decisions).
// Threads: ServiceMain, Run and the plug-in run on the dispatcher's service thread; the control
// handler on the thread inside StartServiceCtrlDispatcherW; WaitForStop on the stop thread. The
// status record is guarded by one mutex, so all three may report.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hoster.h"
#include "win32/service.h"
#include "win32/thread_annotations.h"

namespace garrow {

class HosterService : public Hoster {
 public:
  static constexpr const char16_t* kServiceName = u"hosterservice";
  static constexpr uint32_t kExtraHangTimeout = 30;

  explicit HosterService(CmdLineParser& options);

  // The service entry handed to the dispatcher.
  static void ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                     LPVOID context);
  // Runs the dispatcher with {"hosterservice", ServiceMain}; false (system error set) when the
  // process was not started by the service manager.
  static bool RunDispatcher();

  int Run() override;
  void RunPlugins() override;
  bool IsForked() override { return false; }
  int OnIPCStopHoster(const std::vector<uint8_t>& payload, HANDLE message) override;
  int OnIPCUnprotectHoster(const std::vector<uint8_t>& payload, HANDLE message) override;
  bool WaitForStop(uint32_t seconds) override;
  uint32_t GetRestartCount() override;
  uint32_t GetProcessHangTimeout() override;
  // The service manager runs one service process: whoever else holds the instance mutex (a
  // leftover, or another account that took the name first) keeps the service from running, which
  // is a failure the manager's recovery can act on.
  int ResultBesideAnotherInstance() override;

  virtual bool RegisterService();
  virtual void SetState(uint32_t state);
  virtual bool ReportStatus(uint32_t waitHintMs);
  virtual void DoSleep(uint32_t ms);
  virtual void OnInterrogate();
  virtual void OnServiceStop();
  virtual void OnServiceSystemEvent(uint32_t controlCode, uint32_t eventType, void* eventData);
  virtual void ResetRestartCount();

  void SetServiceName(std::u16string name) { serviceName_ = std::move(name); }
  const std::u16string& serviceName() const { return serviceName_; }

 private:
  // Sets the exit codes of the final report.
  void SetExitCodes(DWORD win32ExitCode, DWORD serviceSpecificExitCode);

  std::u16string serviceName_;
  win32::RecursiveMutex statusMutex_;
  SERVICE_STATUS status_ GUARDED_BY(statusMutex_){
      SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};

}  // namespace garrow
