// A fresh machine root below /tmp (on the disk) with the settings store running in a real Garrow,
// for benchmarks that drive the store through its client library from this and other processes;
// and the floors they measure beside it. Not thread-safe; owned by the benchmark's main thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The programs and libraries the store's host loads (the benchmark's compile definitions).
struct StorePrograms {
  const char* garrow;
  const char* zorvel;
  const char* bexlo;
  const char* skarn;
  const char* quillet;
};

class StoreMachine {
 public:
  // Makes the root (`name` names its folder), sets TOLM_ROOT, prepares the store at log level
  // `logLevel` and starts its host; ok() tells whether all of it worked (what failed is printed).
  StoreMachine(const char* name, const StorePrograms& programs, unsigned logLevel = 4);
  // Stops the host and removes the root.
  ~StoreMachine();
  StoreMachine(const StoreMachine&) = delete;
  StoreMachine& operator=(const StoreMachine&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  pid_t host() const { return host_; }  // the store's host process
  // The POSIX folder of the store's documents and journals.
  std::string dataFolder() const;

 private:
  std::string root_;
  pid_t host_ = -1;
  bool ok_ = false;
};

// Microseconds of one pwrite of `bytes` bytes at the end of a file in `folder` followed by
// fdatasync, the median of `count` (the floor of a durable set on the same disk). `intoRoom`:
// the file is grown (allocated) ahead of the writes first, so that no sync has a new size to
// write, as the store's journal grows its file.
double WriteSyncMicros(const std::string& folder, size_t bytes, int count, bool intoRoom = false);

// The median, and the spread as the lowest and highest value, of a benchmark's repeats.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
inline Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.median = values[values.size() / 2];
  spread.low = values.front();
  spread.high = values.back();
  return spread;
}

// Runs `body` in a child process (killed when this process dies); its pid, or -1.
template <typename Body>
pid_t RunChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    ::_exit(0);
  }
  return pid;
}

}  // namespace bench
