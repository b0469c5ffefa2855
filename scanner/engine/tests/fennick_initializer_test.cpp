// The engine loader thread against the engine stand-in: a library missing from family 1400's map
// is tried every 5000 ms, a map entry added meanwhile is bound at the next attempt; the thread
// waits for the platform's connection (also when the engine service starts later) and then ends;
// an abort ends the pause, the connection wait and a thread not yet started at once; with
// protection off the library is never touched.
#include "scanner/engine/fennick_initializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "engine_process.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/win32_registry.h"
#include "scanner/engine/scan_api_adapter.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo_test::EngineProcess;
using win32::testing::WaitFor;

// Opens the platform context itself, as the adapter will, so that the loader's own steps are
// what is tested; records its pauses and attempts.
class TestLoader : public FennickInitializer {
 public:
  ~TestLoader() override {
    AbortAndWaitUntilDone();
    if (context_ != 0) kavo_api::imports::NORVKAVO_UninitializeScanningPlatformContext(context_);
  }

  struct Pause {
    DWORD timeoutMs;
    DWORD result;
  };
  std::vector<Pause> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  std::vector<Clock::time_point> Attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int Initializations() {
    std::lock_guard lock(mutex_);
    return initializations_;
  }

 protected:
  bool LoadApiDll() override {
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back(Clock::now());
    }
    return FennickInitializer::LoadApiDll();
  }
  bool InitializeFennick() override {
    {
      std::lock_guard lock(mutex_);
      ++initializations_;
    }
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", this, &OnConnected, nullptr};
    NORVKAVO_HANDLE handle = 0;
    NORVKAVO_Status status =
        kavo_api::imports::NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
    if (status != NORVKAVO_OK || handle == 0) return false;
    context_ = handle;
    return true;
  }
  DWORD Wait(HANDLE event, DWORD timeoutMs) override {
    DWORD result = FennickInitializer::Wait(event, timeoutMs);
    std::lock_guard lock(mutex_);
    pauses_.push_back({timeoutMs, result});
    return result;
  }

 private:
  static void OnConnected(NORVKAVO_HANDLE handle) {
    static_cast<TestLoader*>(kavo_api::imports::NORVKAVO_QueryUserData(handle))->SignalConnected();
  }

  std::mutex mutex_;  // guards the records below
  std::vector<Pause> pauses_;
  std::vector<Clock::time_point> attempts_;
  int initializations_ = 0;
  NORVKAVO_HANDLE context_ = 0;
};

// Each test needs a process of its own, as CTest runs them: a library once bound stays bound (the
// platform library cannot be unloaded, and the resolver's test reset would unload it under the
// leak checker's feet).
class FennickInitializerTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The loader's lines are debug lines.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(std::string("SOFTWARE\\Norvane\\TOLM\\Logging")));
    ASSERT_TRUE(registry.WriteDword(std::string("SOFTWARE\\Norvane\\TOLM\\Logging"),
                                    std::string("LogLevel"), NORV_TOLM_LOG_VERBOSE));
    adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
    loader_ = std::make_unique<TestLoader>();
    loader_->Setup(adapter_->logger(), adapter_.get());
  }
  void TearDown() override {
    loader_.reset();
    adapter_.reset();
    engine_.Kill();
    MachineTest::TearDown();
  }

  static std::string Log() { return tavrel_test::ReadLogs("ModernApi"); }
  static size_t Lines(const std::string& text) { return tavrel_test::Count(Log(), text); }
  static bool WaitForLines(const std::string& text, size_t count, int timeoutMs = 60000) {
    return WaitFor([&] { return Lines(text) >= count; }, timeoutMs);
  }
  bool WaitForEnd() { return loader_->wait(60000); }

  NullDataPeer peer_;
  std::unique_ptr<ScanApiAdapter> adapter_;
  std::unique_ptr<TestLoader> loader_;
  EngineProcess engine_;
};

constexpr char kFailedLoad[] =
    "ScanApiAdapter::LoadApiDll: Loading KAVO API for family 1400 failed: delay load error 1, "
    "dll='kavoapi32.dll', proc=''";
constexpr char kLoaded[] =
    "FennickInitializer::TryToLoadApiDll: Fennick dll was loaded successfully, version=";
constexpr char kWaiting[] =
    "FennickInitializer::run: Fennick KAVO initialized ok, waiting for connection";

TEST_F(FennickInitializerTest, ALibraryMissingFromTheMapIsTriedEveryFiveSeconds) {
  loader_->start();
  ASSERT_TRUE(WaitForLines(kFailedLoad, 2)) << Log();
  EXPECT_EQ(Lines("FennickInitializer::TryToLoadApiDll: Trying to load Fennick dll"),
            Lines(kFailedLoad));
  std::vector<Clock::time_point> attempts = loader_->Attempts();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(4900));
  for (const auto& pause : loader_->Pauses()) {
    EXPECT_EQ(pause.timeoutMs, 5000u);
    EXPECT_EQ(pause.result, static_cast<DWORD>(WAIT_TIMEOUT));
  }
  EXPECT_FALSE(loader_->IsLibraryLoaded());
  EXPECT_EQ(loader_->Initializations(), 0);
  loader_->AbortAndWaitUntilDone();
  EXPECT_TRUE(loader_->isFinished());
}

TEST_F(FennickInitializerTest, AMapEntryAddedWhileItRetriesIsLoadedAtTheNextAttempt) {
  ASSERT_TRUE(engine_.Start());
  loader_->start();
  ASSERT_TRUE(WaitForLines(kFailedLoad, 1)) << Log();
  ASSERT_TRUE(EngineProcess::MapLibrary());
  ASSERT_TRUE(WaitForEnd()) << Log();
  std::string log = Log();
  EXPECT_EQ(tavrel_test::Count(log, "ScanApiAdapter::LoadApiDll: Loaded KAVO API for family 1400"),
            1u)
      << log;
  EXPECT_EQ(tavrel_test::Count(log, kLoaded), 1u) << log;
  EXPECT_EQ(tavrel_test::Count(log, kFailedLoad), loader_->Attempts().size() - 1) << log;
  EXPECT_EQ(
      tavrel_test::Count(log, std::string(kLoaded) +
                                  std::to_string(kavo_api::imports::NORVKAVO_QueryApiVersion())),
      1u);
  EXPECT_TRUE(loader_->IsLibraryLoaded());
  EXPECT_EQ(tavrel_test::Count(log, kWaiting), 1u) << log;
  EXPECT_NE(log.find("FennickInitializer::WaitUntilStoppedOrConnected: Wait result: 0x1"),
            std::string::npos)
      << log;
}

TEST_F(FennickInitializerTest, WithTheEngineDownItWaitsForTheConnectionThenEnds) {
  ASSERT_TRUE(EngineProcess::MapLibrary());
  loader_->start();
  ASSERT_TRUE(WaitForLines(kWaiting, 1)) << Log();
  // The context is open and waits for the engine; the thread waits with it.
  EXPECT_TRUE(loader_->isRunning());
  EXPECT_EQ(Lines("Wait result"), 0u);
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitForEnd()) << Log();
  EXPECT_EQ(Lines("FennickInitializer::WaitUntilStoppedOrConnected: Wait result: 0x1"), 1u)
      << Log();
  EXPECT_EQ(loader_->Initializations(), 1);
  EXPECT_TRUE(loader_->Pauses().empty());
}

TEST_F(FennickInitializerTest, AnAbortEndsThePauseAtOnce) {
  loader_->start();
  ASSERT_TRUE(WaitForLines(kFailedLoad, 1)) << Log();
  loader_->AbortAndWaitUntilDone();
  EXPECT_TRUE(loader_->isFinished());
  // The pause ended because of the stop event, not its time-out, and no attempt followed.
  std::vector<TestLoader::Pause> pauses = loader_->Pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].result, static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(loader_->Attempts().size(), 1u);
  EXPECT_EQ(Lines("FennickInitializer::AbortAndWaitUntilDone: Aborting thread"), 1u);
  EXPECT_EQ(Lines("FennickInitializer::AbortAndWaitUntilDone: thread exited"), 1u);
}

TEST_F(FennickInitializerTest, AnAbortEndsTheConnectionWait) {
  // The engine never runs: the context stays unconnected.
  ASSERT_TRUE(EngineProcess::MapLibrary());
  loader_->start();
  ASSERT_TRUE(WaitForLines(kWaiting, 1)) << Log();
  loader_->AbortAndWaitUntilDone();
  EXPECT_TRUE(loader_->isFinished());
  EXPECT_EQ(Lines("FennickInitializer::WaitUntilStoppedOrConnected: Wait result: 0x0"), 1u)
      << Log();
  EXPECT_TRUE(loader_->Pauses().empty());
}

TEST_F(FennickInitializerTest, AnAbortBeforeTheStartMakesTheBodyReturnAtOnce) {
  // Also when the thread never ran.
  loader_->AbortAndWaitUntilDone();
  EXPECT_EQ(Lines("FennickInitializer::AbortAndWaitUntilDone: thread exited"), 1u);
  ASSERT_TRUE(EngineProcess::MapLibrary());
  loader_->start();
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(loader_->Attempts().empty());
  EXPECT_TRUE(loader_->Pauses().empty());
  EXPECT_EQ(loader_->Initializations(), 0);
  EXPECT_EQ(Lines("FennickInitializer::"), 2u) << Log();  // the abort's two lines alone
}

TEST_F(FennickInitializerTest, WithProtectionOffTheLibraryIsNeverLoaded) {
  ASSERT_TRUE(EngineProcess::MapLibrary());
  adapter_->SetProtectionTurnedOn(false);  // the adapter's own loader
  loader_->SetProtectionTurnedOn(false);
  loader_->start();
  const std::string skipping =
      "FennickInitializer::run: Protection turned off, skipping KAVO initialization";
  ASSERT_TRUE(WaitForLines(skipping, 2)) << Log();
  std::vector<TestLoader::Pause> pauses = loader_->Pauses();
  ASSERT_GE(pauses.size(), 1u);
  for (const auto& pause : pauses) EXPECT_EQ(pause.timeoutMs, 5000u);
  loader_->AbortAndWaitUntilDone();
  EXPECT_TRUE(loader_->Attempts().empty());
  EXPECT_FALSE(loader_->IsLibraryLoaded());
  EXPECT_EQ(Lines("Trying to load Fennick dll"), 0u);
  EXPECT_EQ(Lines("ScanApiAdapter::LoadApiDll"), 0u);
}

}  // namespace
