// The metrics plug-in Dulvane in a real Garrow beside the store, posting to the back-end
// simulator, fed by client processes through the data-pipeline library Ostrel_32; each figure
// beside its floor measured in the same run.
//
// Rate: 1, 8 and 32 client processes send bursts of 100 telemetry messages together (the plug-in's
// queue holds 100, so a burst reaches the first drop at the earliest with its last message and no
// message is dropped); the intake rate is the burst over the time until every client's sends have
// returned, the delivery rate the burst over the time until the simulator has taken all of them.
// Floor: the same processes send the same bodies, framed, over a bare Unix socket to a server that
// answers each with four bytes.
//
// Spool: the same bursts with the back end refusing every message (status 503), so that each
// message is kept in the plug-in's spool; the rate is the burst over the time until its last row
// is a committed row of the spool (looked at every 100 us on a connection kept open). Floor, the
// same durability: the same processes send the same bodies over a bare Unix socket to a server
// that commits each one as a row of an SQLite table (write-ahead log, synchronous=FULL, the
// concurrent rows sharing a commit) before it answers.
// Each process sends one message of each first, untimed; then eight bursts of each, in turns; the
// ratio of the totals, and the median and spread (lowest and highest) of the ratios of each burst
// and the floor's burst after it.
//
// Latency: one client process sends one message; the time until the simulator has logged it
// (found by polling its request log on a kept connection), p50 and p99. Floor: a bare POST of the
// same body to the same endpoint on a session of its own, until its answer.
//
// Run: build/bench/dulvane_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "fake_client_auth.h"
#include "ingest_log.h"
#include "keltra/zendra_api.h"
#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "norv/win32_registry.h"
#include "ostrel/dp_api.h"
#include "support/percentiles.h"
#include "support/socket_io.h"
#include "support/store_host.h"
#include "support/store_machine.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token";
constexpr char kTopic[] = "bench-topic";
constexpr char kIngestPath[] = "/pelmo/v1/tenant/0/topic/bench-topic/contentformat/1";
constexpr int kMaxProcesses = 32;
constexpr int kBurst = 100;
constexpr int kBursts = 20;
constexpr int kLatencyRuns = 200;
// 256 bytes of details, the size of a small telemetry document.
const std::string kDetails = "[\"" + std::string(252, 'x') + "\"]";

// ---- Client processes, forked before this process runs any thread --------------------------

// Whole writes on a pipe (the socket helpers send, which pipes refuse).
bool WritePipe(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

enum Op : int32_t { kExit = 0, kTelemetry = 1, kBare = 2, kDurable = 3 };
struct Command {
  int32_t op;
  int32_t count;
};
struct Done {
  int32_t worker;
  int32_t failures;
};

struct Worker {
  pid_t pid = -1;
  int commands = -1;  // write end
};
std::vector<Worker> g_workers;
int g_done[2];
std::string g_barePath;
std::string g_durablePath;  // the floor of the spool: each body committed before its answer
std::string g_durableDatabase;

[[noreturn]] void WorkerProcess(int index, int commands) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::u16string name(kTopic, kTopic + sizeof kTopic - 1);
  const std::u16string details(kDetails.begin(), kDetails.end());
  int bare = -1, durable = -1;
  Command command{};
  while (bench::ReadAll(commands, &command, sizeof command) && command.op != kExit) {
    Done done{index, 0};
    for (int i = 0; i < command.count; ++i) {
      if (command.op == kTelemetry) {
        if (int result = TolmDpApi_Telemetry(name.c_str(), u"1", details.c_str()); result != 0) {
          if (done.failures++ == 0)
            std::fprintf(stderr, "dulvane_bench: a client's send gave %d\n", result);
        }
        continue;
      }
      int& socket = command.op == kDurable ? durable : bare;
      if (socket < 0) {
        socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      (command.op == kDurable ? g_durablePath : g_barePath).c_str());
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
          ::_exit(4);
      }
      // The same body as the telemetry message, as the channel's frame carries it.
      uint32_t length = static_cast<uint32_t>(kDetails.size() * 2 + 64);
      std::string frame(sizeof length + length, 'b');
      std::memcpy(frame.data(), &length, sizeof length);
      uint32_t answer = 0;
      if (!bench::WriteAll(socket, frame.data(), frame.size()) ||
          !bench::ReadAll(socket, &answer, sizeof answer))
        ++done.failures;
    }
    if (!WritePipe(g_done[1], &done, sizeof done)) ::_exit(3);
  }
  ::_exit(0);
}

// The spool's floor: each body a row of an SQLite table in write-ahead-log mode with
// synchronous=FULL, committed before the sender is answered; the rows that arrive while a commit
// runs share the next one (one transaction, one sync), as the plug-in's intake journal shares its
// commits.
class DurableTable {
 public:
  bool Open(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
    return Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=FULL") &&
           Exec("CREATE TABLE IF NOT EXISTS taken(id INTEGER PRIMARY KEY, body BLOB NOT NULL)") &&
           sqlite3_prepare_v2(db_, "INSERT INTO taken(body) VALUES(?1)", -1, &insert_, nullptr) ==
               SQLITE_OK;
  }
  // Returns once the body is committed.
  bool Append(const std::vector<char>& body) {
    Pending mine{&body};
    std::unique_lock<std::mutex> lock(queueLock_);
    waiting_.push_back(&mine);
    while (!mine.done) {
      if (leading_) {
        committed_.wait(lock);
        continue;
      }
      leading_ = true;
      std::vector<Pending*> batch;
      batch.swap(waiting_);
      lock.unlock();
      bool ok = Commit(batch);
      lock.lock();
      for (Pending* pending : batch) {
        pending->ok = ok;
        pending->done = true;
      }
      leading_ = false;
      committed_.notify_all();
    }
    return mine.ok;
  }

 private:
  struct Pending {
    const std::vector<char>* body;
    bool done = false;
    bool ok = false;
  };
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Commit(const std::vector<Pending*>& batch) {
    if (!Exec("BEGIN IMMEDIATE")) return false;
    for (Pending* pending : batch) {
      sqlite3_reset(insert_);
      sqlite3_bind_blob(insert_, 1, pending->body->data(), static_cast<int>(pending->body->size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) {
        sqlite3_reset(insert_);
        Exec("ROLLBACK");
        return false;
      }
    }
    sqlite3_reset(insert_);
    return Exec("COMMIT");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::mutex queueLock_;  // guards waiting_ and leading_
  std::condition_variable committed_;
  std::vector<Pending*> waiting_;
  bool leading_ = false;
};

int Listen(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0)
    ::_exit(5);
  return listener;
}

// Serves every connection of the listener on a thread of its own: reads a frame, hands the body
// to `take` and answers four bytes once it returns.
template <typename Take>
void ServeFrames(int listener, Take take) {
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread([connection, take] {
      std::vector<char> buffer;
      uint32_t length = 0;
      while (bench::ReadAll(connection, &length, sizeof length)) {
        buffer.resize(length);
        if (!bench::ReadAll(connection, buffer.data(), length) || !take(buffer)) break;
        uint32_t answer = 0;
        if (!bench::WriteAll(connection, &answer, sizeof answer)) break;
      }
      ::close(connection);
    }).detach();
  }
}

// The floor's server: a thread per connection reads one frame and answers four bytes.
[[noreturn]] void BareServerProcess(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int listener = Listen(g_barePath);
  int durableListener = Listen(g_durablePath);
  static DurableTable table;
  if (!table.Open(g_durableDatabase)) ::_exit(7);
  std::thread([durableListener] {
    ServeFrames(durableListener, [](const std::vector<char>& body) { return table.Append(body); });
  }).detach();
  char ready = 1;
  if (::write(readyFd, &ready, 1) != 1) ::_exit(6);
  ServeFrames(listener, [](const std::vector<char>&) { return true; });
  ::_exit(0);
}

// Gives `processes` workers their shares of `total` and waits for all of them; the failures, or
// -1 when a worker did not answer.
int RunWorkers(int processes, int total, Op op) {
  for (int w = 0; w < processes; ++w) {
    Command command{op, total / processes + (w < total % processes ? 1 : 0)};
    if (!WritePipe(g_workers[w].commands, &command, sizeof command)) return -1;
  }
  int failures = 0;
  for (int w = 0; w < processes; ++w) {
    Done done{};
    if (!bench::ReadAll(g_done[0], &done, sizeof done)) return -1;
    failures += done.failures;
  }
  return failures;
}

// ---- The simulator's side ----------------------------------------------------------------

std::unique_ptr<backend::testing::BackendProcess> g_backend;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bench::IngestLog* g_counter = nullptr;

// The floor of the latency: the same POST as the plug-in's, on a session of its own.
struct BarePost {
  HINTERNET session = NorvHttpRequest::OpenSession(u"dulvane-bench");
  VoraCertVerifier verifier;
  ~BarePost() { NorvHttpRequest::CloseSession(session); }
  bool Post() {
    NorvHttpRequest request(session);
    request.SetServer(u"127.0.0.1", static_cast<uint32_t>(g_backend->Port()), true);
    request.SetPath(Wide("/pelmo/v1/tenant/0/topic/bench-floor/contentformat/1"));
    request.SetMethod(NorvHttpRequest::Post);
    request.AddTransactionIdHeader();
    verifier.Install(request);
    request.AddHeader(u"Authorization", Wide(std::string("Bearer ") + kToken));
    request.SetBody(kDetails);
    request.AddHeader(u"Content-Length", Wide(std::to_string(kDetails.size())));
    request.AddHeader(u"Content-type", u"application/json");
    return request.Execute(nullptr) == NorvHttpRequest::Ok && request.GetHttpStatus() == 200;
  }
};

// ---- Benchmarks ----------------------------------------------------------------------------

struct Rates {
  double intake = 0, delivery = 0, bare = 0;  // messages per second
};
std::map<int, Rates> g_rates;
bench::Percentiles g_latency, g_latencyFloor;

void BM_RateFromClientProcesses(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  double intake = 0, delivery = 0, bare = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBursts; ++b) {
      long target = g_counter->count() + kBurst;
      auto start = Clock::now();
      if (RunWorkers(processes, kBurst, kTelemetry) != 0) {
        state.SkipWithError("a client's send failed");
        return;
      }
      auto taken = Clock::now();
      auto delivered = g_counter->WaitFor(target);
      if (delivered == Clock::time_point{}) {
        state.SkipWithError("the burst did not all reach the simulator");
        return;
      }
      intake += std::chrono::duration<double>(taken - start).count();
      delivery += std::chrono::duration<double>(delivered - start).count();

      start = Clock::now();
      if (RunWorkers(processes, kBurst, kBare) != 0) {
        state.SkipWithError("a bare send failed");
        return;
      }
      bare += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  const double messages = static_cast<double>(kBurst) * kBursts * state.iterations();
  Rates& rates = g_rates[processes];
  rates = {messages / intake, messages / delivery, messages / bare};
  state.counters["intake_per_s"] = rates.intake;
  state.counters["delivered_per_s"] = rates.delivery;
  state.counters["bare_per_s"] = rates.bare;
}

void BM_ClientToSimulatorLatency(benchmark::State& state) {
  std::vector<double> micros, floor;
  BarePost bare;
  for (auto _ : state) {
    for (int i = 0; i < kLatencyRuns; ++i) {
      long target = g_counter->count() + 1;
      auto start = Clock::now();
      Command command{kTelemetry, 1};
      Done done{};
      if (!WritePipe(g_workers[0].commands, &command, sizeof command) ||
          !bench::ReadAll(g_done[0], &done, sizeof done) || done.failures != 0) {
        state.SkipWithError("the client's send failed");
        return;
      }
      auto seen = g_counter->WaitFor(target);
      if (seen == Clock::time_point{}) {
        state.SkipWithError("the message did not reach the simulator");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
      start = Clock::now();
      if (!bare.Post()) {
        state.SkipWithError("the bare POST failed");
        return;
      }
      floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  g_latencyFloor = bench::ComputePercentiles(floor);
  g_latency = bench::ReportPercentiles(state, micros);
  state.counters["floor_p50_us"] = g_latencyFloor.p50;
  state.counters["floor_p99_us"] = g_latencyFloor.p99;
}

// The rows the plug-in's spool has taken so far (its ids only grow), read on one connection kept
// open with its statement, so that a look costs a step of a prepared statement rather than
// opening the database: the looks share the processors with the plug-in's commits, and their
// interval is how late a burst's end can be seen.
class SpoolCount {
 public:
  ~SpoolCount() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }

  // -1 when it cannot be read (the spool may not exist yet: opened again at the next look).
  int64_t Now() {
    if (statement_ == nullptr && !Open()) return -1;
    int64_t count = -1;
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) count = sqlite3_column_int64(statement_, 0);
    if (rc == SQLITE_DONE) count = 0;
    sqlite3_reset(statement_);  // ends the read, which would hold the log's checkpoints back
    return count;
  }

 private:
  bool Open() {
    static const fs::path file = fs::path(std::getenv("TOLM_ROOT")) / "drive_c" / "ProgramData" /
                                 "Norvane" / "DataPipelineCache" / "cache";
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db_, 2000);
    if (sqlite3_prepare_v2(db_, "SELECT seq FROM sqlite_sequence WHERE name='pelmo_event'", -1,
                           &statement_, nullptr) != SQLITE_OK) {
      statement_ = nullptr;
      return false;
    }
    return true;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// When the spool has taken `target` rows, looked at every 100 us; a zero time point after a
// minute without.
Clock::time_point WaitForSpool(SpoolCount& spool, int64_t target) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (spool.Now() >= target) return Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return {};
}

// The spool holds 3000 rows: every case together (its probe, warm-up and bursts) stays below that,
// so that no row is dropped.
constexpr int kSpoolBursts = 8;
std::map<int, std::pair<double, double>> g_spoolRates;  // processes: (spooled, floor) per second
std::map<int, std::vector<double>> g_spoolRatios;       // processes: each burst's ratio

void BM_SpoolWithBackendDown(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  double spooled = 0, floor = 0;
  SpoolCount spool;
  for (auto _ : state) {
    // Refused from here on: the first refusal starts the back-off, and from then on each message
    // goes straight to the spool.
    g_backend->Fault("pelmo.ingest status=503");
    int64_t before = spool.Now();
    if (before < 0 || RunWorkers(1, 1, kTelemetry) != 0 ||
        WaitForSpool(spool, before + 1) == Clock::time_point{}) {
      state.SkipWithError("the probe did not reach the spool");
      return;
    }
    // Each process's first message to either server is sent before the timing: it opens the
    // connection, and the client library's first call loads the messaging library, which the
    // floor's first message does not; a burst of 100 messages from 32 processes that have not sent
    // before measured mostly that (its first burst took five times the next ones).
    const int64_t warmed = spool.Now() + processes;
    if (RunWorkers(processes, processes, kTelemetry) != 0 ||
        WaitForSpool(spool, warmed) == Clock::time_point{} ||
        RunWorkers(processes, processes, kDurable) != 0) {
      state.SkipWithError("the warm-up did not reach the spool");
      return;
    }
    for (int b = 0; b < kSpoolBursts; ++b) {
      int64_t target = spool.Now() + kBurst;
      auto start = Clock::now();
      if (RunWorkers(processes, kBurst, kTelemetry) != 0) {
        state.SkipWithError("a client's send failed");
        return;
      }
      auto done = WaitForSpool(spool, target);
      if (done == Clock::time_point{}) {
        state.SkipWithError("the burst did not all reach the spool");
        return;
      }
      const double spooledBurst = std::chrono::duration<double>(done - start).count();
      start = Clock::now();
      if (RunWorkers(processes, kBurst, kDurable) != 0) {
        state.SkipWithError("a durable bare send failed");
        return;
      }
      const double floorBurst = std::chrono::duration<double>(Clock::now() - start).count();
      spooled += spooledBurst;
      floor += floorBurst;
      g_spoolRatios[processes].push_back(floorBurst / spooledBurst);
    }
  }
  const double messages = static_cast<double>(kBurst) * kSpoolBursts * state.iterations();
  g_spoolRates[processes] = {messages / spooled, messages / floor};
  state.counters["spooled_per_s"] = messages / spooled;
  state.counters["floor_per_s"] = messages / floor;
  state.counters["ratio_to_floor"] = floor / spooled;
}

BENCHMARK(BM_ClientToSimulatorLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateFromClientProcesses)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Last: it leaves the back end refusing.
BENCHMARK(BM_SpoolWithBackendDown)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The machine -------------------------------------------------------------------------

bool PrepareMachine() {
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Ostrel_32.dll", OSTREL_32_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH},
                                   {u"Skarn.dll", SKARN_PATH}},
                                  ZORVEL_PATH))
    return false;
  return bench::SetLogLevel(4);  // info, as an installation logs
}

// The plug-in beside the store; it reads its switches at its start.
bool RegisterDulvane() { return bench::RegisterPlugin(u"Dulvane", DULVANE_PATH, true); }

// The data-pipeline settings, written through the store before the plug-in reads them.
bool WriteSettings() {
  int error = 0;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"dulvane-bench", &error);
  if (handle == nullptr) return false;
  std::u16string server = Wide("127.0.0.1:" + std::to_string(g_backend->Port()));
  bool ok = TolmZendra_SetBool(handle, u"windows.datapipeline.enabled", true) == 0 &&
            TolmZendra_SetBool(handle, u"windows.datapipeline.telemetry.enabled", true) == 0 &&
            TolmZendra_SetString(handle, u"windows.pelmo.server", server.c_str()) == 0;
  TolmZendra_CloseHandle(handle);
  return ok;
}

// Stops the host through its control channel and waits for it.
bool StopHost(pid_t pid) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return false;
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  int sent = BexloSend("TOLMHoster_100_0_0", 0, 5, nullptr, 0, message, &options);
  BexloDeleteMessage(message);
  int status = 0;
  return sent == 0 && ::waitpid(pid, &status, 0) == pid;
}

bool WaitForChannel(const char* channel) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (BexloIsServerRunning(channel, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/dulvane-bench-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return 1;
  fs::path root = fs::path(folder) / "root";
  fs::create_directories(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  g_barePath = std::string(folder) + "/bare.sock";
  g_durablePath = std::string(folder) + "/durable.sock";
  g_durableDatabase = std::string(folder) + "/durable.db";
  if (::pipe2(g_done, O_CLOEXEC) != 0) return 1;
  // Every child is forked before this process runs a thread.
  for (int w = 0; w < kMaxProcesses; ++w) {
    int commands[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) WorkerProcess(w, commands[0]);
    ::close(commands[0]);
    g_workers.push_back({pid, commands[1]});
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t bareServer = ::fork();
  if (bareServer == 0) BareServerProcess(ready[1]);
  char readyByte = 0;
  if (::read(ready[0], &readyByte, 1) != 1) return 1;

  int status = 1;
  pid_t host = -1;
  try {
    g_backend = std::make_unique<backend::testing::BackendProcess>(
        fs::path(folder) / "backend", std::vector<std::string>{"--install", "--token", kToken});
    metrics_test::FakeClientAuth auth;
    auth.SetToken("S-1-5-18", 0, kToken);
    bench::IngestLog counter(*g_backend, kIngestPath);
    g_counter = &counter;
    pid_t store = -1;
    if (!PrepareMachine()) {
      std::fprintf(stderr, "dulvane_bench: the machine root could not be prepared\n");
    } else if ((store = bench::StartStore(GARROW_PATH)) < 0 || !WriteSettings() ||
               !StopHost(store) || !RegisterDulvane()) {
      std::fprintf(stderr, "dulvane_bench: the store did not take the settings\n");
    } else {
      host = bench::StartStore(GARROW_PATH);
      long probe = counter.Poll() + 1;
      int failures = -2;
      if (host < 0 || !WaitForChannel("NORV_GALW_METRICS_PLUGIN_SERVER") ||
          (failures = RunWorkers(1, 1, kTelemetry)) != 0 ||
          counter.WaitFor(probe) == Clock::time_point{}) {
        std::fprintf(stderr, "dulvane_bench: the plug-in did not deliver a probe (%d)\n", failures);
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::printf(
            "\nclient-to-simulator latency: p50 %.0f us (bare POST %.0f us, ratio %.2f), "
            "p99 %.0f us (bare POST %.0f us, ratio %.2f)\n",
            g_latency.p50, g_latencyFloor.p50,
            g_latencyFloor.p50 > 0 ? g_latency.p50 / g_latencyFloor.p50 : 0, g_latency.p99,
            g_latencyFloor.p99, g_latencyFloor.p99 > 0 ? g_latency.p99 / g_latencyFloor.p99 : 0);
        std::printf("%-10s %14s %14s %14s %12s\n", "processes", "intake msg/s", "delivered/s",
                    "bare msg/s", "bare/intake");
        for (const auto& [processes, rates] : g_rates)
          std::printf("%-10d %14.0f %14.0f %14.0f %11.1fx\n", processes, rates.intake,
                      rates.delivery, rates.bare, rates.intake > 0 ? rates.bare / rates.intake : 0);
        if (!g_spoolRates.empty()) {
          std::printf(
              "\nback end refusing: messages committed to the spool, beside a bare server "
              "that commits each one (WAL, synchronous=FULL, shared commits) before it "
              "answers\n%-10s %14s %14s %12s   %s\n",
              "processes", "spooled/s", "floor/s", "ratio", "ratio of each burst pair");
          for (const auto& [processes, rates] : g_spoolRates) {
            const bench::Spread bursts = bench::SpreadOf(g_spoolRatios[processes]);
            std::printf("%-10d %14.0f %14.0f %11.2fx   %.2fx [%.2f-%.2f] over %zu\n", processes,
                        rates.first, rates.second,
                        rates.second > 0 ? rates.first / rates.second : 0, bursts.median,
                        bursts.low, bursts.high, g_spoolRatios[processes].size());
          }
          std::printf("goal: spooled >= 0.80x the floor\n");
        }
        status = 0;
      }
    }
    g_counter = nullptr;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dulvane_bench: %s\n", error.what());
  }
  if (host > 0) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
  }
  for (Worker& worker : g_workers) {
    Command command{kExit, 0};
    WritePipe(worker.commands, &command, sizeof command);
    ::waitpid(worker.pid, nullptr, 0);
  }
  ::kill(bareServer, SIGKILL);
  ::waitpid(bareServer, nullptr, 0);
  g_backend.reset();
  std::error_code ignored;
  if (status == 0)
    fs::remove_all(folder, ignored);
  else
    std::fprintf(stderr, "dulvane_bench: the machine root stays in %s\n", folder);
  return status;
}
