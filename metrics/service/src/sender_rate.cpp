/*
 * Keeps a bucket of time credit per account and lets an event pass while at least one interval's
 * worth is left. Take finds or creates the bucket, refills it from the time passed, charges it and
 * logs refusals. A bucket that is full again differs from a new one only in its reporting state,
 * so Prune can drop it when the table reaches its limit.
 */
#include "sender_rate.h"

#include <algorithm>

#include "norv/logging/log.h"

namespace dulvane {
namespace {

constexpr const char16_t* kFunction = u"EventListener::AddEventToTheQueue";
constexpr auto kReportEvery = std::chrono::minutes(1);
constexpr SenderRate::Clock::duration kFull = SenderRate::kInterval * SenderRate::kBurst;

}  // namespace

void SenderRate::Refill(Bucket& bucket, Clock::time_point now) const {
  // A time that is not later changes nothing, so credit never shrinks here and `filled` never
  // moves back.
  if (now <= bucket.filled) return;
  bucket.credit = std::min<Clock::duration>(kFull, bucket.credit + (now - bucket.filled));
  bucket.filled = now;
}

void SenderRate::Report(const std::string& sid, Bucket& bucket) {
  if (bucket.refused == 0) return;
  NorvTolmLog_PrintW(kLevelWarning, u"%s: %llu events of account %hs were refused over its rate",
                     kFunction, static_cast<unsigned long long>(bucket.refused), sid.c_str());
  bucket.refused = 0;
}

void SenderRate::Prune(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    if (it->second.credit < kFull) {
      ++it;
      continue;
    }
    // The count goes away with the entry, so it is logged first.
    Report(it->first, it->second);
    it = buckets_.erase(it);
  }
}

bool SenderRate::Take(const std::string& sid, Clock::time_point now) {
  auto found = buckets_.find(sid);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxAccounts) Prune(now);
    if (buckets_.size() >= kMaxAccounts) {
      // Every tracked account is over its rate: a further one waits until one of them is not.
      if (!fullLogged_) {
        fullLogged_ = true;
        NorvTolmLog_PrintW(kLevelWarning,
                           u"%s: %Iu accounts are over their rate of events; the events of "
                           u"account %hs are refused until one of them is not",
                           kFunction, buckets_.size(), sid.c_str());
      }
      return false;
    }
    fullLogged_ = false;
    Bucket fresh;
    fresh.filled = now;
    fresh.reportedAt = now;
    found = buckets_.emplace(sid, fresh).first;
  }
  Bucket& bucket = found->second;
  Refill(bucket, now);
  if (bucket.over && bucket.credit >= kFull) {
    // The account kept to its rate long enough for the whole burst: a new start.
    Report(sid, bucket);
    bucket.over = false;
  }
  // A fresh bucket holds 60 s: 60 events at one instant pass and the 61st is refused. Half a
  // second later the credit is 0.5 s, still too little; after a full second one more passes.
  bool taken = bucket.credit >= kInterval;
  if (taken)
    bucket.credit -= kInterval;
  else
    ++bucket.refused;
  // The first refusal stays counted for a later Report. No timer runs: the minute is checked only
  // when Take is called for the account.
  if (!taken && !bucket.over) {
    bucket.over = true;
    bucket.reportedAt = now;
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Account %hs sends events faster than %u at once and %u a minute; "
                       u"what is beyond is refused",
                       kFunction, sid.c_str(), static_cast<unsigned>(kBurst),
                       static_cast<unsigned>(std::chrono::minutes(1) / kInterval));
  } else if (bucket.over && now - bucket.reportedAt >= kReportEvery) {
    Report(sid, bucket);
    bucket.reportedAt = now;
  }
  return taken;
}

// An account without a bucket needs nothing back, as its next one starts full.
void SenderRate::GiveBack(const std::string& sid) {
  auto found = buckets_.find(sid);
  if (found != buckets_.end())
    found->second.credit = std::min<Clock::duration>(kFull, found->second.credit + kInterval);
}

}  // namespace dulvane
