/*
 * Holds the state of scanning tasks: result names, time, infections, errors and progress. A manual
 * task guards its lists and current item with stateMutex_, so that engine threads and readers can
 * use them together. A sub-task also maps its own progress onto its share of a larger scan.
 */
#include "scanner/scanning_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// Task keys: 0 means no task, so the first is 1.
std::atomic<uint32_t> g_lastTaskKey{0};

}  // namespace

// Keeps distinct texts up to the cap and then only counts. With a cap of 2, adding A, B, A, C, C,
// D keeps A and B and gives a total of 4: the repeated A is skipped, and the second C equals the
// last overflow.
void CappedErrorList::Add(const QString& text) {
  if (items_.contains(text)) return;
  if (items_.size() >= cap_) {
    if (text != lastOverflow_) {
      lastOverflow_ = text;
      ++total_;
    }
    return;
  }
  items_.append(text);
  total_ = static_cast<int>(items_.size());
}

QString CappedErrorList::At(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : QString();
}

ScanningTask::~ScanningTask() = default;

QString ScanningTask::ResultName(int code) const {
  switch (code) {
    case kCompleted:
      return QStringLiteral("Completed");
    case kStartFailed:
      return QStringLiteral("StartFailed");
    case kCancelled:
      return QStringLiteral("Cancelled");
    case kError:
      return QStringLiteral("Error");
    case kRebootNeeded:
      return QStringLiteral("RebootNeeded");
    default:
      return QStringLiteral("Unknown");
  }
}

int64_t ScanningTask::Now() const {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ManualScanningTask::ManualScanningTask() : key_(++g_lastTaskKey) {
  // After 4294967295 the counter wraps to 0, the value for no task, so another key is drawn.
  if (key_ == 0) key_ = ++g_lastTaskKey;
}

ManualScanningTask::~ManualScanningTask() = default;

int ManualScanningTask::GetInfectionCount() const {
  std::lock_guard lock(stateMutex_);
  return keepInfections_ ? static_cast<int>(infections_.size()) : infectionCounter_;
}

void ManualScanningTask::SetCurrentItem(const QString& item) {
  std::lock_guard lock(stateMutex_);
  currentItem_ = item;
}

QString ManualScanningTask::GetCurrentItem() const {
  std::lock_guard lock(stateMutex_);
  return currentItem_;
}

Infection ManualScanningTask::GetInfection(int index) const {
  std::lock_guard lock(stateMutex_);
  // at() throws std::out_of_range for a bad index, unlike the lookup across parts in
  // ComplexScanningTask.
  return *infections_.at(index);
}

void ManualScanningTask::SetInfection(int index, const Infection& infection) {
  std::lock_guard lock(stateMutex_);
  *infections_.at(index) = infection;
}

void ManualScanningTask::AddError(const QString& text) {
  std::lock_guard lock(stateMutex_);
  errors_.Add(text);
}

CappedErrorList ManualScanningTask::GetErrors() const {
  std::lock_guard lock(stateMutex_);
  return errors_;
}

// Returns null when infections are only counted. Otherwise the pointer stays good as the list
// grows, because each record has its own allocation.
Infection* ManualScanningTask::AddInfection(const Infection& infection) {
  std::lock_guard lock(stateMutex_);
  if (!keepInfections_) {
    ++infectionCounter_;
    return nullptr;
  }
  infections_.push_back(std::make_unique<Infection>(infection));
  infections_.back()->SetScanningTaskKey(key_);
  return infections_.back().get();
}

// With offset 30 and weight 70, a part at 50 percent gives 30 + 70 * 50 / 100 = 65.
uint32_t ManualScanningSubTask::GetWeightedProgress() {
  const uint32_t reported = GetProgress();
  uint32_t progress = reported;
  if (reported == 0 && GetScannedItems() > 0) progress = UpdatePseudoProgress();
  // The first real figures may be lower than the estimate already shown: after an estimate of 3, a
  // reported 1 still counts as 3.
  if (reported > 0) progress = std::max(progress, pseudoProgress_.load());
  return offset_ + weight_ * progress / 100;
}

uint32_t ManualScanningSubTask::UpdatePseudoProgress() {
  const int64_t elapsed = std::max<int64_t>(GetElapsedSeconds(), 0);
  // One point for each minute begun, up to 5: 130 seconds give 130 / 60 + 1 = 3. The lower bound
  // of 0 above keeps a negative time from becoming a huge unsigned number.
  pseudoProgress_ = static_cast<uint32_t>(std::min<int64_t>(elapsed / 60 + 1, 5));
  return pseudoProgress_;
}
