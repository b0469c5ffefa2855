// The token resolver with the real settings store (Zorvel in a real Garrow) for the anonymous
// keys and a scripted client-authentication service on its real channel, reached through the
// client-authentication library: own tokens, try-later codes, anonymous keys, the machine
// account's token for the plug-in's own envelopes only, the sequence key of "status", refresh
// requests, and the levels of the failure lines.
#include "token_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_client_auth.h"
#include "keltra/zendra_api.h"
#include "metrics_test_support.h"
#include "plugin_store_fixture.h"

namespace {

using dulvane::TokenRecord;
using dulvane::TokenResolver;
using dulvane::TokenStatus;

constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr char16_t kUser16[] = u"S-1-5-21-1-2-3-1001";

class TokenResolverTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    RegisterStore();
    store_ = StartStore();
    metrics_test::OpenPluginLog();
    auth = std::make_unique<metrics_test::FakeClientAuth>();
    ASSERT_TRUE(auth->running());
  }
  void TearDown() override {
    resolver_.reset();
    auth.reset();
    metrics_test::ClosePluginLog();
    StoreTest::TearDown();
  }
  void SetAnonymous(const std::u16string& topic, const std::u16string& key) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(TolmZendra_SetString(handle, (u"windows.pelmo.anonymous_token." + topic).c_str(),
                                   key.c_str()),
              0);
    TolmZendra_CloseHandle(handle);
  }
  TokenStatus Get(const std::u16string& sid, const std::u16string& topic) {
    token_ = {};
    tokenSid_.clear();
    sequenceKey_ = u"unset";
    return resolver_->GetTokenWithSequenceKey(sid, topic, token_, sequenceKey_, tokenSid_);
  }
  static size_t Count(const std::string& text) {
    std::string log = metrics_test::PluginLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  pid_t store_ = -1;
  std::unique_ptr<metrics_test::FakeClientAuth> auth;  // on the test's machine
  std::unique_ptr<TokenResolver> resolver_ = std::make_unique<TokenResolver>();
  TokenRecord token_;
  std::u16string tokenSid_;
  std::u16string sequenceKey_;
};

TEST_F(TokenResolverTest, TheAccountsOwnTokenComesFirst) {
  auth->SetToken(kUser, 0, "user-token");
  SetAnonymous(u"alert", u"anon");
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kToken);
  EXPECT_EQ(token_.token, u"user-token");
  EXPECT_FALSE(token_.apiKey);
  EXPECT_EQ(tokenSid_, kUser16);
  EXPECT_EQ(sequenceKey_, u"");
  EXPECT_TRUE(resolver_->HadToken());
}

TEST_F(TokenResolverTest, TryLaterCodesGiveNoTokenWithoutFallback) {
  SetAnonymous(u"alert", u"anon");
  auth->SetToken("S-1-5-18", 0, "machine-token");
  for (int code : {3, 4, 5}) {
    auth->SetToken(kUser, code);
    EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kNoToken) << code;
    EXPECT_EQ(Get(kUser16, u"analytics"), TokenStatus::kNoToken) << code;
  }
  // Never a token so far: the failures are debug lines and the flag stays down.
  EXPECT_FALSE(resolver_->HadToken());
  EXPECT_EQ(Count("D: Spooler::TokenResolver::GetBearerToken: Failed to get auth token: "
                  "ServiceUnavailable (S-1-5-21-1-2-3-1001)"),
            2u)
      << metrics_test::PluginLog();
  // After a token, the same failure is a warning.
  auth->SetToken(kUser, 0, "user-token");
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kToken);
  auth->SetToken(kUser, 4);
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kNoToken);
  EXPECT_EQ(Count("W: Spooler::TokenResolver::GetBearerToken: Failed to get auth token: "
                  "ServiceOffline"),
            1u);
  EXPECT_TRUE(resolver_->HadToken());
}

TEST_F(TokenResolverTest, AnUnknownAccountUsesTheTopicsAnonymousKey) {
  SetAnonymous(u"alert", u"anon-alert");
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kToken);
  EXPECT_EQ(token_.token, u"anon-alert");
  EXPECT_TRUE(token_.apiKey);
  // Code 6 leaves no line; a hard failure makes the flag rise.
  EXPECT_EQ(Count("Failed to get auth token"), 0u);
  EXPECT_TRUE(resolver_->HadToken());
  // An anonymous key for "status" carries no sequence key.
  SetAnonymous(u"status", u"anon-status");
  EXPECT_EQ(Get(kUser16, u"status"), TokenStatus::kToken);
  EXPECT_TRUE(token_.apiKey);
  EXPECT_EQ(sequenceKey_, u"");
}

TEST_F(TokenResolverTest, TheMachineTokenStandsInForEnvelopesOnly) {
  auth->SetToken("S-1-5-18", 0, "machine-token");
  EXPECT_EQ(Get(kUser16, u"analytics"), TokenStatus::kToken);
  EXPECT_EQ(token_.token, u"machine-token");
  EXPECT_FALSE(token_.apiKey);
  EXPECT_EQ(tokenSid_, u"S-1-5-18");
  EXPECT_EQ(Count("Failed to get auth token"), 0u);
  // Another topic of another account could never get a token: rejected, not kept.
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kRejected);
  EXPECT_EQ(Count("No token for account S-1-5-21-1-2-3-1001 and topic 'alert', payload rejected"),
            1u);
  // The machine itself without a token: nothing now, a warning.
  auth->SetToken("S-1-5-18", 3);
  EXPECT_EQ(Get(u"S-1-5-18", u"alert"), TokenStatus::kNoToken);
  EXPECT_EQ(Get(kUser16, u"analytics"), TokenStatus::kNoToken);
  EXPECT_EQ(Count("Spooler::TokenResolver::GetTokenInternal: No token found"), 1u);
}

TEST_F(TokenResolverTest, AnEmptyAnonymousKeyIsNoKey) {
  SetAnonymous(u"alert", u"");
  EXPECT_EQ(Get(u"S-1-5-18", u"alert"), TokenStatus::kNoToken);
  EXPECT_EQ(Count("No token found"), 1u);
  // And a topic that cannot be a setting's name is not looked up.
  EXPECT_EQ(Get(u"S-1-5-18", u"a.b/../c"), TokenStatus::kNoToken);
}

TEST_F(TokenResolverTest, StatusWithABearerTokenCarriesTheAccountsUuid) {
  auth->SetToken(kUser, 0, "user-token");
  auth->SetUuid(kUser, "uuid-of-user");
  EXPECT_EQ(Get(kUser16, u"status"), TokenStatus::kToken);
  EXPECT_EQ(sequenceKey_, u"uuid-of-user");
  // The uuid of the account whose token is used.
  auth->SetToken("S-1-5-18", 0, "machine-token");
  auth->SetUuid("S-1-5-18", "uuid-of-machine");
  EXPECT_EQ(Get(u"S-1-5-18", u"status"), TokenStatus::kToken);
  EXPECT_EQ(sequenceKey_, u"uuid-of-machine");
  // A failed uuid lookup drops the key only.
  auth->SetToken("S-1-5-21-9", 0, "other-token");
  EXPECT_EQ(Get(u"S-1-5-21-9", u"status"), TokenStatus::kToken);
  EXPECT_EQ(sequenceKey_, u"");
  EXPECT_EQ(Count("Spooler::TokenResolver::GetSequenceKey: Failed to get auth uuid: "
                  "AccountNotFound"),
            1u);
  // Other topics have none.
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kToken);
  EXPECT_EQ(sequenceKey_, u"");
}

TEST_F(TokenResolverTest, InvalidateAsksForARefreshOfTheAccount) {
  auth->SetToken(kUser, 0, "user-token");
  EXPECT_EQ(Get(kUser16, u"alert"), TokenStatus::kToken);
  resolver_->InvalidateToken(kUser16);
  EXPECT_EQ(auth->Refreshes(), std::vector<std::string>{kUser});
  EXPECT_EQ(Count("D: Spooler::TokenResolver::InvalidateToken: Refresh ZOZ token for "
                  "S-1-5-21-1-2-3-1001"),
            1u);
}

}  // namespace
