// The simulator's token endpoint: the account table filled through the control interface or on
// first use, tokens and rejections, the issued tokens it keeps across a restart, the switch that
// makes the settings resources accept only those, and scripted faults.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

const char kTokenPath[] = "/dumra-login/token";
const char kTokenSettings[] = "/zendra/client-api/v3/clients/me/products/vessa/settings";

class TokenServiceTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override {
    sim_.reset();
    MachineTest::TearDown();
  }
  // Called by each test, not by a SetUp, because the simulator's switches differ from test to
  // test. The helpers below dereference sim_, so this has to come first.
  void Start(std::vector<std::string> arguments = {}) {
    sim_ = std::make_unique<BackendProcess>(root() / "backend", std::move(arguments));
    caFile_ = (root() / "ca.pem").string();
    std::ofstream(caFile_) << sim_->CertificatePem();
  }
  // The port is asked of sim_ at each call and no connection is kept, so a client made after a
  // restart does not depend on one from before it.
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", sim_->Port());
    client->set_ca_cert_path(caFile_.c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }
  httplib::Result Login(const std::string& uuid, const std::string& password) {
    json body = {{"client_password", password}, {"client_uuid", uuid}};
    return Client()->Post(kTokenPath, body.dump(), "application/json");
  }
  // The assertion inside leaves this helper alone: on a failure the calling test is marked failed
  // but runs on.
  void Account(const std::string& uuid, const json& record) {
    ASSERT_EQ(sim_->Control("PUT", "/_sim/client-auth/accounts/" + uuid, record.dump()).status,
              204);
  }
  json Service() { return json::parse(sim_->Control("GET", "/_sim/client-auth").body); }

  std::unique_ptr<BackendProcess> sim_;
  std::string caFile_;
};

TEST_F(TokenServiceTest, AccountsOfTheTableGetTokensAndEverythingElseARejection) {
  Start();
  Account("uuid-1", {{"password", "pw-1"}});
  // The revoked account has a password that the login below gets right, so its refusal can come
  // from the flag alone.
  Account("revoked", {{"password", "pw"}, {"revoked", true}});
  // Set before the login so that the 120 in the answer is known to be this value and not a
  // default.
  ASSERT_EQ(sim_->Control("PUT", "/_sim/client-auth/expires-in", "120").status, 204);
  auto good = Login("uuid-1", "pw-1");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  json answer = json::parse(good->body);
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["expires_in"], 120);
  std::string token = answer["access_token"];
  EXPECT_EQ(Service()["tokens"][token]["uuid"], "uuid-1");

  // A wrong password, a right password on a revoked account and an unknown uuid get the same
  // status and code. The unknown one is refused because Start() was given no --open-accounts.
  for (auto [uuid, password] :
       {std::pair{"uuid-1", "wrong"}, std::pair{"revoked", "pw"}, std::pair{"unknown", "pw"}}) {
    auto refused = Login(uuid, password);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << uuid;
    EXPECT_EQ(json::parse(refused->body)["code"], "BadCredentials") << uuid;
  }
  // Malformed requests are kept apart from bad credentials, 400 against 403: text that is no JSON,
  // JSON that is no object, a missing password, and a uuid that is a number.
  for (const char* body : {"not json", "[]", R"({"client_uuid":"uuid-1"})",
                           R"({"client_uuid":1,"client_password":"pw-1"})"}) {
    auto bad = Client()->Post(kTokenPath, body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  EXPECT_EQ(sim_->Control("PUT", "/_sim/client-auth/accounts/x", "[]").status, 400);
  EXPECT_EQ(sim_->Control("DELETE", "/_sim/client-auth/accounts/uuid-1").status, 204);
  // The same login that got 200 above, now refused because its account is gone.
  EXPECT_EQ(Login("uuid-1", "pw-1")->status, 403);

  sim_->Restart();
  // The token outlives both the restart and the deletion of its account uuid-1, so the test also
  // pins that deleting an account leaves its issued tokens in the table.
  EXPECT_TRUE(Service()["tokens"].contains(token));
  EXPECT_EQ(Service()["accounts"]["revoked"]["revoked"], true);
}

TEST_F(TokenServiceTest, OpenAccountsAreMadeOnFirstUseAndKeepTheirPassword) {
  Start({"--open-accounts"});
  // The first login makes the account with the password it brings, the second matches it, and the
  // third shows that another password is refused. The table read afterwards shows that the refused
  // login did not overwrite the first password.
  EXPECT_EQ(Login("new-uuid", "first-password")->status, 200);
  EXPECT_EQ(Login("new-uuid", "first-password")->status, 200);
  EXPECT_EQ(Login("new-uuid", "other-password")->status, 403);
  EXPECT_EQ(Service()["accounts"]["new-uuid"]["password"], "first-password");
}

TEST_F(TokenServiceTest, WithIssuedTokensTheSettingsAcceptOnlyTokensItIssued) {
  Start({"--issued-tokens", "--open-accounts"});
  std::string token = json::parse(Login("uuid", "pw")->body)["access_token"];
  // Gives 0 when there was no answer, which equals none of the expected statuses, so a lost
  // connection fails the test. An empty bearer sends no Authorization header at all.
  auto get = [&](const std::string& bearer) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    auto result = Client()->Get(kTokenSettings, headers);
    return result ? result->status : 0;
  };
  EXPECT_EQ(get(token), 200);
  EXPECT_EQ(get("made-up"), 401);
  EXPECT_EQ(get(""), 401);
  auto log = sim_->Requests();
  // The newest entry belongs to get(""), the request without a header.
  EXPECT_EQ(log.back()["auth"], "none");
  // A token past its lifetime is no longer accepted.
  ASSERT_EQ(sim_->Control("PUT", "/_sim/client-auth/expires-in", "-1").status, 204);
  // With a lifetime of -1 the token is past its end when it is issued, so the test needs no
  // waiting.
  std::string expired = json::parse(Login("uuid", "pw")->body)["access_token"];
  EXPECT_EQ(get(expired), 401);
}

TEST_F(TokenServiceTest, ScriptedFaultsApplyToTheTokenEndpoint) {
  Start({"--open-accounts"});
  // times=1 lets the fault answer one request: the first login gets the scripted 503 and body, and
  // the second reaches the real endpoint and gets 200.
  sim_->Fault("dumra.token times=1 status=503 body={\"code\":\"Busy\"}");
  auto faulted = Login("uuid", "pw");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  EXPECT_EQ(faulted->body, "{\"code\":\"Busy\"}");
  EXPECT_EQ(Login("uuid", "pw")->status, 200);
  auto log = sim_->Requests();
  // The faulted request is logged like the served one, and the control call that set the fault is
  // not among the entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["endpoint"], "dumra.token");
  EXPECT_EQ(log[0]["status"], 503);
}

}  // namespace
