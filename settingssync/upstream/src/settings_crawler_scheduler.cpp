/*
 * Keeps the settings crawl going: one crawl task waits in the scheduler's queue, and its run
 * queues the next. The constructor reads the interval from the store, bounds it and queues the
 * first crawl; from then on control goes from the task through RunCrawlTask to CrawlSettings and
 * back to the queue. interval_ is settled before the first task is queued, while the due time, the
 * crawl count and the last start are atomics that other threads may read during a crawl.
 */
#include "settings_crawler_scheduler.h"

#include <exception>
#include <utility>

#include "imports.h"
#include "norv/logging/log.h"

namespace camberl {

namespace {

constexpr int64_t kFirstDelaySeconds = 120;
constexpr int64_t kFirstExtraSeconds = 60;

}  // namespace

// The "CrawlSettings" task: one crawl, then the next one queued, whatever the crawl's outcome.
class CrawlSettingsTask : public Norv::Task {
 public:
  explicit CrawlSettingsTask(SettingsCrawlerScheduler& scheduler)
      : Norv::Task("CrawlSettings", false), scheduler_(scheduler) {}
  void Run() override { scheduler_.RunCrawlTask(); }

 private:
  SettingsCrawlerScheduler& scheduler_;
};

SettingsCrawlerScheduler::SettingsCrawlerScheduler(Options options)
    : Norv::TaskScheduler(options.clock ? options.clock : Norv::SystemClock::Instance()),
      crawler_(options.sender) {
  // A null handle with error still 0 is turned into error 2, so that one test of error covers a
  // failed open and a failed read alike. Both end with the default of 86400 s, whatever a failed
  // read returned.
  int error = 0;
  void* handle = keltra::TolmZendra_OpenHandle(kProduct, kMachineHive, kClientName, &error);
  int64_t stored = kDefaultCrawlIntervalSeconds;
  if (handle != nullptr) {
    stored = keltra::TolmZendra_GetInt64(handle, kCrawlIntervalPath, kDefaultCrawlIntervalSeconds,
                                         &error);
  } else if (error == 0) {
    error = 2;
  }
  if (error != 0) {
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Failed to read crawl interval (%d), we'll use the default one",
                       u"SettingsCrawlerScheduler::SettingsCrawlerScheduler", error);
    stored = kDefaultCrawlIntervalSeconds;
  }
  interval_ = BoundInterval(stored);
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Settings crawl interval: %I64d seconds",
                     u"SettingsCrawlerScheduler::SettingsCrawlerScheduler",
                     static_cast<long long>(interval_));
  // 0 is a valid test delay and makes the first crawl due at once; only a negative value selects
  // the normal start.
  if (options.firstDelayMsForTesting >= 0)
    QueueCrawl(options.firstDelayMsForTesting, 0);
  else
    scheduleCrawl(kFirstDelaySeconds, kFirstExtraSeconds);
  if (handle != nullptr) keltra::TolmZendra_CloseHandle(handle);
}

// Example: 0 gives 86400, 30 gives 60, 40000000 gives 31536000, and 3600 comes back unchanged. The
// test for zero and below must come first, or a negative value would pass as merely too short and
// give 60.
int64_t SettingsCrawlerScheduler::BoundInterval(int64_t seconds) {
  // The delays are milliseconds of 64 bits: far beyond a year they overflow, and a negative delay
  // would crawl without pause.
  const char16_t* function = u"SettingsCrawlerScheduler::BoundInterval";
  if (seconds <= 0) {
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Crawl interval %I64d is not positive, we'll use the default one",
                       function, static_cast<long long>(seconds));
    return kDefaultCrawlIntervalSeconds;
  }
  if (seconds < kMinimumCrawlIntervalSeconds) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Crawl interval %I64d is shorter than %I64d seconds",
                       function, static_cast<long long>(seconds),
                       static_cast<long long>(kMinimumCrawlIntervalSeconds));
    return kMinimumCrawlIntervalSeconds;
  }
  if (seconds > kMaximumCrawlIntervalSeconds) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Crawl interval %I64d is longer than %I64d seconds",
                       function, static_cast<long long>(seconds),
                       static_cast<long long>(kMaximumCrawlIntervalSeconds));
    return kMaximumCrawlIntervalSeconds;
  }
  return seconds;
}

void SettingsCrawlerScheduler::CrawlSettings() { crawler_.Crawl(); }

void SettingsCrawlerScheduler::RunCrawlTask() {
  lastCrawlStart_.store(GetClock()->Now());
  try {
    CrawlSettings();
  } catch (const std::exception& failure) {
    // Left to the scheduler, it would end the plug-in's loop: no crawl would ever come again.
    NorvTolmLog_PrintW(kLevelError, u"%s: Crawl failed: %hs",
                       u"SettingsCrawlerScheduler::CrawlSettings", failure.what());
  }
  // With the default of 86400 s the next crawl is due 43200 to 129600 s from now, counted from the
  // end of this one. The call stands after the try block so that a failed crawl is followed by
  // another too.
  scheduleCrawl(interval_ / 2, interval_);
  // Counted once the next one is queued, so that a watcher of the count reads its due time.
  crawls_.fetch_add(1);
}

void SettingsCrawlerScheduler::scheduleCrawl(int64_t delaySeconds, int64_t randomExtraSeconds) {
  QueueCrawl(delaySeconds * 1000, randomExtraSeconds * 1000);
}

// AddTask's result is the due time, which NextCrawlDue hands out.
void SettingsCrawlerScheduler::QueueCrawl(int64_t delayMs, int64_t maxExtraMs) {
  nextDue_.store(AddTask(std::make_unique<CrawlSettingsTask>(*this), delayMs, maxExtraMs));
}

}  // namespace camberl
