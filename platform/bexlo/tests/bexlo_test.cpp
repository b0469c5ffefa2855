// The messaging library between real processes: servers and senders run in this test process
// and in child processes started from it, some under another account or in another session.
#include "bexlo/bexlo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "frame.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::testing::ChildOptions;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;

// Message types every test server understands.
constexpr unsigned kEcho = 1;      // response = payload, return code 7
constexpr unsigned kIdentity = 2;  // response = "<sid>|<admin>|<current user>|<sender channel>"
constexpr unsigned kSleep = 3;     // sleeps the payload's decimal milliseconds, return code 0
constexpr unsigned kDie = 4;       // the server process is killed while it handles the request
constexpr unsigned kForward = 5;   // sends kEcho to the channel named by the payload (scope 0)
constexpr unsigned kCallbackSender = 6;  // response "1" when the sender channel is a library-named
                                         // server of the sender, else "0"
constexpr unsigned kStop = 99;           // the child server stops and ends
constexpr int kEchoCode = 7;

std::string Text(const void* data, size_t length) {
  return length == 0 ? std::string() : std::string(static_cast<const char*>(data), length);
}

void Respond(HANDLE message, const std::string& text) {
  BexloMessageSetResponse(message, text.data(), text.size());
}

std::string DescribeSender(HANDLE message) {
  std::string sid;
  if (PSID bytes = BexloMessageGetClientSID(message)) {
    sid = win32::Utf16ToUtf8(win32::security::SidToString(bytes));
    BexloMessageFreeSID(bytes);
  }
  return sid + "|" + std::to_string(BexloMessageIsClientAdmin(message)) + "|" +
         std::to_string(BexloMessageIsClientCurrentUser(message)) + "|" +
         BexloMessageGetSenderChannel(message);
}

std::atomic<bool> g_childStop{false};

// The callback of every test server, in this process and in child processes.
int StandardCallback(unsigned type, const void* data, size_t length, HANDLE message, void*) {
  switch (type) {
    case kEcho:
      BexloMessageSetResponse(message, data, length);
      return kEchoCode;
    case kIdentity:
      Respond(message, DescribeSender(message));
      return 0;
    case kCallbackSender:
      Respond(message, std::to_string(BexloMessageIsSenderCallbackServer(message)));
      return 0;
    case kSleep:
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(Text(data, length))));
      return 0;
    case kDie:
      ::kill(::getpid(), SIGKILL);
      return 0;
    case kForward: {
      HANDLE reply = nullptr;
      BexloCreateMessage(&reply);
      std::string name = Text(data, length);
      int r = BexloSend(name.c_str(), 0, kEcho, "hop", 3, reply, nullptr);
      size_t size = 0;
      const void* bytes = BexloMessageGetResponse(reply, &size);
      Respond(message, std::to_string(r) + ":" + Text(bytes, size));
      int code = r == 0 ? BexloMessageGetReturnCode(reply) : -1;
      BexloDeleteMessage(reply);
      return code;
    }
    case kStop:
      g_childStop = true;
      return 0;
    default:
      return 999;
  }
}

// A server child: args[0] is its name ("-" for a library-chosen one, written to args[1]).
TOLM_TEST_CHILD(BexloServerChild) {
  HANDLE server = nullptr;
  const char* name = args.at(0) == "-" ? nullptr : args[0].c_str();
  if (BexloRunServer(&server, name, 64, StandardCallback, nullptr, 0) != 0) return 2;
  while (!g_childStop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return BexloStopServer(server) == 0 ? 0 : 3;
}

// A sender child: sends args[1] (type) to args[0] in scope 0 `args[2]` times; exit code: the first
// failing result, or 0. With a fourth argument it sends kIdentity and writes the answer there.
TOLM_TEST_CHILD(BexloSenderChild) {
  int count = std::stoi(args.at(2));
  unsigned type = static_cast<unsigned>(std::stoul(args.at(1)));
  for (int i = 0; i < count; ++i) {
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    std::string payload = "msg-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    int r = BexloSend(args[0].c_str(), 0, type, payload.data(), payload.size(), reply, nullptr);
    size_t size = 0;
    const void* bytes = BexloMessageGetResponse(reply, &size);
    std::string response = Text(bytes, size);
    int code = BexloMessageGetReturnCode(reply);
    BexloDeleteMessage(reply);
    if (r != 0) return r;
    if (args.size() > 3) {
      std::ofstream(args[3]) << response;
    } else if (type == kEcho && (response != payload || code != kEchoCode)) {
      return 100;
    }
  }
  return 0;
}

// Reports which of the servers named in args are running, scope by scope: bit (4 * i + scope).
TOLM_TEST_CHILD(BexloProbeChild) {
  int bits = 0;
  for (size_t i = 0; i < args.size(); ++i)
    for (int scope = 0; scope < 4; ++scope)
      if (BexloIsServerRunning(args[i].c_str(), scope)) bits |= 1 << (4 * i + scope);
  return bits;
}

// A child that runs a callback server and writes its name, then waits to be killed.
TOLM_TEST_CHILD(BexloCallbackOwnerChild) {
  HANDLE own = nullptr;
  if (BexloRunServer(&own, nullptr, 1, StandardCallback, nullptr, 0) != 0) return 2;
  // Learn our own name through a server that reports the sender channel.
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 0, nullptr, own, nullptr, 0};
  if (BexloSend(args.at(0).c_str(), 0, kIdentity, nullptr, 0, reply, &options) != 0) return 3;
  size_t size = 0;
  const void* bytes = BexloMessageGetResponse(reply, &size);
  std::string identity = Text(bytes, size);
  std::ofstream(args.at(1)) << identity.substr(identity.rfind('|') + 1);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class BexloTest : public win32::testing::MachineTest {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    for (HANDLE server : servers_) BexloStopServer(server);
    MachineTest::TearDown();
  }

  HANDLE Run(const char* name, BexloServerCallback callback = StandardCallback,
             void* context = nullptr, unsigned flags = 64) {
    HANDLE server = nullptr;
    EXPECT_EQ(BexloRunServer(&server, name, flags, callback, context, 0), 0) << name;
    servers_.push_back(server);
    return server;
  }

  void StopOwned(HANDLE server) {
    EXPECT_EQ(BexloStopServer(server), 0);
    std::erase(servers_, server);
  }

  // Starts a server child and waits until its name answers in `scope` (from this session).
  pid_t StartServerChild(const std::string& name, const ChildOptions& options = {}, int scope = 0) {
    pid_t pid = SpawnChild("BexloServerChild", {name}, options);
    children_.push_back(pid);
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] { return BexloIsServerRunning(name.c_str(), scope) != 0; }, 30000))
        << name;
    return pid;
  }

  int Wait(pid_t pid) {
    int code = WaitChild(pid, 20000);
    std::erase(children_, pid);
    return code;
  }

  struct Answer {
    int result = -1;
    int code = -1;
    std::string response;
  };
  Answer SendAndRead(const char* name, int scope, unsigned type, const std::string& payload,
                     const void* options = nullptr) {
    Answer a;
    HANDLE reply = nullptr;
    EXPECT_EQ(BexloCreateMessage(&reply), 0);
    a.result = BexloSend(name, scope, type, payload.data(), payload.size(), reply, options);
    size_t size = 0;
    const void* bytes = BexloMessageGetResponse(reply, &size);
    a.response = Text(bytes, size);
    a.code = BexloMessageGetReturnCode(reply);
    BexloDeleteMessage(reply);
    return a;
  }

  // The children write their few bytes in one go when the file closes, so a file with text in
  // it is complete (an existing one may still be empty).
  std::string ReadFileWhenPresent(const fs::path& path) {
    std::string text;
    win32::testing::WaitFor(
        [&] {
          std::ifstream in(path);
          text.assign(std::istreambuf_iterator<char>(in), {});
          return !text.empty();
        },
        30000);
    return text;
  }

  std::vector<pid_t> children_;
  std::vector<HANDLE> servers_;
};

TEST_F(BexloTest, RequestReachesAnotherProcessAndItsAnswerComesBack) {
  StartServerChild("ECHO_SERVICE");
  auto a = SendAndRead("ECHO_SERVICE", 0, kEcho, "hello");
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.code, kEchoCode);
  EXPECT_EQ(a.response, "hello");

  auto empty = SendAndRead("ECHO_SERVICE", 1, kEcho, "");
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.code, kEchoCode);
  EXPECT_EQ(empty.response, "");

  auto unknown = SendAndRead("ECHO_SERVICE", 0, 12345, "x");
  EXPECT_EQ(unknown.result, 0);
  EXPECT_EQ(unknown.code, 999);

  // Without a reply message the send still waits for the callback and reports delivery.
  EXPECT_EQ(BexloSend("ECHO_SERVICE", 0, kEcho, "x", 1, nullptr, nullptr), 0);
}

TEST_F(BexloTest, LargestMessageTravelsBothWaysAndALargerOneIsRefused) {
  StartServerChild("BIG_SERVICE");
  std::string big(BEXLO_MAX_MESSAGE_SIZE, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  // 32 MiB each way takes seconds in a Debug or sanitizer build on a loaded machine.
  BexloSendOptions32 options{24, 120000, 0, 0, 0, 0};
  auto a = SendAndRead("BIG_SERVICE", 0, kEcho, big, &options);
  EXPECT_EQ(a.result, 0);
  EXPECT_TRUE(a.response == big);
  std::string tooBig(BEXLO_MAX_MESSAGE_SIZE + 1, 'x');
  EXPECT_EQ(BexloSend("BIG_SERVICE", 0, kEcho, tooBig.data(), tooBig.size(), nullptr, nullptr),
            BEXLO_MESSAGE_TOO_LARGE);
}

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};

  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  bool WaitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

int GateCallback(unsigned type, const void*, size_t, HANDLE, void* context) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered++;
  bool opened = gate->WaitOpen(std::chrono::seconds(10));
  gate->finished++;
  return opened ? 0 : 1;
}

TEST_F(BexloTest, PostReturnsOnceDeliveredWithoutWaitingForTheCallback) {
  Gate gate;
  Run("POST_TARGET", GateCallback, &gate);
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  // The callback blocks until the gate opens; a send that waited for it would time out (4).
  BexloSendOptions32 post{24, 1000, 0, 0, 0, 1};
  EXPECT_EQ(BexloSend("POST_TARGET", 0, 1, "p", 1, reply, &post), 0);
  EXPECT_EQ(BexloMessageGetReturnCode(reply), 0);
  BexloDeleteMessage(reply);
  EXPECT_EQ(gate.finished.load(), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.entered.load() == 1; }));
  gate.Open();
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.finished.load() == 1; }));
}

// A server whose callback defers every request's answer: the handles wait here for the test to
// send them, each with the request's payload.
struct Deferrals {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<HANDLE, std::string>> waiting;
  std::atomic<int> calls{0};
  // What the callback saw: a second deferral refused, and what a post's deferral gave.
  std::atomic<int> secondRefused{0};
  std::atomic<int> postRefused{0};

  // The next answer to send, once its callback has deferred it.
  std::pair<HANDLE, std::string> Next() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !waiting.empty(); }))
      return {nullptr, ""};
    auto next = waiting.front();
    waiting.erase(waiting.begin());
    return next;
  }
};

int DeferringCallback(unsigned type, const void* data, size_t length, HANDLE message,
                      void* context) {
  auto* deferrals = static_cast<Deferrals*>(context);
  ++deferrals->calls;
  HANDLE deferred = BexloMessageDeferResponse(message);
  if (deferred == nullptr) {
    ++deferrals->postRefused;
    return 0;
  }
  if (BexloMessageDeferResponse(message) == nullptr) ++deferrals->secondRefused;
  Respond(message, "not this");  // a deferred answer is not the callback's
  std::lock_guard lock(deferrals->mutex);
  deferrals->waiting.emplace_back(deferred, Text(data, length));
  deferrals->arrived.notify_all();
  return 1;
}

TEST_F(BexloTest, ADeferredAnswerLeavesFromAnotherThreadAndHoldsBackTheConnectionsNextRequest) {
  Deferrals deferrals;
  Run("DEFER_SERVICE", DeferringCallback, &deferrals);
  // Each sender's request is answered from this thread after its callback returned.
  constexpr int kSenders = 3;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kSenders; ++i)
    answers.push_back(std::async(std::launch::async, [this, i] {
      return SendAndRead("DEFER_SERVICE", 0, kEcho, "request " + std::to_string(i));
    }));
  for (int i = 0; i < kSenders; ++i) {
    auto [deferred, payload] = deferrals.Next();
    ASSERT_NE(deferred, nullptr);
    const std::string answer = "answer to " + payload;
    EXPECT_EQ(BexloSendDeferredResponse(deferred, 40 + i, answer.data(), answer.size()), 0);
    // A handle answers once.
    EXPECT_EQ(BexloSendDeferredResponse(deferred, 0, nullptr, 0), ERROR_INVALID_HANDLE);
  }
  std::vector<std::string> got;
  for (auto& answer : answers) {
    Answer a = answer.get();
    EXPECT_EQ(a.result, 0);
    EXPECT_GE(a.code, 40);
    got.push_back(a.response);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"answer to request 0", "answer to request 1",
                                           "answer to request 2"}));
  EXPECT_EQ(deferrals.secondRefused.load(), kSenders);

  // A sender that sends its next request before its answer came (no library sender does) has it
  // served only once the answer is out: answers leave in the order of their requests.
  const std::string name = "DEFER_SERVICE";
  auto request = [&](const std::string& payload) {
    bexlo::Request r;
    r.messageType = kEcho;
    r.name = name;
    r.payload.assign(payload.begin(), payload.end());
    return bexlo::EncodeRequest(r);
  };
  bexlo::UniqueFd connection;
  ASSERT_EQ(bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), name, bexlo::Deadline::AfterMs(5000),
                                   &connection),
            0);
  const int fd = connection.get();
  auto send = [&](std::vector<uint8_t> frame) {
    iovec iov{frame.data(), frame.size()};
    return bexlo::SendAll(fd, &iov, 1, bexlo::Deadline::AfterMs(5000));
  };
  ASSERT_EQ(send(request("first")), 0);
  auto [first, firstPayload] = deferrals.Next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(firstPayload, "first");
  ASSERT_EQ(send(request("second")), 0);
  // The second request's callback waits for the first answer.
  {
    std::unique_lock lock(deferrals.mutex);
    EXPECT_FALSE(deferrals.arrived.wait_for(lock, std::chrono::milliseconds(200),
                                            [&] { return !deferrals.waiting.empty(); }));
  }
  EXPECT_EQ(BexloSendDeferredResponse(first, 1, "1", 1), 0);
  auto [next, nextPayload] = deferrals.Next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(nextPayload, "second");
  EXPECT_EQ(BexloSendDeferredResponse(next, 2, "22", 2), 0);
  for (const std::string expected : {"1", "22"}) {
    uint8_t header[bexlo::kHeaderSize];
    ASSERT_EQ(bexlo::RecvAll(fd, header, sizeof header, bexlo::Deadline::AfterMs(30000)), 0);
    auto h = bexlo::DecodeHeader(header, sizeof header, bexlo::kKindReply);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->code, static_cast<int32_t>(expected.size()));
    std::string body(h->payloadLength, '\0');
    ASSERT_EQ(bexlo::RecvAll(fd, body.data(), body.size(), bexlo::Deadline::AfterMs(30000)), 0);
    EXPECT_EQ(body, expected);
  }
  connection.Reset();

  // A post is answered on delivery: its callback cannot defer.
  BexloSendOptions32 post{24, 5000, 0, 0, 0, 1};
  EXPECT_EQ(BexloSend("DEFER_SERVICE", 0, kEcho, "p", 1, nullptr, &post), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return deferrals.postRefused.load() == 1; }));
  EXPECT_EQ(BexloMessageDeferResponse(nullptr), nullptr);
  EXPECT_EQ(BexloSendDeferredResponse(nullptr, 0, nullptr, 0), ERROR_INVALID_HANDLE);
}

TEST_F(BexloTest, ADeferredAnswerReachesItsSenderAfterTheServerHasLetTheConnectionGo) {
  // The answer holds the connection's descriptor with the server: a server that stops closes the
  // connections no thread serves, this one among them, and the descriptors opened after that must
  // not take its number while the answer still has to leave on it.
  Deferrals deferrals;
  HANDLE server = Run("DEFER_STOPPING", DeferringCallback, &deferrals);
  auto answer = std::async(std::launch::async,
                           [this] { return SendAndRead("DEFER_STOPPING", 0, kEcho, "late"); });
  auto [deferred, payload] = deferrals.Next();
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(payload, "late");
  StopOwned(server);
  std::vector<bexlo::UniqueFd> opened;
  for (int i = 0; i < 8; ++i) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    opened.emplace_back(pipe[0]);
    opened.emplace_back(pipe[1]);
  }
  EXPECT_EQ(BexloSendDeferredResponse(deferred, 7, "kept", 4), 0);
  Answer a = answer.get();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.code, 7);
  EXPECT_EQ(a.response, "kept");
}

// An unconfirmed post waits for the acknowledgement of the post before it on its connection, not
// for its own: the second post returns at once although the server reads nothing more of the
// connection while the first post's callback runs; a third then waits for the second's
// acknowledgement and gives up at its time-out unsent.
TEST_F(BexloTest, AnUnconfirmedPostWaitsForTheAcknowledgementOfThePostBeforeItNotForItsOwn) {
  Gate gate;
  Run("POST_PIPE", GateCallback, &gate);
  BexloSendOptions32 post{24, 1000, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
  ASSERT_EQ(BexloSend("POST_PIPE", 0, 1, "1", 1, nullptr, &post), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return gate.entered.load() == 1; }));
  // A wait for its own acknowledgement would end at the time-out (4): the server reads it only
  // once the first callback has returned.
  EXPECT_EQ(BexloSend("POST_PIPE", 0, 1, "2", 1, nullptr, &post), 0);
  BexloSendOptions32 shortPost{24, 200, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
  EXPECT_EQ(BexloSend("POST_PIPE", 0, 1, "3", 1, nullptr, &shortPost), BEXLO_TIMEOUT);
  EXPECT_EQ(gate.entered.load(), 1);
  gate.Open();
  // The second post was delivered; the third never left.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.finished.load() == 2; }));
  EXPECT_EQ(BexloSend("POST_PIPE", 0, 1, "4", 1, nullptr, &post), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.finished.load() == 3; }));
  EXPECT_EQ(gate.entered.load(), 3);
}

// An unconfirmed post more than a second after the message before it on its connection waits for
// its own acknowledgement: its server may be giving the quiet connection up just then, and would
// drop it unread. Here the server reads nothing more of the connection while the first post's
// callback runs, so the second post, a second and a bit later, gives up at its time-out.
TEST_F(BexloTest, AnUnconfirmedPostOnAConnectionQuietForASecondWaitsForItsOwnAcknowledgement) {
  Gate gate;
  HANDLE server = Run("POST_QUIET", GateCallback, &gate);
  BexloSendOptions32 post{24, 5000, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
  ASSERT_EQ(BexloSend("POST_QUIET", 0, 1, "1", 1, nullptr, &post), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return gate.entered.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  BexloSendOptions32 shortPost{24, 300, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
  EXPECT_EQ(BexloSend("POST_QUIET", 0, 1, "2", 1, nullptr, &shortPost), BEXLO_TIMEOUT);
  EXPECT_EQ(gate.finished.load(), 0);
  gate.Open();
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.finished.load() >= 1; }));
  EXPECT_EQ(BexloSend("POST_QUIET", 0, 1, "3", 1, nullptr, &post), 0);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gate.finished.load() >= 2; }));
  // The second post may still be read from its closed connection: its callback ends before the
  // gate does.
  StopOwned(server);
}

// A server that records the payload of every message in the order its callbacks began; the
// callback of "0" waits for the gate.
struct OrderLog {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> seen;

  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

int OrderLogCallback(unsigned, const void* data, size_t length, HANDLE, void* context) {
  auto* log = static_cast<OrderLog*>(context);
  std::string payload = Text(data, length);
  {
    std::lock_guard lock(log->mutex);
    log->seen.push_back(payload);
  }
  log->gate.entered++;
  if (payload == "0" && !log->gate.WaitOpen(std::chrono::seconds(10))) return 1;
  log->gate.finished++;
  return 0;
}

// The unconfirmed posts of all a process's threads to one server keep their order: while the
// callback of "0" holds the connection where "1" waits unread, another thread's unconfirmed post
// takes that connection and waits for "1" to be acknowledged (here it gives up at its time-out
// unsent), and the next one is served after "1". A post (BEXLO_POST) from another thread is not
// held up: it goes on a connection of its own and is served beside them.
TEST_F(BexloTest, UnconfirmedPostsOfEveryThreadKeepTheirOrderAndOtherPostsAreNotHeldBehindThem) {
  struct Case {
    const char* server;
    uint32_t mode;  // of the other thread's posts
  };
  for (const Case& c :
       {Case{"ORDER_UNCONFIRMED", BEXLO_POST_UNCONFIRMED}, Case{"ORDER_POST", BEXLO_POST}}) {
    SCOPED_TRACE(c.server);
    OrderLog log;
    HANDLE server = Run(c.server, OrderLogCallback, &log);
    BexloSendOptions32 post{24, 5000, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
    ASSERT_EQ(BexloSend(c.server, 0, 1, "0", 1, nullptr, &post), 0);
    // Returns once in the connection, where the server reads it only after the callback of "0".
    ASSERT_EQ(BexloSend(c.server, 0, 1, "1", 1, nullptr, &post), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return log.gate.entered.load() == 1; }));

    // Short only where the send is to give up.
    const uint32_t timeoutMs = c.mode == BEXLO_POST_UNCONFIRMED ? 300 : 5000;
    BexloSendOptions32 first{24, timeoutMs, 0, 0, 0, c.mode};
    int result = -1;
    std::thread([&] { result = BexloSend(c.server, 0, 1, "2", 1, nullptr, &first); }).join();
    if (c.mode == BEXLO_POST_UNCONFIRMED) {
      EXPECT_EQ(result, BEXLO_TIMEOUT);
      EXPECT_EQ(log.Seen(), std::vector<std::string>{"0"});
      // Waits for "1" to be read, which the gate lets happen, then goes on the same connection.
      BexloSendOptions32 other{24, 5000, 0, 0, 0, c.mode};
      std::thread third([&] { result = BexloSend(c.server, 0, 1, "3", 1, nullptr, &other); });
      log.gate.Open();
      third.join();
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(win32::testing::WaitFor([&] { return log.gate.finished.load() == 3; }));
      EXPECT_EQ(log.Seen(), (std::vector<std::string>{"0", "1", "3"}));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(win32::testing::WaitFor([&] { return log.gate.finished.load() == 1; }));
      EXPECT_EQ(log.Seen(), (std::vector<std::string>{"0", "2"}));
      log.gate.Open();
      EXPECT_TRUE(win32::testing::WaitFor([&] { return log.gate.finished.load() == 3; }));
      EXPECT_EQ(log.Seen(), (std::vector<std::string>{"0", "2", "1"}));
    }
    StopOwned(server);
  }
}

// A server whose first message's callback waits for the gate and then stops the server, so that
// nothing more is read from the connection that message came on.
struct StoppingServer {
  Gate gate;
  HANDLE server = nullptr;
  std::atomic<bool> stopped{false};
};

int StopAfterGateCallback(unsigned, const void*, size_t, HANDLE, void* context) {
  auto* target = static_cast<StoppingServer*>(context);
  target->gate.entered++;
  target->gate.WaitOpen(std::chrono::seconds(10));
  BexloStopServer(target->server);
  target->gate.finished++;
  target->stopped = true;
  return 0;
}

// Whether the thread `tid` of this process waits in a receive now.
bool WaitsInReceive(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_recvfrom || number == SYS_recvmsg);
}

// A post (1, and any value but 0 and 2) to a server that stops before reading it fails with a
// result of its own, in both option layouts. An unconfirmed post (2) returns 0 once it is in the
// connection and is lost; the next message there fails instead. The first post's callback holds the
// server's reading of the connection up until the second post has been sent (the sender waits for
// its acknowledgement, or has returned), then stops the server.
TEST_F(BexloTest, APostToAServerThatStopsBeforeReadingItFailsUnlessItIsUnconfirmed) {
  struct Case {
    uint32_t size;
    uint32_t post;
    bool returnsZero;
  };
  const Case cases[] = {
      {24, BEXLO_POST, false},
      {40, BEXLO_POST, false},
      {24, 3, false},
      {40, 0xFFFFFFFFu, false},
      {24, BEXLO_POST_UNCONFIRMED, true},
      {40, BEXLO_POST_UNCONFIRMED, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("Size " + std::to_string(c.size) + ", Post " + std::to_string(c.post));
    const std::string name = "POST_STOP_" + std::to_string(row++);
    StoppingServer target;
    target.server = Run(name.c_str(), StopAfterGateCallback, &target);
    BexloSendOptions wide{sizeof(BexloSendOptions), 5000, nullptr, nullptr, nullptr, c.post};
    BexloSendOptions32 narrow{24, 5000, 0, 0, 0, c.post};
    const void* options = c.size == 24 ? static_cast<const void*>(&narrow) : &wide;
    ASSERT_EQ(BexloSend(name.c_str(), 0, 1, "1", 1, nullptr, options), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return target.gate.entered.load() == 1; }));
    const pid_t sender = ::gettid();
    std::atomic<bool> returned{false};
    std::thread opener([&] {
      win32::testing::WaitFor([&] { return returned.load() || WaitsInReceive(sender); });
      target.gate.Open();
    });
    const int r = BexloSend(name.c_str(), 0, 1, "2", 1, nullptr, options);
    returned = true;
    opener.join();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return target.stopped.load(); }));
    std::erase(servers_, target.server);
    if (c.returnsZero)
      EXPECT_EQ(r, 0);
    else
      EXPECT_NE(r, 0);
    EXPECT_EQ(target.gate.entered.load(), 1);  // the second post was never read
    EXPECT_NE(BexloSend(name.c_str(), 0, 1, "3", 1, nullptr, options), 0);
  }
}

// Posts args[1] messages to args[0] (scope 0) with Post args[2] and ends at once; exit code: the
// first failure.
TOLM_TEST_CHILD(BexloPosterChild) {
  const auto mode = static_cast<uint32_t>(std::stoul(args.at(2)));
  BexloSendOptions32 post{24, 5000, 0, 0, 0, mode};
  for (int i = 0, n = std::stoi(args.at(1)); i < n; ++i) {
    std::string payload = std::to_string(i);
    if (int r = BexloSend(args[0].c_str(), 0, 1, payload.data(), payload.size(), nullptr, &post))
      return r;
  }
  return 0;
}

struct PostLog {
  std::mutex mutex;
  std::vector<int> seen;
};

int PostLogCallback(unsigned, const void* data, size_t length, HANDLE, void* context) {
  auto* log = static_cast<PostLog*>(context);
  int value = std::stoi(Text(data, length));
  // Some callbacks take a moment, so that a later post served beside them would overtake them.
  if (value % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard lock(log->mutex);
  log->seen.push_back(value);
  return 0;
}

// Posts and unconfirmed posts alike: an unconfirmed post that was not acknowledged yet when its
// sender ended is in its connection still, which the server reads to the end.
TEST_F(BexloTest, EveryPostOfASenderThatEndsAtOnceIsDeliveredInOrder) {
  for (uint32_t mode : {BEXLO_POST, BEXLO_POST_UNCONFIRMED}) {
    SCOPED_TRACE("Post " + std::to_string(mode));
    const std::string name = "POST_SINK_" + std::to_string(mode);
    PostLog log;
    HANDLE server = Run(name.c_str(), PostLogCallback, &log);
    constexpr int kPosts = 200;
    pid_t pid =
        SpawnChild("BexloPosterChild", {name, std::to_string(kPosts), std::to_string(mode)});
    children_.push_back(pid);
    EXPECT_EQ(Wait(pid), 0);
    // 0 meant delivered: every callback runs although the sender is gone.
    EXPECT_TRUE(win32::testing::WaitFor([&] {
      std::lock_guard lock(log.mutex);
      return log.seen.size() >= kPosts;
    }));
    StopOwned(server);  // no callback runs any more: the log is the server's last word
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.seen.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(log.seen[i], i);
  }
}

// The server's byte budget follows a sender's requests of every size on its kept connection,
// posts among them, and is whole again after them: three large requests at once (more than half
// of the budget together) are all served.
TEST_F(BexloTest, RequestsOfEverySizeOneAfterAnotherLeaveTheWholeByteBudget) {
  Run("BUDGET_SERVICE");
  const size_t sizes[] = {10, 1u << 20, 100, 20u << 10, 16u << 10, (16u << 10) + 1, 0, 2u << 20};
  BexloSendOptions32 post{24, 5000, 0, 0, 0, 1};
  for (int round = 0; round < 24; ++round) {
    for (size_t size : sizes) {
      std::string payload(size, static_cast<char>('a' + round % 26));
      auto a = SendAndRead("BUDGET_SERVICE", 0, kEcho, payload);
      ASSERT_EQ(a.result, 0) << round << " " << size;
      ASSERT_EQ(a.response, payload) << round << " " << size;
      ASSERT_EQ(
          BexloSend("BUDGET_SERVICE", 0, kEcho, payload.data(), payload.size(), nullptr, &post), 0)
          << round << " " << size;
    }
  }
  constexpr size_t kLarge = 20u << 20;
  std::vector<Answer> answers(3);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back(
        [&] { answer = SendAndRead("BUDGET_SERVICE", 0, kEcho, std::string(kLarge, 'L')); });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.response.size(), kLarge);
  }
}

TEST_F(BexloTest, MissingServerGivesNoSuchServerInEveryScope) {
  for (int scope = 0; scope < 4; ++scope) {
    EXPECT_EQ(BexloSend("NOBODY_HERE", scope, 1, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER)
        << scope;
    EXPECT_EQ(BexloIsServerRunning("NOBODY_HERE", scope), 0) << scope;
  }
}

TEST_F(BexloTest, IdentityComesFromTheSendersAccount) {
  Run("IDENTITY_SERVICE");
  auto fromRoot = SendAndRead("IDENTITY_SERVICE", 0, kIdentity, "S-1-5-21-1-2-3-500|1|1|forged");
  EXPECT_EQ(fromRoot.result, 0);
  EXPECT_EQ(fromRoot.response, "S-1-5-18|1|1|");

  fs::path out = root() / "identity.txt";
  ::chmod(root().c_str(), 0777);
  // Several requests on the sender's kept connection (the file holds the last answer): each is
  // told the sender's own account, and the next sender's connection is told its own.
  pid_t pid = SpawnChild("BexloSenderChild", {"IDENTITY_SERVICE", "2", "3", out.string()},
                         ChildOptions{.uid = 65534, .gid = 65534});
  children_.push_back(pid);
  EXPECT_EQ(Wait(pid), 0);
  std::string expected = win32::Utf16ToUtf8(win32::identity::SidStringForUid(65534)) + "|0|0|";
  EXPECT_EQ(ReadFileWhenPresent(out), expected);
  EXPECT_EQ(SendAndRead("IDENTITY_SERVICE", 0, kIdentity, "").response, "S-1-5-18|1|1|");
}

TEST_F(BexloTest, SenderOfTheServersOwnAccountIsTheCurrentUser) {
  // The machine's SID exists before unprivileged processes look at it, as on a set-up machine.
  std::string sid = win32::Utf16ToUtf8(win32::identity::SidStringForUid(65534));
  ::chmod(root().c_str(), 0777);
  // An ordinary account runs servers in its own session.
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(65534, 5, &session), ERROR_SUCCESS);
  ChildOptions nobody{.uid = 65534, .gid = 65534, .extraEnv = {"TOLM_SESSION_ID=5"}};
  StartServerChild("NOBODY_SERVICE", nobody, 2);
  fs::path out = root() / "identity.txt";
  pid_t pid = SpawnChild("BexloSenderChild", {"NOBODY_SERVICE", "2", "1", out.string()}, nobody);
  children_.push_back(pid);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(ReadFileWhenPresent(out), sid + "|0|1|");
  // Root is an administrator there, but not that server's user.
  EXPECT_EQ(SendAndRead("NOBODY_SERVICE", 2, kIdentity, "").response, "S-1-5-18|1|0|");
}

TEST_F(BexloTest, SenderChannelNamesTheSendersOwnServerWhichCanBeCalledBack) {
  Run("STORE_LIKE");
  HANDLE own = Run(nullptr, StandardCallback, nullptr, 1);
  BexloSendOptions options{sizeof(BexloSendOptions), 0, nullptr, own, nullptr, 0};
  auto a = SendAndRead("STORE_LIKE", 0, kIdentity, "", &options);
  ASSERT_EQ(a.result, 0);
  std::string channel = a.response.substr(a.response.rfind('|') + 1);
  ASSERT_FALSE(channel.empty());
  // The receiver reaches that channel in scope 3, as a store notifies its subscribers.
  EXPECT_EQ(BexloIsServerRunning(channel.c_str(), 3), 1);
  EXPECT_EQ(BexloIsServerRunning(channel.c_str(), 0), 0);
  auto back = SendAndRead(channel.c_str(), 3, kEcho, "notify");
  EXPECT_EQ(back.result, 0);
  EXPECT_EQ(back.response, "notify");

  // The same in the 24-byte layout, whose server field is 32 bits wide.
  BexloSendOptions32 narrow{24, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(own)),
                            0,  0};
  auto b = SendAndRead("STORE_LIKE", 0, kIdentity, "", &narrow);
  EXPECT_EQ(b.response.substr(b.response.rfind('|') + 1), channel);

  // A handle that is not one of this process's servers is refused before anything is sent.
  BexloSendOptions bogus{sizeof(BexloSendOptions),         0,       nullptr,
                         reinterpret_cast<HANDLE>(0x7ffc), nullptr, 0};
  EXPECT_EQ(BexloSend("STORE_LIKE", 0, kEcho, "x", 1, nullptr, &bogus), ERROR_INVALID_HANDLE);
}

TEST_F(BexloTest, OnlyAServerTheLibraryNamedIsTheSendersCallbackServer) {
  Run("SUBSCRIPTIONS");
  HANDLE unnamed = Run(nullptr, StandardCallback, nullptr, 1);
  HANDLE named = Run("NAMED_CALLBACK", StandardCallback, nullptr, 1);
  struct Case {
    HANDLE server;
    const char* expected;
  };
  const Case cases[] = {{unnamed, "1"}, {named, "0"}, {nullptr, "0"}};
  for (const Case& c : cases) {
    BexloSendOptions options{sizeof(BexloSendOptions), 0, nullptr, c.server, nullptr, 0};
    auto a = SendAndRead("SUBSCRIPTIONS", 0, kCallbackSender, "", &options);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.response, c.expected) << (c.server == named ? "named" : "unnamed or none");
  }
}

// Sends one raw request frame to a server of session 0 and returns the reply's status, or -1
// when the server closed the connection without one.
int RawRequest(const std::string& name, const std::vector<uint8_t>& frame) {
  bexlo::UniqueFd fd;
  if (bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), name, bexlo::Deadline::AfterMs(1000),
                             &fd) != 0)
    return -2;
  std::vector<uint8_t> copy = frame;
  iovec iov{copy.data(), copy.size()};
  bexlo::SendAll(fd.get(), &iov, 1, bexlo::Deadline::AfterMs(2000));
  uint8_t header[bexlo::kHeaderSize];
  if (bexlo::RecvAll(fd.get(), header, sizeof header, bexlo::Deadline::AfterMs(5000)) != 0)
    return -1;
  auto h = bexlo::DecodeHeader(header, sizeof header, bexlo::kKindReply);
  return h ? static_cast<int>(h->word) : -3;
}

TEST_F(BexloTest, ASenderCannotClaimAnotherProcesssCallbackServer) {
  Run("CLAIM_TARGET");
  fs::path out = root() / "channel.txt";
  pid_t pid = SpawnChild("BexloCallbackOwnerChild", {"CLAIM_TARGET", out.string()});
  children_.push_back(pid);
  std::string foreign = ReadFileWhenPresent(out);
  ASSERT_FALSE(foreign.empty());
  ASSERT_EQ(BexloIsServerRunning(foreign.c_str(), 3), 1);

  bexlo::Request forged;
  forged.messageType = kIdentity;
  forged.name = "CLAIM_TARGET";
  forged.sender = foreign;
  EXPECT_EQ(RawRequest("CLAIM_TARGET", bexlo::EncodeRequest(forged)), BEXLO_ACCESS_DENIED);
  forged.sender.clear();
  EXPECT_EQ(RawRequest("CLAIM_TARGET", bexlo::EncodeRequest(forged)), 0);
}

TEST_F(BexloTest, MalformedFrameClosesOnlyItsOwnConnection) {
  Run("STRICT_SERVICE");
  bexlo::Request good;
  good.messageType = kEcho;
  good.name = "STRICT_SERVICE";
  good.payload = {1, 2, 3};
  auto frame = bexlo::EncodeRequest(good);

  std::vector<std::vector<uint8_t>> bad;
  bad.push_back(std::vector<uint8_t>(24, 0xAB));  // no magic
  auto badVersion = frame;
  badVersion[4] = 9;
  bad.push_back(badVersion);
  auto oversized = frame;
  uint32_t huge = BEXLO_MAX_MESSAGE_SIZE + 1;
  std::memcpy(oversized.data() + 20, &huge, 4);
  bad.push_back(oversized);
  auto nulInName = frame;
  nulInName[24 + 3] = 0;
  bad.push_back(nulInName);
  auto truncated = frame;
  truncated.resize(frame.size() - 1);
  bad.push_back(truncated);

  // Open a connection that stays idle while the others misbehave.
  bexlo::UniqueFd idle;
  ASSERT_EQ(bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), "STRICT_SERVICE",
                                   bexlo::Deadline::AfterMs(1000), &idle),
            0);
  for (size_t i = 0; i < bad.size(); ++i) {
    if (i == bad.size() - 1) {
      // A truncated frame is waited for; close our end so the server sees it end early.
      bexlo::UniqueFd fd;
      ASSERT_EQ(bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), "STRICT_SERVICE",
                                       bexlo::Deadline::AfterMs(1000), &fd),
                0);
      iovec iov{bad[i].data(), bad[i].size()};
      bexlo::SendAll(fd.get(), &iov, 1, bexlo::Deadline::AfterMs(1000));
      ::shutdown(fd.get(), SHUT_WR);
      uint8_t byte;
      EXPECT_NE(bexlo::RecvAll(fd.get(), &byte, 1, bexlo::Deadline::AfterMs(5000)), 0);
      continue;
    }
    EXPECT_EQ(RawRequest("STRICT_SERVICE", bad[i]), -1) << i;
  }
  // The server still serves, including the connection that was open all along.
  EXPECT_EQ(SendAndRead("STRICT_SERVICE", 0, kEcho, "still").response, "still");
  iovec iov{frame.data(), frame.size()};
  ASSERT_EQ(bexlo::SendAll(idle.get(), &iov, 1, bexlo::Deadline::AfterMs(1000)), 0);
  uint8_t header[bexlo::kHeaderSize];
  ASSERT_EQ(bexlo::RecvAll(idle.get(), header, sizeof header, bexlo::Deadline::AfterMs(5000)), 0);
  auto h = bexlo::DecodeHeader(header, sizeof header, bexlo::kKindReply);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->code, kEchoCode);
}

TEST_F(BexloTest, CallbackMaySendToAnotherServerAndToItsOwn) {
  Run("FORWARDER");
  StartServerChild("FAR_ECHO");
  auto far = SendAndRead("FORWARDER", 0, kForward, "FAR_ECHO");
  EXPECT_EQ(far.result, 0);
  EXPECT_EQ(far.code, kEchoCode);
  EXPECT_EQ(far.response, "0:hop");
  // To its own server: another library thread serves the inner message.
  auto self = SendAndRead("FORWARDER", 0, kForward, "FORWARDER");
  EXPECT_EQ(self.result, 0);
  EXPECT_EQ(self.response, "0:hop");
}

struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> total{0};
};

int CountingCallback(unsigned type, const void* data, size_t length, HANDLE message,
                     void* context) {
  auto* c = static_cast<Concurrency*>(context);
  int inside = ++c->now;
  int peak = c->peak;
  while (inside > peak && !c->peak.compare_exchange_weak(peak, inside)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  c->total++;
  c->now--;
  return StandardCallback(type, data, length, message, nullptr);
}

TEST_F(BexloTest, ManyConcurrentSendersFromSeveralProcessesAreAllServed) {
  Concurrency counts;
  Run("BUSY_SERVICE", CountingCallback, &counts);
  constexpr int kProcesses = 6, kPerProcess = 60, kThreads = 6, kPerThread = 60;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pids.push_back(
        SpawnChild("BexloSenderChild", {"BUSY_SERVICE", "1", std::to_string(kPerProcess)}));
    children_.push_back(pids.back());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto a = SendAndRead("BUSY_SERVICE", 0, kEcho, payload);
        if (a.result != 0 || a.response != payload || a.code != kEchoCode) failures++;
      }
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counts.total.load(), kProcesses * kPerProcess + kThreads * kPerThread);
  EXPECT_GT(counts.peak.load(), 1);
  EXPECT_LE(counts.peak.load(), 64);
}

TEST_F(BexloTest, KeptConnectionsGoingQuietAndBusyAgainKeepBeingServed) {
  // A thread that served a request keeps its connection for the sender's next one and gives it
  // back to the server's wait when none comes: senders that pause for different lengths, from
  // several threads at once, move their connections between the two again and again, and every
  // request must still be answered on its kept connection (a lost event would leave it hanging
  // until its time-out, which here ends the wait before the server would close the connection
  // as idle and the sender send once more on a fresh one).
  Run("PAUSING_SERVICE");
  BexloSendOptions options{sizeof(BexloSendOptions), 1500, nullptr, nullptr, nullptr, 0};
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string payload = "p" + std::to_string(t) + "-" + std::to_string(i);
        auto a = SendAndRead("PAUSING_SERVICE", 0, kEcho, payload, &options);
        if (a.result != 0 || a.response != payload) failures++;
        // Pauses of none, about the linger, and well beyond it.
        static constexpr int kPauseUs[] = {0, 800, 1500, 5000};
        std::this_thread::sleep_for(std::chrono::microseconds(kPauseUs[(i + t) % 4]));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(BexloTest, ServerKilledMidRequestGivesTheSenderAFailureNotAHang) {
  pid_t pid = StartServerChild("DOOMED_SERVICE");
  // Once on a fresh connection, once on one kept from an earlier message.
  pid_t second = StartServerChild("DOOMED_KEPT");
  EXPECT_EQ(SendAndRead("DOOMED_KEPT", 0, kEcho, "warm").result, 0);
  BexloSendOptions32 patient{24, 20000, 0, 0, 0, 0};
  auto kept = SendAndRead("DOOMED_KEPT", 0, kDie, "", &patient);
  EXPECT_EQ(kept.result, static_cast<int>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(Wait(second), 128 + SIGKILL);
  auto start = std::chrono::steady_clock::now();
  auto a = SendAndRead("DOOMED_SERVICE", 0, kDie, "", &patient);
  EXPECT_EQ(a.result, static_cast<int>(ERROR_BROKEN_PIPE));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);
  EXPECT_EQ(BexloSend("DOOMED_SERVICE", 0, kEcho, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);
}

TEST_F(BexloTest, StaleEndpointOfAKilledServerIsDetectedAndReplaced) {
  pid_t pid = StartServerChild("PHOENIX");
  EXPECT_EQ(SendAndRead("PHOENIX", 0, kEcho, "before").response, "before");  // a kept connection
  ::kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);
  fs::path endpoint = bexlo::NamespaceFolder(bexlo::SessionNamespace(0)) / "PHOENIX";
  EXPECT_TRUE(fs::exists(fs::symlink_status(endpoint)));  // left behind by the dead server
  EXPECT_EQ(BexloIsServerRunning("PHOENIX", 0), 0);
  EXPECT_EQ(BexloSend("PHOENIX", 0, kEcho, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);

  {
    // As a server that has taken the name and not yet moved its socket over the dead one: it
    // is running, so a sender waits for it within its time instead of giving up at once.
    int lock = ::open((endpoint.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &fl), 0);
    EXPECT_EQ(BexloIsServerRunning("PHOENIX", 0), 1);
    BexloSendOptions32 brief{24, 300, 0, 0, 0, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAndRead("PHOENIX", 0, kEcho, "x", &brief).result, BEXLO_NO_SUCH_SERVER);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ::close(lock);
  }

  HANDLE again = Run("PHOENIX");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(BexloIsServerRunning("PHOENIX", 0), 1);
  EXPECT_EQ(SendAndRead("PHOENIX", 0, kEcho, "reborn").response, "reborn");
  // A live server keeps its name.
  HANDLE second = nullptr;
  EXPECT_EQ(BexloRunServer(&second, "PHOENIX", 64, StandardCallback, nullptr, 0),
            static_cast<int>(ERROR_ALREADY_EXISTS));
  StopOwned(again);
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint)));
  EXPECT_EQ(BexloIsServerRunning("PHOENIX", 0), 0);
}

TEST_F(BexloTest, IsServerRunningFollowsEachScope) {
  Run("IN_SESSION_0");
  StartServerChild("IN_SESSION_2", ChildOptions{.extraEnv = {"TOLM_SESSION_ID=2"}}, 2);
  HANDLE own = Run(nullptr, StandardCallback, nullptr, 1);
  BexloSendOptions options{sizeof(BexloSendOptions), 0, nullptr, own, nullptr, 0};
  std::string identity = SendAndRead("IN_SESSION_0", 0, kIdentity, "", &options).response;
  std::string callback = identity.substr(identity.rfind('|') + 1);

  struct Case {
    uint32_t session;
    int expected;  // bits as BexloProbeChild reports them: server i, scope s → bit 4i + s
  };
  // Servers: 0 "IN_SESSION_0", 1 "IN_SESSION_2", 2 the callback server.
  const Case cases[] = {
      // Session 0: scope 0 and 1 see session 0; scope 2 sees every user session, then 0;
      // scope 3 sees callback servers, then every session.
      {0, 0b1100'1111 | (0b1000 << 8)},
      // Session 2: scope 0 sees 0 then its own session; 1 only 0; 2 only its own; 3 everything.
      {2, 0b1101'1011 | (0b1000 << 8)},
      // Session 3 sees neither its own nor session 2's server in scope 2.
      {3, 0b1000'1011 | (0b1000 << 8)},
  };
  for (const auto& c : cases) {
    pid_t pid =
        SpawnChild("BexloProbeChild", {"IN_SESSION_0", "IN_SESSION_2", callback},
                   ChildOptions{.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(c.session)}});
    // Exit codes hold 8 bits: ask twice, once for the low and once for the high bits.
    int low = Wait(pid);
    pid = SpawnChild("BexloProbeChild", {callback},
                     ChildOptions{.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(c.session)}});
    int high = Wait(pid);
    EXPECT_EQ(low, c.expected & 0xFF) << "session " << c.session;
    EXPECT_EQ(high, (c.expected >> 8) & 0xF) << "session " << c.session;
  }
  // Sends reach what IsServerRunning reports.
  EXPECT_EQ(BexloSend("IN_SESSION_2", 2, kEcho, "x", 1, nullptr, nullptr), 0);
  EXPECT_EQ(BexloSend("IN_SESSION_2", 0, kEcho, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);
  EXPECT_EQ(BexloSend("IN_SESSION_2", 1, kEcho, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);
  EXPECT_EQ(BexloSend("IN_SESSION_2", 3, kEcho, "x", 1, nullptr, nullptr), 0);
}

TEST_F(BexloTest, StopReturnsOnlyAfterTheCallbacksInFlightHaveEnded) {
  struct Slow {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
  } slow;
  auto callback = [](unsigned, const void*, size_t, HANDLE, void* context) -> int {
    auto* s = static_cast<Slow*>(context);
    s->entered++;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s->finished++;
    return 5;
  };
  HANDLE server = Run("STOPPING", callback, &slow);
  std::vector<std::future<int>> sends;
  for (int i = 0; i < 3; ++i)
    sends.push_back(std::async(std::launch::async, [] {
      HANDLE reply = nullptr;
      BexloCreateMessage(&reply);
      int r = BexloSend("STOPPING", 0, 1, "x", 1, reply, nullptr);
      int code = BexloMessageGetReturnCode(reply);
      BexloDeleteMessage(reply);
      return r == 0 ? code : -r;
    }));
  for (int i = 0; i < 400 && slow.entered < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(slow.entered.load(), 3);
  StopOwned(server);
  EXPECT_EQ(slow.finished.load(), 3);
  for (auto& f : sends) EXPECT_EQ(f.get(), 5);  // answers already under way still arrive
  EXPECT_EQ(BexloSend("STOPPING", 0, 1, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);
  EXPECT_EQ(slow.entered.load(), 3);
  EXPECT_EQ(BexloStopServer(server), static_cast<int>(ERROR_INVALID_HANDLE));
}

HANDLE g_selfStopping = nullptr;
std::atomic<int> g_selfStopResult{-1};

TEST_F(BexloTest, CallbackMayStopItsOwnServer) {
  auto callback = [](unsigned, const void*, size_t, HANDLE, void*) -> int {
    g_selfStopResult = BexloStopServer(g_selfStopping);
    return 0;
  };
  HANDLE server = nullptr;
  ASSERT_EQ(BexloRunServer(&server, "SELF_STOP", 64, callback, nullptr, 0), 0);
  g_selfStopping = server;
  EXPECT_EQ(BexloSend("SELF_STOP", 0, 1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(g_selfStopResult.load(), 0);
  EXPECT_EQ(BexloIsServerRunning("SELF_STOP", 0), 0);
}

TEST_F(BexloTest, TimeOutGivesFourWhileTheCallbackStillRuns) {
  StartServerChild("SLOW_SERVICE");
  // Time-outs shorter than one of the receive's waits in the kernel and longer than several of
  // them: the sender never gives up before its time-out, nor long after it.
  for (uint32_t ms : {50u, 200u, 450u}) {
    BexloSendOptions options{sizeof(BexloSendOptions), ms, nullptr, nullptr, nullptr, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendAndRead("SLOW_SERVICE", 0, kSleep, "1500", &options).result, BEXLO_TIMEOUT) << ms;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
    EXPECT_LT(took, std::chrono::milliseconds(ms + 5000)) << ms;
  }
  // The server is not harmed by the sender giving up.
  EXPECT_EQ(SendAndRead("SLOW_SERVICE", 0, kEcho, "after").response, "after");
}

std::atomic<int> g_calls{0};
int CountCallsCallback(unsigned type, const void* data, size_t length, HANDLE message, void*) {
  ++g_calls;
  return StandardCallback(type, data, length, message, nullptr);
}

TEST_F(BexloTest, AKeptConnectionItsServerClosedCarriesTheNextMessageOnceOnAFreshOne) {
  // A sender does not ask whether its kept connection is still open before it sends: the
  // request's own send finds out, before the server has seen any of it.
  HANDLE first = Run("RETURNING_SERVICE", CountCallsCallback);
  EXPECT_EQ(SendAndRead("RETURNING_SERVICE", 0, kEcho, "kept").response, "kept");
  StopOwned(first);  // closes the kept connection
  HANDLE second = Run("RETURNING_SERVICE", CountCallsCallback);
  for (bool post : {false, true}) {
    g_calls = 0;
    BexloSendOptions options{
        sizeof(BexloSendOptions), 0, nullptr, nullptr, nullptr, post ? 1u : 0u};
    auto a = SendAndRead("RETURNING_SERVICE", 0, kEcho, "again", &options);
    EXPECT_EQ(a.result, 0) << post;
    if (!post) {
      EXPECT_EQ(a.response, "again");
    }
    EXPECT_TRUE(win32::testing::WaitFor([] { return g_calls.load() >= 1; }, 10000));
    EXPECT_EQ(g_calls.load(), 1) << post;
    // Once more, with the new server's own kept connection closed under it.
    StopOwned(second);
    second = Run("RETURNING_SERVICE", CountCallsCallback);
  }
  // With no server left behind the closed connection, the result is that there is none.
  StopOwned(second);
  EXPECT_EQ(BexloSend("RETURNING_SERVICE", 0, kEcho, "x", 1, nullptr, nullptr),
            BEXLO_NO_SUCH_SERVER);
}

TEST_F(BexloTest, ARequestThatArrivesInPartsIsServedWhicheverPartsComeTogether) {
  // The server reads whatever has arrived of a request and waits a moment for more in the
  // receive itself: a request split anywhere (in the header, between header and names, in the
  // payload), with pauses between the parts, is served the same; so is one that comes whole
  // right after the answer to the one before.
  Run("PARTS_SERVICE");
  bexlo::UniqueFd fd;
  ASSERT_EQ(bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), "PARTS_SERVICE",
                                   bexlo::Deadline::AfterMs(5000), &fd),
            0);
  bexlo::Request request;
  request.messageType = kEcho;
  request.name = "PARTS_SERVICE";
  request.payload.assign(40000, 'p');
  const std::vector<uint8_t> frame = bexlo::EncodeRequest(request);
  for (size_t split : {size_t{0}, size_t{10}, bexlo::kHeaderSize, bexlo::kHeaderSize + 5,
                       frame.size() / 2, frame.size() - 1}) {
    for (int pauseMs : {0, 5}) {
      size_t at = 0;
      for (size_t end : {split, frame.size()}) {
        if (end <= at) continue;
        iovec iov{const_cast<uint8_t*>(frame.data()) + at, end - at};
        ASSERT_EQ(bexlo::SendAll(fd.get(), &iov, 1, bexlo::Deadline::AfterMs(5000)), 0);
        at = end;
        if (pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
      uint8_t header[bexlo::kHeaderSize];
      ASSERT_EQ(bexlo::RecvAll(fd.get(), header, sizeof header, bexlo::Deadline::AfterMs(5000)), 0)
          << split << " " << pauseMs;
      auto h = bexlo::DecodeHeader(header, sizeof header, bexlo::kKindReply);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->word, 0u);
      EXPECT_EQ(h->code, kEchoCode);
      std::vector<uint8_t> payload(h->payloadLength);
      ASSERT_EQ(
          bexlo::RecvAll(fd.get(), payload.data(), payload.size(), bexlo::Deadline::AfterMs(5000)),
          0);
      EXPECT_EQ(payload, request.payload) << split << " " << pauseMs;
    }
  }
}

TEST_F(BexloTest, BadArgumentsAndHandlesGiveErrorsNotCrashes) {
  Run("ARGS_SERVICE");
  std::string longName(BEXLO_MAX_NAME_LENGTH + 1, 'n');
  BexloSendOptions32 wrongSize{23, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  const Case cases[] = {
      {"null name", BexloSend(nullptr, 0, 1, "x", 1, nullptr, nullptr), 87},
      {"empty name", BexloSend("", 0, 1, "x", 1, nullptr, nullptr), 123},
      {"long name", BexloSend(longName.c_str(), 0, 1, "x", 1, nullptr, nullptr), 123},
      {"scope 4", BexloSend("ARGS_SERVICE", 4, 1, "x", 1, nullptr, nullptr), 87},
      {"scope -1", BexloSend("ARGS_SERVICE", -1, 1, "x", 1, nullptr, nullptr), 87},
      {"null data", BexloSend("ARGS_SERVICE", 0, 1, nullptr, 5, nullptr, nullptr), 87},
      {"options size", BexloSend("ARGS_SERVICE", 0, 1, "x", 1, nullptr, &wrongSize), 87},
      {"reply handle",
       BexloSend("ARGS_SERVICE", 0, 1, "x", 1, reinterpret_cast<HANDLE>(0x1234), nullptr), 6},
      {"stop bad handle", BexloStopServer(reinterpret_cast<HANDLE>(0x99)), 6},
      {"stop null", BexloStopServer(nullptr), 6},
      {"delete bad", BexloDeleteMessage(reinterpret_cast<HANDLE>(0x5)), 6},
      {"set response outside callback",
       BexloMessageSetResponse(reinterpret_cast<HANDLE>(0x8), "x", 1), 6},
      {"create null", BexloCreateMessage(nullptr), 87},
      {"run null out", BexloRunServer(nullptr, "X", 64, StandardCallback, nullptr, 0), 87},
      {"run null callback",
       [] {
         HANDLE h = nullptr;
         return BexloRunServer(&h, "X", 64, nullptr, nullptr, 0);
       }(),
       87},
      {"run empty name",
       [] {
         HANDLE h = nullptr;
         return BexloRunServer(&h, "", 64, StandardCallback, nullptr, 0);
       }(),
       123},
      {"running null name", BexloIsServerRunning(nullptr, 0), 0},
      {"running bad scope", BexloIsServerRunning("ARGS_SERVICE", 9), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  HANDLE reply = nullptr;
  ASSERT_EQ(BexloCreateMessage(&reply), 0);
  EXPECT_EQ(BexloDeleteMessage(reply), 0);
  EXPECT_EQ(BexloDeleteMessage(reply), 6);
  EXPECT_EQ(BexloMessageGetReturnCode(reply), -1);
  size_t size = 77;
  EXPECT_EQ(BexloMessageGetResponse(reply, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(BexloMessageGetSenderChannel(reply), "");
  EXPECT_EQ(BexloMessageGetClientSID(reply), nullptr);
  EXPECT_EQ(BexloMessageIsClientAdmin(reply), 0);
  int notOurs = 0;
  BexloMessageFreeSID(&notOurs);  // ignored
  BexloMessageFreeSID(nullptr);
}

// A reply message deleted on one thread is refused on every other, also on the one that used it
// last, and a message made after it is a message of its own.
TEST_F(BexloTest, AReplyMessageDeletedElsewhereIsRefusedWhereItWasUsedLast) {
  Run("REPLY_SERVICE");
  HANDLE reply = nullptr;
  ASSERT_EQ(BexloCreateMessage(&reply), 0);
  ASSERT_EQ(BexloSend("REPLY_SERVICE", 0, kEcho, "first", 5, reply, nullptr), 0);
  size_t size = 0;
  ASSERT_NE(BexloMessageGetResponse(reply, &size), nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(BexloMessageGetReturnCode(reply), 7);

  int deleted = -1;
  std::thread([&] { deleted = BexloDeleteMessage(reply); }).join();
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(BexloMessageGetResponse(reply, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(BexloMessageGetReturnCode(reply), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(BexloSend("REPLY_SERVICE", 0, kEcho, "again", 5, reply, nullptr), 6);
  EXPECT_EQ(BexloDeleteMessage(reply), 6);

  // Found on this thread and deleted on it, then another made and used in turn on two threads.
  HANDLE next = nullptr;
  ASSERT_EQ(BexloCreateMessage(&next), 0);
  EXPECT_NE(next, reply);
  ASSERT_EQ(BexloSend("REPLY_SERVICE", 0, kEcho, "second", 6, next, nullptr), 0);
  EXPECT_EQ(BexloDeleteMessage(next), 0);
  EXPECT_EQ(BexloMessageGetResponse(next, &size), nullptr);
  HANDLE third = nullptr;
  ASSERT_EQ(BexloCreateMessage(&third), 0);
  int sent = -1;
  std::thread([&] {
    sent = BexloSend("REPLY_SERVICE", 0, kEcho, "third", 5, third, nullptr);
  }).join();
  EXPECT_EQ(sent, 0);
  const void* bytes = BexloMessageGetResponse(third, &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), "third");
  EXPECT_EQ(BexloDeleteMessage(third), 0);
}

// A message's handle works from any thread while its callback runs and from none afterwards,
// also on the thread that ran it; the next message of the same thread knows nothing of the last.
TEST_F(BexloTest, AMessageHandleServesEveryThreadDuringItsCallbackAndNoneAfterIt) {
  struct Seen {
    std::mutex mutex;
    HANDLE previous = nullptr;  // the handle of the callback before
    std::vector<int> previousResults;
  };
  static Seen seen;
  Run("HANDLE_SERVICE", [](unsigned type, const void* data, size_t length, HANDLE message, void*) {
    std::lock_guard lock(seen.mutex);
    if (seen.previous != nullptr) {
      // On this thread, and on another one.
      seen.previousResults.push_back(BexloMessageSetResponse(seen.previous, "stale", 5));
      std::thread([&] {
        seen.previousResults.push_back(BexloMessageSetResponse(seen.previous, "stale", 5));
      }).join();
    }
    seen.previous = message;
    if (type == 1) {
      // The answer is set from another thread, then read back through the same handle.
      std::string text = Text(data, length);
      int set = -1;
      std::thread([&] { set = BexloMessageSetResponse(message, text.data(), text.size()); }).join();
      return set == 0 ? kEchoCode : 1;
    }
    return 0;  // no answer set: the answer is empty
  });
  auto first = SendAndRead("HANDLE_SERVICE", 0, 1, std::string(3000, 'a'));
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.code, kEchoCode);
  EXPECT_EQ(first.response, std::string(3000, 'a'));
  auto second = SendAndRead("HANDLE_SERVICE", 0, 2, "x");
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.response, "");
  EXPECT_EQ(BexloMessageSetResponse(seen.previous, "late", 4), 6);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.previousResults, std::vector<int>({6, 6}));
}

TEST_F(BexloTest, NamesCannotReachOutsideTheirFolder) {
  const char* names[] = {"../../escape", "a/b\\c", "..", ".hidden", "grelvo\\IPC\\091FE86C"};
  for (const char* name : names) {
    HANDLE server = Run(name);
    auto a = SendAndRead(name, 0, kEcho, name);
    EXPECT_EQ(a.response, name);
    StopOwned(server);
  }
  EXPECT_FALSE(fs::exists(root() / "escape"));
  EXPECT_FALSE(fs::exists(root() / "bexlo" / "escape"));
  for (const auto& entry : fs::directory_iterator(root() / "bexlo"))
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  EXPECT_EQ(bexlo::EndpointLeaf("../x"), "%2E.%2Fx");
  // Very long names are shortened; the server still tells names apart.
  std::string longA(200, 'a'), longB = longA;
  longB.back() = 'b';
  EXPECT_LE(bexlo::EndpointLeaf(longA).size(), 96u);
  EXPECT_NE(bexlo::EndpointLeaf(longA), bexlo::EndpointLeaf(longB));
  Run(longA.c_str());
  EXPECT_EQ(SendAndRead(longA.c_str(), 0, kEcho, "long").response, "long");
  EXPECT_EQ(BexloSend(longB.c_str(), 0, kEcho, "x", 1, nullptr, nullptr), BEXLO_NO_SUCH_SERVER);
}

TEST_F(BexloTest, ServerIsReachableWhenTheMachineRootPathIsLong) {
  fs::path deep = root() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  ::setenv("TOLM_ROOT", deep.c_str(), 1);
  win32::machine::ResetForTesting();
  Run("DEEP_SERVICE");
  EXPECT_EQ(BexloIsServerRunning("DEEP_SERVICE", 0), 1);
  EXPECT_EQ(SendAndRead("DEEP_SERVICE", 0, kEcho, "deep").response, "deep");
}

// Both flavours export every name the callers use, and talk to each other.
TEST_F(BexloTest, BothFlavoursExportEveryNameAndInteroperate) {
  const char* names[] = {"BexloDelayLoadInitialize",
                         "BexloRunServer",
                         "BexloStopServer",
                         "BexloSend",
                         "BexloSendToSession",
                         "BexloIsServerRunningInSession",
                         "BexloCreateMessage",
                         "BexloDeleteMessage",
                         "BexloMessageGetReturnCode",
                         "BexloMessageGetResponse",
                         "BexloMessageSetResponse",
                         "BexloMessageDeferResponse",
                         "BexloSendDeferredResponse",
                         "BexloMessageIsClientAdmin",
                         "BexloMessageIsClientCurrentUser",
                         "BexloMessageGetClientSID",
                         "BexloMessageFreeSID",
                         "BexloMessageGetSenderChannel",
                         "BexloMessageIsSenderCallbackServer",
                         "BexloIsServerRunning",
                         "TOLMIPCDelayLoadInitialize",
                         "TOLMIPCRunServer",
                         "TOLMIPCStopServer",
                         "TOLMIPCSend",
                         "TOLMIPCSendMessage"};
  for (const char* file : {"Bexlo.so", "Bexlo64.so"}) {
    void* lib =
        ::dlopen((std::string(BEXLO_LIBRARY_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name : names) EXPECT_NE(::dlsym(lib, name), nullptr) << file << " " << name;
    ::dlclose(lib);
  }
  // A server started through the 32-bit flavour, reached with this process's 64-bit flavour.
  void* lib =
      ::dlopen((std::string(BEXLO_LIBRARY_DIR) + "/Bexlo.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto run = reinterpret_cast<decltype(&TOLMIPCRunServer)>(::dlsym(lib, "TOLMIPCRunServer"));
  auto stop = reinterpret_cast<decltype(&TOLMIPCStopServer)>(::dlsym(lib, "TOLMIPCStopServer"));
  std::atomic<int> got{0};
  auto callback = [](unsigned type, const void*, size_t length, HANDLE, void* context) -> int {
    static_cast<std::atomic<int>*>(context)->store(static_cast<int>(type * 100 + length));
    return 0;
  };
  HANDLE server = nullptr;
  ASSERT_EQ(run(&server, "AntivirusMsgPump_0", 1, callback, &got, 0), 0);
  EXPECT_EQ(TOLMIPCSendMessage("AntivirusMsgPump_0", 1, "scan", 4, nullptr), 0);
  EXPECT_EQ(got.load(), 104);
  BexloSendOptions32 options{24, 0, 0, 0, 0, 0};
  EXPECT_EQ(TOLMIPCSend("AntivirusMsgPump_0", 2, 3, "ab", 2, nullptr, &options), 0);
  EXPECT_EQ(got.load(), 302);
  EXPECT_EQ(stop(server), 0);
  ::dlclose(lib);
}

// Sends kIdentity to args[0] as root, then as uid 65534 after dropping root; writes both answers.
TOLM_TEST_CHILD(BexloDropRootChild) {
  auto ask = [&] {
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    int r = BexloSend(args.at(0).c_str(), 0, kIdentity, nullptr, 0, reply, nullptr);
    size_t size = 0;
    const void* bytes = BexloMessageGetResponse(reply, &size);
    std::string answer = std::to_string(r) + ":" + Text(bytes, size);
    BexloDeleteMessage(reply);
    return answer;
  };
  std::string before = ask();
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  std::string after = ask();
  std::ofstream(args.at(1)) << before << "\n" << after;
  return 0;
}

TEST_F(BexloTest, AProcessThatChangesAccountIsSeenUnderItsNewAccount) {
  Run("WHO_SERVICE");
  ::chmod(root().c_str(), 0777);
  fs::path out = root() / "who.txt";
  pid_t pid = SpawnChild("BexloDropRootChild", {"WHO_SERVICE", out.string()});
  children_.push_back(pid);
  EXPECT_EQ(Wait(pid), 0);
  std::string nobody = win32::Utf16ToUtf8(win32::identity::SidStringForUid(65534));
  EXPECT_EQ(ReadFileWhenPresent(out), "0:S-1-5-18|1|1|\n0:" + nobody + "|0|0|");
}

// Sends kEcho to args[0] from four threads at once (so four connections are kept), writes
// args[1], then waits until args[2] exists.
TOLM_TEST_CHILD(BexloKeeperChild) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      BexloSendOptions32 options{24, 20000, 0, 0, 0, 0};
      if (BexloSend(args.at(0).c_str(), 0, kSleep, "20", 2, nullptr, &options) != 0) failures++;
    });
  for (auto& t : threads) t.join();
  std::ofstream(args.at(1)) << failures.load();
  while (!fs::exists(args.at(2))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return failures.load();
}

TEST_F(BexloTest, ConnectionsKeptIdleDoNotLockOutOtherSenders) {
  Run("CROWDED_SERVICE");
  constexpr int kKeepers = 20;  // 80 kept connections, more than a server serves at once
  fs::path release = root() / "release";
  std::vector<pid_t> pids;
  for (int i = 0; i < kKeepers; ++i) {
    pids.push_back(SpawnChild(
        "BexloKeeperChild",
        {"CROWDED_SERVICE", (root() / ("kept" + std::to_string(i))).string(), release.string()}));
    children_.push_back(pids.back());
  }
  for (int i = 0; i < kKeepers; ++i)
    EXPECT_EQ(ReadFileWhenPresent(root() / ("kept" + std::to_string(i))), "0") << i;
  // Every keeper is still alive with its connections open; a newcomer is served well before
  // those connections would time out (their senders wait 20 s).
  BexloSendOptions32 options{24, 10000, 0, 0, 0, 0};
  EXPECT_EQ(SendAndRead("CROWDED_SERVICE", 0, kEcho, "newcomer", &options).response, "newcomer");
  std::ofstream(release) << "go";
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
}

}  // namespace
