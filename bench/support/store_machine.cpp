/*
 * Builds the store's surroundings in the constructor, step by step, and undoes in the destructor
 * whatever was reached. Each step needs the one before: the root, TOLM_ROOT, the registry entries,
 * then the host. The disk floor is a separate measurement that uses a scratch file of its own.
 */
#include "support/store_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/store_host.h"
#include "win32/path.h"

namespace bench {

StoreMachine::StoreMachine(const char* name, const StorePrograms& programs, unsigned logLevel) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "%s: no machine root\n", name);
    return;
  }
  // Set before the later steps, so the destructor removes the folder even when one of them fails
  // and ok_ stays false.
  root_ = pattern;
  ::setenv("TOLM_ROOT", root_.c_str(), 1);
  if (!PrepareStoreMachine({{u"Bexlo.dll", programs.bexlo},
                            {u"Skarn.dll", programs.skarn},
                            {u"Quillet_32.dll", programs.quillet}},
                           programs.zorvel) ||
      !SetLogLevel(logLevel)) {
    std::fprintf(stderr, "%s: the machine root could not be prepared\n", name);
    return;
  }
  host_ = StartStore(programs.garrow);
  if (host_ < 0) {
    std::fprintf(stderr, "%s: the store did not start\n", name);
    return;
  }
  ok_ = true;
}

StoreMachine::~StoreMachine() {
  // The guard matters because kill with -1 would signal every process this one may signal. The
  // host is reaped before its root is removed, so it no longer writes there.
  if (host_ > 0) {
    ::kill(host_, SIGTERM);
    ::waitpid(host_, nullptr, 0);
  }
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::string StoreMachine::dataFolder() const {
  auto folder = win32::ToPosixPath(kStoreDataPath);
  return folder ? folder->string() : std::string();
}

double WriteSyncMicros(const std::string& folder, size_t bytes, int count, bool intoRoom) {
  const std::string path = folder + "/floor.jnl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // fallocate with mode 0 also sets the file's size, and fsync stores it before timing starts; 100
  // bytes and a count of 1000 reserve 100000. The cast makes the product an off_t.
  if (intoRoom &&
      (::fallocate(fd, 0, 0, static_cast<off_t>(bytes) * count) != 0 || ::fsync(fd) != 0)) {
    ::close(fd);
    return 0;
  }
  std::string record(bytes, 'r');
  std::vector<double> micros;
  off_t offset = 0;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    // A short write or failed sync ends the loop, and the median is taken over the rounds
    // completed, 0 if there were none.
    if (::pwrite(fd, record.data(), record.size(), offset) != static_cast<ssize_t>(bytes) ||
        ::fdatasync(fd) != 0)
      break;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    offset += static_cast<off_t>(bytes);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return SpreadOf(micros).median;
}

}  // namespace bench
