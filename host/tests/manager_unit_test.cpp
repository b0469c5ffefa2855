// The plug-in manager on stand-in plug-ins whose answers the test sets: the order of a start and
// a stop pass, cycles, a host stop that arrives during the start pass, plug-ins added while the
// manager runs or stops, and the status of a plug-in whose thread ended but was not collected.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "plugin.h"
#include "plugin_manager.h"

namespace garrow {
namespace {

// What the stand-ins did, in order: "start:<name>" or "stop:<name>".
class Journal {
 public:
  // Locked because the manager's background thread adds entries while the test thread polls them.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy, so the caller can compare it while further entries arrive.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Starts and stops at once without a thread of its own, so the journal shows the order of the
// manager's calls. Tests steer it through the gate and the public fields.
class FakePlugin : public IPlugin {
 public:
  FakePlugin(std::string name, uint32_t priority, std::vector<std::string> dependsOn = {},
             Journal* journal = nullptr, IPluginManager* manager = nullptr)
      : name_(std::move(name)),
        priority_(priority),
        dependsOn_(std::move(dependsOn)),
        journal_(journal),
        manager_(manager) {}

  StartResult Start(bool skipDelay) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      lastSkipDelay = skipDelay;
      // The entry is written only after the gate, so a closed gate shows as a missing "start:"
      // entry. The predicate lets a Start that arrives after OpenGate pass without waiting for a
      // notification.
      gate_.wait(lock, [this] { return open_; });
    }
    if (journal_) journal_->Add("start:" + name_);
    status.store(ThreadStatus::kStarted);
    return StartResult::kThreadStarted;
  }
  StopResult Stop() override {
    // Journalled even when nothing runs, so a second stop of the same plug-in shows up as a second
    // entry.
    if (journal_) journal_->Add("stop:" + name_);
    // The manager is told only when a running plug-in stops, and before the status is cleared. A
    // repeated Stop finds kNoThread and stays silent.
    if (status != ThreadStatus::kNoThread && manager_) manager_->NotifyPluginStopped(GetName());
    status.store(ThreadStatus::kNoThread);
    return StopResult::kHandled;
  }
  // Goes through Stop and so leaves a "stop:" entry, whereas Unload leaves none. The unload test
  // relies on this to see the unload pass.
  UnloadResult StopAndUnload(bool) override {
    (void)Stop();
    return UnloadResult::kUnloaded;
  }
  void DispatchSystemEvent(uint32_t, uint32_t, uintptr_t) override {}
  void StatusChange(const std::u16string&, bool) override {}
  ThreadStatus GetStatus() override { return status; }
  // The call has a side effect: after an ended thread is collected, the status reads kNoThread.
  bool IsStable() override {
    if (threadEnded) {  // collects the ended thread, as the plug-in object does
      threadEnded = false;
      status.store(ThreadStatus::kNoThread);
    }
    return true;
  }
  // Compares exactly and without a family prefix, so the tests name dependencies just as they name
  // the plug-ins.
  bool DependsOn(const std::u16string& identity) override {
    for (const auto& name : dependsOn_)
      if (std::u16string(name.begin(), name.end()) == identity) return true;
    return false;
  }
  std::u16string GetName() override { return std::u16string(name_.begin(), name_.end()); }
  uint32_t GetPriority() override { return priority_; }
  std::u16string GetConfigurationPath() override { return u""; }
  bool RequiresManualStart() override { return manual; }
  bool Initialize() override { return true; }
  UnloadResult Unload() override { return UnloadResult::kUnloaded; }

  // Has to be called before the manager reaches Start; a start that has already passed the gate is
  // not held.
  void CloseGate() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    gate_.notify_all();
  }

  // Atomic because the thread in Run changes these while the test thread reads them.
  std::atomic<ThreadStatus> status{ThreadStatus::kNoThread};
  std::atomic<bool> threadEnded{false};
  std::atomic<bool> lastSkipDelay{false};
  // A plain bool, so it has to be set before the plug-in is handed to a running manager.
  bool manual = false;

 private:
  std::string name_;
  uint32_t priority_;
  std::vector<std::string> dependsOn_;
  Journal* journal_;
  IPluginManager* manager_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = true;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<IPlugin>>& list) {
  std::vector<std::string> names;
  for (auto& plugin : list) {
    std::u16string name = plugin->GetName();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

// Each plug-in is given as name, priority and dependencies, in registration order. The stop order
// is not listed, since the test derives it by reversing startOrder.
struct SortCase {
  const char* what;
  std::vector<std::tuple<std::string, uint32_t, std::vector<std::string>>> plugins;
  std::vector<std::string> startOrder;
};

TEST(ManagerSortTest, StartOrderPutsLowPrioritiesAndDependenciesFirstAndStopReversesIt) {
  // In the second case A has the lowest priority but needs Z, so B (2) goes first, then Z (9), and
  // only then A. In the last case Free (5) is the only one that can be placed; Self (0), Y (1) and
  // X (2) wait on themselves or each other and follow by priority.
  const std::vector<SortCase> cases = {
      {"priority, then dependency", {{"A", 5, {}}, {"B", 1, {}}, {"C", 5, {"B"}}}, {"B", "A", "C"}},
      {"dependency on a later, higher priority",
       {{"A", 1, {"Z"}}, {"B", 2, {}}, {"Z", 9, {}}},
       {"B", "Z", "A"}},
      {"chain registered backwards",
       {{"C", 0, {"B"}}, {"B", 0, {"A"}}, {"A", 0, {}}},
       {"A", "B", "C"}},
      {"dependency outside the list does not hold back",
       {{"A", 3, {"Gone"}}, {"B", 4, {}}},
       {"A", "B"}},
      {"cycle kept after the placed plug-ins, by priority",
       {{"X", 2, {"Y"}}, {"Y", 1, {"X"}}, {"Free", 5, {}}, {"Self", 0, {"Self"}}},
       {"Free", "Self", "Y", "X"}},
  };
  for (const SortCase& c : cases) {
    std::vector<std::shared_ptr<IPlugin>> list;
    for (const auto& [name, priority, deps] : c.plugins)
      list.push_back(std::make_shared<FakePlugin>(name, priority, deps));
    // Copied before the first sort, so the stop order is worked out from the registration order
    // and not from a list already sorted.
    auto stop = list;
    PluginManager::SortPlugins(list, true);
    EXPECT_EQ(Names(list), c.startOrder) << c.what;
    PluginManager::SortPlugins(stop, false);
    std::vector<std::string> reversed(c.startOrder.rbegin(), c.startOrder.rend());
    EXPECT_EQ(Names(stop), reversed) << c.what;
  }
}

TEST(ManagerSortTest, DependantsAreCollectedThroughOtherDependants) {
  std::vector<std::shared_ptr<IPlugin>> list = {
      std::make_shared<FakePlugin>("A", 5, std::vector<std::string>{}),
      std::make_shared<FakePlugin>("B", 1, std::vector<std::string>{}),
      std::make_shared<FakePlugin>("C", 5, std::vector<std::string>{"B"}),
      std::make_shared<FakePlugin>("D", 5, std::vector<std::string>{"C"}),
  };
  // The list is narrowed in place. C depends on B directly and D only through C; A and B itself
  // drop out.
  PluginManager::CollectDependents(u"B", list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"C", "D"}));
}

TEST(ManagerSortTest, IdentitiesSplitIntoFamilyAndName) {
  // The family is read as a signed number. Text that is no number gives 0, and an identity without
  // a backslash falls into family 100.
  EXPECT_EQ(PluginManager::SplitIdentity(u"7\\Store"), std::make_pair(7, std::u16string(u"Store")));
  EXPECT_EQ(PluginManager::SplitIdentity(u"-3\\X"), std::make_pair(-3, std::u16string(u"X")));
  EXPECT_EQ(PluginManager::SplitIdentity(u"abc\\X"), std::make_pair(0, std::u16string(u"X")));
  EXPECT_EQ(PluginManager::SplitIdentity(u"Store"), std::make_pair(100, std::u16string(u"Store")));
}

// Run blocks until the manager is stopped, so it gets a thread of its own while the test thread
// makes the calls under test.
class ManagerRunTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_.Configure(false, 7, 3, 0, false, false); }
  void TearDown() override {
    // A test that has already stopped the manager and waited for Run clears run_, which makes this
    // step a no-op. So does a test that never called Run.
    if (run_.valid()) {
      manager_.StopAll();
      EXPECT_EQ(run_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
  }
  // For plug-ins the manager must accept. The pointer is returned so that a test can work the gate
  // or the status afterwards.
  std::shared_ptr<FakePlugin> Add(const std::string& name, uint32_t priority,
                                  std::vector<std::string> deps = {}) {
    auto plugin =
        std::make_shared<FakePlugin>(name, priority, std::move(deps), &journal_, &manager_);
    EXPECT_EQ(manager_.AddPlugin(plugin), ManagerResult::kDone);
    return plugin;
  }
  void RunInBackground() {
    run_ = std::async(std::launch::async, [this] { manager_.Run(); });
  }
  // Waits until the journal holds count entries.
  bool WaitForEntries(size_t count) {
    // 500 polls of 10 ms give a limit of about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (journal_.Entries().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Journal journal_;
  PluginManager manager_;
  // Declared last and so destroyed first: the future from std::async waits for its thread on
  // destruction, while the manager and journal that thread uses still exist.
  std::future<void> run_;
};

TEST_F(ManagerRunTest, StopDuringTheStartPassWaitsForThePassToEnd) {
  auto first = Add("First", 1);
  Add("Second", 2);
  // Closed before Run begins, so the start pass is certain to get stuck on First.
  first->CloseGate();
  RunInBackground();
  auto stop = std::async(std::launch::async, [this] { manager_.StopAll(); });
  // StopAll has to be still waiting after 200 ms, because the pass cannot get past First.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(journal_.Entries().empty());
  first->OpenGate();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Second is started although the stop was requested before its turn: the pass runs to its end,
  // then both stop in reverse order.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"start:First", "start:Second", "stop:Second", "stop:First"}));
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  run_ = {};
}

TEST_F(ManagerRunTest, AddWhileRunningStartsAtOnceAndAddWhileStoppingIsRefused) {
  Add("Base", 5);
  auto manual =
      std::make_shared<FakePlugin>("Manual", 5, std::vector<std::string>{}, &journal_, &manager_);
  // Set before AddPlugin, which is why this plug-in is not made through Add.
  manual->manual = true;
  EXPECT_EQ(manager_.AddPlugin(manual), ManagerResult::kDone);
  RunInBackground();
  // One entry is enough: Base is the only plug-in the pass starts, since Manual is skipped.
  ASSERT_TRUE(WaitForEntries(1));
  EXPECT_EQ(manager_.GetPluginStatus(u"Manual"),
            HostedStatus::kStopped);  // left alone by the start pass

  auto late =
      std::make_shared<FakePlugin>("Late", 0, std::vector<std::string>{}, &journal_, &manager_);
  // Base's start was the pass's last call; give Run the moment it needs to mark the pass over.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(manager_.AddPlugin(late), ManagerResult::kDone);
  EXPECT_EQ(manager_.GetPluginStatus(u"Late"), HostedStatus::kRunning);
  EXPECT_TRUE(late->lastSkipDelay);
  // Names are matched without regard to case: "late" collides with "Late", and a lookup of "LATE"
  // still finds the first object.
  auto twin = std::make_shared<FakePlugin>("late", 0);
  EXPECT_EQ(manager_.AddPlugin(twin), ManagerResult::kAlready);
  EXPECT_EQ(manager_.FindPlugin(u"LATE"), late);

  manager_.StopAll();
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  run_ = {};
  // After StopAll the manager takes nothing more. The refused plug-in is not kept, and even the
  // known Late can no longer be started by name.
  auto refused = std::make_shared<FakePlugin>("Refused", 0);
  EXPECT_EQ(manager_.AddPlugin(refused), ManagerResult::kFailed);
  EXPECT_EQ(manager_.FindPlugin(u"Refused"), nullptr);
  EXPECT_EQ(manager_.StartPluginByName(u"Late"), ManagerResult::kFailed);
}

TEST_F(ManagerRunTest, EndedThreadCountsAsStartingUntilTheStabilityCheckCollectsIt) {
  // Run is never called here; the status is set by hand to reach a state that would be hard to
  // time with a real thread.
  auto plugin = Add("Ended", 5);
  plugin->status.store(ThreadStatus::kNotStarted);  // thread present (ended), not started
  plugin->threadEnded = true;
  EXPECT_EQ(manager_.GetPluginStatus(u"Ended"), HostedStatus::kStarting);
  // The check calls IsStable, which clears threadEnded and sets kNoThread. That alone moves the
  // answer from kStarting to kStopped.
  EXPECT_TRUE(manager_.AreAllStable());
  EXPECT_EQ(manager_.GetPluginStatus(u"Ended"), HostedStatus::kStopped);
  EXPECT_EQ(manager_.GetPluginStatus(u"Unknown"), HostedStatus::kNotHosted);
}

TEST_F(ManagerRunTest, RestartStopsDependantsFirstAndStartsThemAfter) {
  Add("A", 5);
  Add("B", 1);
  Add("C", 5, {"B"});
  Add("D", 6, {"C"});
  RunInBackground();
  ASSERT_TRUE(WaitForEntries(4));
  // Marks the end of the four start entries, so that only the restart's own entries are compared.
  size_t before = journal_.Entries().size();
  EXPECT_EQ(manager_.RestartPlugin(u"B"), ManagerResult::kDone);
  auto entries = journal_.Entries();
  std::vector<std::string> restart(entries.begin() + static_cast<std::ptrdiff_t>(before),
                                   entries.end());
  // D is taken along because it depends on C, which depends on B. A has no tie to B and appears in
  // neither half.
  EXPECT_EQ(restart, (std::vector<std::string>{"stop:D", "stop:C", "stop:B", "start:B", "start:C",
                                               "start:D"}));
  EXPECT_EQ(manager_.RestartPlugin(u"Nobody"), ManagerResult::kNotFound);
}

TEST(ManagerUnloadTest, UnloadOnStopUnloadsEveryPluginInStopOrderBeforeRunReturns) {
  // Each round gets a new journal and manager, as a stopped manager accepts no more plug-ins.
  for (bool unloadOnStop : {false, true}) {
    Journal journal;
    PluginManager manager;
    manager.Configure(false, 7, 3, 0, false, unloadOnStop);
    for (auto [name, priority, deps] :
         {std::tuple<std::string, uint32_t, std::vector<std::string>>{"A", 5, {}},
          {"B", 1, {}},
          {"C", 5, {"B"}}})
      EXPECT_EQ(
          manager.AddPlugin(std::make_shared<FakePlugin>(name, priority, deps, &journal, &manager)),
          ManagerResult::kDone);
    auto run = std::async(std::launch::async, [&] { manager.Run(); });
    for (int i = 0; i < 500 && journal.Entries().size() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager.StopAll();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::vector<std::string> expected = {"start:B", "start:A", "start:C",
                                         "stop:C",  "stop:A",  "stop:B"};
    // With unloading on, a second round of "stop:" entries follows in the same order, and all of
    // it must be in the journal by the time Run has returned.
    if (unloadOnStop) expected.insert(expected.end(), {"stop:C", "stop:A", "stop:B"});
    EXPECT_EQ(journal.Entries(), expected) << unloadOnStop;
  }
}

}  // namespace
}  // namespace garrow
