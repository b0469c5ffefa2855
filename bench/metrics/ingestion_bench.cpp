// The spooler's posts to the ingestion service of the back-end simulator (HTTPS on 127.0.0.1,
// its certificate pinned in a scratch machine), beside the floor measured in the same run: a bare
// NorvHttpRequest POST of the same body and headers on a session of its own.
//
// Latency: one 1 KiB telemetry payload through Spooler::SendTelemetryEvent (settings, sender,
// token lookup over the client-authentication channel, the spool's group check, the post), p50
// and p99 of 500, beside 500 bare POSTs.
//
// Flush: 3000 rows spooled in one group sent by Spooler::SendCached (posts and batched deletes),
// beside 3000 bare POSTs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "fake_client_auth.h"
#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "norv/win32_registry.h"
#include "spooler.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The simulator is started with this token, the fake client authentication hands it out, and the
// bare POST sends it as its bearer token, so all three have to agree.
constexpr char kToken[] = "bench-token";
constexpr int kLatencyRuns = 500;
constexpr int kFlushRows = 3000;
// 1022 filler bytes and two brackets make 1024, the 1 KiB of the latency case. It holds no single
// quote, which lets the flush benchmark splice it into an SQL literal.
const std::string kBody = "[" + std::string(1022, 'x') + "]";

// Both globals are set in main before the benchmarks run and are used there without a null check.
std::unique_ptr<backend::testing::BackendProcess> g_backend;
std::unique_ptr<metrics_test::FakeClientAuth> g_auth;

// Answers the spooler's settings from memory: the server comes from the field below, and integer
// settings take the caller's fallback.
class BenchSpooler : public dulvane::Spooler {
 public:
  using Spooler::Spooler;
  std::u16string server;

 protected:
  // Any other path, or a server not yet filled in, gives an emptied value and 10; a filled-in
  // server gives 0.
  int ReadSettingString(const std::u16string& path, std::u16string& value) override {
    value = path == u"windows.pelmo.server" ? server : u"";
    return value.empty() ? 10 : 0;
  }
  int64_t ReadSettingInt64(const std::u16string&, int64_t fallback) override { return fallback; }
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::unique_ptr<BenchSpooler> MakeSpooler() {
  auto spooler = std::make_unique<BenchSpooler>(u"7", u"C:\\spool");
  // The port is known only once the simulator runs. It is filled in before Open, so a setting read
  // from then on finds it.
  spooler->server = Wide("127.0.0.1:" + std::to_string(g_backend->Port()));
  spooler->Open();
  return spooler;
}

// The floor: the same POST with the same headers on a session of its own.
struct BarePost {
  // Kept for the life of the struct, so successive posts share one session instead of opening
  // their own.
  HINTERNET session = NorvHttpRequest::OpenSession(u"bench");
  VoraCertVerifier verifier;
  ~BarePost() { NorvHttpRequest::CloseSession(session); }
  bool Post() {
    NorvHttpRequest request(session);
    request.SetServer(u"127.0.0.1", static_cast<uint32_t>(g_backend->Port()), true);
    request.SetPath(u"/pelmo/v1/tenant/7/topic/alert/contentformat/1");
    request.SetMethod(NorvHttpRequest::Post);
    request.AddTransactionIdHeader();
    verifier.Install(request);
    request.AddHeader(u"Authorization", Wide(std::string("Bearer ") + kToken));
    request.SetBody(kBody);
    request.AddHeader(u"Content-Length", Wide(std::to_string(kBody.size())));
    request.AddHeader(u"Content-type", u"application/json");
    return request.Execute(nullptr) == NorvHttpRequest::Ok;
  }
};

// Sorts its own copy and takes the element at the truncated rank: of 500 values, p50 is index 249
// (0.5 * 499 = 249.5) and p99 index 494. The values must not be empty.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// The unit depends on the case, microseconds for the send and seconds for the flush, and is named
// in the key of the results map.
struct Result {
  double floorP50 = 0, floorP99 = 0, spoolerP50 = 0, spoolerP99 = 0;
};
std::map<std::string, Result> g_results;

void BM_SendBesideBarePost(benchmark::State& state) {
  auto spooler = MakeSpooler();
  BarePost bare;
  std::vector<double> floor, sent;
  for (auto _ : state) {
    // The two kinds of post alternate, so a change in machine load during the run falls on both
    // series alike.
    for (int i = 0; i < kLatencyRuns; ++i) {
      auto start = Clock::now();
      if (!bare.Post()) state.SkipWithError("bare POST failed");
      floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      start = Clock::now();
      spooler->SendTelemetryEvent(u"alert", u"1", dulvane::StringPayload(kBody), "S-1-5-18");
      sent.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  // A row in the cache means a payload was stored rather than delivered, so its time would not be
  // that of a post.
  if (spooler->Cache()->CountRows() != 0) state.SkipWithError("payloads were spooled");
  g_results["send 1 KiB (us)"] = {Percentile(floor, 0.5), Percentile(floor, 0.99),
                                  Percentile(sent, 0.5), Percentile(sent, 0.99)};
}

void BM_FlushBesideBarePosts(benchmark::State& state) {
  double floor = 0, flush = 0;
  int runs = 0;
  for (auto _ : state) {
    BarePost bare;
    auto start = Clock::now();
    for (int i = 0; i < kFlushRows; ++i) bare.Post();
    floor += std::chrono::duration<double>(Clock::now() - start).count();

    // Opened before the inserts because nothing here creates the pelmo_event table they write to.
    auto spooler = MakeSpooler();
    sqlite3* db = nullptr;
    sqlite3_open((*win32::ToPosixPath(u"C:\\spool\\cache")).c_str(), &db);
    // One transaction for all the rows; otherwise SQLite would commit each of the 3000 inserts
    // separately.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kFlushRows; ++i) {
      // Sid, topic and content format are the same in every row, which keeps them in one group.
      // The cast stores the body as bytes, not text.
      std::string sql =
          "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) VALUES "
          "('S-1-5-18','alert','1',CAST('" +
          kBody + "' AS BLOB),'application/json')";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The rows are committed and this connection closed before the clock starts, so filling the
    // spool is not timed.
    sqlite3_close(db);
    start = Clock::now();
    spooler->SendCached();
    flush += std::chrono::duration<double>(Clock::now() - start).count();
    if (spooler->Cache()->CountRows() != 0) state.SkipWithError("rows left after the flush");
    ++runs;
  }
  state.counters["floor_posts_per_s"] = kFlushRows * runs / floor;
  state.counters["flush_rows_per_s"] = kFlushRows * runs / flush;
  // The flush is timed as a whole, so the p50 fields carry the mean seconds per run and the p99
  // fields stay 0.
  g_results["flush 3000 rows (s)"] = {floor / runs, 0, flush / runs, 0};
}

// Each benchmark loops over its own posts, so one iteration is fixed rather than letting the
// library choose a count.
BENCHMARK(BM_SendBesideBarePost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushBesideBarePosts)->Iterations(1)->Unit(benchmark::kMillisecond);

// Writes the mapping into both the 32-bit and 64-bit registry views, so a lookup through either
// finds the library.
void MapLibrary(const std::u16string& name, const std::string& path) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\100";
    map.CreateKey(key);
    map.WriteString(key, name, win32::ToWindowsPath(path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A writable array, since mkdtemp replaces the X's in place.
  char folder[] = "/tmp/tolm-ingestion-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  fs::path root = fs::path(folder) / "root";
  fs::create_directories(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  fs::create_directories(*win32::ToPosixPath(u"C:\\spool"));
  MapLibrary(u"Bexlo.dll", BEXLO_PATH);
  MapLibrary(u"Quillet_32.dll", QUILLET_32_PATH);
  g_backend = std::make_unique<backend::testing::BackendProcess>(
      fs::path(folder) / "backend", std::vector<std::string>{"--install", "--token", kToken});
  g_auth = std::make_unique<metrics_test::FakeClientAuth>();
  // The same SID is used by the latency sends and the spooled rows.
  g_auth->SetToken("S-1-5-18", 0, kToken);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-20s %10s %10s %10s %10s %8s\n", "case", "floor p50", "floor p99", "spool p50",
              "spool p99", "ratio");
  // The ratio divides the p50 columns: a floor of 200 and a spooler time of 300 print 1.50x.
  for (const auto& [name, r] : g_results)
    std::printf("%-20s %10.1f %10.1f %10.1f %10.1f %7.2fx\n", name.c_str(), r.floorP50, r.floorP99,
                r.spoolerP50, r.spoolerP99, r.spoolerP50 / r.floorP50);
  // Reset by hand because globals would otherwise outlive main's body, and the simulator's folder
  // is deleted just below.
  g_auth.reset();
  g_backend.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(folder, ignored);
  return 0;
}
