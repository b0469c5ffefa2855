// The task service over the machine root's table of running tasks.
#include "win32/task_scheduler.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/machine.h"
#include "win32/shell.h"
#include "win32/utf.h"

// Keeps a table of running tasks as a folder of small files, one for each process id, and presents
// it through the Task Scheduler's COM interfaces. AddRunningTask publishes a record and
// RemoveRunningTask deletes it; ListRunningTasks reads the folder, drops records whose process has
// ended and sorts the rest. A client gets a Service from CreateTaskService, must call Connect, and
// then receives from GetRunningTasks a Collection that hands out Task objects, both holding copies
// taken at that moment. Injected lets tests make chosen calls fail by name.
const CLSID CLSID_TaskScheduler = {
    0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
const IID IID_ITaskService = {
    0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
const IID IID_IRunningTaskCollection = {
    0x6A67614B, 0x6828, 0x4FEC, {0xAA, 0x54, 0x6D, 0x52, 0xE8, 0xF1, 0xF2, 0xDB}};
const IID IID_IRunningTask = {
    0x653758FB, 0x7B9A, 0x4F1E, {0xA4, 0x71, 0xBE, 0xEB, 0x8E, 0x9B, 0x83, 0x4E}};

namespace {

constexpr const char* kFolder = "tasks";
constexpr mode_t kFolderMode = 0755;
// A record is one short line; anything longer was not written by the tool.
constexpr size_t kMaxRecord = 4096;
// Must stay well below kMaxRecord: two numbers of up to 20 digits, the flag, three blanks, the
// newline and 1024 bytes of name make 1069 bytes.
constexpr size_t kMaxName = 1024;

std::mutex g_failuresMutex;
// Maps a call name, as passed to Injected, to the failure it shall return. Success codes are not
// stored; FailCallForTesting erases the entry instead.
std::map<std::string, HRESULT> g_failures;  // guarded by g_failuresMutex

// Gives S_OK when no failure is set, so callers go on unless FAILED holds. The result is copied
// while the lock is held.
HRESULT Injected(const char* call) {
  std::lock_guard lock(g_failuresMutex);
  auto found = g_failures.find(call);
  return found == g_failures.end() ? S_OK : found->second;
}

// The kernel's start time of a process (clock ticks since boot), which tells a live process from a
// later one that reuses its id; 0 when the process is not there.
uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  // One byte is held back for the terminator that the string search below depends on.
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = 0;
  // The command name may hold blanks and parentheses: the fields follow its last ')'.
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return 0;
  ++p;
  // Field 22 is the start time; the fields after the name begin with field 3.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  return std::strtoull(p + 1, nullptr, 10);
}

// Wall-clock time as one 64-bit number. It becomes the order in a record, by which
// ListRunningTasks sorts.
uint64_t NowNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The table's folder, or -1 when there is none yet (then no task runs).
int OpenTable(bool create) {
  // A caller that only reads or removes gets -1 for a missing folder before OpenOwnedFolder is
  // reached.
  if (!create) {
    struct stat st {};
    if (::lstat((win32::machine::Root() / kFolder).c_str(), &st) != 0) return -1;
  }
  return win32::machine::OpenOwnedFolder(kFolder, kFolderMode);
}

// "<order> <process start> <hidden 0|1> <name>\n".
bool ParseRecord(const std::string& text, pid_t pid, win32::tasks::RunningTask* task,
                 uint64_t* processStart) {
  // The writer ends a record with a newline, so a text without one is incomplete.
  if (text.empty() || text.back() != '\n') return false;
  unsigned long long order = 0, start = 0;
  int hidden = 0, consumed = 0;
  // %n is not counted in sscanf's result, hence 3 and not 4; consumed stays 0 if parsing stops
  // earlier. For "170 5000 1 Nightly job" it is 11, the offset at which the name starts, so blanks
  // inside the name survive.
  if (std::sscanf(text.c_str(), "%llu %llu %d %n", &order, &start, &hidden, &consumed) != 3 ||
      consumed <= 0 || (hidden != 0 && hidden != 1))
    return false;
  std::string name = text.substr(static_cast<size_t>(consumed));
  name.pop_back();
  if (name.empty() || name.size() > kMaxName || name.find('\n') != std::string::npos) return false;
  task->name = name;
  task->pid = pid;
  task->hidden = hidden == 1;
  // This is the time the record was made, not the kernel's start time of the process, which goes
  // out through processStart for the caller's check.
  task->started = order;
  *processStart = start;
  return true;
}

// Returns true only for a well-formed record of a process that still runs. On false the task may
// already be filled in and must not be used.
bool ReadRecord(int folder, const char* entry, uid_t owner, win32::tasks::RunningTask* task) {
  char* end = nullptr;
  long pid = std::strtol(entry, &end, 10);
  // The whole entry name must be a positive number; "12.bak" stops at the dot and is refused.
  if (end == entry || *end != 0 || pid <= 0) return false;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting if the entry is
  // a FIFO.
  int fd = ::openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  // The checks run on the open descriptor, so they describe the very file that is read. If one
  // fails, the text stays empty and ParseRecord rejects it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
      static_cast<size_t>(st.st_size) <= kMaxRecord) {
    // One byte more than the limit is requested, so that a file that grew after fstat shows up as
    // too long below.
    text.resize(kMaxRecord + 1);
    ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  if (text.size() > kMaxRecord) return false;
  uint64_t processStart = 0;
  if (!ParseRecord(text, static_cast<pid_t>(pid), task, &processStart)) return false;
  // A record that its tool left behind when it was killed names a process that has ended.
  return processStart != 0 && ProcessStartTime(task->pid) == processStart;
}

std::u16string Wide(const std::string& text) { return win32::Utf8ToUtf16(text); }

// The string is allocated with an explicit length. The caller owns it and frees it with
// SysFreeString.
HRESULT Give(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Shared IUnknown and IDispatch part of the three classes below. QueryInterface answers for those
// two and the one interface given to the constructor, all with the same pointer; the late-binding
// calls are not implemented. Objects must be created with new, since the last Release deletes
// them.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const IID& own) : own_(own) {}
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == own_) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ no longer exists after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, void*, void*, void*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  IID own_;
  // Starts at 1: whoever calls new already owns a reference, so get_Item and GetRunningTasks pass
  // on new objects without AddRef.
  std::atomic<ULONG> refs_{1};
};

// Holds its own copy of the task, so it stays valid after the Collection is released or the
// process ends.
class Task final : public ComObject<IRunningTask> {
 public:
  explicit Task(win32::tasks::RunningTask task) : ComObject(IID_IRunningTask), task_(task) {}
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
    HRESULT injected = Injected("get_Name");
    if (FAILED(injected)) return injected;
    return Give(Wide(task_.name), name);
  }
  HRESULT STDMETHODCALLTYPE get_InstanceGuid(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) override {
    // Tasks are shown as lying in the root folder: "Nightly" gets the path "\Nightly".
    return Give(u"\\" + Wide(task_.name), path);
  }
  HRESULT STDMETHODCALLTYPE get_State(LONG* state) override {
    if (state == nullptr) return E_POINTER;
    *state = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CurrentAction(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  // Succeeds without reading the table again; fresh data needs another GetRunningTasks call.
  HRESULT STDMETHODCALLTYPE Refresh() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_EnginePID(DWORD* pid) override {
    if (pid == nullptr) return E_POINTER;
    HRESULT injected = Injected("get_EnginePID");
    if (FAILED(injected)) return injected;
    *pid = static_cast<DWORD>(task_.pid);
    return S_OK;
  }

 private:
  win32::tasks::RunningTask task_;
};

class Collection final : public ComObject<IRunningTaskCollection> {
 public:
  explicit Collection(std::vector<win32::tasks::RunningTask> tasks)
      : ComObject(IID_IRunningTaskCollection), tasks_(std::move(tasks)) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    HRESULT injected = Injected("get_Count");
    if (FAILED(injected)) return injected;
    *count = static_cast<LONG>(tasks_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRunningTask** task) override {
    // Cleared first, so that the caller holds null after any of the failures below.
    if (task == nullptr) return E_POINTER;
    *task = nullptr;
    HRESULT injected = Injected("get_Item");
    if (FAILED(injected)) return injected;
    VARIANT number;
    VariantInit(&number);
    // The conversion lets callers pass other numeric variant types as the index, not just a LONG.
    if (FAILED(VariantChangeType(&number, &index, 0, VT_I4))) return E_INVALIDARG;
    LONG i = number.lVal;
    // Indexes count from 1, as usual in COM collections: 1 gives tasks_[0], while 0 and count + 1
    // are refused.
    if (i < 1 || static_cast<size_t>(i) > tasks_.size()) return E_INVALIDARG;
    *task = new Task(tasks_[static_cast<size_t>(i) - 1]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }

 private:
  std::vector<win32::tasks::RunningTask> tasks_;
};

bool IsEmptyArgument(const VARIANT& value) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return true;
  // A null BSTR counts as empty too, because SysStringLen returns 0 for it.
  return value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0;
}

class Service final : public ComObject<ITaskService> {
 public:
  Service() : ComObject(IID_ITaskService) {}
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** tasks) override {
    if (tasks == nullptr) return E_POINTER;
    *tasks = nullptr;
    HRESULT injected = Injected("GetRunningTasks");
    if (FAILED(injected)) return injected;
    // Connect must have succeeded on this same object; another Service's connection does not
    // count.
    if (!connected_) return SCHED_E_SERVICE_NOT_CONNECTED;
    std::vector<win32::tasks::RunningTask> listed;
    for (auto& task : win32::tasks::ListRunningTasks())
      if (!task.hidden || (flags & TASK_ENUM_HIDDEN) != 0) listed.push_back(std::move(task));
    *tasks = new Collection(std::move(listed));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NewTask(DWORD, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain,
                                    VARIANT password) override {
    HRESULT injected = Injected("Connect");
    if (FAILED(injected)) return injected;
    // Only the local machine under the current user is served, so a server name or any credentials
    // end in an error and leave connected_ unchanged.
    if (!IsEmptyArgument(server)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (!IsEmptyArgument(user) || !IsEmptyArgument(domain) || !IsEmptyArgument(password))
      return E_ACCESSDENIED;
    connected_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* connected) override {
    if (connected == nullptr) return E_POINTER;
    *connected = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  std::atomic<bool> connected_{false};
};

}  // namespace

HRESULT win32::tasks::CreateTaskService(REFIID riid, void** object) {
  HRESULT injected = Injected("CreateInstance");
  if (FAILED(injected)) return injected;
  auto* service = new Service;
  // Counting references: new gives 1, a successful QueryInterface makes it 2, and Release leaves
  // the caller's 1. If the interface is refused, Release drops the count to 0 and frees the
  // object.
  HRESULT hr = service->QueryInterface(riid, object);
  service->Release();
  return hr;
}

// A missing or unreadable folder gives an empty list, not an error.
std::vector<win32::tasks::RunningTask> win32::tasks::ListRunningTasks() {
  std::vector<RunningTask> tasks;
  int folder = OpenTable(false);
  if (folder < 0) return tasks;
  struct stat own {};
  DIR* dir = nullptr;
  if (::fstat(folder, &own) == 0) {
    // closedir closes the descriptor handed to fdopendir. The duplicate keeps folder open for the
    // openat calls in ReadRecord.
    int listing = ::dup(folder);
    if (listing >= 0) {
      dir = ::fdopendir(listing);
      if (dir == nullptr) ::close(listing);
    }
  }
  if (dir != nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and ".." as well as the ".<pid>.new" files that AddRunningTask is still writing.
      if (entry->d_name[0] == '.') continue;
      RunningTask task;
      if (ReadRecord(folder, entry->d_name, own.st_uid, &task)) tasks.push_back(std::move(task));
    }
    ::closedir(dir);
  }
  ::close(folder);
  std::sort(tasks.begin(), tasks.end(), [](const RunningTask& a, const RunningTask& b) {
    // Equal stamps are ordered by process id, which keeps the result the same from call to call.
    return a.started != b.started ? a.started < b.started : a.pid < b.pid;
  });
  return tasks;
}

bool win32::tasks::AddRunningTask(const std::string& name, pid_t pid, bool hidden) {
  // The same limits as in ParseRecord; a newline in the name would make the record unreadable.
  if (name.empty() || name.size() > kMaxName || name.find('\n') != std::string::npos || pid <= 0) {
    errno = EINVAL;
    return false;
  }
  uint64_t processStart = ProcessStartTime(pid);
  if (processStart == 0) {
    errno = ESRCH;
    return false;
  }
  int folder = OpenTable(true);
  if (folder < 0) return false;
  std::string record = std::to_string(NowNanoseconds()) + ' ' + std::to_string(processStart) + ' ' +
                       (hidden ? "1" : "0") + ' ' + name + '\n';
  std::string entry = std::to_string(pid);
  // The record is written under a dot name and then renamed, so readers find a complete record or
  // none. A leftover of that name is removed first because O_EXCL would fail on it.
  std::string temporary = "." + entry + ".new";
  ::unlinkat(folder, temporary.c_str(), 0);
  int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  // A short write counts as a failure, which keeps a truncated record from being renamed into
  // place.
  bool ok =
      fd >= 0 && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  int err = errno;
  if (fd >= 0) ::close(fd);
  // The rename replaces an older record of the same process id in one step.
  ok = ok && ::renameat(folder, temporary.c_str(), folder, entry.c_str()) == 0;
  if (!ok) {
    err = errno != 0 ? errno : err;
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  ::close(folder);
  // The cleanup calls may change errno, so the saved value is put back for the caller.
  errno = err;
  return ok;
}

// Nothing is reported if the folder or the record does not exist, so removing twice does no harm.
void win32::tasks::RemoveRunningTask(pid_t pid) {
  int folder = OpenTable(false);
  if (folder < 0) return;
  ::unlinkat(folder, std::to_string(pid).c_str(), 0);
  ::close(folder);
}

// The failure applies to every later call of that name until a success code clears it. The name
// must equal the literal given to Injected, such as "get_Count" or "CreateInstance".
void win32::tasks::FailCallForTesting(const std::string& call, HRESULT result) {
  std::lock_guard lock(g_failuresMutex);
  if (SUCCEEDED(result))
    g_failures.erase(call);
  else
    g_failures[call] = result;
}
