// A token save of the credential store with 100 accounts in the document (the whole document
// written through Storage: backup rename, a new administrator-only file written through and
// flushed) beside the floor measured in the same run: a bare write, fsync and rename of the same
// bytes in the same folder. Prints the mean of each and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "credentials.h"
#include "storage.h"

namespace {

// Times two loops over documents built the same way and keeps each mean in g_meanMicros, from
// which main prints the ratio. Main sets TOLM_ROOT and creates g_folder before either benchmark
// runs, because both build a Storage and the bare loop writes straight into that folder. Each
// benchmark puts its mean in the us counter first, and Record then copies it to the map, where
// main can still read it after the run.
constexpr int kAccounts = 100;

std::filesystem::path g_folder;
std::map<std::string, double> g_meanMicros;

std::string Sid(int i) { return "S-1-5-21-1000-2000-3000-" + std::to_string(1000 + i); }

// The document of 100 accounts that have each logged in once.
std::unique_ptr<clientauth::Credentials> MakeDocument(clientauth::Storage& storage) {
  // Credentials is given the address of the caller's Storage, so that Storage has to outlive the
  // returned object; both callers declare it first.
  auto credentials = std::make_unique<clientauth::Credentials>(nlohmann::json::object(), &storage);
  for (int i = 0; i < kAccounts; ++i) {
    credentials->SetCredentials(Sid(i), "3f6c2a8e-uuid-" + std::to_string(i),
                                "client-password-of-32-characters", false);
    credentials->SetToken(Sid(i), std::string(600, 't'), 1700000000 + i);
  }
  return credentials;
}

void Record(benchmark::State& state, const char* name) {
  // The library may call a benchmark several times with growing iteration counts; each call
  // overwrites the entry, so the last one's mean remains.
  if (state.iterations() > 0)
    g_meanMicros[name] = state.counters.count("us") ? state.counters["us"].value : 0;
}

void BM_TokenSave(benchmark::State& state) {
  clientauth::Storage storage(u"C:\\data");
  auto credentials = MakeDocument(storage);
  int64_t validUntil = 1800000000;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++validUntil;
    // The first pass has validUntil 1800000001 and saves account 1, the hundredth saves account 0,
    // and then the cycle repeats. Token length (600) and expiry digits (ten) match MakeDocument's,
    // so the saves do not change the document's size.
    if (!credentials->SetToken(Sid(static_cast<int>(validUntil % kAccounts)), std::string(600, 'n'),
                               validUntil))
      state.SkipWithError("the save failed");
  }
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us"] = micros / static_cast<double>(state.iterations());
  Record(state, "save");
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  clientauth::Storage storage(u"C:\\data");
  // Serialized once before the clock starts, which leaves only file calls in the timed loop.
  const std::string bytes = MakeDocument(storage)->DocumentForTesting().dump();
  const std::string target = (g_folder / "bare.json").string();
  const std::string temporary = target + ".tmp";
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, and fsync is reached only after a full write.
    bool ok = fd >= 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) state.SkipWithError("bare failed");
  }
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us"] = micros / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
  Record(state, "bare");
}

BENCHMARK(BM_TokenSave)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/auth-bench-XXXXXX";
  // mkdtemp fills in the X's in place and returns pattern itself, so the array must be writable
  // and live until the final remove_all.
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  g_folder = std::filesystem::path(root) / "drive_c" / "data";
  std::filesystem::create_directories(g_folder);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a command-line filter reads as 0 here, and the check below then skips
  // the ratio.
  double save = g_meanMicros["save"], bare = g_meanMicros["bare"];
  if (save > 0 && bare > 0)
    std::printf("token save (%d accounts): %.1f us, bare write+fsync+rename: %.1f us, ratio %.2f\n",
                kAccounts, save, bare, save / bare);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
