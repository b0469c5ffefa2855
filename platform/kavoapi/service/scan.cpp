#include "scan.h"

#include <clamav.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "kavoapi/kavoapi.h"
#include "scan_params.h"
#include "scan_quarantine.h"
#include "win32/no_follow.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "wire.h"

namespace kavo::scan {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The error codes of "err1" that the engine gives beside libclamav's own.
constexpr uint32_t kErrorNoDatabases = 0x80000002;  // nothing to match with
constexpr uint32_t kErrorNoObject = 0x80000004;     // no such file or detection
constexpr uint32_t kErrorAccess = 0x80000006;       // the account may not open or remove it
constexpr uint32_t kErrorChanged = 0x80000007;      // the file is not what was detected
constexpr uint32_t kErrorRemoval = 0x80000008;      // the removal failed
constexpr uint32_t kErrorTooDeep = 0x80000009;      // a folder past the walk's depth
constexpr int kEngineNumber = 1;
constexpr size_t kMaxDetections = 100000;
constexpr size_t kQueueBound = 64;
// A walk that found the queue full waits until the workers have taken it down to this, then fills
// it again in one go: woken for every file taken, it would take a core from a worker for each.
constexpr size_t kQueueRefill = kQueueBound / 2;
constexpr int kMaxDepth = 128;
constexpr char kWorkerName[] = "kavo-scan";  // the name of the workers' threads
// Files up to this size are read whole into their worker's buffer and scanned from memory. Given
// a descriptor, libclamav maps an anonymous region of the file's size for every file and unmaps
// it afterwards; each unmapping interrupts the other workers' cores to flush their address
// translations, which costs four workers much of what the fourth core gives. The buffer is kept
// between files, so a tree of small files maps nothing. Larger files are scanned from their
// descriptor, which reads only what the matching needs.
constexpr size_t kMemoryScanBound = size_t{4} << 20;
constexpr size_t kMemoryScanFirst = size_t{256} << 10;  // the buffer's first size
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr size_t kReleaseBlock = size_t{256} << 10;  // given back by a worker to trim its arena
// Scans that run at once, counted apart for administrators and for the other accounts: later
// ones wait for a slot, so that many tasks cannot start a pool of workers each, and an
// administrator's scan never waits for another account's.
constexpr int kRunningJobs = 4;

struct Databases {
  ~Databases() {
    if (engine != nullptr) cl_engine_free(engine);
  }
  cl_engine* engine = nullptr;
  unsigned signatures = 0;
  std::string folder;
  std::string error;
  std::string date;  // of the newest database file
};

namespace {

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Fd {
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Files and folders of the account of a task, on this thread only: the file identity (fsuid,
// fsgid and the account's groups) is a thread's own, so other tasks keep theirs. Does nothing for
// administrators.
class AccountIdentity {
 public:
  AccountIdentity(uid_t uid, bool admin) : active_(!admin && uid != ::geteuid()) {
    if (!active_) return;
    int count = ::getgroups(0, nullptr);
    saved_.resize(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) ::getgroups(count, saved_.data());
    gid_t gid = 65534;
    std::vector<gid_t> groups;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      gid = found->pw_gid;
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(found->pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        ::getgrouplist(found->pw_name, gid, groups.data(), &n);
      }
      groups.resize(static_cast<size_t>(std::max(n, 0)));
    }
    if (groups.empty()) groups.push_back(gid);
    // The raw call, which changes this thread only (the library's changes every thread).
    ::syscall(SYS_setgroups, groups.size(), groups.data());
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~AccountIdentity() {
    if (!active_) return;
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
    ::syscall(SYS_setgroups, saved_.size(), saved_.data());
  }
  AccountIdentity(const AccountIdentity&) = delete;
  AccountIdentity& operator=(const AccountIdentity&) = delete;

 private:
  bool active_;
  std::vector<gid_t> saved_;
};

std::string WindowsPath(const std::filesystem::path& path) {
  return win32::Utf16ToUtf8(win32::ToWindowsPath(path));
}

std::string TimeText(time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// libclamav marks the names from databases without its signature; ours are named as written.
std::string SignatureName(const char* name) {
  std::string text = name;
  const std::string mark = ".UNOFFICIAL";
  if (text.size() > mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0)
    text.resize(text.size() - mark.size());
  return text;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder to load signatures from: refused when another account could have planted or
// changed what is in it.
std::string TrustedFolderError(const std::filesystem::path& folder, std::string* date) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return "the database folder cannot be read";
  if (!S_ISDIR(st.st_mode)) return "the database folder is not a folder";
  auto trusted = [](const struct stat& s) {
    return (s.st_uid == 0 || s.st_uid == ::geteuid()) && (s.st_mode & 022) == 0;
  };
  if (!trusted(st)) return "the database folder is open to other accounts";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.fd < 0) return "the database folder cannot be opened";
  DIR* listing = ::fdopendir(::dup(dir.fd));
  if (listing == nullptr) return "the database folder cannot be listed";
  time_t newest = 0;
  std::string error;
  while (struct dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat file {};
    if (::fstatat(dir.fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(file.st_mode) || S_ISDIR(file.st_mode)) || !trusted(file)) {
      error = std::string("the database folder's entry ") + entry->d_name + " is not trusted";
      break;
    }
    newest = std::max(newest, file.st_mtime);
  }
  ::closedir(listing);
  if (error.empty()) *date = TimeText(newest);
  return error;
}

std::filesystem::path DefaultDatabases() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return program.parent_path() / "kavo-databases";
}

// A bounded queue of opened files between a task's walk and its workers.
struct Item {
  std::shared_ptr<Fd> folder;
  std::string name;
  std::filesystem::path path;
  std::unique_ptr<Fd> file;
  struct stat st {};
};

}  // namespace

// One running scan: its walk, its queue and its workers.
class ScanJob {
 public:
  ScanJob(Scanner& scanner, engine::TaskRun& run, const ScanRequest& request,
          std::shared_ptr<const Databases> databases, bool removal, int workers)
      : scanner_(scanner),
        run_(run),
        request_(request),
        databases_(std::move(databases)),
        removal_(removal),
        workers_(workers) {}

  json Run() {
    std::vector<std::filesystem::path> exclusions;
    if (std::optional<json> listed = scanner_.engine_.Setting("kavo.prop.ods.exclusions");
        listed && listed->is_array())
      for (const json& item : *listed)
        if (item.is_string())
          if (auto posix = win32::ToPosixPath(win32::Utf8ToUtf16(item.get<std::string>()))) {
            std::filesystem::path normal = posix->lexically_normal();
            if (!normal.has_filename()) normal = normal.parent_path();  // "C:\x\" is C:\x
            exclusions.push_back(normal);
          }
    exclusions_ = std::move(exclusions);
    // For tests of cancellation: every worker waits for the cancel after its first file.
    std::optional<json> hold = scanner_.engine_.Setting("kavo.standin.hold_scans");
    hold_ = hold && *hold == 1;

    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> roots;
    for (const std::string& file : request_.files) {
      std::optional<std::filesystem::path> posix = win32::ToPosixPath(win32::Utf8ToUtf16(file));
      roots.emplace_back(file, posix);
    }
    std::error_code ignored;
    if (request_.systemScan)
      for (const char* folder : {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"})
        if (auto posix = win32::ToPosixPath(win32::Utf8ToUtf16(folder));
            posix && std::filesystem::is_directory(*posix, ignored))
          roots.emplace_back(folder, posix);

    std::vector<std::thread> threads;
    for (int i = 0; i < workers_; ++i) {
      threads.emplace_back([this] { Work(); });
      // Named before the walk starts, so that the workers can be told apart and counted.
      ::pthread_setname_np(threads.back().native_handle(), kWorkerName);
    }
    // Wakes the walk and the workers as soon as the task is cancelled.
    std::thread watcher([this] {
      while (!run_.WaitCancelled(std::chrono::milliseconds(50))) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
      }
      std::lock_guard lock(mutex_);
      notEmpty_.notify_all();
      notFull_.notify_all();
    });
    {
      AccountIdentity identity(run_.uid(), run_.admin());
      for (const auto& [given, posix] : roots) {
        if (run_.cancelled()) break;
        if (!posix || !posix->is_absolute()) {
          Error(kErrorNoObject, given);
          continue;
        }
        WalkRoot(*posix);
      }
    }
    {
      std::unique_lock lock(mutex_);
      walked_ = true;
      notEmpty_.notify_all();
      workersDone_.wait(lock, [&] { return scanning_ == 0; });
    }
    bool release = scanner_.BeginRelease();
    {
      std::lock_guard lock(mutex_);
      release_ = release;
      releaseDecided_ = true;
      workersDone_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    if (release) scanner_.EndRelease();
    SaveCounters();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    watcher.join();
    return {{"status", 0},
            {"stats",
             {{"perc", 100},
              {"tot_c", scanned_.load()},
              {"file", ""},
              {"tot_i", detected_.load()},
              {"tot_e", errors_.load()}}}};
  }

 private:
  void Error(uint32_t code, const std::string& ref) {
    ++errors_;
    run_.Event(2, Dump({{"err1", code},
                        {"engi", kEngineNumber},
                        {"obj", {{"ref", ref}, {"systemwide", 0}}}}));
  }

  bool Excluded(const std::filesystem::path& path) const {
    for (const std::filesystem::path& excluded : exclusions_) {
      auto [end, at] = std::mismatch(excluded.begin(), excluded.end(), path.begin(), path.end());
      if (end == excluded.end()) return true;
    }
    return false;
  }

  bool Filtered(const std::string& name) const {
    std::string extension = FileExtension(name);
    if (!request_.include.empty() && std::find(request_.include.begin(), request_.include.end(),
                                               extension) == request_.include.end())
      return true;
    if (std::find(request_.exclude.begin(), request_.exclude.end(), extension) !=
        request_.exclude.end())
      return true;
    return request_.onlyKnown && !IsKnownType(extension);
  }

  void WalkRoot(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (normal == "/") {
      Walk(std::make_shared<Fd>(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), normal, 0);
      return;
    }
    int parent = win32::nofollow::WalkFolders(root.fd, "/", normal.parent_path().relative_path());
    if (parent < 0) {
      Error(errno == EACCES ? kErrorAccess : kErrorNoObject, WindowsPath(normal));
      return;
    }
    Entry(std::make_shared<Fd>(parent), normal.filename().string(), normal, 0);
  }

  // One entry of a folder: a folder is walked, a regular file queued, a link never followed.
  void Entry(const std::shared_ptr<Fd>& folder, const std::string& name,
             const std::filesystem::path& path, int depth) {
    if (Excluded(path)) return;
    struct stat st {};
    if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Error(errno == EACCES ? kErrorAccess : kErrorNoObject, WindowsPath(path));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // A tree that anybody can make deeper than this is not followed further down.
      if (depth >= kMaxDepth) {
        Error(kErrorTooDeep, WindowsPath(path));
        return;
      }
      int fd = win32::nofollow::OpenFolderEntry(folder->fd, name.c_str(), true);
      if (fd < 0) {
        Error(errno == EACCES ? kErrorAccess : kErrorNoObject, WindowsPath(path));
        return;
      }
      Walk(std::make_shared<Fd>(fd), path, depth + 1);
      return;
    }
    if (!S_ISREG(st.st_mode) || Filtered(name)) return;
    auto item = std::make_unique<Item>();
    item->file =
        std::make_unique<Fd>(win32::nofollow::OpenEntry(folder->fd, name.c_str(), O_RDONLY));
    if (item->file->fd < 0 || ::fstat(item->file->fd, &item->st) != 0 ||
        !S_ISREG(item->st.st_mode)) {
      Error(errno == EACCES || errno == EPERM ? kErrorAccess : kErrorNoObject, WindowsPath(path));
      return;
    }
    item->folder = folder;
    item->name = name;
    item->path = path;
    std::unique_lock lock(mutex_);
    ++found_;
    if (queue_.size() >= kQueueBound) {
      walkWaiting_ = true;
      notFull_.wait(lock, [&] { return queue_.size() <= kQueueRefill || run_.cancelled(); });
      walkWaiting_ = false;
    }
    if (run_.cancelled()) return;
    queue_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  void Walk(const std::shared_ptr<Fd>& folder, const std::filesystem::path& path, int depth) {
    if (folder->fd < 0) return;
    DIR* listing = ::fdopendir(::dup(folder->fd));
    if (listing == nullptr) {
      Error(kErrorAccess, WindowsPath(path));
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (run_.cancelled()) return;
      Entry(folder, name, path / name, depth);
    }
  }

  // A worker's buffer for the files it reads whole; grows up to kMemoryScanBound, kept between
  // files.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  void Work() {
    if (request_.lowPriority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    ScanQueue();
    Finish();
  }

  // Once every worker of the scan has ended its files: when the scan gives memory back, a block
  // given back to this thread's arena makes the allocator trim the arena's free top, which no
  // other thread can do for it.
  void Finish() {
    bool release;
    {
      std::unique_lock lock(mutex_);
      if (--scanning_ == 0) workersDone_.notify_all();
      workersDone_.wait(lock, [&] { return releaseDecided_; });
      release = release_;
    }
    if (release) {
      void* volatile block = ::malloc(kReleaseBlock);
      ::free(block);
    }
  }

  void ScanQueue() {
    Buffer buffer;
    while (true) {
      std::unique_ptr<Item> item;
      {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !queue_.empty() || walked_ || run_.cancelled(); });
        if (run_.cancelled()) {
          queue_.clear();
          notFull_.notify_all();
          return;
        }
        if (queue_.empty()) return;
        item = TakeLargest();
        if (walkWaiting_ && queue_.size() <= kQueueRefill) notFull_.notify_one();
      }
      Scan(*item, buffer);
    }
  }

  // The largest file of the queue, with mutex_ held. Taken first, a large file is scanned while
  // the other workers go on with the smaller ones, instead of being reached last and scanned by
  // one worker while the others have nothing left: a file is scanned by one worker, at about the
  // same time per byte, so the scan's end waits for its largest file if it is taken late.
  std::unique_ptr<Item> TakeLargest() {
    auto largest =
        std::max_element(queue_.begin(), queue_.end(),
                         [](const std::unique_ptr<Item>& a, const std::unique_ptr<Item>& b) {
                           return a->st.st_size < b->st.st_size;
                         });
    std::unique_ptr<Item> item = std::move(*largest);
    queue_.erase(largest);
    return item;
  }

  // At most one progress event every kProgressEvery. The workers that finish a file meanwhile
  // neither wait for the event being sent nor queue behind each other for the clock: they look
  // at the time of the last event without a lock, and one of them sends.
  void Progress(const std::string& file) {
    Clock::rep now = Clock::now().time_since_epoch().count();
    if (now - lastProgress_.load(std::memory_order_relaxed) < kProgressEveryTicks) return;
    std::unique_lock lock(progressMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    now = Clock::now().time_since_epoch().count();
    if (now - lastProgress_.load(std::memory_order_relaxed) < kProgressEveryTicks) return;
    lastProgress_.store(now, std::memory_order_relaxed);
    uint64_t scanned = scanned_.load();
    uint64_t found;
    bool walked;
    {
      std::lock_guard queueLock(mutex_);
      found = found_;
      walked = walked_;
    }
    uint64_t percent = found == 0 ? 0 : scanned * 100 / found;
    if (!walked) percent = std::min<uint64_t>(percent, 99);
    run_.Event(1, Dump({{"stats", {{"perc", percent}, {"tot_c", scanned}, {"file", file}}}}));
    SaveCounters();
  }

  // The detections counted since the last save go into the counter in one change: every change
  // rewrites and flushes the settings, which would hold a worker on the disk for each detection.
  void SaveCounters() {
    if (uint64_t infected = unsavedInfected_.exchange(0); infected > 0)
      scanner_.AddToCounter("infected", static_cast<int64_t>(infected));
  }

  // Reads the whole file into the buffer: the bytes read, which are fewer than its size when it
  // was cut short meanwhile, or nothing when it cannot be read.
  static std::optional<size_t> ReadWhole(int fd, size_t size, Buffer& buffer) {
    if (buffer.size < size) {
      size_t grown = std::max(buffer.size == 0 ? kMemoryScanFirst : buffer.size * 2, size);
      grown = std::min(grown, kMemoryScanBound);
      buffer.bytes.reset(new char[grown]);
      buffer.size = grown;
    }
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, buffer.bytes.get() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  // libclamav's verdict on one file, with the same options and limits whether the file is
  // scanned from memory or from its descriptor.
  cl_error_t Match(Item& item, const std::string& shown, Buffer& buffer, const char** name) {
    unsigned long scannedBlocks = 0;
    cl_scan_options options{};
    options.parse = ~0u;
    if (!request_.archives) options.parse &= ~static_cast<unsigned>(CL_SCAN_PARSE_ARCHIVE);
    const auto size = static_cast<size_t>(std::max<off_t>(item.st.st_size, 0));
    if (size > 0 && size <= kMemoryScanBound)
      if (std::optional<size_t> got = ReadWhole(item.file->fd, size, buffer)) {
        // A file emptied since it was opened has nothing to match, as libclamav finds for an
        // empty file; one cut short is matched as far as it was read.
        if (*got == 0) return CL_CLEAN;
        cl_fmap_t* map = cl_fmap_open_memory(buffer.bytes.get(), *got);
        if (map == nullptr) return CL_EMEM;
        cl_error_t result = cl_scanmap_callback(map, shown.c_str(), name, &scannedBlocks,
                                                databases_->engine, &options, nullptr);
        cl_fmap_close(map);
        return result;
      }
    return cl_scandesc(item.file->fd, shown.c_str(), name, &scannedBlocks, databases_->engine,
                       &options);
  }

  void Scan(Item& item, Buffer& buffer) {
    std::string ref = WindowsPath(item.path);
    const char* name = nullptr;
    std::string shown = item.path.string();
    cl_error_t result = Match(item, shown, buffer, &name);
    ++scanned_;
    if (result == CL_VIRUS && name != nullptr)
      Detected(item, ref, SignatureName(name));
    else if (result != CL_CLEAN)
      Error(static_cast<uint32_t>(result), ref);
    Progress(ref);
    if (hold_) run_.WaitCancelled(std::nullopt);
  }

  void Detected(Item& item, const std::string& ref, const std::string& iname) {
    ++detected_;
    json category = Scanner::Categorize(iname);
    std::string itype = category["itype"];
    Detection detection;
    detection.uid = run_.uid();
    detection.path = item.path.string();
    detection.ref = ref;
    detection.iname = iname;
    detection.itype = itype;
    detection.dev = item.st.st_dev;
    detection.ino = item.st.st_ino;
    detection.size = item.st.st_size;
    detection.mtime = item.st.st_mtim;
    detection.ctime = item.st.st_ctim;
    Action action = itype == "malware" ? request_.virusAction : request_.spywareAction;
    if (!removal_) {
      uint32_t id = scanner_.Remember(detection);
      json event = category;
      event["obj"] = {{"ref", ref}, {"systemwide", 0}};
      event["iname"] = iname;
      event["termsess"] = 0;
      event["ar"] = "quar";
      event["aa"] = "del,quar";
      event["id"] = id;
      event["rv"] = {{"id", id}, {"ref", ref}, {"iname", iname}, {"itype", itype}};
      run_.Event(0, Dump(event));
      ++unsavedInfected_;
    }
    if (action == Action::kReport) return;
    std::optional<std::string> done = Remove(item, action, iname, itype);
    if (!done) {
      Error(kErrorRemoval, ref);
      return;
    }
    if (removal_)
      run_.Event(0, Dump({{"obj", {{"ref", ref}, {"systemwide", 0}}},
                          {"reboot", 0},
                          {"act", *done},
                          {"iname", iname}}));
  }

 public:
  // Removes, renames or quarantines the file of an item, only while its entry still names the
  // opened file and only as the task's account could; the removal's name, or empty.
  static std::optional<std::string> RemoveEntry(Scanner& scanner, int folder,
                                                const std::string& name,
                                                const std::filesystem::path& path, int fd,
                                                const struct stat& st, Action action,
                                                bool quarantine, const std::string& iname,
                                                const std::string& itype, uid_t uid, bool admin) {
    if (action == Action::kClean) quarantine = true;  // nothing is disinfected: it is removed
    std::optional<std::string> done;
    {
      AccountIdentity identity(uid, admin);
      struct stat now {};
      if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st))
        return std::nullopt;
      if (quarantine) {
        // The store is root's; the account must be able to remove the file itself.
        if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return std::nullopt;
        // In a sticky folder only the file's or the folder's owner may remove the file.
        struct stat folderStat {};
        if (!admin &&
            (::fstat(folder, &folderStat) != 0 ||
             ((folderStat.st_mode & S_ISVTX) != 0 && st.st_uid != uid && folderStat.st_uid != uid)))
          return std::nullopt;
        done = "quar";
      } else if (action == Action::kDelete) {
        if (::unlinkat(folder, name.c_str(), 0) != 0) return std::nullopt;
        done = "del";
      } else if (action == Action::kRename) {
        if (::fchmod(fd, st.st_mode & 0666) != 0) return std::nullopt;
        std::string renamed = name + ".vir";
        if (::renameat2(folder, name.c_str(), folder, renamed.c_str(), RENAME_NOREPLACE) != 0)
          return std::nullopt;
        done = "ren";
      } else {
        return std::nullopt;
      }
    }
    if (*done == "quar") {
      std::string type = itype == "malware" ? "virus" : itype;
      if (!QuarantineFile(path, iname, type)) return std::nullopt;
      scanner.AddToCounter("deleted", 1);
    } else if (*done == "del") {
      scanner.AddToCounter("deleted", 1);
    } else {
      scanner.AddToCounter("renamed", 1);
    }
    return done;
  }

 private:
  std::optional<std::string> Remove(Item& item, Action action, const std::string& iname,
                                    const std::string& itype) {
    return RemoveEntry(scanner_, item.folder->fd, item.name, item.path, item.file->fd, item.st,
                       action, request_.quarantine, iname, itype, run_.uid(), run_.admin());
  }

  Scanner& scanner_;
  engine::TaskRun& run_;
  const ScanRequest& request_;
  std::shared_ptr<const Databases> databases_;
  const bool removal_;
  const int workers_;
  std::vector<std::filesystem::path> exclusions_;
  bool hold_ = false;

  // guards queue_, walkWaiting_, found_, walked_, finished_, scanning_, release_, releaseDecided_
  std::mutex mutex_;
  std::condition_variable notEmpty_;     // for the workers
  std::condition_variable notFull_;      // for the walk
  std::condition_variable workersDone_;  // scanning_ reached 0, or releaseDecided_ was set
  int scanning_ = workers_;              // the workers that have not ended their files
  bool release_ = false;                 // whether the workers give their arenas' memory back
  bool releaseDecided_ = false;
  std::deque<std::unique_ptr<Item>> queue_;
  bool walkWaiting_ = false;  // the walk waits for the queue to come down to kQueueRefill
  uint64_t found_ = 0;
  bool walked_ = false;
  bool finished_ = false;

  std::mutex progressMutex_;  // held by the one worker that sends a progress event
  static constexpr Clock::rep kProgressEveryTicks =
      std::chrono::duration_cast<Clock::duration>(kProgressEvery).count();
  // The steady clock's time of the last progress event; 0 (long before now) until the first.
  std::atomic<Clock::rep> lastProgress_{0};
  std::atomic<uint64_t> scanned_{0};
  std::atomic<uint64_t> detected_{0};
  // Detections not yet in the "infected" counter; saved with the progress events and at the end.
  std::atomic<uint64_t> unsavedInfected_{0};
  std::atomic<uint64_t> errors_{0};
};

Scanner::Scanner(engine::Engine& engine) : engine_(engine) {}

Scanner::~Scanner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (loader_.joinable()) loader_.join();
}

void Scanner::Register() {
  engine_.RegisterMethod("scan", [this](engine::TaskRun& run) { return RunScan(run); });
  engine_.RegisterMethod("fixinf", [this](engine::TaskRun& run) { return RunFix(run); });
  engine_.WatchSettings([this](const std::string& key) {
    if (key != "kavo.standin.databases") return;
    std::lock_guard lock(mutex_);
    reload_ = true;
    changed_.notify_all();
  });
}

void Scanner::Start() {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kKeepThreshold);
    cl_init(CL_INIT_DEFAULT);
  });
  // The first load is done before the engine serves, so that its first callers see its record
  // as it is.
  {
    std::lock_guard lock(mutex_);
    reload_ = false;
    loading_ = true;
  }
  Load();
  loader_ = std::thread([this] { LoadLoop(); });
}

json Scanner::Categorize(const std::string& signatureName) {
  // The category is any part of the dotted name but its last: "Win.Spyware.Keylog-1".
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = signatureName.find('.', start);
    if (dot == std::string::npos) break;
    std::string part = signatureName.substr(start, dot - start);
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.push_back(part);
    start = dot + 1;
  }
  for (const std::string& part : parts) {
    if (part == "spyware" || part == "adware") return {{"itype", "spyware"}, {"ifmly", ""}};
    if (part == "riskware" || part == "pua") return {{"itype", "riskware"}, {"ifmly", ""}};
  }
  return {{"itype", "malware"}, {"ifmly", "virus"}};
}

void Scanner::LoadLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return reload_ || stopping_; });
    if (stopping_) return;
    reload_ = false;
    loading_ = true;
    lock.unlock();
    Load();
    lock.lock();
  }
}

void Scanner::Load() {
  auto databases = std::make_shared<Databases>();
  std::optional<json> setting = engine_.Setting("kavo.standin.databases");
  std::filesystem::path folder =
      setting && setting->is_string() && !setting->get_ref<const std::string&>().empty()
          ? std::filesystem::path(setting->get<std::string>())
          : DefaultDatabases();
  databases->folder = folder.string();
  databases->error = TrustedFolderError(folder, &databases->date);
  if (databases->error.empty()) {
    std::filesystem::path temporary = wire::DataFolder() / "scan-tmp";
    ::mkdir(temporary.c_str(), 0700);
    databases->engine = cl_engine_new();
    cl_engine_set_str(databases->engine, CL_ENGINE_TMPDIR, temporary.c_str());
    // libclamav's cache keeps a file found clean whatever the options were: a file scanned
    // without archives would stay clean for a scan with them.
    cl_engine_set_num(databases->engine, CL_ENGINE_DISABLE_CACHE, 1);
    cl_error_t loaded = cl_load(folder.c_str(), databases->engine, &databases->signatures,
                                CL_DB_STDOPT & ~CL_DB_BYTECODE);
    if (loaded != CL_SUCCESS)
      databases->error = std::string("the databases do not load: ") + cl_strerror(loaded);
    else if (databases->signatures == 0)
      databases->error = "the database folder holds no signature";
    else if (cl_error_t compiled = cl_engine_compile(databases->engine); compiled != CL_SUCCESS)
      databases->error = std::string("the databases do not compile: ") + cl_strerror(compiled);
  }
  if (!databases->error.empty()) {
    std::fprintf(stderr, "kavoengine: %s: %s\n", folder.c_str(), databases->error.c_str());
    if (databases->engine != nullptr) cl_engine_free(databases->engine);
    databases->engine = nullptr;
  }

  {
    // Tasks that start from now on use the new databases; the record follows.
    std::lock_guard lock(mutex_);
    databases_ = databases;
    loaded_ = true;
    loading_ = false;
    changed_.notify_all();
  }
  // The engine's record: status 2 working, bit 0 a malfunction.
  engine_.UpdateSetting("kavo.stat.engine", [&](std::optional<json> engines) {
    if (!engines || !engines->is_array()) engines = json::array();
    for (json& record : *engines) {
      if (!record.is_object() || record.value("id", int64_t{-1}) != 1) continue;
      record["status"] = databases->engine != nullptr ? 2 : 1;
      record["db"] = databases->date;
      record["sigs"] = databases->signatures;
    }
    return *engines;
  });
}

std::shared_ptr<const Databases> Scanner::Current() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (loaded_ && !reload_ && !loading_) || stopping_; });
  return databases_;
}

// One per core this process may run on, unless the setting says otherwise.
int Scanner::Workers() {
  std::optional<json> setting = engine_.Setting("kavo.standin.workers");
  if (setting && setting->is_number_integer()) {
    int64_t workers = setting->get<int64_t>();
    if (workers >= 1 && workers <= 256) return static_cast<int>(workers);
  }
  cpu_set_t cores;
  CPU_ZERO(&cores);
  int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                  ? CPU_COUNT(&cores)
                  : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, 256);
}

uint32_t Scanner::Remember(Detection detection) {
  std::lock_guard lock(mutex_);
  uint32_t id = ++lastDetection_;
  detections_[id] = std::move(detection);
  while (detections_.size() > kMaxDetections) detections_.erase(detections_.begin());
  return id;
}

void Scanner::AddToCounter(const std::string& name, int64_t amount) {
  engine_.UpdateSetting("kavo.stat.counters.ods." + name, [&](std::optional<json> value) {
    int64_t current = value && value->is_number_integer() ? value->get<int64_t>() : 0;
    return json(current + amount);
  });
}

namespace {

json Failed(uint32_t code, const std::string& why) {
  return {{"status", 1}, {"err1", code}, {"error", why}};
}

}  // namespace

json Scanner::RunScan(engine::TaskRun& run) {
  ScanRequest request;
  try {
    request = ParseScanParameters(run.parameters());
  } catch (const ParamError& error) {
    return Failed(NORVKAVO_WRONG_PARAMS, error.what());
  }
  std::shared_ptr<const Databases> databases = Current();
  if (databases == nullptr || databases->engine == nullptr)
    return Failed(kErrorNoDatabases, databases ? databases->error : "stopping");
  Slot slot(*this, run);
  if (slot.workers == 0) return {{"status", 2}};
  ScanJob job(*this, run, request, databases, false, slot.workers);
  return job.Run();
}

// An administrator's scan gets every worker and waits only while kRunningJobs scans of
// administrators run. The scans of any other account share half of the workers (one at least):
// one that finds its account's share taken, or kRunningJobs scans of such accounts running,
// waits; a scan that starts takes what is left of its account's share.
int Scanner::TakeSlot(engine::TaskRun& run) {
  int workers = Workers();
  int share = std::max(1, workers / 2);
  bool admin = run.admin();
  std::unique_lock lock(mutex_);
  while (true) {
    if (admin && running_ < kRunningJobs) {
      ++running_;
      return workers;
    }
    if (!admin && runningOthers_ < kRunningJobs) {
      int& taken = workersOf_[run.uid()];
      if (taken < share) {
        ++runningOthers_;
        int left = share - taken;
        taken = share;
        return left;
      }
    }
    // Woken by every scan's end; the cancel is looked at between.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
    if (stopping_) return 0;
    lock.unlock();
    bool cancelled = run.cancelled();
    lock.lock();
    if (cancelled) return 0;
  }
}

void Scanner::GiveSlot(engine::TaskRun& run, int workers) {
  std::lock_guard lock(mutex_);
  if (run.admin()) {
    --running_;
  } else {
    --runningOthers_;
    if ((workersOf_[run.uid()] -= workers) <= 0) workersOf_.erase(run.uid());
  }
  changed_.notify_all();
}

// Only the last scan gives memory back: while another runs, the arenas keep what its workers
// take again for their next files (mapping and unmapping megabytes per file would interrupt
// every worker's core each time). A scan that starts meanwhile merely trims a little more until
// EndRelease.
bool Scanner::BeginRelease() {
  {
    std::lock_guard lock(mutex_);
    if (running_ + runningOthers_ != 1 || releasing_) return false;
    releasing_ = true;
  }
  ::mallopt(M_TRIM_THRESHOLD, kReleaseThreshold);
  return true;
}

void Scanner::EndRelease() {
  ::mallopt(M_TRIM_THRESHOLD, kKeepThreshold);
  // The free blocks inside every arena, and the main arena's top.
  ::malloc_trim(0);
  std::lock_guard lock(mutex_);
  releasing_ = false;
}

json Scanner::RunFix(engine::TaskRun& run) {
  FixRequest request;
  try {
    request = ParseFixParameters(run.parameters());
  } catch (const ParamError& error) {
    return Failed(NORVKAVO_WRONG_PARAMS, error.what());
  }
  if (request.id)
    return FixById(run, *request.id, static_cast<int>(request.action), request.quarantine);
  std::shared_ptr<const Databases> databases = Current();
  if (databases == nullptr || databases->engine == nullptr)
    return Failed(kErrorNoDatabases, databases ? databases->error : "stopping");
  Slot slot(*this, run);
  if (slot.workers == 0) return {{"status", 2}};
  ScanJob job(*this, run, request.byTarget, databases, true, slot.workers);
  return job.Run();
}

json Scanner::FixById(engine::TaskRun& run, uint32_t id, int action, bool quarantine) {
  std::optional<Detection> detection;
  {
    std::lock_guard lock(mutex_);
    auto it = detections_.find(id);
    // Another account's detections are not this caller's to name.
    if (it != detections_.end() && (run.admin() || it->second.uid == run.uid()))
      detection = it->second;
  }
  auto fail = [&](uint32_t code, const std::string& ref, const std::string& why) {
    run.Event(2, Dump({{"err1", code},
                       {"engi", kEngineNumber},
                       {"obj", {{"ref", ref}, {"systemwide", 0}}}}));
    return Failed(code, why);
  };
  if (!detection) return fail(kErrorNoObject, "", "no such detection");
  std::shared_ptr<const Databases> databases = Current();
  if (databases == nullptr || databases->engine == nullptr)
    return fail(kErrorNoDatabases, detection->ref, "no databases");

  std::filesystem::path path = detection->path;
  Fd folder(-1);
  Fd file(-1);
  struct stat st {};
  {
    AccountIdentity identity(run.uid(), run.admin());
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    folder.fd = win32::nofollow::WalkFolders(root.fd, "/", path.parent_path().relative_path());
    if (folder.fd >= 0)
      file.fd = win32::nofollow::OpenEntry(folder.fd, path.filename().c_str(), O_RDONLY);
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
      return fail(errno == EACCES ? kErrorAccess : kErrorNoObject, detection->ref,
                  "the detected file cannot be opened");
  }
  // Only the file that was detected, unchanged since.
  if (!S_ISREG(st.st_mode) || st.st_dev != detection->dev || st.st_ino != detection->ino ||
      st.st_size != detection->size || st.st_mtim.tv_sec != detection->mtime.tv_sec ||
      st.st_mtim.tv_nsec != detection->mtime.tv_nsec ||
      st.st_ctim.tv_sec != detection->ctime.tv_sec ||
      st.st_ctim.tv_nsec != detection->ctime.tv_nsec)
    return fail(kErrorChanged, detection->ref, "the detected file has changed");
  const char* name = nullptr;
  unsigned long blocks = 0;
  cl_scan_options options{};
  options.parse = ~0u;
  if (cl_scandesc(file.fd, path.c_str(), &name, &blocks, databases->engine, &options) != CL_VIRUS ||
      name == nullptr || detection->iname != SignatureName(name))
    return fail(kErrorChanged, detection->ref, "the detected file no longer matches");
  if (action == static_cast<int>(Action::kReport)) return {{"status", 0}};
  std::optional<std::string> done = ScanJob::RemoveEntry(
      *this, folder.fd, path.filename().string(), path, file.fd, st, static_cast<Action>(action),
      quarantine, detection->iname, detection->itype, run.uid(), run.admin());
  if (!done) return fail(kErrorRemoval, detection->ref, "the removal failed");
  {
    std::lock_guard lock(mutex_);
    detections_.erase(id);
  }
  run.Event(0, Dump({{"obj", {{"ref", detection->ref}, {"systemwide", 0}}},
                     {"reboot", 0},
                     {"act", *done},
                     {"iname", detection->iname}}));
  return {{"status", 0}};
}

}  // namespace kavo::scan
