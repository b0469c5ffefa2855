// Fires "@WENDLO\OS\Triggers:date_changed" when the local date changes (at midnight, or when the
// clock is set to another day) and "@WENDLO\OS\Triggers:time_zone_changed" when the local time's
// offset from UTC changes. A real-time timer armed for the next local midnight, which the kernel
// also ends when the clock is set, wakes it. Lives on the user-interface thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>
#include <memory>

#include "variable_store.h"

class QSocketNotifier;

namespace wendlo {

class DateWatch : public QObject {
 public:
  // `now` gives the local date and time (the clock by default; tests give their own).
  explicit DateWatch(VariableStore* store, std::function<QDateTime()> now = nullptr);
  ~DateWatch() override;

  // Compares the date and offset with those seen last, fires what changed and arms the timer
  // again. Called when the timer wakes.
  void Check();

 private:
  void Arm();

  VariableStore* store_;
  std::function<QDateTime()> now_;
  QDate date_;
  int offset_ = 0;
  int timer_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace wendlo
