// The token manager in the test process with the clock in the test's hand and a scripted token
// endpoint: when tokens are refreshed, when idle accounts go, how failures and rejections are
// retried, restored or removed, what forced refreshes and permanent tokens store, and parallel
// requests against the running loop.
#include "token_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/client_auth_message.h"
#include "auth_test_support.h"
#include "credentials.h"
#include "server_comm.h"
#include "storage.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using clientauth::Credentials;
using clientauth::ServerComm;
using clientauth::Storage;
using clientauth::TokenManager;
using nlohmann::json;

constexpr char kMachine[] = "S-1-5-18";
constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr int64_t kTokenStart = 1800000000;  // seconds since 1970
constexpr int64_t kUnits = 10000000;         // clock units per second

// A storage that counts its saves.
class CountingStorage : public Storage {
 public:
  using Storage::Storage;
  bool SaveCredentials(const json& document) override {
    ++saves;
    return Storage::SaveCredentials(document);
  }
  std::atomic<int> saves{0};
};

// The token endpoint as the test scripts it: each login takes the next scripted result (success
// with a token "token-N" of the lifetime when none is left).
class ScriptedServer : public ServerComm {
 public:
  explicit ScriptedServer(std::shared_ptr<Norv::Clock> clock)
      : ServerComm(nullptr, nullptr, nullptr, std::move(clock)) {}
  int64_t GetBackoffUntil() override { return backoffUntil.load(); }
  bool IsConfigured() override { return configured.load(); }
  int Login(const std::string& uuid, const std::string& password, std::string& token,
            int64_t& lifetime) override {
    std::lock_guard<std::mutex> guard(lock);
    logins.push_back(uuid + ":" + password);
    int result = 0;
    if (!script.empty()) {
      result = script.front();
      script.pop_front();
    }
    if (result == 0) {
      token = "token-" + std::to_string(logins.size());
      lifetime = this->lifetime;
    }
    return result;
  }
  std::vector<std::string> Logins() {
    std::lock_guard<std::mutex> guard(lock);
    return logins;
  }

  std::atomic<int64_t> backoffUntil{0};
  std::atomic<bool> configured{true};
  int64_t lifetime = 3600;
  std::mutex lock;
  std::deque<int> script;
  std::vector<std::string> logins;
};

class TokenManagerTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    fs::create_directories(root() / "drive_c" / "data");
    auth_test::OpenServiceLog();
    clock_ = std::make_shared<Norv::ManualClock>(kTokenStart * kUnits);
    server_ = std::make_unique<ScriptedServer>(clock_);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    manager_.reset();
    credentials_.reset();
    storage_.reset();
    server_.reset();
    CloseHandle(stop_);
    auth_test::CloseServiceLog();
    MachineTest::TearDown();
  }

  // A start of the service on the document (none: the files as they are).
  void Start(const json& document = nullptr) {
    manager_.reset();
    credentials_.reset();
    storage_ = std::make_unique<CountingStorage>(u"C:\\data");
    if (!document.is_null()) {
      ASSERT_TRUE(storage_->SaveCredentials(document));
    }
    credentials_ = std::make_unique<Credentials>(storage_->LoadCredentials(), storage_.get());
    if (credentials_->DocumentForTesting().is_null())
      credentials_ = std::make_unique<Credentials>(json::object(), storage_.get());
    storage_->saves = 0;
    manager_ = std::make_unique<TokenManager>(CreateEventW(nullptr, TRUE, FALSE, nullptr), stop_,
                                              credentials_.get(), server_.get(), clock_);
  }
  static json Entry(const std::string& sid, int64_t validUntil, const std::string& token = "t0") {
    json entry = {
        {"usersid", sid}, {"uuid", "u-" + sid}, {"password", "p-" + sid}, {"child", false}};
    if (validUntil != 0) {
      entry["valid_until"] = validUntil;
      entry["token"] = token;
    }
    return entry;
  }
  static json Document(std::vector<json> entries) {
    return {{"credentials", json(std::move(entries))}};
  }
  void Advance(int64_t seconds) { clock_->Advance(seconds * kUnits); }
  int64_t Now() const { return clock_->Now() / kUnits; }
  json Stored(const std::string& sid) {
    for (const json& entry : credentials_->DocumentForTesting().value("credentials", json::array()))
      if (entry.value("usersid", "") == sid) return entry;
    return nullptr;
  }

  std::shared_ptr<Norv::ManualClock> clock_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<CountingStorage> storage_;
  std::unique_ptr<Credentials> credentials_;
  std::unique_ptr<TokenManager> manager_;
  HANDLE stop_ = nullptr;
};

TEST_F(TokenManagerTest, WaitsFollowTheTokensExpiry) {
  struct Case {
    const char* name;
    int64_t validUntil;  // relative to now; 0: none stored, 1: the absolute value 250
    DWORD wait;
  };
  const Case cases[] = {
      {"a token valid until 250 is refreshed at once", 1, 0},
      {"no token yet", 0, 0},
      {"an hour's token waits 3300 s", 3600, 3300 * 1000},
      {"a token that runs out in 200 s is due now", 200, 0},
      {"a 60-day token waits the hour, then looks again", 60LL * 86400, 3600 * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t validUntil = c.validUntil == 1 ? 250 : c.validUntil == 0 ? 0 : Now() + c.validUntil;
    Start(Document({Entry(kMachine, validUntil)}));
    ASSERT_TRUE(manager_->LoadUser(kMachine));
    EXPECT_EQ(manager_->GetNextWait(), c.wait);
  }
}

TEST_F(TokenManagerTest, TheLoopLogsInWhenDueAndNotBefore) {
  Start(Document({Entry(kMachine, 250)}));
  ASSERT_TRUE(manager_->LoadUser(kMachine));
  std::string token;
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), clientauth::TolmClientAuthTokenPending);
  manager_->UpdateFirstToken();
  ASSERT_EQ(server_->Logins(), std::vector<std::string>{"u-S-1-5-18:p-S-1-5-18"});
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), 0);
  EXPECT_EQ(token, "token-1");
  EXPECT_EQ(Stored(kMachine)["token"], "token-1");
  EXPECT_EQ(Stored(kMachine)["valid_until"], Now() + 3600);
  EXPECT_EQ(manager_->GetNextWait(), 3300u * 1000);

  // An early wake-up (the hour's cap, a power resume) logs nobody in.
  Advance(3299);
  manager_->UpdateFirstToken();
  EXPECT_EQ(server_->Logins().size(), 1u);
  EXPECT_EQ(manager_->GetNextWait(), 1000u);
  Advance(1);
  // Asked for within the last 1200 s, so refreshed rather than unloaded.
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), 0);
  manager_->UpdateFirstToken();
  EXPECT_EQ(server_->Logins().size(), 2u);

  // A 60-day token: the hour passes without a login.
  server_->lifetime = 60LL * 86400;
  Advance(3300);
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), 0);
  manager_->UpdateFirstToken();
  ASSERT_EQ(server_->Logins().size(), 3u);
  EXPECT_EQ(manager_->GetNextWait(), 3600u * 1000);
  Advance(3600);
  manager_->UpdateFirstToken();
  EXPECT_EQ(server_->Logins().size(), 3u);
}

TEST_F(TokenManagerTest, AShortLivedTokenIsRefreshedAfterHalfItsLifetimeAndNeverWithinTheFloor) {
  struct Case {
    int64_t lifetime;
    int64_t refreshAfter;  // seconds after the login
  };
  const Case cases[] = {{1, 30}, {90, 45}, {300, 150}, {301, 150}, {330, 165}, {3600, 3300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    server_->logins.clear();
    server_->lifetime = c.lifetime;
    Start(Document({Entry(kMachine, 250)}));
    ASSERT_TRUE(manager_->LoadUser(kMachine));
    manager_->UpdateFirstToken();
    ASSERT_EQ(server_->Logins().size(), 1u);
    EXPECT_EQ(manager_->GetNextWait(), static_cast<DWORD>(c.refreshAfter * 1000));
    // One second early logs nobody in; at the time it does.
    std::string token;
    Advance(c.refreshAfter - 1);
    EXPECT_EQ(manager_->GetAccessToken(kMachine, token) == 0, c.lifetime > c.refreshAfter - 1);
    manager_->UpdateFirstToken();
    EXPECT_EQ(server_->Logins().size(), 1u);
    Advance(1);
    manager_->UpdateFirstToken();
    EXPECT_EQ(server_->Logins().size(), 2u);
    // The loop as it runs: over ten minutes, at most one login per floor.
    for (int64_t end = Now() + 600; Now() < end;) {
      Advance(std::max<int64_t>(manager_->GetNextWait() / 1000, 1));
      manager_->GetAccessToken(kMachine, token);
      manager_->UpdateFirstToken();
    }
    EXPECT_LE(server_->Logins().size(), 2u + 600 / c.refreshAfter + 1);
  }
}

TEST_F(TokenManagerTest, AnAccountIdleForMoreThan1200SecondsIsUnloadedInsteadOfRefreshed) {
  for (int64_t idle : {1200, 1201}) {
    SCOPED_TRACE(idle);
    server_->logins.clear();
    // Loaded now (last access = now), due `idle` seconds later.
    Start(Document({Entry(kMachine, Now() + 300 + idle)}));
    ASSERT_TRUE(manager_->LoadUser(kMachine));
    EXPECT_EQ(manager_->GetNextWait(), static_cast<DWORD>(idle * 1000));
    Advance(idle);
    manager_->UpdateFirstToken();
    if (idle == 1200) {
      EXPECT_EQ(server_->Logins().size(), 1u);
      EXPECT_EQ(manager_->LoadedForTesting(), std::vector<std::string>{kMachine});
    } else {
      EXPECT_TRUE(server_->Logins().empty());
      EXPECT_TRUE(manager_->LoadedForTesting().empty());
      EXPECT_NE(auth_test::ServiceLog().find(
                    "TokenManager::UpdateFirstToken: Unload inactive user: S-1-5-18"),
                std::string::npos);
      // The next request loads it again.
      std::string uuid;
      bool child = true;
      EXPECT_EQ(manager_->GetUserInfo(kMachine, uuid, child), 0);
      EXPECT_EQ(uuid, "u-S-1-5-18");
      EXPECT_FALSE(child);
    }
  }
}

TEST_F(TokenManagerTest, FailuresAreRetriedAfter30SecondsOrTheBackOff) {
  Start(Document({Entry(kMachine, 250)}));
  ASSERT_TRUE(manager_->LoadUser(kMachine));
  server_->script = {1, 1};
  manager_->UpdateFirstToken();
  EXPECT_EQ(manager_->GetNextWait(), 30u * 1000);
  // A longer back-off of the endpoint client puts the attempt later; requests then get 4.
  server_->backoffUntil = Now() + 50;
  EXPECT_EQ(manager_->GetNextWait(), 50u * 1000);
  std::string token;
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), clientauth::TolmClientAuthServiceOffline);
  EXPECT_EQ(manager_->RefreshNow(kMachine), clientauth::TolmClientAuthServiceOffline);
  Advance(30);
  manager_->UpdateFirstToken();  // not yet: the back-off holds
  EXPECT_EQ(server_->Logins().size(), 1u);
  Advance(20);
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), clientauth::TolmClientAuthTokenPending);
  manager_->UpdateFirstToken();
  EXPECT_EQ(server_->Logins().size(), 2u);
  // A failure in the last minutes of a still-valid token: the token is served on, the next
  // attempt comes 30 s later (not at once, which would spin without a back-off).
  server_->backoffUntil = 0;
  Start(Document({Entry(kMachine, Now() + 400, "kept")}));
  ASSERT_TRUE(manager_->LoadUser(kMachine));
  Advance(100);
  server_->script = {1};
  manager_->UpdateFirstToken();
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), 0);
  EXPECT_EQ(token, "kept");
  EXPECT_EQ(manager_->GetNextWait(), 30u * 1000);
}

TEST_F(TokenManagerTest, NothingToRefreshWaitsWithoutLimit) {
  Start();
  EXPECT_EQ(manager_->GetNextWait(), INFINITE);
  EXPECT_FALSE(manager_->LoadUser(kMachine));
  EXPECT_EQ(manager_->GetNextWait(), INFINITE);
  Start(Document({Entry(kMachine, 250)}));
  ASSERT_TRUE(manager_->LoadUser(kMachine));
  server_->configured = false;
  EXPECT_EQ(manager_->GetNextWait(), INFINITE);
  std::string token;
  EXPECT_EQ(manager_->GetAccessToken(kMachine, token), clientauth::TolmClientAuthTokenPending);
}

TEST_F(TokenManagerTest, TwoRejectionsRestoreTheBackupThenRemoveTheAccount) {
  Start(Document({Entry(kMachine, Now() + 3600, "old")}));
  // New credentials: the old ones become the backup.
  ASSERT_EQ(manager_->SetUserInfo(kMachine, "new-uuid", "new-password", false), 0);
  ASSERT_TRUE(Stored(kMachine).contains("backup"));
  server_->script = {2, 2};
  manager_->UpdateFirstToken();
  // The backup is back in place, loaded, and the next login uses it.
  EXPECT_EQ(Stored(kMachine)["uuid"], "u-S-1-5-18");
  EXPECT_FALSE(Stored(kMachine).contains("backup"));
  EXPECT_EQ(manager_->LoadedForTesting(), std::vector<std::string>{kMachine});
  EXPECT_NE(auth_test::ServiceLog().find("Restored previous credentials for user 'S-1-5-18'"),
            std::string::npos);
  manager_->UpdateFirstToken();
  EXPECT_EQ(server_->Logins(),
            (std::vector<std::string>{"new-uuid:new-password", "u-S-1-5-18:p-S-1-5-18"}));
  EXPECT_TRUE(Stored(kMachine).is_null());
  EXPECT_TRUE(manager_->LoadedForTesting().empty());
  std::string uuid;
  bool child = false;
  EXPECT_EQ(manager_->GetUserInfo(kMachine, uuid, child),
            clientauth::TolmClientAuthAccountNotFound);
}

TEST_F(TokenManagerTest, AForcedRefreshStoresThePlaceholderAndKeepsTheBackup) {
  Start(Document({Entry(kMachine, Now() + 3600, "old")}));
  ASSERT_EQ(manager_->SetUserInfo(kMachine, "new-uuid", "new-password", false), 0);
  EXPECT_EQ(manager_->RefreshNow(kMachine), clientauth::TolmClientAuthTokenPending);
  EXPECT_EQ(Stored(kMachine)["token"], "invalid");
  EXPECT_EQ(Stored(kMachine)["valid_until"], 0);
  EXPECT_TRUE(Stored(kMachine).contains("backup"));
  EXPECT_EQ(manager_->GetNextWait(), 0u);
  // The new credentials are refused: the backup still restores the account.
  server_->script = {2};
  manager_->UpdateFirstToken();
  EXPECT_EQ(Stored(kMachine)["uuid"], "u-S-1-5-18");
  EXPECT_EQ(manager_->RefreshNow(kUser), clientauth::TolmClientAuthAccountNotFound);
}

TEST_F(TokenManagerTest, PermanentTokensAreWrittenOnlyWhenTheyChange) {
  Start();
  EXPECT_EQ(manager_->SetPermanentToken(kUser, "perm"), 0);
  EXPECT_EQ(manager_->SetPermanentToken(kUser, "perm"), 0);
  EXPECT_EQ(storage_->saves, 1);
  std::string token;
  EXPECT_EQ(manager_->GetPermanentToken(kUser, token), 0);
  EXPECT_EQ(token, "perm");
  EXPECT_EQ(manager_->SetPermanentToken(kUser, ""), 0);
  EXPECT_EQ(storage_->saves, 2);
  EXPECT_EQ(manager_->GetPermanentToken(kUser, token), clientauth::TolmClientAuthAccountNotFound);
  // Removing none writes nothing; a SID that is no SID stores nothing.
  EXPECT_EQ(manager_->SetPermanentToken(kUser, ""), 0);
  EXPECT_EQ(manager_->SetPermanentToken("<UNKNOWN>", "x"),
            clientauth::TolmClientAuthInvalidParameters);
  EXPECT_EQ(manager_->SetUserInfo("not-a-sid", "u", "p", false),
            clientauth::TolmClientAuthInvalidParameters);
  EXPECT_EQ(storage_->saves, 2);
}

TEST_F(TokenManagerTest, ALoginAnsweredAfterTheCredentialsChangedIsDropped) {
  // The endpoint answers while a client replaces the credentials.
  class RacingServer : public ScriptedServer {
   public:
    using ScriptedServer::ScriptedServer;
    int Login(const std::string& uuid, const std::string& password, std::string& token,
              int64_t& lifetime) override {
      if (during) during();
      return ScriptedServer::Login(uuid, password, token, lifetime);
    }
    std::function<void()> during;
  };
  auto racing = std::make_unique<RacingServer>(clock_);
  RacingServer* server = racing.get();
  server_ = std::move(racing);
  Start(Document({Entry(kMachine, 250)}));
  ASSERT_TRUE(manager_->LoadUser(kMachine));
  server->during = [&] { manager_->SetUserInfo(kMachine, "new-uuid", "new-password", false); };
  server->script = {2};
  manager_->UpdateFirstToken();
  // The rejection of the old credentials neither restored them nor removed the new ones.
  EXPECT_EQ(Stored(kMachine)["uuid"], "new-uuid");
  EXPECT_TRUE(Stored(kMachine).contains("backup"));
  server->during = nullptr;
  manager_->UpdateFirstToken();
  EXPECT_EQ(Stored(kMachine)["token"], "token-2");
  EXPECT_FALSE(Stored(kMachine).contains("backup"));
}

TEST_F(TokenManagerTest, ParallelRequestsAgainstTheRunningLoop) {
  std::vector<json> entries;
  for (int i = 0; i < 8; ++i)
    entries.push_back(Entry("S-1-5-21-1-2-3-" + std::to_string(2000 + i), 250));
  Start(Document(entries));
  server_->lifetime = 301;  // every token is due again at once
  std::thread loop([&] { manager_->Run(); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      std::string sid = "S-1-5-21-1-2-3-" + std::to_string(2000 + t);
      while (!stop) {
        std::string token, uuid, name;
        bool child = false;
        manager_->GetAccessToken(sid, token);
        manager_->GetUserInfo(sid, uuid, child);
        manager_->GetUserProfileName(sid, name);
        if (t % 2 == 0) manager_->RefreshNow(sid);
        if (t == 1) manager_->SetUserProfileName(sid, "n");
        if (t == 3) manager_->UnloadUser(sid);
        if (t == 5) manager_->Wake();
      }
    });
  }
  // Every login saves the document (written through to disk): a loaded machine does fewer.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return server_->Logins().size() > 20; }, 60000));
  stop = true;
  for (auto& client : clients) client.join();
  SetEvent(stop_);
  loop.join();
}

}  // namespace
