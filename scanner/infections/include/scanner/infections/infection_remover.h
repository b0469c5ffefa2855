// The cleaner: after a scan it removes the scan's infection records one at a time on a thread of
// its own, each through an engine removal task (waiting for the task's end) or, for the exclude
// action, by adding the detection to the exclusions; it counts what was removed and what failed,
// notes whether a restart is needed and keeps a removal progress percentage. OdsCleaner adds the
// publication of its counters and of the cleaning's end as user-interface variables.
// Thread-safety: Reset, AddInfection and Start are called by the owner while the thread is not
// running; the loop and the hooks run on the cleaner thread; OnScanEnd on the engine adapter's
// callback thread (the removal-done event orders its writes before the cleaner thread reads
// them); the progress timer's events on the owner's thread. The getters may be called from any
// thread; the counters are plain integers meant to be read once the thread has ended.
#pragma once

#include <QList>
#include <QThread>
#include <atomic>

#include "scanner/scanning_task.h"
#include "scanner/ui/data_peer.h"
#include "wendlo/variable_identifier.h"
#include "win32/base.h"

class Infection;
class QTimerEvent;
class ScanApiAdapter;

class MultipleInfectionRemover : public ScanningEventHandler, public QThread {
 public:
  // The removal error of a record whose removal task the engine did not take.
  static constexpr int kRemovalNotStarted = 7;

  explicit MultipleInfectionRemover(ScanApiAdapter* adapter);
  ~MultipleInfectionRemover() override;

  // The end of a removal task: the record at the current index takes its outcome.
  void OnScanEnd(ScanningTask* task) override;
  // Empties the list (the records are not owned); removed count 0, no restart needed.
  virtual void Reset();
  // Appends a record, which must outlive the run; the cleaner writes the outcome into it.
  virtual void AddInfection(Infection* infection);
  // Starts the progress timer (once) and the thread.
  virtual void Start();
  virtual int GetRemovedCount() const { return removedCount_; }
  virtual int GetFailedCount() const { return failedCount_; }
  virtual int GetProgress() const { return progress_.load(); }
  // Whether every record in the list was removed (an excluded detection is not a removal).
  virtual bool AreAllRemoved() const { return infections_.size() == removedCount_; }
  virtual int GetInfectionCount() const { return static_cast<int>(infections_.size()); }
  virtual bool IsRestartNeeded() const { return restartNeeded_.load(); }
  // Handles the record at the current index; always true.
  virtual bool RemoveCurrentInfection();
  virtual void RemoveInfectionWithAsyncScanTask();
  virtual void HandleInfectionWithoutAsyncScanTask();
  virtual void WaitUntilCurrentInfectionRemovalDone();
  // Action neither 0 (none) nor 32 (exclude).
  virtual bool NeedsRemovalTask(const Infection* infection) const;
  virtual bool IsExcludeAction(const Infection* infection) const;
  // False when there is no engine adapter or the engine refused the task.
  virtual bool StartRemovalTask(int index);
  virtual void OnInfectionRemovalStart(int index, Infection* infection) {}
  // Counts the record as removed (removal error 0 or 1) or failed; actions 0 and 32 count not.
  virtual void OnInfectionRemovalEnd(int index, Infection* infection);
  virtual void OnInfectionRemovalProgress() {}
  virtual void OnRemovalDone() {}
  // Whole seconds on the item clock; 0 when not positive.
  virtual int GetCurrentElapsedSeconds() const;

  int TimerIdForTesting() const { return timerId_; }
  int CurrentIndexForTesting() const { return currentIndex_.load(); }

 protected:
  void run() override;
  // The progress estimate, on the owner's thread.
  void timerEvent(QTimerEvent* event) override;

  ScanApiAdapter* adapter_;
  QList<Infection*> infections_;
  std::atomic<int> currentIndex_{-1};

 private:
  HANDLE removalDone_;  // auto-reset; set by OnScanEnd
  std::atomic<bool> restartNeeded_{false};
  int removedCount_ = 0;
  int failedCount_ = 0;
  std::atomic<int> progress_{0};
  int timerId_ = 0;
  // The item clock: when the current record's handling began (steady clock, milliseconds);
  // atomic, since the owner's timer events read it while the loop restarts it.
  std::atomic<int64_t> itemStartMs_{0};
  std::atomic<bool> finished_{false};
};

class OdsCleaner : public MultipleInfectionRemover, public DataPeerUser {
 public:
  OdsCleaner(ScanApiAdapter* adapter, IDataPeer* dataPeer);
  ~OdsCleaner() override;

  // Declares the cleaner's six variables and publishes zero counters.
  void Initialize() override;
  void OnInfectionRemovalStart(int index, Infection* infection) override;
  void OnInfectionRemovalEnd(int index, Infection* infection) override;
  void OnInfectionRemovalProgress() override;
  void OnRemovalDone() override;
  virtual void UpdateRemovalProgressStats(int cleaned, int failed, int processed, int total,
                                          int percent);
  // Fired when a cleaning ends; not owned; none by default.
  void SetDoneTrigger(const VariableIdentifier* trigger) { doneTrigger_ = trigger; }

 protected:
  // The pause of a short run before its done trigger (tests watch it).
  virtual void PauseBeforeDoneTrigger(unsigned long ms);

 private:
  void Publish(const char* name, const QVariant& value);
  const VariableIdentifier* doneTrigger_ = nullptr;
};
