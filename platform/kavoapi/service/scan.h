// The engine's scanning: the "scan" and "fixinf" task methods over signatures that libclamav
// compiles from the folder named by kavo.standin.databases (by default kavo-databases beside the
// service's program). One compiled engine is shared by every task's worker threads; a change of
// the setting loads the folder again on a thread of its own and the tasks that start afterwards
// use the new engine. A folder that gives no signature leaves the engine's record in
// kavo.stat.engine showing a malfunction, and scans fail instead of finding nothing. Walks open
// each entry relative to its folder and never follow links; a task of a non-administrator opens
// and removes files with that account's file identity. Detections are kept (bounded) so that a
// later "fixinf" names them by id. An administrator's scan starts one worker per core; the scans of
// any other account share half of them. When the last running scan ends, its workers give the
// memory that libclamav's files left in their allocator arenas back. Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine.h"

namespace kavo::scan {

// The allocator's thresholds, which the service fixes before it loads its first databases.
// libclamav allocates and frees blocks of megabytes for a file (some as large as the file, its
// match state growing with the logical signatures); left to itself, the allocator raises its
// thresholds to the largest block given back, and then keeps that much in every worker's arena
// after the scan, where the release of free memory does not reach. Fixed, the arenas keep such
// blocks between files while scans run, and the workers of the last scan give their arenas' free
// tops back as they end.
inline constexpr int kMapThreshold = 32 << 20;   // blocks from this size are mapped apart
inline constexpr int kKeepThreshold = 64 << 20;  // the free top an arena keeps while scans run
// The free top an arena keeps while the workers of the last scan give theirs back.
inline constexpr int kReleaseThreshold = 128 << 10;

struct Databases;
struct ScanRequest;
class ScanJob;

// A detection a later removal may name by its id.
struct Detection {
  uid_t uid = 0;     // the account of the task that found it
  std::string path;  // POSIX
  std::string ref;   // as reported
  std::string iname;
  std::string itype;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

class Scanner {
 public:
  explicit Scanner(engine::Engine& engine);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Registers the task methods and the setting watch; before the engine starts.
  void Register();
  // Loads the databases, then starts the thread that loads them again when the setting changes;
  // after the engine started and before it serves.
  void Start();

  // The infection type and family of a signature name ({"itype", "ifmly"}).
  static nlohmann::json Categorize(const std::string& signatureName);

 private:
  friend class ScanJob;

  nlohmann::json RunScan(engine::TaskRun& run);
  nlohmann::json RunFix(engine::TaskRun& run);
  nlohmann::json FixById(engine::TaskRun& run, uint32_t id, int action, bool quarantine);

  // The compiled databases that tasks starting now use; waits for the first load.
  std::shared_ptr<const Databases> Current();
  void LoadLoop();
  void Load();

  // A place among the scans that run at once: the workers the scan may start, 0 when the task
  // was cancelled meanwhile. Given back by GiveSlot with the same count.
  int TakeSlot(engine::TaskRun& run);
  void GiveSlot(engine::TaskRun& run, int workers);
  // Called by a scan whose workers have ended their files: true when it is the only scan running,
  // and then the allocator gives back the free memory of the arenas that the scan's workers free
  // a block into, until EndRelease.
  bool BeginRelease();
  void EndRelease();
  struct Slot {
    Slot(Scanner& scanner, engine::TaskRun& run)
        : scanner(scanner), run(run), workers(scanner.TakeSlot(run)) {}
    ~Slot() {
      if (workers > 0) scanner.GiveSlot(run, workers);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Scanner& scanner;
    engine::TaskRun& run;
    const int workers;
  };
  uint32_t Remember(Detection detection);
  void AddToCounter(const std::string& name, int64_t amount);
  int Workers();

  engine::Engine& engine_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::shared_ptr<const Databases> databases_;
  bool loaded_ = false;
  bool reload_ = true;
  bool loading_ = false;
  bool stopping_ = false;
  std::map<uint32_t, Detection> detections_;
  uint32_t lastDetection_ = 0;
  int running_ = 0;                 // administrators' scans
  int runningOthers_ = 0;           // the other accounts' scans
  std::map<uid_t, int> workersOf_;  // the workers of the other accounts' running scans
  bool releasing_ = false;          // between BeginRelease and EndRelease

  std::thread loader_;
};

}  // namespace kavo::scan
