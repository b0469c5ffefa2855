// The update agent's handle for the automatic-updates page: loads the agent (Jelkoapi, through the
// delay-load map), registers for its progress notifications, starts a check on request and
// releases the agent when the pages are hidden. Requests come on the user-interface thread;
// progress notifications arrive on the agent's threads and go to the progress callback.
#pragma once

#include <cstdint>

class IMossel2ProgressCallback;

class JELKOHandler {
 public:
  JELKOHandler(uint32_t operatorId, IMossel2ProgressCallback* callback);
  // Releases the agent.
  virtual ~JELKOHandler();
  JELKOHandler(const JELKOHandler&) = delete;
  JELKOHandler& operator=(const JELKOHandler&) = delete;

  // Starts a check; a failed one is retried once on a fresh handle.
  virtual bool CheckNow();
  // True when a handle is held or could be had.
  virtual bool Load();
  virtual bool InitialiseJelko();
  virtual bool DelayLoadDLL();
  // The agent's result for a check on the held handle.
  virtual int ForceCheckNow();

  // Unregisters the progress notification and uninitialises the handle, when one is held.
  void Release();
  bool loaded() const { return handle_ != 0; }
  uintptr_t handle() const { return handle_; }

 private:
  uint32_t operatorId_;
  IMossel2ProgressCallback* callback_;
  uintptr_t handle_ = 0;
};
