// The plug-in object's two locks under load: many plug-in threads entering their dependency wait
// while other threads run the stability check on them without pause, with the check's report due
// on every call, so that the report of the waiting list and the building of that list meet as
// often as they can. The work runs in a child process, so that a deadlock ends as a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "plugin.h"
#include "plugin_manager.h"
#include "win32_testing.h"

namespace garrow {
namespace {

using Clock = std::chrono::steady_clock;

int Done(PluginOperations*) { return 0; }

// A plug-in that waits for a dependency nobody provides, and reports on every stability check.
class WaitingPlugin : public Plugin {
 public:
  WaitingPlugin(IPluginManager* manager, const PluginConfig& config)
      : Plugin(manager, nullptr, config) {
    SetReportInterval(0);
  }

 protected:
  bool InitializeImpl() override {
    operations_->Size = norv::plugin_contract::kPluginOperationsSize;
    operations_->Main = &Done;
    operations_->Stop = &Done;
    return true;
  }
  void UninitializeImpl() override {}
};

PluginConfig WaitingConfig(int index) {
  PluginConfig config(7);
  config.valid = true;
  config.name = u"Waiter" + std::u16string(1, static_cast<char16_t>(u'A' + index % 26)) +
                std::u16string(1, static_cast<char16_t>(u'a' + index / 26));
  config.identity = MakePluginIdentity(7, config.name);
  config.identityNarrow = std::string(config.identity.begin(), config.identity.end());
  config.dllName = u"C:\\none.dll";
  config.dependOnModules = {u"7\\Missing", u"7\\AlsoMissing"};
  return config;
}

constexpr int kPlugins = 48;
constexpr int kRounds = 60;
constexpr int kCheckers = 3;
constexpr auto kMaxDuration = std::chrono::seconds(40);

// Each round starts every plug-in, lets the checkers run until each one is waiting for its
// dependencies, and stops them all again. Exit code 0 when every round completed.
TOLM_TEST_CHILD(DependencyWaitsAgainstStabilityChecks) {
  IPluginManager* manager = &PluginManager::GetInstance();
  auto begin = Clock::now();
  for (int round = 0; round < kRounds && Clock::now() - begin < kMaxDuration; ++round) {
    std::vector<std::shared_ptr<Plugin>> plugins;
    for (int i = 0; i < kPlugins; ++i)
      plugins.push_back(std::make_shared<WaitingPlugin>(manager, WaitingConfig(i)));
    std::atomic<bool> checking{true};
    std::vector<std::thread> checkers;
    for (int c = 0; c < kCheckers; ++c) {
      checkers.emplace_back([&plugins, &checking, c] {
        while (checking.load()) {
          for (size_t i = 0; i < plugins.size(); ++i)
            plugins[(i + static_cast<size_t>(c) * 7) % plugins.size()]->IsStable();
        }
      });
    }
    for (auto& plugin : plugins)
      if (plugin->Start(false) != StartResult::kThreadStarted) return 2;
    // A waiting plug-in is unstable; a preparing one is stable.
    for (auto& plugin : plugins)
      while (plugin->IsStable()) std::this_thread::yield();
    checking = false;
    for (auto& checker : checkers) checker.join();
    for (auto& plugin : plugins)
      if (plugin->StopAndUnload(false) != UnloadResult::kUnloaded) return 3;
  }
  return 0;
}

class PluginLockTest : public win32::testing::MachineTest {};

TEST_F(PluginLockTest, DependencyWaitsNeverDeadlockAgainstStabilityChecks) {
  pid_t child = win32::testing::SpawnChild("DependencyWaitsAgainstStabilityChecks");
  // Bounded: the child stops starting rounds after 40 s; a deadlock leaves it hanging.
  EXPECT_EQ(win32::testing::WaitChild(child, 90000), 0);
}

}  // namespace
}  // namespace garrow
