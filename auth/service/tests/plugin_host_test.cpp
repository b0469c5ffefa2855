// The client-authentication plug-in Quessa hosted by a real Garrow with the real store and the
// back-end simulator, reached over "CLIENT_AUTH_SERVICE" by raw records and by the client library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "norv/string.h"
#include "quessa_fixture.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/wts.h"

namespace quessa_test {
namespace {

using clientauth::ClientAuthMessage;
using clientauth::ClientAuthRequestType;

constexpr char kMachine[] = "S-1-5-18";
constexpr uid_t kUser = 65534;

TOLM_TEST_CHILD(QuessaServiceManager) { return win32::scm::RunManager(); }

class QuessaHostTest : public QuessaTest {
 protected:
  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      win32::testing::WaitChild(manager_, 30000);
    }
    QuessaTest::TearDown();
  }

  // The token of the account, once served; empty when none came in time.
  static std::string WaitForToken(const std::string& sid) {
    std::string token;
    win32::testing::WaitFor([&] {
      AuthAnswer answer = AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetToken, sid));
      if (answer.value() != 0) return false;
      token = answer.response->token;
      return true;
    });
    return token;
  }
  // The token endpoint's requests so far.
  size_t Logins() {
    size_t count = 0;
    for (const nlohmann::json& request : Backend().Requests())
      count += request.value("endpoint", "") == "dumra.token";
    return count;
  }
  // Garrow as the machine's service "hosterservice", under a service manager of this test.
  void StartServiceHost() {
    ASSERT_NO_FATAL_FAILURE(RegisterHosterService(GARROW_PATH));
    manager_ = win32::testing::SpawnChild("QuessaServiceManager");
    ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WaitForChannel(clientauth::kClientAuthChannel))
        << ReadLog(u"Hoster") << QuessaLog();
    // The host hands events only to plug-ins it has marked started, which comes just after the
    // channel runs.
    ASSERT_TRUE(WaitForLog(u"Hoster", "[100\\ClientAuth] Started")) << ReadLog(u"Hoster");
  }

  pid_t manager_ = -1;
};

TEST_F(QuessaHostTest, LoginThenGetTokenGivesTheSimulatorsToken) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0) << QuessaLog();
  std::string token;
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    AuthAnswer answer = AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetToken, kMachine));
    if (answer.value() != 0) return false;
    token = answer.response->token;
    return true;
  })) << QuessaLog();
  nlohmann::json state = nlohmann::json::parse(Backend().Control("GET", "/_sim/client-auth").body);
  EXPECT_TRUE(state["tokens"].contains(token)) << state.dump();
  EXPECT_EQ(StopServices(pid), 0);
}

TEST_F(QuessaHostTest, AShortTokenWaitsHalfItsLifeAndAValidTokenSurvivesAKilledHost) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  ASSERT_EQ(Backend().Control("PUT", "/_sim/client-auth/expires-in", "302").status, 204);
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0);
  std::string first = WaitForToken(kMachine);
  ASSERT_FALSE(first.empty()) << QuessaLog();
  // Valid for 302 s: 300 s before expiry would be 2 s after the login; the loop waits half the
  // lifetime instead (151 s, a second less when the login ended just before a second turned).
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::string log = QuessaLog();
    return log.find("TokenManager::GetNextWait: Wait: 151s") != std::string::npos ||
           log.find("TokenManager::GetNextWait: Wait: 150s") != std::string::npos;
  })) << QuessaLog();
  // The first login, and perhaps the store's forced refresh at its start; nothing more.
  EXPECT_LE(Logins(), 2u);

  // An hour's token from now on; then the host dies without a word.
  ASSERT_EQ(Backend().Control("PUT", "/_sim/client-auth/expires-in", "3600").status, 204);
  size_t before = Logins();
  ASSERT_EQ(AuthRequest(MakeAuthRequest(ClientAuthRequestType::RefreshNow, kMachine)).value(), 5);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Logins() > before; }));
  std::string valid;
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    valid = WaitForToken(kMachine);
    return !valid.empty() && ReadFile(QuessaFile("auth.dumra")).find(valid) != std::string::npos;
  }));
  ::kill(pid, SIGKILL);
  WaitGarrow(pid);
  size_t logins = Logins();
  pid = StartServices();
  EXPECT_EQ(WaitForToken(kMachine), valid);
  EXPECT_TRUE(WaitForLog(u"ClientAuthPlugin", "Token loaded (valid), user = 'S-1-5-18'"));
  EXPECT_EQ(Logins(), logins);
  EXPECT_EQ(StopServices(pid), 0);
}

TEST_F(QuessaHostTest, TwoRejectionsRestoreTheBackupThenRemoveTheAccount) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("good-uuid", "good-password");
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kMachine, "good-uuid", "good-password"), 0);
  std::string good = WaitForToken(kMachine);
  ASSERT_FALSE(good.empty());
  // Credentials the endpoint does not know: refused, and the good ones come back and work.
  size_t before = Logins();
  ASSERT_EQ(Login(kMachine, "unknown-uuid", "unknown-password"), 0);
  ASSERT_TRUE(WaitForLog(u"ClientAuthPlugin", "Restored previous credentials for user 'S-1-5-18'"))
      << QuessaLog();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Logins() >= before + 2; }));
  std::string restored = WaitForToken(kMachine);
  EXPECT_FALSE(restored.empty());
  std::vector<nlohmann::json> requests = Backend().Requests();
  ASSERT_GE(requests.size(), 2u);
  // Then the good account is revoked too: the next refusal removes the entry.
  AddAccount("good-uuid", "good-password", /*revoked=*/true);
  EXPECT_EQ(AuthRequest(MakeAuthRequest(ClientAuthRequestType::RefreshNow, kMachine)).value(), 5);
  ASSERT_TRUE(WaitForLog(u"ClientAuthPlugin",
                         "Removing user 'S-1-5-18' credentials based on server response"))
      << QuessaLog();
  // The line comes just before the entry goes.
  EXPECT_TRUE(win32::testing::WaitFor([] {
    return AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetUserInfo, kMachine)).value() == 6;
  }));
  EXPECT_EQ(ReadFile(QuessaFile("auth.dumra")).find("good-uuid"), std::string::npos);
  EXPECT_EQ(StopServices(pid), 0);
}

TEST_F(QuessaHostTest, MalformedRecordsAndOtherTypesGetNoResponse) {
  RegisterStore();
  RegisterQuessa();
  pid_t pid = StartServices();
  ClientAuthMessage good = MakeAuthRequest(ClientAuthRequestType::GetUserInfo, kMachine);
  std::vector<uint8_t> bytes = good.Serialize();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    unsigned messagingType;
  };
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  std::vector<uint8_t> version = bytes;
  version[0] = 1;
  std::vector<uint8_t> unknownType = bytes;
  unknownType[1] = 9;
  std::vector<uint8_t> response = bytes;
  response[1] = 8;
  const Case cases[] = {
      {"empty", {}, 1},           {"cut short", cut, 1},       {"version 1", version, 1},
      {"type 9", unknownType, 1}, {"a response", response, 1}, {"messaging type 2", bytes, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthAnswer answer = AuthRequestBytes(c.bytes, c.messagingType);
    EXPECT_EQ(answer.returnCode, 1);
    EXPECT_FALSE(answer.response.has_value());
  }
  // The service goes on answering.
  EXPECT_EQ(AuthRequestBytes(bytes).value(), 6);
  EXPECT_EQ(StopServices(pid), 0);
}

TEST_F(QuessaHostTest, AStopDuringAStalledLoginEndsWithinTheHangTimeOut) {
  RegisterStore();
  RegisterQuessa();
  SetPluginDword(100, u"ClientAuth", u"HangTimeout", 10);
  AddAccount("machine-uuid", "machine-password");
  Backend().Fault("dumra.token delay=120000");
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kMachine, "machine-uuid", "machine-password"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Backend().InFlight() == 1; })) << QuessaLog();
  EXPECT_EQ(AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetToken, kMachine)).value(), 5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopServices(pid), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_TRUE(LogContains(u"ClientAuthPlugin", "ClientAuthPlugin::PluginMain: Stopping"));
}

TEST_F(QuessaHostTest, ALogonLoadsThatUserAndAResumeRecomputesTheWait) {
  RegisterStore();
  RegisterQuessa();
  std::string user = NorvString::WideToUtf8(win32::identity::SidStringForUid(kUser));
  // The user logged in before (its token still valid), but nobody is logged on now.
  nlohmann::json document = {{"credentials",
                              {{{"usersid", user},
                                {"uuid", "u"},
                                {"password", "p"},
                                {"child", false},
                                {"token", "stored"},
                                {"valid_until", static_cast<int64_t>(time(nullptr)) + 3600}}}}};
  WriteFile(QuessaFile("auth.dumra"), document.dump());
  ::chmod(QuessaFile("auth.dumra").c_str(), 0600);
  StartServiceHost();
  std::string loaded = "Token loaded (valid), user = '" + user + "'";
  EXPECT_FALSE(LogContains(u"ClientAuthPlugin", loaded));

  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  ASSERT_EQ(win32::scm::NotifySessionChange(WTS_SESSION_LOGON, session), ERROR_SUCCESS);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(session));
  EXPECT_TRUE(
      WaitForLog(u"ClientAuthPlugin", std::string("Login session ") + hex + ", SID: " + user))
      << QuessaLog();
  EXPECT_TRUE(WaitForLog(u"ClientAuthPlugin", loaded)) << QuessaLog();

  size_t waits = CountInLog(u"ClientAuthPlugin", "TokenManager::GetNextWait: ");
  ASSERT_EQ(win32::scm::BroadcastPowerEvent(18), ERROR_SUCCESS);
  EXPECT_TRUE(
      WaitForLog(u"ClientAuthPlugin", "ClientAuthPlugin::PluginPowerEvent: Re-calculate wait"));
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return CountInLog(u"ClientAuthPlugin", "TokenManager::GetNextWait: ") > waits; }));
}

}  // namespace
}  // namespace quessa_test
