// The update agent's persistent state, shared by every process of the machine: per series the
// subscribed versions with their cookies, the downloaded versions with their folders and the
// installation status per version; the locks with their holder processes; the check requests.
// It lives in <root>/jelko (the machine owner's, 0755): state.json, replaced whole by each change
// under the exclusive lock of state.lock, and the downloaded versions below store/<series>/.
// Readers take no lock, so no reader can stall a writer. Thread-safe: every function may be
// called from any thread of any process; changes are serialised across processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace jelko {

struct VersionState {
  bool subscribed = false;
  std::string cookie;
  bool downloaded = false;
  uint64_t sequence = 0;    // the download's number among all the agent's downloads
  uint32_t status = 0;      // the installation status last reported, 0 none
  uint64_t statusBoot = 0;  // the machine's boot the status was reported in
};

struct SeriesState {
  std::map<uint32_t, VersionState> versions;
};

struct LockRecord {
  std::string series;
  uint32_t version = 0;
  pid_t pid = 0;
  uint64_t processStart = 0;  // the holder's start time, so that a reused pid holds nothing
};

struct CheckRecord {
  int64_t time = 0;  // seconds since 1970
  pid_t pid = 0;
  uid_t uid = 0;
  std::string client;
};

struct State {
  uint64_t sequence = 0;  // of the last download
  uint32_t nextLockId = 1;
  uint64_t checkCount = 0;
  std::map<std::string, SeriesState> series;
  std::map<uint32_t, LockRecord> locks;
  std::deque<CheckRecord> checks;  // the latest kMaxCheckRecords
};

constexpr size_t kMaxCheckRecords = 256;
constexpr size_t kMaxSeries = 256;
constexpr size_t kMaxVersionsPerSeries = 256;
constexpr size_t kMaxLocks = 1024;
constexpr size_t kMaxStateBytes = 16u << 20;

// Series names are folder names: 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-', not starting with
// '.'.
bool IsValidSeriesName(const std::string& series);

// The document form of the state; Parse throws std::exception for a malformed document.
std::string Serialize(const State& state);
State Parse(const std::string& text);

// Whether a process with that pid and start time still runs (a zombie does not).
bool ProcessAlive(pid_t pid, uint64_t start);
// The start time of a running process (clock ticks since boot); 0 when it does not run.
uint64_t ProcessStartTime(pid_t pid);

// The status as it stands in this boot: a reboot-pending status of an earlier boot is none.
uint32_t EffectiveStatus(const VersionState& version, uint64_t boot);

// The current state (empty when the agent has none yet or it cannot be read); dead holders' locks
// are left out. NORVJELKO_ERROR when the state file is there but cannot be read or parsed.
int ReadState(State& state);

// Runs `change` on the current state under the exclusive lock and writes the result when it
// answers NORVJELKO_OK; its answer otherwise. Dead holders' locks are dropped and versions older
// than a series' newest download that no lock holds are removed first. NORVJELKO_ACCESS_DENIED
// for a caller who is not an administrator or cannot write the agent's folder.
int ChangeState(const std::function<int(State&)>& change);

// The POSIX folder of a downloaded version.
std::filesystem::path VersionFolder(const std::string& series, uint32_t version);

// Copies the folder `source` (POSIX, links and special files skipped) into the store as the
// downloaded version and records it, replacing an earlier copy. The version becomes downloaded
// with a new sequence number. Administrators only.
int AddDownloadedVersion(const std::string& series, uint32_t version,
                         const std::optional<std::filesystem::path>& source);

// The depot folder named in the machine's configuration (HKLM\SOFTWARE\Norvane\Jelko, value
// "DepotPath", a Windows path), as a POSIX path; empty when none is configured.
std::optional<std::filesystem::path> DepotFolder();

}  // namespace jelko
