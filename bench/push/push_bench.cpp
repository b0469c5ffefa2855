// Push delivery latency through the whole path: a message queued at the back-end simulator (the
// control call included), long-polled by Ravelle in a real Garrow beside the real store, checked
// (RS256) and delivered to 100 Skarn sessions of the machine account in 10 processes; each
// session's latency is the time from before the queueing call to its callback. Beside it, the
// floor measured in the same run: the payload sent with bare messaging to 100 servers in 10
// processes, one after the other, each server's latency the time to the end of its send. Again
// with one of the 100 sessions answering after 5 s, where the other 99 are measured. Prints
// p50/p99 of each and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "push/push_channel.h"
#include "skarn/push_api.h"
#include "support/percentiles.h"
#include "support/store_host.h"
#include "win32/path.h"
#include "win32/registry.h"

namespace {

constexpr int kProcesses = 10;
constexpr int kSessionsPerProcess = 10;
constexpr int kMessages = 30;
constexpr int kSlowMs = 5000;
constexpr char16_t kKeyPath[] = u"C:\\ProgramData\\Norvane\\Push\\push-key.pem";

// What the children report on the shared pipe (one write each, atomic below PIPE_BUF).
struct Event {
  int32_t kind;  // 1 registered (5: of the set with a slow session), 2 failed, 3 message, 4 floor
  int32_t seq;
  int64_t ns;  // CLOCK_MONOTONIC, the same clock in every process
};

int g_events[2];

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Report(int32_t kind, int32_t seq) {
  Event event{kind, seq, NowNs()};
  if (::write(g_events[1], &event, sizeof event) != sizeof event) ::_exit(3);
}

int OnPush(unsigned kind, const char16_t* text, void* context) {
  if (kind != 0 || text == nullptr) return 1;
  std::u16string payload(text);
  size_t at = payload.find(u"\"seq\":");
  int seq = 0;
  for (size_t i = at == std::u16string::npos ? payload.size() : at + 6;
       i < payload.size() && payload[i] >= u'0' && payload[i] <= u'9'; ++i)
    seq = seq * 10 + (payload[i] - u'0');
  bool slow = context != nullptr;
  if (!slow) Report(3, seq);
  if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
  return 1;
}

// A client process: waits for the go byte, registers its sessions (the first one slow when
// asked), reports each as registered in its set, and lives until the benchmark ends.
[[noreturn]] void ClientProcess(int goFd, bool secondSet, bool firstSlow) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char go = 0;
  if (::read(goFd, &go, 1) != 1) ::_exit(2);
  std::vector<void*> sessions;
  for (int i = 0; i < kSessionsPerProcess; ++i) {
    void* session = nullptr;
    void* slow = firstSlow && i == 0 ? reinterpret_cast<void*>(1) : nullptr;
    int result =
        TolmPushApi_RegisterCallbackUser(&session, u"push-bench", u"S-1-5-18", &OnPush, slow);
    Report(result != 0 ? 2 : secondSet ? 5 : 1, i);
  }
  for (;;) ::pause();
}

int FloorCallback(unsigned, const void*, size_t, HANDLE, void*) { return 0; }

[[noreturn]] void FloorProcess(int index, int goFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char go = 0;
  if (::read(goFd, &go, 1) != 1) ::_exit(2);
  for (int i = 0; i < kSessionsPerProcess; ++i) {
    HANDLE server = nullptr;
    std::string name = "PUSH_BENCH_FLOOR_" + std::to_string(index * kSessionsPerProcess + i);
    if (BexloRunServer(&server, name.c_str(), push::kPushClientServerFlags, &FloorCallback, nullptr,
                       0) != 0)
      ::_exit(5);
  }
  Report(4, index);
  for (;;) ::pause();
}

// Every event read so far.
std::vector<Event> g_seen;

// Waits until `count` events of `kind` (and seq, when not negative) have come; false after
// seconds. The times of the matching events.
bool WaitEvents(int32_t kind, int32_t seq, int count, int seconds, std::vector<int64_t>* times) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t next = 0;
  int seen = 0;
  for (;;) {
    for (; next < g_seen.size(); ++next) {
      const Event& event = g_seen[next];
      if (event.kind != kind || (seq >= 0 && event.seq != seq)) continue;
      ++seen;
      if (times != nullptr) times->push_back(event.ns);
    }
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Event event{};
    if (::read(g_events[0], &event, sizeof event) == sizeof event)
      g_seen.push_back(event);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

std::pair<double, double> Percentiles(std::vector<double> micros) {
  bench::Percentiles p = bench::ComputePercentiles(micros);
  return {p.p50, p.p99};
}

std::map<std::string, std::pair<double, double>> g_results;
backend::testing::BackendProcess* g_backend = nullptr;
std::string g_pnsId;
int g_nextSeq = 1;

void Go(int fd, int count) {
  for (int i = 0; i < count; ++i)
    if (::write(fd, "g", 1) != 1) return;
}

std::string Payload(int seq) {
  return "{\"data\":{\"pns_message_type_id\":\"bench\"},\"seq\":" + std::to_string(seq) + "}";
}

// Queues messages one at a time and waits for `expected` callbacks of each.
bool MeasurePush(int expected, std::vector<double>& micros) {
  for (int m = 0; m < kMessages; ++m) {
    int seq = g_nextSeq++;
    std::string payload = Payload(seq);
    std::string escaped;
    for (char c : payload) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    int64_t start = NowNs();
    if (g_backend
            ->Control("POST", "/_sim/push/messages/" + g_pnsId, "{\"payload\":\"" + escaped + "\"}")
            .status != 200)
      return false;
    std::vector<int64_t> times;
    if (!WaitEvents(3, seq, expected, 60, &times)) return false;
    for (int64_t t : times) micros.push_back((t - start) / 1000.0);
  }
  return true;
}

void BM_PushTo100Sessions(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    if (!MeasurePush(kProcesses * kSessionsPerProcess, micros)) {
      state.SkipWithError("a message did not reach every session");
      return;
    }
  }
  g_results["push"] = Percentiles(micros);
  state.counters["p50_us"] = g_results["push"].first;
  state.counters["p99_us"] = g_results["push"].second;
}

void BM_BareSendTo100Servers(benchmark::State& state) {
  std::vector<uint8_t> payload = push::EncodePushText(
      std::u16string(u"{\"data\":{\"pns_message_type_id\":\"bench\"},\"seq\":1}"));
  std::vector<double> micros;
  for (auto _ : state) {
    for (int m = 0; m < kMessages; ++m) {
      int64_t start = NowNs();
      for (int i = 0; i < kProcesses * kSessionsPerProcess; ++i) {
        std::string name = "PUSH_BENCH_FLOOR_" + std::to_string(i);
        HANDLE reply = nullptr;
        BexloCreateMessage(&reply);
        const uint32_t options[6] = {24, 5000, 0, 0, 0, 0};
        int sent = BexloSend(name.c_str(), BEXLO_SCOPE_MACHINE, 3, payload.data(), payload.size(),
                             reply, options);
        BexloDeleteMessage(reply);
        if (sent != 0) {
          state.SkipWithError("a floor send failed");
          return;
        }
        micros.push_back((NowNs() - start) / 1000.0);
      }
    }
  }
  g_results["floor"] = Percentiles(micros);
  state.counters["p50_us"] = g_results["floor"].first;
  state.counters["p99_us"] = g_results["floor"].second;
}

// The second set's processes and their go pipe; the first set's processes.
std::vector<pid_t> g_firstSet;
int g_goSecondSet = -1;
bool g_secondSetFailed = false;

// The second set: 99 sessions and one that answers after 5 s; the first set goes.
bool SwitchToTheSetWithASlowSession() {
  for (pid_t pid : g_firstSet) ::kill(pid, SIGKILL);
  Go(g_goSecondSet, kProcesses);
  if (!WaitEvents(5, -1, kProcesses * kSessionsPerProcess, 60, nullptr)) {
    int failed = 0, registered = 0;
    for (const Event& event : g_seen) {
      failed += event.kind == 2;
      registered += event.kind == 5;
    }
    std::fprintf(stderr, "push_bench: the second set registered %d sessions, %d failed\n",
                 registered, failed);
    return false;
  }
  // The dead channels of the first set are dropped after their first failed send.
  std::vector<double> warm;
  return MeasurePush(kProcesses * kSessionsPerProcess - 1, warm);
}

void BM_PushWithOneSlowSession(benchmark::State& state) {
  std::vector<double> micros;
  if (!SwitchToTheSetWithASlowSession()) {
    g_secondSetFailed = true;
    state.SkipWithError("the set with a slow session did not come up");
    return;
  }
  for (auto _ : state) {
    if (!MeasurePush(kProcesses * kSessionsPerProcess - 1, micros)) {
      state.SkipWithError("a message did not reach the 99 sessions");
      return;
    }
  }
  g_results["slow"] = Percentiles(micros);
  state.counters["p50_us"] = g_results["slow"].first;
  state.counters["p99_us"] = g_results["slow"].second;
}

void PrepareMachine(const std::string& root, const backend::testing::BackendProcess& backend,
                    const std::string& publicPem) {
  bench::MapLibrary(u"Bexlo.dll", BEXLO_PATH);
  bench::MapLibrary(u"Skarn.dll", SKARN_PATH);
  bench::MapLibrary(u"Quillet_32.dll", QUILLET_32_PATH);
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  bench::MapLibrary(u"Doskel.dll", DOSKEL_PATH);
  std::filesystem::path data = std::filesystem::path(root) / "drive_c/ProgramData/Norvane/Zendra";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  std::filesystem::path key = *win32::ToPosixPath(kKeyPath);
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << publicPem;
  (void)backend;
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  // Info level, as an installation logs.
  std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
  registry.CreateKey(logging);
  registry.WriteDword(logging, std::u16string(u"LogLevel"), 4);
  std::u16string plugins = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins\\";
  registry.CreateKey(plugins + u"Zendra");
  registry.WriteString(plugins + u"Zendra", std::u16string(u"Name"), std::u16string(u"Zendra"));
  registry.WriteString(plugins + u"Zendra", std::u16string(u"DllName"),
                       win32::ToWindowsPath(ZORVEL_PATH));
  registry.WriteDword(plugins + u"Zendra", std::u16string(u"HosterID"), 0);
  registry.WriteString(plugins + u"Zendra", std::u16string(u"DataPath"),
                       std::u16string(u"C:\\ProgramData\\Norvane\\Zendra"));
  registry.WriteString(plugins + u"Zendra", std::u16string(u"Products"), std::u16string(u"vessa"));
  registry.CreateKey(plugins + u"Ravelle");
  registry.WriteString(plugins + u"Ravelle", std::u16string(u"Name"), std::u16string(u"Ravelle"));
  registry.WriteString(plugins + u"Ravelle", std::u16string(u"DllName"),
                       win32::ToWindowsPath(RAVELLE_PATH));
  registry.WriteDword(plugins + u"Ravelle", std::u16string(u"HosterID"), 0);
  registry.WriteString(plugins + u"Ravelle", std::u16string(u"KeyFilePath"),
                       std::u16string(kKeyPath));
  registry.WriteMultiString(plugins + u"Ravelle", std::u16string(u"DependOnModules"),
                            {u"100\\Zendra"});
}

std::pair<std::string, std::string> MakeKeys() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  std::string pems[2];
  for (int i = 0; i < 2; ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (i == 0)
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    pems[i].assign(data, static_cast<size_t>(length));
    BIO_free(bio);
  }
  EVP_PKEY_free(key);
  return {pems[0], pems[1]};
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/push-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  if (::pipe(g_events) != 0) return 1;
  ::fcntl(g_events[0], F_SETFL, O_NONBLOCK);
  // Every child is forked before this process runs a thread.
  int goA[2], goB[2], goFloor[2];
  if (::pipe(goA) != 0 || ::pipe(goB) != 0 || ::pipe(goFloor) != 0) return 1;
  std::vector<pid_t> children;
  g_goSecondSet = goB[1];
  for (int i = 0; i < kProcesses; ++i) {
    pid_t a = ::fork();
    if (a == 0) ClientProcess(goA[0], false, false);
    pid_t b = ::fork();
    if (b == 0) ClientProcess(goB[0], true, i == 0);
    pid_t f = ::fork();
    if (f == 0) FloorProcess(i, goFloor[0]);
    children.insert(children.end(), {a, b, f});
    g_firstSet.push_back(a);
  }

  int status = 1;
  pid_t host = -1;
  try {
    // The simulator's late-bound base points the store and the push plug-in at it; its stand-in
    // hands the store the token it expects.
    backend::testing::BackendProcess backend(std::filesystem::path(root) / "backend",
                                             {"--install", "--client-auth"});
    g_backend = &backend;
    auto [privatePem, publicPem] = MakeKeys();
    backend.Control("PUT", "/_sim/push/key", privatePem);
    PrepareMachine(root, backend, publicPem);
    host = bench::StartGarrow(GARROW_PATH);
    for (int i = 0; i < 3000 && !BexloIsServerRunning("PushService", BEXLO_SCOPE_MACHINE); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Go(goFloor[1], kProcesses);
    Go(goA[1], kProcesses);
    bool ready = WaitEvents(4, -1, kProcesses, 30, nullptr) &&
                 WaitEvents(1, -1, kProcesses * kSessionsPerProcess, 60, nullptr);
    for (int i = 0; ready && i < 3000 && g_pnsId.empty(); ++i) {
      nlohmann::json state =
          nlohmann::json::parse(backend.Control("GET", "/_sim/push").body, nullptr, false);
      if (state.is_object())
        for (const auto& [device, pns] : state["devices"].items()) g_pnsId = pns;
      if (g_pnsId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> warm;
    if (!ready || g_pnsId.empty()) {
      std::fprintf(stderr, "push_bench: the sessions did not register\n");
    } else if (!MeasurePush(kProcesses * kSessionsPerProcess, warm)) {
      std::fprintf(stderr, "push_bench: the warm-up message did not reach every session\n");
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RegisterBenchmark("BM_BareSendTo100Servers", BM_BareSendTo100Servers)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_PushTo100Sessions", BM_PushTo100Sessions)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_PushWithOneSlowSession", BM_PushWithOneSlowSession)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      auto floor = g_results["floor"];
      std::printf("Queue-to-callback latency against the bare-send floor (%d messages):\n",
                  kMessages);
      for (const char* name : {"push", "slow"}) {
        auto result = g_results[name];
        if (result.first > 0 && floor.first > 0)
          std::printf(
              "  %-28s p50 %.0f us (floor %.0f us, ratio %.1f), p99 %.0f us (floor %.0f "
              "us, ratio %.1f)\n",
              std::string(name) == "push" ? "100 sessions" : "99 sessions beside a slow one",
              result.first, floor.first, result.first / floor.first, result.second, floor.second,
              result.second / floor.second);
      }
      status = g_secondSetFailed ? 1 : 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "push_bench: %s\n", error.what());
  }
  if (host > 0) ::kill(host, SIGKILL);
  for (pid_t child : children) ::kill(child, SIGKILL);
  std::error_code ec;
  if (status == 0)
    std::filesystem::remove_all(root, ec);
  else
    std::fprintf(stderr, "push_bench: the machine root stays in %s\n", root);
  return status;
}
