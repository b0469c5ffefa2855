// The client library (both flavours, from C programs of their own) against Quessa hosted with the
// real store and the simulator: logins and tokens, the caller's own account, missing accounts, a
// host killed in the middle of a call, many threads at once, and the store's synchronisation
// with a token the endpoint issued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "quessa_fixture.h"
#include "win32/identity.h"

namespace quessa_test {
namespace {

using clientauth::ClientAuthRequestType;

constexpr char kLibraryMachine[] = "S-1-5-18";
constexpr uid_t kLibraryUser = 65534;

struct ProbeResult {
  int code = -1;
  std::string out;  // standard output without the last newline
};

// Runs a probe (as the uid, when given) to its end.
ProbeResult RunProbe(const char* probe, const std::vector<std::string>& args,
                     uid_t uid = static_cast<uid_t>(-1)) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  // Made before the fork: a forked copy of a process with threads must not allocate.
  std::vector<char*> argv = {const_cast<char*>(probe)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
    ::execv(probe, argv.data());
    ::_exit(121);
  }
  ::close(pipeFds[1]);
  ProbeResult result;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0)
    result.out.append(buffer.data(), n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

// True when a listening socket of the (stopped) process has a connection waiting to be taken:
// a client's connect has succeeded and its request sits in the queue.
bool HasWaitingConnection(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  FILE* listing = ::popen("ss -xlH 2>/dev/null", "r");
  if (listing == nullptr) return false;
  bool waiting = false;
  char line[1024];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::istringstream fields(line);
    std::string netid, state, recvQ, sendQ, local, inode;
    fields >> netid >> state >> recvQ >> sendQ >> local >> inode;
    if (inodes.count(inode) != 0 && recvQ != "0") waiting = true;
  }
  ::pclose(listing);
  return waiting;
}

// The account the simulator issued a token to; empty for a token it never issued. An account can
// hold more than one: the service may log in again when the store starts.
std::string SimulatorTokenAccount(backend::testing::BackendProcess& backend,
                                  const std::string& token) {
  nlohmann::json state = nlohmann::json::parse(backend.Control("GET", "/_sim/client-auth").body);
  auto record = state["tokens"].find(token);
  return record == state["tokens"].end() ? std::string() : record->value("uuid", "");
}

class QuessaLibraryTest : public QuessaTest, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* Probe() const { return GetParam(); }
  // Waits until the account's token is served; the last result.
  ProbeResult WaitForToken(const std::string& sid, uid_t uid = static_cast<uid_t>(-1)) {
    ProbeResult result;
    win32::testing::WaitFor([&] {
      result = RunProbe(Probe(), {"token", sid}, uid);
      return result.code == 0;
    });
    return result;
  }
};

TEST_P(QuessaLibraryTest, LoginThenBearerTokensForTheMachineAndTheCallersOwnAccount) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  AddAccount("user-uuid", "user-password");
  pid_t pid = StartServices();

  EXPECT_EQ(RunProbe(Probe(), {"login", kLibraryMachine, "machine-uuid", "machine-password"}).code,
            0);
  ProbeResult token = WaitForToken(kLibraryMachine);
  ASSERT_EQ(token.code, 0) << QuessaLog();
  EXPECT_EQ(SimulatorTokenAccount(Backend(), token.out), "machine-uuid") << token.out;

  // A null SID is the caller's own account: a program of another account logs itself in.
  EXPECT_EQ(RunProbe(Probe(), {"login", "-", "user-uuid", "user-password", "1"}, kLibraryUser).code,
            0);
  ProbeResult own = WaitForToken("-", kLibraryUser);
  ASSERT_EQ(own.code, 0) << QuessaLog();
  EXPECT_EQ(SimulatorTokenAccount(Backend(), own.out), "user-uuid") << own.out;
  std::string userSid = NorvString::WideToUtf8(win32::identity::SidStringForUid(kLibraryUser));
  EXPECT_EQ(RunProbe(Probe(), {"token", userSid}).out, own.out);
  EXPECT_EQ(RunProbe(Probe(), {"child", "-"}, kLibraryUser).out, "1");
  EXPECT_EQ(RunProbe(Probe(), {"uuid", kLibraryMachine}, kLibraryUser).out, "machine-uuid");
  // Its account may not read the machine's token.
  EXPECT_EQ(RunProbe(Probe(), {"token", kLibraryMachine}, kLibraryUser).code, 8);

  // No credentials: 6, and the out value untouched.
  ProbeResult child = RunProbe(Probe(), {"child", "S-1-5-21-1-2-3-4444"});
  EXPECT_EQ(child.code, 6);
  EXPECT_EQ(child.out, "-1");

  // 64 threads at once all get the token.
  ProbeResult threads = RunProbe(Probe(), {"threads", "64", kLibraryMachine});
  EXPECT_EQ(threads.code, 0);
  EXPECT_EQ(threads.out, token.out);

  // A forced refresh: 5, then a new token from the simulator.
  EXPECT_EQ(RunProbe(Probe(), {"refresh", kLibraryMachine}).code, 5);
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    ProbeResult next = RunProbe(Probe(), {"token", kLibraryMachine});
    return next.code == 0 && next.out != token.out;
  })) << QuessaLog();
  EXPECT_EQ(StopServices(pid), 0);
}

TEST_P(QuessaLibraryTest, AHostKilledInTheMiddleOfACallGivesGenericError) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  pid_t pid = StartServices();
  ASSERT_EQ(Login(kLibraryMachine, "machine-uuid", "machine-password"), 0);
  ASSERT_EQ(WaitForToken(kLibraryMachine).code, 0);
  // The host stands still, the call waits for its answer, and then the host dies.
  ASSERT_TRUE(win32::testing::StopProcess(pid));
  pid_t caller = ::fork();
  if (caller == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    char* argv[] = {const_cast<char*>(Probe()), const_cast<char*>("token"),
                    const_cast<char*>(kLibraryMachine), nullptr};
    ::execv(Probe(), argv);
    ::_exit(121);
  }
  // Connected: the call waits in the stopped host's queue, so the host's death ends the exchange
  // itself, not the connect.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return HasWaitingConnection(pid); }));
  ::usleep(200 * 1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  WaitGarrow(pid, 10000);
}

INSTANTIATE_TEST_SUITE_P(Flavours, QuessaLibraryTest,
                         ::testing::Values(QUILLET_32_PROBE, QUILLET_64_PROBE));

// The simulator's settings resources take only tokens its endpoint issued.
class QuessaIssuedTokensTest : public QuessaTest {
 protected:
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--issued-tokens"};
  }

  // What the store did about its token and fetches, from its log and the files its rotation kept
  // (a wait that asks it to synchronise many times fills more than one log file), and what the
  // back end logged of each request.
  std::string SynchronisationTrace() {
    std::string trace = "store:\n";
    for (const char16_t* name : {u"ZendraPlugin.2", u"ZendraPlugin.1", u"ZendraPlugin"}) {
      std::istringstream lines(ReadLog(name));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("ResetFailCount") != std::string::npos) continue;
        const bool scheduled = line.find("SetNextUpdateCheck") != std::string::npos &&
                               line.find("timeout=0, backoff=0") == std::string::npos;
        if (scheduled || line.find("GetBearerToken") != std::string::npos ||
            line.find("ServerComm::") != std::string::npos ||
            line.find("token") != std::string::npos)
          trace += line + "\n";
      }
    }
    backend::testing::ControlReply reply = Backend().Control("GET", "/_sim/requests");
    trace += "back end's requests (HTTP " + std::to_string(reply.status) + "):\n";
    nlohmann::json requests = nlohmann::json::parse(reply.body, nullptr, false);
    if (!requests.is_array()) return trace + reply.body.substr(0, 2000) + "\n";
    for (const nlohmann::json& request : requests)
      trace += request.value("time", "") + " " + request.value("endpoint", "") + " auth " +
               request.value("auth", "") + " status " +
               request.value("status", nlohmann::json()).dump() + "\n";
    return trace;
  }
};

TEST_F(QuessaIssuedTokensTest, TheStoresNextSynchronisationUsesTheMachinesToken) {
  RegisterStore();
  RegisterQuessa();
  AddAccount("machine-uuid", "machine-password");
  pid_t pid = StartServices();
  ASSERT_EQ(
      RunProbe(QUILLET_32_PROBE, {"login", kLibraryMachine, "machine-uuid", "machine-password"})
          .code,
      0);
  ASSERT_EQ(RunProbe(QUILLET_32_PROBE, {"token", kLibraryMachine}).code == 0 ||
                win32::testing::WaitFor([] {
                  return RunProbe(QUILLET_32_PROBE, {"token", kLibraryMachine}).code == 0;
                }),
            true);
  int error = -1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
  ASSERT_NE(handle, nullptr) << error;
  // A store that asked for the token before the login found no account, and a request to
  // synchronise does not cut the 30 s it then waits before it asks again: the wait allows for it.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        TolmZendra_Synchronize(handle);
        for (const nlohmann::json& request : Backend().Requests())
          if (request.value("endpoint", "") == "settings.get" &&
              request.value("auth", "") == "ok" && request.value("status", 0) == 200)
            return true;
        return false;
      },
      60000))
      << SynchronisationTrace() << "quessa:\n"
      << QuessaLog();
  TolmZendra_CloseHandle(handle);
  EXPECT_EQ(StopServices(pid), 0);
}

}  // namespace
}  // namespace quessa_test
