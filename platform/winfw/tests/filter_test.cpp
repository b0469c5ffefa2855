// The packet filter over a test network of the test's own (root only): the service runs in
// namespace A under the service manager, and real TCP connections between A and B pass or are
// dropped as the policy says: Windows' defaults, block and allow rules, the default actions,
// BlockAllInboundTraffic, a profile switched off for the interface's network category (and a
// change of category), rules that name a program; a burst of writes loaded at once; the table
// kept while the service is stopped or killed and rebuilt equal; the table removed by uninstall;
// no table anywhere while EnforceNamespace is missing or names another namespace; and nftables
// commands on several threads at once, as the service's loader and its clients make them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enforcer.h"
#include "faults.h"
#include "nft.h"
#include "test_network.h"
#include "win32/machine.h"
#include "winfw_fixture.h"

namespace {

using nlohmann::json;
using win32::testing::TestNetwork;
using winfw_test::Channel;
using winfw_test::Hr;
using winfw_test::WinfwTest;

constexpr int kPortOne = 7001;
constexpr int kPortTwo = 7002;
// A connection the filter drops gets no answer at all; one it lets through is answered within
// microseconds on these links. A connection still unanswered after this long was dropped.
constexpr int kDroppedAfterMs = 1500;
constexpr int kAnsweredWithinMs = 20000;

enum class Connection { kEstablished, kDropped, kRefused, kFailed };

const char* Describe(Connection c) {
  switch (c) {
    case Connection::kEstablished:
      return "established";
    case Connection::kDropped:
      return "dropped";
    case Connection::kRefused:
      return "refused";
    case Connection::kFailed:
      return "failed";
  }
  return "failed";
}

// A listening TCP socket on every address of namespace `ns`; the kernel completes handshakes
// into its backlog without an accept.
class Listener {
 public:
  Listener(const std::string& ns, int port) {
    std::string error;
    winfw::nft::RunInNamespace(
        ns,
        [&] {
          fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int on = 1;
          ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<uint16_t>(port));
          if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
              ::listen(fd_, 512) != 0) {
            ::close(fd_);
            fd_ = -1;
          }
        },
        &error);
    EXPECT_GE(fd_, 0) << "cannot listen on port " << port << " in " << ns << " " << error;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A TCP connection from namespace `ns` to address:port, waited for up to `timeoutMs`.
Connection Connect(const std::string& ns, const std::string& to, int port, int timeoutMs) {
  Connection result = Connection::kFailed;
  std::string error;
  winfw::nft::RunInNamespace(
      ns,
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to.c_str(), &address.sin_addr);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc == 0) {
          result = Connection::kEstablished;
        } else if (errno == EINPROGRESS) {
          pollfd wait{fd, POLLOUT, 0};
          int ready = ::poll(&wait, 1, timeoutMs);
          if (ready == 0) {
            result = Connection::kDropped;
          } else if (ready > 0) {
            int soError = 0;
            socklen_t length = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
            result = soError == 0              ? Connection::kEstablished
                     : soError == ECONNREFUSED ? Connection::kRefused
                                               : Connection::kFailed;
          }
        }
        ::close(fd);
      },
      &error);
  return result;
}

// Whether a connection is let through: established, or dropped when it is not. Passing
// connections are waited for long, dropped ones until kDroppedAfterMs.
Connection Try(const std::string& ns, const std::string& to, int port, bool expectPass) {
  return Connect(ns, to, port, expectPass ? kAnsweredWithinMs : kDroppedAfterMs);
}

bool TableIn(const std::string& ns) {
  bool exists = false;
  std::string error;
  EXPECT_TRUE(winfw::nft::RunInNamespace(
      ns, [&] { exists = winfw::nft::TableExists(); }, &error))
      << error;
  return exists;
}

bool TableInOwnNamespace() { return winfw::nft::TableExists(); }

// The table's text as nftables lists it, without handles and counters.
std::string TableText(const std::string& ns) {
  json listing;
  std::string error;
  winfw::nft::RunInNamespace(
      ns, [&] { winfw::nft::ListTable(&listing, &error); }, &error);
  json rules = json::array();
  for (auto& item : listing["nftables"]) {
    if (item.contains("rule")) {
      item["rule"].erase("handle");
      for (auto& expression : item["rule"]["expr"])
        if (expression.contains("counter")) expression["counter"] = nullptr;
      rules.push_back(item["rule"]);
    } else if (item.contains("chain")) {
      item["chain"].erase("handle");
      rules.push_back(item["chain"]);
    }
  }
  return rules.dump();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The service in namespace A of a test network, installed with EnforceNamespace naming the
// namespace the test chooses (A unless told otherwise).
class FilterTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::string unavailable = TestNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    network_ = std::make_unique<TestNetwork>(win32::machine::Root() / "netfiles");
    ASSERT_TRUE(network_->ready()) << network_->error();
    a_ = network_->namespaceA();
    b_ = network_->namespaceB();
  }

  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    network_.reset();
    MachineTest::TearDown();
  }

  // Installs the firewall (with --namespace `enforce` unless empty) and starts the service
  // manager in A, which starts the service there.
  void StartInA(const std::string& enforce) {
    std::vector<std::string> args = {"install"};
    if (!enforce.empty()) args.insert(args.end(), {"--namespace", enforce});
    auto run = Winfw(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    manager_ = win32::testing::SpawnChild("WinfwServiceManager", {}, network_->InNamespace(a_));
    ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
  }

  static win32::testing::ProgramRun Winfw(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
  }

  // The filter's state once every committed change is loaded.
  static json Settled() {
    json state;
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          json answer = WinfwTest::Ask({{"op", "enforcement"}});
          if (Hr(answer) != 0) return false;
          state = answer["value"];
          return !state.value("enforcing", false) ||
                 (state.value("loads", 0) > 0 && !state.value("pending", true));
        },
        60000));
    return state;
  }

  static void Change(const std::vector<std::string>& args) {
    auto run = Winfw(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Settled();
  }

  static json RuleState(const json& state, const std::string& name) {
    for (const auto& rule : state["rules"])
      if (rule["name"] == name) return rule;
    return json();
  }

  void ExpectConnection(const std::string& from, const std::string& to, int port,
                        Connection expected) {
    Connection got = Try(from, to, port, expected == Connection::kEstablished);
    EXPECT_EQ(got, expected) << "from " << from << " to " << to << ":" << port << ": "
                             << Describe(got) << ", expected " << Describe(expected);
  }

  std::unique_ptr<TestNetwork> network_;
  std::string a_, b_;
  pid_t manager_ = -1;
};

TEST_F(FilterTest, WindowsDefaultsLetAOutAndKeepBOut) {
  StartInA(a_);
  Settled();
  EXPECT_TRUE(TableIn(a_));
  EXPECT_FALSE(TableInOwnNamespace());
  EXPECT_FALSE(TableIn(b_));
  Listener inB(b_, kPortOne);
  Listener inA(a_, kPortOne);
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kDropped);
  auto show = Winfw({"show"});
  EXPECT_NE(show.out.find("Enforcement: on in the network namespace " + a_), std::string::npos)
      << show.out;
}

TEST_F(FilterTest, ABlockRuleForBsAddressAndPortDropsOnlyThatPort) {
  StartInA(a_);
  Listener one(b_, kPortOne), two(b_, kPortTwo);
  Change({"rule", "add", "Block B one", "Direction=out", "Action=block", "Protocol=tcp",
          "RemoteAddresses=198.18.0.1", "RemotePorts=" + std::to_string(kPortOne)});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kDropped);
  ExpectConnection(a_, TestNetwork::kAddressB, kPortTwo, Connection::kEstablished);
  // The rule's nftables rules and their counters are kept: the dropped attempt counted.
  json rule = RuleState(Settled(), "Block B one");
  EXPECT_EQ(rule["outcome"], "loaded");
  EXPECT_FALSE(rule["handles"].empty());
  EXPECT_TRUE(win32::testing::WaitFor([] {
    json state = WinfwTest::Ask({{"op", "enforcement"}})["value"];
    return RuleState(state, "Block B one").value("packets", 0) > 0;
  }));
  // Another address is not the rule's.
  Change({"rule", "set", "Block B one", "RemoteAddresses=198.18.0.9"});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
}

TEST_F(FilterTest, OutboundDefaultBlockWithAnAllowRuleLetsOnlyThatPortOut) {
  StartInA(a_);
  Listener one(b_, kPortOne), two(b_, kPortTwo);
  Change({"rule", "add", "Allow one out", "Direction=out", "Action=allow", "Protocol=tcp",
          "RemotePorts=" + std::to_string(kPortOne)});
  Change({"set", "all", "DefaultOutboundAction=block"});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
  ExpectConnection(a_, TestNetwork::kAddressB, kPortTwo, Connection::kDropped);
}

TEST_F(FilterTest, BlockAllInboundTrafficOverridesAnInboundAllowRule) {
  StartInA(a_);
  Listener inA(a_, kPortOne);
  Change({"rule", "add", "Allow one in", "Direction=in", "Action=allow", "Protocol=tcp",
          "LocalPorts=" + std::to_string(kPortOne)});
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kEstablished);
  Change({"set", "public", "BlockAllInboundTraffic=on"});
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kDropped);
}

TEST_F(FilterTest, AProfileSwitchedOffLetsEverythingPassAndFollowsTheCategory) {
  std::filesystem::create_directories(win32::machine::Root() / "machine");
  auto facts = win32::machine::Root() / "machine/network";
  std::ofstream(facts) << network_->interfaceA() << " category=private\n";
  StartInA(a_);
  Listener inA(a_, kPortOne);
  Change({"set", "private", "FirewallEnabled=off"});
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kEstablished);
  // The interface's network becomes public: its profile judges from the next change on.
  std::ofstream(facts, std::ios::trunc) << network_->interfaceA() << " category=public\n";
  Change({"rule", "add", "Unrelated", "Enabled=off"});
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kDropped);
  // Back to private, and the public profile off instead: the private one blocks again.
  std::ofstream(facts, std::ios::trunc) << network_->interfaceA() << " category=private\n";
  Change({"set", "private", "FirewallEnabled=on"});
  Change({"set", "public", "FirewallEnabled=off"});
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kDropped);
}

TEST_F(FilterTest, RulesNamingAProgramChangeNoTrafficAndAreMarked) {
  StartInA(a_);
  Listener one(b_, kPortOne);
  Change({"rule", "add", "Program block", "Direction=out", "Action=block", "Protocol=tcp",
          "RemotePorts=" + std::to_string(kPortOne), "ApplicationName=C:\\Tools\\client.exe"});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
  // A rule the ruleset cannot express is left out; the others load.
  Change({"rule", "add", "Internet block", "Direction=out", "Action=block",
          "RemoteAddresses=Internet"});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
  json state = Settled();
  EXPECT_EQ(RuleState(state, "Program block")["outcome"], "not enforced");
  EXPECT_EQ(RuleState(state, "Internet block")["outcome"], "left out");
  auto show = Winfw({"show"});
  EXPECT_NE(show.out.find("Program block  [not enforced: names a program]"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("Internet block  [left out: RemoteAddresses names Internet"),
            std::string::npos)
      << show.out;
}

TEST_F(FilterTest, ABurstOfWritesIsOneLoadAndARestartRebuildsAnEqualTable) {
  StartInA(a_);
  json before = Settled();
  auto log = win32::machine::Root() / "winfw/winfwd.log";
  size_t loadsLogged = CountOf(ReadFile(log), " load: ");
  // 1,000 rule writes sent at once on one connection, the answers read afterwards.
  std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string frames;
  for (int i = 0; i < 1000; ++i) {
    json rule = {{"Name", "B" + std::to_string(i)},
                 {"Enabled", true},
                 {"Direction", 2},
                 {"Action", 0},
                 {"Protocol", 6},
                 {"RemotePorts", std::to_string(20000 + i)}};
    std::string body = json({{"op", "rule.add"}, {"rule", rule}}).dump();
    uint32_t length = static_cast<uint32_t>(body.size());
    frames.append(reinterpret_cast<const char*>(&length), 4);
    frames += body;
  }
  std::thread writer([&] {
    size_t done = 0;
    while (done < frames.size()) {
      ssize_t n = ::write(fd, frames.data() + done, frames.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    std::string body;
    ASSERT_EQ(winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &body),
              winfw::wire::ReadResult::kFrame);
    ASSERT_EQ(Hr(json::parse(body)), 0) << i;
  }
  writer.join();
  ::close(fd);
  json after = Settled();
  // Usually one load; a writer that the scheduler holds back long enough for the service to
  // drain its queue can split the burst, but never into many loads.
  const int loads = after["loads"].get<int>() - before["loads"].get<int>();
  EXPECT_GE(loads, 1);
  EXPECT_LE(loads, 5);
  EXPECT_EQ(CountOf(ReadFile(log), " load: "), loadsLogged + static_cast<size_t>(loads));
  EXPECT_EQ(RuleState(after, "B999")["outcome"], "loaded");
  std::string table = TableText(a_);
  EXPECT_NE(table.find("20999"), std::string::npos);

  // The table stays in force while the service is killed, and is rebuilt equal at its start.
  WinfwTest::KillService();
  EXPECT_TRUE(TableIn(a_));
  WinfwTest::StartService();
  json restarted = Settled();
  EXPECT_EQ(restarted["loads"], 1);
  EXPECT_EQ(TableText(a_), table);
}

// A writer that waits for each answer before its next change, as the firewall's COM objects do,
// has nothing queued between its changes: the policy it ends with is loaded once, not every
// state on the way to it.
TEST_F(FilterTest, ChangesAnsweredOneByOneAreLoadedOnceTheyPause) {
  StartInA(a_);
  Listener one(b_, kPortOne);
  json before = Settled();
  constexpr int kRules = 400;
  for (int i = 0; i < kRules; ++i) {
    json rule = {{"Name", "One by one " + std::to_string(i)},
                 {"Enabled", true},
                 {"Direction", 2},
                 {"Action", 0},
                 {"Protocol", 6},
                 {"RemotePorts", std::to_string(i == kRules - 1 ? kPortOne : 20000 + i)}};
    ASSERT_EQ(Hr(WinfwTest::Ask({{"op", "rule.add"}, {"rule", rule}})), 0) << i;
  }
  json after = Settled();
  // One load; a writer held back by the scheduler for longer than the pause may split it in two.
  const int loads = after["loads"].get<int>() - before["loads"].get<int>();
  EXPECT_GE(loads, 1);
  EXPECT_LE(loads, 2);
  EXPECT_EQ(RuleState(after, "One by one " + std::to_string(kRules - 1))["outcome"], "loaded");
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kDropped);
}

// The service's counters of loads and passes as they are now, without waiting.
json Progress() { return WinfwTest::Ask({{"op", "state"}})["value"]; }

json BlockRule(const std::string& name, int port) {
  return {{"Name", name}, {"Enabled", true}, {"Direction", 2},
          {"Action", 0},  {"Protocol", 6},   {"RemotePorts", std::to_string(port)}};
}

// A writer's pass, opened by its first change: none of the states on its way is loaded, however
// long the writer pauses between its changes (for as long as the quiet many times over), and its
// end loads the final state once; a pass that its connection leaves midway loads what it
// committed.
TEST_F(FilterTest, AWritersPassIsLoadedOnceAtItsEndAndNotOnTheWay) {
  StartInA(a_);
  Listener one(b_, kPortOne);
  Listener two(b_, kPortTwo);
  const int loadsBefore = Settled()["loads"].get<int>();
  const auto inPass = [](const std::string& name, int port) {
    return json{{"op", "rule.add"}, {"pass", true}, {"rule", BlockRule(name, port)}};
  };

  Channel writer;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(writer.Ask(inPass("Pass " + std::to_string(i), i == 2 ? kPortOne : 21000 + i)), 0);
    EXPECT_EQ(Progress()["filterPasses"], 1);
    std::this_thread::sleep_for(3 * winfw::service::Enforcer::kQuiet);
  }
  const json held = Progress();
  EXPECT_TRUE(held["filterPending"].get<bool>());
  EXPECT_EQ(held["filterLoads"], loadsBefore);
  // The table in force is still the one from before the pass.
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);

  ASSERT_EQ(writer.Ask({{"op", "pass.end"}}), 0);
  json after = Settled();
  EXPECT_EQ(after["loads"].get<int>(), loadsBefore + 1);
  EXPECT_EQ(Progress()["filterPasses"], 0);
  EXPECT_EQ(RuleState(after, "Pass 2")["outcome"], "loaded");
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kDropped);
  // An end without a pass open is refused and changes nothing.
  EXPECT_EQ(writer.Ask({{"op", "pass.end"}}), static_cast<long>(E_INVALIDARG));

  // A writer that goes midway: what it committed is the policy, and is loaded.
  ASSERT_EQ(writer.Ask(inPass("Pass left", kPortTwo)), 0);
  writer.Close();
  after = Settled();
  EXPECT_EQ(after["loads"].get<int>(), loadsBefore + 2);
  EXPECT_EQ(Progress()["filterPasses"], 0);
  EXPECT_EQ(RuleState(after, "Pass left")["outcome"], "loaded");
  ExpectConnection(a_, TestNetwork::kAddressB, kPortTwo, Connection::kDropped);
}

// A load that fails leaves the table in force as it was, never an empty or open one, and is tried
// again until one succeeds.
TEST_F(FilterTest, AFailedLoadKeepsTheTableInForceAndIsTriedAgain) {
  StartInA(a_);
  Listener one(b_, kPortOne);
  Change({"rule", "add", "Block B one", "Direction=out", "Action=block", "Protocol=tcp",
          "RemotePorts=" + std::to_string(kPortOne)});
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kDropped);
  const std::string table = TableText(a_);
  // Three failures in a row: the next tries come 5 s apart, long after the checks below.
  auto fault = Winfw({"fault", "--call", "MpsSvc.Load", "--times", "3"});
  ASSERT_EQ(fault.exitCode, 0) << fault.err;
  auto run = Winfw({"rule", "delete", "Block B one"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json failed;
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    failed = WinfwTest::Ask({{"op", "enforcement"}})["value"];
    return failed.contains("lastError");
  }));
  EXPECT_TRUE(failed.value("pending", false));
  EXPECT_EQ(TableText(a_), table);
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kDropped);
  EXPECT_NE(ReadFile(win32::machine::Root() / "winfw/winfwd.log")
                .find("load failed: a scripted fault; the table in force stays"),
            std::string::npos);

  json state = Settled();
  EXPECT_FALSE(state.contains("lastError")) << state.dump();
  EXPECT_TRUE(winfw::faults::List().empty());
  ExpectConnection(a_, TestNetwork::kAddressB, kPortOne, Connection::kEstablished);
}

TEST_F(FilterTest, TheTableStaysWhileStoppedAndUninstallRemovesIt) {
  StartInA(a_);
  Listener inA(a_, kPortOne);
  Settled();
  WinfwTest::StopService();
  EXPECT_TRUE(TableIn(a_));
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kDropped);
  auto run = Winfw({"uninstall"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(TableIn(a_));
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kEstablished);
}

// The service's loader replaces the table while its clients' threads list the rules' counters:
// each command succeeds and sees the whole table, however the threads interleave.
TEST_F(FilterTest, NftablesCommandsOnSeveralThreadsAtOnceEachSucceed) {
  // A namespace of many interfaces whose rules all name its loopback interface, which nftables
  // resolves by name on loading and back to its name on listing, from a list of the interfaces
  // that it keeps for the whole process: every command spends long in that list.
  const std::string ns = network_->AddLoopbackOnlyNamespace();
  ASSERT_FALSE(ns.empty());
  constexpr int kPairs = 60;
  for (int i = 0; i < kPairs; ++i) {
    std::string error;
    ASSERT_TRUE(network_->Ip(ns,
                             {"link", "add", "v" + std::to_string(i), "type", "veth", "peer",
                              "name", "w" + std::to_string(i)},
                             &error))
        << error;
  }
  std::string script =
      "table inet winfw\ndelete table inet winfw\ntable inet winfw {\n"
      "  chain input {\n    type filter hook input priority filter; policy accept;\n";
  constexpr int kRules = 500;
  for (int i = 0; i < kRules; ++i)
    script += "    iif \"lo\" tcp dport " + std::to_string(20000 + i) +
              " counter accept comment \"" + std::to_string(i) + "\"\n";
  script += "  }\n}\n";
  std::string error;
  bool loaded = false;
  ASSERT_TRUE(winfw::nft::RunInNamespace(
      ns, [&] { loaded = winfw::nft::Run(script, &error); }, &error));
  ASSERT_TRUE(loaded) << error;

  // Half the threads load and list, as the loader does; the others only list, as clients do.
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string reason;
      bool entered = winfw::nft::RunInNamespace(
          ns,
          [&] {
            for (int round = 0; round < kRounds; ++round) {
              std::string failure;
              if (t % 2 == 0 && !winfw::nft::Run(script, &failure)) {
                fail("load: " + failure);
                continue;
              }
              std::vector<winfw::nft::ListedRule> listed;
              if (!winfw::nft::ListRules(&listed, &failure)) {
                fail("listing: " + failure);
                continue;
              }
              if (listed.size() != static_cast<size_t>(kRules))
                fail("a listing of " + std::to_string(listed.size()) + " rules");
            }
          },
          &reason);
      if (!entered) fail(reason);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

struct OffCase {
  const char* name;
  const char* enforce;  // "A", "B", "missing" or a namespace that does not exist
  const char* reason;
};

void PrintTo(const OffCase& c, std::ostream* out) { *out << c.name; }

class FilterOffTest : public FilterTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(FilterOffTest, LoadsNoTableAnywhereAndSaysWhy) {
  const OffCase& c = GetParam();
  std::string enforce = c.enforce;
  if (enforce == "B") enforce = b_;
  if (enforce == "missing") enforce.clear();
  StartInA(enforce);
  Listener inA(a_, kPortOne);
  Change({"rule", "add", "Block all in", "Direction=in", "Action=block"});
  EXPECT_FALSE(TableIn(a_));
  EXPECT_FALSE(TableIn(b_));
  EXPECT_FALSE(TableInOwnNamespace());
  auto show = Winfw({"show"});
  EXPECT_NE(show.out.find("Enforcement: off: "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(c.reason), std::string::npos) << show.out;
  // Nothing filters: B reaches A despite Windows' defaults and the rule.
  ExpectConnection(b_, TestNetwork::kAddressA, kPortOne, Connection::kEstablished);
  // Uninstalling finds no table to remove, also when the namespace named is not there.
  auto run = Winfw({"uninstall"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(TableIn(b_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterOffTest,
    ::testing::Values(OffCase{"Missing", "missing", "EnforceNamespace is not set"},
                      OffCase{"AnotherNamespace", "B", "does not run in the network namespace"},
                      OffCase{"NoSuchNamespace", "tolmnet-none", "does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
