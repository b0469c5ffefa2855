/*
 * Keeps the agent's state as one JSON file in its folder, beside a store of downloaded version
 * folders. A change goes through ChangeState, which takes the file lock, reads and parses the
 * text, sweeps ended locks and superseded downloads, runs the caller's function on the State in
 * memory and replaces the file by a rename. ReadState takes no lock and relies on that rename to
 * see a whole file, either the old or the new one. AddDownloadedVersion copies a package under a
 * private name first and enters ChangeState only to swap it into place and record it.
 */
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jelkoapi/jelkoapi.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/registry.h"

namespace jelko {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using win32::UniqueFd;

constexpr char kAgentFolder[] = "jelko";
constexpr char kStoreFolder[] = "jelko/store";
constexpr char kStateFile[] = "state.json";
// Lies in the same folder as the state file, so that renaming it over that file is one atomic step
// within one file system.
constexpr char kStateTemp[] = "state.json.tmp";
// A file of its own, because a lock on the state file itself would stay with the replaced inode
// after each rename, and two writers could then hold "the" lock at once.
constexpr char kLockFile[] = "state.lock";
// Bounds the recursion of both the copy and the removal; the top folder counts as depth 0.
constexpr int kMaxCopyDepth = 32;
constexpr size_t kMaxCopyEntries = 100000;
// 4 GiB, counted over the whole copied tree and not per file.
constexpr uint64_t kMaxCopyBytes = 4ull << 30;

void Report(const std::string& line) { std::fprintf(stderr, "jelkoapi: %s\n", line.c_str()); }

// Judged by the effective user, the identity the kernel checks when this process opens files.
bool CallerIsAdministrator() { return win32::identity::IsAdministratorUid(::geteuid()); }

// Reads a decimal object key, also used for lock ids. The whole key must be digits in their
// shortest form: "7" and "0" pass, while "", "-1", "7x", "4294967296" and "07" throw. Refusing
// leading zeros keeps "7" and "07" from becoming two JSON keys for one number.
uint32_t ParseVersionKey(const std::string& key) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size() || key.empty() ||
      (key.size() > 1 && key[0] == '0'))
    throw std::runtime_error("bad version number '" + key + "'");
  return value;
}

// Reads the whole state file below the agent's folder; nullopt when it is missing.
// How often a read looks again for a file that a writer replaced while it was being opened.
constexpr int kReplacedLooks = 200;

// Has three outcomes: the text, nullopt with NORVJELKO_OK when there is no state file yet, and
// nullopt with an error when the file was refused or could not be read. Callers must look at
// `error` to tell the last two apart.
std::optional<std::string> ReadStateText(int folder, int& error) {
  error = NORVJELKO_OK;
  UniqueFd file;
  struct stat folderStat {};
  struct stat st {};
  // A writer replaces the file by a rename: the one opened may have lost its name since (no link
  // left), and is then looked for again; only a file with another name besides is planted.
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; O_NOFOLLOW makes a
    // symbolic link fail here instead of being read.
    file.Reset(::openat(folder, kStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      if (errno != ENOENT) error = NORVJELKO_ERROR;
      return std::nullopt;
    }
    // Leaves the loop with a file that still has a name, or after the last look. A failed fstat or
    // a file still without a link also ends here, and the checks below then refuse it.
    if (::fstat(file.get(), &st) != 0 || st.st_nlink != 0 || attempt == kReplacedLooks) break;
    // The name may go on naming the replaced file for as long as the renaming writer is held up
    // between its two steps: after two quick looks, a moment between each.
    if (attempt >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The owner is compared with the folder's owner, not with the caller, so that other accounts can
  // read the state too. A link count of 2 means the same inode has a second name somewhere,
  // through which it could be altered.
  if (::fstat(folder, &folderStat) != 0 || !S_ISREG(st.st_mode) || st.st_uid != folderStat.st_uid ||
      st.st_nlink != 1 || static_cast<uint64_t>(st.st_size) > kMaxStateBytes) {
    Report("the agent's state file is not a regular file of the agent's folder owner; refused");
    error = NORVJELKO_ERROR;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = NORVJELKO_ERROR;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, since the file may have grown after fstat gave its size.
    if (text.size() > kMaxStateBytes) {
      error = NORVJELKO_ERROR;
      return std::nullopt;
    }
  }
  return text;
}

// A write may take only part of the text, so the loop goes on from `done`. A return of 0 counts as
// failure, as otherwise the loop might never end.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the folder's entries (a rename, a new name) reach the disk. `folder` may be an O_PATH
// descriptor: the folder is opened again readable through it.
bool SyncFolder(int folder) {
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return readable && ::fsync(readable.get()) == 0;
}

// The state is complete on disk under its temporary name before the rename, and the rename is on
// disk before an answer says the change was made.
bool WriteStateFile(int folder, const State& state) {
  // The temporary name is fixed, so two writers at once would remove each other's file.
  // ChangeState calls this with the lock held, which rules that out.
  std::string text = Serialize(state);
  ::unlinkat(folder, kStateTemp, 0);
  UniqueFd file(
      ::openat(folder, kStateTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return false;
  // The mode is set again because the umask may have narrowed the one given to openat, and readers
  // under other accounts need 0644. The fsync has to come before the rename: otherwise a crash
  // could leave the final name on a file whose content never reached the disk.
  bool ok =
      ::fchmod(file.get(), 0644) == 0 && WriteAll(file.get(), text) && ::fsync(file.get()) == 0;
  file.Reset();
  if (!ok || ::renameat(folder, kStateTemp, folder, kStateFile) != 0) {
    ::unlinkat(folder, kStateTemp, 0);
    return false;
  }
  return SyncFolder(folder);
}

// Removes a folder entry and everything below it, without following links.
void RemoveTree(int parent, const std::string& name, int depth = 0) {
  // Files and links go at once, the link itself and not its target. A folder makes this call fail,
  // and only then is it opened and emptied.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (depth > kMaxCopyDepth) return;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // The names are gathered before anything is deleted, since removing entries during a readdir
  // pass may disturb what it still returns.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const std::string& child : names) RemoveTree(::dirfd(dir), child, depth + 1);
  ::closedir(dir);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// One budget is passed by reference through the whole recursion, so the limits hold for the
// package as a whole however it is split into folders.
struct CopyBudget {
  size_t entries = 0;
  uint64_t bytes = 0;
};

// Returns true for a file it skips and false only when the copy must be given up. The type is
// tested again on the open descriptor, because the name may have come to mean something else since
// CopyTree looked at it.
bool CopyFile(int sourceFolder, int targetFolder, const char* name, CopyBudget& budget) {
  UniqueFd source(::openat(sourceFolder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;  // skipped
  // A package's programs stay runnable (its installer is started from the store); nothing
  // becomes writable for others.
  const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
  // Created as 0600 and then given its real mode by fchmod, which the umask does not affect. Only
  // the owner's execute bit is taken over: 0700 becomes 0755, 0640 becomes 0644, and set-user-ID
  // bits are dropped.
  UniqueFd target(
      ::openat(targetFolder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target || ::fchmod(target.get(), mode) != 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    budget.bytes += static_cast<uint64_t>(n);
    // The bytes are counted before they are written, so the chunk that passes the limit is not
    // stored.
    if (budget.bytes > kMaxCopyBytes) return false;
    if (!WriteAll(target.get(), std::string(buffer, static_cast<size_t>(n)))) return false;
  }
  return ::fsync(target.get()) == 0;
}

// Copies regular files and folders; links, sockets, devices and FIFOs match neither branch and are
// left out without an error. They still count as entries. A false return leaves a partly filled
// target, which the caller has to remove.
bool CopyTree(int sourceFolder, int targetFolder, CopyBudget& budget, int depth = 0) {
  if (depth > kMaxCopyDepth) return false;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. The duplicate shares its read position with the original, hence the
  // rewind before the first readdir.
  int fd = ::fcntl(sourceFolder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  ::rewinddir(dir);
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++budget.entries > kMaxCopyEntries) {
      ok = false;
      break;
    }
    struct stat st {};
    if (::fstatat(sourceFolder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ok = CopyFile(sourceFolder, targetFolder, name.c_str(), budget);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd child(
          ::openat(sourceFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) continue;
      // The folder stays 0700 while it fills and is opened to others by the fchmod below only once
      // its content is complete.
      if (::mkdirat(targetFolder, name.c_str(), 0700) != 0) {
        ok = false;
        break;
      }
      UniqueFd copy(
          ::openat(targetFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = copy && CopyTree(child.get(), copy.get(), budget, depth + 1) &&
           ::fchmod(copy.get(), 0755) == 0;
    }
    if (!ok) break;
  }
  ::closedir(dir);
  // The copied names are on disk before the version is renamed into place.
  return ok && ::fsync(targetFolder) == 0;
}

// Opens an absolute POSIX folder one component at a time, following no link.
UniqueFd OpenFolderNoFollow(const fs::path& path) {
  // The result is an empty descriptor on failure: a relative path, a ".." part, or a component
  // that is missing, a link or not a folder. O_NOFOLLOW covers only the last component of a path,
  // which is why each one is opened separately from its parent.
  if (!path.is_absolute()) return UniqueFd();
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return UniqueFd();
    fd =
        UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fd;
  }
  return fd;
}

// Drops locks whose holders have ended and removes the versions older than each series' newest
// download that no lock holds. True when anything changed.
bool Collect(State& state, int storeFolder) {
  bool changed = false;
  // Locks go first, so that a version held only by an ended process can be removed in this same
  // pass.
  for (auto it = state.locks.begin(); it != state.locks.end();) {
    if (!ProcessAlive(it->second.pid, it->second.processStart)) {
      it = state.locks.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  std::set<std::pair<std::string, uint32_t>> locked;
  for (const auto& [id, lock] : state.locks) locked.emplace(lock.series, lock.version);
  for (auto& [name, series] : state.series) {
    // The last downloaded key wins, which relies on the versions being visited in ascending order.
    std::optional<uint32_t> newest;
    for (const auto& [version, entry] : series.versions)
      if (entry.downloaded) newest = version;
    if (!newest) continue;
    for (auto& [version, entry] : series.versions) {
      // With 3, 5 and 7 downloaded and 5 locked, the newest is 7: 3 is removed, 5 stays for its
      // lock and 7 stays as the newest. Once the lock on 5 ends, a later pass removes it too.
      if (!entry.downloaded || version >= *newest || locked.count({name, version})) continue;
      if (storeFolder >= 0) {
        UniqueFd seriesFolder(
            ::openat(storeFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (seriesFolder) RemoveTree(seriesFolder.get(), std::to_string(version));
      }
      // Only the flag is cleared. The entry stays, and with it the subscription, cookie and status
      // of that version.
      entry.downloaded = false;
      changed = true;
    }
  }
  return changed;
}

int OpenAgentFolderForChange(UniqueFd& folder) {
  if (!CallerIsAdministrator()) return NORVJELKO_ACCESS_DENIED;
  folder = UniqueFd(win32::machine::OpenOwnedFolder(kAgentFolder, 0755));
  // errno must be read right after the failed open, before another call can change it.
  if (!folder) return errno == EACCES || errno == EPERM ? NORVJELKO_ACCESS_DENIED : NORVJELKO_ERROR;
  return NORVJELKO_OK;
}

// Tells apart the partial folders of threads in one process; the process id in the name does so
// between processes.
std::atomic<uint32_t> g_partialCounter{0};

}  // namespace

// A valid name is used directly as a folder name in the store. Without a slash or a leading dot it
// cannot be "..", nor lead out of the store: "a.b-1" passes, ".a" and "a/b" do not.
bool IsValidSeriesName(const std::string& series) {
  if (series.empty() || series.size() > 64 || series[0] == '.') return false;
  for (char c : series) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Parse expects exactly these member names and types, so the two change together. The empty
// containers are given explicitly, as a default JSON value is null and Parse would refuse it.
std::string Serialize(const State& state) {
  json document = {{"sequence", state.sequence},      {"next_lock_id", state.nextLockId},
                   {"check_count", state.checkCount}, {"series", json::object()},
                   {"locks", json::object()},         {"checks", json::array()}};
  for (const auto& [name, series] : state.series) {
    json versions = json::object();
    for (const auto& [version, entry] : series.versions) {
      versions[std::to_string(version)] = {
          {"subscribed", entry.subscribed}, {"cookie", entry.cookie},
          {"downloaded", entry.downloaded}, {"sequence", entry.sequence},
          {"status", entry.status},         {"status_boot", entry.statusBoot}};
    }
    document["series"][name] = {{"versions", versions}};
  }
  for (const auto& [id, lock] : state.locks) {
    document["locks"][std::to_string(id)] = {{"series", lock.series},
                                             {"version", lock.version},
                                             {"pid", lock.pid},
                                             {"process_start", lock.processStart}};
  }
  for (const CheckRecord& check : state.checks) {
    document["checks"].push_back(
        {{"time", check.time}, {"pid", check.pid}, {"uid", check.uid}, {"client", check.client}});
  }
  return document.dump(1);
}

namespace {

// A whole number that fits T. The library would convert any number, and a fraction or one out of
// T's range (a file another writer left, or a damaged one) would be undefined behaviour.
template <typename T>
T Whole(const json& value) {
  // The library stores a non-negative whole number as unsigned and a negative one as signed. For
  // uint32_t, 4294967295 passes, while 4294967296, -1 and 3.0 reach the throw.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    // The sign is tested before the cast to uint64_t, since a negative number would turn into a
    // huge one there and fail the upper bound.
    if (number >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (number < 0 ||
         static_cast<uint64_t>(number) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(number);
  }
  throw std::out_of_range("not a whole number in range: " + value.dump());
}

}  // namespace

// Either returns a complete State or throws: on bad JSON, a missing member, a wrong type or a
// broken limit. Nothing is handed back half filled, and members it does not know are ignored.
State Parse(const std::string& text) {
  json document = json::parse(text);
  State state;
  state.sequence = Whole<uint64_t>(document.at("sequence"));
  state.nextLockId = Whole<uint32_t>(document.at("next_lock_id"));
  state.checkCount = Whole<uint64_t>(document.at("check_count"));
  const json& series = document.at("series");
  if (!series.is_object() || series.size() > kMaxSeries) throw std::runtime_error("bad series");
  for (const auto& [name, value] : series.items()) {
    if (!IsValidSeriesName(name)) throw std::runtime_error("bad series name '" + name + "'");
    const json& versions = value.at("versions");
    if (!versions.is_object() || versions.size() > kMaxVersionsPerSeries)
      throw std::runtime_error("bad versions");
    SeriesState& entry = state.series[name];
    for (const auto& [key, item] : versions.items()) {
      VersionState version;
      version.subscribed = item.at("subscribed").get<bool>();
      version.cookie = item.at("cookie").get<std::string>();
      version.downloaded = item.at("downloaded").get<bool>();
      version.sequence = Whole<uint64_t>(item.at("sequence"));
      version.status = Whole<uint32_t>(item.at("status"));
      version.statusBoot = Whole<uint64_t>(item.at("status_boot"));
      entry.versions[ParseVersionKey(key)] = version;
    }
  }
  const json& locks = document.at("locks");
  if (!locks.is_object() || locks.size() > kMaxLocks) throw std::runtime_error("bad locks");
  for (const auto& [key, item] : locks.items()) {
    LockRecord lock;
    lock.series = item.at("series").get<std::string>();
    lock.version = Whole<uint32_t>(item.at("version"));
    lock.pid = Whole<pid_t>(item.at("pid"));
    lock.processStart = Whole<uint64_t>(item.at("process_start"));
    uint32_t id = ParseVersionKey(key);
    if (id == 0) throw std::runtime_error("lock id 0");
    state.locks[id] = lock;
  }
  const json& checks = document.at("checks");
  // RecordCheck trims its list to this same limit, so a file it wrote passes here.
  if (!checks.is_array() || checks.size() > kMaxCheckRecords)
    throw std::runtime_error("bad checks");
  for (const json& item : checks) {
    CheckRecord check;
    check.time = Whole<int64_t>(item.at("time"));
    check.pid = Whole<pid_t>(item.at("pid"));
    check.uid = Whole<uid_t>(item.at("uid"));
    check.client = item.at("client").get<std::string>();
    state.checks.push_back(check);
  }
  return state;
}

// Returns 0 when there is no such process, when it is a zombie or dead, or when its line cannot be
// read.
uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return 0;
  // The program's name stands in parentheses and may itself hold spaces and parentheses, as in "12
  // (a) b) S 1". Only the last ")" surely ends it, and the fields are counted from there.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field && values.size() < 20) values.push_back(field);
  // Fields from the third on: the state first, the start time twentieth.
  if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return 0;
  // The state is field 3 of the line and lands in values[0], so values[19] is field 22, the start
  // time in clock ticks since boot.
  uint64_t start = 0;
  std::from_chars(values[19].data(), values[19].data() + values[19].size(), start);
  return start;
}

// The start time tells the recorded process from a later one that was given the same id. A
// recorded 0 counts as ended, because otherwise it would match the 0 returned for a missing
// process.
bool ProcessAlive(pid_t pid, uint64_t start) {
  return start != 0 && ProcessStartTime(pid) == start;
}

// A pending reboot counts only during the boot it was recorded in: stored with boot 41 and asked
// with 42, it reads as no status. The stored value itself is not changed.
uint32_t EffectiveStatus(const VersionState& version, uint64_t boot) {
  if (version.status == NORVJELKO_STATUS_REBOOT_PENDING && version.statusBoot != boot)
    return NORVJELKO_STATUS_NONE;
  return version.status;
}

// Needs no administrator. `state` is reset first and is left empty on failure; a missing folder or
// file is success with an empty state.
int ReadState(State& state) {
  state = State();
  UniqueFd folder(win32::machine::OpenOwnedFolder(kAgentFolder, 0755));
  if (!folder) return errno == ENOENT ? NORVJELKO_OK : NORVJELKO_ERROR;
  int error = NORVJELKO_OK;
  std::optional<std::string> text = ReadStateText(folder.get(), error);
  if (!text) return error;
  try {
    state = Parse(*text);
  } catch (const std::exception& e) {
    // Unlike ChangeState, a reader leaves the unparsable file where it is and only reports the
    // error.
    state = State();
    return NORVJELKO_ERROR;
  }
  // Ended locks are dropped from the caller's copy only; the file keeps them until the next
  // change.
  for (auto it = state.locks.begin(); it != state.locks.end();) {
    if (ProcessAlive(it->second.pid, it->second.processStart))
      ++it;
    else
      it = state.locks.erase(it);
  }
  return NORVJELKO_OK;
}

// `change` runs with the lock held and must not call ChangeState itself: the second call would
// open the lock file anew and wait forever for the first. The lock ends when its descriptor closes
// on return, after the new state is written.
int ChangeState(const std::function<int(State&)>& change) {
  UniqueFd folder;
  if (int error = OpenAgentFolderForChange(folder); error != NORVJELKO_OK) return error;
  UniqueFd lock(::openat(folder.get(), kLockFile,
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return errno == EACCES || errno == EPERM ? NORVJELKO_ACCESS_DENIED : NORVJELKO_ERROR;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return NORVJELKO_ERROR;
  }
  int error = NORVJELKO_OK;
  std::optional<std::string> text = ReadStateText(folder.get(), error);
  if (error != NORVJELKO_OK) return error;
  State state;
  if (text) {
    try {
      state = Parse(*text);
    } catch (const std::exception& e) {
      // Kept aside for whoever looks into it; the agent starts again from nothing.
      std::string aside = std::string(kStateFile) + ".bad-" + std::to_string(::time(nullptr));
      Report(std::string("the agent's state does not parse (") + e.what() + "); moved aside as " +
             aside);
      // If the old file cannot be moved aside, the change is refused, since going on would
      // overwrite it.
      if (::renameat(folder.get(), kStateFile, folder.get(), aside.c_str()) != 0)
        return NORVJELKO_ERROR;
    }
  }
  UniqueFd store(win32::machine::OpenOwnedFolder(kStoreFolder, 0755));
  // The first sweep lets `change` see only locks of running processes. The second, after a
  // success, acts on what `change` did, such as a newer download that makes an older one
  // removable.
  bool collected = Collect(state, store.get());
  int result = change(state);
  if (result == NORVJELKO_OK) Collect(state, store.get());
  // A sweep that changed something is written even when `change` failed, as it may already have
  // deleted files that the state on disk still calls downloaded.
  if (result == NORVJELKO_OK || collected) {
    if (!WriteStateFile(folder.get(), state)) return NORVJELKO_ERROR;
  }
  return result;
}

// Only builds the path; it neither checks the series name nor whether the folder exists.
fs::path VersionFolder(const std::string& series, uint32_t version) {
  return win32::machine::Root() / kStoreFolder / series / std::to_string(version);
}

// The copy is made before the lock is taken, so a large package does not hold up other changes.
// Without a source an empty folder is stored, and the version counts as downloaded all the same.
int AddDownloadedVersion(const std::string& series, uint32_t version,
                         const std::optional<fs::path>& source) {
  if (!IsValidSeriesName(series)) return NORVJELKO_INVALID_ARGUMENT;
  if (!CallerIsAdministrator()) return NORVJELKO_ACCESS_DENIED;
  UniqueFd sourceFolder;
  if (source) {
    sourceFolder = OpenFolderNoFollow(*source);
    if (!sourceFolder) return NORVJELKO_NOT_FOUND;
  }
  UniqueFd seriesFolder(
      win32::machine::OpenOwnedFolder(std::string(kStoreFolder) + "/" + series, 0755));
  if (!seriesFolder)
    return errno == EACCES || errno == EPERM ? NORVJELKO_ACCESS_DENIED : NORVJELKO_ERROR;
  // Made inside the series folder, so that the final rename stays within one file system.
  std::string partial = std::to_string(version) + ".partial-" + std::to_string(::getpid()) + "-" +
                        std::to_string(g_partialCounter.fetch_add(1));
  RemoveTree(seriesFolder.get(), partial);
  if (::mkdirat(seriesFolder.get(), partial.c_str(), 0700) != 0) return NORVJELKO_ERROR;
  UniqueFd copy(::openat(seriesFolder.get(), partial.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  CopyBudget budget;
  if (!copy || (sourceFolder && !CopyTree(sourceFolder.get(), copy.get(), budget)) ||
      ::fchmod(copy.get(), 0755) != 0) {
    RemoveTree(seriesFolder.get(), partial);
    return NORVJELKO_ERROR;
  }
  const std::string name = std::to_string(version);
  int result = ChangeState([&](State& state) {
    auto& versions = state.series[series].versions;
    // The line above has already added a new series to the map, so the count includes it and is
    // compared with ">". The version is not added yet, hence ">=" there.
    if (state.series.size() > kMaxSeries ||
        (!versions.count(version) && versions.size() >= kMaxVersionsPerSeries))
      return static_cast<int>(NORVJELKO_TOO_MANY);
    // A version still locked keeps the files its installer reads.
    for (const auto& [id, lock] : state.locks)
      if (lock.series == series && lock.version == version)
        return static_cast<int>(NORVJELKO_ERROR);
    // A rename cannot replace a folder that has content, so an earlier copy of this version is
    // removed first.
    RemoveTree(seriesFolder.get(), name);
    if (::renameat(seriesFolder.get(), partial.c_str(), seriesFolder.get(), name.c_str()) != 0 ||
        !SyncFolder(seriesFolder.get()))
      return static_cast<int>(NORVJELKO_ERROR);
    // For a version already known, only these two fields change; its subscription, cookie and
    // status are kept.
    VersionState& entry = versions[version];
    entry.downloaded = true;
    // The counter is shared by the whole state: if it stood at 41, it becomes 42 and this version
    // gets 42.
    entry.sequence = ++state.sequence;
    return static_cast<int>(NORVJELKO_OK);
  });
  // If the rename had already happened, the partial name is gone and this does nothing.
  if (result != NORVJELKO_OK) RemoveTree(seriesFolder.get(), partial);
  return result;
}

// Gives nullopt when the key or value is missing, is not a string, is empty, or is too long for
// the buffer.
std::optional<fs::path> DepotFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Jelko", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  win32::UniqueKey owner(key);
  char16_t buffer[1024] = {};
  DWORD type = 0;
  // The size is in bytes and leaves out the last of the 1024 characters, so at most 1023 are read.
  DWORD size = sizeof buffer - sizeof(char16_t);
  if (RegQueryValueExW(key, u"DepotPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  // The stored data may or may not include its terminating zeros, so the length comes from the
  // returned size and trailing zeros are stripped afterwards.
  std::u16string path(buffer, size / sizeof(char16_t));
  while (!path.empty() && path.back() == u'\0') path.pop_back();
  if (path.empty()) return std::nullopt;
  return win32::ToPosixPath(path);
}

}  // namespace jelko
