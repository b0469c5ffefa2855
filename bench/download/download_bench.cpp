// A 100 MB file from the back-end simulator's download area over HTTPS on 127.0.0.1: Zobrel
// (a blocking download into a fresh target, through the machine stand-in's files) beside its
// floor, the curl program fetching the same file from the same server in the same run. Each
// reports MB/s and the CPU milliseconds per MB of its own process (the server's are not
// counted); main prints both and the ratio of the throughputs (Zobrel / curl; the aim is 0.8 or
// more). The two are interleaved at random over the repetitions, so that a change in the
// machine's load hits both alike.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "support/machine_root.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "zobrel/download.h"

extern char** environ;

namespace {

constexpr size_t kFileSize = 100u << 20;
constexpr double kMegabyte = 1024.0 * 1024.0;

std::unique_ptr<backend::testing::BackendProcess> g_backend;
std::filesystem::path g_downloads;  // POSIX folder behind C:\Downloads
std::map<std::string, std::vector<double>> g_rate, g_cpu;

std::string Url() {
  return "https://127.0.0.1:" + std::to_string(g_backend->Port()) + "/downloads/big.bin";
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Record(benchmark::State& state, const std::string& name, double seconds, double cpu) {
  state.SetIterationTime(seconds);
  g_rate[name].push_back(kFileSize / kMegabyte / seconds);
  g_cpu[name].push_back(cpu * 1000.0 / (kFileSize / kMegabyte));
  state.counters["MB/s"] = kFileSize / kMegabyte / seconds;
  state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (kFileSize / kMegabyte);
}

void BM_Zobrel(benchmark::State& state) {
  std::u16string url = win32::Utf8ToUtf16(Url());
  for (auto _ : state) {
    std::filesystem::remove(g_downloads / "zobrel.bin");
    std::filesystem::remove(g_downloads / "zobrel.bin.dl");
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto* job = TolmDownload_CreateJob(url.c_str());
    int32_t result = TolmDownload_DownloadFileBlocking(job, u"C:\\Downloads\\zobrel.bin", nullptr,
                                                       nullptr, nullptr);
    TolmDownload_DeleteJob(job);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    if (result != TolmDownloadSuccess ||
        std::filesystem::file_size(g_downloads / "zobrel.bin") != kFileSize) {
      state.SkipWithError("the download failed");
      return;
    }
    Record(state, "zobrel", seconds, CpuSeconds(after) - CpuSeconds(before));
  }
}

void BM_CurlProgram(benchmark::State& state) {
  std::string target = (g_downloads / "curl.bin").string();
  std::string ca = (g_backend->Folder() / "server.pem").string();
  std::string url = Url();
  for (auto _ : state) {
    std::filesystem::remove(target);
    std::vector<std::string> args = {"curl", "-s", "--fail", "-o", target, "--cacert", ca, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::filesystem::file_size(target) != kFileSize) {
      state.SkipWithError("curl failed");
      return;
    }
    Record(state, "curl", seconds, CpuSeconds(usage));
  }
}

BENCHMARK(BM_Zobrel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_CurlProgram)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("download-bench");
  if (!root.Made()) return 1;
  int code = 0;
  try {
    g_backend = std::make_unique<backend::testing::BackendProcess>(
        std::filesystem::path(root.Path() + "-backend"), std::vector<std::string>{"--install"});
    g_downloads = *win32::ToPosixPath(u"C:\\Downloads");
    std::filesystem::create_directories(g_downloads);
    std::ofstream(g_backend->Folder() / "downloads" / "big.bin", std::ios::binary)
        << bench::PatternBytes(kFileSize);
    bench::RunBenchmarks(argc, argv, /*interleave=*/true);
    double zobrel = bench::Median(g_rate["zobrel"]), curl = bench::Median(g_rate["curl"]);
    if (zobrel > 0 && curl > 0)
      std::printf(
          "100 MB over HTTPS (median): Zobrel %.0f MB/s, %.2f CPU ms/MB; curl program %.0f MB/s, "
          "%.2f CPU ms/MB; ratio %.2f\n",
          zobrel, bench::Median(g_cpu["zobrel"]), curl, bench::Median(g_cpu["curl"]),
          zobrel / curl);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    code = 1;
  }
  TolmDownload_Shutdown();
  g_backend.reset();
  std::error_code ec;
  std::filesystem::remove_all(root.Path() + "-backend", ec);
  return code;
}
