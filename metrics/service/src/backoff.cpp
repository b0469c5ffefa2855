/*
 * Decides when the next send may happen: Apply turns a result kind into the time next_ and a
 * failure count. While deferred, it only keeps the latest kind, which SetDeferred(false) then
 * applies.
 */
#include "backoff.h"

#include "norv/http_request.h"
#include "norv/logging/log.h"

namespace dulvane {

BackoffManager::BackoffManager(uint32_t maximumSeconds, DelaySource delay)
    : next_(Clock::now()), maximum_(maximumSeconds), delay_(std::move(delay)) {
  if (!delay_) delay_ = &GetRandomBackoffDelay;
}

void BackoffManager::SetDeferred(bool deferred) {
  if (deferred) {
    deferred_ = true;
    deferredResult_ = kBackoffSuccess;
    return;
  }
  deferred_ = false;
  // deferred_ must already be false, or Apply would only store the kind again. If no result came
  // meanwhile, the preset success resets the failure count.
  Apply(deferredResult_);
}

void BackoffManager::Apply(int kind) {
  if (deferred_) {
    deferredResult_ = kind;
    return;
  }
  switch (kind) {
    case kBackoffSuccess:
      failures_ = 0;
      next_ = Clock::now();
      break;
    case kBackoffFailure:
      ++failures_;
      lastDelay_ = delay_(failures_, maximum_, 10);
      next_ = Clock::now() + std::chrono::seconds(lastDelay_);
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Failure %u, next send in %u s",
                         u"Spooler::BackoffManager::Apply", failures_, lastDelay_);
      break;
    case kBackoffNoToken:
    case kBackoffNoServer:
    case kBackoffSpoolNotEmpty:
      // failures_ is left alone, so a later failure counts on from it.
      next_ = Clock::now() + std::chrono::seconds(10);
      break;
    default:
      break;
  }
}

}  // namespace dulvane
