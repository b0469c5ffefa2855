// Cost of log lines: a line below the threshold (target: no allocation, under 20 ns), a written
// line, and a written line while other processes write the same file.
//
//   logging_bench [benchmark options]      (uses TOLM_ROOT, else a fresh temporary machine)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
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
  for (auto _ : state) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"written line %d with some text %s", ++i, u"here");
  }
  ReportAllocations(state, before);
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

// Two other processes write the same file without pause while this one measures its lines.
void BM_WrittenLineWithTwoOtherWriterProcesses(benchmark::State& state) {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    char arg0[] = "/proc/self/exe";
    char arg1[] = "--writer";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0) {
      writers.push_back(pid);
    }
  }
  usleep(50000);
  int i = 0;
  for (auto _ : state) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"contended line %d with some text %s", ++i, u"here");
  }
  for (pid_t pid : writers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_WrittenLineWithTwoOtherWriterProcesses)->UseRealTime();

int RunWriter() {
  NorvTolmLog_OpenW(kProduct, kComponent, 4, 0);
  for (int i = 0;; ++i) NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"other writer line %d", i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) return RunWriter();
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
  NorvTolmLog_Close();
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
