// One action record `windows.remote_actions.<action>` as one settings handle sees it, and the two
// objects that play its four-state protocol: the pending-table side (copies requests in, reports
// results) and the executing side (starts the work); and the local action's trigger handler.
// States: 3 (or absent) idle, 0 requested, 1 executing, 2 result ready.
// Threads: settings notifications arrive on the client's notification thread and only update the
// cached state and queue tasks on the plug-in's executor; everything else runs on the plug-in's
// scheduler thread, except setState and the result writes of the executing side, which the
// worker threads make.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "remoteactions/action_catalogue.h"
#include "remoteactions/pending_actions.h"
#include "remoteactions/zendra_setting.h"

namespace remoteactions {

class AsyncActionExecutor;
class RemoteActionHandlerPlugin;

// ".internal.process_id" of a record: the process id of the program its running action started.
std::u16string ProcessMarkPath(const std::u16string& basePath);

inline constexpr int32_t kStateRequested = 0;
inline constexpr int32_t kStateExecuting = 1;
inline constexpr int32_t kStateResultReady = 2;
inline constexpr int32_t kStateIdle = 3;

class IRActionStateChangeHandler {
 public:
  virtual void onRequested() = 0;
  virtual void onExecuting() = 0;
  virtual void onResultReady() = 0;
  virtual void onIdle() = 0;

 protected:
  ~IRActionStateChangeHandler() = default;
};

// The ".state" of one record with a cached copy that follows every notification.
class RemoteActionStateVar {
 public:
  RemoteActionStateVar(TolmZendraHandle handle, IRActionStateChangeHandler& handler,
                       const std::u16string& basePath);
  // Subscribes ".state", then reads it (absent: 3) into the cached copy; the value read.
  int32_t subscribeAndRead();
  // The stored state (absent: 3); the cached copy when the store cannot answer.
  int32_t readStored();
  int32_t cached() const { return cached_.load(); }
  void store(int32_t state) { cached_.store(state); }
  ZendraSetting& setting() { return setting_; }

 private:
  void onStateChanged(int64_t state);

  TolmZendraHandle handle_;
  IRActionStateChangeHandler& handler_;
  ZendraSetting setting_;
  std::atomic<int32_t> cached_{kStateIdle};
};

class RemoteAction : public IRActionStateChangeHandler {
 public:
  RemoteAction(TolmZendraHandle handle, AsyncActionExecutor& executor, std::u16string action);
  virtual ~RemoteAction();

  const std::u16string& action() const { return action_; }
  const std::u16string& basePath() const { return basePath_; }
  RemoteActionStateVar& state() { return state_; }

  // ".state" = n and the cached copy; state 0 deletes ".result" before and ".internal" (the copy
  // mark) after the state is written. The write's result code (0 once the store has it).
  int setState(int32_t state);
  // Deletes ".result": a new request's record never shows the result of the one before.
  void clearResult();
  // ".internal.copy_trigger": the trigger of a copy that has begun; state 0 removes it.
  const std::u16string& copyMarkPath() const { return copyMarkPath_; }
  // Writes the result texts of `stateText` into ".result" (the executing side's completion).
  void writeResults(const std::u16string& stateText);

  ZendraSetting trigger;
  ZendraSetting commandId;
  ZendraSetting params;
  ZendraSetting resultInstruction;
  ZendraSetting resultStatus;
  ZendraSetting resultTaskStatus;

 protected:
  TolmZendraHandle handle_;
  AsyncActionExecutor& executor_;

 private:
  std::u16string action_;
  std::u16string basePath_;
  RemoteActionStateVar state_;
  std::u16string internalPath_;
  std::u16string resultPath_;
  std::u16string copyMarkPath_;
};

// The executing side of one catalogue record (settings handle 2).
class CommonRemoteActionImplSide : public RemoteAction {
 public:
  CommonRemoteActionImplSide(TolmZendraHandle handle, AsyncActionExecutor& executor,
                             const ActionDescriptor& descriptor, RemoteActionHandlerPlugin& plugin);
  // Ends the state subscription before anything it calls goes away.
  ~CommonRemoteActionImplSide() override;
  // Subscribes and resumes: a request (0) is started; a record left executing (1) by a process
  // that ended gets the result "failed" and state 2, so that it is reported and never run again.
  // A program that the ended process started for it and that still runs is ended first, so that
  // it cannot bring about an outcome other than the one reported.
  void initialize();

  const ActionDescriptor& descriptor() const { return descriptor_; }

  void onRequested() override;
  void onExecuting() override {}
  void onResultReady() override {}
  void onIdle() override {}

 private:
  ActionDescriptor descriptor_;
  RemoteActionHandlerPlugin& plugin_;
};

// The pending-table side of one record (settings handle 1).
class RemoteActionRAHSide : public RemoteAction {
 public:
  RemoteActionRAHSide(TolmZendraHandle handle, AsyncActionExecutor& executor, std::u16string action,
                      RemoteActionHandlerPlugin& plugin);
  // Ends the state subscription and drops a later report still queued (the plug-in's scheduler
  // has stopped by then; the record stays "result ready" for the next start to report).
  ~RemoteActionRAHSide() override;
  // Subscribes and resumes: a result ready (2) before a restart is reported.
  void initialize();

  void onRequested() override {}
  void onExecuting() override {}
  void onResultReady() override;
  void onIdle() override {}

  // Sends the status message, sets the record idle and hands the result to the plug-in. A status
  // message that could not be handed on (the metrics service not up yet after a restart) is sent
  // again a second later, the record staying "result ready" meanwhile (and through a kill), up to
  // kReportAttempts times; after that the result is recorded without it, as before. Nothing is
  // sent before the store has confirmed that it holds the result ready durably.
  void reportResult();

  static constexpr int kReportAttempts = 30;
  static constexpr int64_t kReportRetryMs = 1000;

 private:
  // Queues reportResult again in kReportRetryMs; false (and the count begun again) once
  // kReportAttempts were made.
  bool scheduleRetry();

  RemoteActionHandlerPlugin& plugin_;
  int reportAttempts_ = 0;  // failed sends of the result being reported (executor thread only)
};

// The local action of one local catalogue record: requests come from its trigger counter and are
// acknowledged by mirroring the trigger once the action ran. At most one request is in a queue or
// running at a time; a trigger raised meanwhile is seen by the check that follows it.
class CommonLocalActionHandler {
 public:
  CommonLocalActionHandler(TolmZendraHandle handle, const ActionDescriptor& descriptor,
                           AsyncActionExecutor& executor, RemoteActionHandlerPlugin& plugin);
  ~CommonLocalActionHandler();
  // Subscribes the trigger and queues the first check.
  void initialize();
  // On the scheduler thread: runs the action when the trigger is above the acknowledgement.
  void checkTrigger();
  // The queued or running request has ended (any thread); queues another check.
  void onExecuted();

  const ActionDescriptor& descriptor() const { return descriptor_; }

 private:
  TolmZendraHandle handle_;
  ActionDescriptor descriptor_;
  AsyncActionExecutor& executor_;
  RemoteActionHandlerPlugin& plugin_;
  ZendraSetting trigger_;
  ZendraSetting acknowledgement_;
  std::atomic<bool> inFlight_{false};
};

}  // namespace remoteactions
