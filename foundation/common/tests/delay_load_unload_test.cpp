// Unload records, DelayUnloadLibrary, and two threads binding one library at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "delay_load_fixture.h"
#include "test_imports.h"

namespace {

using namespace delay_load_testing;

constexpr char16_t kUnloadSystemFolder[] = u"C:\\Windows\\System32";

fs::path AlphaBesideExecutable() { return DelayLoadTest::ExecutableFolder() / "DelayTestAlpha.so"; }

using DelayLoadUnloadTest = DelayLoadTest;

TEST_F(DelayLoadUnloadTest, AddressNoRecordKnowsGivesTwo) {
  int local = 0;
  EXPECT_EQ(DelayUnloadLibrary(&local), 2);
  EXPECT_EQ(DelayUnloadLibrary(static_cast<const void*>(nullptr)), 2);
  ASSERT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);
  EXPECT_EQ(DelayUnloadLibrary(&local), 2);
  EXPECT_EQ(DelayUnloadLibrary(bravo::DelayTestBravo_DelayLoadInitialize), 2);
}

TEST_F(DelayLoadUnloadTest, TableWithoutUnloadSupportGivesOneAndTheLibraryStays) {
  fs::path system = Place("DelayTestBravo", kUnloadSystemFolder);
  ASSERT_EQ(DelayLoadLibrary(100, bravo::DelayTestBravo_DelayLoadInitialize, nullptr), 0);

  EXPECT_EQ(DelayUnloadLibrary(bravo::DelayTestBravo_DelayLoadInitialize), 1);

  EXPECT_TRUE(IsLoaded(system));
  EXPECT_TRUE(SameFile(bravo::DelayTestBravo_Where(), system));
}

TEST_F(DelayLoadUnloadTest, UnloadThenCallBindsAgain) {
  ASSERT_EQ(DelayLoadLibrary(100, alpha::DelayTestAlpha_DelayLoadInitialize, nullptr), 0);
  EXPECT_EQ(alpha::DelayTestAlpha_Add(1, 1), 2);
  size_t loads = calls_.Loads().size();

  EXPECT_EQ(DelayUnloadLibrary(alpha::DelayTestAlpha_DelayLoadInitialize), 0);

  EXPECT_FALSE(IsLoaded(AlphaBesideExecutable()));
  EXPECT_EQ(alpha::kLibrary.module.load(), nullptr);
  EXPECT_EQ(alpha::DelayTestAlpha_Add_DelayImport.address.load(), nullptr);
  EXPECT_EQ(alpha::DelayTestAlpha_Add(2, 2), 4);
  EXPECT_TRUE(IsLoaded(AlphaBesideExecutable()));
  EXPECT_EQ(calls_.Loads().size(), loads + 1);
  EXPECT_EQ(DelayLoadUnloadRecordCountForTesting(), 1u);
  // The old record went with the unload: the initialisation function is unknown now.
  EXPECT_EQ(DelayUnloadLibrary(alpha::DelayTestAlpha_DelayLoadInitialize), 2);
}

TEST_F(DelayLoadUnloadTest, AddressInsideTheLibraryFindsALibraryBoundOutsideTheGuard) {
  EXPECT_EQ(alpha::DelayTestAlpha_Add(1, 2), 3);
  auto inside = reinterpret_cast<const void*>(alpha::DelayTestAlpha_Add_DelayImport.address.load());

  EXPECT_EQ(DelayUnloadLibrary(inside), 0);

  EXPECT_FALSE(IsLoaded(AlphaBesideExecutable()));
  EXPECT_EQ(DelayUnloadLibrary(inside), 2);
}

// Found under another file name through the registry map: the address still finds the library.
TEST_F(DelayLoadUnloadTest, AddressInsideALibraryLoadedUnderAnotherNameFindsIt) {
  fs::path renamed =
      Place("DelayTestDeps", u"C:\\Program Files\\Norvane\\Renamed", "DepsRenamed.so");
  Map(100, u"DelayTestDeps.dll", REG_SZ, u"C:\\Program Files\\Norvane\\Renamed\\DepsRenamed.dll");
  EXPECT_TRUE(SameFile(deps::DelayTestDeps_Where(), renamed));
  auto inside = reinterpret_cast<const void*>(deps::DelayTestDeps_Where_DelayImport.address.load());

  EXPECT_EQ(DelayUnloadLibrary(inside), 0);

  EXPECT_FALSE(IsLoaded(renamed));
}

// Two threads calling their first imports of the same library at the same moment end with one
// handle, one record and one reference.
TEST_F(DelayLoadUnloadTest, ThreadsBindingOneLibraryAtOnceEndWithOneHandle) {
  // Each load waits (a while at most) until a second thread is loading too, so that the race
  // happens on every round.
  std::atomic<int> loading{0};
  calls_.SetDuringLoad([&loading](const std::u16string&) {
    ++loading;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (loading.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  constexpr int kThreads = 6;
  for (int round = 0; round < 3; ++round) {
    loading = 0;
    size_t loadsBefore = calls_.Loads().size();
    std::latch start(kThreads);
    std::vector<int> sums(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        sums[i] = i % 2 == 0 ? alpha::DelayTestAlpha_Add(i, 1) : alpha::DelayTestAlpha_Add(1, i);
      });
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(sums[i], i + 1);
    EXPECT_GT(calls_.Loads().size() - loadsBefore, 1u) << "the threads did not race";
    ASSERT_NE(alpha::kLibrary.module.load(), nullptr);
    EXPECT_EQ(DelayLoadUnloadRecordCountForTesting(), 1u);
    // One reference: the library is gone after the unload.
    EXPECT_EQ(DelayUnloadLibrary(reinterpret_cast<const void*>(
                  alpha::DelayTestAlpha_Add_DelayImport.address.load())),
              0);
    EXPECT_FALSE(IsLoaded(AlphaBesideExecutable()));
    EXPECT_EQ(DelayLoadUnloadRecordCountForTesting(), 0u);
  }
}

}  // namespace
