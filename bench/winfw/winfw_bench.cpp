// A property read and a property write of a rule of the policy, through FirewallAPI.so's objects
// and the service winfwd, beside the floor: a bare request and answer of the same sizes on a
// Unix socket, served by a thread that does nothing else. A write is a committed change, so its
// floor is the bare request and answer with the same durability: the serving thread commits one
// row update to an SQLite file of its own in the same folder, in the service's journal mode and
// sync level, before it answers. Prints both ratios and the goal.
// Run as root: build/bench/winfw_bench (a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "install.h"
#include "support/machine_root.h"
#include "support/rate_reporter.h"
#include "win32/com.h"
#include "win32/machine.h"
#include "win32/shell.h"
#include "winfw/netfw.h"
#include "wire.h"

namespace {

constexpr double kGoal = 3.0;

INetFwRule* g_rule = nullptr;
// The sizes of a property read's request and answer, which the floor sends and answers.
size_t g_requestBytes = 0;
size_t g_answerBytes = 0;
std::string g_floorPath;

void PropertyRead(benchmark::State& state) {
  for (auto _ : state) {
    BSTR ports = nullptr;
    if (g_rule->get_LocalPorts(&ports) != S_OK) state.SkipWithError("get_LocalPorts failed");
    SysFreeString(ports);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PropertyRead)->UseRealTime();

void PropertyWrite(benchmark::State& state) {
  BSTR texts[2] = {SysAllocString(u"First description"), SysAllocString(u"Other description")};
  size_t i = 0;
  for (auto _ : state) {
    // Each write changes the rule, so each one is a committed transaction.
    if (g_rule->put_Description(texts[i++ & 1]) != S_OK)
      state.SkipWithError("put_Description failed");
  }
  SysFreeString(texts[0]);
  SysFreeString(texts[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PropertyWrite)->UseRealTime();

void BareRoundTrip(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, g_floorPath.c_str(), g_floorPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot reach the floor's server");
    return;
  }
  // Each durable request changes the stored text, as each property write does.
  std::string requests[2] = {std::string(g_requestBytes, durable ? 'w' : 'r'),
                             std::string(g_requestBytes, durable ? 'w' : 'r')};
  requests[1].back() = 'x';
  std::string answer;
  size_t i = 0;
  for (auto _ : state) {
    winfw::wire::WriteFrame(fd, requests[i++ & 1]);
    winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &answer);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

std::string g_floorDatabase;

// Answers every frame of each connection with one of the answer's size, until the listening
// socket is shut; a frame that begins with 'w' first commits a row update (the durable floor).
void ServeFloor(int listenFd) {
  std::string body, answer(g_answerBytes, 'a');
  sqlite3* db = nullptr;
  sqlite3_stmt* update = nullptr;
  if (sqlite3_open(g_floorDatabase.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE rules (seq INTEGER PRIMARY KEY, props TEXT NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO rules VALUES (1, '')", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "UPDATE rules SET props = ? WHERE seq = 1", -1, &update, nullptr);
  }
  while (true) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    while (winfw::wire::ReadFrame(fd, winfw::wire::kMaxRequestBytes, &body) ==
           winfw::wire::ReadResult::kFrame) {
      if (!body.empty() && body[0] == 'w' && update != nullptr) {
        sqlite3_bind_text(update, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        sqlite3_step(update);
        sqlite3_reset(update);
      }
      if (!winfw::wire::WriteFrame(fd, answer)) break;
    }
    ::close(fd);
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
}

bool WaitForService() {
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = winfw::wire::SocketPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("tolm-winfw-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  win32::machine::ResetForTesting();
  if (winfw::install::Install(WINFW_PROGRAM_FOLDER) != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot register the firewall (run as root)\n");
    return 1;
  }
  pid_t service = ::fork();
  if (service == 0) {
    ::execl(WINFW_SERVICE_PATH, WINFW_SERVICE_PATH, "--console", nullptr);
    ::_exit(127);
  }
  int code = 1;
  INetFwPolicy2* policy = nullptr;
  INetFwRules* rules = nullptr;
  INetFwRule* rule = nullptr;
  if (WaitForService() && CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK &&
      CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                       reinterpret_cast<void**>(&policy)) == S_OK &&
      policy->get_Rules(&rules) == S_OK &&
      CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                       reinterpret_cast<void**>(&rule)) == S_OK) {
    BSTR name = SysAllocString(u"Benchmark rule");
    BSTR ports = SysAllocString(u"80,443");
    rule->put_Name(name);
    rule->put_Protocol(6);
    rule->put_LocalPorts(ports);
    INetFwRule* live = nullptr;
    if (rules->Add(rule) == S_OK && rules->Item(name, &live) == S_OK) {
      g_rule = live;
      winfw::wire::Request read;
      read.op = winfw::wire::Op::kRuleGetProperty;
      read.instance = std::string(24, 'f');
      read.name = "Benchmark rule";
      read.property = "LocalPorts";
      g_requestBytes = winfw::wire::EncodeRequest(read).size();
      g_answerBytes = std::string(R"({"hr":0,"value":"80,443"})").size();

      g_floorPath = root.Path() + "/floor.sock";
      g_floorDatabase = (winfw::wire::Folder() / "floor.db").string();
      int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, g_floorPath.c_str(), g_floorPath.size() + 1);
      ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(listenFd, 4);
      std::thread floor([listenFd] { ServeFloor(listenFd); });

      benchmark::Initialize(&argc, argv);
      bench::RateReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      ::shutdown(listenFd, SHUT_RDWR);
      floor.join();
      ::close(listenFd);
      auto rate = [&](const std::string& name) {
        for (const auto& [run, value] : reporter.rates)
          if (run.rfind(name, 0) == 0) return value;
        return 0.0;
      };
      double bare = rate("BareRoundTrip/0"), durable = rate("BareRoundTrip/1"),
             readRate = rate("PropertyRead"), writeRate = rate("PropertyWrite");
      if (bare > 0 && durable > 0 && readRate > 0 && writeRate > 0) {
        double readRatio = bare / readRate, writeRatio = durable / writeRate;
        std::printf(
            "bare request and answer %.2f us; property read %.2f us: ratio %.2fx; the same with "
            "a committed row update %.2f us; property write %.2f us: ratio %.2fx (goal <= "
            "%.1fx): read %s, write %s\n",
            1e6 / bare, 1e6 / readRate, readRatio, 1e6 / durable, 1e6 / writeRate, writeRatio,
            kGoal, readRatio <= kGoal ? "met" : "NOT met", writeRatio <= kGoal ? "met" : "NOT met");
      }
      code = 0;
      live->Release();
    }
    SysFreeString(name);
    SysFreeString(ports);
  } else {
    std::fprintf(stderr, "the firewall service did not come up\n");
  }
  if (rule != nullptr) rule->Release();
  if (rules != nullptr) rules->Release();
  if (policy != nullptr) policy->Release();
  bench::StopProcess(service);
  return code;
}
