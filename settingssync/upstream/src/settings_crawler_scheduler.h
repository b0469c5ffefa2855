// The settings upstream plug-in's scheduler: a task scheduler that crawls the listed settings
// first 120 to 180 s after it was made and then every half to one and a half crawl intervals, the
// interval read once from the store when it is made. Run it on the plug-in's thread; Stop from
// any thread.
// Thread-safety: as Norv::TaskScheduler; the crawls run on the thread in Run, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "norv/task_scheduler.h"
#include "settings_crawler.h"

namespace camberl {

// The crawl interval when the store has none, and the bounds it is held within.
inline constexpr int64_t kDefaultCrawlIntervalSeconds = 86400;
inline constexpr int64_t kMinimumCrawlIntervalSeconds = 60;
inline constexpr int64_t kMaximumCrawlIntervalSeconds = 365 * 86400;

class SettingsCrawlerScheduler : public Norv::TaskScheduler {
 public:
  struct Options {
    std::shared_ptr<Norv::Clock> clock;  // null: the system clock
    EventSender* sender = nullptr;       // not owned; null: the data pipeline
    // The first crawl's delay in ms without spread, for tests; negative: 120 s plus up to 60 s.
    int64_t firstDelayMsForTesting = -1;
  };

  SettingsCrawlerScheduler() : SettingsCrawlerScheduler(Options{}) {}
  // Reads the crawl interval from the store and queues the first crawl.
  explicit SettingsCrawlerScheduler(Options options);

  // One crawl (SettingsCrawler::Crawl); the task then queues the next one.
  virtual void CrawlSettings();

  // The interval read at construction, in seconds, after the bounds.
  int64_t CrawlInterval() const { return interval_; }
  // The due time (clock units) of the crawl queued last.
  int64_t NextCrawlDue() const { return nextDue_.load(); }
  // Crawls finished so far, and the clock's time at the start of the last one.
  uint64_t Crawls() const { return crawls_.load(); }
  int64_t LastCrawlStart() const { return lastCrawlStart_.load(); }

  // A stored interval held within the bounds: 0 or less gives the default, too short a minute,
  // too long a year (each with a warning line).
  static int64_t BoundInterval(int64_t seconds);

 private:
  friend class CrawlSettingsTask;

  void RunCrawlTask();
  void scheduleCrawl(int64_t delaySeconds, int64_t randomExtraSeconds);
  void QueueCrawl(int64_t delayMs, int64_t maxExtraMs);

  SettingsCrawler crawler_;
  int64_t interval_ = kDefaultCrawlIntervalSeconds;
  std::atomic<int64_t> nextDue_{0};
  std::atomic<uint64_t> crawls_{0};
  std::atomic<int64_t> lastCrawlStart_{0};
};

}  // namespace camberl
