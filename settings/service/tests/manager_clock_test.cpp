// The settings manager in the test process with the store's clock in the test's hand: the
// periodic flush every 15 seconds, the removal of documents idle for 1,200 seconds, the choice
// of the next document to synchronise, and the last flush at stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "change_notifier.h"
#include "norv/task_scheduler.h"
#include "server_comm.h"
#include "settings.h"
#include "settings_manager.h"
#include "storage.h"
#include "win32/path.h"
#include "win32/sync.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace zendra {
namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kStart = 1700000000 * kSecond;
constexpr char16_t kDataFolder[] = u"C:\\ProgramData\\Norvane\\Zendra";
constexpr char16_t kAdminSid[] = u"S-1-5-18";
constexpr char16_t kProduct[] = u"clocktest";

class ManagerClockTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Skarn.dll", SKARN_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    folder_ = *win32::ToPosixPath(kDataFolder);
    std::filesystem::create_directories(folder_);
    clock_ = std::make_shared<Norv::ManualClock>(kStart);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    storage_ = std::make_unique<Storage>(kDataFolder);
    manager_ =
        std::make_unique<SettingsManager>(storage_.get(), new ChangeNotifier(stop_), stop_, clock_);
  }
  void TearDown() override {
    StopLoop();
    manager_.reset();
    storage_.reset();
    CloseHandle(stop_);
    MachineTest::TearDown();
  }

  void StartLoop() {
    loop_ = std::thread([this] { manager_->MainLoop({}); });
  }
  void StopLoop() {
    SetEvent(stop_);
    if (loop_.joinable()) loop_.join();
  }

  // One request as an administrator; the response.
  IpcMessage Handle(IpcMessageType type, const std::u16string& hive, const std::string& path,
                    IpcValueType valueType = IpcValueType::None, std::vector<uint8_t> payload = {},
                    const std::string& channel = "") {
    IpcMessage request;
    request.messageType = static_cast<uint8_t>(type);
    request.valueType = static_cast<uint8_t>(valueType);
    request.product = kProduct;
    request.hive = hive;
    request.path = path;
    request.payload = std::move(payload);
    IpcMessage response;
    EXPECT_TRUE(manager_->HandleRequest(request, response, kAdminSid, true, channel));
    return response;
  }
  int32_t Set(const std::u16string& hive, const std::string& path, const std::string& value) {
    return Handle(IpcMessageType::SetValue, hive, path, IpcValueType::String,
                  std::vector<uint8_t>(value.begin(), value.end()))
        .result;
  }
  // Moves the clock on and waits for the periodic turn that it makes due.
  void AdvanceAndWaitForTurn(int64_t seconds) {
    uint64_t before = manager_->PeriodicTurnsForTesting();
    clock_->Advance(seconds * kSecond);
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] { return manager_->PeriodicTurnsForTesting() > before; }, 20000));
  }
  std::filesystem::path LocalFile(const std::u16string& hive) const {
    std::string name = "clocktest.";
    for (char16_t c : hive) name.push_back(static_cast<char>(c));
    return folder_ / (name + ".local.zendra");
  }

  std::filesystem::path folder_;
  std::shared_ptr<Norv::ManualClock> clock_;
  HANDLE stop_ = nullptr;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<SettingsManager> manager_;
  std::thread loop_;
};

const std::u16string kUserA = u"S-1-5-21-100-200-300-1001";
const std::u16string kUserB = u"S-1-5-21-100-200-300-1002";
const std::u16string kUserC = u"S-1-5-21-100-200-300-1003";

TEST_F(ManagerClockTest, ChangesReachTheDiskWithTheFlushEvery15Seconds) {
  StartLoop();
  ASSERT_EQ(Set(kUserA, "windows.flush.value", "one"), 0);
  clock_->Advance(14 * kSecond);
  EXPECT_EQ(manager_->PeriodicTurnsForTesting(), 0u);
  EXPECT_FALSE(std::filesystem::exists(LocalFile(kUserA)));
  AdvanceAndWaitForTurn(1);
  ASSERT_TRUE(std::filesystem::exists(LocalFile(kUserA)));
  DWORD error = 0;
  nlohmann::json saved = ReadJsonFile(win32::ToWindowsPath(LocalFile(kUserA)), &error);
  EXPECT_EQ(saved["local"]["windows"]["flush"]["value"], "one") << saved.dump();

  // The next change waits for the next turn, 15 seconds after the last.
  ASSERT_EQ(Set(kUserA, "windows.flush.value", "two"), 0);
  AdvanceAndWaitForTurn(15);
  saved = ReadJsonFile(win32::ToWindowsPath(LocalFile(kUserA)), &error);
  EXPECT_EQ(saved["local"]["windows"]["flush"]["value"], "two") << saved.dump();
}

TEST_F(ManagerClockTest, DocumentsIdleFor1200SecondsAreDroppedUnlessSubscribedOrUsed) {
  StartLoop();
  ASSERT_EQ(Set(kUserA, "windows.idle", "a"), 0);
  ASSERT_EQ(Set(kUserB, "windows.idle", "b"), 0);
  ASSERT_EQ(Handle(IpcMessageType::Subscribe, kUserC, "windows", IpcValueType::None, {},
                   "subscriber-channel")
                .result,
            0);
  EXPECT_EQ(manager_->DocumentCountForTesting(), 3u);

  AdvanceAndWaitForTurn(1000);
  // B is used again: its idle time starts anew.
  EXPECT_EQ(Handle(IpcMessageType::GetValue, kUserB, "windows.idle").result, 0);
  AdvanceAndWaitForTurn(200);  // 1200 s after A's last use: not more than the limit yet
  EXPECT_EQ(manager_->DocumentCountForTesting(), 3u);
  AdvanceAndWaitForTurn(15);
  EXPECT_EQ(manager_->DocumentCountForTesting(), 2u);  // A dropped
  // A's change was flushed before the drop, and A comes back from its file.
  EXPECT_TRUE(std::filesystem::exists(LocalFile(kUserA)));
  IpcMessage a = Handle(IpcMessageType::GetValue, kUserA, "windows.idle");
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "a");
  EXPECT_EQ(manager_->DocumentCountForTesting(), 3u);

  AdvanceAndWaitForTurn(1200);
  // B (1,415 s idle) and A (1,200 s) at this turn: B goes, A stays; C has a subscription.
  EXPECT_EQ(manager_->DocumentCountForTesting(), 2u);
  AdvanceAndWaitForTurn(15);
  EXPECT_EQ(manager_->DocumentCountForTesting(), 1u);  // C alone
}

TEST_F(ManagerClockTest, ADroppedDocumentStillHeldIsTakenBackInsteadOfOpenedTwice) {
  StartLoop();
  ASSERT_EQ(Set(kUserA, "windows.held", "before"), 0);
  // Held as a synchronisation in progress holds its document.
  std::shared_ptr<zendra::Settings> held = manager_->GetSettings(u"vessa", kUserA);
  AdvanceAndWaitForTurn(1215);
  ASSERT_EQ(manager_->DocumentCountForTesting(), 0u);
  ASSERT_EQ(Set(kUserA, "windows.held", "after"), 0);
  EXPECT_EQ(manager_->GetSettings(u"vessa", kUserA), held);
  // A save by the holder keeps what the request wrote.
  held.reset();
  EXPECT_EQ(manager_->GetSettings(u"vessa", kUserA)->Flush(), 0);
  IpcMessage a = Handle(IpcMessageType::GetValue, kUserA, "windows.held");
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "after");
}

TEST_F(ManagerClockTest, NextWaitPicksTheEarliestDocumentAndTheFirstCreatedOnATie) {
  std::shared_ptr<Settings> chosen;
  EXPECT_EQ(manager_->GetNextWait(chosen), SettingsManager::kInfinite);
  EXPECT_EQ(chosen, nullptr);
  std::shared_ptr<Settings> first = manager_->GetSettings(kProduct, kUserA);
  std::shared_ptr<Settings> second = manager_->GetSettings(kProduct, kUserB);
  EXPECT_EQ(manager_->GetSettings(kProduct, kUserA), first);
  EXPECT_EQ(manager_->GetNextWait(chosen), 0u);
  EXPECT_EQ(chosen, first);
  first->SetNextUpdateCheck(kReasonUnauthorized);  // 10 s from now
  EXPECT_EQ(manager_->GetNextWait(chosen), 0u);
  EXPECT_EQ(chosen, second);
  second->SetNextUpdateCheck(kReasonTooManyRequests);  // also 10 s: the first created wins
  EXPECT_EQ(manager_->GetNextWait(chosen), 10000u);
  EXPECT_EQ(chosen, first);
  clock_->Advance(4 * kSecond);
  EXPECT_EQ(manager_->GetNextWait(chosen), 6000u);
  clock_->Advance(10 * kSecond);
  EXPECT_EQ(manager_->GetNextWait(chosen), 0u);
}

TEST_F(ManagerClockTest, StopEndsTheLoopsWithALastFlush) {
  StartLoop();
  ASSERT_EQ(Set(kUserA, "windows.last", "x"), 0);
  StopLoop();
  EXPECT_TRUE(std::filesystem::exists(LocalFile(kUserA)));
}

}  // namespace
}  // namespace zendra

namespace zendra {
namespace {

TEST_F(ManagerClockTest, ABackoffInTheFutureDelaysTheNextSynchronisation) {
  std::shared_ptr<Settings> document = manager_->GetSettings(kProduct, kUserA);  // due now (T0)
  // The connection's back-off is "now" when its fail count is reset; with the clock set back
  // after the reset it lies 100 s ahead.
  clock_->Advance(100 * kSecond);
  manager_->connection().ResetFailCount();
  clock_->Set(kStart);
  std::shared_ptr<Settings> chosen;
  EXPECT_EQ(manager_->GetNextWait(chosen), 100000u);
  EXPECT_EQ(chosen, document);
  // A document due after the back-off keeps its own time.
  document->SetNextUpdateCheck(kReasonUpToDate);  // the poll interval from now
  EXPECT_EQ(manager_->GetNextWait(chosen), static_cast<uint32_t>(kDefaultPollInterval * 1000));
}

}  // namespace
}  // namespace zendra
