// The back-off of the spooler's senders: after a failure step the next send waits a random delay
// below min(maximum, 10 × 2^(failures − 1)) s; a missing token, server or a spool left over wait
// 10 s; a success opens it again. While deferred (a run over the spool) each input is only
// recorded, so the run ends with the input of its last send.
// Threads: one thread (the plug-in's worker); the delay source is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace dulvane {

enum BackoffKind : int {
  kBackoffNoToken = 0,
  kBackoffSuccess = 1,
  kBackoffFailure = 2,
  kBackoffNoServer = 3,
  kBackoffSpoolNotEmpty = 4,
};

class BackoffManager {
 public:
  using Clock = std::chrono::steady_clock;
  // (attempt, maximum, base) -> seconds.
  using DelaySource = std::function<uint32_t(uint32_t, uint32_t, uint32_t)>;

  explicit BackoffManager(uint32_t maximumSeconds, DelaySource delay = {});

  void Apply(int kind);
  bool CanSend() const { return Clock::now() >= next_; }
  // Time left until a send may happen (zero or negative when it may now).
  Clock::duration Left() const { return next_ - Clock::now(); }
  void SetDeferred(bool deferred);

  uint32_t Failures() const { return failures_; }
  uint32_t Maximum() const { return maximum_; }
  // Lets the next send happen now, keeping the failure count (tests step through failures so).
  void OpenForTesting() { next_ = Clock::now(); }
  // The delay drawn at the last failure step, in seconds.
  uint32_t LastDelaySeconds() const { return lastDelay_; }

 private:
  Clock::time_point next_;
  uint32_t failures_ = 0;
  uint32_t maximum_;
  bool deferred_ = false;
  int deferredResult_ = kBackoffSuccess;
  uint32_t lastDelay_ = 0;
  DelaySource delay_;
};

}  // namespace dulvane
