// A 200 MiB diagnostics archive to the back-end simulator over HTTPS on 127.0.0.1: the uploader
// (FileUploader: the archive read whole into memory and sent as one PUT) beside its floor, the curl
// program's PUT of the same file ("-T", streamed from the file) to the same endpoint in the same
// run. The simulator's custom target takes both (no token: the time is the transfer's; the default
// target differs only by one header and the pinned-certificate comparison). Each run also records
// the uploader's peak memory growth (the peak resident size, reset before the run, less the
// resident size at its start). main prints the medians, the time ratio (uploader / curl; goal:
// 1.3 or less) and the memory growth beside the file's size (goal: at most twice). The two are
// interleaved at random over the repetitions, so that a change in the machine's load hits both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "remoteactions/diagnostics/upload.h"
#include "support/machine_root.h"
#include "win32/path.h"

extern char** environ;

namespace {

using remoteactions::diagnostics::FileUploader;
using remoteactions::diagnostics::HttpRequestData;

constexpr size_t kFileSize = 200u << 20;
constexpr double kMebibyte = 1024.0 * 1024.0;
constexpr char16_t kArchive[] = u"C:\\ProgramData\\Norvane\\Diag\\big.zip";
constexpr char kPath[] = "/custom/upload/bench";

std::unique_ptr<backend::testing::BackendProcess> g_backend;
std::filesystem::path g_archive;  // the POSIX path behind kArchive
std::map<std::string, std::vector<double>> g_seconds;
std::vector<double> g_growth;  // bytes

// The process's resident size ("VmRSS") or its peak ("VmHWM") in bytes; -1 when unreadable.
long long StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size()) * 1024;
  return -1;
}

// Sets the peak resident size back to the current one.
bool ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// The simulator keeps every upload: each run's copy goes before the next.
void ForgetUploads() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(g_backend->Folder() / "uploads", ec))
    std::filesystem::remove(entry.path(), ec);
}

void BM_FileUploader(benchmark::State& state) {
  HttpRequestData request;
  request.actionMode = remoteactions::diagnostics::kModeCustomUrl;
  request.host = u"127.0.0.1";
  request.port = static_cast<uint16_t>(g_backend->Port());
  request.urlPath = std::u16string(kPath, kPath + sizeof kPath - 1);
  request.fileFullName = kArchive;
  for (auto _ : state) {
    ForgetUploads();
    FileUploader uploader(nullptr);
    const bool peakReset = ResetPeak();
    const long long before = StatusBytes("VmRSS");
    auto start = std::chrono::steady_clock::now();
    int code = uploader.upload(request);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long peak = StatusBytes("VmHWM");
    if (code != 0) {
      state.SkipWithError(("the upload failed with " + std::to_string(code)).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    g_seconds["uploader"].push_back(seconds);
    state.counters["MiB/s"] = kFileSize / kMebibyte / seconds;
    if (peakReset && before > 0 && peak > 0) {
      g_growth.push_back(static_cast<double>(peak - before));
      state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / kMebibyte;
    }
  }
}

void BM_CurlPut(benchmark::State& state) {
  std::string ca = (g_backend->Folder() / "server.pem").string();
  std::string url = "https://127.0.0.1:" + std::to_string(g_backend->Port()) + kPath;
  std::string file = g_archive.string();
  for (auto _ : state) {
    ForgetUploads();
    std::vector<std::string> args = {"curl", "-s", "--fail",   "-o", "/dev/null",
                                     "-T",   file, "--cacert", ca,   url};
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
    ::waitpid(pid, &status, 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(seconds);
    g_seconds["curl"].push_back(seconds);
    state.counters["MiB/s"] = kFileSize / kMebibyte / seconds;
  }
}

// The part of the upload before a byte is sent: the archive read whole into memory.
void BM_ReadArchive(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    auto start = std::chrono::steady_clock::now();
    int code = remoteactions::diagnostics::FileReader::readFile(kArchive, bytes);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0 || bytes.size() != kFileSize) {
      state.SkipWithError("the archive was not read");
      return;
    }
    state.SetIterationTime(seconds);
    g_seconds["read"].push_back(seconds);
  }
}

BENCHMARK(BM_FileUploader)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_ReadArchive)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_CurlPut)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("upload-bench");
  if (!root.Made()) return 1;
  int code = 0;
  try {
    g_backend = std::make_unique<backend::testing::BackendProcess>(
        std::filesystem::path(root.Path() + "-backend"), std::vector<std::string>{"--install"});
    g_archive = *win32::ToPosixPath(kArchive);
    std::filesystem::create_directories(g_archive.parent_path());
    std::ofstream(g_archive, std::ios::binary) << bench::PatternBytes(kFileSize);
    bench::RunBenchmarks(argc, argv, /*interleave=*/true);
    double uploader = bench::Median(g_seconds["uploader"]), curl = bench::Median(g_seconds["curl"]);
    if (uploader > 0 && curl > 0)
      std::printf(
          "200 MiB PUT over HTTPS (median): uploader %.0f ms, curl program %.0f ms; "
          "time ratio %.2f (goal: at most 1.30)\n",
          uploader * 1000, curl * 1000, uploader / curl);
    if (!g_seconds["read"].empty())
      std::printf("of which the archive's read into memory before sending: %.0f ms\n",
                  bench::Median(g_seconds["read"]) * 1000);
    if (!g_growth.empty())
      std::printf(
          "uploader peak memory growth (median): %.0f MiB for a file of %.0f MiB: %.2f x "
          "(goal: at most 2.00 x)\n",
          bench::Median(g_growth) / kMebibyte, kFileSize / kMebibyte,
          bench::Median(g_growth) / kFileSize);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    code = 1;
  }
  g_backend.reset();
  std::error_code ec;
  std::filesystem::remove_all(root.Path() + "-backend", ec);
  return code;
}
