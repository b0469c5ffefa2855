// The settings manager in the test process with the store's clock in the test's hand: the
// periodic flush every 15 seconds, the removal of documents idle for 1,200 seconds, the choice
// of the next document to synchronise, and the last flush at stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "backend_process.h"
#include "change_notifier.h"
#include "norv/string.h"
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

  void StartLoop(std::vector<std::u16string> products = {}) {
    loop_ = std::thread([this, products] { manager_->MainLoop(products); });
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

namespace zendra {
namespace {

using backend::testing::BackendProcess;

// The manager synchronising with the back-end simulator (its late-bound base names the server,
// its stand-in of the client authentication hands out the token), the store's clock in the
// test's hand.
class ManagerBackendTest : public ManagerClockTest {
 protected:
  void SetUp() override {
    ManagerClockTest::SetUp();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
  }
  void TearDown() override {
    StopLoop();
    backend_.reset();
    ManagerClockTest::TearDown();
  }

  // A write of an account in its own hive; the result.
  int32_t AccountSet(const std::u16string& account, const std::u16string& product) {
    IpcMessage request;
    request.messageType = static_cast<uint8_t>(IpcMessageType::SetValue);
    request.valueType = static_cast<uint8_t>(IpcValueType::String);
    request.product = product;
    request.path = "windows.v";
    request.payload = {'x'};
    IpcMessage response;
    EXPECT_TRUE(manager_->HandleRequest(request, response, account, false, ""));
    return response.result;
  }
  // The fetches of the product's settings the simulator answered with the status.
  size_t Fetches(const std::string& product, int status) {
    const std::string path = "/zendra/client-api/v3/clients/me/products/" + product + "/settings";
    size_t count = 0;
    for (const nlohmann::json& entry : backend_->Requests())
      if (entry["method"] == "GET" && entry["path"] == path && entry["status"] == status) ++count;
    return count;
  }

  std::unique_ptr<BackendProcess> backend_;
};

// An account's product that the back end has no node for is asked for once, and not again within
// the day: neither when the account's requests load its document again after it was dropped as
// idle, nor when the account asks for a synchronisation.
TEST_F(ManagerBackendTest, AProductWithoutANodeIsNotAskedForAgainWithinTheDay) {
  // The machine's base names the server before the first synchronisation.
  ASSERT_TRUE(manager_->UpdateSystemBaseFile(u"vessa"));
  StartLoop();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Fetches("vessa", 200) == 1; }, 30000));
  ASSERT_EQ(AccountSet(kUserA, u"nonode"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Fetches("nonode", 404) == 1; }, 30000));
  auto askToSynchronise = [&] {
    IpcMessage request;
    request.messageType = static_cast<uint8_t>(IpcMessageType::Synchronize);
    request.product = u"nonode";
    IpcMessage response;
    ASSERT_TRUE(manager_->HandleRequest(request, response, kUserA, false, ""));
    EXPECT_EQ(response.result, 0);
  };
  // A product that another account makes is synchronised at once: a check of the first that was
  // due would come before it.
  auto expectNoFetchBeforeAMarker = [&](int hour) {
    const std::string marker = "marker" + std::to_string(hour);
    ASSERT_EQ(AccountSet(kUserB, NorvString::Utf8ToWide(marker)), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Fetches(marker, 404) == 1; }, 30000));
    EXPECT_EQ(Fetches("nonode", 404), 1u);
  };
  askToSynchronise();
  expectNoFetchBeforeAMarker(0);
  // Every hour the account uses the product again: dropped as idle, its document is loaded anew.
  for (int hour = 1; hour < 24; ++hour) {
    SCOPED_TRACE(hour);
    AdvanceAndWaitForTurn(3600);
    ASSERT_EQ(AccountSet(kUserA, u"nonode"), 0);
    if (hour == 12) askToSynchronise();
    expectNoFetchBeforeAMarker(hour);
  }
}

// The machine's own products keep their schedule: a machine's document that the back end has no
// node for is asked for again when it is loaded anew.
TEST_F(ManagerBackendTest, AMachineProductWithoutANodeIsAskedForAgainWhenLoadedAnew) {
  ASSERT_TRUE(manager_->UpdateSystemBaseFile(u"vessa"));
  StartLoop();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Fetches("vessa", 200) == 1; }, 30000));
  ASSERT_EQ(Set(kAdminSid, "windows.v", "x"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Fetches("clocktest", 404) == 1; }, 30000));
  AdvanceAndWaitForTurn(3600);
  ASSERT_EQ(Set(kAdminSid, "windows.v", "y"), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return Fetches("clocktest", 404) == 2; }, 30000));
}

}  // namespace
}  // namespace zendra
