/*
 * Runs a scan made of several parts, one after another, and reports it to its event handler as a
 * single scan. AddPart queues the parts, Start hands the first to the engine adapter, and the
 * OnScanEnd of a part either starts the next one or finishes the whole. Progress follows the
 * part's weight and offset, and its item count is added to that of the parts already ended. mutex_
 * guards parts_ and currentIndex_, and several helpers expect the caller to hold it. The reporting
 * variant also writes a console line that overwrites itself, under a second mutex, displayMutex_.
 */
#include "scanner/complex_scanning_task.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "norv/logging/log.h"
#include "scanner/engine/scan_api_adapter.h"
#include "win32/console.h"
#include "win32/text.h"

namespace {

// What an index beyond every part's records gives.
const Infection& EmptyInfection() {
  // Static, because callers get a reference that must outlive the call.
  static const Infection empty;
  return empty;
}

// The lengths of "Scanned items: ", "Infections: ", "Current item: ", three " | " and 20.
constexpr int kProgressLineFixedWidth = 70;
// Used when the console has 70 columns or fewer, and when its width is unknown (0).
constexpr int kNarrowItemFieldWidth = 32;

// The call fails when standard output is a file or a pipe, and 0 then stands for an unknown width.
// The width is that of the screen buffer, which may be wider than the window.
int StandardOutputColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.dwSize.X;
}

QByteArray ToAnsi(const QString& text) {
  if (text.isEmpty()) return QByteArray();
  const auto* wide = reinterpret_cast<LPCWSTR>(text.utf16());
  const int length = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so the size counts no
  // terminating null.
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return QByteArray();
  QByteArray bytes(size, '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

void AppendNumber(QByteArray* line, uint32_t value) {
  // A uint32_t has at most 10 digits, and to_chars writes no terminator, so the length comes from
  // the returned end.
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line->append(digits, static_cast<int>(end - digits));
}

// UTF-16 units in the local 8-bit code page, where ASCII stands for itself.
void AppendAnsi(QByteArray* line, const QChar* units, int count) {
  // The whole range is checked before a byte is appended, so the fallback can convert it from the
  // start without repeating anything.
  for (int i = 0; i < count; ++i)
    if (units[i].unicode() >= 0x80) {
      line->append(ToAnsi(QString(units, count)));
      return;
    }
  const int at = line->size();
  line->resize(at + count);
  char* out = line->data() + at;
  for (int i = 0; i < count; ++i) out[i] = static_cast<char>(units[i].unicode());
}

}  // namespace

// The task's lines go to the engine adapter's log, beside the engine's callbacks that drive it.
ComplexScanningTask::~ComplexScanningTask() {
  std::lock_guard lock(mutex_);
  parts_.clear();
}

// Replaces the running item count with a fresh sum over the parts. Finish gets here with mutex_
// already held, so nothing on this path may lock it again.
void ComplexScanningTask::MarkEnd() {
  ScanningTask::MarkEnd();
  SumScannedItems();
}

// The part is fully set up, with this task as its event handler, before it joins parts_. The task
// owns it; the returned pointer is good until the task is destroyed or AbortScanning drops the
// part.
ManualScanningSubTask* ComplexScanningTask::AddPart(int targetKind, const QStringList& targets,
                                                    uint32_t weight, uint32_t offset) {
  auto part = std::make_unique<ManualScanningSubTask>();
  part->SetTargetKind(targetKind);
  part->SetTargets(targets);
  part->SetWeight(weight, offset);
  part->SetEventHandler(this);
  std::lock_guard lock(mutex_);
  parts_.push_back(std::move(part));
  return parts_.back().get();
}

ManualScanningSubTask* ComplexScanningTask::GetPart(int index) {
  std::lock_guard lock(mutex_);
  return index >= 0 && index < static_cast<int>(parts_.size()) ? parts_[index].get() : nullptr;
}

// The caller holds mutex_. Gives null once the last part has ended, because OnScanEnd then leaves
// currentIndex_ equal to the number of parts.
ManualScanningSubTask* ComplexScanningTask::CurrentPartLocked() {
  return currentIndex_ >= 0 && currentIndex_ < static_cast<int>(parts_.size())
             ? parts_[currentIndex_].get()
             : nullptr;
}

ManualScanningSubTask* ComplexScanningTask::GetCurrentPart() {
  std::lock_guard lock(mutex_);
  return CurrentPartLocked();
}

ManualScanningSubTask* ComplexScanningTask::GetLastPart() {
  std::lock_guard lock(mutex_);
  return parts_.empty() ? nullptr : parts_.back().get();
}

int ComplexScanningTask::GetCurrentIndex() {
  std::lock_guard lock(mutex_);
  return currentIndex_;
}

// Adds up the counters, not the records: a part that keeps no records still counts here, though
// GetInfectionAt cannot reach its infections.
int ComplexScanningTask::GetInfectionTotal() {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& part : parts_) total += part->GetInfectionCount();
  return total;
}

// Treats the parts' records as one list. With 3 records in the first part and 2 in the second,
// index 4 becomes 4 - 3 = 1, the second record of the second part.
const Infection& ComplexScanningTask::GetInfectionAt(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0) return EmptyInfection();
  for (const auto& part : parts_) {
    const int kept = static_cast<int>(part->GetInfections().size());
    if (index < kept) return *part->GetInfections()[index];
    index -= kept;
  }
  return EmptyInfection();
}

Infection ComplexScanningTask::GetInfection(int index) const { return GetInfectionAt(index); }

// Finds the record as GetInfectionAt does; an index outside the records changes nothing.
void ComplexScanningTask::SetInfection(int index, const Infection& infection) {
  std::lock_guard lock(mutex_);
  if (index < 0) return;
  for (const auto& part : parts_) {
    const int kept = static_cast<int>(part->GetInfections().size());
    if (index < kept) {
      part->SetInfection(index, infection);
      return;
    }
    index -= kept;
  }
}

CappedErrorList ComplexScanningTask::GetErrors() const {
  std::lock_guard lock(mutex_);
  if (parts_.empty()) return CappedErrorList();
  CappedErrorList merged = parts_[0]->GetErrors();
  if (parts_.size() < 2) return merged;
  const CappedErrorList second = parts_[1]->GetErrors();
  // A total above the cap means the list is full and has already turned a text away, so adding
  // more could not keep anything.
  for (int i = 0; i < second.GetCount() && merged.GetTotal() <= merged.GetCap(); ++i)
    merged.Add(second.At(i));
  // Add skips texts that are already in the list, so the total is set from both parts' own totals.
  // Totals of 2 and 3 give 5 even when one text is in both lists.
  merged.SetTotal(parts_[0]->GetErrors().GetTotal() + second.GetTotal());
  return merged;
}

// Returns false with the result kError when there are no parts or the first one does not start.
bool ComplexScanningTask::Start() {
  bool haveParts = false;
  {
    std::lock_guard lock(mutex_);
    haveParts = !parts_.empty();
    if (haveParts) currentIndex_ = 0;
  }
  if (haveParts) {
    MarkStart();
    std::lock_guard lock(mutex_);
    if (StartScanWithCurrentTask()) return true;
  }
  SetResult(kError);
  return false;
}

// The caller holds mutex_ and has set currentIndex_. The log counts parts from 1.
bool ComplexScanningTask::StartScanWithCurrentTask() {
  NorvTolmLog_LoggerPrintA(ScanApiLogger(), NORV_TOLM_LOG_INFO,
                           "%s: Starting part %d of %d-part complex scanning task",
                           "ComplexScanningTask::StartScanWithCurrentTask", currentIndex_ + 1,
                           static_cast<int>(parts_.size()));
  ManualScanningSubTask* part = CurrentPartLocked();
  if (part == nullptr || adapter_ == nullptr) return false;
  // Marked before the adapter gets it, so that an engine callback finds the part already started.
  part->MarkStart();
  return adapter_->StartManualScanningTask(part);
}

void ComplexScanningTask::EndScanning() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < parts_.size(); ++i) {
    NorvTolmLog_LoggerPrintA(ScanApiLogger(), NORV_TOLM_LOG_DEBUG, "%s: Ending task %d",
                             "ComplexScanningTask::EndScanning", static_cast<int>(i));
    if (adapter_ != nullptr) adapter_->EndManualScanningTask(parts_[i].get());
  }
}

void ComplexScanningTask::AbortScanning() {
  // Set before the engine is told, so that the OnScanEnd that follows sees the cancellation and
  // starts no further part.
  SetResult(kCancelled);
  ManualScanningSubTask* current = nullptr;
  {
    std::lock_guard lock(mutex_);
    current = CurrentPartLocked();
    if (current == nullptr) return;
    // The later parts never started: no engine task names them.
    parts_.erase(parts_.begin() + currentIndex_ + 1, parts_.end());
    NorvTolmLog_LoggerPrintA(ScanApiLogger(), NORV_TOLM_LOG_DEBUG,
                             "%s: Aborting task, index=%d, id=%d",
                             "ComplexScanningTask::AbortScanning", currentIndex_,
                             static_cast<int>(current->GetTaskId()));
  }
  // Called without mutex_, because OnScanEnd takes it. The pointer stays good: the erase above
  // begins after the current part.
  if (adapter_ != nullptr) adapter_->AbortManualScanningTask(current);
}

// The part's count covers that part alone, so the items of ended parts are added: 1000 from the
// first and 50 so far in the second show as 1050.
void ComplexScanningTask::UpdateFromPart(ManualScanningSubTask* part) {
  SetProgress(part->GetWeightedProgress());
  SetScannedItems(part->GetScannedItems() + scannedBase_.load());
}

// Cancellation wins over failure, and a part that completed leaves the task's result as it is.
void ComplexScanningTask::TakeCancelledFromPart(ManualScanningSubTask* part) {
  const int result = part->GetResult();
  if (result == kCancelled) SetResult(kCancelled);
  // A part the engine ended in failure must not leave the scan looking clean.
  if (result == kError && GetResult() != kCancelled) SetResult(kError);
}

// The caller holds mutex_ and has not yet moved currentIndex_ on, or the wrong part would be
// closed and counted.
void ComplexScanningTask::AccumulateCurrentPart() {
  ManualScanningSubTask* part = CurrentPartLocked();
  if (part == nullptr) return;
  part->MarkEnd();
  scannedBase_ += part->GetScannedItems();
}

void ComplexScanningTask::SumScannedItems() {
  uint64_t sum = 0;
  for (const auto& part : parts_) sum += part->GetScannedItems();
  SetScannedItems(sum);
}

// Runs with mutex_ held. Progress becomes 100 for a cancelled or failed scan too, so the result
// has to be read to tell them apart.
void ComplexScanningTask::Finish() {
  SetProgress(100);
  MarkEnd();
}

void ComplexScanningTask::OnProgress(ScanningTask* task) {
  // The cast holds because AddPart registers this handler on ManualScanningSubTask objects.
  auto* part = static_cast<ManualScanningSubTask*>(task);
  UpdateFromPart(part);
  SetCurrentItem(part->GetCurrentItem());
  if (ScanningEventHandler* handler = GetEventHandler()) handler->OnProgress(this);
}

void ComplexScanningTask::OnInfectionFound(ScanningTask*, Infection* infection) {
  if (ScanningEventHandler* handler = GetEventHandler()) handler->OnInfectionFound(this, infection);
}

void ComplexScanningTask::OnScanEnd(ScanningTask* task) {
  auto* part = static_cast<ManualScanningSubTask*>(task);
  NorvTolmLog_LoggerPrintA(ScanApiLogger(), NORV_TOLM_LOG_DEBUG,
                           "%s: task index=%d, ID=%d, result=%d", "ComplexScanningTask::OnScanEnd",
                           GetCurrentIndex(), static_cast<int>(part->GetTaskId()),
                           part->GetResult());
  // Must come before AccumulateCurrentPart, which adds this part's items to scannedBase_;
  // afterwards they would be counted twice.
  UpdateFromPart(part);
  TakeCancelledFromPart(part);
  bool finish = false;
  {
    std::unique_lock lock(mutex_);
    AccumulateCurrentPart();
    bool nextStarted = false;
    // Only a cancellation stops the sequence. A part that ended in kError still lets the next one
    // run, and the task keeps the error.
    if (GetResult() != kCancelled) {
      ++currentIndex_;
      if (currentIndex_ < static_cast<int>(parts_.size())) {
        nextStarted = StartScanWithCurrentTask();
        if (!nextStarted) {
          // AbortScanning locks mutex_ itself, so it is released for the call and taken again for
          // Finish.
          lock.unlock();
          AbortScanning();
          lock.lock();
        }
      }
    }
    // With two parts, the first end moves the index to 1 and starts the second; the next end moves
    // it to 2, nothing is left to start, and the scan finishes.
    if (!nextStarted) {
      Finish();
      finish = true;
    }
  }
  // The handler is told without the mutex, so that it may read the task at once.
  if (finish)
    if (ScanningEventHandler* handler = GetEventHandler()) handler->OnScanEnd(this);
}

// The width is measured once, so resizing the console during a scan does not change the layout.
ScanningProgressDisplay::ScanningProgressDisplay() : consoleWidth_(StandardOutputColumns()) {}

ScanningProgressDisplay::~ScanningProgressDisplay() = default;

// A 120-column console leaves 120 - 70 = 50 characters for the item.
int ScanningProgressDisplay::ItemFieldWidth(int consoleWidth) {
  return consoleWidth > kProgressLineFixedWidth ? consoleWidth - kProgressLineFixedWidth
                                                : kNarrowItemFieldWidth;
}

QByteArray ScanningProgressDisplay::FormatLine(int consoleWidth, uint32_t percent, uint32_t scanned,
                                               uint32_t infections, const QString& item) {
  const int field = ItemFieldWidth(consoleWidth);
  // The line is built in one buffer: it is written for every progress event of a scan.
  QByteArray line;
  line.reserve(64 + field);
  // Returns to the start of the console line, so that each progress line overwrites the one
  // before.
  line.append('\r');
  AppendNumber(&line, percent);
  line.append("% | Scanned items: ");
  AppendNumber(&line, scanned);
  line.append(" | Infections: ");
  AppendNumber(&line, infections);
  line.append(" | Current item: ");
  const int size = static_cast<int>(item.size());
  if (size > field) {
    line.append("...");
    // Keeps the end of a long path, where the file name is. With a field of 50 and an item of 60,
    // the last 47 characters follow the dots, from offset 13.
    AppendAnsi(&line, item.constData() + (size - (field - 3)), field - 3);
  } else {
    AppendAnsi(&line, item.constData(), size);
    // The spaces wipe what a longer item left on the console.
    line.append(field - size, ' ');
  }
  return line;
}

void ScanningProgressDisplay::Display(uint32_t percent, uint32_t scanned, uint32_t infections,
                                      const QString& item) {
  const QByteArray line = FormatLine(consoleWidth_, percent, scanned, infections, item);
  // Through the standard output stream, so that the console mirror sees it too.
  std::cout.write(line.constData(), line.size());
  std::cout.flush();
}

void ComplexScanningReportingTask::OnProgress(ScanningTask* task) {
  ComplexScanningTask::OnProgress(task);
  const uint32_t percent = GetProgress();
  const auto scanned = static_cast<uint32_t>(GetScannedItems());
  // Takes and releases mutex_, so it has to run before displayMutex_ is locked. Finish locks them
  // in the order mutex_, displayMutex_, and the reverse order here could deadlock.
  const auto infections = static_cast<uint32_t>(GetInfectionTotal());
  const QString item = GetCurrentItem();
  std::lock_guard lock(displayMutex_);
  // A late progress event must not write over the final line.
  if (ended_) return;
  // The shown percentage never falls: 38 after 40 still shows 40.
  shownPercent_ = std::max(shownPercent_, percent);
  Display(shownPercent_, scanned, infections, item);
}

void ComplexScanningReportingTask::Finish() {
  // Comes first, because it sets the progress and the summed item count that the last line shows.
  ComplexScanningTask::Finish();
  uint32_t infections = 0;
  // Counts directly, since OnScanEnd already holds mutex_ and GetInfectionTotal would lock it
  // again.
  for (const auto& part : parts_) infections += static_cast<uint32_t>(part->GetInfectionCount());
  std::lock_guard lock(displayMutex_);
  ended_ = true;
  // A scan that was cancelled or failed stops where it was.
  if (GetResult() == kCompleted) shownPercent_ = std::max(shownPercent_, GetProgress());
  Display(shownPercent_, static_cast<uint32_t>(GetScannedItems()), infections, GetCurrentItem());
}
