/*
 * Turns a kernel timer into store triggers. The constructor records the date and UTC offset and
 * arms the timer; its wake-up reaches Check through a socket notifier. The timer expires once per
 * arming, so Check has to end with Arm to keep the watch going.
 */
#include "date_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimeZone>
#include <cstdint>

#include "log.h"

namespace wendlo {

DateWatch::DateWatch(VariableStore* store, std::function<QDateTime()> now)
    : store_(store), now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }) {
  const QDateTime current = now_();
  date_ = current.date();
  offset_ = current.offsetFromUtc();
  timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_ < 0) {
    LogError(QStringLiteral("no timer for date changes"));
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(timer_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    // Reading clears the descriptor's readiness; left unread, it would activate the notifier again
    // at once.
    uint64_t expirations = 0;
    // ECANCELED tells that the clock was set; both ways the date may have changed.
    [[maybe_unused]] ssize_t n = ::read(timer_, &expirations, sizeof expirations);
    Check();
  });
  Arm();
}

DateWatch::~DateWatch() {
  // The notifier goes first, so that it does not watch a closed descriptor.
  notifier_.reset();
  if (timer_ >= 0) ::close(timer_);
}

// Uses the system clock and not now_, because the kernel's timer runs on it.
void DateWatch::Arm() {
  if (timer_ < 0) return;
  const QDateTime midnight(QDateTime::currentDateTime().date().addDays(1), QTime(0, 0));
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(midnight.toSecsSinceEpoch());
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

// The two comparisons are independent, so one wake-up can fire both triggers. A daylight-saving
// step, such as 3600 to 7200 seconds, counts as a time-zone change.
void DateWatch::Check() {
  const QDateTime current = now_();
  if (current.offsetFromUtc() != offset_) {
    offset_ = current.offsetFromUtc();
    LogInfo(QStringLiteral("the time zone changed"));
    store_->Fire(VariableIdentifier("@WENDLO\\OS\\Triggers:time_zone_changed"));
  }
  if (current.date() != date_) {
    date_ = current.date();
    LogInfo(QStringLiteral("the date changed to %1").arg(date_.toString(Qt::ISODate)));
    store_->Fire(VariableIdentifier("@WENDLO\\OS\\Triggers:date_changed"));
  }
  Arm();
}

}  // namespace wendlo
