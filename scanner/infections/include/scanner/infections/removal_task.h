// One infection's removal handed to the engine adapter: a copy of the record (into which the
// adapter writes the removal's error and engine text) and a value the adapter attaches while it
// handles the task's events. Not thread-safe; as every scanning task.
#pragma once

#include <QVariant>

#include "scanner/infections/infection.h"
#include "scanner/scanning_task.h"

class RemovalTask : public ScanningTask {
 public:
  RemovalTask() = default;
  ~RemovalTask() override;

  bool IsRemovalTask() const override { return true; }
  // Copies every field of the record.
  virtual void SetInfection(const Infection& infection) { infection_ = infection; }
  virtual Infection& GetInfection() { return infection_; }
  // Keeps the first non-zero error.
  virtual void SetRemovalError(int error);
  // 4 RebootNeeded for error 1, 3 Error for another non-zero error, 0 Completed for none.
  virtual void SetResultFromRemovalError();
  virtual void SetEventSeen(const QVariant& value) { eventData_ = value; }
  virtual QVariant GetEventSeen() const { return eventData_; }

 private:
  Infection infection_;
  QVariant eventData_;
};
