// The service manager: starts the services registered under HKLM\SYSTEM\CurrentControlSet\Services
// as child processes, keeps their status, passes controls and applies the recovery settings when a
// service process ends without having reported that it stopped.
//
// Threads: the main thread accepts connections on the machine's socket and watches for SIGTERM and
// SIGINT; each connection is served on a thread of its own (bounded per account, see
// ConnectionLimits); each
// service process has a reader thread for its channel that also reaps the process; recovery
// restarts wait on a thread of their own. One mutex guards the service table.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service_protocol.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/privilege.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/utf.h"
#include "win32/wts.h"

extern char** environ;

namespace win32::scm {
namespace {

using detail::Fields;
using detail::Num;
using detail::ParseDword;
using Clock = std::chrono::steady_clock;

// Connections served at once: each ordinary account may hold a few, all of them together a
// bounded number; administrators and the manager's own account have room of their own that no
// other account can take. A connection must bring its whole request within a short time.
constexpr int kMaxPerAccount = 4;
constexpr int kMaxOrdinary = 32;
constexpr int kMaxPrivileged = 64;
constexpr int kFirstRequestMs = 2000;
constexpr int kControlTimeoutMs = 30000;
// How long a request waits for the reader of a service's channel to take in the reports already
// written on it; past that it goes by the status last taken in.
constexpr int kCatchUpMs = 10000;
constexpr int kChannelFd = 3;
// The services one registration may depend on, and how long a dependency may stay start pending
// without a new check point (or its own wait hint, when that is longer) before the start that
// waits for it fails.
constexpr size_t kMaxDependencies = 64;
constexpr int kDependencyProgressMs = 120000;

// One line on standard error (the journal under systemd); every argument is a std::string.
template <typename... Args>
void Log(const char* format, const Args&... args) {
  std::fputs("scm: ", stderr);
  if constexpr (sizeof...(Args) == 0) {
    std::fputs(format, stderr);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(stderr, format, args.c_str()...);
#pragma GCC diagnostic pop
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// --- Registry configuration of one service ----------------------------------------------------

struct Config {
  std::u16string imagePath;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  std::u16string objectName;
  std::vector<std::u16string> environment;
  DWORD resetPeriod = INFINITE;
  std::vector<FailureAction> actions;
  bool nonCrashFailures = false;
  DWORD preshutdownTimeout = 180000;
  // The services that must run before this one starts ("DependOnService"), as registered.
  std::vector<std::u16string> dependOnService;
};

std::optional<std::vector<uint8_t>> RawValue(HKEY key, const char16_t* name, DWORD* type) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<uint8_t> data(size);
  if (RegQueryValueExW(key, name, nullptr, type, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

std::u16string AsText(const std::vector<uint8_t>& data) {
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

// The entries of a REG_MULTI_SZ value (a REG_SZ is one entry), without empty ones.
std::vector<std::u16string> MultiText(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> entries;
  std::u16string all = AsText(data);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\0', at);
    if (end == std::u16string::npos) end = all.size();
    if (end > at) entries.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

std::optional<DWORD> AsDword(const std::optional<std::vector<uint8_t>>& data, DWORD type) {
  if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
  DWORD v;
  std::memcpy(&v, data->data(), 4);
  return v;
}

std::optional<DWORD> DwordValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  auto data = RawValue(key, name, &type);
  return AsDword(data, type);
}

std::optional<Config> ReadConfig(const std::u16string& name) {
  std::u16string path = std::u16string(detail::kServicesKey) + u"\\" + name;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  Config c;
  DWORD type = 0;
  if (auto v = RawValue(key, u"ImagePath", &type); v && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::u16string text = AsText(*v);
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (type == REG_EXPAND_SZ) {
      DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
      if (need > 0) {
        std::u16string expanded(need, u'\0');
        ExpandEnvironmentStringsW(text.c_str(), expanded.data(), need);
        while (!expanded.empty() && expanded.back() == 0) expanded.pop_back();
        text = expanded;
      }
    }
    c.imagePath = text;
  }
  if (auto v = DwordValue(key, u"Type")) c.type = *v;
  if (auto v = DwordValue(key, u"Start")) c.start = *v;
  if (auto v = RawValue(key, u"ObjectName", &type);
      v && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    c.objectName = AsText(*v);
    while (!c.objectName.empty() && c.objectName.back() == 0) c.objectName.pop_back();
  }
  if (auto v = RawValue(key, u"Environment", &type); v && type == REG_MULTI_SZ)
    c.environment = MultiText(*v);
  if (auto v = RawValue(key, u"DependOnService", &type);
      v && (type == REG_MULTI_SZ || type == REG_SZ)) {
    // A name that begins with the group mark names a load-order group, which this manager does
    // not keep; a registration names at most kMaxDependencies services.
    for (auto& name : MultiText(*v))
      if (name[0] != u'+' && c.dependOnService.size() < kMaxDependencies)
        c.dependOnService.push_back(std::move(name));
  }
  if (auto v = RawValue(key, u"FailureActions", &type);
      v && type == REG_BINARY && v->size() >= 20) {
    auto word = [&](size_t at) {
      DWORD w;
      std::memcpy(&w, v->data() + at, 4);
      return w;
    };
    c.resetPeriod = word(0);
    DWORD count = word(12);
    if (count <= 64 && v->size() >= 20 + static_cast<size_t>(count) * 8)
      for (DWORD i = 0; i < count; ++i) c.actions.push_back({word(20 + i * 8), word(24 + i * 8)});
  }
  if (auto v = DwordValue(key, u"FailureActionsOnNonCrashFailures")) c.nonCrashFailures = *v != 0;
  if (auto v = DwordValue(key, u"PreshutdownTimeout")) c.preshutdownTimeout = *v;
  RegCloseKey(key);
  return c;
}

// A DWORD (or decimal text) value of HKLM\SYSTEM\CurrentControlSet\Control.
DWORD ControlSetting(const char16_t* name, DWORD fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kControlKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return fallback;
  DWORD type = 0;
  auto v = RawValue(key, name, &type);
  RegCloseKey(key);
  if (auto d = AsDword(v, type)) return *d;
  if (v && type == REG_SZ) {
    std::u16string text = AsText(*v);
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (auto d = ParseDword(win32::Utf16ToUtf8(text))) return *d;
  }
  return fallback;
}

// The program and its arguments from ImagePath. An unquoted path with spaces is tried at each
// space, as the original platform does, so "C:\Program Files\X\Y.exe -a" finds its program.
bool ResolveImage(const std::u16string& imagePath, std::filesystem::path* program,
                  std::vector<std::string>* argv) {
  auto parts = win32::process::SplitCommandLine(imagePath);
  if (parts.empty()) return false;
  if (auto file = win32::process::ProgramFile(parts[0])) {
    *program = *file;
    for (auto& p : parts) argv->push_back(win32::Utf16ToUtf8(p));
    return true;
  }
  if (!imagePath.empty() && imagePath[0] == u'"') return false;
  for (size_t space = imagePath.find(u' '); space != std::u16string::npos;
       space = imagePath.find(u' ', space + 1)) {
    std::u16string head = imagePath.substr(0, space);
    if (auto file = win32::process::ProgramFile(head)) {
      *program = *file;
      argv->push_back(win32::Utf16ToUtf8(head));
      auto rest = win32::process::SplitCommandLine(u"x " + imagePath.substr(space + 1));
      for (size_t i = 1; i < rest.size(); ++i) argv->push_back(win32::Utf16ToUtf8(rest[i]));
      return true;
    }
  }
  return false;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
  std::string name = "root";
};

// The account of ObjectName: LocalSystem (or none), the well-known service accounts, or a
// machine account ".\name" / "name".
std::optional<Account> ResolveAccount(const std::u16string& objectName) {
  std::u16string folded = win32::registry::FoldName(objectName);
  std::optional<uid_t> uid;
  if (folded.empty() || folded == win32::registry::FoldName(u"LocalSystem") ||
      folded == win32::registry::FoldName(u"NT AUTHORITY\\SYSTEM")) {
    uid = 0;
  } else if (folded == win32::registry::FoldName(u"NT AUTHORITY\\LocalService") ||
             folded == win32::registry::FoldName(u"NT AUTHORITY\\LOCAL SERVICE")) {
    uid = win32::identity::UidForSidString(u"S-1-5-19");
  } else if (folded == win32::registry::FoldName(u"NT AUTHORITY\\NetworkService") ||
             folded == win32::registry::FoldName(u"NT AUTHORITY\\NETWORK SERVICE")) {
    uid = win32::identity::UidForSidString(u"S-1-5-20");
  } else {
    std::u16string user = objectName;
    if (user.rfind(u".\\", 0) == 0) user = user.substr(2);
    if (user.find(u'\\') != std::u16string::npos) return std::nullopt;
    std::string narrow = win32::Utf16ToUtf8(user);
    if (struct passwd* pw = ::getpwnam(narrow.c_str())) uid = pw->pw_uid;
  }
  if (!uid) return std::nullopt;
  Account a;
  a.uid = *uid;
  struct passwd* pw = ::getpwuid(*uid);
  if (pw == nullptr) {
    if (*uid != 0) return std::nullopt;
    return a;
  }
  a.gid = pw->pw_gid;
  a.home = pw->pw_dir ? pw->pw_dir : "/";
  a.name = pw->pw_name;
  int count = 64;
  a.groups.resize(static_cast<size_t>(count));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, a.groups.data(), &count) < 0) {
    a.groups.resize(static_cast<size_t>(count));
    ::getgrouplist(pw->pw_name, pw->pw_gid, a.groups.data(), &count);
  }
  a.groups.resize(static_cast<size_t>(count));
  return a;
}

// --- The service table --------------------------------------------------------------------------

struct Service {
  std::u16string name;  // as registered
  SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  uint64_t generation = 0;  // one per start; threads of an older start leave the entry alone
  pid_t pid = 0;
  int fd = -1;           // the manager's end of the running process's channel; -1 when none
  bool reading = false;  // the channel's reader has taken a frame off fd and not yet applied it
  bool connected = false;
  bool stopReported = false;
  bool exited = true;        // the process of this generation has ended (or none was started)
  bool controlBusy = false;  // one control at a time, as the original platform delivers them
  std::vector<std::string> startArgs;
  std::map<uint64_t, DWORD> replies;
  uint64_t nextSeq = 0;
  DWORD failureCount = 0;
  std::optional<Clock::time_point> lastFailure;
  std::optional<Clock::time_point> restartAt;  // a recovery restart is due then
  std::shared_ptr<std::mutex> writeMutex = std::make_shared<std::mutex>();  // frames to fd
};

class Manager {
 public:
  DWORD Start(const std::u16string& requested, const std::vector<std::string>& args);
  DWORD Control(const std::u16string& requested, DWORD control, DWORD eventType,
                const std::string& data, bool force, SERVICE_STATUS_PROCESS* after);
  DWORD Query(const std::u16string& requested, SERVICE_STATUS_PROCESS* status);
  // Milliseconds until the recovery restart of the service is due, or -1 when none is pending.
  int64_t RestartDueMs(const std::u16string& registered);
  Fields List();
  DWORD Broadcast(DWORD control, DWORD acceptBit, DWORD eventType, const std::string& data);
  void Shutdown();
  void StartAutoServices();
  bool ShuttingDown() {
    std::lock_guard lock(mutex_);
    return shuttingDown_;
  }

 private:
  std::shared_ptr<Service> EntryLocked(const std::u16string& registeredName);
  // Start with the services being started on the way to this one (folded names), which a
  // dependency may not name again.
  DWORD StartAfterDependencies(const std::u16string& requested,
                               const std::vector<std::string>& args,
                               std::vector<std::u16string>& chain);
  // Starts each service the registration depends on and waits until it runs; ERROR_SUCCESS, or
  // the error that the start of the dependent fails with.
  DWORD StartDependencies(const std::u16string& registered, const Config& config,
                          std::vector<std::u16string>& chain);
  // Waits until the service runs: false when it stops, ends or stays start pending without
  // progress.
  bool WaitRunning(const std::u16string& registered);
  void ReadChannel(std::shared_ptr<Service> svc, uint64_t generation, int fd, pid_t pid);
  // Waits until the reports the service has written on its channel so far are taken in.
  void CatchUpLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& svc);
  void ProcessEnded(const std::shared_ptr<Service>& svc, uint64_t generation, pid_t pid);
  void ScheduleRecovery(const std::shared_ptr<Service>& svc, uint64_t generation);
  void WriteStatusFileLocked();
  std::vector<std::shared_ptr<Service>> RunningLocked();
  // Waits until each service has stopped (and, with processesEnded, its process has ended).
  bool WaitAllStopped(const std::vector<std::shared_ptr<Service>>& which, int timeoutMs,
                      bool processesEnded);

  std::mutex mutex_;  // guards services_, shuttingDown_ and every Service's fields
  std::condition_variable changed_;
  std::map<std::u16string, std::shared_ptr<Service>> services_;  // by folded name
  bool shuttingDown_ = false;
};

std::shared_ptr<Service> Manager::EntryLocked(const std::u16string& registeredName) {
  auto& slot = services_[win32::registry::FoldName(registeredName)];
  if (!slot) {
    slot = std::make_shared<Service>();
    slot->name = registeredName;
  }
  return slot;
}

void Manager::WriteStatusFileLocked() {
  std::filesystem::path file = StatusFilePath();
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (f == nullptr) return;
  for (const auto& [key, s] : services_) {
    const auto& st = s->status;
    std::fprintf(f, "%s\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\n", win32::Utf16ToUtf8(s->name).c_str(),
                 st.dwServiceType, st.dwCurrentState, st.dwControlsAccepted, st.dwWin32ExitCode,
                 st.dwServiceSpecificExitCode, st.dwCheckPoint, st.dwWaitHint, st.dwProcessId,
                 st.dwServiceFlags);
  }
  std::fclose(f);
  ::chmod(tmp.c_str(), 0644);
  std::rename(tmp.c_str(), file.c_str());
}

DWORD ErrorForChildFailure(int stage, int err) {
  if (stage == 1) return ERROR_SERVICE_LOGON_FAILED;  // the account could not be taken on
  if (err == ENOENT || err == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
  return Win32ErrorFromErrno(err);
}

DWORD Manager::Start(const std::u16string& requested, const std::vector<std::string>& args) {
  std::vector<std::u16string> chain;
  return StartAfterDependencies(requested, args, chain);
}

DWORD Manager::StartDependencies(const std::u16string& registered, const Config& config,
                                 std::vector<std::u16string>& chain) {
  chain.push_back(win32::registry::FoldName(registered));
  DWORD result = ERROR_SUCCESS;
  for (const auto& dependency : config.dependOnService) {
    if (std::find(chain.begin(), chain.end(), win32::registry::FoldName(dependency)) !=
        chain.end()) {
      Log("%s: depends on %s, which depends on it", win32::Utf16ToUtf8(registered),
          win32::Utf16ToUtf8(dependency));
      result = ERROR_CIRCULAR_DEPENDENCY;
      break;
    }
    DWORD rc = StartAfterDependencies(dependency, {}, chain);
    if (rc == ERROR_CIRCULAR_DEPENDENCY || rc == ERROR_SHUTDOWN_IN_PROGRESS) {
      result = rc;
      break;
    }
    if (rc == ERROR_SERVICE_DOES_NOT_EXIST) {
      Log("%s: depends on %s, which is not registered", win32::Utf16ToUtf8(registered),
          win32::Utf16ToUtf8(dependency));
      result = ERROR_SERVICE_DEPENDENCY_DELETED;
      break;
    }
    // Started now, or by another request that is still bringing it up: either way it must run.
    if ((rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) || !WaitRunning(dependency)) {
      Log("%s: the service it depends on, %s, did not start (error %s)",
          win32::Utf16ToUtf8(registered), win32::Utf16ToUtf8(dependency), std::to_string(rc));
      result = ShuttingDown() ? ERROR_SHUTDOWN_IN_PROGRESS : ERROR_SERVICE_DEPENDENCY_FAIL;
      break;
    }
  }
  chain.pop_back();
  return result;
}

bool Manager::WaitRunning(const std::u16string& requested) {
  auto registered = detail::RegisteredName(requested);
  if (!registered) return false;
  std::unique_lock lock(mutex_);
  auto svc = EntryLocked(*registered);
  for (;;) {
    CatchUpLocked(lock, svc);
    const SERVICE_STATUS_PROCESS seen = svc->status;
    if (seen.dwCurrentState == SERVICE_RUNNING) return true;
    if (seen.dwCurrentState != SERVICE_START_PENDING || svc->exited || shuttingDown_) return false;
    int windowMs = std::max<int>(kDependencyProgressMs,
                                 static_cast<int>(std::min<DWORD>(seen.dwWaitHint, INT32_MAX)));
    bool moved = changed_.wait_for(lock, std::chrono::milliseconds(windowMs), [&] {
      return svc->status.dwCurrentState != SERVICE_START_PENDING ||
             svc->status.dwCheckPoint != seen.dwCheckPoint ||
             svc->status.dwWaitHint != seen.dwWaitHint || svc->exited || shuttingDown_;
    });
    if (!moved) return false;
  }
}

DWORD Manager::StartAfterDependencies(const std::u16string& requested,
                                      const std::vector<std::string>& args,
                                      std::vector<std::u16string>& chain) {
  auto registered = detail::RegisteredName(requested);
  if (!registered) return ERROR_SERVICE_DOES_NOT_EXIST;
  auto config = ReadConfig(*registered);
  if (!config) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (config->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if ((config->type & SERVICE_WIN32) == 0) return ERROR_BAD_EXE_FORMAT;  // drivers do not run here
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return ERROR_SHUTDOWN_IN_PROGRESS;
    auto it = services_.find(win32::registry::FoldName(*registered));
    if (it != services_.end() && it->second->status.dwCurrentState != SERVICE_STOPPED)
      return ERROR_SERVICE_ALREADY_RUNNING;
  }
  // As the original platform does, the services this one depends on run before it starts.
  if (DWORD rc = StartDependencies(*registered, *config, chain); rc != ERROR_SUCCESS) return rc;
  std::filesystem::path program;
  std::vector<std::string> argv;
  if (!ResolveImage(config->imagePath, &program, &argv)) return ERROR_FILE_NOT_FOUND;
  auto account = ResolveAccount(config->objectName);
  if (!account) return ERROR_INVALID_SERVICE_ACCOUNT;
  if (account->uid != ::geteuid() && ::geteuid() != 0) {
    Log("%s: the manager must run as root to start a service as %s",
        win32::Utf16ToUtf8(*registered), account->name);
    return ERROR_SERVICE_LOGON_FAILED;
  }

  std::unique_lock lock(mutex_);
  if (shuttingDown_) return ERROR_SHUTDOWN_IN_PROGRESS;
  auto svc = EntryLocked(*registered);
  if (svc->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

  // The service's environment: the manager's, without what belongs to other processes, then the
  // machine's variables and the service's own "Environment" entries (which win).
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* drop : {"TOLM_SCM_CHANNEL", "TOLM_SCM_SERVICE", "TOLM_CURRENT_DIRECTORY",
                           "TOLM_SESSION_ID", "NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID"})
    env.erase(drop);
  env["TOLM_ROOT"] = win32::machine::Root().string();
  env["TOLM_SESSION_ID"] = "0";
  env[detail::kChannelVariable] = std::to_string(kChannelFd);
  env[detail::kServiceVariable] = win32::Utf16ToUtf8(*registered);
  if (account->uid != 0 || env.count("HOME") == 0) {
    env["HOME"] = account->home;
    env["USER"] = account->name;
    env["LOGNAME"] = account->name;
  }
  for (const auto& entry : config->environment) {
    std::string text = win32::Utf16ToUtf8(entry);
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argvp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::string programText = program.string();
  std::string directory = (win32::machine::DriveFolder('C') / "Windows/System32").string();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Win32ErrorFromErrno(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return Win32ErrorFromErrno(errno);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int stage) {
      int r[2] = {stage, errno};
      (void)!::write(report[1], r, sizeof r);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    if (pair[1] == kChannelFd) {
      ::fcntl(kChannelFd, F_SETFD, 0);
    } else if (::dup2(pair[1], kChannelFd) < 0) {
      fail(2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) {
      ::dup2(devnull, 0);
      ::close(devnull);
    }
    if (::chdir(directory.c_str()) != 0) (void)!::chdir("/");
    if (account->uid != ::geteuid()) {
      if (::setgroups(account->groups.size(), account->groups.data()) != 0) fail(1);
      if (::setgid(account->gid) != 0) fail(1);
      if (::setuid(account->uid) != 0) fail(1);
    }
    ::execve(programText.c_str(), argvp.data(), envp.data());
    fail(2);
  }
  ::close(pair[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(pair[0]);
    ::close(report[0]);
    return Win32ErrorFromErrno(errno);
  }
  int childFailure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], childFailure, sizeof childFailure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childFailure)) {
    ::close(pair[0]);
    ::waitpid(pid, nullptr, 0);
    DWORD error = ErrorForChildFailure(childFailure[0], childFailure[1]);
    Log("%s: cannot start the service process (%s)", win32::Utf16ToUtf8(*registered),
        std::string(std::strerror(childFailure[1])));
    return error;
  }

  uint64_t generation = ++svc->generation;
  svc->restartAt.reset();  // a recovery restart that was due is this start, or one it replaces
  svc->status = SERVICE_STATUS_PROCESS{config->type & (SERVICE_WIN32 | SERVICE_INTERACTIVE_PROCESS),
                                       SERVICE_START_PENDING,
                                       0,
                                       0,
                                       0,
                                       0,
                                       2000,
                                       static_cast<DWORD>(pid),
                                       0};
  svc->pid = pid;
  svc->fd = pair[0];
  svc->reading = false;
  svc->connected = false;
  svc->stopReported = false;
  svc->exited = false;
  svc->controlBusy = false;
  svc->replies.clear();
  svc->startArgs.clear();
  svc->startArgs.push_back(win32::Utf16ToUtf8(*registered));
  for (const auto& a : args) svc->startArgs.push_back(a);
  svc->writeMutex = std::make_shared<std::mutex>();
  WriteStatusFileLocked();
  Log("%s: started (process %s)", win32::Utf16ToUtf8(*registered), std::to_string(pid));
  std::thread(&Manager::ReadChannel, this, svc, generation, pair[0], pid).detach();

  int timeoutMs = static_cast<int>(ControlSetting(u"ServicesPipeTimeout", 30000));
  bool settled = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return svc->generation != generation || svc->connected || svc->exited;
  });
  if (svc->generation != generation) return ERROR_SUCCESS;
  if (svc->connected) return ERROR_SUCCESS;
  if (svc->exited) return ERROR_PROCESS_ABORTED;
  if (!settled) {
    Log("%s: did not connect in time; ending it", win32::Utf16ToUtf8(*registered));
    ::kill(pid, SIGKILL);
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

void Manager::ReadChannel(std::shared_ptr<Service> svc, uint64_t generation, int fd, pid_t pid) {
  std::shared_ptr<std::mutex> writeMutex;
  {
    std::lock_guard lock(mutex_);
    writeMutex = svc->writeMutex;
  }
  for (;;) {
    // A status report is written without an answer, so the service goes on (and may tell others
    // that it runs) before this thread has read the report. A frame is marked from the moment it
    // leaves the channel until it is applied, so that a request finds each report the service
    // made before it either still queued on the channel or marked, and waits for it
    // (CatchUpLocked).
    {
      std::lock_guard lock(mutex_);
      if (svc->generation == generation) svc->reading = false;
      changed_.notify_all();
    }
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0 || (ready.revents & POLLNVAL) != 0) break;
    {
      std::lock_guard lock(mutex_);
      if (svc->generation == generation) svc->reading = true;
    }
    auto message = detail::ReadFrame(fd);
    if (!message) break;
    if (message->empty()) continue;
    const std::string& kind = (*message)[0];
    std::unique_lock lock(mutex_);
    if (svc->generation != generation) continue;  // an older process that still talks
    if (kind == "hello" && !svc->connected) {
      Fields start{"start"};
      for (const auto& a : svc->startArgs) start.push_back(a);
      svc->connected = true;
      lock.unlock();
      std::lock_guard write(*writeMutex);
      detail::WriteFrame(fd, start);
      lock.lock();
      changed_.notify_all();
    } else if (kind == "status" && message->size() == 8 && svc->connected && !svc->stopReported) {
      // A service that reported stopped is done; a later report cannot bring it back.
      DWORD v[7];
      bool ok = true;
      for (size_t i = 0; i < 7; ++i) {
        auto n = ParseDword((*message)[i + 1]);
        ok = ok && n.has_value();
        v[i] = n.value_or(0);
      }
      if (!ok || v[1] < SERVICE_STOPPED || v[1] > SERVICE_PAUSED) continue;
      svc->status.dwServiceType = v[0];
      svc->status.dwCurrentState = v[1];
      svc->status.dwControlsAccepted = v[2];
      svc->status.dwWin32ExitCode = v[3];
      svc->status.dwServiceSpecificExitCode = v[4];
      svc->status.dwCheckPoint = v[5];
      svc->status.dwWaitHint = v[6];
      if (v[1] == SERVICE_STOPPED) {
        svc->stopReported = true;
        svc->status.dwControlsAccepted = 0;
        svc->status.dwProcessId = 0;
        svc->fd = -1;
        Log("%s: stopped (exit code %s)", win32::Utf16ToUtf8(svc->name), std::to_string(v[3]));
      }
      WriteStatusFileLocked();
      changed_.notify_all();
      if (v[1] == SERVICE_STOPPED) {
        lock.unlock();
        std::lock_guard write(*writeMutex);
        detail::WriteFrame(fd, {"stopped"});
      }
    } else if (kind == "reply" && message->size() == 3) {
      auto seq = ParseDword((*message)[1]);
      auto result = ParseDword((*message)[2]);
      if (seq && result) {
        svc->replies[*seq] = *result;
        changed_.notify_all();
      }
    }
  }
  {
    // Nothing may look at the descriptor once it is closed.
    std::lock_guard lock(mutex_);
    if (svc->generation == generation) {
      svc->reading = false;
      svc->fd = -1;
    }
    changed_.notify_all();
  }
  ::close(fd);
  // Waits for the end without reaping it: ProcessEnded reaps it under the lock, under which the
  // manager kills services that do not end, so a kill never reaches a number another process
  // has taken since.
  siginfo_t ended{};
  while (::waitid(P_PID, pid, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ProcessEnded(svc, generation, pid);
}

void Manager::CatchUpLocked(std::unique_lock<std::mutex>& lock,
                            const std::shared_ptr<Service>& svc) {
  uint64_t generation = svc->generation;
  changed_.wait_for(lock, std::chrono::milliseconds(kCatchUpMs), [&] {
    if (svc->generation != generation || svc->fd < 0) return true;
    if (svc->reading) return false;
    int queued = 0;
    return ::ioctl(svc->fd, FIONREAD, &queued) != 0 || queued == 0;
  });
}

void Manager::ProcessEnded(const std::shared_ptr<Service>& svc, uint64_t generation, pid_t pid) {
  std::unique_lock lock(mutex_);
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (svc->generation != generation) return;
  svc->exited = true;
  svc->fd = -1;
  svc->pid = 0;
  bool failed = false;
  if (!svc->stopReported) {
    std::string how = WIFSIGNALED(waitStatus)
                          ? "signal " + std::to_string(WTERMSIG(waitStatus))
                          : "exit code " + std::to_string(WEXITSTATUS(waitStatus));
    Log("%s: the service process ended unexpectedly (%s)", win32::Utf16ToUtf8(svc->name), how);
    svc->status.dwCurrentState = SERVICE_STOPPED;
    svc->status.dwControlsAccepted = 0;
    svc->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    svc->status.dwServiceSpecificExitCode = 0;
    svc->status.dwCheckPoint = 0;
    svc->status.dwWaitHint = 0;
    failed = true;
  } else if (svc->status.dwWin32ExitCode != ERROR_SUCCESS) {
    auto config = ReadConfig(svc->name);
    failed = config && config->nonCrashFailures;
  }
  svc->status.dwProcessId = 0;
  WriteStatusFileLocked();
  changed_.notify_all();
  if (failed && !shuttingDown_) {
    lock.unlock();
    ScheduleRecovery(svc, generation);
  }
}

void Manager::ScheduleRecovery(const std::shared_ptr<Service>& svc, uint64_t generation) {
  auto config = ReadConfig(svc->name);
  if (!config || config->actions.empty()) return;
  DWORD delayMs;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (svc->lastFailure && config->resetPeriod != INFINITE &&
        now - *svc->lastFailure > std::chrono::seconds(config->resetPeriod))
      svc->failureCount = 0;
    svc->failureCount++;
    svc->lastFailure = now;
    size_t index = std::min<size_t>(svc->failureCount, config->actions.size()) - 1;
    const FailureAction& action = config->actions[index];
    if (action.type != SC_ACTION_RESTART) {
      if (action.type != SC_ACTION_NONE)
        Log("%s: recovery action %s is not carried out on this machine",
            win32::Utf16ToUtf8(svc->name), std::to_string(action.type));
      return;
    }
    delayMs = action.delayMs;
    svc->restartAt = now + std::chrono::milliseconds(delayMs);
    Log("%s: restarting in %s ms (failure %s)", win32::Utf16ToUtf8(svc->name),
        std::to_string(delayMs), std::to_string(svc->failureCount));
  }
  std::thread([this, svc, generation, delayMs] {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(delayMs),
                        [&] { return shuttingDown_ || svc->generation != generation; });
      svc->restartAt.reset();
      // Someone else started it meanwhile, or the machine goes down: nothing to restart.
      if (shuttingDown_ || svc->generation != generation) return;
    }
    DWORD rc = Start(svc->name, {});
    if (rc != ERROR_SUCCESS)
      Log("%s: restart failed with error %s", win32::Utf16ToUtf8(svc->name), std::to_string(rc));
  }).detach();
}

// The accept bit a control needs; 0 for controls that are always delivered.
DWORD AcceptBitFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT:
      return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_TIMECHANGE:
      return SERVICE_ACCEPT_TIMECHANGE;
    default:
      return 0;
  }
}

DWORD Manager::Control(const std::u16string& requested, DWORD control, DWORD eventType,
                       const std::string& data, bool force, SERVICE_STATUS_PROCESS* after) {
  auto registered = detail::RegisteredName(requested);
  if (!registered) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (control == 0 || control > 255 || data.size() > 16 * 1024) return ERROR_INVALID_PARAMETER;
  std::unique_lock lock(mutex_);
  auto svc = EntryLocked(*registered);
  // Whether the service takes the control depends on what it reported before it was sent.
  CatchUpLocked(lock, svc);
  auto finish = [&](DWORD rc) {
    if (after) *after = svc->status;
    return rc;
  };
  if (svc->status.dwCurrentState == SERVICE_STOPPED || svc->fd < 0)
    return finish(ERROR_SERVICE_NOT_ACTIVE);
  if (!svc->connected) return finish(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (!force && control != SERVICE_CONTROL_INTERROGATE && control < 128) {
    DWORD bit = AcceptBitFor(control);
    if (bit == 0 || (svc->status.dwControlsAccepted & bit) == 0) {
      DWORD state = svc->status.dwCurrentState;
      bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
      return finish(pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL);
    }
  }
  uint64_t generation = svc->generation;
  bool free = changed_.wait_for(lock, std::chrono::milliseconds(kControlTimeoutMs),
                                [&] { return !svc->controlBusy || svc->generation != generation; });
  if (!free) return finish(ERROR_SERVICE_REQUEST_TIMEOUT);
  if (svc->generation != generation || svc->fd < 0) return finish(ERROR_SERVICE_NOT_ACTIVE);
  svc->controlBusy = true;
  uint64_t seq = ++svc->nextSeq;
  int fd = svc->fd;
  auto writeMutex = svc->writeMutex;
  lock.unlock();
  bool sent;
  {
    std::lock_guard write(*writeMutex);
    sent = detail::WriteFrame(fd, {"control", Num(seq), Num(control), Num(eventType), data});
  }
  lock.lock();
  DWORD rc = ERROR_SERVICE_NOT_ACTIVE;
  if (sent) {
    bool answered = changed_.wait_for(lock, std::chrono::milliseconds(kControlTimeoutMs), [&] {
      return svc->replies.count(seq) != 0 || svc->generation != generation || svc->exited;
    });
    if (svc->replies.count(seq) != 0) {
      rc = svc->replies[seq];
      svc->replies.erase(seq);
    } else {
      rc = answered ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  if (svc->generation == generation) svc->controlBusy = false;
  changed_.notify_all();
  return finish(rc);
}

DWORD Manager::Query(const std::u16string& requested, SERVICE_STATUS_PROCESS* status) {
  auto registered = detail::RegisteredName(requested);
  if (!registered) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::unique_lock lock(mutex_);
  auto it = services_.find(win32::registry::FoldName(*registered));
  if (it == services_.end()) {
    *status = SERVICE_STATUS_PROCESS{};
    auto config = ReadConfig(*registered);
    status->dwServiceType = config ? config->type : SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = SERVICE_STOPPED;
  } else {
    // The status the service reported before it was asked, not an older one.
    std::shared_ptr<Service> svc = it->second;
    CatchUpLocked(lock, svc);
    *status = svc->status;
  }
  return ERROR_SUCCESS;
}

int64_t Manager::RestartDueMs(const std::u16string& registered) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(win32::registry::FoldName(registered));
  if (it == services_.end() || !it->second->restartAt) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*it->second->restartAt - Clock::now());
  return std::max<int64_t>(0, left.count());
}

void PutStatus(Fields& out, const SERVICE_STATUS_PROCESS& s) {
  for (DWORD v :
       {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
        s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId, s.dwServiceFlags})
    out.push_back(Num(v));
}

std::vector<std::u16string> RegisteredServices() {
  std::vector<std::u16string> names;
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::kServicesKey, 0, KEY_READ, &services) !=
      ERROR_SUCCESS)
    return names;
  for (DWORD i = 0; names.size() < 4096; ++i) {
    char16_t buffer[MAX_KEY_NAME_CHARS + 1];
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    if (RegEnumKeyExW(services, i, buffer, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(buffer, chars);
  }
  RegCloseKey(services);
  return names;
}

Fields Manager::List() {
  Fields out{"0"};
  for (const auto& name : RegisteredServices()) {
    SERVICE_STATUS_PROCESS status{};
    if (Query(name, &status) != ERROR_SUCCESS) continue;
    auto config = ReadConfig(name);
    out.push_back(win32::Utf16ToUtf8(name));
    out.push_back(Num(config ? config->start : SERVICE_DEMAND_START));
    PutStatus(out, status);
    out.push_back(std::to_string(RestartDueMs(name)));
    if (out.size() + detail::kListFieldsPerService > detail::kMaxFields) break;
  }
  return out;
}

std::vector<std::shared_ptr<Service>> Manager::RunningLocked() {
  std::vector<std::shared_ptr<Service>> out;
  for (auto& [key, s] : services_)
    if (s->status.dwCurrentState != SERVICE_STOPPED || !s->exited) out.push_back(s);
  return out;
}

DWORD Manager::Broadcast(DWORD control, DWORD acceptBit, DWORD eventType, const std::string& data) {
  std::vector<std::shared_ptr<Service>> targets;
  {
    // A service that reported accepting the event before it was sent gets it, even when its
    // report is still on the way.
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Service>> running = RunningLocked();
    for (auto& s : running) CatchUpLocked(lock, s);
    for (auto& s : running)
      if (s->connected && (s->status.dwControlsAccepted & acceptBit) != 0) targets.push_back(s);
  }
  for (auto& s : targets) {
    DWORD rc = Control(s->name, control, eventType, data, false, nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_CALL_NOT_IMPLEMENTED)
      Log("%s: control %s not delivered", win32::Utf16ToUtf8(s->name), std::to_string(control));
  }
  return ERROR_SUCCESS;
}

bool Manager::WaitAllStopped(const std::vector<std::shared_ptr<Service>>& which, int timeoutMs,
                             bool processesEnded) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto& s : which)
      if (s->status.dwCurrentState != SERVICE_STOPPED || (processesEnded && !s->exited))
        return false;
    return true;
  });
}

void Manager::Shutdown() {
  std::vector<std::shared_ptr<Service>> preshutdown, all;
  DWORD preshutdownTimeout = 0;
  {
    std::unique_lock lock(mutex_);
    if (shuttingDown_) return;
    shuttingDown_ = true;
    changed_.notify_all();
    all = RunningLocked();
    for (auto& s : all) CatchUpLocked(lock, s);
    for (auto& s : all)
      if (s->connected && (s->status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN) != 0) {
        preshutdown.push_back(s);
        if (auto c = ReadConfig(s->name))
          preshutdownTimeout = std::max(preshutdownTimeout, c->preshutdownTimeout);
      }
  }
  Log(all.empty() ? "shutting down" : "shutting down: stopping the services");
  // Pre-shutdown first: those services may take their time, up to their own time-out.
  for (auto& s : preshutdown) Control(s->name, SERVICE_CONTROL_PRESHUTDOWN, 0, {}, false, nullptr);
  if (!preshutdown.empty())
    WaitAllStopped(preshutdown, static_cast<int>(preshutdownTimeout), false);
  {
    std::lock_guard lock(mutex_);
    all = RunningLocked();
  }
  for (auto& s : all) {
    bool accepts;
    {
      std::unique_lock lock(mutex_);
      CatchUpLocked(lock, s);
      accepts = s->connected && s->status.dwCurrentState != SERVICE_STOPPED &&
                (s->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    }
    if (accepts) Control(s->name, SERVICE_CONTROL_SHUTDOWN, 0, {}, false, nullptr);
  }
  int waitToKill = static_cast<int>(ControlSetting(u"WaitToKillServiceTimeout", 20000));
  WaitAllStopped(all, waitToKill, true);
  // Whatever still runs ends now, as at the end of a system shutdown.
  std::unique_lock lock(mutex_);
  for (auto& s : all)
    if (!s->exited && s->pid > 0) {
      Log("%s: still running at shutdown; ending it", win32::Utf16ToUtf8(s->name));
      ::kill(s->pid, SIGKILL);
    }
  changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    for (auto& s : all)
      if (!s->exited) return false;
    return true;
  });
  WriteStatusFileLocked();
}

void Manager::StartAutoServices() {
  for (const auto& name : RegisteredServices()) {
    auto config = ReadConfig(name);
    if (!config || config->start > SERVICE_AUTO_START || (config->type & SERVICE_WIN32) == 0)
      continue;
    std::thread([this, name] {
      DWORD rc = Start(name, {});
      if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING)
        Log("%s: automatic start failed with error %s", win32::Utf16ToUtf8(name),
            std::to_string(rc));
    }).detach();
  }
}

// --- Requests -----------------------------------------------------------------------------------

// The connections being served, by peer account. Used by the accepting thread and the
// connections' threads.
class ConnectionLimits {
 public:
  // Takes a place for a connection of the account; false when its share is used up.
  bool Admit(uid_t uid, bool privileged) {
    std::lock_guard lock(mutex_);
    if (privileged) {
      if (privileged_ >= kMaxPrivileged) return false;
      ++privileged_;
      return true;
    }
    int& mine = perAccount_[uid];
    if (mine >= kMaxPerAccount || ordinary_ >= kMaxOrdinary) {
      if (mine == 0) perAccount_.erase(uid);
      return false;
    }
    ++mine;
    ++ordinary_;
    return true;
  }

  void Release(uid_t uid, bool privileged) {
    std::lock_guard lock(mutex_);
    if (privileged) {
      --privileged_;
      return;
    }
    --ordinary_;
    if (--perAccount_[uid] <= 0) perAccount_.erase(uid);
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::map<uid_t, int> perAccount_;
  int ordinary_ = 0;
  int privileged_ = 0;
};

ConnectionLimits& Limits() {
  static auto* limits = new ConnectionLimits;  // threads may outlive the main loop by a moment
  return *limits;
}

Fields Handle(Manager& m, const Fields& request, uid_t peerUid, bool* shutdownRequested) {
  const std::string& kind = request[0];
  bool admin = win32::identity::IsAdministratorUid(peerUid);
  auto name = [&](size_t i) { return win32::Utf8ToUtf16(request[i]); };
  if (kind == "ping" && request.size() == 1) return {"0"};
  if (kind == "query" && request.size() == 2) {
    SERVICE_STATUS_PROCESS status{};
    DWORD rc = m.Query(name(1), &status);
    Fields out{Num(rc)};
    if (rc == ERROR_SUCCESS) PutStatus(out, status);
    return out;
  }
  if (kind == "list" && request.size() == 1) return m.List();
  if (kind == "start" && request.size() >= 2) {
    if (!admin) return {Num(ERROR_ACCESS_DENIED)};
    return {Num(m.Start(name(1), Fields(request.begin() + 2, request.end())))};
  }
  if (kind == "control" && request.size() == 6) {
    auto control = ParseDword(request[2]);
    auto eventType = ParseDword(request[3]);
    if (!control || !eventType || (request[4] != "0" && request[4] != "1"))
      return {Num(ERROR_INVALID_PARAMETER)};
    // Querying a service's state is open to everyone; every other control is an administrator's.
    if (!admin && *control != SERVICE_CONTROL_INTERROGATE) return {Num(ERROR_ACCESS_DENIED)};
    std::string data = request[5];
    if (*control == SERVICE_CONTROL_SESSIONCHANGE && data.empty()) {
      WTSSESSION_NOTIFICATION n{sizeof n, 0};
      data.assign(reinterpret_cast<const char*>(&n), sizeof n);
    }
    SERVICE_STATUS_PROCESS after{};
    DWORD rc = m.Control(name(1), *control, *eventType, data, request[4] == "1", &after);
    Fields out{Num(rc)};
    PutStatus(out, after);
    return out;
  }
  if (kind == "session" && request.size() == 3) {
    if (peerUid != 0) return {Num(ERROR_ACCESS_DENIED)};
    auto eventType = ParseDword(request[1]);
    auto session = ParseDword(request[2]);
    if (!eventType || !session || *eventType < WTS_CONSOLE_CONNECT)
      return {Num(ERROR_INVALID_PARAMETER)};
    WTSSESSION_NOTIFICATION n{sizeof n, *session};
    return {Num(m.Broadcast(SERVICE_CONTROL_SESSIONCHANGE, SERVICE_ACCEPT_SESSIONCHANGE, *eventType,
                            std::string(reinterpret_cast<const char*>(&n), sizeof n)))};
  }
  if (kind == "power" && request.size() == 3) {
    if (!admin) return {Num(ERROR_ACCESS_DENIED)};
    auto eventType = ParseDword(request[1]);
    if (!eventType) return {Num(ERROR_INVALID_PARAMETER)};
    return {Num(m.Broadcast(SERVICE_CONTROL_POWEREVENT, SERVICE_ACCEPT_POWEREVENT, *eventType,
                            request[2]))};
  }
  if (kind == "reboot" && request.size() == 3) {
    // A restart of the computer: the right is the account's, checked here; a caller names only
    // its own session (root any).
    auto session = ParseDword(request[1]);
    auto reason = ParseDword(request[2]);
    if (!session || !reason) return {Num(ERROR_INVALID_PARAMETER)};
    if (!win32::privilege::AccountHolds(peerUid, SE_SHUTDOWN_NAME))
      return {Num(ERROR_PRIVILEGE_NOT_HELD)};
    if (peerUid != 0) {
      auto found = win32::wts::FindSession(*session);
      if (!found || !found->uid || *found->uid != peerUid) return {Num(ERROR_ACCESS_DENIED)};
    }
    m.Shutdown();
    *shutdownRequested = true;
    if (!win32::privilege::RecordRestart(peerUid, *session, *reason))
      return {Num(ERROR_WRITE_FAULT)};
    return {"0"};
  }
  if (kind == "shutdown" && request.size() == 1) {
    if (!admin) return {Num(ERROR_ACCESS_DENIED)};
    m.Shutdown();
    *shutdownRequested = true;
    return {"0"};
  }
  return {Num(ERROR_INVALID_PARAMETER)};
}

void ServeClient(Manager& m, int fd, ucred cred, bool privileged, int wakeFd) {
  auto request = detail::ReadFrame(fd, kFirstRequestMs);
  bool placeHeld = true;
  if (request && !request->empty()) {
    bool shutdownRequested = false;
    Fields reply = Handle(m, *request, cred.uid, &shutdownRequested);
    // The place goes back before the answer does: a client that sends its requests one after
    // another is never refused for those already answered, whose threads may not have run on
    // yet on a busy machine. What is left is one write of a frame, bounded in time.
    Limits().Release(cred.uid, privileged);
    placeHeld = false;
    const timeval limit{kFirstRequestMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    detail::WriteFrame(fd, reply);
    if (shutdownRequested) {
      char b = 1;
      (void)!::write(wakeFd, &b, 1);
    }
  }
  ::close(fd);
  if (placeHeld) Limits().Release(cred.uid, privileged);
}

int Listen() {
  std::string path = SocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int RunManager(const ManagerOptions& options) {
  std::filesystem::path lockPath = win32::machine::StateFolder("machine") / "scm.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    Log("another service manager runs on this machine");
    return 1;
  }
  // Signals arrive through a descriptor of the main loop; threads made from here on block them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  int wake[2];
  if (signalFd < 0 || ::pipe2(wake, O_CLOEXEC) != 0) return 1;
  int listenFd = Listen();
  if (listenFd < 0) {
    Log("cannot listen on %s", SocketPath().string());
    return 1;
  }
  // Threads may outlive the loop by a moment, so the manager is never freed.
  static Manager* manager = new Manager;
  Log("listening on %s", SocketPath().string());
  if (options.startAutoServices) manager->StartAutoServices();

  bool shutdownDone = false;
  for (;;) {
    pollfd fds[3] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      break;
    }
    if (fds[2].revents & POLLIN) {
      shutdownDone = true;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(client);
        continue;
      }
      bool privileged = cred.uid == ::geteuid() || win32::identity::IsAdministratorUid(cred.uid);
      if (!Limits().Admit(cred.uid, privileged)) {
        ::close(client);
        continue;
      }
      try {
        std::thread(ServeClient, std::ref(*manager), client, cred, privileged, wake[1]).detach();
      } catch (const std::system_error&) {
        ::close(client);
        Limits().Release(cred.uid, privileged);
      }
    }
  }
  if (!shutdownDone) manager->Shutdown();
  ::close(listenFd);
  ::unlink(SocketPath().c_str());
  Log("service manager ended");
  return 0;
}

}  // namespace win32::scm
