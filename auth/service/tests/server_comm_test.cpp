// The token endpoint client against the back-end simulator over HTTPS on 127.0.0.1, with the
// simulator's certificate pinned in the test machine: answers and what they give, the back-off
// after failures, a pin mismatch, a stop during a stalled login, an empty server, the request on
// the wire, and what a failed login logs. Server and port are given directly here; the test at
// the end reads them from the real settings store.
#include "server_comm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "auth_test_support.h"
#include "backend_process.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using clientauth::ServerComm;
using nlohmann::json;

// In seconds. SetUp multiplies it by 10,000,000 for the clock, which counts in units of 100 ns,
// while GetBackoffUntil answers in seconds again.
constexpr int64_t kStart = 1700000000;

// The client keeps a pointer to this object and asks it again at each use, so a test can change
// the server or port after SetUp and the next login follows.
class GivenSettings : public clientauth::ISettings {
 public:
  std::u16string server = u"127.0.0.1";
  int32_t port = 443;
  std::u16string GetServer() override { return server; }
  int32_t GetPort() override { return port; }
  std::u16string GetProxy() override { return u""; }
  std::u16string GetProxyBypassList() override { return u""; }
};

class ServerCommTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    auth_test::OpenServiceLog();
    backend_ =
        std::make_unique<BackendProcess>(root() / "backend", std::vector<std::string>{"--install"});
    settings_.port = backend_->Port();
    // A manual-reset event, not set at first. Once a test sets it, it stays set, so later logins
    // see the stop too and not just the one that was waiting.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // This clock does not run by itself and no test moves it, so the back-off can be compared with
    // exact numbers however long a test takes.
    clock_ = std::make_shared<Norv::ManualClock>(kStart * 10000000);
    comm_ = std::make_unique<ServerComm>(
        &settings_, stop_, NorvHttpRequest::OpenSession(clientauth::kUserAgent), clock_);
    Account("uuid-1", "password-1");
  }
  void TearDown() override {
    // The client goes first because it was given the stop event and the settings; closing the
    // handle earlier would leave it holding a dead one.
    comm_.reset();
    backend_.reset();
    CloseHandle(stop_);
    auth_test::CloseServiceLog();
    MachineTest::TearDown();
  }

  void Account(const std::string& uuid, const std::string& password, bool revoked = false) {
    json body = {{"password", password}, {"revoked", revoked}};
    ASSERT_EQ(backend_->Control("PUT", "/_sim/client-auth/accounts/" + uuid, body.dump()).status,
              204);
  }
  int Login(const std::string& uuid = "uuid-1", const std::string& password = "password-1") {
    // Marker values that no answer gives, so a test that finds "" and 0 after a failure knows that
    // Login cleared its outputs and did not merely leave them alone.
    token_ = "unchanged";
    lifetime_ = -1;
    return comm_->Login(uuid, password, token_, lifetime_);
  }
  // The token requests the simulator answered.
  std::vector<json> TokenRequests() const {
    std::vector<json> out;
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == "dumra.token") out.push_back(entry);
    return out;
  }
  // Seconds until the next attempt is allowed. Since the clock stands at kStart, 0 means that
  // there is no wait.
  int64_t BackoffLeft() const { return comm_->GetBackoffUntil() - kStart; }

  std::unique_ptr<BackendProcess> backend_;
  GivenSettings settings_;
  HANDLE stop_ = nullptr;
  std::shared_ptr<Norv::ManualClock> clock_;
  std::unique_ptr<ServerComm> comm_;
  std::string token_;
  int64_t lifetime_ = 0;
};

TEST_F(ServerCommTest, AGoodLoginGivesTheTokenAndItsLifetime) {
  ASSERT_EQ(backend_->Control("PUT", "/_sim/client-auth/expires-in", "1234").status, 204);
  EXPECT_EQ(Login(), clientauth::kLoginSuccess);
  EXPECT_EQ(lifetime_, 1234);
  json issued = json::parse(backend_->Control("GET", "/_sim/client-auth").body)["tokens"];
  // Checked before the lookup below, because indexing a JSON object with a missing key would
  // insert a null entry.
  ASSERT_TRUE(issued.contains(token_)) << token_;
  EXPECT_EQ(issued[token_]["uuid"], "uuid-1");
  EXPECT_EQ(BackoffLeft(), 0);
  EXPECT_EQ(comm_->FailedLoginsForTesting(), 0u);
}

TEST_F(ServerCommTest, TheRequestCarriesTheBodyAndHeadersAsGiven) {
  ASSERT_EQ(Login(), clientauth::kLoginSuccess);
  auto requests = TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/dumra-login/token");
  // The simulator's log keeps no password; the endpoint accepting it shows the one sent.
  EXPECT_EQ(request["body"], R"x({"client_password":"(set)","client_uuid":"uuid-1"})x");
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_EQ(request["headers"]["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(request["headers"]["user-agent"], "TOLM Client Auth/1.05.168 (Windows)");
  // The whole value has to match: "0000-" and then exactly 16 lower-case hex digits. A missing
  // header reads as "" and fails.
  EXPECT_TRUE(std::regex_match(request["headers"].value("x-transaction", ""),
                               std::regex("0000-[0-9a-f]{16}")))
      << request["headers"];
  // The credentials travel in the body, so the login itself carries no bearer or other
  // authorization.
  EXPECT_FALSE(request["headers"].contains("authorization"));
}

TEST_F(ServerCommTest, RejectedCredentialsGiveTwoAndClearTheBackoff) {
  // Two failures first, so that there is a count and a back-off to clear; otherwise the zeros
  // checked below would prove nothing. The fault is used up after two requests, and the next login
  // reaches the simulator's real accounts.
  backend_->Fault("dumra.token times=2 status=500");
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  Account("revoked", "pw", true);
  // A wrong password, an unknown account and a revoked one must look the same to the caller.
  for (auto [uuid, password] :
       {std::pair{"uuid-1", "wrong"}, std::pair{"unknown", "pw"}, std::pair{"revoked", "pw"}}) {
    EXPECT_EQ(Login(uuid, password), clientauth::kLoginRejected) << uuid;
    EXPECT_EQ(token_, "");
    EXPECT_EQ(lifetime_, 0);
    EXPECT_EQ(BackoffLeft(), 0);
    EXPECT_EQ(comm_->FailedLoginsForTesting(), 0u);
  }
}

// Answers that are failures to try again later (1).
struct AnswerCase {
  // Becomes the last part of the test's name, so it may hold only letters and digits and must
  // differ from the other rows.
  const char* name;
  const char* fault;
};

class FailedAnswerTest : public ServerCommTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FailedAnswerTest, GivesOneAndLengthensTheBackoff) {
  backend_->Fault(GetParam().fault);
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  EXPECT_EQ(token_, "");
  EXPECT_EQ(lifetime_, 0);
  EXPECT_EQ(comm_->FailedLoginsForTesting(), 1u);
  // After a first failure the delay is drawn from 0 to 9 seconds.
  EXPECT_LT(BackoffLeft(), 10);
  EXPECT_GE(BackoffLeft(), 0);
  // A connection closed under the request is tried again by the HTTP client.
  EXPECT_GE(TokenRequests().size(), 1u);
  EXPECT_EQ(auth_test::ServiceLog().find("secret-in-body"), std::string::npos);
}

// Many rows miss an accepted answer, or a true rejection, by one detail. A rejection needs status
// 403 and the exact string "BadCredentials" as its code, so the same code with 401, or in another
// case, counts as a passing failure. A success needs "Bearer" in that spelling, a token and a
// lifetime that is a number above 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedAnswerTest,
    ::testing::Values(
        AnswerCase{"OtherCode", R"(dumra.token times=1 status=403 body={"code":"Locked"})"},
        AnswerCase{"CodeInOtherCase",
                   R"(dumra.token times=1 status=403 body={"code":"badCredentials"})"},
        AnswerCase{"RejectionNotJson", "dumra.token times=1 status=403 body=BadCredentials"},
        AnswerCase{"CodeNotAString", R"(dumra.token times=1 status=403 body={"code":1})"},
        AnswerCase{"Unauthorized",
                   R"(dumra.token times=1 status=401 body={"code":"BadCredentials"})"},
        AnswerCase{"ServerError", R"(dumra.token times=1 status=500 body={"secret-in-body":1})"},
        AnswerCase{"NotJson", "dumra.token times=1 status=200 body=<html>secret-in-body</html>"},
        AnswerCase{"BearerInLowerCase",
                   R"(dumra.token times=1 status=200 body={"token_type":"bearer",)"
                   R"("access_token":"secret-in-body","expires_in":60})"},
        AnswerCase{"ExpiresInZero", R"(dumra.token times=1 status=200 body={"token_type":"Bearer",)"
                                    R"("access_token":"secret-in-body","expires_in":0})"},
        AnswerCase{"ExpiresInMissing",
                   R"(dumra.token times=1 status=200 body={"token_type":"Bearer",)"
                   R"("access_token":"secret-in-body"})"},
        AnswerCase{"ExpiresInText", R"(dumra.token times=1 status=200 body={"token_type":"Bearer",)"
                                    R"("access_token":"secret-in-body","expires_in":"60"})"},
        AnswerCase{
            "TokenMissing",
            R"(dumra.token times=1 status=200 body={"token_type":"Bearer","expires_in":60})"},
        AnswerCase{"AnArray", R"(dumra.token times=1 status=200 body=["secret-in-body"])"},
        AnswerCase{"TooLarge", "dumra.token times=1 status=200 body-size=100001"},
        AnswerCase{"ClosedConnection", "dumra.token close"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(ServerCommTest, AFailedLoginLogsStatusTransactionAndCodeButNeverTheBody) {
  backend_->Fault(
      R"(dumra.token times=1 status=403 body={"code":"Locked","token":"secret-in-body"})");
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  // Taken from the simulator's record of the request, so the log line must name the same
  // transaction that went over the wire.
  std::string txid = TokenRequests().at(0)["headers"]["x-transaction"];
  std::string log = auth_test::ServiceLog();
  EXPECT_NE(log.find("ServerComm::DoLoginRequest: Failed to send to 127.0.0.1:" +
                     std::to_string(backend_->Port()) + ": HTTP 403 - txid: " + txid),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("code: Locked"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-in-body"), std::string::npos) << log;
  EXPECT_EQ(log.find("password-1"), std::string::npos) << log;
  // The delay is drawn at random below its bound and may be 0, which is not logged.
  if (BackoffLeft() > 0) {
    EXPECT_NE(log.find("ServerComm::SetBackoff: Server backoff: "), std::string::npos) << log;
  }
}

TEST_F(ServerCommTest, FailuresInARowStayWithinTheBackoffBounds) {
  // With no times= the fault stays until ClearFaults, so each login in the loop fails.
  backend_->Fault("dumra.token status=500");
  for (int failure = 1; failure <= 12; ++failure) {
    ASSERT_EQ(Login(), clientauth::kLoginFailed);
    // The bound doubles from 10 and stops at 7200: 10 for the first failure, 40 for the third,
    // 5120 for the tenth. The eleventh would give 10240 and is cut to 7200, which is why the loop
    // runs to 12.
    int64_t bound = std::min<int64_t>(10LL << (failure - 1), 7200);
    EXPECT_GE(BackoffLeft(), 0);
    EXPECT_LT(BackoffLeft(), bound) << failure;
    if (failure == 3) {
      EXPECT_LT(BackoffLeft(), 40);
    }
    if (failure >= 11) {
      EXPECT_LE(BackoffLeft(), 7200);
    }
  }
  backend_->ClearFaults();
  EXPECT_EQ(Login(), clientauth::kLoginSuccess);
  EXPECT_EQ(BackoffLeft(), 0);
}

TEST_F(ServerCommTest, NoListenerGivesOneWithinTheBackoffBounds) {
  // The client already exists at this point; the new port works because it is read from the
  // settings when a login starts.
  settings_.port = win32::testing::ClosedPort();
  for (int failure = 1; failure <= 3; ++failure) EXPECT_EQ(Login(), clientauth::kLoginFailed);
  EXPECT_LT(BackoffLeft(), 40);
  EXPECT_EQ(comm_->FailedLoginsForTesting(), 3u);
}

TEST_F(ServerCommTest, APinMismatchFailsBeforeTheSimulatorSeesARequest) {
  backend_->Fault("dumra.token times=1 wrong-cert");
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  // The certificate is checked during the TLS handshake, before any HTTP is sent, so neither the
  // uuid nor the password leaves the client.
  EXPECT_TRUE(TokenRequests().empty());
  EXPECT_NE(auth_test::ServiceLog().find("SSL fail"), std::string::npos) << auth_test::ServiceLog();
}

TEST_F(ServerCommTest, TheStopEventEndsAStalledLoginAtOnce) {
  backend_->Fault("dumra.token times=1 delay=60000");
  auto start = std::chrono::steady_clock::now();
  // Login blocks, so it runs on a thread of its own. It writes token_ and lifetime_, which the
  // test must not touch until get() has returned.
  auto login = std::async(std::launch::async, [this] { return Login(); });
  // Waiting until the simulator holds the request makes sure the event interrupts a login under
  // way; set too early, it would only test the refusal to start one.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  SetEvent(stop_);
  // The simulator would answer after 60 s, so a result within 10 s can only come from the stop
  // event.
  ASSERT_EQ(login.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(login.get(), clientauth::kLoginFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A stopped login counts as a failure like any other and lengthens the back-off.
  EXPECT_EQ(comm_->FailedLoginsForTesting(), 1u);
  // A login while the stop event is set sends nothing.
  size_t before = backend_->Requests().size();
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  EXPECT_EQ(backend_->Requests().size(), before);
}

TEST_F(ServerCommTest, AnEmptyServerIsNotConfiguredAndSendsNothing) {
  // Checked first to show that the clearing of the server name, and nothing else in the set-up,
  // makes the client unconfigured.
  EXPECT_TRUE(comm_->IsConfigured());
  settings_.server.clear();
  EXPECT_FALSE(comm_->IsConfigured());
  EXPECT_EQ(Login(), clientauth::kLoginFailed);
  EXPECT_TRUE(backend_->Requests().empty());
}

TEST(ServerCommParse, AnswersAndRejectionsAreReadAsTheEndpointDefinesThem) {
  // Parsing, error mapping and body building need no settings, stop event or session, so null
  // stands for all three. A change that makes them use one would break this test.
  ServerComm comm(nullptr, nullptr, nullptr);
  std::string token;
  int64_t lifetime = 0;
  // A fractional lifetime is cut to whole seconds, 60.9 to 60, and members the client does not
  // know are ignored.
  EXPECT_EQ(comm.ParseResponse(R"({"token_type":"Bearer","access_token":"t","expires_in":60.9,)"
                               R"("other":[1]})",
                               token, lifetime),
            0);
  EXPECT_EQ(token, "t");
  EXPECT_EQ(lifetime, 60);
  EXPECT_EQ(comm.ParseResponse(R"({"token_type":"Bearer","access_token":"t","expires_in":1e300})",
                               token, lifetime),
            0);
  // A lifetime too large for 32 bits is held at 2147483647 and not refused, so the token can still
  // be used.
  EXPECT_EQ(lifetime, 0x7FFFFFFF);
  EXPECT_EQ(comm.ParseResponse(R"({"token_type":"Bearer","access_token":"t","expires_in":-5})",
                               token, lifetime),
            1);
  // The earlier calls left "t" here; a refused answer must clear it so that a caller cannot go on
  // with an old token.
  EXPECT_EQ(token, "");
  EXPECT_TRUE(ServerComm::IsBadCredentials(R"({"code":"BadCredentials","message":"x"})"));
  EXPECT_FALSE(ServerComm::IsBadCredentials(R"({"code":"BADCREDENTIALS"})"));
  EXPECT_FALSE(ServerComm::IsBadCredentials(R"(["BadCredentials"])"));
  // Both the kind of failure and the body count: the same 403 and code give 2 only when the
  // request ended as an HTTP error, and 1 otherwise.
  EXPECT_EQ(comm.MapHttpError(NorvHttpRequest::HttpError, 403, R"({"code":"BadCredentials"})"), 2);
  EXPECT_EQ(comm.MapHttpError(NorvHttpRequest::OtherFailure, 403, R"({"code":"BadCredentials"})"),
            1);
  EXPECT_EQ(ServerComm::BuildBody("u\"1", "p"), R"({"client_password":"p","client_uuid":"u\"1"})");
  // A password's bytes travel exactly; one that is not UTF-8 is not sent at all.
  EXPECT_EQ(nlohmann::json::parse(ServerComm::BuildBody("u", "p\xc3\xa9\x01"))["client_password"],
            "p\xc3\xa9\x01");
  EXPECT_EQ(ServerComm::BuildBody("u", "p\xff"), "");
  EXPECT_EQ(ServerComm::BuildBody("u\xc3", "p"), "");
}

}  // namespace
