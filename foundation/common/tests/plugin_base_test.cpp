// The plug-in glue as a host sees it: a real plug-in library, loaded and driven through its
// operations table with the table versions hosts pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "test_host.h"
#include "win32_testing.h"

namespace {

using plugin_testing::HostedPlugin;
using plugin_testing::PluginLibrary;
using plugin_testing::TestHost;
using ::testing::Contains;
using ::testing::Not;

// A bit pattern that stands for "not written": a pointer field that still holds it after the entry
// ran was left alone by the plug-in. Null would not do, as the entry could have stored it.
constexpr uintptr_t kUnfilled = 0x5A5A5A5A5A5A5A5Aull;
// Gives a stop thread time to get into Stop. Nothing signals that it is waiting there, so the
// tests can do no more than pause.
constexpr auto kBriefly = std::chrono::milliseconds(50);

// Loads the library anew for each test, as a member, so it is open before SetUp and closed after
// TearDown. Plug-ins are locals of the test bodies and so end before the library is unloaded.
class PluginGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal outlives each test and the tests reuse identities, so old entries would satisfy
    // new checks.
    TestHost::Instance().ClearJournal();
    ASSERT_TRUE(library.loaded()) << library.error();
    ASSERT_NE(library.entry(), nullptr) << library.error();
  }
  // The hold is process-wide too: a test that ends early while holding would otherwise block the
  // plug-ins of later tests.
  void TearDown() override { TestHost::Instance().ReleaseConfigurationPath(); }

  static std::string Note(const std::string& identity, const std::string& event) {
    return identity + "|" + event;
  }
  static bool Journaled(const std::string& entry) { return TestHost::Instance().Contains(entry); }

  PluginLibrary library{NORV_TEST_PLUGIN_PATH};
};

template <typename T>
uintptr_t Bits(T pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// A table size and the optional fields the entry must fill for it; Entry, Main, Stop and Context
// are expected at each size.
struct SizeCase {
  uint32_t size;
  bool resume;
  bool uninitialize;  // also PowerEvent
  bool sessionChange;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << "Size" << c.size; }

class PluginTableSizeTest : public PluginGlueTest,
                            public ::testing::WithParamInterface<SizeCase> {};

// Follows one plug-in from entry to destruction. The sizes differ in which event calls exist and
// in who ends the object: the host through Uninitialize, or the run itself when the table has no
// such field.
TEST_P(PluginTableSizeTest, FillsTheFieldsOfItsVersionAndLivesThroughOneRun) {
  const SizeCase c = GetParam();
  const std::string identity = "100\\Sample";
  HostedPlugin plugin(c.size, kUnfilled);
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);

  EXPECT_EQ(table.Size, c.size);
  EXPECT_EQ(Bits(table.Entry), Bits(library.entry()));
  EXPECT_NE(Bits(table.Main), kUnfilled);
  EXPECT_NE(Bits(table.Stop), kUnfilled);
  EXPECT_NE(Bits(table.Context), kUnfilled);
  EXPECT_NE(table.Main, nullptr);
  EXPECT_NE(table.Stop, nullptr);
  EXPECT_NE(table.Context, nullptr);
  // Comparing two booleans checks both directions: a field of this version must be filled, and a
  // field it lacks must keep the pattern.
  EXPECT_EQ(Bits(table.Resume) != kUnfilled, c.resume);
  EXPECT_EQ(Bits(table.Uninitialize) != kUnfilled, c.uninitialize);
  EXPECT_EQ(Bits(table.PowerEvent) != kUnfilled, c.uninitialize);
  EXPECT_EQ(Bits(table.SessionChange) != kUnfilled, c.sessionChange);

  plugin.StartMain();
  // Main runs on another thread, so this needs a wait. The status entry checked next must already
  // be there, as the host is told "running" before PluginMain is called.
  ASSERT_TRUE(TestHost::Instance().WaitFor(Note(identity, "PluginMain")));
  EXPECT_TRUE(Journaled("status|" + identity + "|1"));

  if (c.uninitialize) {
    // Event calls run on the test's thread and write their note before returning, so the journal
    // can be checked without waiting.
    table.PowerEvent(&table, 18, 7);
    EXPECT_TRUE(Journaled(Note(identity, "PluginPowerEvent 18 7")));
  }
  if (c.resume) {
    // Resume has no method of its own in the plug-in: it arrives as power event 18 with data 0.
    table.Resume(&table);
    EXPECT_TRUE(Journaled(Note(identity, "PluginPowerEvent 18 0")));
  }
  if (c.sessionChange) {
    table.SessionChange(&table, 5, 3);
    EXPECT_TRUE(Journaled(Note(identity, "PluginSessionChangeEvent 5 3")));
  }

  EXPECT_EQ(table.Stop(&table), 0);
  // WaitMain gives an empty optional on a time-out, which does not equal 0, so a hanging Main
  // fails here too.
  EXPECT_EQ(plugin.WaitMain(), 0);
  EXPECT_TRUE(Journaled(Note(identity, "PluginStop")));
  EXPECT_TRUE(Journaled(Note(identity, "PluginUninitialize")));
  EXPECT_TRUE(Journaled("status|" + identity + "|0"));

  if (c.uninitialize) {
    // The host ends the object.
    EXPECT_FALSE(Journaled(Note(identity, "destroyed")));
    EXPECT_NE(table.Context, nullptr);
    // Ends the object, whose destructor writes the note, and clears Context.
    table.Uninitialize(&table);
    EXPECT_TRUE(Journaled(Note(identity, "destroyed")));
  } else {
    // No Uninitialize in this version: the object ended with its run, and a late stop finds none.
    EXPECT_TRUE(Journaled(Note(identity, "destroyed")));
    EXPECT_EQ(table.Stop(&table), 0);
    // Still one note: the late stop above returned 0 without reaching a plug-in.
    EXPECT_EQ(TestHost::Instance().Count(Note(identity, "PluginStop")), 1u);
  }
  EXPECT_EQ(table.Context, nullptr);
}

// Going down, size 32 lacks SessionChange, and 28 also lacks Uninitialize and PowerEvent. Size 24
// has Resume in their place, and size 0 is treated like 24.
INSTANTIATE_TEST_SUITE_P(Versions, PluginTableSizeTest,
                         ::testing::Values(SizeCase{36, false, true, true},
                                           SizeCase{32, false, true, false},
                                           SizeCase{28, false, false, false},
                                           SizeCase{24, true, false, false},
                                           SizeCase{0, true, false, false}),
                         [](const auto& info) { return "Size" + std::to_string(info.param.size); });

TEST_F(PluginGlueTest, EntryRefusesMissingIdentityOrCallbacksAndKeepsNoObject) {
  for (uint32_t size : {36u, 24u}) {
    // The table starts zeroed here, so a null Context and Main show that a refused entry leaves
    // nothing to call.
    HostedPlugin noIdentity(size);
    EXPECT_EQ(noIdentity.Initialize(library.entry(), nullptr), 1);
    EXPECT_EQ(noIdentity.table().Context, nullptr);
    EXPECT_EQ(noIdentity.table().Main, nullptr);

    // This refusal writes no "destroyed" note, as the plug-in has no callbacks to write it with.
    // The two notes counted below therefore come from the missing identity, one for each size.
    HostedPlugin noCallbacks(size);
    EXPECT_EQ(noCallbacks.Initialize(library.entry(), "100\\Sample", nullptr), 1);
    EXPECT_EQ(noCallbacks.table().Context, nullptr);
    EXPECT_EQ(noCallbacks.table().Main, nullptr);
  }
  // The object the entry made was deleted again (its note names no identity).
  EXPECT_EQ(TestHost::Instance().Count("|destroyed"), 2u);
  EXPECT_EQ(library.entry()("100\\Sample", TestHost::Instance().Callbacks(), nullptr), 1);
}

// A behaviour of the test plug-in, the result Main must give for it, and whether the plug-in gets
// as far as running.
struct RunCase {
  const char* name;
  int result;
  bool started;
};
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class PluginRunResultTest : public PluginGlueTest,
                            public ::testing::WithParamInterface<std::tuple<RunCase, uint32_t>> {};

TEST_P(PluginRunResultTest, MainGivesTheRunsResult) {
  const auto [c, size] = GetParam();
  // The part after the backslash selects the plug-in's behaviour, so "100\Throws" makes PluginMain
  // throw.
  const std::string identity = std::string("100\\") + c.name;
  HostedPlugin plugin(size);
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);

  // Main is called on the test's thread, so the journal is complete once it returns. Restart gives
  // 2 although PluginMain returned true, because the override replaces the result; an exception
  // must not leave Main but become 1.
  EXPECT_EQ(table.Main(&table), c.result);
  // With FailInit neither status is reported: a plug-in the host never heard was running is not
  // reported as ended either.
  EXPECT_EQ(Journaled("status|" + identity + "|1"), c.started);
  EXPECT_EQ(Journaled("status|" + identity + "|0"), c.started);
  EXPECT_EQ(Journaled(Note(identity, "PluginMain")), c.started);
  // Expected for each outcome, a failed initialisation included.
  EXPECT_TRUE(Journaled(Note(identity, "PluginUninitialize")));

  // The table was zeroed before the entry, so null means this version has no Uninitialize and the
  // run has already deleted the object.
  if (table.Uninitialize) table.Uninitialize(&table);
  EXPECT_TRUE(Journaled(Note(identity, "destroyed")));
}

// Four outcomes with two sizes give eight tests, with names such as RestartSize24.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PluginRunResultTest,
    ::testing::Combine(::testing::Values(RunCase{"FailInit", 1, false}, RunCase{"Restart", 2, true},
                                         RunCase{"MainFails", 1, true}, RunCase{"Throws", 1, true}),
                       ::testing::Values(36u, 24u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "Size" +
             std::to_string(std::get<1>(info.param));
    });

TEST_F(PluginGlueTest, FailedInitialisationLeavesTheStartedEventReset) {
  // A stop after the failed run neither waits nor stops a plug-in that never started.
  const std::string identity = "100\\FailInit";
  HostedPlugin plugin(36);
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);
  EXPECT_EQ(table.Main(&table), 1);
  // Runs on its own thread so that a stop that hangs shows up as a time-out in WaitStop.
  plugin.StartStop();
  EXPECT_TRUE(plugin.WaitStop());
  EXPECT_FALSE(Journaled(Note(identity, "PluginStop")));
  table.Uninitialize(&table);
}

// Size 36 leaves the object to the host and size 24 to the run, so both ways of ending it are
// tried against an early stop.
class PluginStopOrderTest : public PluginGlueTest,
                            public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PluginStopOrderTest, StopBeforeMainStartsStillEndsThePlugin) {
  const std::string identity = "100\\Sample";
  HostedPlugin plugin(GetParam());
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);

  plugin.StartStop();
  std::this_thread::sleep_for(kBriefly);
  EXPECT_FALSE(Journaled(Note(identity, "PluginStop")));  // waits for the plug-in to start

  plugin.StartMain();
  // The Sample plug-in returns from PluginMain after PluginStop has reached it, so a result of 0
  // also shows that the early stop was not lost.
  EXPECT_EQ(plugin.WaitMain(), 0);
  EXPECT_TRUE(plugin.WaitStop());
  // A copy of the journal, so both iterators refer to one fixed sequence and can be compared.
  const auto journal = TestHost::Instance().Journal();
  auto started = std::find(journal.begin(), journal.end(), "status|" + identity + "|1");
  auto stopped = std::find(journal.begin(), journal.end(), Note(identity, "PluginStop"));
  ASSERT_NE(started, journal.end());
  ASSERT_NE(stopped, journal.end());
  EXPECT_LT(started, stopped);  // stop only once the host was told 'running'
  if (table.Uninitialize) table.Uninitialize(&table);
  EXPECT_TRUE(Journaled(Note(identity, "destroyed")));
}

TEST_P(PluginStopOrderTest, StopWaitingDuringFailedInitialisationIsReleased) {
  // The stop waits for a start that never comes; the failed initialisation must release it, and
  // with a small table the run must still get the process-wide mutex to delete its object.
  const std::string identity = "100\\FailInit";
  HostedPlugin plugin(GetParam());
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);

  // Must come before StartMain, or initialisation could run past the configuration path before the
  // hold is set.
  TestHost::Instance().HoldConfigurationPath();
  plugin.StartMain();
  // The entry is written just before the callback blocks, so from here on Main is known to be
  // inside PluginInitialize.
  ASSERT_TRUE(TestHost::Instance().WaitFor("config|" + identity));
  plugin.StartStop();
  std::this_thread::sleep_for(kBriefly);
  // Lets PluginInitialize go on and return false while the stop is still pending.
  TestHost::Instance().ReleaseConfigurationPath();

  EXPECT_EQ(plugin.WaitMain(), 1);
  EXPECT_TRUE(plugin.WaitStop());
  EXPECT_FALSE(Journaled(Note(identity, "PluginStop")));
  EXPECT_FALSE(Journaled("status|" + identity + "|1"));
  if (table.Uninitialize) table.Uninitialize(&table);
  EXPECT_TRUE(Journaled(Note(identity, "destroyed")));
}

INSTANTIATE_TEST_SUITE_P(Versions, PluginStopOrderTest, ::testing::Values(36u, 24u),
                         [](const auto& info) { return "Size" + std::to_string(info.param); });

TEST_F(PluginGlueTest, MainWithoutObjectFailsInsteadOfCrashing) {
  // A small table's object ends with its first run; a restart request finds nothing to run.
  const std::string identity = "100\\Restart";
  HostedPlugin plugin(28);
  PluginOperations& table = plugin.table();
  ASSERT_EQ(plugin.Initialize(library.entry(), identity.c_str()), 0);
  EXPECT_EQ(table.Main(&table), 2);
  // The run has deleted the object, so the second call below finds no Context and gives 1, the
  // ordinary failure result.
  EXPECT_EQ(table.Context, nullptr);
  EXPECT_EQ(table.Main(&table), 1);
}

TEST_F(PluginGlueTest, TwoPluginsOfOneLibraryKeepTheirOwnObjects) {
  // Two table versions side by side, so one object is ended by the host and the other by its own
  // run.
  HostedPlugin first(36), second(24);
  ASSERT_EQ(first.Initialize(library.entry(), "100\\First"), 0);
  ASSERT_EQ(second.Initialize(library.entry(), "100\\Second"), 0);
  EXPECT_NE(first.table().Context, second.table().Context);
  first.StartMain();
  second.StartMain();
  ASSERT_TRUE(TestHost::Instance().WaitFor("100\\First|PluginMain"));
  ASSERT_TRUE(TestHost::Instance().WaitFor("100\\Second|PluginMain"));
  // Stops the second plug-in alone; the first must stay in PluginMain until its own stop, which
  // the missing note below confirms.
  second.table().Stop(&second.table());
  EXPECT_EQ(second.WaitMain(), 0);
  EXPECT_FALSE(Journaled("100\\First|PluginStop"));
  first.table().Stop(&first.table());
  EXPECT_EQ(first.WaitMain(), 0);
  // Needed for the first plug-in alone, as the second's small table ended its object with the run.
  first.table().Uninitialize(&first.table());
}

}  // namespace
