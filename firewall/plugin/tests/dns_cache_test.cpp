// The DNS cache of the host rules: against the hosts file of a test network's namespace A (root
// only; a name server in B answers "no such name" for every other name), through the settings
// provider whose delegates hear of a changed host as of a change of the profiles, and through the
// cache's virtual operations with a scripted resolver and clock: rotation beyond 128 addresses,
// expiry, the refresh intervals, and destruction during a refresh pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brastow_fixture.h"
#include "fw_dns_cache.h"
#include "fw_settings.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "test_network.h"
#include "win32_testing.h"

namespace brastow_test {
namespace {

using win32::testing::TestNetwork;

constexpr char16_t kLookupsLog[] = u"DnsLookupsChild";
constexpr char16_t kProviderLog[] = u"DnsProviderChild";

std::string JoinedAddresses(const std::vector<std::u16string>& list) {
  std::string text;
  for (const auto& item : list) text += (text.empty() ? "" : "|") + NorvString::WideToUtf8(item);
  return text;
}

void WriteReport(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// args: the report file. Lookups through a cache with the provider's values.
TOLM_TEST_CHILD(DnsLookups) {
  NorvTolmLog_OpenW(u"Firewall", kLookupsLog, NORV_TOLM_LOG_DEBUG, 0);
  std::ostringstream report;
  {
    int changes = 0;
    norv::FwDnsCache cache(
        10000, [&] { ++changes; }, 240);
    for (const std::u16string& host :
         {std::u16string(u"Server.Example"), std::u16string(u"server.example"),
          std::u16string(u"SERVER.EXAMPLE"), std::u16string(u"nowhere.example"),
          std::u16string(u"nowhere.example"), std::u16string(1000, u'a'),
          std::u16string(1000, u'.'), std::u16string()})
      report << JoinedAddresses(cache.getAddresses(host)) << "\n";
    report << "changes " << changes << "\n";
  }
  NorvTolmLog_Close();
  WriteReport(args.at(0), report.str());
  return 0;
}

// Counts every key the provider hands its delegates.
class CountingDelegate : public FWSettingsDelegate {
 public:
  void onFWSettingChanged(const std::u16string& key) override {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[key];
    changed_.notify_all();
  }
  int Count(const std::u16string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_[key];
  }
  bool WaitFor(const std::u16string& key, int count, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return counts_[key] >= count; });
  }

 private:
  std::mutex lock_;  // guards counts_
  std::condition_variable changed_;
  std::map<std::u16string, int> counts_;
};

// args: the report file, the hosts file as A sees it. The provider's cache finds a host's new
// address at its next refresh.
TOLM_TEST_CHILD(DnsProviderChange) {
  NorvTolmLog_OpenW(u"Firewall", kProviderLog, NORV_TOLM_LOG_DEBUG, 0);
  std::ostringstream report;
  {
    auto delegate = std::make_shared<CountingDelegate>();
    auto provider = std::make_shared<FWSettings>();
    report << "started " << provider->start({delegate}) << "\n";
    report << JoinedAddresses(provider->resolveHostAddresses(u"Server.Example")) << "\n";
    TestNetwork::Rewrite(args.at(1),
                         "127.0.0.1 localhost\n198.18.0.20 server.example\n"
                         "198.18.0.22 server.example\n");
    // The provider's cache refreshes 10 s after its start, then every 10 s after a change.
    report << "notified " << delegate->WaitFor(u"windows.firewall.profiles", 1, 120000) << "\n";
    report << JoinedAddresses(provider->resolveHostAddresses(u"server.example")) << "\n";
    report << "count " << delegate->Count(u"windows.firewall.profiles") << "\n";
    provider->stop();
    report << "after stop " << JoinedAddresses(provider->resolveHostAddresses(u"server.example"))
           << "\n";
  }
  NorvTolmLog_Close();
  WriteReport(args.at(0), report.str());
  return 0;
}

class DnsCacheNetworkTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::string why = TestNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<TestNetwork>(root() / "net");
    ASSERT_TRUE(network_->ready()) << network_->error();
    ASSERT_TRUE(network_->StartNameServer());
    ASSERT_TRUE(TestNetwork::Rewrite(network_->hostsFile(),
                                     "127.0.0.1 localhost\n198.18.0.20 server.example\n"));
  }
  void TearDown() override {
    network_.reset();
    FirewallTest::TearDown();
  }
  std::string Report(const std::string& child, int timeoutMs = 30000) {
    const std::string path = (root() / "dns.txt").string();
    pid_t pid = win32::testing::SpawnChild(child, {path, "/etc/hosts"}, network_->InNamespace());
    EXPECT_EQ(0, win32::testing::WaitChild(pid, timeoutMs));
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::unique_ptr<TestNetwork> network_;
};

TEST_F(DnsCacheNetworkTest, LookupsOfTheHostsFileUnknownAndDamagedNames) {
  EXPECT_EQ("198.18.0.20\n198.18.0.20\n198.18.0.20\n\n\n\n\n\nchanges 0\n", Report("DnsLookups"));
  // One entry for every spelling of the name; an unknown name is looked up once, as are names
  // of 1,000 characters, which name no host.
  const std::string log = FirewallLog(kLookupsLog);
  EXPECT_EQ(1u,
            CountInFirewallLog("Added 'server.example' address: 198.18.0.20, total:1", kLookupsLog))
      << log;
  EXPECT_EQ(1u, CountInFirewallLog("Unknown host: nowhere.example", kLookupsLog)) << log;
  EXPECT_EQ(0u, CountInFirewallLog("Added 'nowhere.example'", kLookupsLog)) << log;
}

TEST_F(DnsCacheNetworkTest, HostsChangeNotifiesTheDelegatesAsAChangeOfTheProfiles) {
  StartStore();
  EXPECT_EQ("started 1\n198.18.0.20\nnotified 1\n198.18.0.20|198.18.0.22\ncount 1\nafter stop \n",
            Report("DnsProviderChange", 180000));
  const std::string log = FirewallLog(kProviderLog);
  EXPECT_EQ(1u, CountInFirewallLog("Dns cache changed", kProviderLog)) << log;
  EXPECT_EQ(
      1u, CountInFirewallLog("Added 'server.example' address: 198.18.0.22, total:2", kProviderLog))
      << log;
}

// A cache whose resolver, clock and intervals the test drives: each refresh pass waits for the
// test's go, every query answers from the script (and may be held), every interval the thread
// asks for is recorded with the cache's own answer.
class ScriptedDnsCache : public norv::FwDnsCache {
 public:
  ScriptedDnsCache(std::function<void()> onChange)
      : FwDnsCache(10000, std::move(onChange), 240, DeferredStart{}) {
    startRefreshThread();
  }
  ~ScriptedDnsCache() override {
    {
      // A pass waiting for the test's go hears of the stop.
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      changed_.notify_all();
    }
    stopRefreshThread();
  }

  void Answer(const std::u16string& host, std::vector<std::u16string> addresses) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[host] = std::move(addresses);
  }
  void SetClock(uint64_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_ = ms;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
    changed_.notify_all();
  }
  // Lets one pass run and waits until it has asked for its next interval.
  bool RunPass() {
    std::unique_lock<std::mutex> guard(lock_);
    ++passesAllowed_;
    changed_.notify_all();
    return changed_.wait_for(guard, std::chrono::seconds(60),
                             [&] { return intervals_.size() == passesAllowed_ + 1; });
  }
  // Lets one pass start; returns once its first query is under way.
  bool StartPassAndWaitForQuery() {
    std::unique_lock<std::mutex> guard(lock_);
    size_t before = queries_.size();
    ++passesAllowed_;
    changed_.notify_all();
    return changed_.wait_for(guard, std::chrono::seconds(60),
                             [&] { return queries_.size() > before; });
  }
  std::vector<std::u16string> Queries() {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_;
  }
  std::vector<std::pair<bool, uint64_t>> Intervals() {
    std::lock_guard<std::mutex> guard(lock_);
    return intervals_;
  }
  bool Stopping() { return stopRequested(); }
  // The cache's own answer, which the scripted one records and replaces.
  uint64_t OwnInterval(bool changed) { return FwDnsCache::getRefreshInterval(changed); }

 protected:
  uint64_t now() override {
    std::lock_guard<std::mutex> guard(lock_);
    return clock_;
  }
  std::vector<std::u16string> queryDns(const std::u16string& host) override {
    std::unique_lock<std::mutex> guard(lock_);
    queries_.push_back(host);
    changed_.notify_all();
    changed_.wait(guard, [&] { return !hold_; });
    return answers_[host];
  }
  uint64_t getRefreshInterval(bool changed) override {
    std::unique_lock<std::mutex> guard(lock_);
    intervals_.emplace_back(changed, FwDnsCache::getRefreshInterval(changed));
    changed_.notify_all();
    changed_.wait(guard, [&] { return passesAllowed_ >= intervals_.size() || stopping_; });
    return stopping_ ? 60000 : 1;
  }

 private:
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::u16string, std::vector<std::u16string>> answers_;
  std::vector<std::u16string> queries_;
  std::vector<std::pair<bool, uint64_t>> intervals_;
  size_t passesAllowed_ = 0;
  uint64_t clock_ = 1000;
  bool hold_ = false;
  bool stopping_ = false;
};

std::vector<std::u16string> Addresses(int first, int count) {
  std::vector<std::u16string> list;
  for (int i = first; i < first + count; ++i)
    list.push_back(
        NorvString::Utf8ToWide("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  return list;
}

class DnsCacheSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<ScriptedDnsCache>([this] { ++changes_; });
  }
  std::atomic<int> changes_{0};
  std::unique_ptr<ScriptedDnsCache> cache_;
};

TEST_F(DnsCacheSlotsTest, OneEntryForEverySpellingOfAName) {
  cache_->Answer(u"server.example", {u"10.0.0.1"});
  EXPECT_EQ(std::vector<std::u16string>{u"10.0.0.1"}, cache_->getAddresses(u"Server.Example"));
  EXPECT_EQ(std::vector<std::u16string>{u"10.0.0.1"}, cache_->getAddresses(u"server.example"));
  EXPECT_EQ(std::vector<std::u16string>{u"server.example"}, cache_->Queries());
  EXPECT_TRUE(cache_->getAddresses(u"").empty());
  EXPECT_EQ(0, changes_.load());
}

TEST_F(DnsCacheSlotsTest, RotationKeepsAtMost128AndEvictsTheOneSeenLongestAgo) {
  // 200 at once: the first 128 are taken.
  cache_->Answer(u"rot.example", Addresses(0, 200));
  EXPECT_EQ(Addresses(0, 128), cache_->getAddresses(u"rot.example"));
  // Address 0 seen again, address 500 new: the 129th evicts address 1, the earliest of the
  // equally old ones.
  cache_->SetClock(2000);
  cache_->Answer(u"rot.example", {Addresses(0, 1)[0], Addresses(500, 1)[0]});
  ASSERT_TRUE(cache_->RunPass());
  std::vector<std::u16string> expected = Addresses(0, 1);
  for (const auto& address : Addresses(2, 126)) expected.push_back(address);
  expected.push_back(Addresses(500, 1)[0]);
  EXPECT_EQ(expected, cache_->getAddresses(u"rot.example"));
  EXPECT_EQ(1, changes_.load());
  // Three more new ones rotate out 2, 3 and 4.
  cache_->SetClock(3000);
  cache_->Answer(u"rot.example", Addresses(600, 3));
  ASSERT_TRUE(cache_->RunPass());
  std::vector<std::u16string> held = cache_->getAddresses(u"rot.example");
  EXPECT_EQ(128u, held.size());
  EXPECT_EQ(Addresses(5, 1)[0], held[1]);
  EXPECT_EQ(Addresses(602, 1)[0], held.back());
  EXPECT_EQ(2, changes_.load());
}

TEST_F(DnsCacheSlotsTest, AnAddressNotGivenFor240MinutesExpiresAtTheNextResolution) {
  const uint64_t lifetime = 240ull * 60000;
  cache_->Answer(u"exp.example", {u"10.0.0.1", u"10.0.0.2"});
  cache_->getAddresses(u"exp.example");
  cache_->Answer(u"exp.example", {u"10.0.0.2"});
  struct Step {
    uint64_t clock;
    std::vector<std::u16string> answer;
    std::vector<std::u16string> held;
    int changes;
  } steps[] = {
      {1000 + lifetime - 1, {u"10.0.0.2"}, {u"10.0.0.1", u"10.0.0.2"}, 0},
      // A failed resolution expires nothing.
      {1000 + lifetime + 5000, {}, {u"10.0.0.1", u"10.0.0.2"}, 0},
      {1000 + lifetime, {u"10.0.0.2"}, {u"10.0.0.2"}, 1},
      {1000 + 3 * lifetime, {}, {u"10.0.0.2"}, 1},
  };
  for (const Step& step : steps) {
    cache_->SetClock(step.clock);
    cache_->Answer(u"exp.example", step.answer);
    ASSERT_TRUE(cache_->RunPass());
    EXPECT_EQ(step.held, cache_->getAddresses(u"exp.example"));
    EXPECT_EQ(step.changes, changes_.load());
  }
}

TEST_F(DnsCacheSlotsTest, IntervalIs10000MsAfterAChangeAnd60000MsOtherwise) {
  EXPECT_EQ(10000u, cache_->OwnInterval(true));
  EXPECT_EQ(60000u, cache_->OwnInterval(false));
  cache_->Answer(u"int.example", {u"10.0.0.1"});
  cache_->getAddresses(u"int.example");
  ASSERT_TRUE(cache_->RunPass());  // nothing new
  cache_->Answer(u"int.example", {u"10.0.0.1", u"10.0.0.2"});
  ASSERT_TRUE(cache_->RunPass());  // a change
  ASSERT_TRUE(cache_->RunPass());  // nothing new again
  const std::vector<std::pair<bool, uint64_t>> expected = {
      {true, 10000}, {false, 60000}, {true, 10000}, {false, 60000}};
  EXPECT_EQ(expected, cache_->Intervals());
  EXPECT_EQ(1, changes_.load());
}

TEST_F(DnsCacheSlotsTest, DestructionDuringAPassStopsAtTheNextHostWithoutCallback) {
  for (const char16_t* host : {u"a.example", u"b.example"}) {
    cache_->Answer(host, {u"10.0.0.1"});
    cache_->getAddresses(host);
  }
  cache_->Answer(u"a.example", {u"10.0.0.1", u"10.0.0.9"});
  cache_->Hold(true);
  ASSERT_TRUE(cache_->StartPassAndWaitForQuery());
  ScriptedDnsCache* cache = cache_.get();
  std::thread destroyer([this] { cache_.reset(); });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return cache->Stopping(); }));
  const std::vector<std::u16string> queries = cache->Queries();
  cache->Hold(false);
  destroyer.join();
  EXPECT_EQ((std::vector<std::u16string>{u"a.example", u"b.example", u"a.example"}), queries);
  EXPECT_EQ(0, changes_.load());
}

}  // namespace
}  // namespace brastow_test
