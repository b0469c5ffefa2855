#include "remoteactions/remote_action.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/task_scheduler.h"
#include "remoteactions/execution.h"
#include "remoteactions/remote_action_plugin.h"
#include "remoteactions/result_telemetry.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace remoteactions {
namespace {

using norv::logging::LogMessage;

// The settings client's value type of a 64-bit integer.
constexpr int kIntegerType = 4;

std::u16string RecordPath(const std::u16string& action) {
  return std::u16string(kRemoteActionsPath) + u"." + action;
}

// The name of a record's later report: one queued at a time per record.
std::string ReportTaskName(const std::u16string& action) {
  return "ReportResult " + NorvString::WideToUtf8(action);
}

// Ends the program whose process id a record left executing holds, when it still runs.
void EndOrphanedProgram(TolmZendraHandle handle, const std::u16string& action,
                        const std::u16string& basePath) {
  constexpr char16_t kPrefix[] = u"CommonRemoteActionImplSide::initialize";
  int error = 0;
  const int64_t id = ZendraSetting(handle, ProcessMarkPath(basePath)).getInt64(0, &error);
  if (error != 0 || id <= 0 || id > INT32_MAX) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  // Ended already: nothing of it can still change what happened.
  if (process == nullptr) return;
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
        << u"The program " << static_cast<long long>(id) << u" of " << action
        << u" outlived the process that started it; ending it";
    if (!TerminateProcess(process, 666) || WaitForSingleObject(process, 30000) != WAIT_OBJECT_0)
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"Cannot end the program " << static_cast<long long>(id) << u" of " << action << u": "
          << static_cast<unsigned long>(GetLastError());
  }
  CloseHandle(process);
  ZendraSetting(handle, ProcessMarkPath(basePath)).deleteValue();
}

}  // namespace

std::u16string ProcessMarkPath(const std::u16string& basePath) {
  return basePath + u".internal.process_id";
}

RemoteActionStateVar::RemoteActionStateVar(TolmZendraHandle handle,
                                           IRActionStateChangeHandler& handler,
                                           const std::u16string& basePath)
    : handle_(handle), handler_(handler), setting_(handle, basePath + u".state") {}

int32_t RemoteActionStateVar::subscribeAndRead() {
  setting_.subscribeOnChangedEx([this](const std::u16string&, int type, const void* value) {
    // Each notification is judged by the value it carries, so that a late delivery answers for
    // its own change; a removal is the idle state.
    if (value == nullptr) {
      onStateChanged(kStateIdle);
    } else if (type == kIntegerType) {
      onStateChanged(*static_cast<const int64_t*>(value));
    } else {
      LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionStateVar::onStateChanged")
          << u"Unknown remote action state of type " << type;
    }
  });
  const int32_t state = readStored();
  cached_.store(state);
  return state;
}

int32_t RemoteActionStateVar::readStored() {
  int error = 0;
  const int64_t state = setting_.getInt64(kStateIdle, &error);
  if (error == 10) return kStateIdle;
  if (error != 0) return cached_.load();
  return state >= 0 && state <= 3 ? static_cast<int32_t>(state) : -1;
}

void RemoteActionStateVar::onStateChanged(int64_t state) {
  if (state < 0 || state > 3) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionStateVar::onStateChanged")
        << u"Unknown remote action state: " << static_cast<long long>(state);
    return;
  }
  cached_.store(static_cast<int32_t>(state));
  switch (state) {
    case kStateRequested:
      handler_.onRequested();
      break;
    case kStateExecuting:
      handler_.onExecuting();
      break;
    case kStateResultReady:
      handler_.onResultReady();
      break;
    default:
      handler_.onIdle();
      break;
  }
}

RemoteAction::RemoteAction(TolmZendraHandle handle, AsyncActionExecutor& executor,
                           std::u16string action)
    : trigger(handle, RecordPath(action) + u".trigger"),
      commandId(handle, RecordPath(action) + u".command_id"),
      params(handle, RecordPath(action) + u".params"),
      resultInstruction(handle, RecordPath(action) + u".result.instruction"),
      resultStatus(handle, RecordPath(action) + u".result.status"),
      resultTaskStatus(handle, RecordPath(action) + u".result.task_status"),
      handle_(handle),
      executor_(executor),
      action_(std::move(action)),
      basePath_(RecordPath(action_)),
      state_(handle, *this, basePath_),
      internalPath_(basePath_ + u".internal"),
      resultPath_(basePath_ + u".result"),
      copyMarkPath_(basePath_ + u".internal.copy_trigger") {}

RemoteAction::~RemoteAction() = default;

int RemoteAction::setState(int32_t state) {
  if (state == kStateRequested) clearResult();
  const int error = state_.setting().setInt64(state);
  state_.store(state);
  // The copy mark goes only once state 0 is in the store: a copy cut short at any step before it
  // is copied again instead of being taken for a request that ran.
  if (state == kStateRequested && error == 0) ZendraSetting(handle_, internalPath_).deleteValue();
  return error;
}

void RemoteAction::clearResult() { ZendraSetting(handle_, resultPath_).deleteValue(); }

void RemoteAction::writeResults(const std::u16string& stateText) {
  const ResultTexts texts = ResultTextsOf(action_, stateText);
  resultInstruction.setString(texts.instruction);
  resultStatus.setString(texts.status);
  resultTaskStatus.setString(texts.taskStatus);
  setState(kStateResultReady);
}

CommonRemoteActionImplSide::CommonRemoteActionImplSide(TolmZendraHandle handle,
                                                       AsyncActionExecutor& executor,
                                                       const ActionDescriptor& descriptor,
                                                       RemoteActionHandlerPlugin& plugin)
    : RemoteAction(handle, executor, descriptor.action), descriptor_(descriptor), plugin_(plugin) {}

CommonRemoteActionImplSide::~CommonRemoteActionImplSide() {
  if (state().setting().subscribed()) state().setting().unsubscribeOnChanged();
}

void CommonRemoteActionImplSide::initialize() {
  const int32_t state = this->state().subscribeAndRead();
  if (state == kStateRequested) {
    onRequested();
  } else if (state == kStateExecuting) {
    // The process ended while the action ran: nothing resumes it, and its group would accept no
    // new request. It ends as failed and is reported.
    LogMessage(NORV_TOLM_LOG_WARNING, u"CommonRemoteActionImplSide::initialize")
        << u"The action " << action() << u" was executing when the plug-in stopped; failed";
    EndOrphanedProgram(handle_, action(), basePath());
    writeResults(u"failed");
  }
}

void CommonRemoteActionImplSide::onRequested() {
  executor_.execute([this] {
    const int64_t value = trigger.getInt64(0);
    plugin_.onActionTriggered(descriptor_, value, this);
  });
}

RemoteActionRAHSide::RemoteActionRAHSide(TolmZendraHandle handle, AsyncActionExecutor& executor,
                                         std::u16string action, RemoteActionHandlerPlugin& plugin)
    : RemoteAction(handle, executor, std::move(action)), plugin_(plugin) {}

RemoteActionRAHSide::~RemoteActionRAHSide() {
  if (state().setting().subscribed()) state().setting().unsubscribeOnChanged();
  // A report waiting to be sent again calls this object: it goes with it. The record stays
  // "result ready", so the next start reports it.
  executor_.scheduler().RemoveTasks(ReportTaskName(action()));
}

void RemoteActionRAHSide::initialize() {
  if (state().subscribeAndRead() == kStateResultReady) onResultReady();
}

void RemoteActionRAHSide::onResultReady() {
  executor_.execute([this] { reportResult(); });
}

void RemoteActionRAHSide::reportResult() {
  // A result is reported once: a second notification of the same result finds the record idle.
  if (state().readStored() != kStateResultReady) return;
  // The store tells of a change, and answers reads with it, before the change is on its disk:
  // a status sent now and a kill of the store before that would leave the record executing, and
  // the next start would report a second outcome, a failure. Writing the same state again is
  // answered only once the store's earlier changes are durable; a change it lost fails it.
  if (state().setting().setInt64(kStateResultReady) != 0) {
    // Refused or lost: the record is reported once the store holds its result ready durably,
    // here or at the next start.
    if (state().readStored() == kStateResultReady && !scheduleRetry())
      LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionRAHSide::reportResult")
          << u"The store did not confirm the result of " << action() << u" in " << kReportAttempts
          << u" attempts; it is reported at the next start";
    return;
  }
  ActionResult result;
  result.commandId = commandId.getInt64(0);
  result.instruction = resultInstruction.getString(action());
  result.status = resultStatus.getString(u"");
  result.taskStatus = resultTaskStatus.getString(u"");
  if (!buildCommandStatus(result.commandId, result.instruction, result.status, result.taskStatus)) {
    // Right after a restart of the host the metrics service may not take messages yet: the
    // status is sent again later, and only a sent (or given up) status makes the record idle.
    if (scheduleRetry()) return;
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionRAHSide::reportResult")
        << u"The status of command " << result.commandId << u" could not be sent in "
        << kReportAttempts << u" attempts; the result is recorded without it";
  }
  reportAttempts_ = 0;
  // The done entry is in the store before the record is idle: a process killed in between
  // reports the same result again at its start, never none.
  const int64_t value = trigger.getInt64(0);
  plugin_.markActionDone(value, result);
  setState(kStateIdle);
  plugin_.onActionResultReported(action(), value, result);
}

bool RemoteActionRAHSide::scheduleRetry() {
  if (++reportAttempts_ >= kReportAttempts) {
    reportAttempts_ = 0;
    return false;
  }
  executor_.scheduler().AddTask(
      std::make_unique<Norv::UniqueFuncTask>(ReportTaskName(action()), [this] { reportResult(); }),
      kReportRetryMs);
  return true;
}

CommonLocalActionHandler::CommonLocalActionHandler(TolmZendraHandle handle,
                                                   const ActionDescriptor& descriptor,
                                                   AsyncActionExecutor& executor,
                                                   RemoteActionHandlerPlugin& plugin)
    : handle_(handle),
      descriptor_(descriptor),
      executor_(executor),
      plugin_(plugin),
      trigger_(handle, descriptor.triggerKey),
      acknowledgement_(handle, descriptor.acknowledgementKey) {}

CommonLocalActionHandler::~CommonLocalActionHandler() {
  if (trigger_.subscribed()) trigger_.unsubscribeOnChanged();
}

void CommonLocalActionHandler::initialize() {
  trigger_.subscribeOnChangedEx([this](const std::u16string&, int, const void*) {
    executor_.execute([this] { checkTrigger(); });
  });
  executor_.execute([this] { checkTrigger(); });
}

void CommonLocalActionHandler::checkTrigger() {
  // One request at a time: a trigger raised while one waits or runs is seen by the check that
  // follows its end, which then asks for one more run.
  if (inFlight_.load()) return;
  const int64_t trigger = trigger_.getInt64(0);
  const int64_t acknowledged = acknowledgement_.getInt64(0);
  if (trigger <= acknowledged) return;
  inFlight_.store(true);
  plugin_.onActionTriggered(descriptor_, trigger, nullptr);
}

void CommonLocalActionHandler::onExecuted() {
  inFlight_.store(false);
  executor_.execute([this] { checkTrigger(); });
}

}  // namespace remoteactions
