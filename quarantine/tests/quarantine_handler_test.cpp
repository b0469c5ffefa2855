// The quarantine handler in the test process on its own executor thread, against the real store
// (Zorvel in a real Garrow) and the engine service, so that its update state can be read.
#include "norv/quarantine/quarantine_handler.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine_process.h"
#include "gtest/gtest.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/legacy/logging.h"
#include "quarantine_test_support.h"
#include "win32_testing.h"

namespace {

using norv::fennick::QuarantineHandler;

// Fixture that keeps the handler and provider on the executor thread: the test thread builds,
// closes and destroys the handler through OnExecutor, and itself only polls updateState. A test
// writes its settings first and then calls StartHandler.
class QuarantineHandlerTest : public quarantine_test::QuarantineStoreTest {
 protected:
  void SetUp() override {
    QuarantineStoreTest::SetUp();
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    DelayLoadErrorInfo error{};
    ASSERT_EQ(DelayLoadLibrary(kavo_api::imports::kKavoFamily,
                               kavo_api::imports::NORVKAVO_DelayLoadInitialize, &error),
              0)
        << error.library;
    ASSERT_TRUE(engine_.Start());
    // Short waits keep the tests quick. TearDown passes an empty value so that these do not carry
    // over to later tests in the same process.
    norv::fennick::setQuarantineWaitsForTesting(
        {std::chrono::milliseconds(0), std::chrono::milliseconds(200), std::chrono::minutes(1)});
    executor_ = std::make_shared<norv::async::SyncIoServiceExecutor>();
    runner_ = std::thread([this] { executor_->run(); });
  }

  // Order matters here. The handler is closed and destroyed on its own thread while the executor
  // still runs, and only then is the executor stopped and joined. The shared provider and executor
  // are released once no thread can use them. A test that never called StartHandler has a null
  // handler_ and skips the first step.
  void TearDown() override {
    if (handler_)
      OnExecutor([this] {
        handler_->close();
        handler_.reset();
        provider_->stop();
      });
    executor_->stop();
    if (runner_.joinable()) runner_.join();
    provider_.reset();
    executor_.reset();
    norv::fennick::setQuarantineWaitsForTesting({});
    engine_.Kill();
    QuarantineStoreTest::TearDown();
  }

  // Runs fn on the executor thread and waits for it.
  void OnExecutor(std::function<void()> fn) {
    // The promise and fn are captured by reference, which holds because this call blocks until the
    // task has set the promise. It must be called from outside the executor thread, which would
    // otherwise wait for itself, and fn has to return normally for the wait to end.
    std::promise<void> done;
    executor_->execute([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void StartHandler() {
    // The process id keeps session names apart when several test processes run at once.
    provider_ = std::make_shared<norv::kavo_api::KavoApiProvider>(std::to_string(::getpid()) +
                                                                  "QuarantineHandlerPluginSession");
    OnExecutor([this] {
      // The handler is constructed before the provider starts, so it already exists when the
      // provider begins its work.
      handler_ = std::make_unique<QuarantineHandler>(executor_, settings, provider_);
      provider_->start();
    });
  }

  // Quarantines a fresh file through the engine's command line tool and returns the id the tool
  // prints. A failing tool gives 0, so callers check for a value above 0.
  int64_t AddItem(const std::string& name) {
    const std::filesystem::path path = root() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "bytes of " << name;
    auto run =
        win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(),
                                   {"quarantine", "add", path.string(), "--name", "EICAR-Test-File",
                                    "--type", "virus", "--time", "1700000000"});
    if (run.exitCode != 0) return 0;
    return std::stoll(run.out);
  }

  kavo_test::EngineProcess engine_;
  std::shared_ptr<norv::async::SyncIoServiceExecutor> executor_;
  std::thread runner_;
  std::shared_ptr<norv::kavo_api::KavoApiProvider> provider_;
  std::unique_ptr<QuarantineHandler> handler_;
};

// With automatic removal off, the stored item needs no action, yet the table must still be
// published by the time the state reads 3.
TEST_F(QuarantineHandlerTest, NothingToActOnFinishesTheCycleAtOnce) {
  ASSERT_GT(AddItem("plain.bin"), 0);
  WriteBool(u"windows.quarantine.remove_old_items_automatically.enabled", false);
  WriteInt(u"windows.quarantine.refresh_interval", 60);
  WriteBool(u"windows.quarantine.activated", true);
  WriteBool(u"windows.quarantine.enabled", true);
  StartHandler();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return handler_->updateState() == 3; }, 30000))
      << handler_->updateState();
  EXPECT_NE(ReadJson(u"status.windows.quarantine").find("quarantine_table"), std::string::npos);
  EXPECT_TRUE(Logged("Scheduling quarantine updates once per 60 minutes"));
}

TEST_F(QuarantineHandlerTest, ARefreshIntervalBelowOneMinuteSchedulesNoRegularTask) {
  WriteInt(u"windows.quarantine.refresh_interval", 0);
  WriteBool(u"windows.quarantine.activated", true);
  WriteBool(u"windows.quarantine.enabled", true);
  StartHandler();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return handler_->updateState() == 3; }, 30000));
  EXPECT_TRUE(Logged("minutes is below one minute; no regular quarantine updates"));
  EXPECT_FALSE(Logged("Scheduling quarantine updates once per"));
}

TEST_F(QuarantineHandlerTest, SettingsThatCannotBeReadLeaveTheExecutorRunning) {
  WriteInt(u"windows.quarantine.refresh_interval", 60);
  WriteBool(u"windows.quarantine.activated", true);
  WriteBool(u"windows.quarantine.enabled", true);
  // The engine is down while the handler starts and the store stops, so the connection check can
  // only run after the restart, when its settings read must fail.
  engine_.Kill();
  StartHandler();
  StopStoreNow();
  // The connection's check reads the feature from a store that is gone.
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Logged("Task QuarantineHandler::lambda_onConnectCheck failed: "); },
      // Each read waits for the store that is gone before it fails.
      120000));
  EXPECT_TRUE(Logged("Failed to schedule regular quarantine updates "));
  // The task can only run if the executor's loop outlived the failed check; otherwise OnExecutor
  // would never return.
  bool ran = false;
  OnExecutor([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
