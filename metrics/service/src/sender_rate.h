// The rate at which one account's events may leave the machine: a token bucket per sender that
// is neither an administrator nor the service's own account (those are never held back, so the
// product's own alerts and events always go out). What an account sends beyond its rate is
// refused at the channel, and the refusals are counted and logged, a line when an account first
// goes over and one a minute while it stays over.
// Not thread-safe: owned by the event listener, used under its queue lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace dulvane {

class SenderRate {
 public:
  using Clock = std::chrono::steady_clock;

  // An account may send this many events at once, and then one each interval.
  static constexpr int kBurst = 60;
  static constexpr std::chrono::seconds kInterval{1};
  // Accounts tracked at once; an account whose bucket is full again needs no entry.
  static constexpr size_t kMaxAccounts = 256;

  // Takes one event's place for the account: false (counted, and logged as above) when the
  // account is over its rate, or when every tracked account is still over its rate and no
  // place is left for another one.
  bool Take(const std::string& sid, Clock::time_point now);
  // Gives back the place of an event that was taken but could not be kept.
  void GiveBack(const std::string& sid);

  size_t TrackedForTesting() const { return buckets_.size(); }

 private:
  struct Bucket {
    // The time its events may still take: each event takes an interval, and time passing gives
    // it back, up to the burst's worth.
    Clock::duration credit = kInterval * kBurst;
    Clock::time_point filled;      // when `credit` was last brought up to date
    uint64_t refused = 0;          // refused since the last line about the account
    Clock::time_point reportedAt;  // when that line was written
    bool over = false;             // refused since the bucket was last full
  };
  void Refill(Bucket& bucket, Clock::time_point now) const;
  void Report(const std::string& sid, Bucket& bucket);
  // Drops the accounts whose buckets are full again (their refusals reported first).
  void Prune(Clock::time_point now);

  std::map<std::string, Bucket> buckets_;
  bool fullLogged_ = false;  // the line about a full table was written since it last had room
};

}  // namespace dulvane
