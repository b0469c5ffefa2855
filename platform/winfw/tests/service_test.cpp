// The policy service over its socket: defaults, round trips, the change counter, who may change
// what, bad requests, and what survives a kill.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rule_model.h"
#include "server.h"
#include "winfw/fwpm.h"
#include "winfw_fixture.h"
#include "wire.h"

namespace {

using nlohmann::json;
using winfw_test::WinfwTest;

class ServiceTest : public WinfwTest {};

using winfw_test::Hr;

// The requests a client encodes decode to what it meant, whatever the texts hold: quotes,
// backslashes, control characters, other scripts; bytes that are not UTF-8 become U+FFFD.
TEST(WireTest, EncodedRequestsDecodeToTheSameRequest) {
  static constexpr char kLines[] = "Lines\n\ttab\x01\x1f end\0nul";
  const std::string controls(kLines, sizeof kLines - 1);
  const struct {
    std::string text;
    std::string decoded;
  } texts[] = {
      {"Plain rule", "Plain rule"},
      {"A \"quoted\" \\ rule", "A \"quoted\" \\ rule"},
      {controls, controls},
      {"R\xC3\xA8gle \xE2\x9C\x93", "R\xC3\xA8gle \xE2\x9C\x93"},
      {"Bad \xFF byte", "Bad \xEF\xBF\xBD byte"},
      {std::string(5000, 'x'), std::string(5000, 'x')},
  };
  for (const auto& text : texts) {
    winfw::wire::Request request;
    request.op = winfw::wire::Op::kRuleSetProperty;
    request.instance = "0123456789abcdef01234567";
    request.name = text.text;
    request.property = "Description";
    request.value = text.text;
    std::string error;
    auto decoded = winfw::wire::DecodeRequest(winfw::wire::EncodeRequest(request), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->op, request.op);
    EXPECT_EQ(decoded->instance, request.instance);
    EXPECT_EQ(decoded->name, text.decoded);
    EXPECT_EQ(decoded->property, "Description");
    EXPECT_EQ(decoded->value, json(text.decoded));
  }
  winfw::wire::Request policy;
  policy.op = winfw::wire::Op::kPolicySet;
  policy.profile = 4;
  policy.name = "FirewallEnabled";
  policy.value = false;
  std::string error;
  auto decoded = winfw::wire::DecodeRequest(winfw::wire::EncodeRequest(policy), &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->profile, 4);
  EXPECT_EQ(decoded->value, json(false));
  EXPECT_TRUE(decoded->instance.empty());
}

// A frame goes out whole, however much of it each send takes: empty, small, and more than the
// socket holds at once.
TEST(WireTest, FramesArriveWhole) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{3} << 20}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    std::string got;
    winfw::wire::ReadResult result = winfw::wire::ReadResult::kError;
    std::thread reader(
        [&] { result = winfw::wire::ReadFrame(pair[1], winfw::wire::kMaxAnswerBytes, &got); });
    EXPECT_TRUE(winfw::wire::WriteFrame(pair[0], body)) << size;
    reader.join();
    EXPECT_EQ(result, winfw::wire::ReadResult::kFrame) << size;
    EXPECT_EQ(got, body) << size;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST_F(ServiceTest, FirstStartHasTheDefaultsOfEveryProfile) {
  json shown = Ask({{"op", "policy.show"}});
  ASSERT_EQ(Hr(shown), 0);
  for (const char* profile : {"1", "2", "4"}) {
    const json& values = shown["value"][profile];
    EXPECT_EQ(values["FirewallEnabled"], true);
    EXPECT_EQ(values["BlockAllInboundTraffic"], false);
    EXPECT_EQ(values["DefaultInboundAction"], 0);
    EXPECT_EQ(values["DefaultOutboundAction"], 1);
    EXPECT_EQ(values["NotificationsDisabled"], false);
    EXPECT_EQ(values["UnicastResponsesToMulticastBroadcastDisabled"], false);
  }
}

TEST_F(ServiceTest, PolicyValuesRoundTripAndOnlyChangesMoveTheCounter) {
  struct Case {
    long profile;
    const char* name;
    json value;
  };
  const Case cases[] = {
      {1, "FirewallEnabled", false},      {2, "BlockAllInboundTraffic", true},
      {4, "DefaultInboundAction", 1},     {1, "DefaultOutboundAction", 0},
      {2, "NotificationsDisabled", true}, {4, "UnicastResponsesToMulticastBroadcastDisabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned long before = SettledCounter();
    json set =
        Ask({{"op", "policy.set"}, {"profile", c.profile}, {"name", c.name}, {"value", c.value}});
    ASSERT_EQ(Hr(set), 0);
    EXPECT_EQ(set["changed"], true);
    EXPECT_EQ(SettledCounter(), before + 1);
    json got = Ask({{"op", "policy.get"}, {"profile", c.profile}, {"name", c.name}});
    EXPECT_EQ(got["value"], c.value);
    // The same value again changes nothing.
    json again =
        Ask({{"op", "policy.set"}, {"profile", c.profile}, {"name", c.name}, {"value", c.value}});
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(SettledCounter(), before + 1);
  }
  // After a restart of the service the values are still there.
  StopService();
  StartService();
  for (const auto& c : cases) {
    json got = Ask({{"op", "policy.get"}, {"profile", c.profile}, {"name", c.name}});
    EXPECT_EQ(got["value"], c.value) << c.name;
  }
}

TEST_F(ServiceTest, PolicyWritesOutOfRangeAreRefused) {
  const json cases[] = {
      {{"op", "policy.set"}, {"profile", 3}, {"name", "FirewallEnabled"}, {"value", true}},
      {{"op", "policy.set"}, {"profile", 0x7FFFFFFF}, {"name", "FirewallEnabled"}, {"value", true}},
      {{"op", "policy.set"}, {"profile", 1}, {"name", "DefaultInboundAction"}, {"value", 2}},
      {{"op", "policy.set"}, {"profile", 1}, {"name", "FirewallEnabled"}, {"value", 1}},
      {{"op", "policy.set"}, {"profile", 1}, {"name", "NoSuchValue"}, {"value", true}},
  };
  for (const auto& request : cases)
    EXPECT_EQ(Hr(Ask(request)), static_cast<long>(E_INVALIDARG)) << request.dump();
}

TEST_F(ServiceTest, RulesAreKeptInTheirOrderWithUnknownNamesAnswered) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Hr(Ask({{"op", "rule.add"},
                      {"rule", {{"Name", "Rule " + std::to_string(i)}, {"Enabled", true}}}})),
              0);
  json list = Ask({{"op", "rules.list"}});
  ASSERT_EQ(list["value"].size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list["value"][i]["Name"], "Rule " + std::to_string(i));
  EXPECT_EQ(Hr(Ask({{"op", "rule.get"}, {"name", "Nope"}})), static_cast<long>(winfw::kNotFound));
  EXPECT_EQ(Hr(Ask({{"op", "rule.remove"}, {"name", "Nope"}})),
            static_cast<long>(winfw::kNotFound));
  EXPECT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "Rule 1"}}}})),
            static_cast<long>(winfw::kAlreadyExists));
  // A renamed rule keeps its place.
  ASSERT_EQ(Hr(Ask({{"op", "rule.setprop"},
                    {"name", "Rule 1"},
                    {"property", "Name"},
                    {"value", "Renamed"}})),
            0);
  list = Ask({{"op", "rules.list"}});
  EXPECT_EQ(list["value"][1]["Name"], "Renamed");
  EXPECT_EQ(Hr(Ask({{"op", "rule.remove"}, {"name", "Renamed"}})), 0);
  EXPECT_EQ(Ask({{"op", "rules.count"}})["value"], 4);
}

// A non-administrator, over its own connection: reads work, every change is refused.
TOLM_TEST_CHILD(WinfwOrdinaryAccount) {
  auto ask = [](const json& request) { return Hr(winfw_test::WinfwTest::Ask(request)); };
  if (ask({{"op", "policy.show"}}) != 0) return 2;
  if (ask({{"op", "rules.list"}}) != 0) return 3;
  const json changes[] = {
      {{"op", "policy.set"}, {"profile", 1}, {"name", "FirewallEnabled"}, {"value", false}},
      {{"op", "rule.add"}, {"rule", {{"Name", "Intruder rule"}}}},
      {{"op", "rule.setprop"}, {"name", "Kept rule"}, {"property", "Enabled"}, {"value", false}},
      {{"op", "rule.remove"}, {"name", "Kept rule"}},
      // A pass would hold every writer's next load and the counter.
      {{"op", "rule.remove"}, {"name", "Kept rule"}, {"pass", true}},
      {{"op", "pass.end"}},
  };
  int code = 10;
  for (const auto& change : changes) {
    if (ask(change) != static_cast<long>(E_ACCESSDENIED)) return code;
    ++code;
  }
  return 0;
}

TEST_F(ServiceTest, ANonAdministratorReadsButCannotChange) {
  ASSERT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "Kept rule"}, {"Enabled", true}}}})), 0);
  unsigned long before = SettledCounter();
  pid_t child = win32::testing::SpawnChild(
      "WinfwOrdinaryAccount", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  EXPECT_EQ(Ask({{"op", "policy.get"}, {"profile", 1}, {"name", "FirewallEnabled"}})["value"],
            true);
  EXPECT_EQ(Ask({{"op", "rule.get"}, {"name", "Kept rule"}})["value"]["Enabled"], true);
  EXPECT_EQ(Ask({{"op", "rules.count"}})["value"], 1);
  EXPECT_EQ(SettledCounter(), before);
}

// Sends raw bytes on a new connection; the answer, and whether the service then closed it.
struct RawReply {
  json answer;
  bool closed = false;
};

RawReply SendRaw(const std::string& bytes) {
  std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  RawReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string body;
  if (winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &body) ==
      winfw::wire::ReadResult::kFrame)
    reply.answer = json::parse(body, nullptr, false);
  char byte = 0;
  reply.closed = ::read(fd, &byte, 1) == 0;
  ::close(fd);
  return reply;
}

std::string Frame(const std::string& body) {
  std::string frame(4, '\0');
  uint32_t length = static_cast<uint32_t>(body.size());
  std::memcpy(frame.data(), &length, 4);
  return frame + body;
}

// A writer's pass is one burst of changes: the change counter goes up once for all of them, at
// the pass's end (a pass still open kPassPublishAtMost after its first change is published then).
TEST_F(ServiceTest, AWritersPassMovesTheCounterOnceAtItsEnd) {
  const unsigned long before = SettledCounter();
  winfw_test::Channel writer;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(
        writer.Ask({{"op", "rule.add"},
                    {"pass", true},
                    {"rule", {{"Name", "Pass rule " + std::to_string(i)}, {"Enabled", true}}}}),
        0);
  ASSERT_EQ(writer.Ask({{"op", "pass.end"}}), 0);
  const bool endedInTime =
      std::chrono::steady_clock::now() - started < winfw::service::Server::kPassPublishAtMost;
  const unsigned long after = SettledCounter();
  if (endedInTime)
    EXPECT_EQ(after, before + 1);
  else
    EXPECT_GE(after, before + 1);  // a machine too busy to end the pass in time publishes it early
  EXPECT_EQ(Ask({{"op", "rules.count"}})["value"], 20);
}

// What a follower of the engine's filters has been told, as its callbacks arrive.
struct FilterChanges {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FWPM_FILTER_CHANGE0> seen;

  static void Callback(void* context, const FWPM_FILTER_CHANGE0* change) {
    auto* changes = static_cast<FilterChanges*>(context);
    std::lock_guard lock(changes->mutex);
    changes->seen.push_back(*change);
    changes->changed.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= count; });
  }
};

// A follower of the filters hears of a writer's pass as one update: at its end, or with a pass
// held open, at most EventHub::kHoldAtMost after the change that made the filters stale; each
// filter of the pass's rules once, none lost.
TEST_F(ServiceTest, AFilterFollowerHearsOfAWritersPassAtItsEndWithEveryFilter) {
  HANDLE engine = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &engine),
            ERROR_SUCCESS);
  FilterChanges changes;
  FWPM_FILTER_SUBSCRIPTION0 subscription{};
  subscription.flags =
      FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpmFilterSubscribeChanges0(engine, &subscription, &FilterChanges::Callback, &changes,
                                        &handle),
            ERROR_SUCCESS);
  // Every rule is a filter in each of the three profiles.
  constexpr int kRules = 20;
  constexpr size_t kFilters = 3 * kRules;
  winfw_test::Channel writer;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRules; ++i)
    ASSERT_EQ(
        writer.Ask({{"op", "rule.add"},
                    {"pass", true},
                    {"rule", {{"Name", "Followed " + std::to_string(i)}, {"Enabled", true}}}}),
        0);
  const size_t duringPass = changes.Count();
  const bool endedInTime =
      std::chrono::steady_clock::now() - started < winfw::service::EventHub::kHoldAtMost;
  ASSERT_EQ(writer.Ask({{"op", "pass.end"}}), 0);
  if (endedInTime) {
    EXPECT_EQ(duringPass, 0u);
  }
  ASSERT_TRUE(changes.WaitFor(kFilters));
  {
    std::lock_guard lock(changes.mutex);
    std::set<UINT64> ids;
    for (const auto& change : changes.seen) {
      EXPECT_EQ(change.changeType, FWPM_CHANGE_ADD);
      ids.insert(change.filterId);
    }
    EXPECT_EQ(ids.size(), kFilters);
  }

  // A pass held open: its removals reach the follower all the same.
  for (int i = 0; i < kRules; ++i)
    ASSERT_EQ(
        writer.Ask(
            {{"op", "rule.remove"}, {"pass", true}, {"name", "Followed " + std::to_string(i)}}),
        0);
  ASSERT_TRUE(changes.WaitFor(2 * kFilters));
  EXPECT_EQ(Ask({{"op", "state"}})["value"]["filterPasses"], 1);
  {
    std::lock_guard lock(changes.mutex);
    ASSERT_EQ(changes.seen.size(), 2 * kFilters);
    for (size_t i = kFilters; i < changes.seen.size(); ++i)
      EXPECT_EQ(changes.seen[i].changeType, FWPM_CHANGE_DELETE);
  }
  writer.Close();
  EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, handle), ERROR_SUCCESS);
  EXPECT_EQ(FwpmEngineClose0(engine), ERROR_SUCCESS);
}

TEST_F(ServiceTest, ARequestThatStopsMidwayLosesItsConnectionAndAnIdleOneStays) {
  auto connect = [] {
    std::string path = winfw::wire::SocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const std::string hello = Frame(R"({"op":"hello"})");
  for (size_t cut : {size_t{2}, hello.size() - 3}) {
    SCOPED_TRACE(cut);
    int idle = connect();
    int partial = connect();
    ASSERT_EQ(::send(partial, hello.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    // The service ends the partial one by itself: the read sees the end (0), not the minute of
    // this side's own bound (-1).
    timeval bound{60, 0};
    ::setsockopt(partial, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    EXPECT_EQ(::read(partial, &byte, 1), 0);
    ::close(partial);
    // The connection that sent nothing all this while is still served.
    ASSERT_EQ(::send(idle, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    std::string body;
    ASSERT_EQ(winfw::wire::ReadFrame(idle, winfw::wire::kMaxAnswerBytes, &body),
              winfw::wire::ReadResult::kFrame);
    EXPECT_EQ(Hr(json::parse(body, nullptr, false)), 0) << body;
    ::close(idle);
  }
}

TEST_F(ServiceTest, AMalformedRequestIsAnsweredThenItsConnectionCloses) {
  unsigned long before = SettledCounter();
  const std::string cases[] = {
      Frame("not json"),
      Frame("[1,2,3]"),
      Frame(R"({"op":"rule.add"})"),
      Frame(R"({"op":"rule.add","rule":"text"})"),
      Frame(R"({"op":"policy.set","profile":"1","name":"FirewallEnabled","value":false})"),
      Frame(R"({"op":"drop tables"})"),
      Frame(std::string(100, '[') + std::string(100, ']')),
      std::string("\xff\xff\xff\x7f", 4),  // an announced length beyond the bound
  };
  for (const auto& bytes : cases) {
    RawReply reply = SendRaw(bytes);
    EXPECT_EQ(Hr(reply.answer), static_cast<long>(E_INVALIDARG)) << bytes.substr(0, 40);
    EXPECT_TRUE(reply.answer.contains("error"));
    EXPECT_TRUE(reply.closed);
  }
  EXPECT_EQ(Ask({{"op", "rules.count"}})["value"], 0);
  EXPECT_EQ(SettledCounter(), before);
  EXPECT_EQ(Hr(Ask({{"op", "hello"}})), 0);
}

// A change that keeps a rule's name and one that renames it are stored the same way for a reader
// after a kill: the rule under its newest name, with every property as last answered.
TEST_F(ServiceTest, PropertyChangesAndRenamesOutliveAKill) {
  ASSERT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "Kept name"}}}})), 0);
  ASSERT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "Old name"}}}})), 0);
  const struct {
    const char* rule;
    const char* property;
    json value;
  } changes[] = {
      {"Kept name", "Description", "First"},
      {"Kept name", "Description", "Second"},
      {"Kept name", "Protocol", 6},
      {"Kept name", "LocalPorts", "80,443"},
      {"Old name", "Description", "Before the rename"},
      {"Old name", "Name", "New name"},
      {"New name", "Description", "After the rename"},
  };
  for (const auto& change : changes)
    ASSERT_EQ(Hr(Ask({{"op", "rule.setprop"},
                      {"name", change.rule},
                      {"property", change.property},
                      {"value", change.value}})),
              0)
        << change.rule << " " << change.property;
  KillService();
  StartService();
  json list = Ask({{"op", "rules.list"}});
  ASSERT_EQ(list["value"].size(), 2u);
  EXPECT_EQ(list["value"][0]["Name"], "Kept name");
  EXPECT_EQ(list["value"][0]["Description"], "Second");
  EXPECT_EQ(list["value"][0]["Protocol"], 6);
  EXPECT_EQ(list["value"][0]["LocalPorts"], "80,443");
  EXPECT_EQ(list["value"][1]["Name"], "New name");
  EXPECT_EQ(list["value"][1]["Description"], "After the rename");
  EXPECT_EQ(Hr(Ask({{"op", "rule.get"}, {"name", "Old name"}})),
            static_cast<long>(winfw::kNotFound));
  // The old name is free again, the new one taken.
  EXPECT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "Old name"}}}})), 0);
  EXPECT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "New name"}}}})),
            static_cast<long>(winfw::kAlreadyExists));
}

TEST_F(ServiceTest, AKillDuringABurstKeepsEveryAcknowledgedChange) {
  std::atomic<int> acknowledged{0};
  std::atomic<bool> failed{false};
  std::set<int> committed;
  std::mutex committedMutex;
  std::thread writer([&] {
    for (int i = 0; i < 100000 && !failed; ++i) {
      json answer =
          Ask({{"op", "rule.add"}, {"rule", {{"Name", "Burst rule " + std::to_string(i)}}}});
      if (Hr(answer) != 0) {
        failed = true;
        break;
      }
      std::lock_guard<std::mutex> lock(committedMutex);
      committed.insert(i);
      ++acknowledged;
    }
  });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return acknowledged >= 200; }));
  KillService();
  writer.join();
  EXPECT_TRUE(failed);
  StartService();
  json list = Ask({{"op", "rules.list"}});
  std::set<std::string> names;
  for (const auto& rule : list["value"]) names.insert(rule["Name"].get<std::string>());
  for (int i : committed) EXPECT_EQ(names.count("Burst rule " + std::to_string(i)), 1u) << i;
  // A new change after the restart is taken as before.
  EXPECT_EQ(Hr(Ask({{"op", "rule.add"}, {"rule", {{"Name", "After the kill"}}}})), 0);
}

// The policy's write-ahead log is moved into the file away from the requests, yet stays bounded
// however long a burst of changes lasts, and what it held survives a kill.
TEST_F(ServiceTest, ALongBurstKeepsThePolicysLogBoundedAndEveryChange) {
  constexpr int kRules = 1500;
  const std::string description(3000, 'd');  // each rule's row spans pages of its own
  for (int i = 0; i < kRules; ++i)
    ASSERT_EQ(
        Hr(Ask({{"op", "rule.add"},
                {"rule",
                 {{"Name", "Long burst " + std::to_string(i)}, {"Description", description}}}})),
        0)
        << i;
  // Without a checkpoint the log would hold every page written, more than twice this bound: the
  // most pages it keeps before the committing connection checkpoints it, and one commit's more.
  std::error_code error;
  const auto wal = std::filesystem::file_size(winfw::wire::PolicyPath().string() + "-wal", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_LE(wal, (4000u + 16u) * (4096u + 24u) + 32u);
  KillService();
  StartService();
  json count = Ask({{"op", "rules.count"}});
  EXPECT_EQ(count["value"], kRules);
  json last = Ask({{"op", "rule.get"}, {"name", "Long burst " + std::to_string(kRules - 1)}});
  ASSERT_EQ(Hr(last), 0);
  EXPECT_EQ(last["value"]["Description"], description);
}

namespace removals {

std::string Name(int i) { return "Removed rule " + std::to_string(i); }

// The names the service lists.
std::set<std::string> Listed() {
  const json answer = ServiceTest::Ask({{"op", "rules.list"}});
  std::set<std::string> names;
  if (answer.is_object() && answer.contains("value"))
    for (const auto& rule : answer["value"]) names.insert(rule["Name"].get<std::string>());
  return names;
}

}  // namespace removals

// A rule's removal is recorded apart from the database and deleted from it later in batches:
// every answered removal outlives a kill (also one in the middle of a stream of changes), a
// stop and the start after it, and its name is free at once for a new rule or a rename.
TEST_F(ServiceTest, AnsweredRemovalsOutliveAKillAndAStopAndFreeTheirNames) {
  using removals::Name;
  constexpr int kRules = 450;
  winfw_test::Channel channel;
  for (int i = 0; i < kRules; ++i)
    ASSERT_EQ(channel.Ask({{"op", "rule.add"}, {"rule", {{"Name", Name(i)}}}}), 0) << i;
  std::set<std::string> expected;
  for (int i = 0; i < kRules; ++i) expected.insert(Name(i));
  // More removals than one batch, so that some are in the database and some only recorded.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(channel.Ask({{"op", "rule.remove"}, {"name", Name(i)}}), 0) << i;
    expected.erase(Name(i));
  }
  EXPECT_EQ(channel.Ask({{"op", "rule.remove"}, {"name", Name(0)}}),
            static_cast<long>(winfw::kNotFound));
  // A removed rule's name is taken again by a new rule and by a rename (removals of the last
  // batch, still only recorded).
  ASSERT_EQ(channel.Ask({{"op", "rule.add"}, {"rule", {{"Name", Name(290)}}}}), 0);
  ASSERT_EQ(channel.Ask({{"op", "rule.setprop"},
                         {"name", Name(400)},
                         {"property", "Name"},
                         {"value", Name(291)}}),
            0);
  expected.insert(Name(290));
  expected.erase(Name(400));
  expected.insert(Name(291));
  for (int i = 300; i < 310; ++i) {
    ASSERT_EQ(channel.Ask({{"op", "rule.remove"}, {"name", Name(i)}}), 0) << i;
    expected.erase(Name(i));
  }
  channel.Close();
  KillService();
  StartService();
  EXPECT_EQ(removals::Listed(), expected);

  // A kill in the middle of a stream of changes, rounds of 300 rules added and then removed: each
  // change answered holds after the restart, whatever its round's removals had reached.
  std::mutex mutex;
  std::map<std::string, bool> present;  // each churned rule's last answered state
  std::string asked;                    // the change on its way, which may or may not be done
  std::atomic<int> changes{0};
  std::atomic<bool> failed{false};
  std::thread churn([&] {
    winfw_test::Channel stream;
    for (int round = 0; round < 1000 && !failed; ++round)
      for (const char* op : {"rule.add", "rule.remove"})
        for (int i = 0; i < 300 && !failed; ++i) {
          const std::string name =
              "Churned rule " + std::to_string(round) + "-" + std::to_string(i);
          {
            std::lock_guard<std::mutex> lock(mutex);
            asked = name;
          }
          const bool add = std::strcmp(op, "rule.add") == 0;
          const long hr = add ? stream.Ask({{"op", op}, {"rule", {{"Name", name}}}})
                              : stream.Ask({{"op", op}, {"name", name}});
          if (hr != 0) {
            failed = true;
            break;
          }
          std::lock_guard<std::mutex> lock(mutex);
          present[name] = add;
          ++changes;
        }
  });
  // Past two rounds and into a third one's removals.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return changes >= 1500; }));
  KillService();
  churn.join();
  ASSERT_TRUE(failed);
  StartService();
  const std::set<std::string> listed = removals::Listed();
  for (const auto& [name, there] : present) {
    if (name == asked) continue;
    EXPECT_EQ(listed.count(name), there ? 1u : 0u) << name;
  }
  for (const auto& name : expected) EXPECT_EQ(listed.count(name), 1u) << name;

  // Removals still only recorded at a stop are in the database after it, and the record of them
  // is empty; bytes at its end that hold no removal (a write a power loss cut short) are ignored.
  std::set<std::string> now = listed;
  for (int i = 310; i < 330; ++i) {
    ASSERT_EQ(Hr(Ask({{"op", "rule.remove"}, {"name", Name(i)}})), 0) << i;
    now.erase(Name(i));
  }
  StopService();
  const std::string record = winfw::wire::PolicyPath().string() + "-removed";
  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(record, error), 0u) << error.message();
  {
    std::FILE* file = std::fopen(record.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite("partial", 1, 7, file);
    std::fclose(file);
  }
  StartService();
  EXPECT_EQ(removals::Listed(), now);
  EXPECT_EQ(std::filesystem::file_size(record, error), 0u) << error.message();
}

}  // namespace
