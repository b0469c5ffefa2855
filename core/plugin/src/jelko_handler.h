// The client core's adapter to the update agent: registers as the agent client "HalvrinCore",
// subscribes series versions, learns whether a version is downloaded or waits for the agent's
// download notification, locks a downloaded version while it installs, reads its folder, reports
// installation states and forwards "check now". Every agent error is logged with the agent's code
// and turned into false, an empty folder or a null lock.
// Threads: every operation runs on the plug-in's scheduler thread, except the agent's download
// notification (JelkoContext::UpdateCallback), which arrives on a thread of the agent's library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jelko_api.h"

namespace corlith {

// Shared by the handler and every lock it hands out; lives as long as the last of them.
class JelkoContext {
 public:
  explicit JelkoContext(const JelkoApi& api);
  // Unregisters a registered notification (waiting for one that runs) and releases the handle.
  ~JelkoContext();
  JelkoContext(const JelkoContext&) = delete;
  JelkoContext& operator=(const JelkoContext&) = delete;

  // The agent handle, opened when there is none yet; 0 when the agent refused (logged), and the
  // next call tries again.
  NORVJELKO_HANDLE Handle();
  // Keeps one registration: the same series again keeps the first callback; another series
  // replaces the registration. False when the agent refused it.
  bool RegisterCallback(const std::string& series, std::function<void()> callback);
  void UnregisterCallback();
  // The agent's notification: calls the registered callback, outside the lock.
  static int UpdateCallback(const char* series, uint32_t version, void* context);

  const JelkoApi& api() const { return api_; }

 private:
  const JelkoApi& api_;
  NORVJELKO_HANDLE handle_ = 0;  // scheduler thread only
  // Guards series_ and callback_: the agent's thread reads them while the scheduler thread may
  // register.
  std::mutex mutex_;
  std::string series_;
  std::function<void()> callback_;
};

// Installation states the plug-in reports, with the agent's status values.
enum class InstallationState : uint32_t {
  Installed = NORVJELKO_STATUS_INSTALLED,
  Failed = NORVJELKO_STATUS_FAILED,
  Other = NORVJELKO_STATUS_OTHER,
  Installing = NORVJELKO_STATUS_INSTALLING,
  RebootPending = NORVJELKO_STATUS_REBOOT_PENDING,
  NotSupported = NORVJELKO_STATUS_NOT_SUPPORTED,
};

class JelkoHandler {
 public:
  // A locked version; the destructor unlocks it.
  class LockedUpdate {
   public:
    LockedUpdate(uint32_t lockId, std::shared_ptr<JelkoContext> context);
    ~LockedUpdate();
    LockedUpdate(const LockedUpdate&) = delete;
    LockedUpdate& operator=(const LockedUpdate&) = delete;

    // The version's folder; empty when the agent does not give it (logged).
    std::u16string GetPath();
    bool SetInstallationStatus(InstallationState state);
    uint32_t lockId() const { return lockId_; }

   private:
    uint32_t lockId_;
    std::shared_ptr<JelkoContext> context_;
  };

  explicit JelkoHandler(const JelkoApi& api = BoundJelkoApi());
  virtual ~JelkoHandler();

  virtual bool Subscribe(const std::string& series, uint32_t version, const std::string& cookie);
  virtual bool IsWaitingForReboot(const std::string& series, uint32_t version);
  // True when the version is downloaded already; otherwise the callback is registered for the
  // series' download notification (on the agent's thread) and the answer is false.
  virtual bool WaitForVersion(const std::string& series, uint32_t version,
                              std::function<void()> callback);
  virtual void CheckNow();
  // Null when the agent gives no lock (logged).
  virtual std::shared_ptr<LockedUpdate> LockUpdate(const std::string& series, uint32_t version);

 private:
  std::shared_ptr<JelkoContext> context_;
};

}  // namespace corlith
