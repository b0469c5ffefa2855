// The push plug-in's long poll against the back-end simulator: queued messages reaching every
// Skarn session of their account and nothing else, their acknowledgement, the checks of signed
// tokens end to end, the poll's form and its answers (time-outs, 504, 403, failed
// acknowledgements), and sessions across a killed or stopped plug-in.
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norv/string.h"
#include "ravelle_fixture.h"
#include "win32/identity.h"
#include "win32_testing.h"

namespace push_test {
namespace {

using nlohmann::json;
using win32::testing::WaitFor;

constexpr char16_t kPollMachineSid[] = u"S-1-5-18";

class RavellePollTest : public RavelleTest {
 protected:
  // The PNS id an account's sessions were given (waits for it).
  std::string PnsOf(const std::string& name) {
    // Goes on after a failed wait and then returns an empty string, so a test may fail again
    // further down for the same reason.
    EXPECT_TRUE(WaitReceived(name, "pns", 1)) << Logs();
    std::vector<std::string> ids = Received(name, "pns");
    return ids.empty() ? std::string() : ids.front();
  }
  // True once the simulator holds no message for the PNS id (all acknowledged).
  bool WaitAcknowledged(const std::string& pnsId, int timeoutMs = 30000) {
    return WaitFor(
        [&] {
          // An id the simulator has no entry for counts as acknowledged, so this is meaningful
          // only after QueueMessage has returned.
          json state = PushState();
          return state.is_object() && state["messages"].value(pnsId, json::array()).empty();
        },
        timeoutMs);
  }
  // Counts over the whole log, so a test interested in new lines has to take the number before its
  // step and compare.
  size_t LogCount(const std::string& text) { return CountInLog(u"PushPlugin", text); }
};

TEST_F(RavellePollTest, AMessageReachesEverySessionOfItsAccountOnceAndIsAcknowledged) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a1 = StartSessions("a1", 2, kUserA);
  pid_t a2 = StartSessions("a2", 1, kUserA);
  pid_t b = StartSessions("b", 1, kUserB);
  std::string pnsA = PnsOf("a1");
  // Two processes of one account share a single PNS id, so one queued message has to reach all
  // three of their sessions.
  ASSERT_EQ(PnsOf("a2"), pnsA);
  PnsOf("b");
  json payload = {{"data", {{"pns_message_type_id", "test.hello"}, {"n", 1}}}};
  std::string id = QueueMessage(pnsA, payload);
  ASSERT_TRUE(WaitReceived("a1", "message", 1, 0)) << Logs();
  ASSERT_TRUE(WaitReceived("a1", "message", 1, 1));
  ASSERT_TRUE(WaitReceived("a2", "message", 1));
  // The text must equal the payload the simulator signed, including key order, not merely parse to
  // the same value.
  EXPECT_EQ(Received("a1", "message", 0), std::vector<std::string>{payload.dump()});
  EXPECT_EQ(Received("a2", "message"), std::vector<std::string>{payload.dump()});
  ASSERT_TRUE(WaitAcknowledged(pnsA));
  std::vector<json> acks = Requests("push.ack");
  // One acknowledgement for the message, although three sessions received it.
  ASSERT_EQ(acks.size(), 1u);
  json ack = json::parse(acks[0]["body"].get<std::string>());
  ASSERT_EQ(ack["messages"].size(), 1u);
  std::string token = ack["messages"][0]["poll_token"];
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // tested.
  EXPECT_EQ(acks[0]["body"],
            R"({"messages":[{"message_ids":[")" + id + R"("],"poll_token":")" + token + R"("}]})");
  EXPECT_EQ(PushState()["tokens"][token]["pns_id"], pnsA);
  EXPECT_EQ(acks[0]["headers"].value("content-type", ""), "application/json; charset=UTF-8");
  // Once: no second delivery, and nothing for the other account.
  QueueMessage(PnsOf("b"), json{{"for", "b"}});
  // Besides testing b, this gives the test a later event to wait for before it counts the marks of
  // the first account again.
  ASSERT_TRUE(WaitReceived("b", "message", 1)) << Logs();
  EXPECT_EQ(Received("b", "message"), std::vector<std::string>{R"({"for":"b"})"});
  // Two marks because a1 holds two sessions, one message each.
  EXPECT_EQ(Received("a1", "message").size(), 2u);
  EXPECT_EQ(Received("a2", "message").size(), 1u);
  for (auto [name, child] : {std::pair{"a1", a1}, {"a2", a2}, {"b", b}})
    EXPECT_EQ(StopSessions(name, child), 0) << name;
  StopPush(pid);
}

TEST_F(RavellePollTest, OnlyTheLastMessageIdIsRemembered) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  std::string pns = PnsOf("a");
  // Queued one at a time, each after the last was acknowledged, so the order is fixed. The second
  // A repeats the last id and is dropped, yet acknowledged; B then replaces the remembered id, so
  // the final A is delivered again. Four messages give three texts.
  for (const char* id : {"A", "A", "B", "A"}) {
    QueueMessage(pns, json{{"id", id}}, "RS256", id);
    ASSERT_TRUE(WaitAcknowledged(pns)) << id;
  }
  // The simulator's message of the last id may still be on its way to the callback.
  ASSERT_TRUE(WaitReceived("a", "message", 3)) << Logs();
  EXPECT_EQ(Received("a", "message"),
            (std::vector<std::string>{R"({"id":"A"})", R"({"id":"B"})", R"({"id":"A"})"}));
  EXPECT_EQ(LogCount("Notifier::ProcessMessage: Msgid 'A' already delivered"), 1u);
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, UndeliveredMessagesWaitForTheAccountsNextChannel) {
  Prepare();
  pid_t pid = StartPush();
  // This client marks each message and then declines it, so the messages count as undelivered
  // although they show in its file.
  pid_t refusing = StartSessions("refusing", 1, kUserA, "-", "refuse");
  pid_t other = StartSessions("other", 1, kUserB);
  std::string pns = PnsOf("refusing");
  PnsOf("other");
  // Queues 101 messages, numbered 0 to 100, one more than the next channel is expected to receive.
  for (int i = 0; i <= 100; ++i)
    QueueMessage(pns, json{{"n", i}}, "RS256", "p-" + std::to_string(i));
  // Acknowledgement doesn't depend on a session accepting: the simulator's queue empties even
  // though all were refused.
  ASSERT_TRUE(WaitAcknowledged(pns)) << Logs();
  ASSERT_TRUE(WaitReceived("refusing", "message", 101)) << Logs();

  pid_t next = StartSessions("next", 1, kUserA);
  ASSERT_TRUE(WaitReceived("next", "message", 100)) << Logs();
  std::vector<Mark> marks = Marks("next");
  std::vector<std::string> order;
  // Keeps just the callback's marks; "registered" and "ready" are written by the client's main
  // thread and may fall between them.
  for (const Mark& mark : marks)
    if (mark.what == "pns" || mark.what == "message") order.push_back(mark.text);
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order[0], pns) << "the PNS id comes first";
  // The index equals the number in the message because order[0] is the PNS id and message 0, the
  // oldest, is gone. The 100 newest were kept, in their order.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(order[i], json({{"n", i}}).dump());
  EXPECT_TRUE(Received("other", "message").empty());
  for (auto [name, child] : {std::pair{"refusing", refusing}, {"other", other}, {"next", next}})
    EXPECT_EQ(StopSessions(name, child), 0) << name;
  StopPush(pid);
}

TEST_F(RavellePollTest, OnlyVerifiedTokensAreDeliveredAndEveryOneIsAcknowledged) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  std::string pns = PnsOf("a");
  // `alg` selects the kind of token the simulator makes, and `line` is the log line expected when
  // it is refused.
  struct Case {
    const char* alg;
    bool delivered;
    const char* line;
  } cases[] = {
      {"bad-signature", false, "PublicKey::Verify: Signature is not verified"},
      {"HS256", false, "JwtReader::GetPayload: Verifier for <HS256> is not set"},
      {"malformed", false, "JwtReader::SplitToken: Json web token must have 3 parts"},
      {"none", true, nullptr},
      {"RS256", true, nullptr},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    // Taken before the message is queued, so that a line already in the log can't satisfy the
    // check below.
    size_t before = c.line != nullptr ? LogCount(c.line) : 0;
    QueueMessage(pns, json{{"alg", c.alg}}, c.alg);
    // Refused tokens are acknowledged too; otherwise the simulator would keep offering them with
    // later polls.
    ASSERT_TRUE(WaitAcknowledged(pns)) << Logs();
    if (c.delivered) {
      // The marks file is cumulative, so the wait is for the running total. After the last case
      // this is 2, for "none" and "RS256".
      ++delivered;
      ASSERT_TRUE(WaitReceived("a", "message", delivered)) << Logs();
      EXPECT_EQ(Received("a", "message").back(), json({{"alg", c.alg}}).dump());
    } else {
      EXPECT_GT(LogCount(c.line), before) << Logs();
      EXPECT_GT(LogCount("ServerPoll::ProcessMessage: Couldn't validate payload"), 0u);
    }
  }
  EXPECT_EQ(Received("a", "message").size(), delivered);
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, UnsecuredTokensNeedAPinnedServer) {
  // The steps of Prepare are spelled out because it has no way to leave the pin off. The
  // certificate is still a trusted root, so the connection itself works.
  StartBackend({}, /*pin=*/false);
  WriteSettings();
  WriteKeyFile(keys_.publicPem);
  RegisterRavelle();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  std::string pns = PnsOf("a");
  QueueMessage(pns, json{{"alg", "none"}}, "none");
  // The unsecured token is taken off the queue but not delivered; the log line shows that no
  // verifier for "none" was registered without the pin.
  ASSERT_TRUE(WaitAcknowledged(pns)) << Logs();
  EXPECT_TRUE(LogContains(u"PushPlugin", "JwtReader::GetPayload: Verifier for <none> is not set"));
  QueueMessage(pns, json{{"alg", "RS256"}});
  ASSERT_TRUE(WaitReceived("a", "message", 1)) << Logs();
  // The RS256 message is the one text received, which also shows that the earlier unsecured one
  // was not passed on.
  EXPECT_EQ(Received("a", "message"), std::vector<std::string>{R"({"alg":"RS256"})"});
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, ThePollCarriesTheTimeOutAndTheTokensAsTheyAre) {
  Prepare();
  pid_t pid = StartPush();
  // Waits with no client started, so that a poll without subscriptions would have the chance to
  // show up ahead of the registration.
  ASSERT_TRUE(WaitForLog(u"PushPlugin", "PushPlugin::PluginMain: Running"));
  pid_t a = StartSessions("a", 1, kUserA);
  PnsOf("a");
  ASSERT_TRUE(WaitFor([&] { return !Requests("push.poll").empty(); }, 30000)) << Logs();
  // Without a subscription nothing was asked: the registration came first.
  EXPECT_EQ(backend_->Requests().front().value("endpoint", ""), "push.register");
  json poll = Requests("push.poll").front();
  EXPECT_EQ(poll["query"]["timeout"], "300");
  json tokens = PushState()["tokens"];
  // With a single token the list has no separator, so the query value can be compared with the
  // token itself.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(poll["query"]["poll_tokens"], tokens.begin().key());
  EXPECT_EQ(poll["method"], "GET");
  EXPECT_EQ(poll["headers"].value("content-type", ""), "application/json; charset=UTF-8");
  // The value differs between requests, so the test asks just for a header that isn't empty.
  EXPECT_FALSE(poll["headers"].value("x-transaction", "").empty());
  EXPECT_EQ(poll["headers"].count("authorization"), 0u);
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, ElevenSubscriptionsArePolledInTwoRequests) {
  Prepare();
  // Polls answered quickly, so that they are logged.
  ASSERT_EQ(backend_->Control("PUT", "/_sim/push/hold-ms", "100").status, 204);
  pid_t pid = StartPush();
  RawClient client;
  for (int i = 0; i < 11; ++i)
    ASSERT_EQ(client.Send(1, u"S-1-5-21-7-7-7-" + NorvString::Utf8ToWide(std::to_string(1000 + i))),
              0);
  ASSERT_TRUE(WaitFor([&] { return PushState()["tokens"].size() == 11; }, 30000)) << Logs();
  // Polls of the cycles before the tenth registration hold fewer tokens; once a poll of ten has
  // gone, every cycle holds the first ten and then all eleven. In the order the polls arrived
  // (the log is in the order they were answered).
  std::multiset<size_t> sizes;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::pair<std::string, size_t>> polls;
        for (const json& poll : Requests("push.poll")) {
          std::string list = poll["query"]["poll_tokens"];
          // The tokens are separated by commas, so two commas mean three tokens.
          polls.emplace_back(poll.value("time", ""),
                             static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1);
        }
        // Sorts by the time text; the stable sort leaves polls with equal times in the order in
        // which the simulator listed them.
        std::stable_sort(polls.begin(), polls.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The condition runs repeatedly, and each try counts from the full request list again, so
        // the last try's sizes must go.
        sizes.clear();
        bool tenSeen = false;
        for (const auto& [time, size] : polls) {
          // Arrivals of 1, 4, 10, 1, 10, 1 tokens leave 10, 1, 10, 1. Waiting for two of each
          // shows that the split holds beyond a single cycle.
          tenSeen = tenSeen || size == 10;
          if (tenSeen) sizes.insert(size);
        }
        return sizes.count(10) >= 2 && sizes.count(1) >= 2;
      },
      60000))
      << Logs();
  EXPECT_EQ(sizes.count(10) + sizes.count(1), sizes.size()) << "no other group sizes";
  StopPush(pid);
}

TEST_F(RavellePollTest, GatewayTimeOutsLowerThePollTimeOutToAHundredSeconds) {
  Prepare();
  // Seven failures are what it takes to reach the lower limit: six steps of 30 lead from 300 to
  // 120, and the seventh would give 90 but stops at 100. The eighth poll is the first to carry
  // that value.
  backend_->Fault("push.poll times=7 status=504");
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  PnsOf("a");
  ASSERT_TRUE(WaitFor([&] { return Requests("push.poll").size() >= 8; }, 60000)) << Logs();
  std::vector<std::string> timeouts;
  for (const json& poll : Requests("push.poll")) timeouts.push_back(poll["query"]["timeout"]);
  // Further polls may have arrived since the wait ended, so the list is cut to the eight under
  // test.
  timeouts.resize(8);
  EXPECT_EQ(timeouts,
            (std::vector<std::string>{"300", "270", "240", "210", "180", "150", "120", "100"}));
  EXPECT_TRUE(LogContains(u"PushPlugin", "GW timeout: adjusted poll timeout is 100s"));
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, AReceiveTimeOutPollsAgainWithoutAFailure) {
  StartBackend();
  WriteSettings();
  WriteKeyFile(keys_.publicPem);
  // Shortens the poll time-out to 1, which the query shows below, so that the receive time-out
  // comes up well before the 30 s delay of the first answer.
  RegisterRavelle({{u"PollTimeoutForTesting", 1}});
  backend_->Fault("push.poll times=1 delay=30000");
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  PnsOf("a");
  ASSERT_TRUE(
      WaitForLog(u"PushPlugin", "ServerPoll::HandlePollErrorResponse: Timeout - ignore", 60000))
      << Logs();
  ASSERT_TRUE(WaitFor([&] { return Requests("push.poll").size() >= 2; }, 30000));
  EXPECT_EQ(Requests("push.poll").front()["query"]["timeout"], "1");
  // Asking again must not go through the back-off, which would mean that the time-out had been
  // treated as a failure.
  EXPECT_FALSE(LogContains(u"PushPlugin", "PushClient::WaitForBackoff"));
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, AnInvalidTokenAnswerRegistersOnlyThatSubscriptionAgain) {
  Prepare();
  // Open polls are answered after 300 ms, so the plug-in asks again soon and learns of the deleted
  // token without waiting out a long poll.
  ASSERT_EQ(backend_->Control("PUT", "/_sim/push/hold-ms", "300").status, 204);
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  pid_t b = StartSessions("b", 1, kUserB);
  PnsOf("a");
  PnsOf("b");
  // A registration is recognised by the subscription key in its body, so the test computes the
  // same keys the plug-in sends.
  std::string keyA = KeyFor(DeviceId(), win32::identity::SidStringForUid(kUserA));
  std::string keyB = KeyFor(DeviceId(), win32::identity::SidStringForUid(kUserB));
  auto registrationsOf = [&](const std::string& key) {
    size_t count = 0;
    for (const json& request : Requests("push.register"))
      if (request["body"].get<std::string>().find(key) != std::string::npos) ++count;
    return count;
  };
  // Both tokens must exist before one is deleted; otherwise a first registration still under way
  // could be mistaken for the repeated one.
  ASSERT_TRUE(WaitFor([&] { return PushState()["tokens"].size() == 2; }, 30000));
  std::string tokenA;
  json state = PushState();
  // The poll tokens are the simulator's own, so the one of account a is found through the PNS id
  // its session received.
  for (const auto& [token, record] : state["tokens"].items())
    if (record["pns_id"] == Received("a", "pns").front()) tokenA = token;
  ASSERT_FALSE(tokenA.empty());
  ASSERT_EQ(backend_->Control("DELETE", "/_sim/push/tokens/" + tokenA).status, 204);
  // Two registrations: the first one and the one after the token was refused. Account b must stay
  // at one.
  ASSERT_TRUE(WaitFor([&] { return registrationsOf(keyA) == 2; }, 30000)) << Logs();
  EXPECT_TRUE(
      LogContains(u"PushPlugin", "ServerPoll::HandleInvalidTokens: Invalidate token: " + keyA));
  EXPECT_FALSE(LogContains(u"PushPlugin", tokenA)) << "poll tokens are never logged";
  EXPECT_EQ(registrationsOf(keyB), 1u);
  for (const json& request : Requests("push.poll")) {
    // A refusal has to name the deleted token alone, since this list decides which subscriptions
    // are registered again.
    if (request["status"] == 403) {
      EXPECT_EQ(json::parse(request["response"].get<std::string>())["tokens"], json({tokenA}));
    }
  }
  EXPECT_EQ(StopSessions("a", a), 0);
  EXPECT_EQ(StopSessions("b", b), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, AFailedAcknowledgementIsNotRepeated) {
  Prepare();
  // Fails the first acknowledgement alone; the second gets through, so the test can end with an
  // empty queue.
  backend_->Fault("push.ack times=1 status=500");
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  std::string pns = PnsOf("a");
  QueueMessage(pns, json{{"n", 1}}, "RS256", "once");
  ASSERT_TRUE(WaitReceived("a", "message", 1)) << Logs();
  ASSERT_TRUE(WaitForLog(u"PushPlugin", "ServerPoll::HandleAckResponse: Ack failed"));
  // The next poll brings the message again; the notifier knows its id, the new poll acknowledges.
  ASSERT_TRUE(WaitAcknowledged(pns)) << Logs();
  std::vector<json> acks = Requests("push.ack");
  // Two acknowledgements come from two polls that brought the same message, not from one being
  // sent again.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["status"], 500);
  EXPECT_EQ(acks[1]["status"], 204);
  EXPECT_GT(Requests("push.poll").size(), 1u);
  EXPECT_TRUE(LogContains(u"PushPlugin", "Msgid 'once' already delivered"));
  // The repeated message was dropped by its id, so the session saw it just once.
  EXPECT_EQ(Received("a", "message").size(), 1u);
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, AfterAKilledHostTheSessionsRegisterAgainAndGetTheMessage) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 1, kUserA);
  std::string pns = PnsOf("a");
  // Holds the acknowledgement back for two minutes, so that the message is delivered but still
  // queued at the simulator when the host dies.
  backend_->Fault("push.ack delay=120000");
  QueueMessage(pns, json{{"n", 1}}, "RS256", "kept");
  ASSERT_TRUE(WaitReceived("a", "message", 1)) << Logs();
  ASSERT_TRUE(WaitFor([&] { return backend_->InFlight() >= 1; }, 30000));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitGarrow(pid), 128 + SIGKILL);
  backend_->ClearFaults();
  // Taken after the host has ended, so that the wait below can be met only by a registration with
  // the new host.
  size_t registrations = Requests("push.register").size();
  pid = StartPush();
  ASSERT_TRUE(WaitFor([&] { return Requests("push.register").size() > registrations; }, 60000))
      << Logs();
  // The total of 2 is the same message twice: the new process doesn't know the last id of the
  // killed one, and the simulator still held the message. The client process was not restarted.
  ASSERT_TRUE(WaitReceived("a", "message", 2, -1, 60000)) << Logs();
  EXPECT_EQ(Received("a", "message").back(), R"({"n":1})");
  EXPECT_TRUE(WaitAcknowledged(pns));
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

TEST_F(RavellePollTest, SessionsReconnectWhenThePlugInReturns) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 2, kUserA);
  ASSERT_TRUE(WaitReceived("a", "pns", 2)) << Logs();
  // Taken before the stop; two more of these lines are expected afterwards, one for each session.
  size_t ends = LogCount("IPC MSG[5]->");
  EXPECT_EQ(RunGarrow({"-stop:Ravelle"}, 60000), 0) << Logs();
  EXPECT_EQ(LogCount("IPC MSG[5]->"), ends + 2);
  EXPECT_EQ(RunGarrow({"-start:Ravelle"}, 60000), 0) << Logs();
  ASSERT_TRUE(WaitForChannel(kPushChannel)) << Logs();
  // Skarn tries again every 14 seconds.
  ASSERT_TRUE(WaitReceived("a", "pns", 4, -1, 60000)) << Logs();
  // Uses the id received last, as given after the restart, rather than the one from before it.
  QueueMessage(Received("a", "pns").back(), json{{"after", "restart"}});
  ASSERT_TRUE(WaitReceived("a", "message", 2)) << Logs();
  EXPECT_EQ(StopSessions("a", a), 0);
  StopPush(pid);
}

}  // namespace
}  // namespace push_test

namespace push_test {
namespace {

// The settings store synchronising with the simulator (its late-bound base names it, and the
// push settings) registers with the push plug-in beside it; a refresh message brings its next
// synchronisation forward to now.
class RavelleStoreTest : public RavelleTest {};

TEST_F(RavelleStoreTest, ARefreshMessageMakesTheStoreSynchroniseAtOnce) {
  // WriteSettings isn't called: the store gets its settings from the simulator by synchronising,
  // the push settings among them. No client process is started either, as the store itself is the
  // subscriber.
  StartBackend({"--token", "machine-token", "--install", "--client-auth"});
  WriteKeyFile(keys_.publicPem);
  RegisterRavelle();
  pid_t pid = StartPush();
  // The store gives its PNS id to the back end's node record once it has one.
  ASSERT_TRUE(WaitFor(
      [&] {
        json record = backend_->Record("vessa");
        return record.is_object() && !record.value("pns_id", std::string()).empty();
      },
      120000))
      << Logs() << StoreLog();
  std::string pns = backend_->Record("vessa")["pns_id"];
  // The poll has to be open already, so that the message travels at once and the time measured is
  // that of the store's reaction.
  ASSERT_TRUE(WaitFor([&] { return backend_->InFlight() >= 1; }, 30000)) << "the long poll";
  // The count before the message is queued, so that the store's earlier synchronisations don't
  // satisfy the wait.
  size_t fetches = Requests("settings.get").size();
  QueueMessage(pns, json{{"data", {{"pns_message_type_id", "zendra.settings.refresh"}}}});
  // Instead of an hour from now (the poll interval): at once, or once the 30 s the store keeps
  // between two synchronisations have passed since the last one.
  EXPECT_TRUE(WaitFor([&] { return Requests("settings.get").size() > fetches; }, 90000))
      << Logs() << StoreLog();
  EXPECT_TRUE(LogContains(u"ZendraPlugin", "Settings::HandlePushNotification: Push: check now"));
  StopPush(pid);
}

}  // namespace
}  // namespace push_test
