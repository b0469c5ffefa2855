// The ingestion submitter against the back-end simulator over HTTPS on 127.0.0.1, with the
// simulator's certificate pinned in the test machine: the request on the wire (path, headers,
// body), the authorisation kinds, every class of answer and failure, a pin mismatch, an abort of
// a stalled post, and caller names that cannot become a path.
#include "submitter.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "metrics_test_support.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using dulvane::PelmoSubmitter;
using dulvane::StringPayload;
using dulvane::TokenRecord;
using nlohmann::json;

constexpr char kToken[] = "bearer-token-1";
// SetUp registers this same text at the simulator for the topic telemetry-x alone, so it opens no
// other topic.
constexpr char16_t kApiKey[] = u"anonymous-key-1";

class SubmitterTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    metrics_test::OpenPluginLog();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--install", "--token", kToken});
    // The key has to be known before the first post, otherwise the tests with kApiKey would get a
    // refusal.
    ASSERT_EQ(backend_->Control("PUT", "/_sim/pelmo/apikeys/telemetry-x", "anonymous-key-1").status,
              204);
  }
  void TearDown() override {
    backend_.reset();
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }

  // A port of 0 stands for the simulator's own, which cannot be a default argument value as it is
  // known only at run time. The defaults name the topic that has a registered key.
  std::unique_ptr<PelmoSubmitter> Make(const std::u16string& topic = u"telemetry-x",
                                       const std::u16string& format = u"1.0",
                                       const std::u16string& host = u"127.0.0.1", int port = 0) {
    return std::make_unique<PelmoSubmitter>(host, port == 0 ? backend_->Port() : port, u"4711",
                                            topic, format);
  }
  // Refused posts are listed too, whatever their status, so an empty result means that no
  // ingestion request was recorded at all.
  std::vector<json> Posts() const {
    std::vector<json> out;
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == "pelmo.ingest") out.push_back(entry);
    return out;
  }

  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SubmitterTest, AnAnonymousKeyPostsThePayloadUnderThePath) {
  auto submitter = Make();
  EXPECT_EQ(submitter->Path(), u"/pelmo/v1/tenant/4711/topic/telemetry-x/contentformat/1.0");
  StringPayload payload("[{\"a\": 1}]");
  // The flag in the token record picks the header: true sends the text as "apikey" with no
  // Authorization, false sends it as a bearer token. The empty last argument means that no
  // X-SequenceKey header is sent.
  EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendSent);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const json& post = posts[0];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/pelmo/v1/tenant/4711/topic/telemetry-x/contentformat/1.0");
  EXPECT_EQ(post["body"], "[{\"a\": 1}]");
  EXPECT_EQ(post["status"], 200);
  EXPECT_EQ(post["auth"], "none");  // no Authorization header
  const json& headers = post["headers"];
  EXPECT_EQ(headers.value("apikey", ""), "(set)");
  EXPECT_EQ(headers.value("content-type", ""), "application/json");
  // The payload [{"a": 1}] is 10 bytes long, and the log line below must give the same number.
  EXPECT_EQ(headers.value("content-length", ""), "10");
  EXPECT_EQ(headers.value("user-agent", ""), "TOLM Data Pipeline 4.07.102");
  EXPECT_TRUE(headers.contains("x-transaction"));
  EXPECT_FALSE(headers.contains("x-sequencekey"));
  std::string log = metrics_test::PluginLog();
  // The transaction id in the log must be the one on the wire, so that a log line can be matched
  // to a request. The "?" makes the search fail if the header is missing.
  EXPECT_NE(log.find("PelmoSubmitter::Submit: telemetry-x (10 bytes), X-Transaction: " +
                     headers.value("x-transaction", std::string("?"))),
            std::string::npos)
      << log;
}

// The topic "status" has no key registered here, so the "ok" can come from the bearer token alone.
// The last argument arrives unchanged as the sequence key.
TEST_F(SubmitterTest, ABearerTokenGoesAsAuthorizationWithTheSequenceKey) {
  auto submitter = Make(u"status", u"v3");
  StringPayload payload("{}");
  EXPECT_EQ(submitter->Submit(TokenRecord{u"bearer-token-1", false}, payload, u"uuid-7"),
            dulvane::kSendSent);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["auth"], "ok");
  EXPECT_FALSE(posts[0]["headers"].contains("apikey"));
  EXPECT_EQ(posts[0]["headers"].value("x-sequencekey", ""), "uuid-7");
}

TEST_F(SubmitterTest, AnEmptyPayloadIsPostedEmpty) {
  auto submitter = Make();
  StringPayload payload("");
  EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendSent);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"], "");
  // An empty body still needs an explicit length of 0; a missing header would read as "" and fail
  // here.
  EXPECT_EQ(posts[0]["headers"].value("content-length", ""), "0");
}

TEST_F(SubmitterTest, AWrongKeyOrTokenIsUnauthorized) {
  auto submitter = Make();
  StringPayload payload("{}");
  EXPECT_EQ(submitter->Submit(TokenRecord{u"other-key", true}, payload, u""),
            dulvane::kSendUnauthorized);
  EXPECT_EQ(submitter->Submit(TokenRecord{u"other-token", false}, payload, u""),
            dulvane::kSendUnauthorized);
  // A key of another topic does not open this one.
  auto other = Make(u"other-topic");
  EXPECT_EQ(other->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendUnauthorized);
}

// The numbers are the submitter's results. A 503 gives 3, which the spooler keeps for later, a 400
// gives 4, which it drops, and a 401 gives 5, which leads to a refresh request. Two rows break the
// pattern of their range: 403 is tried later, and 505 is final although the other server errors
// listed are not.
TEST_F(SubmitterTest, AnswersAreClassified) {
  struct Case {
    int status;
    int result;
  };
  const Case cases[] = {{400, 4}, {401, 5}, {403, 3}, {404, 4}, {408, 3}, {409, 4}, {429, 3},
                        {500, 3}, {501, 3}, {502, 3}, {503, 3}, {504, 3}, {505, 4}};
  auto submitter = Make();
  StringPayload payload("{}");
  for (const Case& c : cases) {
    // One fault per row, used up by the post that follows, so rows do not affect one another and
    // the last post meets none.
    backend_->Fault("pelmo.ingest times=1 status=" + std::to_string(c.status));
    EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), c.result)
        << "HTTP " << c.status;
  }
  // And the service answers again.
  EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendSent);
}

// Three ways to get no answer: a refused connection, a name that cannot be resolved (".invalid" is
// reserved for that), and a connection closed by the simulator. The payload may be fine in each
// case, so the result must allow another try.
TEST_F(SubmitterTest, FailuresBeforeAnAnswerAreTriedLater) {
  StringPayload payload("{}");
  EXPECT_EQ(Make(u"telemetry-x", u"1.0", u"127.0.0.1", win32::testing::ClosedPort())
                ->Submit(TokenRecord{kApiKey, true}, payload, u""),
            dulvane::kSendTryLater);
  EXPECT_EQ(Make(u"telemetry-x", u"1.0", u"no-such-host.invalid")
                ->Submit(TokenRecord{kApiKey, true}, payload, u""),
            dulvane::kSendTryLater);
  backend_->Fault("pelmo.ingest close");
  EXPECT_EQ(Make()->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendTryLater);
  std::string log = metrics_test::PluginLog();
  EXPECT_NE(log.find("PelmoSubmitter::ErrorFromRequest: telemetry-x: "), std::string::npos) << log;
}

// No answer arrives here either, but a wrong certificate counts as a rejection and not as a reason
// to try later. The empty list shows that the payload was not handed to a server that failed the
// pin.
TEST_F(SubmitterTest, APinMismatchIsRejected) {
  auto submitter = Make();
  StringPayload payload("{}");
  backend_->Fault("pelmo.ingest times=2 wrong-cert");
  EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendRejected);
  EXPECT_TRUE(Posts().empty());
}

TEST_F(SubmitterTest, AnAbortEndsAStalledPost) {
  auto submitter = Make();
  StringPayload payload("{}");
  backend_->Fault("pelmo.ingest times=1 delay=30000");
  // The lambda uses the submitter and the payload by reference. Both are declared before the
  // future, whose destructor waits for the thread, so they outlive the post even if the wait below
  // fails and the test returns early.
  auto result = std::async(std::launch::async, [&] {
    return submitter->Submit(TokenRecord{kApiKey, true}, payload, u"");
  });
  // Abort() has to come while the post is stalled, since one signalled earlier has no effect, as
  // the end of this test shows.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  submitter->Abort();
  EXPECT_EQ(result.get(), dulvane::kSendAborted);
  EXPECT_NE(metrics_test::PluginLog().find("aborted"), std::string::npos);
  // An abort signalled before a post does not cancel it.
  submitter->Abort();
  EXPECT_EQ(submitter->Submit(TokenRecord{kApiKey, true}, payload, u""), dulvane::kSendSent);
}

// Topic and format become path segments, so a name that is empty, longer than 32 characters, or
// holds a slash, percent sign, space, question mark or non-ASCII letter is refused before anything
// is sent.
TEST_F(SubmitterTest, NamesThatCannotBeAPathAreRejectedUnsent) {
  const std::u16string names[] = {
      u"", u"a/b", u"..%2f", u"a b", u"x?y=1", std::u16string(33, u'a'), u"caf\u00e9"};
  StringPayload payload("{}");
  for (const std::u16string& name : names) {
    // Each bad name is tried once as topic and once as format beside a valid partner, so it alone
    // causes the rejection.
    EXPECT_EQ(Make(name, u"1.0")->Submit(TokenRecord{kApiKey, true}, payload, u""),
              dulvane::kSendRejected);
    EXPECT_EQ(Make(u"telemetry-x", name)->Submit(TokenRecord{kApiKey, true}, payload, u""),
              dulvane::kSendRejected);
  }
  EXPECT_TRUE(Posts().empty());
  EXPECT_NE(metrics_test::PluginLog().find("Invalid topic or content format"), std::string::npos);
  // The longest plain name is fine.
  ASSERT_EQ(backend_->Control("PUT", "/_sim/pelmo/apikeys/" + std::string(32, 'a'), "k").status,
            204);
  // Exactly 32 characters pass where 33 did not, and the format shows that capitals, digits, dot,
  // underscore and hyphen are accepted. The topic needs its own key, registered just above, for
  // the post to succeed.
  EXPECT_EQ(
      Make(std::u16string(32, u'a'), u"A.b_c-9")->Submit(TokenRecord{u"k", true}, payload, u""),
      dulvane::kSendSent);
}

}  // namespace
