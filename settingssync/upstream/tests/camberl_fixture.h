// Test support for the settings upstream plug-in in the test process: a fresh machine with the
// real store (Zorvel in a real Garrow), the settings client bound through the delay-load map as
// the plug-in binds it, raw store handles per hive, a sender that records the crawl's events in
// place of the data pipeline, and the process log the crawler writes. Not thread-safe, except the
// sender, which the scheduler's thread calls.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "norv/task_scheduler.h"
#include "plugin_store_fixture.h"
#include "settings_crawler.h"

namespace camberl_test {

// Two users of the store, and the three service accounts.
constexpr char16_t kUserA[] = u"S-1-5-21-1111111111-2222222222-3333333333-1001";
constexpr char16_t kUserB[] = u"S-1-5-21-1111111111-2222222222-3333333333-1002";

// One event a crawl sent.
struct SentEvent {
  std::string action;  // "settings.zendra.system" or "settings.zendra.user"
  std::string sid;     // users only
  nlohmann::json payload;
  std::string text;       // the payload as sent (UTF-8)
  int64_t clockTime = 0;  // the scheduler's clock when it was sent (0 without a clock)
};

// Records the events; may fail the sends of chosen SIDs and hold the first send until released.
class RecordingSender : public camberl::EventSender {
 public:
  int SendSystem(const std::u16string& payload) override;
  int SendUser(const std::u16string& payload, const std::u16string& sid) override;

  std::vector<SentEvent> Events();
  std::vector<SentEvent> EventsOf(const std::string& action);
  // The result of the sends for that SID ("" the system event); 0 unless set.
  void SetResult(const std::string& sid, int result);
  void SetClock(std::shared_ptr<Norv::Clock> clock) { clock_ = std::move(clock); }
  // Holds the next send until Release; WaitHeld waits until a send is held.
  void HoldNextSend();
  bool WaitHeld();
  void Release();

 private:
  int Record(std::string action, std::string sid, const std::u16string& payload);

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::map<std::string, int> results_;
  std::shared_ptr<Norv::Clock> clock_;
  bool hold_ = false;
  bool held_ = false;
};

class CamberlTest : public store_test::StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Raw store access to a hive (the machine when empty); values as JSON.
  void Set(const std::u16string& path, const nlohmann::json& value,
           const std::u16string& hive = u"");
  void StartStoreAndWait();
  void StopStoreNow();
  // The hives the store lists to an administrator.
  std::set<std::u16string> StoreHives();
  // Restarts the store and waits until it lists the hives.
  void RestartStoreListing(const std::set<std::u16string>& hives);

  // The crawler's log lines holding a text, and the level of a line (-1 unknown).
  static std::vector<std::string> LinesWith(const std::string& text);
  static size_t CountInCamberlLog(const std::string& text) { return LinesWith(text).size(); }
  static int LevelOf(const std::string& line);

  RecordingSender sender_;
  pid_t store_ = -1;

 private:
  void* Handle(const std::u16string& hive);
  std::map<std::u16string, void*> handles_;
};

}  // namespace camberl_test
