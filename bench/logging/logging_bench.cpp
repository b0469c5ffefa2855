// Cost of log lines: a line below the threshold (target: no allocation, under 20 ns), a written
// line, and a written line while other processes write the same file, each written line beside
// its floor measured in the same run:
//   - alone: one write() of a line of the same length on an O_APPEND descriptor (target: the
//     written line at most 2x);
//   - with two other writer processes: that write while two other processes do the same (target:
//     at most 3x, and a p99 under 200 us).
// The ratios are printed at the end.
//
//   logging_bench [benchmark options]      (uses TOLM_ROOT, else a fresh temporary machine)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "win32/path.h"
#include "win32/registry.h"

extern char** environ;

static std::atomic<long> g_allocations{0};
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr char16_t kProduct[] = u"Bench";
constexpr char16_t kComponent[] = u"Lines";

void Configure() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging\\Bench\\Lines", 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD size = 16 * 1024;  // KB: bounds the disk the benchmark uses
  DWORD rotate = 1;
  RegSetValueExW(key, u"LogMaxSizeKB", 0, REG_DWORD, reinterpret_cast<BYTE*>(&size), 4);
  RegSetValueExW(key, u"LogRotateCount", 0, REG_DWORD, reinterpret_cast<BYTE*>(&rotate), 4);
  RegCloseKey(key);
}

// The written line of the benchmarks: 39 characters of header, the text, CR LF (as UTF-16).
constexpr size_t kLineBytes = 2 * (40 + 51 + 2);

// Mean, median and 99th percentile of each benchmark, by name, for the ratios at the end.
struct Figures {
  double meanNs = 0;
  double p50Ns = 0;
  double p99Ns = 0;
};
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

// Times each iteration of a loop body (a clock read costs some 20 ns beside it).
class IterationTimes {
 public:
  void Add(std::chrono::steady_clock::duration d) {
    if (samples_.size() < 2000000)
      samples_.push_back(std::chrono::duration<double, std::nano>(d).count());
  }
  void Report(benchmark::State& state, const std::string& name) {
    if (samples_.empty()) return;
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    Figures f{sum / static_cast<double>(sorted.size()), sorted[sorted.size() / 2],
              sorted[sorted.size() * 99 / 100]};
    state.counters["p50_us"] = sorted[sorted.size() / 2] / 1000.0;
    state.counters["p99_us"] = f.p99Ns / 1000.0;
    Results()[name] = f;
  }

 private:
  std::vector<double> samples_;
};

// The file of the floors, in the log's folder (the same file system).
std::string FloorPath() {
  auto folder = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Bench");
  std::filesystem::create_directories(*folder);
  return (*folder / "Floor.bin").string();
}

std::vector<pid_t> SpawnWriters(const char* role) {
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    char arg0[] = "/proc/self/exe";
    std::string arg1 = role;
    char* argv[] = {arg0, arg1.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0) {
      writers.push_back(pid);
    }
  }
  usleep(50000);
  return writers;
}

void StopWriters(const std::vector<pid_t>& writers) {
  for (pid_t pid : writers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Allocations of the whole process per line; only meaningful with one benchmark thread.
void ReportAllocations(benchmark::State& state, long before) {
  if (state.threads() > 1) return;
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_FilteredLine(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  long before = g_allocations.load();
  int i = 0;
  for (auto _ : state) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_VERBOSE, u"filtered %d %s", ++i, u"text");
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FilteredLine);

void BM_FilteredStatement(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  long before = g_allocations.load();
  int i = 0;
  for (auto _ : state) {
    NORV_LOG_VERBOSE << u"filtered " << ++i << u" text";
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FilteredStatement);

void BM_WrittenLine(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  long before = g_allocations.load();
  int i = 0;
  IterationTimes times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"written line %08d with some text %s", ++i,
                       u"here, and more");
    if (state.threads() == 1) times.Add(std::chrono::steady_clock::now() - start);
  }
  ReportAllocations(state, before);
  if (state.threads() == 1) times.Report(state, "line");
}
BENCHMARK(BM_WrittenLine);
BENCHMARK(BM_WrittenLine)->Threads(4)->UseRealTime();

void BM_WrittenStatement(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  int i = 0;
  for (auto _ : state) {
    NORV_LOG_INFO << u"written statement " << ++i << u" with some text";
  }
}
BENCHMARK(BM_WrittenStatement);

// The floor of a written line alone: one write() of as many bytes on an O_APPEND descriptor.
void BM_AppendFloor(benchmark::State& state) {
  int fd = ::open(FloorPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::vector<char> line(kLineBytes, 'x');
  IterationTimes times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    times.Add(std::chrono::steady_clock::now() - start);
  }
  times.Report(state, "append floor");
  ::close(fd);
  ::truncate(FloorPath().c_str(), 0);
}
BENCHMARK(BM_AppendFloor);

// The floor with two other writers: the same write while two other processes do the same on the
// same file. The product's writers hold the file's shared lock from their first line on, so the
// floor takes none either.
void BM_AppendFloorWithTwoOtherWriterProcesses(benchmark::State& state) {
  std::vector<pid_t> writers = SpawnWriters("--floor-writer");
  int fd = ::open(FloorPath().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::vector<char> line(kLineBytes, 'x');
  IterationTimes times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    times.Add(std::chrono::steady_clock::now() - start);
  }
  times.Report(state, "append floor, two other writers");
  ::close(fd);
  StopWriters(writers);
  ::truncate(FloorPath().c_str(), 0);
}
BENCHMARK(BM_AppendFloorWithTwoOtherWriterProcesses)->UseRealTime();

// Two other processes write the same log without pause while this one measures its lines.
void BM_WrittenLineWithTwoOtherWriterProcesses(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  std::vector<pid_t> writers = SpawnWriters("--writer");
  int i = 0;
  IterationTimes times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"contended %08d with some text %s", ++i,
                       u"here, and more");
    times.Add(std::chrono::steady_clock::now() - start);
  }
  times.Report(state, "line, two other writers");
  StopWriters(writers);
}
BENCHMARK(BM_WrittenLineWithTwoOtherWriterProcesses)->UseRealTime();

int RunFloorWriter() {
  int fd = ::open(FloorPath().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::vector<char> line(kLineBytes, 'o');
  for (;;) {
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }
}

// The ratio of the means (what the target is set on) and, as the figure a loaded machine moves
// least, the ratio of the medians.
void PrintRatio(const char* what, const char* line, const char* floor, double target) {
  auto& r = Results();
  if (!r.count(line) || !r.count(floor)) return;
  double ratio = r[line].meanNs / r[floor].meanNs;
  std::printf("%-48s %8.2f us / floor %8.2f us = %5.2fx (target <= %.0fx): %s\n", what,
              r[line].meanNs / 1000, r[floor].meanNs / 1000, ratio, target,
              ratio <= target ? "met" : "NOT met");
  std::printf("%-48s %8.2f us / floor %8.2f us = %5.2fx\n", "  the same, medians",
              r[line].p50Ns / 1000, r[floor].p50Ns / 1000, r[line].p50Ns / r[floor].p50Ns);
}

int RunWriter() {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  for (int i = 0;; ++i)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"other writer %08d with some text %s", i,
                       u"here, and more");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) return RunWriter();
  if (argc > 1 && std::strcmp(argv[1], "--floor-writer") == 0) return RunFloorWriter();
  std::string root;
  if (std::getenv("TOLM_ROOT") == nullptr) {
    std::string templ = (std::filesystem::temp_directory_path() / "tolm-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    root = templ;
    ::setenv("TOLM_ROOT", root.c_str(), 1);
  }
  Configure();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nWritten log lines beside their floors (means, this run):\n");
  PrintRatio("written line, one process", "line", "append floor", 2);
  PrintRatio("written line, two other writer processes", "line, two other writers",
             "append floor, two other writers", 3);
  if (Results().count("line, two other writers")) {
    double p99 = Results()["line, two other writers"].p99Ns / 1000;
    std::printf("%-48s %8.2f us (target < 200 us): %s\n", "p99 of a line, two other writers", p99,
                p99 < 200 ? "met" : "NOT met");
  }
  NorvTolmLog_Close();
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
