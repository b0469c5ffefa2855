// The multi-part scan (ComplexScanningTask): its parts are scanned one after another by the engine
// adapter, and it sums their progress, counts and infections and is the event handler of its
// parts; ComplexScanningReportingTask also writes a progress line on the console
// (ScanningProgressDisplay).
// Thread-safety: the parts' events arrive on the engine's callback threads; AbortScanning may
// come from any thread. The task's mutex guards the part list and the current index; a part's own
// state is guarded by the part.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "scanner/scanning_task.h"

class ScanApiAdapter;

class ComplexScanningTask : public ManualScanningTask, public ScanningEventHandler {
 public:
  ComplexScanningTask() = default;
  ~ComplexScanningTask() override;

  void MarkEnd() override;
  // Over the kept infections of all parts, by GetInfectionAt's index rule.
  Infection GetInfection(int index) const override;
  void SetInfection(int index, const Infection& infection) override;

  virtual void SetAdapter(ScanApiAdapter* adapter) { adapter_ = adapter; }
  virtual ScanApiAdapter* GetAdapter() const { return adapter_; }
  // A new part of that target kind and those targets, with this task as its event handler.
  virtual ManualScanningSubTask* AddPart(int targetKind, const QStringList& targets,
                                         uint32_t weight, uint32_t offset);
  ManualScanningSubTask* AddPart(int targetKind, const QString& target, uint32_t weight,
                                 uint32_t offset) {
    return AddPart(targetKind, QStringList{target}, weight, offset);
  }
  // The parts themselves: read once the task has ended.
  virtual const std::vector<std::unique_ptr<ManualScanningSubTask>>& GetParts() const {
    return parts_;
  }
  virtual ManualScanningSubTask* GetPart(int index);
  // None when the index is not below the part count.
  virtual ManualScanningSubTask* GetCurrentPart();
  // None without parts.
  virtual ManualScanningSubTask* GetLastPart();
  virtual int GetCurrentIndex();
  // The sum of the parts' infection counts.
  virtual int GetInfectionTotal();
  // A part's kept record, read once the task has ended; a shared empty record for an index beyond
  // all parts.
  virtual const Infection& GetInfectionAt(int index) const;
  const Infection& GetInfectionAtIndex(int index) const { return GetInfectionAt(index); }
  // The first part's errors with the second's merged in; later parts' are not included.
  CappedErrorList GetErrors() const override;
  // Starts the first part; false, with the result Error, without parts or when it did not start.
  virtual bool Start();
  virtual void EndScanning();
  // Cancelled: the parts after the current one are removed and the current one is cancelled.
  virtual void AbortScanning();

  // The ScanningEventHandler side: the parts' events.
  void OnProgress(ScanningTask* part) override;
  void OnScanEnd(ScanningTask* part) override;
  void OnInfectionFound(ScanningTask* part, Infection* infection) override;

 protected:
  virtual bool StartScanWithCurrentTask();  // with the mutex held
  virtual void AccumulateCurrentPart();     // with the mutex held
  virtual void Finish();
  virtual void UpdateFromPart(ManualScanningSubTask* part);
  virtual void TakeCancelledFromPart(ManualScanningSubTask* part);
  virtual void SumScannedItems();
  ManualScanningSubTask* CurrentPartLocked();

  mutable std::mutex mutex_;  // guards parts_ and currentIndex_
  std::vector<std::unique_ptr<ManualScanningSubTask>> parts_;
  int currentIndex_ = -1;
  std::atomic<uint64_t> scannedBase_{0};  // the scanned items of the finished parts
  ScanApiAdapter* adapter_ = nullptr;
};

// The console's progress line of a scan. Not thread-safe; written from the task's progress.
class ScanningProgressDisplay {
 public:
  // The columns of the standard output's console; 0 when it is no console.
  ScanningProgressDisplay();
  explicit ScanningProgressDisplay(int consoleWidth) : consoleWidth_(consoleWidth) {}
  virtual ~ScanningProgressDisplay();

  int GetConsoleWidth() const { return consoleWidth_; }
  // The width of the current item's field: the console width - 70 when above 70, else 32.
  static int ItemFieldWidth(int consoleWidth);
  // The line as written: a carriage return first, no line end, in the local 8-bit code page.
  static QByteArray FormatLine(int consoleWidth, uint32_t percent, uint32_t scanned,
                               uint32_t infections, const QString& item);
  // Writes the line to the standard output and flushes it.
  void Display(uint32_t percent, uint32_t scanned, uint32_t infections, const QString& item);

 private:
  int consoleWidth_ = 0;
};

// The console's percentage never goes down, though the engine's may fall back as it finds more
// to scan; when the scan ends, a last line shows its totals, so that a scan that ends between two
// progress events does not leave an older line standing.
class ComplexScanningReportingTask : public ComplexScanningTask, public ScanningProgressDisplay {
 public:
  ComplexScanningReportingTask() = default;
  explicit ComplexScanningReportingTask(int consoleWidth) : ScanningProgressDisplay(consoleWidth) {}

  void OnProgress(ScanningTask* part) override;

 protected:
  void Finish() override;  // with the mutex held

 private:
  std::mutex displayMutex_;  // guards shownPercent_, ended_ and the writing of a line
  uint32_t shownPercent_ = 0;
  bool ended_ = false;  // the last line is shown; later progress is not
};
