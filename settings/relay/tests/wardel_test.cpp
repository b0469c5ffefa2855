// The admin relay against the real store hosted by Garrow: requests with the launch code from the
// launching process reach the store and its answers come back; wrong codes, other messaging ids,
// other accounts, other processes and malformed launches are refused; the stop message with the
// code ends the relay.
#include "wardel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "plugin_store_fixture.h"
#include "zendra/ipc_message.h"

namespace {

using zendra::IpcMessageType;
using zendra::IpcValueType;
using Code = std::array<uint8_t, zendra::kLaunchCodeSize>;

constexpr char kRelayName[] = "wardel_test";
constexpr uid_t kUser = 65534;

Code TestCode() {
  Code code{};
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(0xA0 + i);
  return code;
}

std::vector<uint8_t> Wrapped(const zendra::IpcMessage& record, const Code& code) {
  zendra::IpcMessageAdmin admin(record, code);
  size_t size = 0;
  const uint8_t* bytes = admin.Serialize(&size);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// A server of this process, named as the sender's own in what SendFrom sends: the messaging
// library ties the name to this process.
struct SenderServer {
  explicit SenderServer(const char* name) {
    EXPECT_EQ(BexloRunServer(&server, name, BEXLO_SERVER_CLIENT_CALLBACK, &Refuse, nullptr, 0), 0);
  }
  ~SenderServer() {
    if (server != nullptr) BexloStopServer(server);
  }
  static int Refuse(unsigned, const void*, size_t, HANDLE, void*) { return 1; }
  HANDLE server = nullptr;
};

// One message with `server` (or none) as the sender's own server: the receiver's result, or -1
// when the send failed.
int SendFrom(HANDLE server, const char* channel, unsigned id, const std::vector<uint8_t>& payload,
             std::vector<uint8_t>* response = nullptr) {
  HANDLE reply = nullptr;
  if (BexloCreateMessage(&reply) != 0) return -1;
  BexloSendOptions options{};
  options.Size = sizeof(options);
  options.Server = server;
  int result = -1;
  if (BexloSend(channel, 0, id, payload.data(), payload.size(), reply, &options) == 0) {
    result = BexloMessageGetReturnCode(reply);
    size_t length = 0;
    const void* bytes = BexloMessageGetResponse(reply, &length);
    if (response != nullptr && bytes != nullptr)
      response->assign(static_cast<const uint8_t*>(bytes),
                       static_cast<const uint8_t*>(bytes) + length);
  }
  BexloDeleteMessage(reply);
  return result;
}

class WardelTest : public store_test::StoreTest {
 protected:
  // Starts the relay with `codeText` on its standard input; its pid.
  pid_t StartRelay(const std::string& codeText,
                   const std::vector<std::string>& args = {"--name", kRelayName}) {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // Made before the fork: a forked copy of a process with threads must not allocate.
    std::vector<char*> argv;
    std::string program = WARDEL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(input[0], 0);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    std::string line = codeText + "\n";
    EXPECT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(input[1]);
    relays_.push_back(pid);
    return pid;
  }
  // The relay's exit code; -1 when it did not end in time.
  static int WaitRelay(pid_t pid, int timeoutMs = 10000) {
    int status = 0;
    if (!win32::testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                 timeoutMs))
      return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void TearDown() override {
    for (pid_t pid : relays_) win32::testing::EndChild(pid);
    StoreTest::TearDown();
  }
  static std::string RelayLog() { return ReadLog(u"Wardel"); }
  pid_t StartRunningRelay() {
    pid_t pid = StartRelay(wardel::CodeText(TestCode()));
    EXPECT_TRUE(WaitForChannel(kRelayName)) << RelayLog();
    return pid;
  }

  std::vector<pid_t> relays_;
};

TEST(WardelCodeText, EightGroupsOfEightLowerCaseDigitsReadBack) {
  Code code = TestCode();
  std::string text = wardel::CodeText(code);
  EXPECT_EQ(text.substr(0, 8), "a3a2a1a0");
  EXPECT_EQ(text.size(), 64u);
  Code read{};
  ASSERT_TRUE(wardel::ReadCodeText(text, &read));
  EXPECT_EQ(read, code);
  for (std::string bad : {text.substr(1), text + "0", "g" + text.substr(1),
                          text.substr(0, 60) + "+123", std::string(64, ' ')})
    EXPECT_FALSE(wardel::ReadCodeText(bad, &read)) << bad;
}

TEST_F(WardelTest, RequestsWithTheCodeReachTheStoreAndTheAnswerComesBack) {
  RegisterStore();
  pid_t store = StartStore();
  pid_t relay = StartRunningRelay();
  SenderServer launcher("wardel_test_launcher");
  std::vector<uint8_t> response;
  zendra::IpcMessage set =
      store_test::MakeRequest(IpcMessageType::SetValue, u"vessa", u"S-1-5-18", "relay.value",
                              IpcValueType::Int64, zendra::EncodeInt64(42));
  ASSERT_EQ(SendFrom(launcher.server, kRelayName, 3, Wrapped(set, TestCode()), &response), 0)
      << RelayLog();
  zendra::IpcMessage answer;
  ASSERT_TRUE(answer.Deserialize(response.data(), response.size()));
  EXPECT_EQ(answer.result, 0);
  store_test::Answer read = store_test::Request(
      store_test::MakeRequest(IpcMessageType::GetValue, u"vessa", u"S-1-5-18", "relay.value"));
  ASSERT_TRUE(read.response);
  EXPECT_EQ(zendra::ReadInt64(read.response->payload), 42);

  // The stop message with the code ends the relay.
  zendra::IpcMessage empty;
  EXPECT_EQ(SendFrom(launcher.server, kRelayName, 4, Wrapped(empty, TestCode())), 0);
  EXPECT_EQ(WaitRelay(relay), 0);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Stopping"), std::string::npos);
  StopStore(store);
}

// Another process of the same account, with the right code and a server of its own: refused.
TOLM_TEST_CHILD(WardelOtherProcess) {
  SenderServer own("wardel_test_intruder");
  zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  int access = SendFrom(own.server, kRelayName, 3, Wrapped(check, TestCode()));
  int stop = SendFrom(own.server, kRelayName, 4, Wrapped(zendra::IpcMessage{}, TestCode()));
  return access == 1 && stop == 1 ? 0 : 1;
}

TEST_F(WardelTest, OnlyTheLaunchingProcessIsServedEvenWithTheCode) {
  RegisterStore();
  pid_t store = StartStore();
  pid_t relay = StartRunningRelay();
  SenderServer launcher("wardel_test_launcher");
  zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  // The first sender with the code is the launcher.
  ASSERT_EQ(SendFrom(launcher.server, kRelayName, 3, Wrapped(check, TestCode())), 0) << RelayLog();
  struct Case {
    const char* name;
    HANDLE server;
  };
  SenderServer other("wardel_test_other");
  const Case cases[] = {{"no sender channel", nullptr}, {"another channel", other.server}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendFrom(c.server, kRelayName, 3, Wrapped(check, TestCode())), 1);
    EXPECT_EQ(SendFrom(c.server, kRelayName, 4, Wrapped(zendra::IpcMessage{}, TestCode())), 1);
  }
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("WardelOtherProcess", {}), 30000),
            0);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Sender is not the launching process"),
            std::string::npos)
      << RelayLog();
  // The launcher is still served, and stops the relay.
  EXPECT_EQ(SendFrom(launcher.server, kRelayName, 3, Wrapped(check, TestCode())), 0);
  EXPECT_EQ(SendFrom(launcher.server, kRelayName, 4, Wrapped(zendra::IpcMessage{}, TestCode())), 0);
  EXPECT_EQ(WaitRelay(relay), 0);
  StopStore(store);
}

TEST_F(WardelTest, WrongCodesOtherIdsAndBadRecordsAreRefused) {
  pid_t relay = StartRunningRelay();
  zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  Code lastByte = TestCode();
  lastByte[31] ^= 1;
  EXPECT_EQ(Send(kRelayName, 3, Wrapped(check, lastByte), nullptr), 1);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Codes does not match"), std::string::npos);
  EXPECT_EQ(Send(kRelayName, 2, Wrapped(check, TestCode()), nullptr), 1);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Got unsupported message:2"), std::string::npos);
  std::vector<uint8_t> bytes = Wrapped(check, TestCode());
  bytes[0] = 31;  // a code length other than 32
  EXPECT_EQ(Send(kRelayName, 3, bytes, nullptr), 1);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Failed to deserialize"), std::string::npos);
  // A stop with a wrong code leaves the relay running.
  zendra::IpcMessage empty;
  EXPECT_EQ(Send(kRelayName, 4, Wrapped(empty, lastByte), nullptr), 1);
  EXPECT_EQ(WaitRelay(relay, 200), -1);
  EXPECT_TRUE(WaitForChannel(kRelayName, 1000));
  // With the store down, a request with the code fails without a log line.
  SenderServer launcher("wardel_test_launcher");
  EXPECT_EQ(SendFrom(launcher.server, kRelayName, 3, Wrapped(check, TestCode())), 1);
}

// Another account's process, with the right code: refused.
TOLM_TEST_CHILD(WardelOtherAccount) {
  zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  int answer = host_test::HostTest::Send(kRelayName, 4, Wrapped(check, TestCode()), nullptr);
  return answer == 0 ? 0 : 1;
}

TEST_F(WardelTest, ASenderOfAnotherAccountIsRefusedEvenWithTheCode) {
  pid_t relay = StartRunningRelay();
  pid_t child = win32::testing::SpawnChild("WardelOtherAccount", {}, {.uid = kUser, .gid = kUser});
  EXPECT_EQ(win32::testing::WaitChild(child, 30000), 1);
  EXPECT_NE(RelayLog().find("Wardel::IpcCallback: Sender is not the launching user"),
            std::string::npos)
      << RelayLog();
  EXPECT_EQ(WaitRelay(relay, 200), -1);
}

TEST_F(WardelTest, MalformedLaunchesEndWithOne) {
  std::string code = wardel::CodeText(TestCode());
  struct Case {
    std::string code;
    std::vector<std::string> args;
  } cases[] = {
      {code.substr(1), {"--name", kRelayName}},
      {code + "0", {"--name", kRelayName}},
      {"z" + code.substr(1), {"--name", kRelayName}},
      {code, {}},
      {code, {"--name"}},
      {code, {"--name", kRelayName, "--code", code}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.args.size()));
    EXPECT_EQ(WaitRelay(StartRelay(c.code, c.args)), 1);
  }
  EXPECT_NE(RelayLog().find("Wardel::ParseCommandLine: Required parameter(s) missing"),
            std::string::npos);
  EXPECT_NE(RelayLog().find("Failed to parse command line:Unknown option: --code"),
            std::string::npos);
  EXPECT_EQ(RelayLog().find(code), std::string::npos);  // the code is never logged
}

// A code channel as the elevated handle serves it: answers the fetch (messaging id 5) with
// `answer`, recording the sender's channel and the messages that came.
struct CodeChannel {
  explicit CodeChannel(std::vector<uint8_t> bytes) : answer(std::move(bytes)) {
    EXPECT_EQ(BexloRunServer(&server, "wardel_test_code", BEXLO_SERVER_CLIENT_CALLBACK, &OnMessage,
                             this, 0),
              0);
  }
  ~CodeChannel() {
    if (server != nullptr) BexloStopServer(server);
  }
  static int OnMessage(unsigned id, const void*, size_t, HANDLE message, void* context) {
    auto* self = static_cast<CodeChannel*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->ids.push_back(id);
    self->sender = BexloMessageGetSenderChannel(message);
    BexloMessageSetResponse(message, self->answer.data(), self->answer.size());
    return 0;
  }
  std::vector<uint8_t> answer;
  HANDLE server = nullptr;
  std::mutex lock;
  std::vector<unsigned> ids;
  std::string sender;
};

TEST_F(WardelTest, TheCodeFetchedFromTheCodeChannelArmsTheRelay) {
  RegisterStore();
  pid_t store = StartStore();
  Code code = TestCode();
  CodeChannel channel(std::vector<uint8_t>(code.begin(), code.end()));
  // The relay does not read its standard input then.
  pid_t relay = StartRelay("", {"--name", kRelayName, "--code-channel", "wardel_test_code"});
  ASSERT_TRUE(WaitForChannel(kRelayName)) << RelayLog();
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::lock_guard<std::mutex> guard(channel.lock);
    return !channel.ids.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(channel.lock);
    EXPECT_EQ(channel.ids, std::vector<unsigned>{5});
    // The fetch names the relay's own server, which the handle checks.
    EXPECT_EQ(channel.sender, kRelayName);
  }
  zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  // Requests come from the process that serves the code channel, and from no other.
  std::vector<uint8_t> response;
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    return SendFrom(channel.server, kRelayName, 3, Wrapped(check, code), &response) == 0;
  })) << RelayLog();
  SenderServer first("wardel_test_first");
  EXPECT_EQ(SendFrom(first.server, kRelayName, 3, Wrapped(check, code)), 1);
  Code other = code;
  other[0] ^= 1;
  EXPECT_EQ(SendFrom(channel.server, kRelayName, 3, Wrapped(check, other)), 1);
  EXPECT_EQ(SendFrom(channel.server, kRelayName, 4, Wrapped(zendra::IpcMessage{}, code)), 0);
  EXPECT_EQ(WaitRelay(relay), 0);
  StopStore(store);
}

// The launcher may send its first request as soon as its channel has handed the code over, before
// the answer has reached the relay: here that request is sent while the fetch is still being
// answered, and the answer is held back until the request has its result or two seconds have
// passed. The request waits in the relay for the code and is served.
TEST_F(WardelTest, ARequestThatOvertakesTheCodeWaitsForItAndIsServed) {
  RegisterStore();
  pid_t store = StartStore();
  const Code code = TestCode();
  const zendra::IpcMessage check =
      store_test::MakeRequest(IpcMessageType::AccessCheck, u"vessa", u"S-1-5-18", "");
  struct Eager {
    ~Eager() {
      if (server != nullptr) BexloStopServer(server);
      if (sender.joinable()) sender.join();
    }
    HANDLE server = nullptr;
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    std::thread sender;
    std::mutex lock;
    std::condition_variable done;
    int result = -2;  // -2: not sent yet
  } eager;
  eager.request = Wrapped(check, code);
  eager.answer.assign(code.begin(), code.end());
  auto onMessage = [](unsigned id, const void*, size_t, HANDLE message, void* context) {
    auto* self = static_cast<Eager*>(context);
    if (id != wardel::kFetchCodeMessagingId || self->sender.joinable()) return 1;
    self->sender = std::thread([self] {
      const int result = SendFrom(self->server, kRelayName, 3, self->request);
      std::lock_guard<std::mutex> guard(self->lock);
      self->result = result;
      self->done.notify_all();
    });
    {
      std::unique_lock<std::mutex> guard(self->lock);
      self->done.wait_for(guard, std::chrono::seconds(2), [self] { return self->result != -2; });
    }
    BexloMessageSetResponse(message, self->answer.data(), self->answer.size());
    return 0;
  };
  ASSERT_EQ(BexloRunServer(&eager.server, "wardel_test_code", BEXLO_SERVER_CLIENT_CALLBACK,
                           onMessage, &eager, 0),
            0);
  pid_t relay = StartRelay("", {"--name", kRelayName, "--code-channel", "wardel_test_code"});
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::lock_guard<std::mutex> guard(eager.lock);
    return eager.result != -2;
  })) << RelayLog();
  eager.sender.join();
  EXPECT_EQ(eager.result, 0) << RelayLog();
  EXPECT_EQ(RelayLog().find("No launch code yet"), std::string::npos) << RelayLog();
  EXPECT_EQ(SendFrom(eager.server, kRelayName, 4, Wrapped(zendra::IpcMessage{}, code)), 0);
  EXPECT_EQ(WaitRelay(relay), 0);
  StopStore(store);
}

TEST_F(WardelTest, ACodeChannelThatGivesNoCodeEndsTheRelayWithOne) {
  for (size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    CodeChannel channel(std::vector<uint8_t>(size, 7));
    pid_t relay = StartRelay("", {"--name", kRelayName, "--code-channel", "wardel_test_code"});
    EXPECT_EQ(WaitRelay(relay), 1);
  }
  // No channel at all.
  EXPECT_EQ(WaitRelay(StartRelay("", {"--name", kRelayName, "--code-channel", "wardel_none"})), 1);
  EXPECT_NE(RelayLog().find("Failed to fetch the launch code from 'wardel_none'"),
            std::string::npos)
      << RelayLog();
}

}  // namespace
