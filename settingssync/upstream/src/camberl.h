// The settings upstream plug-in Camberl: binds the settings and data-pipeline clients when it
// initialises, then runs one SettingsCrawlerScheduler on the plug-in's thread until it is stopped.
// Thread-safety: the host calls PluginInitialize and PluginMain on the plug-in's thread and
// PluginStop from another; PluginStop may come before PluginMain has made its scheduler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "norv/plugin_base.h"
#include "settings_crawler_scheduler.h"

namespace camberl {

class Camberl : public HosterPlugin {
 public:
  using SchedulerFactory = std::function<std::unique_ptr<SettingsCrawlerScheduler>()>;

  Camberl();
  // `factory` makes the scheduler of each main (tests); null: the product's.
  explicit Camberl(SchedulerFactory factory);
  ~Camberl() override;

  bool PluginInitialize() override { return DelayLoadLibraries(); }
  // Runs a new scheduler until it is stopped; true.
  bool PluginMain() override;
  void PluginStop() override;

  // Binds Keltra_32 and then Ostrel_32 (family 100); false after the first failure's line.
  bool DelayLoadLibraries();

 protected:
  // The first crawl's delay instead of the product's (the tests' plug-in alone sets it).
  void SetFirstCrawlDelayMsForTesting(int64_t ms) { firstDelayMsForTesting_ = ms; }

 private:
  std::unique_ptr<SettingsCrawlerScheduler> MakeScheduler();

  SchedulerFactory factory_;
  int64_t firstDelayMsForTesting_ = -1;
  std::mutex lock_;  // guards scheduler_ and stopped_
  std::unique_ptr<SettingsCrawlerScheduler> scheduler_;
  bool stopped_ = false;  // a stop came for the current run
};

}  // namespace camberl
