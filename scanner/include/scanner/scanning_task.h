// The scanner's records of the work the engine does: a scan (ManualScanningTask), one part of a
// multi-part scan (ManualScanningSubTask) and the common base (ScanningTask), with the interface
// that receives a task's events and the capped list of a task's errors. The engine adapter fills
// them from the engine's callbacks; the application state and the reports read them.
// Thread-safety: the engine library may deliver one task's events on several threads at once, so a
// task's id, result and progress are atomic and a scan's counts, current item, records and errors
// are guarded by a lock of the task; GetInfections hands out the kept records themselves and is
// read by the owner once the task has ended.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "scanner/infections/infection.h"

class ScanningTask;

// Receives a task's events; every operation does nothing by default.
class ScanningEventHandler {
 public:
  virtual ~ScanningEventHandler() = default;
  virtual void OnProgress(ScanningTask* task) {}
  virtual void OnScanEnd(ScanningTask* task) {}
  virtual void OnInfectionFound(ScanningTask* task, Infection* infection) {}
};

// A task's error texts: distinct texts up to the cap, and how many distinct ones were seen.
class CappedErrorList {
 public:
  // A text already listed is ignored; past the cap only the total grows (once per new text).
  void Add(const QString& text);
  int GetTotal() const { return total_; }
  int GetCount() const { return static_cast<int>(items_.size()); }
  // Empty for an index beyond the items.
  QString At(int index) const;
  bool IsOverflowing() const { return total_ > cap_; }
  int GetCap() const { return cap_; }
  void SetCap(int cap) { cap_ = cap; }
  void SetTotal(int total) { total_ = total; }

 private:
  QStringList items_;
  int cap_ = 100;
  int total_ = 0;
  QString lastOverflow_;
};

class ScanningTask {
 public:
  // Result codes.
  static constexpr int kCompleted = 0;
  static constexpr int kStartFailed = 1;
  static constexpr int kCancelled = 2;
  static constexpr int kError = 3;
  static constexpr int kRebootNeeded = 4;

  ScanningTask() = default;
  virtual ~ScanningTask() = 0;
  ScanningTask(const ScanningTask&) = delete;
  ScanningTask& operator=(const ScanningTask&) = delete;

  virtual void SetEventHandler(ScanningEventHandler* handler) { handler_ = handler; }
  virtual ScanningEventHandler* GetEventHandler() const { return handler_; }
  virtual uint32_t GetTaskId() const { return taskId_.load(); }
  virtual void SetTaskId(uint32_t id) { taskId_.store(id); }
  virtual int GetResult() const { return result_.load(); }
  // "Completed", "StartFailed", "Cancelled", "Error", "RebootNeeded"; "Unknown" otherwise.
  virtual QString ResultName(int code) const;
  virtual void SetResult(int result) { result_.store(result); }
  virtual uint32_t GetProgress() const { return progress_.load(); }
  virtual void SetProgress(uint32_t progress) { progress_.store(progress); }
  virtual void MarkStart() { start_ = end_ = Now(); }
  virtual void MarkEnd() { end_ = Now(); }
  virtual int64_t GetDurationSeconds() const { return (end_ - start_) / kTicksPerSecond; }
  virtual int64_t GetElapsedSeconds() const { return (Now() - start_) / kTicksPerSecond; }
  virtual int64_t GetStartTime() const { return start_; }
  virtual int64_t GetEndTime() const { return end_; }
  virtual int64_t GetStartTimeSeconds() const { return start_ / kTicksPerSecond; }
  virtual int64_t GetEndTimeSeconds() const { return end_ / kTicksPerSecond; }
  virtual bool IsRemovalTask() const { return false; }
  virtual bool IsPseudoTask() const { return false; }
  virtual bool IsManualScanningTask() const { return false; }
  // The system clock in 100-nanosecond units since 1970-01-01.
  virtual int64_t Now() const;

  static constexpr int64_t kTicksPerSecond = 10000000;

 private:
  std::atomic<uint32_t> taskId_{0};
  std::atomic<int> result_{kCompleted};
  ScanningEventHandler* handler_ = nullptr;
  std::atomic<uint32_t> progress_{0};
  int64_t start_ = 0;
  int64_t end_ = 0;
};

class ManualScanningTask : public ScanningTask {
 public:
  // Target kinds.
  static constexpr int kSystemScan = 0;
  static constexpr int kListedTargets = 1;
  static constexpr int kWholeComputer = 4;
  static constexpr int kFixedDrives = 5;

  ManualScanningTask();
  ~ManualScanningTask() override;

  bool IsManualScanningTask() const override { return true; }
  virtual void SetTargetKind(int kind) { targetKind_ = kind; }
  virtual int GetTargetKind() const { return targetKind_; }
  virtual void SetTarget(const QString& target) { targets_ = QStringList{target}; }
  virtual void SetTargets(const QStringList& targets) { targets_ = targets; }
  virtual const QStringList& GetTargets() const { return targets_; }
  virtual void SetScannedItems(uint64_t items) { scannedItems_.store(items); }
  virtual uint64_t GetScannedItems() const { return scannedItems_.load(); }
  // The kept records' number, or the counter while infections are not kept.
  virtual int GetInfectionCount() const;
  virtual void SetCurrentItem(const QString& item);
  virtual QString GetCurrentItem() const;
  // The kept records themselves: read once the task has ended.
  virtual const std::vector<std::unique_ptr<Infection>>& GetInfections() const {
    return infections_;
  }
  // `index` must be below the number of kept records.
  virtual Infection GetInfection(int index) const;
  virtual void SetInfection(int index, const Infection& infection);
  // Keeps a copy that names this task as its scanning task; none (only counted) while
  // infections are not kept.
  virtual Infection* AddInfection(const Infection& infection);
  virtual void AddError(const QString& text);
  // A copy of the list as it stands.
  virtual CappedErrorList GetErrors() const;
  virtual int GetVirusAction() const { return virusAction_; }
  virtual void SetVirusAction(int action) { virusAction_ = action; }
  virtual int GetSpywareAction() const { return spywareAction_; }
  virtual void SetSpywareAction(int action) { spywareAction_ = action; }
  virtual void SetKeepInfections(bool keep) { keepInfections_ = keep; }
  virtual bool GetKeepInfections() const { return keepInfections_; }

  // The scanning-task key that the records of this task carry: a number of this process that no
  // other task has, never 0.
  uint32_t Key() const { return key_; }

 private:
  uint32_t key_;
  int targetKind_ = kListedTargets;
  QStringList targets_;
  std::atomic<uint64_t> scannedItems_{0};
  bool keepInfections_ = true;
  mutable std::mutex stateMutex_;  // guards currentItem_, infectionCounter_, infections_, errors_
  QString currentItem_;
  int infectionCounter_ = 0;
  std::vector<std::unique_ptr<Infection>> infections_;
  CappedErrorList errors_;
  // Engine action values (0 report only, 1 clean, 2 delete, 3 rename); both 0: from the settings.
  int virusAction_ = 0;
  int spywareAction_ = 0;
};

// One part of a multi-part scan: the share of the whole it stands for and where it begins.
class ManualScanningSubTask : public ManualScanningTask {
 public:
  virtual void SetWeight(uint32_t weight, uint32_t offset) {
    weight_ = weight;
    offset_ = offset;
  }
  virtual uint32_t GetWeight() const { return weight_; }
  virtual uint32_t GetOffset() const { return offset_; }
  // offset + weight x progress / 100, with a pseudo progress while the engine reports 0 % but
  // items are scanned.
  virtual uint32_t GetWeightedProgress();
  // Elapsed minutes since the start + 1, at most 5.
  virtual uint32_t UpdatePseudoProgress();

 private:
  uint32_t weight_ = 0;
  uint32_t offset_ = 0;
  std::atomic<uint32_t> pseudoProgress_{0};
};
