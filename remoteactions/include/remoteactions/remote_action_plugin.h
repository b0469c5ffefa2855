// RemoteActionHandlerPlugin: the remote-action plug-in's object. It copies the back end's pending
// requests into their action records one at a time per group and in trigger order, plays the
// records' four-state protocol with their executing sides, runs each action on one of four
// execution queues through an executor made per action, reports results to the data pipeline and
// records finished requests in the done table, and serves the local scan trigger.
// Threads: PluginMain runs on the host's thread for the plug-in and becomes the plug-in's
// scheduler thread, on which all bookkeeping runs; one worker thread per queue runs that queue's
// actions; settings notifications and the start-scan wait only queue tasks. PluginStop may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "norv/plugin_base.h"
#include "remoteactions/action_catalogue.h"
#include "remoteactions/execution.h"
#include "remoteactions/pending_actions.h"
#include "remoteactions/remote_action.h"
#include "remoteactions/start_scan_event.h"

namespace remoteactions {

inline constexpr char16_t kPendingTablePath[] = u"windows.remote_actions_pending";
inline constexpr char16_t kRemoteActionsPath[] = u"windows.remote_actions";
inline constexpr char16_t kDoneTablePath[] = u"windows.remote_actions_handler.done_remote_actions";
inline constexpr char16_t kDeletePendingPath[] =
    u"windows.remote_actions_handler.delete_pending_actions_by_client";
inline constexpr char16_t kLastUpdatePath[] =
    u"status.windows.zendra.last_successful_update_timestamp";
inline constexpr char16_t kLocalScanTriggerPath[] =
    u"windows.local_actions.scan_for_malware.trigger";
inline constexpr char16_t kControllerTypePath[] =
    u"status.windows.remote_actions.controllers.full_network_isolation.type";

// Carries out one action on a worker thread and returns its state text ("success", "failed",
// ...). One is made for each action and deleted after it.
class IActionExecutor {
 public:
  virtual ~IActionExecutor() = default;
  virtual std::u16string executeAction(const std::u16string& action,
                                       const ActionExecutionRequest& request) = 0;
};

// Makes the executor of one action, bound to the plug-in's settings handle 1 and stop event.
using ActionExecutorFactory =
    std::function<std::unique_ptr<IActionExecutor>(TolmZendraHandle handle, HANDLE stopEvent)>;

// An executor that answers every action with "not_implemented".
std::unique_ptr<IActionExecutor> MakeNotImplementedExecutor(TolmZendraHandle handle,
                                                            HANDLE stopEvent);
// The executor of the catalogue's actions (action_executor.h).
std::unique_ptr<IActionExecutor> MakeRemoteActionExecutor(TolmZendraHandle handle,
                                                          HANDLE stopEvent);

class RemoteActionHandlerPlugin : public HosterPlugin, public IRemoteActionExecutor {
 public:
  explicit RemoteActionHandlerPlugin(ActionExecutorFactory factory = MakeRemoteActionExecutor);
  ~RemoteActionHandlerPlugin() override;

  bool PluginMain() override;
  void PluginStop() override;

  // Subscription callback of the pending table (notification thread).
  virtual void onPendingRemoteActionsChanged(const std::u16string& path);
  // Schedules an execution (scheduler thread); executingSide null for a local action.
  virtual void onActionTriggered(const ActionDescriptor& descriptor, int64_t trigger,
                                 CommonRemoteActionImplSide* executingSide);
  // A pending-table side reported a result (scheduler thread).
  virtual void onActionResultReported(const std::u16string& action, int64_t trigger,
                                      const ActionResult& result);
  virtual bool loadZendra(HANDLE stopEvent);
  virtual void closeZendraHandles();
  virtual void scheduleActionExecution(const ActionExecutionRequest& request);
  virtual std::unique_ptr<IActionExecutor> createExecutor();
  virtual void deleteExecutor(std::unique_ptr<IActionExecutor> executor);
  // The pass over the pending table (scheduler thread).
  virtual void checkForPendingRemoteActions();
  virtual void onActionExecuted(const ActionExecutionRequest& request, const std::u16string& state);
  virtual void updateZendraOnActionExecuted(const ActionExecutionRequest& request);
  // Increments the local scan trigger (scheduler thread).
  virtual void startScan();

  // Worker thread.
  void executeRemoteAction(const ActionExecutionRequest& request) override;

  // The network-isolation controller type of an installation's "Config" value (any letter case);
  // empty for a value the table does not list.
  static std::u16string getFullNetworkIsolationControllerType(const std::u16string& config);

  AsyncActionExecutor& executor() { return executor_; }
  TolmZendraHandle handle1() const { return handle1_; }

 private:
  friend class RemoteActionRAHSide;

  void createWorkers();
  void startWorkers();
  void stopWorkers();
  void releaseActions();
  void loadDoneActions();
  void loadRemoteActionsTable();
  void createImplSides();
  void createLocalActionHandlers();
  bool isZendraSynchronised();
  std::u16string readHalvrinConfig();
  void setFullNetworkIsolationControllerType();

  std::vector<PendingAction> readPendingActions();
  void pruneDoneActions(const std::vector<PendingAction>& entries);
  // Whether the done entry may go now that its pending member has: always without a back end;
  // with one, only once the store has had three synchronisations with a base after the entry
  // was written (or found at start), as the passes saw them, so that a patch carrying it was
  // taken.
  // `managed`: the store is remotely managed; `synced`: its last update stamp.
  bool doneEntryDelivered(const std::u16string& id, bool managed, int64_t synced);
  void processPendingGroup(const std::u16string& key);
  // 0 copied, 1 busy, 2 already executed, 3 answered at once (an action no one executes).
  int copyPendingActionToRemoteActionsTable(const PendingAction& entry);
  void answerNotImplemented(const PendingAction& entry);
  void deletePendingEntry(const PendingAction& entry);
  RemoteActionRAHSide& getRemoteAction(const std::u16string& action);
  RemoteActionRAHSide& createRemoteAction(const std::u16string& action);
  void markActionDone(int64_t trigger, const ActionResult& result);
  bool addDoneAction(const std::u16string& id);
  std::u16string readParamsAsText(const std::u16string& key);
  CommonLocalActionHandler* localHandlerOf(const ActionDescriptor& descriptor);

  ActionExecutorFactory factory_;
  HANDLE stopEvent_ = nullptr;          // manual-reset; set by PluginStop
  TolmZendraHandle handle1_ = nullptr;  // "remote_action_handler"
  TolmZendraHandle handle2_ = nullptr;  // "remote_action_handler_commonRA"
  std::atomic<bool> checkQueued_{false};
  std::map<std::u16string, std::unique_ptr<RemoteActionRAHSide>> sides_;
  std::list<std::unique_ptr<CommonRemoteActionImplSide>> implSides_;
  std::list<std::unique_ptr<CommonLocalActionHandler>> localHandlers_;
  std::map<std::u16string, std::deque<PendingAction>> groups_;
  bool deletePending_ = true;
  std::set<std::u16string> done_;
  // Per done id: when its entry was written or found (seconds since 1970), the last stamp of a
  // synchronisation with a base that a pass saw after that, and how many such stamps it saw.
  struct DoneDelivery {
    int64_t since = 0;
    int64_t lastSync = 0;
    int syncs = 0;
  };
  std::map<std::u16string, DoneDelivery> deliveries_;
  AsyncActionExecutor executor_;
  std::map<std::u16string, std::unique_ptr<ActionExecutionWorker>> workers_;
};

}  // namespace remoteactions
