// HTTPS requests against the local test server. The floor: one reused libcurl easy handle, whose
// connection stays open, performing the same GET on the calling thread. Beside it, in the same run:
// pinned requests on one session (the connection kept after the first handshake), with Execute and
// with Send and a completion callback; and a fresh session per request, which pays the handshake
// every time. main prints each per-request time and its ratio to the floor, once from the median of
// the repetitions and once from the fastest; by default there are nine, interleaved at random so
// that a change in the machine's load hits all alike. The target compares a new request object on
// the kept connection (Execute without a stop event) with the floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "https_test_server.h"
#include "norv/http_request.h"
#include "win32/machine.h"

namespace {

struct Pin {
  std::string der;
  static bool Verify(void* context, const BYTE* certificate, DWORD length) {
    auto* pin = static_cast<Pin*>(context);
    return pin->der.size() == length && std::memcmp(pin->der.data(), certificate, length) == 0;
  }
};

std::filesystem::path g_root;

tolm::testing::HttpsTestServer& Server() {
  static auto* server = [] {
    auto* s = new tolm::testing::HttpsTestServer;
    s->Respond("GET", "/item", {200, std::string(100, 'x')});
    return s;
  }();
  return *server;
}

void Prepare(NorvHttpRequest& request, Pin& pin) {
  request.SetServer(u"127.0.0.1", static_cast<uint32_t>(Server().Port()), true);
  request.SetPath(u"/item");
  request.SetCertificateVerifier(&Pin::Verify, &pin);
}

// Real time, short repetitions (main asks for several, interleaved), and the fastest repetition
// beside the median: on a loaded machine the fastest is the one least disturbed.
void Configure(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->MinTime(0.5)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_Floor_ReusedCurlEasyHandle(benchmark::State& state) {
  std::string caFile = Server().WriteCertificatePem(g_root.string());
  std::string url = Server().Url("/item");
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("floor request failed");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || body.size() != 100) state.SkipWithError("floor answer wrong");
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_ReusedCurlEasyHandle)->Apply(Configure);

// One request object run again and again, as a caller that polls the back end does.
void BM_ExecuteOnKeptConnection(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
  NorvHttpRequest request(session);
  Prepare(request, pin);
  request.Execute(nullptr);  // the handshake, outside the measurement
  for (auto _ : state)
    if (request.Execute(nullptr) != NorvHttpRequest::Ok) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations());
  NorvHttpRequest::CloseSession(session);
}
BENCHMARK(BM_ExecuteOnKeptConnection)->Apply(Configure);

// A new request object per request on the same session.
void BM_NewRequestOnKeptConnection(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
  {
    NorvHttpRequest warm(session);
    Prepare(warm, pin);
    warm.Execute(nullptr);
  }
  for (auto _ : state) {
    NorvHttpRequest request(session);
    Prepare(request, pin);
    if (request.Execute(nullptr) != NorvHttpRequest::Ok) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  NorvHttpRequest::CloseSession(session);
}
BENCHMARK(BM_NewRequestOnKeptConnection)->Apply(Configure);

// Send with a completion callback, run on the session's worker thread.
void BM_SendOnKeptConnection(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
  NorvHttpRequest request(session);
  Prepare(request, pin);
  request.Execute(nullptr);
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } done;
  auto callback = [](void* context, NorvHttpRequest*) {
    auto* d = static_cast<Done*>(context);
    std::lock_guard guard(d->mutex);
    d->done = true;
    d->cv.notify_one();
  };
  for (auto _ : state) {
    {
      std::lock_guard guard(done.mutex);
      done.done = false;
    }
    request.Send(callback, &done);
    std::unique_lock guard(done.mutex);
    done.cv.wait(guard, [&] { return done.done; });
    if (request.GetResult() != NorvHttpRequest::Ok) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  NorvHttpRequest::CloseSession(session);
}
BENCHMARK(BM_SendOnKeptConnection)->Apply(Configure);

void BM_RequestsWithNewSessionEach(benchmark::State& state) {
  Pin pin{Server().CertificateDer()};
  for (auto _ : state) {
    HINTERNET session = NorvHttpRequest::OpenSession(u"Bench/1");
    {
      NorvHttpRequest request(session);
      Prepare(request, pin);
      if (request.Execute(nullptr) != NorvHttpRequest::Ok) state.SkipWithError("request failed");
    }
    NorvHttpRequest::CloseSession(session);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestsWithNewSessionEach)->Apply(Configure);

// Keeps the median and the fastest time per request of every benchmark for main's ratios.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && !run.error_occurred &&
          (run.aggregate_name == "median" || run.aggregate_name == "min"))
        micros[run.aggregate_name][run.run_name.str()] =
            run.GetAdjustedRealTime() / 1000.0;  // ns to us
  }
  std::map<std::string, std::map<std::string, double>> micros;  // statistic -> benchmark -> us
};

}  // namespace

int main(int argc, char** argv) {
  g_root = std::filesystem::temp_directory_path() / "tolm-http-bench";
  std::filesystem::create_directories(g_root);
  ::setenv("TOLM_ROOT", g_root.c_str(), 1);
  // Defaults that the command line may override (the last occurrence of a flag counts).
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string floorName = "BM_Floor_ReusedCurlEasyHandle/min_time:0.500/real_time";
  const std::string keptName = "BM_NewRequestOnKeptConnection/min_time:0.500/real_time";
  for (const char* statistic : {"median", "min"}) {
    auto& micros = reporter.micros[statistic];
    auto floor = micros.find(floorName);
    if (floor == micros.end() || floor->second <= 0) continue;
    std::printf(
        "\nper request (us, %s of the repetitions); floor, one reused curl easy handle: %.1f\n",
        statistic, floor->second);
    for (const auto& [name, us] : micros)
      if (name != floorName)
        std::printf("  %-60s %9.1f  ratio %.2f\n", name.c_str(), us, us / floor->second);
    auto kept = micros.find(keptName);
    if (kept == micros.end()) continue;
    double ratio = kept->second / floor->second;
    std::printf(
        "HTTPS request on a kept connection (%s): %.1f us, floor %.1f us, ratio %.2f (target <= "
        "1.20): %s\n",
        statistic, kept->second, floor->second, ratio, ratio <= 1.2 ? "met" : "NOT met");
  }
  return 0;
}
