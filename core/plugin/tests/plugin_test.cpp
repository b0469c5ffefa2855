// The plug-in object and library in process: the operations table's glue by size, the start-up
// loads, a resume and a stop.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "corlith_log.h"
#include "halvrin_core_plugin.h"
#include "norv/plugin_contract.h"
#include "scheduler_probe.h"
#include "task.h"
#include "win32_testing.h"

namespace {

using corlith::HalvrinCorePlugin;
using corlith_test::DueInSeconds;

void ReportStatus(const char*, int) {}
int IsStarted(const char*) { return 0; }
// Answers with an empty path. The size is checked first, so a buffer of no length is not written
// to.
void ConfigurationPath(const char*, char* buffer, int size) {
  if (size > 0) buffer[0] = 0;
}
int ShuttingDown() { return 0; }
// Lives as long as the process, so the pointer handed to the entry function stays valid for a
// plug-in that is never released.
const HosterCallbacks kCallbacks = {20, ReportStatus, IsStarted, ConfigurationPath, ShuttingDown};

// Zobrel.dll is left unmapped on purpose: the first two tests rely on its load failing, while the
// other two never initialise the plug-in.
class CorlithPluginTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Every library but the download library.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Trellan32.dll", TRELLAN32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  }
};

TEST_F(CorlithPluginTest, TheTableGetsTheGlueItsSizeAsksFor) {
  // Not closed again, since the table kept below goes on pointing into the library's code.
  void* library = ::dlopen(CORLITH_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto entry = reinterpret_cast<PluginEntryFunction>(::dlsym(library, "TOLMPluginInitialize"));
  ASSERT_NE(entry, nullptr);
  // The size decides which optional entries are filled: 24 gets Resume alone, 36 gets
  // Uninitialize, PowerEvent and SessionChange instead.
  for (uint32_t size : {24u, 36u}) {
    // Starts with every pointer null, so one that isn't null afterwards was set by the entry
    // function.
    PluginOperations operations{};
    operations.Size = size;
    ASSERT_EQ(entry("100\\HalvrinCore", &kCallbacks, &operations), 0) << size;
    EXPECT_EQ(operations.Entry, entry);
    EXPECT_NE(operations.Main, nullptr);
    EXPECT_NE(operations.Stop, nullptr);
    EXPECT_NE(operations.Context, nullptr);
    EXPECT_EQ(operations.Resume != nullptr, size == 24) << size;
    EXPECT_EQ(operations.Uninitialize != nullptr, size == 36) << size;
    EXPECT_EQ(operations.PowerEvent != nullptr, size == 36) << size;
    EXPECT_EQ(operations.SessionChange != nullptr, size == 36) << size;
    if (size == 36) {
      // Without the download library the run fails at its start.
      EXPECT_EQ(operations.Main(&operations), 1);
      // Releases the plug-in behind Context, so it comes last, after the run.
      operations.Uninitialize(&operations);
    } else {
      // A table without an uninitialise entry keeps its plug-in for the life of the process, as
      // the host keeps the table (never destroyed, so that the leak check at exit still finds
      // the plug-in held).
      static auto* kept = new std::vector<PluginOperations>;
      kept->push_back(operations);
    }
  }
  EXPECT_NE(corlith_test::CorlithLog().find(
                "HalvrinCorePlugin::DelayLoadLibraries: Failed to delay load 'Zobrel.dll': 1"),
            std::string::npos)
      << corlith_test::CorlithLog();
  EXPECT_NE(corlith_test::CorlithLog().find("Binary version: "), std::string::npos);
}

TEST_F(CorlithPluginTest, WithoutTheDownloadLibraryNothingIsCreatedAfterTheFirstThreeLoads) {
  HalvrinCorePlugin plugin;
  EXPECT_FALSE(plugin.PluginInitialize());
  EXPECT_EQ(plugin.RegistrationForTesting(), nullptr);
  // -1 means that no task of this name is queued.
  EXPECT_EQ(DueInSeconds(*plugin.SchedulerForTesting(), "ClientAuthRegistration"), -1);
  std::string log = corlith_test::CorlithLog();
  // A single failure shows that the loads ahead of this library worked and that the start-up
  // stopped here.
  EXPECT_EQ(corlith_test::CountInCorlithLog("Failed to delay load"), 1u) << log;
  EXPECT_NE(log.find("Failed to delay load 'Zobrel.dll'"), std::string::npos) << log;
  plugin.PluginUninitialize();
}

TEST_F(CorlithPluginTest, AResumeMovesTasksDueWithinThirtySecondsToThirty) {
  // The clock stands still unless the test moves it, so the due times below are exact however long
  // the test takes.
  auto clock = std::make_shared<Norv::ManualClock>(1000000000);
  HalvrinCorePlugin plugin(clock);
  auto& scheduler = *plugin.SchedulerForTesting();
  // Delays are given in milliseconds and read back in seconds, so 5000 is due in 5.
  scheduler.AddTask(std::make_unique<corlith::Task>("UpdateCheck", [] {}), 5000, 0);
  scheduler.AddTask(std::make_unique<corlith::Task>("UpdateFinalize", [] {}), 45000, 0);
  // Event 10 leaves the task at 5 seconds; only 18 counts as the resume. That one lifts 5 to 30,
  // while 45 is already later than 30 and stays.
  plugin.PluginPowerEvent(10, 0);
  EXPECT_DOUBLE_EQ(DueInSeconds(scheduler, "UpdateCheck"), 5);
  plugin.PluginPowerEvent(18, 0);
  EXPECT_DOUBLE_EQ(DueInSeconds(scheduler, "UpdateCheck"), 30);
  EXPECT_DOUBLE_EQ(DueInSeconds(scheduler, "UpdateFinalize"), 45);
}

TEST_F(CorlithPluginTest, AStopEndsTheMainFunction) {
  HalvrinCorePlugin plugin;
  std::atomic<bool> ended{false};
  std::atomic<bool> result{false};
  // PluginMain returns only after a stop, so it needs a thread of its own. The result is stored
  // before the flag, so whoever sees the flag can read it.
  std::thread main([&] {
    result = plugin.PluginMain();
    ended = true;
  });
  // The probe task proves that the main function is already serving the scheduler. Without this
  // wait the stop might come before PluginMain has begun, and the test would not show that a
  // running one ends.
  std::atomic<bool> ran{false};
  plugin.SchedulerForTesting()->AddTask(
      std::make_unique<corlith::Task>("Probe", [&] { ran = true; }), 0, 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ran.load(); }));
  plugin.PluginStop();
  EXPECT_TRUE(win32::testing::WaitFor([&] { return ended.load(); }));
  // The thread writes to locals of this test, so it has to be finished before they go out of
  // scope.
  main.join();
  EXPECT_TRUE(result);
  EXPECT_NE(corlith_test::CorlithLog().find("HalvrinCorePlugin::PluginMain: Stopping"),
            std::string::npos);
}

}  // namespace
