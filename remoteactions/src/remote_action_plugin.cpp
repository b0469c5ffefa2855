#include "remoteactions/remote_action_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/security.h"
#include "norv/string.h"
#include "norv/task_scheduler.h"
#include "norv/win32_registry.h"
#include "remoteactions/client_imports.h"
#include "remoteactions/result_telemetry.h"
#include "win32/sync.h"

namespace remoteactions {
namespace {

using nlohmann::json;
using norv::logging::LogMessage;

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachine[] = u"S-1-5-18";
constexpr char16_t kClient1[] = u"remote_action_handler";
constexpr char16_t kClient2[] = u"remote_action_handler_commonRA";
constexpr char16_t kVersion[] = u"3.3.116.0";
constexpr int kOpenAttempts = 999;

// Copy results of copyPendingActionToRemoteActionsTable.
constexpr int kCopied = 0;
constexpr int kBusy = 1;
constexpr int kAlreadyExecuted = 2;
constexpr int kAnswered = 3;
constexpr int kNotWritten = 4;  // the store did not take a write of the copy

// A copy the store did not take is tried again by a pass this much later: nothing else would
// start one while the pending table stays as it is.
constexpr int64_t kCopyRetryMs = 5000;
constexpr char kCopyRetryTask[] = "RetryPendingCopy";

class NotImplementedExecutor : public IActionExecutor {
 public:
  std::u16string executeAction(const std::u16string& action,
                               const ActionExecutionRequest&) override {
    LogMessage(NORV_TOLM_LOG_WARNING, u"RemoteActionExecutor::executeAction")
        << u"Unknown action received: " << action;
    return u"not_implemented";
  }
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TolmZendraHandle loadZendraInternal(const char16_t* client, HANDLE stopEvent) {
  constexpr char16_t kPrefix[] = u"loadZendraInternal";
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int error = 0;
    TolmZendraHandle handle = keltra::TolmZendra_OpenHandle(kProduct, kMachine, client, &error);
    if (handle != nullptr && error == 0) return handle;
    if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
    LogMessage(NORV_TOLM_LOG_DEBUG, kPrefix)
        << u"Failed to open zendra handle for " << client << u" Error = " << ZendraErrorText(error);
    if (WaitForSingleObject(stopEvent, 10) == WAIT_OBJECT_0) {
      LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Exit requested before connection is done";
      return nullptr;
    }
    if (error != 3) return nullptr;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<IActionExecutor> MakeNotImplementedExecutor(TolmZendraHandle, HANDLE) {
  return std::make_unique<NotImplementedExecutor>();
}

RemoteActionHandlerPlugin::RemoteActionHandlerPlugin(ActionExecutorFactory factory)
    : factory_(std::move(factory)) {
  SetResultOverride(-1);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  NorvTolmLog_OpenW(u"OBRIK", u"RemoteActionHandlerPlugin", 4, 0);
  createWorkers();
}

RemoteActionHandlerPlugin::~RemoteActionHandlerPlugin() {
  NorvTolmLog_Close();
  // Members go in reverse order; the workers' threads are joined by then.
  stopWorkers();
  workers_.clear();
  localHandlers_.clear();
  implSides_.clear();
  sides_.clear();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
}

void RemoteActionHandlerPlugin::createWorkers() {
  for (const ActionDescriptor& record : Catalogue())
    if (workers_.find(record.queue) == workers_.end())
      workers_.emplace(record.queue, std::make_unique<ActionExecutionWorker>(*this));
}

void RemoteActionHandlerPlugin::startWorkers() {
  for (auto& [queue, worker] : workers_) worker->start();
}

void RemoteActionHandlerPlugin::stopWorkers() {
  for (auto& [queue, worker] : workers_) worker->stop();
}

void RemoteActionHandlerPlugin::releaseActions() {
  for (auto& [queue, worker] : workers_) worker->join();
  sides_.clear();
  implSides_.clear();
  localHandlers_.clear();
}

bool RemoteActionHandlerPlugin::PluginMain() {
  constexpr char16_t kPrefix[] = u"RemoteActionHandlerPlugin::PluginMain";
  const char* identity = GetIdentity();
  const std::u16string name = NorvString::Utf8ToWide(identity != nullptr ? identity : "");
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Starting: " << name << u". Version: " << kVersion;
  if (!loadZendra(stopEvent_)) return false;
  // Leaving PluginMain releases the actions (after joining the workers) and then the handles.
  struct Guards {
    RemoteActionHandlerPlugin& plugin;
    ~Guards() {
      plugin.releaseActions();
      plugin.closeZendraHandles();
    }
  } guards{*this};
  try {
    int error = 0;
    deletePending_ = keltra::TolmZendra_GetBool(handle1_, kDeletePendingPath, true, &error) == true;
    if (error != 0)
      LogMessage(NORV_TOLM_LOG_DEBUG, u"")
          << u"Cannot read " << kDeletePendingPath << u": " << ZendraErrorText(error);
    startWorkers();
    loadDoneActions();
    loadRemoteActionsTable();
    createImplSides();
    createLocalActionHandlers();
    ZendraSetting pending(handle1_, kPendingTablePath);
    pending.subscribeOnChangedEx([this](const std::u16string& path, int, const void*) {
      onPendingRemoteActionsChanged(path);
    });
    executor_.execute([this] {
      if (isZendraSynchronised()) checkForPendingRemoteActions();
    });
    executor_.execute([this] { setFullNetworkIsolationControllerType(); });
    // Every signal of the named event by any process asks for one local scan: users may signal
    // and wait on it, only administrators and the system may change it.
    auto security = std::make_unique<SecurityAttributes>();
    security->SetUsersReadWrite();
    HANDLE startScanEvent = CreateEventW(security->attributes, FALSE, FALSE, kStartScanEventName);
    auto waiter = std::make_unique<AsyncWaiter>(
        startScanEvent, false, [this] { executor_.execute([this] { startScan(); }); });
    executor_.scheduler().Run();
    LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Stopped: " << name;
    waiter.reset();
    security.reset();
    pending.unsubscribeOnChanged();
    return true;
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Failed " << name << u" error: " << error.what();
    stopWorkers();
    return false;
  }
}

void RemoteActionHandlerPlugin::PluginStop() {
  executor_.scheduler().Stop();
  stopWorkers();
  SetEvent(stopEvent_);
  LogMessage(NORV_TOLM_LOG_INFO, u"RemoteActionHandlerPlugin::PluginStop") << u"Stop signaled";
}

bool RemoteActionHandlerPlugin::loadZendra(HANDLE stopEvent) {
  int loaded = DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, nullptr);
  if (loaded != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionHandlerPlugin::loadZendra")
        << u"Failed to delay load zendra library! Error=" << loaded;
    return false;
  }
  handle1_ = loadZendraInternal(kClient1, stopEvent);
  if (handle1_ != nullptr) handle2_ = loadZendraInternal(kClient2, stopEvent);
  if (handle1_ != nullptr && handle2_ != nullptr) return true;
  closeZendraHandles();
  return false;
}

void RemoteActionHandlerPlugin::closeZendraHandles() {
  if (handle1_ != nullptr) keltra::TolmZendra_CloseHandle(handle1_);
  if (handle2_ != nullptr) keltra::TolmZendra_CloseHandle(handle2_);
  handle1_ = nullptr;
  handle2_ = nullptr;
}

std::u16string RemoteActionHandlerPlugin::readHalvrinConfig() {
  Win32Registry registry;
  // The plug-in is a 32-bit component: its installation's values are in the 32-bit view.
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string config;
  int error = 0;
  if (!registry.ReadString(u"SOFTWARE\\Norvane\\Halvrin", u"Config", config, &error)) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionHandlerPlugin::readHalvrinConfig")
        << u"Failed to read Config from Halvrin registry. Error: " << error;
    return u"";
  }
  return config;
}

std::u16string RemoteActionHandlerPlugin::getFullNetworkIsolationControllerType(
    const std::u16string& config) {
  constexpr char16_t kPrefix[] =
      u"RemoteActionHandlerPlugin::getFullNetworkIsolationControllerType";
  // The installer's edition codes: the direct line and its detection-and-response edition are
  // isolated through the store's own controller, the workstation and server editions of the line
  // managed on premises through theirs.
  static const std::map<std::u16string, std::u16string> types = {{u"obrik", u"obrik-zendra"},
                                                                 {u"obrikedr", u"obrik-zendra"},
                                                                 {u"vorawks", u"vora-zendra"},
                                                                 {u"vorasrv", u"vora-zendra"}};
  const auto found = types.find(NorvString::ToLower(config));
  if (found == types.end()) {
    LogMessage(NORV_TOLM_LOG_DEBUG, kPrefix)
        << u"controller type for '" << config << u"' was not found";
    return u"";
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, kPrefix)
      << u"controllers type for '" << config << u"' is '" << found->second << u"'";
  return found->second;
}

void RemoteActionHandlerPlugin::setFullNetworkIsolationControllerType() {
  const std::u16string type = getFullNetworkIsolationControllerType(readHalvrinConfig());
  if (type.empty()) return;
  const int error = keltra::TolmZendra_SetString(handle1_, kControllerTypePath, type.c_str());
  if (error != 0)
    LogMessage(NORV_TOLM_LOG_ERROR,
               u"RemoteActionHandlerPlugin::setFullNetworkIsolationControllerType")
        << u"Failed to set zendra value " << kControllerTypePath << u". Error: "
        << ZendraErrorText(error);
}

bool RemoteActionHandlerPlugin::isZendraSynchronised() {
  return ZendraSetting(handle1_, kLastUpdatePath).getInt64(0) != 0;
}

void RemoteActionHandlerPlugin::loadDoneActions() {
  const json table = ZendraSetting(handle1_, kDoneTablePath).getJSONObject();
  if (!table.is_object()) return;
  // An entry found at start may have been written just before the process ended, before the
  // store sent it: it counts as written now.
  const int64_t now = NowSeconds();
  for (const auto& [id, value] : table.items()) {
    const std::u16string doneId = NorvString::Utf8ToWide(id);
    addDoneAction(doneId);
    deliveries_[doneId] = DoneDelivery{now, 0, 0};
  }
}

void RemoteActionHandlerPlugin::loadRemoteActionsTable() {
  const json table = ZendraSetting(handle1_, kRemoteActionsPath).getJSONObject();
  if (!table.is_object()) return;
  for (const auto& [action, value] : table.items()) {
    // A member that is not one settings name cannot be a record of its own.
    if (IsNameSegment(action)) createRemoteAction(NorvString::Utf8ToWide(action));
  }
}

void RemoteActionHandlerPlugin::createImplSides() {
  for (const ActionDescriptor& record : Catalogue()) {
    if (record.kind != ActionDescriptor::kRemote) continue;
    implSides_.push_back(
        std::make_unique<CommonRemoteActionImplSide>(handle2_, executor_, record, *this));
    implSides_.back()->initialize();
  }
}

void RemoteActionHandlerPlugin::createLocalActionHandlers() {
  for (const ActionDescriptor& record : Catalogue()) {
    if (record.kind != ActionDescriptor::kLocal) continue;
    localHandlers_.push_back(
        std::make_unique<CommonLocalActionHandler>(handle2_, record, executor_, *this));
    localHandlers_.back()->initialize();
  }
}

void RemoteActionHandlerPlugin::onPendingRemoteActionsChanged(const std::u16string& path) {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"RemoteActionHandlerPlugin::onPendingRemoteActionsChanged")
      << u"Changed: " << path;
  if (!checkQueued_.exchange(true)) executor_.execute([this] { checkForPendingRemoteActions(); });
}

void RemoteActionHandlerPlugin::checkForPendingRemoteActions() {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"RemoteActionHandlerPlugin::checkForPendingRemoteActions")
      << u"Checking pending remote actions";
  std::vector<PendingAction> entries = readPendingActions();
  pruneDoneActions(entries);
  groups_.clear();
  for (PendingAction& entry : entries) {
    if (done_.find(entry.pendingId) == done_.end()) {
      groups_[pendingGroupKey(entry.action)].push_back(std::move(entry));
    } else if (deletePending_) {
      // Done, but still in the table: the process ended between the copy and the deletion.
      deletePendingEntry(entry);
    }
  }
  for (auto& [key, queue] : groups_) {
    std::stable_sort(
        queue.begin(), queue.end(),
        [](const PendingAction& a, const PendingAction& b) { return a.trigger < b.trigger; });
    queue.shrink_to_fit();
  }
  std::vector<std::u16string> keys;
  keys.reserve(groups_.size());
  for (const auto& [key, queue] : groups_) keys.push_back(key);
  for (const std::u16string& key : keys) processPendingGroup(key);
}

std::vector<PendingAction> RemoteActionHandlerPlugin::readPendingActions() {
  // Cleared before the read, so that a change during the pass queues another one.
  checkQueued_.exchange(false);
  std::vector<PendingAction> entries;
  const json table = ZendraSetting(handle1_, kPendingTablePath).getJSONObject();
  if (!table.is_object()) return entries;
  entries.reserve(table.size());
  for (const auto& [name, value] : table.items()) {
    PendingAction entry = getRemoteActionOptFromPendingList(name, value);
    if (!entry.pendingId.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

void RemoteActionHandlerPlugin::pruneDoneActions(const std::vector<PendingAction>& entries) {
  if (done_.empty()) return;
  std::set<std::u16string> pendingIds;
  for (const PendingAction& entry : entries) pendingIds.insert(entry.pendingId);
  // The store's answers, asked once per pass and only when an entry's member has gone.
  std::optional<std::pair<bool, int64_t>> store;
  for (auto id = done_.begin(); id != done_.end();) {
    if (pendingIds.count(*id) == 0 && !store) {
      int managed = 1;
      if (keltra::TolmZendra_IsRemotelyManaged(handle1_, &managed) != 0) managed = 1;
      store.emplace(managed != 0, ZendraSetting(handle1_, kLastUpdatePath).getInt64(0));
    }
    if (pendingIds.count(*id) != 0 || !doneEntryDelivered(*id, store->first, store->second)) {
      ++id;
      continue;
    }
    ZendraSetting(handle1_, std::u16string(kDoneTablePath) + u"." + *id).deleteValue();
    deliveries_.erase(*id);
    id = done_.erase(id);
  }
}

bool RemoteActionHandlerPlugin::doneEntryDelivered(const std::u16string& id, bool managed,
                                                   int64_t synced) {
  // The back end learns of a done entry from the store's patches only: one deleted before a patch
  // carried it never reaches it (the client deletes the pending member itself, so the member's
  // absence says nothing of that).
  if (!managed) return true;
  // The store stamps, in whole seconds, each synchronisation that brought it a base: a patch it
  // sent taken, or a patch refused as outdated and the base fetched (after which it sends the
  // patch again). A stamp later than the entry's write ends a synchronisation that ended after
  // it; each later stamp one that began after it and so sent a patch that held it. Two of those
  // make sure that one patch was taken, unless the base changed twice in a row meanwhile.
  DoneDelivery& delivery = deliveries_[id];
  if (delivery.since == 0) delivery.since = NowSeconds();
  if (synced > std::max(delivery.since, delivery.lastSync)) {
    delivery.lastSync = synced;
    ++delivery.syncs;
  }
  return delivery.syncs >= 3;
}

void RemoteActionHandlerPlugin::processPendingGroup(const std::u16string& key) {
  std::deque<PendingAction>& queue = groups_[pendingGroupKey(key)];
  while (!queue.empty()) {
    const int result = copyPendingActionToRemoteActionsTable(queue.front());
    if (result == kBusy) return;
    if (result == kNotWritten) {
      executor_.scheduler().RemoveTasks(kCopyRetryTask);
      executor_.scheduler().AddTask(std::make_unique<Norv::UniqueFuncTask>(
                                        kCopyRetryTask, [this] { checkForPendingRemoteActions(); }),
                                    kCopyRetryMs);
      return;
    }
    if (deletePending_) deletePendingEntry(queue.front());
    queue.pop_front();
    if (result == kCopied) return;
  }
}

void RemoteActionHandlerPlugin::deletePendingEntry(const PendingAction& entry) {
  ZendraSetting(handle1_, std::u16string(kPendingTablePath) + u"." + entry.pendingId).deleteValue();
}

int RemoteActionHandlerPlugin::copyPendingActionToRemoteActionsTable(const PendingAction& entry) {
  if (FindRemoteAction(entry.action) == nullptr && entry.action != kQuarantineAction) {
    answerNotImplemented(entry);
    return kAnswered;
  }
  RemoteActionRAHSide& side = getRemoteAction(entry.action);
  // A record the notifications show busy is busy; one they show idle is asked of the store, so
  // that a late notification of an earlier state cannot make a busy record look idle.
  if (side.state().cached() != kStateIdle || side.state().readStored() != kStateIdle) return kBusy;
  int error = 0;
  const int64_t previous = side.trigger.getInt64(0, &error);
  // A copy that a kill cut short before its state 0 left its mark: it started nothing, and the
  // request is copied again rather than taken for one that ran.
  int markError = 0;
  const int64_t mark = ZendraSetting(handle1_, side.copyMarkPath()).getInt64(0, &markError);
  // A mark beside a request that has its done entry is left from a copy that stored its state 0
  // and ended before the mark went: that request ran.
  const bool interrupted =
      markError == 0 && mark == entry.trigger &&
      !ZendraSetting(handle1_, std::u16string(kDoneTablePath) + u"." + DoneIdOf(entry.trigger))
           .getJSONObject()
           .is_object();
  // A record without a trigger has run nothing yet, whatever the first trigger is.
  if (error == 0 && previous == entry.trigger && !interrupted) {
    if (deletePending_)
      LogMessage(NORV_TOLM_LOG_DEBUG,
                 u"RemoteActionHandlerPlugin::copyPendingActionToRemoteActionsTable")
          << u"The action " << static_cast<long long>(entry.trigger)
          << u" has been already executed";
    return kAlreadyExecuted;
  }
  if (ZendraSetting(handle1_, side.copyMarkPath()).setInt64(entry.trigger) != 0) return kNotWritten;
  // The result of the request before goes first: the store sends what it holds at any moment of
  // the copy, and the new command id must never come with an old result.
  side.clearResult();
  side.trigger.setInt64(entry.trigger);
  side.commandId.setInt64(entry.commandId);
  side.params.setJSON(entry.params);
  side.setState(kStateRequested);
  return kCopied;
}

void RemoteActionHandlerPlugin::answerNotImplemented(const PendingAction& entry) {
  // No component executes this action: it is answered now, without a record of its own, and
  // recorded as done so that it is not answered again.
  LogMessage(NORV_TOLM_LOG_WARNING,
             u"RemoteActionHandlerPlugin::copyPendingActionToRemoteActionsTable")
      << u"No executor for the action " << entry.action << u"; answered not_implemented";
  const ResultTexts texts = ResultTextsOf(entry.action, u"not_implemented");
  ActionResult result{entry.commandId, texts.instruction, texts.status, texts.taskStatus};
  buildCommandStatus(result.commandId, result.instruction, result.status, result.taskStatus);
  markActionDone(entry.trigger, result);
}

RemoteActionRAHSide& RemoteActionHandlerPlugin::getRemoteAction(const std::u16string& action) {
  auto found = sides_.find(action);
  if (found != sides_.end()) return *found->second;
  return createRemoteAction(action);
}

RemoteActionRAHSide& RemoteActionHandlerPlugin::createRemoteAction(const std::u16string& action) {
  auto side = std::make_unique<RemoteActionRAHSide>(handle1_, executor_, action, *this);
  RemoteActionRAHSide& created = *side;
  sides_[action] = std::move(side);
  created.initialize();
  return created;
}

void RemoteActionHandlerPlugin::onActionResultReported(const std::u16string& action,
                                                       int64_t trigger,
                                                       const ActionResult& result) {
  // The done entry is written already (before the record went idle).
  executor_.execute([this, action] { processPendingGroup(action); });
}

void RemoteActionHandlerPlugin::markActionDone(int64_t trigger, const ActionResult& result) {
  const std::u16string id = DoneIdOf(trigger);
  // Reported again after a restart that came between the done entry and the idle state.
  if (done_.count(id) == 0) addDoneAction(id);
  deliveries_[id] = DoneDelivery{NowSeconds(), 0, 0};
  json entry = {{"command_id", result.commandId},
                {"instruction", NorvString::WideToUtf8(result.instruction)},
                {"status", NorvString::WideToUtf8(result.status)},
                {"task_status", NorvString::WideToUtf8(result.taskStatus)}};
  ZendraSetting(handle1_, std::u16string(kDoneTablePath) + u"." + id).setJSON(entry);
}

bool RemoteActionHandlerPlugin::addDoneAction(const std::u16string& id) {
  if (done_.insert(id).second) return true;
  LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionHandlerPlugin::addDoneAction")
      << u"Unexpected duplicate of done action with actionId " << id;
  return false;
}

std::u16string RemoteActionHandlerPlugin::readParamsAsText(const std::u16string& key) {
  if (key.empty()) return u"";
  int error = 0;
  const int type = keltra::TolmZendra_GetType(handle1_, key.c_str(), &error);
  if (error != 0) return u"";
  std::u16string text;
  switch (type) {
    case 1:
    case 2: {
      char16_t* json = keltra::TolmZendra_GetObjectAsString(handle1_, key.c_str(), &error);
      if (json != nullptr) {
        if (error == 0) text = json;
        keltra::TolmZendra_FreeString(json);
      }
      break;
    }
    case 3: {
      char16_t* value = keltra::TolmZendra_GetString(handle1_, key.c_str(), u"", &error);
      if (value != nullptr) {
        if (error == 0) text = value;
        keltra::TolmZendra_FreeString(value);
      }
      break;
    }
    case 4: {
      const int64_t value = keltra::TolmZendra_GetInt64(handle1_, key.c_str(), 0, &error);
      if (error == 0) text = NorvString::Utf8ToWide(std::to_string(value));
      break;
    }
    case 5: {
      const bool value = keltra::TolmZendra_GetBool(handle1_, key.c_str(), false, &error);
      if (error == 0) text = value ? u"true" : u"false";
      break;
    }
    default:
      break;
  }
  return text;
}

void RemoteActionHandlerPlugin::onActionTriggered(const ActionDescriptor& descriptor,
                                                  int64_t trigger,
                                                  CommonRemoteActionImplSide* executingSide) {
  ActionExecutionRequest request;
  request.descriptor = descriptor;
  request.trigger = trigger;
  if (!descriptor.commandIdKey.empty())
    request.commandId = ZendraSetting(handle1_, descriptor.commandIdKey).getInt64(0);
  request.params = readParamsAsText(descriptor.paramsKey);
  request.executingSide = executingSide;
  LogMessage(NORV_TOLM_LOG_DEBUG, u"RemoteActionHandlerPlugin::onActionTriggered")
      << u"Action triggered, trigger " << static_cast<long long>(trigger);
  scheduleActionExecution(request);
}

void RemoteActionHandlerPlugin::scheduleActionExecution(const ActionExecutionRequest& request) {
  auto worker = workers_.find(request.descriptor.queue);
  if (worker == workers_.end()) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionHandlerPlugin::scheduleActionExecution")
        << u"No worker for queue " << request.descriptor.queue;
    if (CommonLocalActionHandler* local = localHandlerOf(request.descriptor)) local->onExecuted();
    return;
  }
  worker->second->enqueue(request);
}

std::unique_ptr<IActionExecutor> RemoteActionHandlerPlugin::createExecutor() {
  return factory_ ? factory_(handle1_, stopEvent_) : MakeRemoteActionExecutor(handle1_, stopEvent_);
}

void RemoteActionHandlerPlugin::deleteExecutor(std::unique_ptr<IActionExecutor> executor) {
  executor.reset();
}

void RemoteActionHandlerPlugin::executeRemoteAction(const ActionExecutionRequest& request) {
  constexpr char16_t kPrefix[] = u"RemoteActionHandlerPlugin::executeRemoteAction";
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << u"Executing: " << request.descriptor.action << u", command_id: "
      << static_cast<long long>(request.commandId);
  if (!request.params.empty())
    LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Params: " << request.params;
  // The action starts only once the store holds state 1: after a kill, a record in state 1 is
  // failed at the next start and never run again.
  if (request.executingSide != nullptr && request.executingSide->setState(kStateExecuting) != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Cannot mark " << request.descriptor.action << u" as executing; not started";
    onActionExecuted(request, u"failed");
    return;
  }
  std::u16string state;
  try {
    std::unique_ptr<IActionExecutor> executor = createExecutor();
    state = executor->executeAction(request.descriptor.action, request);
    deleteExecutor(std::move(executor));
  } catch (const std::exception& error) {
    // Nothing is thrown to the worker: the record still gets its result.
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Action failed: " << error.what();
    state = u"failed";
  }
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Done executing: " << request.descriptor.action;
  onActionExecuted(request, state);
}

void RemoteActionHandlerPlugin::onActionExecuted(const ActionExecutionRequest& request,
                                                 const std::u16string& state) {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"RemoteActionHandlerPlugin::onActionExecuted")
      << u"OnActionExecuted, trigger " << static_cast<long long>(request.trigger);
  if (request.descriptor.kind == ActionDescriptor::kLocal) {
    updateZendraOnActionExecuted(request);
    if (CommonLocalActionHandler* local = localHandlerOf(request.descriptor)) local->onExecuted();
  }
  if (request.executingSide != nullptr) request.executingSide->writeResults(state);
}

void RemoteActionHandlerPlugin::updateZendraOnActionExecuted(
    const ActionExecutionRequest& request) {
  const std::u16string& path = request.descriptor.acknowledgementKey;
  int error = keltra::TolmZendra_SetInt64(handle1_, path.c_str(), request.trigger);
  if (error != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionHandlerPlugin::updateZendraOnActionExecuted")
        << u"Failed to update result for " << path << u": " << ZendraErrorText(error);
}

CommonLocalActionHandler* RemoteActionHandlerPlugin::localHandlerOf(
    const ActionDescriptor& descriptor) {
  // The list is filled before the scheduler runs and emptied only after the workers are joined.
  for (auto& handler : localHandlers_)
    if (handler->descriptor().triggerKey == descriptor.triggerKey) return handler.get();
  return nullptr;
}

void RemoteActionHandlerPlugin::startScan() {
  constexpr char16_t kPrefix[] = u"RemoteActionHandlerPlugin::startScan";
  int error = 0;
  TolmZendraHandle handle = keltra::TolmZendra_OpenHandle(kProduct, kMachine, kClient1, &error);
  if (handle == nullptr || error != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Failed to open zendra handle. Error = " << ZendraErrorText(error);
    if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
    return;
  }
  const int32_t value = keltra::TolmZendra_GetInt32(handle, kLocalScanTriggerPath, 0, &error);
  if (error != 0 && error != 10) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Failed reading from zendra var " << kLocalScanTriggerPath << u": "
        << ZendraErrorText(error);
  } else {
    const int32_t next = error == 10 ? 1 : (value < INT32_MAX ? value + 1 : value);
    error = keltra::TolmZendra_SetInt32(handle, kLocalScanTriggerPath, next);
    if (error != 0)
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"Failed changing " << kLocalScanTriggerPath << u": " << ZendraErrorText(error);
  }
  keltra::TolmZendra_CloseHandle(handle);
}

}  // namespace remoteactions
