/*
 * Works through the list on the cleaner thread, in step with an engine that answers by callback.
 * For each record the loop hands a copy to the adapter and blocks on an event; OnScanEnd writes
 * the outcome back into the record and sets the event, after which the end hook counts it. The
 * callback finds its record through currentIndex_, so no second task may be started before the
 * first has ended. Meanwhile the owner's timer moves the progress between the loop's exact steps.
 */
#include "scanner/infections/infection_remover.h"

#include <QTimerEvent>
#include <algorithm>
#include <chrono>
#include <memory>

#include "norv/logging/log.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/infection.h"
#include "scanner/infections/removal_task.h"
#include "win32/sync.h"

namespace {

// The progress timer: coarse, since the estimate moves by one percent per 15 seconds at most.
constexpr int kProgressTimerMs = 5000;
// Seconds a record's removal takes for each percent of the estimate.
constexpr int kSecondsPerEstimatedPercent = 15;

// A steady clock, so that a change of the system time does not disturb the elapsed seconds.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The event starts unset and clears itself after releasing one wait, so one record's end cannot
// release the wait for the next.
MultipleInfectionRemover::MultipleInfectionRemover(ScanApiAdapter* adapter)
    : adapter_(adapter), removalDone_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

MultipleInfectionRemover::~MultipleInfectionRemover() {
  // The owner waits for the thread before it lets the cleaner go; a run still under way would
  // otherwise touch a destroyed object.
  wait();
  // Qt wants a timer killed on the thread that the object lives in, so the cleaner must be
  // destroyed there.
  if (timerId_ != 0) killTimer(timerId_);
  if (removalDone_ != nullptr) CloseHandle(removalDone_);
}

void MultipleInfectionRemover::Reset() {
  infections_.clear();
  removedCount_ = 0;
  // A run's failures are its own: without this the next run would count the last one's again.
  failedCount_ = 0;
  restartNeeded_.store(false);
}

void MultipleInfectionRemover::AddInfection(Infection* infection) { infections_.append(infection); }

void MultipleInfectionRemover::Start() {
  if (timerId_ == 0) timerId_ = startTimer(kProgressTimerMs, Qt::CoarseTimer);
  // Cleared before the thread starts; afterwards it could wipe out the mark of a short run already
  // over.
  finished_.store(false);
  start(QThread::InheritPriority);
}

void MultipleInfectionRemover::run() {
  constexpr const char* kTag = "MultipleInfectionRemover::run";
  currentIndex_.store(0);
  while (currentIndex_.load() < infections_.size()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Removing infection %d/%d", kTag,
                       currentIndex_.load(), static_cast<int>(infections_.size()));
    // An override that returns false ends the run early; progress still goes to 100 and
    // OnRemovalDone still runs.
    if (!RemoveCurrentInfection()) break;
    currentIndex_.fetch_add(1);
  }
  progress_.store(100);
  finished_.store(true);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: All removal done", kTag);
  OnRemovalDone();
}

bool MultipleInfectionRemover::RemoveCurrentInfection() {
  const int index = currentIndex_.load();
  Infection* infection = infections_.at(index);
  itemStartMs_.store(SteadyMs());
  OnInfectionRemovalStart(index, infection);
  if (NeedsRemovalTask(infection))
    RemoveInfectionWithAsyncScanTask();
  else
    HandleInfectionWithoutAsyncScanTask();
  // Set before the end hook, since an override may publish it. With three records the steps are
  // 33, 66 and 100.
  progress_.store((index + 1) * 100 / static_cast<int>(infections_.size()));
  OnInfectionRemovalEnd(index, infection);
  return true;
}

void MultipleInfectionRemover::RemoveInfectionWithAsyncScanTask() {
  constexpr const char* kTag = "MultipleInfectionRemover::RemoveInfectionWithAsyncScanTask";
  const int index = currentIndex_.load();
  if (StartRemovalTask(index)) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Started to remove infection %d", kTag, index);
    WaitUntilCurrentInfectionRemovalDone();
    return;
  }
  NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to start removal task for infection %d", kTag,
                     index);
  // No OnScanEnd follows a task that was not taken, so waiting here would block for good. The
  // error makes the end hook count a failure.
  infections_.at(index)->removalError = kRemovalNotStarted;
}

// The handler is set before the hand-over because the end may arrive on another thread before this
// call returns. When the task is refused, the unique_ptr destroys it, so the adapter must not keep
// the pointer.
bool MultipleInfectionRemover::StartRemovalTask(int index) {
  auto task = std::make_unique<RemovalTask>();
  task->SetInfection(*infections_.at(index));
  task->SetEventHandler(this);
  task->MarkStart();
  if (adapter_ == nullptr) return false;
  if (!adapter_->StartRemovalTask(task.get(), false)) return false;
  // The adapter holds the task until its end; OnScanEnd destroys it.
  task.release();
  return true;
}

void MultipleInfectionRemover::HandleInfectionWithoutAsyncScanTask() {
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG,
                     "%s: ", "MultipleInfectionRemover::HandleInfectionWithoutAsyncScanTask");
  Infection* infection = infections_.at(currentIndex_.load());
  if (adapter_ != nullptr && infection != nullptr && IsExcludeAction(infection))
    adapter_->ExcludeMalware(infection);
}

void MultipleInfectionRemover::WaitUntilCurrentInfectionRemovalDone() {
  // An end that came before this call has left the event set, and the wait returns at once. There
  // is no timeout: the run depends on the adapter reporting the end of each task it took.
  WaitForSingleObject(removalDone_, INFINITE);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Removal of infection completed",
                     "MultipleInfectionRemover::WaitUntilCurrentInfectionRemovalDone");
}

bool MultipleInfectionRemover::NeedsRemovalTask(const Infection* infection) const {
  const int action = infection->GetAction();
  return action != Infection::kActionNone && action != Infection::kActionExclude;
}

bool MultipleInfectionRemover::IsExcludeAction(const Infection* infection) const {
  return infection->GetAction() == Infection::kActionExclude;
}

void MultipleInfectionRemover::OnScanEnd(ScanningTask* task) {
  // Takes back the ownership released in StartRemovalTask. The cast is unchecked, so this handler
  // must be given removal tasks alone.
  std::unique_ptr<RemovalTask> removal(static_cast<RemovalTask*>(task));
  if (removal->GetResult() == ScanningTask::kRebootNeeded) restartNeeded_.store(true);
  const int index = currentIndex_.load();
  const Infection& outcome = removal->GetInfection();
  NorvTolmLog_PrintA(
      NORV_TOLM_LOG_DEBUG, "%s: Removal of infection %d completed, removal result %d, error %d",
      "MultipleInfectionRemover::OnScanEnd", index, removal->GetResult(), outcome.removalError);
  if (index >= 0 && index < infections_.size()) {
    Infection* record = infections_.at(index);
    record->removalError = outcome.removalError;
    record->SetEngineJson(QString::fromUtf8(outcome.GetEngineJson()));
  }
  removal.reset();
  // Comes last: from here the loop may read the record and move the index on.
  SetEvent(removalDone_);
}

void MultipleInfectionRemover::OnInfectionRemovalEnd(int, Infection* infection) {
  const int action = infection->GetAction();
  if (action == Infection::kActionNone || action == Infection::kActionExclude) return;
  // Error 1, removed but awaiting a restart, counts as removed; kRemovalNotStarted, 7, counts as
  // failed.
  if (infection->removalError < 2)
    ++removedCount_;
  else
    ++failedCount_;
}

int MultipleInfectionRemover::GetCurrentElapsedSeconds() const {
  const int64_t elapsed = SteadyMs() - itemStartMs_.load();
  // The loop may restart the clock between the two reads and make the difference negative, hence
  // the 0.
  return elapsed > 0 ? static_cast<int>(elapsed / 1000) : 0;
}

void MultipleInfectionRemover::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timerId_ || timerId_ == 0) {
    QThread::timerEvent(event);
    return;
  }
  const int size = static_cast<int>(infections_.size());
  const int index = currentIndex_.load();
  if (finished_.load() || size == 0 || index < 0 || index >= size) return;
  // The estimate stays within the current record's share. With four records, index 1 and 40
  // seconds gone it is 25 + 40 / 15 = 27, and it stops at 50 however long the removal takes.
  const int stepEnd = (index * 100 + 100) / size;
  const int estimate = std::min(
      index * 100 / size + GetCurrentElapsedSeconds() / kSecondsPerEstimatedPercent, stepEnd);
  if (progress_.exchange(estimate) != estimate) OnInfectionRemovalProgress();
}
