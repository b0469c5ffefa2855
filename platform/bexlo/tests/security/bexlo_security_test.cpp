// The messaging library against another local account: it squats channel names and namespace
// folders, plants sockets where servers live, floods a server with idle connections and with
// requests that announce the largest size. Servers here run as root (an administrator); the
// hostile processes are children under other uids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "endpoint.h"
#include "frame.h"
#include "io.h"
#include "win32/machine.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::testing::ChildOptions;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;
using win32::testing::WaitFor;

constexpr uid_t kAttacker = 65534;
constexpr uid_t kOther = 65533;
constexpr unsigned kEcho = 1;
constexpr int kEchoCode = 7;
// What a planted socket answers: a server of ours never does.
constexpr int kImpostorCode = 666;

ChildOptions As(uid_t uid, std::vector<std::string> env = {}) {
  return ChildOptions{.uid = uid, .gid = uid, .extraEnv = std::move(env)};
}

int Echo(unsigned, const void* data, size_t length, HANDLE message, void*) {
  BexloMessageSetResponse(message, data, length);
  return kEchoCode;
}

void Touch(const std::string& path, const std::string& text) {
  std::ofstream out(path + ".tmp");
  out << text;
  out.close();
  fs::rename(path + ".tmp", path);
}

// An echo server named args[0]; writes args[1] once it runs. Exit code: BexloRunServer's result
// when it fails.
TOLM_TEST_CHILD(SecurityServerChild) {
  HANDLE server = nullptr;
  int r = BexloRunServer(&server, args.at(0).c_str(), 64, Echo, nullptr, 0);
  if (r != 0) return r;
  Touch(args.at(1), "up");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A server named args[0] that answers every request with its account's uid as the return code;
// writes args[1] once it runs.
TOLM_TEST_CHILD(AccountServerChild) {
  HANDLE server = nullptr;
  auto answer = [](unsigned, const void*, size_t, HANDLE, void*) {
    return static_cast<int>(::getuid());
  };
  int r = BexloRunServer(&server, args.at(0).c_str(), 5, answer, nullptr, 0);
  if (r != 0) return r;
  Touch(args.at(1), "up");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Plants a listening socket `leaf` in `folder` (made with `mode` when missing) that answers every
// request as if it were the server; writes `marker` once it listens. 3 when the socket cannot be
// planted.
int Plant(const fs::path& folder, mode_t mode, const std::string& leaf, const std::string& marker) {
  if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), mode);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / leaf).string();
  if (path.size() >= sizeof addr.sun_path) return 4;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 16) != 0)
    return 3;
  Touch(marker, "planted");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint8_t header[bexlo::kHeaderSize];
    if (::recv(fd, header, sizeof header, 0) > 0) {
      uint8_t reply[bexlo::kHeaderSize];
      bexlo::EncodeReplyHeader(reply, 0, kImpostorCode, 0);
      ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

// Plants a socket args[2] in folder args[0] (made with mode args[1] when missing); writes args[3]
// once it listens.
TOLM_TEST_CHILD(PlantChild) {
  return Plant(args.at(0), static_cast<mode_t>(std::stoul(args.at(1), nullptr, 8)), args.at(2),
               args.at(3));
}

// Plants, in the callback folder args[0], a socket whose name is the form the library chooses
// with this process's id but root's account; writes the name to args[1], then the marker args[2].
TOLM_TEST_CHILD(ClaimRootChild) {
  char name[64];
  std::snprintf(name, sizeof name, "bexlo-%x-0-1-deadbeef", static_cast<unsigned>(::getpid()));
  Touch(args.at(1), name);
  return Plant(args.at(0), 01777, name, args.at(2));
}

// Opens args[1] connections to the server args[0] of session 0 and sends nothing; writes the
// number opened to args[2]; exits 0 once the server has closed every one of them (within 30 s).
TOLM_TEST_CHILD(IdleFloodChild) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  int count = std::stoi(args.at(1));
  std::vector<bexlo::UniqueFd> connections;
  for (int i = 0; i < count; ++i) {
    bexlo::UniqueFd fd;
    if (bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), args.at(0),
                               bexlo::Deadline::AfterMs(10000), &fd) != 0)
      break;
    connections.push_back(std::move(fd));
  }
  Touch(args.at(2), std::to_string(connections.size()));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t open = connections.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (auto& c : connections) {
      if (!c.valid()) continue;
      pollfd p{c.get(), POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(c.get(), &byte, 1, MSG_DONTWAIT) <= 0)
        c.Reset();
      else
        ++open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return open == 0 ? 0 : 1;
}

// Opens args[1] connections to the server args[0] of session 0 and sends on each a request
// header that announces the largest payload, and nothing more. Writes to args[2] how many were
// refused (a "budget taken" answer, or closed without one) within 10 s; then holds them open.
TOLM_TEST_CHILD(OversizeChild) {
  int count = std::stoi(args.at(1));
  const std::string& name = args.at(0);
  std::vector<bexlo::UniqueFd> connections;
  for (int i = 0; i < count; ++i) {
    bexlo::UniqueFd fd;
    if (bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), name, bexlo::Deadline::AfterMs(5000),
                               &fd) != 0)
      return 2;
    uint8_t header[bexlo::kHeaderSize];
    bexlo::EncodeRequestHeader(header, kEcho, false, name.size(), 0, BEXLO_MAX_MESSAGE_SIZE);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(name.data()), name.size()}};
    bexlo::SendAll(fd.get(), iov, 2, bexlo::Deadline::AfterMs(2000));
    connections.push_back(std::move(fd));
  }
  int refused = 0;
  for (auto& c : connections) {
    uint8_t reply[bexlo::kHeaderSize];
    int r = bexlo::RecvAll(c.get(), reply, sizeof reply, bexlo::Deadline::AfterMs(10000));
    if (r == bexlo::kIoBroken) {
      ++refused;
    } else if (r == 0) {
      auto h = bexlo::DecodeHeader(reply, sizeof reply, bexlo::kKindReply);
      if (h && h->word == 1816) ++refused;
    }
  }
  Touch(args.at(2), std::to_string(refused));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The sockets this process has open.
int OpenSockets() {
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// Sends kEcho from args[1] threads at once to the server args[0] of session 0. With every thread
// still alive, writes to args[2] how many more sockets the process holds than before it sent
// ("failed" when a send failed).
TOLM_TEST_CHILD(BurstChild) {
  const int before = OpenSockets();
  const int count = std::stoi(args.at(1));
  std::atomic<int> done{0}, failures{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      BexloSendOptions32 options{24, 30000, 0, 0, 0, 0};
      if (BexloSend(args.at(0).c_str(), 0, kEcho, "x", 1, nullptr, &options) != 0) ++failures;
      ++done;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (done < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int kept = OpenSockets() - before;
  release = true;
  for (auto& t : threads) t.join();
  Touch(args.at(2), failures == 0 ? std::to_string(kept) : "failed");
  return 0;
}

// Holds every request until `expected` of them are in at once (or 30 s have passed).
struct Gathering {
  std::mutex mutex;
  std::condition_variable arrived;
  int in = 0;
  int expected = 0;
};
int AnswerOnceAllAreIn(unsigned, const void*, size_t, HANDLE, void* context) {
  auto* gathering = static_cast<Gathering*>(context);
  std::unique_lock<std::mutex> lock(gathering->mutex);
  ++gathering->in;
  gathering->arrived.notify_all();
  gathering->arrived.wait_for(lock, std::chrono::seconds(30),
                              [&] { return gathering->in >= gathering->expected; });
  return 0;
}

class BexloSecurityTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();  // the machine exists, as root made it
    ::chmod(root().c_str(), 0755);
    fs::create_directories(out());
    ::chmod(out().c_str(), 0777);
  }
  void TearDown() override {
    for (pid_t pid : children_) win32::testing::EndChild(pid);
    for (HANDLE server : servers_) BexloStopServer(server);
    ::unsetenv("TOLM_SESSION_ID");
    MachineTest::TearDown();
  }

  fs::path out() const { return root() / "out"; }
  fs::path bexlo() const { return root() / "bexlo"; }

  pid_t Start(const std::string& child, const std::vector<std::string>& args,
              const ChildOptions& options) {
    pid_t pid = SpawnChild(child, args, options);
    children_.push_back(pid);
    return pid;
  }
  int Wait(pid_t pid, int ms = 20000) {
    int code = WaitChild(pid, ms);
    std::erase(children_, pid);
    return code;
  }
  // Waits for a child's file; empty when it did not come.
  std::string Await(const fs::path& path, int ms = 20000) {
    if (!WaitFor([&] { return fs::exists(path); }, ms)) return {};
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  HANDLE Run(const char* name) {
    HANDLE server = nullptr;
    EXPECT_EQ(BexloRunServer(&server, name, 64, Echo, nullptr, 0), 0) << name;
    if (server != nullptr) servers_.push_back(server);
    return server;
  }

  struct Answer {
    int result = -1;
    int code = -1;
  };
  Answer Send(const char* name, int scope, uint32_t timeoutMs = 5000) {
    Answer a;
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    BexloSendOptions options{sizeof(BexloSendOptions), timeoutMs, nullptr, nullptr, nullptr, 0};
    a.result = BexloSend(name, scope, kEcho, "x", 1, reply, &options);
    a.code = BexloMessageGetReturnCode(reply);
    BexloDeleteMessage(reply);
    return a;
  }

  Answer SendToSession(const char* name, uint32_t session) {
    Answer a;
    HANDLE reply = nullptr;
    BexloCreateMessage(&reply);
    BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
    a.result = BexloSendToSession(name, session, kEcho, "x", 1, reply, &options);
    a.code = BexloMessageGetReturnCode(reply);
    BexloDeleteMessage(reply);
    return a;
  }

  std::string DebugOutput() {
    std::ifstream in(root() / "machine" / "debug-output.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<pid_t> children_;
  std::vector<HANDLE> servers_;
};

TEST_F(BexloSecurityTest, OrdinaryAccountCannotTakeANameInSessionZero) {
  Run("WARM_UP");  // session 0's folder exists, as it does once any service ran
  pid_t pid = Start("SecurityServerChild", {"PushService", (out() / "up").string()}, As(kAttacker));
  EXPECT_EQ(Wait(pid), static_cast<int>(ERROR_ACCESS_DENIED));
  // Nor by planting a socket of its own there.
  pid = Start("PlantChild",
              {(bexlo() / "session-0").string(), "0777", bexlo::EndpointLeaf("PushService"),
               (out() / "planted").string()},
              As(kAttacker));
  EXPECT_EQ(Wait(pid), 3);
  Run("PushService");
  EXPECT_EQ(Send("PushService", 1).code, kEchoCode);
}

TEST_F(BexloSecurityTest, SquattedSessionZeroFolderIsTakenBackAndNeverUsed) {
  std::error_code ec;
  fs::remove_all(bexlo() / "session-0", ec);
  Start("PlantChild",
        {(bexlo() / "session-0").string(), "0777", bexlo::EndpointLeaf("ROOT_SERVICE"),
         (out() / "planted").string()},
        As(kAttacker));
  ASSERT_EQ(Await(out() / "planted"), "planted");

  // A sender never talks to what was planted there; the folder is taken back on the way.
  EXPECT_EQ(Send("ROOT_SERVICE", 1).result, BEXLO_NO_SUCH_SERVER);
  EXPECT_NE(DebugOutput().find("took back"), std::string::npos) << DebugOutput();
  Run("ROOT_SERVICE");
  struct stat st {};
  ASSERT_EQ(::lstat((bexlo() / "session-0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  Answer a = Send("ROOT_SERVICE", 1);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.code, kEchoCode);
  // The squatter cannot swap the server's socket in the folder that replaced its own.
  pid_t pid = Start(
      "PlantChild",
      {(bexlo() / "session-0").string(), "0777", "ROOT_SERVICE.new", (out() / "again").string()},
      As(kAttacker));
  EXPECT_EQ(Wait(pid), 3);
}

TEST_F(BexloSecurityTest, SquattedUserSessionFolderIsRefusedAndTakenBackByRoot) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kAttacker, 6, &session), ERROR_SUCCESS);
  // Another account makes session 6's folder before its user does, with a socket in it.
  Start("PlantChild",
        {(bexlo() / "session-6").string(), "0755", bexlo::EndpointLeaf("USER_HOST"),
         (out() / "planted").string()},
        As(kOther));
  ASSERT_EQ(Await(out() / "planted"), "planted");

  // The session's user refuses a folder that is not hers.
  pid_t pid = Start("SecurityServerChild", {"USER_HOST", (out() / "up").string()},
                    As(kAttacker, {"TOLM_SESSION_ID=6"}));
  EXPECT_EQ(Wait(pid), static_cast<int>(ERROR_ACCESS_DENIED));
  // Root never reaches the planted socket, and takes the folder back, with a line that says so.
  EXPECT_EQ(Send("USER_HOST", 2).result, BEXLO_NO_SUCH_SERVER);
  EXPECT_NE(DebugOutput().find("took back " + (bexlo() / "session-6").string() + " (owner uid " +
                               std::to_string(kOther)),
            std::string::npos)
      << DebugOutput();
  // Then the user's server runs there and root reaches it.
  Start("SecurityServerChild", {"USER_HOST", (out() / "up").string()},
        As(kAttacker, {"TOLM_SESSION_ID=6"}));
  ASSERT_EQ(Await(out() / "up"), "up");
  struct stat st {};
  ASSERT_EQ(::lstat((bexlo() / "session-6").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAttacker);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  Answer a = Send("USER_HOST", 2);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.code, kEchoCode);
}

TEST_F(BexloSecurityTest, NameHeldByAnotherAccountIsALoudFailure) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kAttacker, 5, &session), ERROR_SUCCESS);
  Start("SecurityServerChild", {"SESSION_HOST", (out() / "up").string()},
        As(kAttacker, {"TOLM_SESSION_ID=5"}));
  ASSERT_EQ(Await(out() / "up"), "up");
  ::setenv("TOLM_SESSION_ID", "5", 1);
  HANDLE server = nullptr;
  EXPECT_EQ(BexloRunServer(&server, "SESSION_HOST", 64, Echo, nullptr, 0),
            static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_NE(DebugOutput().find("'SESSION_HOST' in session-5 is held by uid 65534"),
            std::string::npos)
      << DebugOutput();
  ::unsetenv("TOLM_SESSION_ID");
}

TEST_F(BexloSecurityTest, SocketsPlantedAmongCallbackServersAreNotReached) {
  HANDLE warm = Run(nullptr);  // the callback folder exists
  BexloStopServer(warm);
  std::erase(servers_, warm);
  // A name as the library would choose it for this process, and a plain service name.
  std::string ours = bexlo::CallbackName(1, 0xdeadbeef);
  Start("PlantChild",
        {(bexlo() / "callback").string(), "01777", bexlo::EndpointLeaf(ours),
         (out() / "one").string()},
        As(kAttacker));
  Start("PlantChild",
        {(bexlo() / "callback").string(), "01777", bexlo::EndpointLeaf("PushService"),
         (out() / "two").string()},
        As(kAttacker));
  ASSERT_EQ(Await(out() / "one"), "planted");
  ASSERT_EQ(Await(out() / "two"), "planted");
  EXPECT_EQ(Send(ours.c_str(), 3).result, BEXLO_ACCESS_DENIED);
  EXPECT_EQ(BexloIsServerRunning("PushService", 3), 0);
  EXPECT_EQ(Send("PushService", 3).result, BEXLO_NO_SUCH_SERVER);
  Run("PushService");
  EXPECT_EQ(Send("PushService", 3).code, kEchoCode);
}

// The library's name of a callback server (the one socket in callback/).
std::string CallbackServerName(const fs::path& folder) {
  std::string found;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string leaf = e.path().filename().string();
    if (leaf.rfind("bexlo-", 0) == 0 && leaf.find('.') == std::string::npos) found = leaf;
  }
  return found;
}

// A subscriber's callback server has gone (its process ended or it stopped) while a store still
// holds its name: another account that serves the same name in its own session must not get
// what was meant for the subscriber.
TEST_F(BexloSecurityTest, AGoneCallbackServersNameServedInAnotherSessionIsNotReached) {
  HANDLE subscriber = Run(nullptr);
  std::string name = CallbackServerName(bexlo() / "callback");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(Send(name.c_str(), 3).code, kEchoCode);
  BexloStopServer(subscriber);
  std::erase(servers_, subscriber);

  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kAttacker, 5, &session), ERROR_SUCCESS);
  Start("SecurityServerChild", {name, (out() / "up").string()},
        As(kAttacker, {"TOLM_SESSION_ID=5"}));
  ASSERT_EQ(Await(out() / "up"), "up");
  Answer a = Send(name.c_str(), 3);
  EXPECT_EQ(a.result, BEXLO_NO_SUCH_SERVER);
  EXPECT_NE(a.code, kEchoCode);
  EXPECT_EQ(BexloIsServerRunning(name.c_str(), 3), 0);
}

// A socket among the callback servers whose name claims another account than the one listening
// there (as a process that inherited a gone subscriber's process id would) is not that server.
TEST_F(BexloSecurityTest, ACallbackNameClaimingAnotherAccountIsRefused) {
  HANDLE warm = Run(nullptr);  // the callback folder exists
  BexloStopServer(warm);
  std::erase(servers_, warm);
  Start("ClaimRootChild",
        {(bexlo() / "callback").string(), (out() / "name").string(), (out() / "up").string()},
        As(kAttacker));
  ASSERT_EQ(Await(out() / "up"), "planted");
  std::string name = Await(out() / "name");
  ASSERT_TRUE(bexlo::CallbackNameOwner(name));
  Answer a = Send(name.c_str(), 3);
  EXPECT_EQ(a.result, BEXLO_ACCESS_DENIED);
  EXPECT_NE(a.code, kImpostorCode);
}

// A name that stands for one session's own service ("ActionCenter.2") is served there by the
// session's user. Another account may serve the same name in its own session, which comes first
// in the order of sessions: what is sent to the session never reaches it, from session 0 or from
// another user session, and while the session's own server is missing nothing is delivered.
TEST_F(BexloSecurityTest, ASendToASessionReachesOnlyItsUsersServerNotTheSameNameElsewhere) {
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kAttacker, 1, &session), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(kOther, 2, &session), ERROR_SUCCESS);
  Start("AccountServerChild", {"ActionCenter.2", (out() / "squatter").string()},
        As(kAttacker, {"TOLM_SESSION_ID=1"}));
  ASSERT_EQ(Await(out() / "squatter"), "up");
  EXPECT_EQ(SendToSession("ActionCenter.2", 2).result, BEXLO_NO_SUCH_SERVER);
  EXPECT_EQ(BexloIsServerRunningInSession("ActionCenter.2", 2), 0);
  EXPECT_EQ(BexloIsServerRunningInSession("ActionCenter.2", 1), 1);

  Start("AccountServerChild", {"ActionCenter.2", (out() / "user").string()},
        As(kOther, {"TOLM_SESSION_ID=2"}));
  ASSERT_EQ(Await(out() / "user"), "up");
  EXPECT_EQ(BexloIsServerRunningInSession("ActionCenter.2", 2), 1);
  for (const char* from : {"0", "3"}) {
    ::setenv("TOLM_SESSION_ID", from, 1);
    Answer a = SendToSession("ActionCenter.2", 2);
    EXPECT_EQ(a.result, 0) << "from session " << from;
    EXPECT_EQ(a.code, static_cast<int>(kOther)) << "from session " << from;
  }
  ::unsetenv("TOLM_SESSION_ID");
  // The squatter's own session is where its server is reached.
  EXPECT_EQ(SendToSession("ActionCenter.2", 1).code, static_cast<int>(kAttacker));
}

TEST_F(BexloSecurityTest, IdleConnectionsOfOneAccountLeaveRoomForAdministrators) {
  Run("FLOODED");
  pid_t flood =
      Start("IdleFloodChild", {"FLOODED", "1000", (out() / "opened").string()}, As(kAttacker));
  std::string opened = Await(out() / "opened", 30000);
  ASSERT_FALSE(opened.empty());
  EXPECT_GT(std::stoi(opened), 64) << "the flood did not reach the server";
  // While the flood holds, an administrator is answered every time.
  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    Answer a = Send("FLOODED", 1, 5000);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(a.result, 0) << i;
    EXPECT_EQ(a.code, kEchoCode) << i;
  }
  std::printf("slowest answer during the flood: %.3f s\n", slowest);
  // Connections that never send a request are closed by the server.
  EXPECT_EQ(Wait(flood, 40000), 0);
}

// Once a server has taken as many connections as it keeps, a sender waits in the listening queue
// and is answered when one closes (here the idle ones, which the server closes after a few
// seconds), instead of being turned away unanswered.
TEST_F(BexloSecurityTest, ASenderBeyondTheLastConnectionWaitsForOneToClose) {
  Run("FULL");
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // More than the server keeps, fewer than it keeps and queues together; each is taken in the
  // order it connected, before the sender's.
  std::vector<bexlo::UniqueFd> held;
  for (int i = 0; i < 600; ++i) {
    bexlo::UniqueFd fd;
    ASSERT_EQ(bexlo::ConnectEndpoint(bexlo::SessionNamespace(0), "FULL",
                                     bexlo::Deadline::AfterMs(10000), &fd),
              0)
        << i;
    held.push_back(std::move(fd));
  }
  Answer a = Send("FULL", 1, 30000);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.code, kEchoCode);
}

// After a burst from many threads at once, a process keeps only some of its connections for the
// next messages: an ordinary account a quarter of its share of the server's connections, so that
// its other processes still find room; root, which always has room, one for each of up to 32
// threads.
TEST_F(BexloSecurityTest, ABurstFromManyThreadsLeavesOnlyTheAccountsShareOfConnectionsKept) {
  struct Case {
    uid_t uid;
    int threads;
    const char* kept;
  };
  for (const Case& c : {Case{kOther, 20, "8"}, Case{0, 40, "32"}}) {
    SCOPED_TRACE(c.uid);
    const std::string name = "BURST_" + std::to_string(c.uid);
    Gathering gathering;
    gathering.expected = c.threads;
    HANDLE server = nullptr;
    ASSERT_EQ(BexloRunServer(&server, name.c_str(), 64, AnswerOnceAllAreIn, &gathering, 0), 0);
    const fs::path result = out() / ("kept-" + std::to_string(c.uid));
    pid_t burst = Start("BurstChild", {name, std::to_string(c.threads), result.string()},
                        c.uid == 0 ? ChildOptions{} : As(c.uid));
    EXPECT_EQ(Await(result, 60000), c.kept);
    EXPECT_EQ(Wait(burst), 0);
    BexloStopServer(server);
    EXPECT_EQ(gathering.in, c.threads);
  }
}

// VmRSS of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(BexloSecurityTest, OversizeRequestHeadersLeaveTheServersMemoryAlone) {
  pid_t server = Start("SecurityServerChild", {"BUDGET", (out() / "up").string()}, {});
  ASSERT_EQ(Await(out() / "up"), "up");
  long before = ResidentKiB(server);
  Start("OversizeChild", {"BUDGET", "64", (out() / "refused").string()}, As(kAttacker));
  std::string refused = Await(out() / "refused", 30000);
  ASSERT_FALSE(refused.empty());
  // One account's share holds one such request; every other one is refused.
  EXPECT_GE(std::stoi(refused), 63);
  long after = ResidentKiB(server);
  std::printf("server memory: %ld KiB before, %ld KiB with 64 oversize headers\n", before, after);
  EXPECT_GT(after, 0);
  EXPECT_LT(after, 100 * 1024);
  EXPECT_EQ(Send("BUDGET", 1).code, kEchoCode);
}

}  // namespace
