// The push plug-in Ravelle in a real Garrow beside the settings store, against the back-end
// simulator, with Skarn sessions in client processes of several accounts: what stops it from
// starting, the channel's answers and access rules, the registration at the back end and its
// failures, the PNS id reaching every channel of an account, the device id, and channels whose
// client dies, stalls or stays when the plug-in stops.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "bexlo/bexlo.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "ravelle_fixture.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace push_test {
namespace {

using nlohmann::json;
using win32::testing::WaitFor;

// The different values a session was told: a channel that joins while its account's
// registration completes may be told the same id twice.
std::set<std::string> Distinct(const std::vector<std::string>& values) {
  // The set drops repeats and order, so {"x", "x"} becomes {"x"} and equals a one-element set. A
  // second, different id would leave two elements, and a session that was told nothing leaves
  // none, so both still fail the comparison.
  return {values.begin(), values.end()};
}

constexpr char16_t kMachineSid[] = u"S-1-5-18";

// A raw client in another account: its answers to the channel's requests, as marks.
TOLM_TEST_CHILD(RawPushRequests) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The order of the requests matters: the two refused registrations come before the good one, so
  // that "own" answering 0 also shows that a refusal left nothing registered that would make it a
  // duplicate.
  RawClient client;
  const std::string& marks = args.at(0);
  std::u16string own = win32::identity::SidStringForUid(::getuid());
  // Only the leading letter changes, so the string still names the same account in another
  // spelling. That tells a check of the exact text apart from one that ignores letter case.
  std::u16string lower = own;
  lower[0] = u's';
  AppendMark(marks, 0, "machine", std::to_string(client.Send(1, kMachineSid)));
  AppendMark(marks, 0, "lower", std::to_string(client.Send(1, lower)));
  AppendMark(marks, 0, "own", std::to_string(client.Send(1, own)));
  AppendMark(marks, 0, "own-again", std::to_string(client.Send(1, own)));
  AppendMark(marks, 0, "unregister-machine", std::to_string(client.Send(2, kMachineSid)));
  AppendMark(marks, 0, "unregister", std::to_string(client.Send(2, own)));
  return 0;
}

// Sends a change notification of `path` = `value`, as the store would, to every callback server
// of the process `pid`; how many servers took the message.
int ForgeSettingsChange(pid_t pid, const std::string& path, int64_t value) {
  // The record is built with the store's own message type and payload encoding, so that a receiver
  // can tell the forgery from a real change only by its sender or by asking the store.
  zendra::IpcMessage record;
  record.messageType = static_cast<uint8_t>(zendra::IpcMessageType::Notification);
  record.path = path;
  // A value that can't be encoded gives 0, the same result as reaching no server, so callers have
  // one failure value to test for.
  if (!zendra::EncodeValuePayload(json(value), record.valueType, record.payload)) return 0;
  size_t length = 0;
  const uint8_t* data = record.Serialize(&length);
  char prefix[32];
  // The process id goes into the name in hexadecimal: process 4660 gives "bexlo-1234-". The
  // closing dash keeps process 0x12 from also matching the servers of process 0x123.
  std::snprintf(prefix, sizeof prefix, "bexlo-%x-", static_cast<unsigned>(pid));
  int delivered = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(win32::machine::Root() / "bexlo" / "callback")) {
    std::string name = e.path().filename().string();
    // The prefix has to stand at the very start of the name, and entries with a dot in their name
    // are passed over. What remains is used directly as the server name for the send.
    if (name.rfind(prefix, 0) != 0 || name.find('.') != std::string::npos) continue;
    BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
    // Only a result of 0 counts as delivered. A server that fails or takes longer than the timeout
    // is left out of the count, and the loop goes on to the next one.
    if (BexloSend(name.c_str(), BEXLO_SCOPE_CALLBACK, 1, data, length, nullptr, &options) == 0)
      ++delivered;
  }
  return delivered;
}

// Another account's forgery of a settings change to the process args[0]; 0 when delivered.
TOLM_TEST_CHILD(ForgeSettingsChange) {
  // The count is turned round into an exit code: one or more servers reached gives 0, none gives
  // 1. Delivery says nothing about whether the receiver acted on the message.
  return ForgeSettingsChange(std::stoi(args.at(0)), args.at(1), std::stoll(args.at(2))) > 0 ? 0 : 1;
}

// Fixture for starts that have to fail. Its tests spoil one part of the setup each and then look
// for the log line that belongs to that part, which shows that the start failed for the intended
// reason.
class RavelleStartTest : public RavelleTest {
 protected:
  // Starts the host, waits for the log line and checks that the channel never came up.
  void ExpectNoStart(const std::string& line) {
    // The log line is awaited before the channel is looked at. Checked straight after the launch,
    // the channel could be missing just because the plug-in had not got that far yet.
    pid_t pid = StartGarrow({"-app"});
    EXPECT_TRUE(WaitForLog(u"PushPlugin", line)) << Logs();
    EXPECT_EQ(BexloIsServerRunning(kPushChannel, 1), 0);
    StopStore(pid);
  }
};

TEST_F(RavelleStartTest, NoKeyFileStopsTheStart) {
  // Everything a start needs is set up here except the key file, so the failure can only come from
  // loading it.
  StartBackend();
  WriteSettings();
  RegisterRavelle();
  ExpectNoStart("PushPlugin::InitializePublicKey: Failed to load key from");
}

TEST_F(RavelleStartTest, AKeyFileOfTenMebibytesIsReadAndOneByteMoreIsRefused) {
  StartBackend();
  WriteSettings();
  RegisterRavelle();
  // 10485760 is 10 * 1024 * 1024, the largest size that is still read. The content is no key, so
  // passing the size check shows as an import failure (error 2) instead of a load failure (error
  // 8).
  WriteKeyFile(std::string(10485760, 'k'));
  // Read in full, it is no key.
  ExpectNoStart("PublicKey::SetKeyData: Failed to import public key, error = 2");
  // This has to be checked before the larger file is tried, since that second start writes the
  // very line that must be absent here.
  EXPECT_FALSE(LogContains(u"PushPlugin", "Failed to load key from"));
  WriteKeyFile(std::string(10485761, 'k'));
  ExpectNoStart("Failed to load key from 'C:\\ProgramData\\Norvane\\Push\\push-key.pem', error: 8");
}

TEST_F(RavelleStartTest, AKeyTheLibraryRefusesStopsTheStart) {
  StartBackend();
  WriteSettings();
  RegisterRavelle();
  // A genuine key pair, but made with 1024, is turned down with error 3, whereas the bytes that
  // are no key at all give error 2 in the test above.
  WriteKeyFile(MakeKeyPair(1024).publicPem);
  ExpectNoStart("PublicKey::SetKeyData: Failed to import public key, error = 3");
}

TEST_F(RavelleStartTest, AnEmptyTenantOrApplicationStopsTheStart) {
  StartBackend();
  WriteKeyFile(keys_.publicPem);
  // Each round blanks one of the two settings and leaves the other valid, so the log has to name
  // exactly the setting that is empty.
  for (const char16_t* path : {u"windows.push.tenant", u"windows.push.application"}) {
    SCOPED_TRACE(NorvString::WideToUtf8(path));
    Win32Registry host;
    host.SetViewFlags(KEY_WOW64_32KEY);
    // The plug-in's entry is removed from the 32-bit registry view so that each round registers it
    // afresh. The result is not checked, unlike the removal of the store's entry in
    // AStoreThatIsDownStopsTheStart.
    host.DeleteKeyTree("SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins", "Ravelle");
    std::map<std::u16string, json> settings = {{u"windows.push.tenant", kTenant},
                                               {u"windows.push.application", kApplication}};
    settings[path] = "";
    WriteSettings(settings);
    RegisterRavelle();
    // Both rounds produce the same line. The count taken before the start lets the wait below ask
    // for a new occurrence; a plain search would be satisfied in the second round by the line from
    // the first.
    size_t before = CountInLog(u"PushPlugin", "Settings::Initialize: Invalid configuration");
    pid_t pid = StartGarrow({"-app"});
    EXPECT_TRUE(WaitFor(
        [&] {
          return CountInLog(u"PushPlugin", "Settings::Initialize: Invalid configuration") > before;
        },
        30000))
        << Logs();
    EXPECT_EQ(BexloIsServerRunning(kPushChannel, 1), 0);
    EXPECT_TRUE(LogContains(u"PushPlugin",
                            "Setting '" + NorvString::WideToUtf8(path) + "' has empty value"));
    StopStore(pid);
  }
}

TEST_F(RavelleStartTest, AStoreThatIsDownStopsTheStart) {
  StartBackend();
  WriteKeyFile(keys_.publicPem);
  // The plug-in alone: no store registered in the host.
  Win32Registry host;
  host.SetViewFlags(KEY_WOW64_32KEY);
  // The removal is asserted because the test would prove nothing with the store still registered:
  // the plug-in could then open its handle and start.
  ASSERT_TRUE(host.DeleteKeyTree("SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins", "Zendra"));
  // Without the declared dependency the host can start the plug-in although the store is absent,
  // so that it is the plug-in's own attempt to open the store that fails.
  RegisterRavelle({}, /*dependsOnStore=*/false);
  ExpectNoStart("Settings::Initialize: Failed to open Zendra handle");
}

TEST_F(RavelleTest, TheChannelAnswersEveryRequestWithItsCode) {
  Prepare();
  pid_t pid = StartPush();
  // The answers seen here are 0 for done, 1 for a duplicate or an unknown type, 2 for a request
  // without a server name, 3 for a channel that is not registered, and 4 for an empty or forbidden
  // SID. The sequence depends on its order, as each answer follows from what the earlier requests
  // left registered.
  RawClient client;
  EXPECT_EQ(client.Send(1, kMachineSid), 0);
  EXPECT_EQ(client.Send(1, kMachineSid), 1) << "the same channel twice";
  // This channel is registered at this point, yet the answer is 2 and not 1: the missing server
  // name is noticed before the duplicate.
  EXPECT_EQ(client.Send(1, kMachineSid, /*nameServer=*/false), 2);
  // The incomplete request must not remove the channel either. The complete unregistration further
  // down still finds it and answers 0.
  EXPECT_EQ(client.Send(2, kMachineSid, /*nameServer=*/false), 2);
  EXPECT_EQ(client.Send(1, u""), 4) << "an empty SID";
  EXPECT_EQ(client.Send(9, kMachineSid), 1) << "an unknown type";
  EXPECT_EQ(client.Send(2, kMachineSid), 0);
  EXPECT_EQ(client.Send(2, kMachineSid), 3) << "no longer registered";
  EXPECT_EQ(client.Send(2, u"S-1-5-21-1-2-3-4"), 3) << "never registered";
  // An administrator may register for any account, in any spelling.
  EXPECT_EQ(client.Send(1, u"s-1-5-18"), 0);

  std::string file = marks_ + "/raw";
  win32::testing::ChildOptions options;
  // The child runs under another user id, since the test process itself counts as an administrator
  // and could not show the access rules.
  options.uid = options.gid = kUserA;
  ASSERT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("RawPushRequests", {file}, options)), 0);
  std::map<std::string, std::string> codes;
  // Each request writes its mark under its own name, so the map loses nothing. If the child left a
  // mark out, the lookup below would give an empty string and fail its check.
  for (const Mark& mark : ReadMarks(file)) codes[mark.what] = mark.text;
  EXPECT_EQ(codes["machine"], "4") << "another account's SID";
  EXPECT_EQ(codes["lower"], "4") << "the own SID in other letter case";
  EXPECT_EQ(codes["own"], "0");
  EXPECT_EQ(codes["own-again"], "1");
  EXPECT_EQ(codes["unregister-machine"], "4");
  EXPECT_EQ(codes["unregister"], "0");
  EXPECT_TRUE(LogContains(u"PushPlugin",
                          "PushPlugin::OnRegister: Rejected request for SID "
                          "'S-1-5-18' - no access"));
  StopPush(pid);
}

TEST_F(RavelleTest, PortsAreKeptAsSixteenBits) {
  // Only the low sixteen bits remain: 70000 - 65536 = 4464 for polling and 70001 - 65536 = 4465
  // for registration. The two values differ so that a mix-up of the ports would show in the log.
  StartBackend();
  WriteSettings({{u"windows.push.server_poll_port", 70000},
                 {u"windows.push.server_register_port", 70000 + 1}});
  WriteKeyFile(keys_.publicPem);
  RegisterRavelle();
  pid_t pid = StartPush();
  EXPECT_TRUE(LogContains(u"PushPlugin", "Settings::Initialize: Server-poll: 127.0.0.1:4464"));
  EXPECT_TRUE(LogContains(u"PushPlugin", "Settings::Initialize: Server-register: 127.0.0.1:4465"));
  StopPush(pid);
}

// The servers the plug-in connects to are the store's: another account's notification is turned
// away, and even one that passes the sender check only makes the plug-in read the store again.
TEST_F(RavelleTest, TheServersFollowTheStoreAndNeverAForgedNotification) {
  Prepare();
  pid_t pid = StartPush();
  const std::string port = std::to_string(backend_->Port());
  ASSERT_TRUE(LogContains(u"PushPlugin", "Settings::Initialize: Server-poll: 127.0.0.1:" + port));
  win32::testing::ChildOptions options;
  options.uid = options.gid = kUserA;
  // Exit code 0 means that the forged message did reach a callback server of the plug-in's
  // process. The point is that it has no effect after delivery, not that it can't be sent.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "ForgeSettingsChange", {std::to_string(pid), "windows.push.server_poll_port", "9"},
                options)),
            0);
  // The same forgery is sent from the test process itself, whose account passes the sender check.
  // It carries 9, but the plug-in must log the port that the store holds.
  EXPECT_GT(ForgeSettingsChange(pid, "windows.push.server_poll_port", 9), 0);
  const std::string line = "Settings::OnUpdateZendraIntValue: windows.push.server_poll_port: ";
  // The wait comes before the negative check: once this line is there, the plug-in has handled a
  // change notification, so the absence of the forged value means something.
  EXPECT_TRUE(WaitForLog(u"PushPlugin", line + port)) << PushLog();
  EXPECT_FALSE(LogContains(u"PushPlugin", line + "9")) << PushLog();
  StopPush(pid);
}

TEST_F(RavelleTest, RegistrationCarriesTheExactBodyAndTheBearerToken) {
  Prepare({"--token", "push-token", "--client-auth"});
  pid_t pid = StartPush();
  pid_t sessions = StartSessions("root", 1, 0);
  ASSERT_TRUE(WaitReceived("root", "pns", 1)) << Logs();
  std::vector<json> registrations = Requests("push.register");
  ASSERT_FALSE(registrations.empty());
  const json& request = registrations.front();
  // The expected device token is worked out from the device id and the SID of the account.
  // Sessions run as user 0 are registered under the machine SID.
  std::string key = KeyFor(DeviceId(), kMachineSid);
  // The body is compared as text, not as parsed JSON, so the order of the fields and the absence
  // of spaces are part of what is checked.
  EXPECT_EQ(request["body"], R"({"device_token":")" + key +
                                 R"(","platform":"NORVLEGACY","product":"vessa-app",)"
                                 R"("tenant_id":"tenant-1"})");
  EXPECT_EQ(request["auth"], "ok");
  EXPECT_EQ(request["headers"].value("content-type", ""), "application/json; charset=UTF-8");
  EXPECT_FALSE(request["headers"].value("x-transaction", "").empty());
  EXPECT_EQ(request["headers"].value("user-agent", ""), "TOLM Push/2.01.190 (Windows)");
  // The session joins while the registration completes: it may be told the id twice, the same.
  EXPECT_EQ(Distinct(Received("root", "pns")), std::set<std::string>{PnsIdOf(key)});
  EXPECT_TRUE(LogContains(u"PushPlugin", "Register authenticated client '" + key + "'"));
  EXPECT_EQ(StopSessions("root", sessions), 0);
  StopPush(pid);
}

TEST_F(RavelleTest, WithoutABearerTokenTheRegistrationIsAnonymous) {
  Prepare();
  pid_t pid = StartPush();
  pid_t sessions = StartSessions("root", 1, 0);
  ASSERT_TRUE(WaitReceived("root", "pns", 1)) << Logs();
  // The back end was started without a token here, in contrast to the test above, and reports
  // "none" for a request that carries no authorization.
  EXPECT_EQ(Requests("push.register").front()["auth"], "none");
  EXPECT_TRUE(LogContains(u"PushPlugin", "Register anonymous client"));
  EXPECT_EQ(StopSessions("root", sessions), 0);
  StopPush(pid);
}

TEST_F(RavelleTest, EveryChannelOfTheAccountAndANewOneGetThePnsId) {
  Prepare();
  pid_t pid = StartPush();
  pid_t first = StartSessions("a1", 2, kUserA);
  pid_t second = StartSessions("a2", 1, kUserA);
  pid_t other = StartSessions("b", 1, kUserB);
  std::u16string sidA = win32::identity::SidStringForUid(kUserA);
  std::u16string sidB = win32::identity::SidStringForUid(kUserB);
  std::string pnsA = PnsIdOf(KeyFor(DeviceId(), sidA));
  ASSERT_TRUE(WaitReceived("a1", "pns", 1, 0)) << Logs();
  ASSERT_TRUE(WaitReceived("a1", "pns", 1, 1));
  ASSERT_TRUE(WaitReceived("a2", "pns", 1));
  ASSERT_TRUE(WaitReceived("b", "pns", 1));
  // The id is taken after the waits, when the account's registration has completed, and all
  // comparisons below use this value.
  pnsA = PnsIdOf(KeyFor(DeviceId(), sidA));
  EXPECT_FALSE(pnsA.empty());
  // A channel that joins while its account's registration completes may be told the id both by
  // the registration and as a new channel: the same id, which a session takes again unchanged.
  EXPECT_EQ(Distinct(Received("a1", "pns", 0)), std::set<std::string>{pnsA});
  EXPECT_EQ(Distinct(Received("a1", "pns", 1)), std::set<std::string>{pnsA});
  EXPECT_EQ(Distinct(Received("a2", "pns")), std::set<std::string>{pnsA});
  EXPECT_EQ(Distinct(Received("b", "pns")),
            std::set<std::string>{PnsIdOf(KeyFor(DeviceId(), sidB))});
  EXPECT_NE(Received("b", "pns").front(), pnsA);
  // The account has one subscription, registered once.
  size_t registrations = Requests("push.register").size();
  // Four channels joined, three of account A and one of account B, but there are only two
  // registrations, one for each account.
  EXPECT_EQ(registrations, 2u);

  // A channel that comes later gets the PNS id at once, without a new registration.
  pid_t late = StartSessions("a3", 1, kUserA);
  ASSERT_TRUE(WaitReceived("a3", "pns", 1)) << Logs();
  // The list is compared exactly here, without Distinct: the account's registration is long
  // complete, so only the new-channel path can tell this session the id, and it does so once.
  EXPECT_EQ(Received("a3", "pns"), std::vector<std::string>{pnsA});
  EXPECT_EQ(Requests("push.register").size(), registrations);
  for (auto [name, child] : {std::pair{"a1", first}, {"a2", second}, {"b", other}, {"a3", late}})
    EXPECT_EQ(StopSessions(name, child), 0) << name;
  StopPush(pid);
}

TEST_F(RavelleTest, FailedRegistrationsBackTheSubscriptionOff) {
  Prepare({"--token", "push-token", "--client-auth"});
  // Faults with times=1 spoil a single registration and then run out. The two lifetime cases have
  // no fault text; for them the back end hands out a bad lifetime until the test puts 3600 back.
  struct Case {
    const char* name;
    std::string fault;
    std::string line;
  } cases[] = {
      {"500", "push.register times=1 status=500", "ServerRegister::Register: Failed register"},
      {"401", "push.register times=1 status=401", "ServerRegister::Register: Failed register"},
      {"403", "push.register times=1 status=403", "ServerRegister::Register: Failed register"},
      {"lifetime as a string", "", "ServerRegister::HandleResponseData: Invalid response data"},
      {"lifetime 0", "", "ServerRegister::HandleResponseData: Response missing fields"},
      {"no PNS id", "push.register times=1 body={\"poll_token\":\"t\"}",
       "ServerRegister::HandleResponseData: Response missing fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    if (!c.fault.empty()) backend_->Fault(c.fault);
    // The text is sent as the JSON value itself. "60" in quotes is a string and fails as invalid
    // data, while a bare 0 is a number but is treated like a missing field.
    std::string lifetime = std::string(c.name) == "lifetime as a string" ? "\"60\""
                           : std::string(c.name) == "lifetime 0"         ? "0"
                                                                         : "3600";
    ASSERT_EQ(backend_->Control("PUT", "/_sim/push/lifetime", lifetime).status, 204);
    // The log is kept across the rounds and the first three cases wait for the same line, so each
    // round has to see the count rise.
    size_t before = CountInLog(u"PushPlugin", c.line);
    pid_t pid = StartPush();
    pid_t sessions = StartSessions("root", 1, 0);
    // The failure must be in the log before the lifetime is repaired. Repairing it earlier could
    // let the first registration succeed, and the case would never be exercised.
    ASSERT_TRUE(WaitFor([&] { return CountInLog(u"PushPlugin", c.line) > before; }, 30000))
        << Logs();
    // A later registration succeeds once the fault is gone (the back-offs are a few ms here).
    ASSERT_EQ(backend_->Control("PUT", "/_sim/push/lifetime", "3600").status, 204);
    EXPECT_TRUE(WaitReceived("root", "pns", 1)) << Logs();
    EXPECT_EQ(StopSessions("root", sessions), 0);
    // The next round uses the name "root" again. Marks left from this round would satisfy its wait
    // for a PNS id before its own session had received one.
    std::filesystem::remove(marks_ + "/root");
    std::filesystem::remove(marks_ + "/root.stop");
    StopPush(pid);
  }
}

TEST_F(RavelleTest, ARefusedConnectionBacksOffAndEndsThePass) {
  Prepare();
  // The port is remembered because the plug-in's settings already name it. The replacement back
  // end has to listen on the same one to be found without a change of settings.
  int port = backend_->Port();
  backend_->Stop();
  pid_t pid = StartPush();
  pid_t sessions = StartSessions("root", 1, 0);
  ASSERT_TRUE(WaitForLog(u"PushPlugin", "ServerRegister::Register: Failed register")) << Logs();
  EXPECT_TRUE(WaitForLog(u"PushPlugin", "PushClient::WaitForBackoff"));
  // The new process is constructed before the assignment destroys the old object. That works only
  // because the old back end was stopped above and its port is free again.
  backend_ = std::make_unique<backend::testing::BackendProcess>(
      root() / "backend", std::vector<std::string>{"--port", std::to_string(port)});
  EXPECT_TRUE(WaitReceived("root", "pns", 1)) << Logs();
  EXPECT_EQ(StopSessions("root", sessions), 0);
  StopPush(pid);
}

TEST_F(RavelleTest, AStopDuringAStalledRegistrationEndsThePass) {
  Prepare();
  backend_->Fault("push.register delay=120000");
  pid_t pid = StartPush();
  pid_t sessions = StartSessions("root", 1, 0);
  // The stop may only come once the request is waiting at the back end. An earlier stop would end
  // a plug-in that is not stalled.
  ASSERT_TRUE(WaitFor([&] { return backend_->InFlight() == 1; }, 30000)) << Logs();
  auto started = std::chrono::steady_clock::now();
  StopPush(pid);
  // The delay set above is far longer than this limit, so finishing in time shows that the stop
  // broke off the request and did not wait for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(LogContains(u"PushPlugin", "ServerRegister::Register: Failed register"));
  EXPECT_TRUE(LogContains(u"PushPlugin", "PushPlugin::PluginMain: Stopping"));
  backend_->ClearFaults();
  StopSessions("root", sessions);
}

TEST_F(RavelleTest, ASubscriptionHoldsAtMost256Channels) {
  Prepare();
  pid_t pid = StartPush();
  // The clients are kept alive in this list because the limit is about channels held at the same
  // time. Each one registers a channel of its own for the same account.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_EQ(clients.back()->Send(1, kMachineSid), 0) << i;
  }
  RawClient extra;
  // The 257th channel gets 1, the same code as a duplicate. The limit belongs to the subscription,
  // so the same client can still register for another account.
  EXPECT_EQ(extra.Send(1, kMachineSid), 1);
  // Another account's subscription is not affected.
  EXPECT_EQ(extra.Send(1, u"S-1-5-21-1-2-3-4"), 0);
  // One channel leaves, which brings the subscription from 256 down to 255, and the client that
  // was refused before now fits in.
  EXPECT_EQ(clients.front()->Send(2, kMachineSid), 0);
  EXPECT_EQ(extra.Send(1, kMachineSid), 0);
  clients.clear();
  StopPush(pid);
}

TEST_F(RavelleTest, TheDeviceIdFallsBackAndTheKeyOutlivesARestart) {
  // Both sources of the device identity are taken away before the plug-in starts, which leaves it
  // only its fallback text.
  SetDeviceIdentity(/*machineGuid=*/false, /*installationId=*/false);
  Prepare();
  pid_t pid = StartPush();
  pid_t sessions = StartSessions("root", 1, 0);
  ASSERT_TRUE(WaitReceived("root", "pns", 1)) << Logs();
  std::string key = KeyFor(DeviceId(false, false), kMachineSid);
  EXPECT_EQ(json::parse(Requests("push.register").front()["body"].get<std::string>())
                .value("device_token", ""),
            key);
  EXPECT_TRUE(
      LogContains(u"PushPlugin", "Settings::GetDeviceId: Failed to read Windows device id"));
  // The device id is the fallback text followed directly by the product name, with no separator
  // between them.
  EXPECT_TRUE(LogContains(u"PushPlugin", "Device id: UNKNOWN-DEVICEvessa-app"));
  StopPush(pid);
  EXPECT_EQ(StopSessions("root", sessions), 0);

  pid = StartPush();
  // The second session gets a new name so that its marks are separate from those of "root", which
  // are still needed for the comparison of the ids below.
  sessions = StartSessions("again", 1, 0);
  ASSERT_TRUE(WaitReceived("again", "pns", 1)) << Logs();
  std::vector<json> registrations = Requests("push.register");
  // The last registration is the one to look at, since the list still begins with the one from
  // before the restart.
  EXPECT_EQ(json::parse(registrations.back()["body"].get<std::string>()).value("device_token", ""),
            key);
  // The key outlived the restart, and with it the id. A channel that joins while the
  // registration completes may be told the id twice, the same id both times.
  EXPECT_EQ(Distinct(Received("again", "pns")),
            std::set<std::string>{Received("root", "pns").front()});
  EXPECT_EQ(StopSessions("again", sessions), 0);
  StopPush(pid);
}

TEST_F(RavelleTest, AKilledClientsChannelGoesAfterAFailedSend) {
  Prepare();
  pid_t pid = StartPush();
  pid_t keeper = StartSessions("keeper", 1, kUserA);
  pid_t victim = StartSessions("victim", 1, kUserA);
  ASSERT_TRUE(WaitReceived("keeper", "pns", 1)) << Logs();
  ASSERT_TRUE(WaitReceived("victim", "pns", 1));
  ::kill(victim, SIGKILL);
  // The child is collected before the message is queued, so it is certainly dead when the plug-in
  // sends. Death by signal is reported as 128 + 9 = 137.
  EXPECT_EQ(win32::testing::WaitChild(victim), 128 + SIGKILL);
  std::string pns = Received("keeper", "pns").front();
  // A dead client is noticed only when something is sent to it. This message goes to both channels
  // of the account: the keeper receives it, and the send to the victim fails.
  QueueMessage(pns, json{{"n", 1}});
  ASSERT_TRUE(WaitReceived("keeper", "message", 1)) << Logs();
  EXPECT_TRUE(WaitForLog(u"PushPlugin", "Subscriptions::RemoveDeadChannel: Removed dead channel"));
  // One channel of the account is still alive, so only the dead channel may go and the
  // subscription has to stay.
  EXPECT_FALSE(LogContains(u"PushPlugin", "because of dead channels"));

  // The last channel of the account dies: the subscription goes and the loop wakes, so that it is
  // no longer polled.
  ::kill(keeper, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(keeper), 128 + SIGKILL);
  QueueMessage(pns, json{{"n", 2}});
  EXPECT_TRUE(WaitForLog(u"PushPlugin", "because of dead channels")) << Logs();
  // One more poll is allowed for, as a request may already be on its way when the count is taken.
  // After that no request may remain open at the back end.
  size_t polls = Requests("push.poll").size();
  EXPECT_TRUE(WaitFor([&] { return backend_->InFlight() == 0; }, 30000));
  EXPECT_LE(Requests("push.poll").size(), polls + 1);
  StopPush(pid);
}

TEST_F(RavelleTest, AClientThatTimesOutKeepsItsChannel) {
  Prepare();
  pid_t pid = StartPush();
  // The session is told to be slow so that the plug-in's send runs out of time while the client is
  // still alive.
  pid_t slow = StartSessions("slow", 1, kUserA, "-", "slow:6500");
  ASSERT_TRUE(WaitReceived("slow", "pns", 1)) << Logs();
  std::string pns = Received("slow", "pns").front();
  QueueMessage(pns, json{{"n", 1}});
  ASSERT_TRUE(WaitForLog(u"PushPlugin", "Notifier::SendMessageToChannel: Failed to send to"))
      << Logs();
  EXPECT_TRUE(LogContains(u"PushPlugin", "': 4"));
  // The first send has been logged as failed by now, with code 4. A second message that still
  // arrives shows that a timeout, unlike a dead client, does not cost the channel its
  // registration.
  QueueMessage(pns, json{{"n", 2}});
  EXPECT_TRUE(WaitReceived("slow", "message", 2)) << Logs();
  EXPECT_FALSE(LogContains(u"PushPlugin", "Removed dead channel"));
  EXPECT_EQ(StopSessions("slow", slow), 0);
  StopPush(pid);
}

TEST_F(RavelleTest, StoppingSendsOneEndSessionToEveryChannel) {
  Prepare();
  pid_t pid = StartPush();
  pid_t a = StartSessions("a", 2, kUserA);
  pid_t b = StartSessions("b", 1, kUserB);
  // A channel whose client no longer answers still gets its end.
  RawClient raw;
  ASSERT_EQ(raw.Send(1, kMachineSid), 0);
  ASSERT_TRUE(WaitReceived("a", "pns", 2)) << Logs();
  ASSERT_TRUE(WaitReceived("b", "pns", 1));
  // The count is taken just before the stop. The rise of 4 is made up of two channels in "a", one
  // in "b" and the raw client's, with one end message for each.
  size_t before = CountInLog(u"PushPlugin", "IPC MSG[5]->");
  StopPush(pid);
  EXPECT_EQ(CountInLog(u"PushPlugin", "IPC MSG[5]->"), before + 4) << PushLog();
  EXPECT_EQ(StopSessions("a", a), 0);
  EXPECT_EQ(StopSessions("b", b), 0);
}

TEST_F(RavelleTest, TheMachineCheckSeedsTheMachineGuidFromTheMachineId) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  // Only an id of 32 characters can be cut into the groups below. Without one there is nothing to
  // derive the GUID from, so the test is skipped.
  if (id.size() != 32) GTEST_SKIP() << "this computer has no machine id";
  Win32Registry machine;
  machine.SetViewFlags(KEY_WOW64_64KEY);
  // An existing value would be kept, so it has to go first for the check to create a new one.
  machine.DeleteValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_EQ(std::system((std::string(MACHINE_PATH) + " check >/dev/null").c_str()), 0);
  std::string guid;
  ASSERT_TRUE(machine.ReadString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", guid));
  // The id is divided into groups of 8, 4, 4, 4 and 12 characters:
  // 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
  EXPECT_EQ(guid, id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                      id.substr(16, 4) + "-" + id.substr(20));
  // A value that is there stays.
  ASSERT_TRUE(
      machine.WriteString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", std::string("kept")));
  // The same command runs a second time, now with a value present. "kept" is no GUID at all, so
  // the check must leave even such a value alone.
  ASSERT_EQ(std::system((std::string(MACHINE_PATH) + " check >/dev/null").c_str()), 0);
  ASSERT_TRUE(machine.ReadString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", guid));
  EXPECT_EQ(guid, "kept");
}

}  // namespace
}  // namespace push_test
