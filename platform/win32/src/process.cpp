// Processes: starting Linux programs the Windows way, process handles, exit codes, snapshots.
#include "win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "file_share.h"
#include "handles.h"
#include "process_internal.h"
#include "waitable.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/process_for_testing.h"
#include "win32/text.h"
#include "win32/utf.h"
#include "win32/wts.h"

extern char** environ;

namespace win32::process {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxCommandLineChars = 32767;
constexpr size_t kMaxEnvironmentChars = 1 << 20;
constexpr DWORD kStatusAccessViolation = 0xC0000005;
constexpr DWORD kStatusIllegalInstruction = 0xC000001D;
constexpr DWORD kStatusIntegerDivideByZero = 0xC0000094;
constexpr DWORD kStatusControlCExit = 0xC000013A;

// Signal deaths become the codes Windows programs show for the same kind of fault: a bad memory
// access gives 0xC0000005, and 3 is what abort() ends with there. A signal without a case of its
// own gives 1.
DWORD ExitCodeFromSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return kStatusAccessViolation;
    case SIGILL:
      return kStatusIllegalInstruction;
    case SIGFPE:
      return kStatusIntegerDivideByZero;
    case SIGABRT:
      return 3;
    case SIGINT:
      return kStatusControlCExit;
    default:
      return 1;
  }
}

// Returns -1 with errno on failure. A pidfd stays tied to one process, so unlike a bare number it
// cannot come to mean a later process that was given the same id.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps children whose handles were all closed before they ended, so that none is left a zombie.
class Reaper {
 public:
  static Reaper& Get() {
    static auto* reaper = new Reaper;  // never destroyed: its thread runs until the process ends
    return *reaper;
  }
  // Takes over both the duty to wait for the child and the ownership of pidfd, which Run closes
  // after reaping.
  void Adopt(pid_t pid, int pidfd) {
    if (pidfd < 0) {
      // Without a descriptor to watch, a thread of its own waits for the child.
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return;
    }
    std::lock_guard lock(mutex_);
    // A negative wake_ marks a reaper that has not started; the thread is created with the first
    // orphan, so programs that leave none pay nothing.
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::thread([this] { Run(); }).detach();
    }
    // Listed before the wake-up is written, so when Run leaves its poll and builds the list again
    // the new child is in it.
    orphans_.emplace_back(pid, pidfd);
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        // The descriptors are copied under the lock and polled without it; holding it through the
        // endless poll would block Adopt, and with it the destructor of a ProcessState.
        std::lock_guard lock(mutex_);
        fds.push_back({wake_, POLLIN, 0});
        for (const auto& [pid, fd] : orphans_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      uint64_t count;
      (void)::read(wake_, &count, sizeof count);
      std::lock_guard lock(mutex_);
      // Index 0 is the wake descriptor. The others are matched by descriptor and not by position,
      // because Adopt may have added orphans during the poll and earlier rounds of this loop erase
      // some.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
          if (it->second == fds[i].fd) {
            ::waitpid(it->first, nullptr, WNOHANG);
            ::close(it->second);
            orphans_.erase(it);
            break;
          }
      }
    }
  }

  std::mutex mutex_;  // guards orphans_ and wake_
  std::vector<std::pair<pid_t, int>> orphans_;
  int wake_ = -1;
};

// What this process knows of one process: shared by every handle to it.
class ProcessState {
 public:
  // `exitFd`: the read end of the child's exit code channel, or -1.
  ProcessState(pid_t pid, int pidfd, bool child, uid_t uid, int exitFd = -1)
      : pid_(pid), pidfd_(pidfd), child_(child), uid_(uid), exitFd_(exitFd) {}
  // A child not yet reaped goes to the Reaper together with its pidfd, which must then not be
  // closed here. For other processes, and for children already reaped, the pidfd is simply closed.
  ~ProcessState() {
    if (exitFd_ >= 0) ::close(exitFd_);
    if (child_ && !reaped_)
      Reaper::Get().Adopt(pid_, pidfd_);
    else if (pidfd_ >= 0)
      ::close(pidfd_);
  }
  // Copies would close the same descriptors twice and hand the same child to the Reaper twice.
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  int pidfd() const { return pidfd_; }

  // Whether the process has ended; a child is reaped then and its exit code kept.
  bool Ended() {
    std::lock_guard lock(mutex_);
    return EndedLocked();
  }

  // The exit code once ended; nothing while it runs or when the code cannot be known.
  bool ExitCode(DWORD* code, bool* known) {
    // Returns false while the process runs. True with *known false means it ended but its code is
    // out of reach, as for a process that is not our child or a child reaped elsewhere.
    std::lock_guard lock(mutex_);
    if (!EndedLocked()) return false;
    *known = codeKnown_;
    *code = exitCode_;
    return true;
  }

  // Sends SIGKILL and only notes the code; the exit code is settled when EndedLocked later sees
  // the death, so success here does not mean the process is gone yet. A process that had already
  // ended gives ERROR_ACCESS_DENIED.
  DWORD Terminate(UINT code) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the signal: a child that is not reaped keeps its process id,
    // so the kill fallback cannot hit a stranger that received the number afterwards.
    if (EndedLocked()) return ERROR_ACCESS_DENIED;
    int rc = pidfd_ >= 0
                 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0))
                 : ::kill(pid_, SIGKILL);
    if (rc != 0) return errno == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    terminated_ = true;
    terminateCode_ = code;
    return ERROR_SUCCESS;
  }

 private:
  // Needs mutex_ held. Once the end is seen it is remembered, which for a child matters because
  // waitid succeeds once only: that call reaps it and frees the id for reuse.
  bool EndedLocked() {
    if (ended_) return true;
    if (child_) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
      // With WNOHANG waitid also returns 0 when the child is still running; si_pid stays 0 then,
      // so it has to be compared.
      if (rc == 0 && info.si_pid == pid_) {
        ended_ = reaped_ = codeKnown_ = true;
        // A normal exit keeps its own status. A SIGKILL death takes the code given to Terminate if
        // we sent one, and other signals are mapped, so a kill from outside reads as 1.
        if (info.si_code == CLD_EXITED)
          exitCode_ = WholeExitCode(info.si_status);
        else if (terminated_ && info.si_status == SIGKILL)
          exitCode_ = terminateCode_;
        else
          exitCode_ = ExitCodeFromSignal(info.si_status);
        return true;
      }
      // codeKnown_ stays false here, so ExitCode reports an end without a code instead of
      // inventing 0.
      if (rc != 0 && errno == ECHILD) {  // reaped elsewhere
        ended_ = reaped_ = true;
        return true;
      }
      return false;
    }
    // A pidfd turns readable when its process ends, and the zero timeout makes this a plain test.
    // Without one, signal 0 probes the id, and only ESRCH counts as ended: EPERM means the process
    // exists but belongs to someone else.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ended_ = true;
    } else if (::kill(pid_, 0) != 0 && errno == ESRCH) {
      ended_ = true;
    }
    return ended_;
  }

  // The code the program wrote before it ended when the kernel's 8 bits agree with it, else
  // those bits.
  DWORD WholeExitCode(int status) {
    // The kernel passes on 8 bits only. After an exit with 259 status is 3; the pipe holds 259,
    // whose low byte is also 3, so 259 is returned. Had the program then ended with 0 instead, the
    // bytes would differ and 0 would stand.
    DWORD code = static_cast<DWORD>(status);
    if (exitFd_ < 0) return code;
    uint32_t whole = 0;
    ssize_t n;
    do {
      n = ::read(exitFd_, &whole, sizeof whole);
    } while (n < 0 && errno == EINTR);
    ::close(exitFd_);
    // The pipe is read once and given up, so the destructor must not close it again.
    exitFd_ = -1;
    if (n == static_cast<ssize_t>(sizeof whole) && (whole & 0xFF) == (code & 0xFF)) code = whole;
    return code;
  }

  std::mutex mutex_;  // guards the fields below
  pid_t pid_;
  int pidfd_;
  bool child_;
  uid_t uid_;
  int exitFd_;
  bool ended_ = false;
  bool reaped_ = false;
  bool codeKnown_ = false;
  DWORD exitCode_ = 0;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
};

// A process handle (or the handle of its primary thread): the rights it was opened with.
class ProcessHandle : public detail::WaitableObject {
 public:
  ProcessHandle(std::shared_ptr<ProcessState> state, DWORD access, bool thread)
      : state_(std::move(state)), access_(access), thread_(thread) {}
  // Taking changes nothing: an ended process stays signalled, so later waits and other waiters
  // succeed too.
  Take TryTake() override { return state_->Ended() ? Take::kYes : Take::kNo; }
  bool Peek() override { return state_->Ended(); }
  int WakeDescriptor() const override { return state_->pidfd(); }
  std::chrono::microseconds LongestPollInterval() const override {
    // The pidfd becomes readable at the end of the process and can wake a waiter; without one
    // there is nothing to watch, so the state has to be looked at again at least every 10 ms.
    return state_->pidfd() >= 0 ? std::chrono::microseconds(0) : std::chrono::milliseconds(10);
  }
  const std::shared_ptr<ProcessState>& state() const { return state_; }
  DWORD access() const { return access_; }
  bool thread() const { return thread_; }

 private:
  std::shared_ptr<ProcessState> state_;
  DWORD access_;
  bool thread_;
};

struct Children {
  std::mutex mutex;  // guards byPid
  // Weak, so the table does not keep a state alive after its last handle closes; otherwise the
  // destructor would not run and the child would not reach the Reaper.
  std::map<pid_t, std::weak_ptr<ProcessState>> byPid;
};

Children& ChildTable() {
  static auto* table = new Children;  // never destroyed: handles may close during exit
  return *table;
}

// Also sweeps out entries whose handles are all closed. OpenProcess asks here first, so a new
// handle to our child shares the state that can reap it and knows its exit code.
std::shared_ptr<ProcessState> KnownChild(pid_t pid) {
  auto& table = ChildTable();
  std::lock_guard lock(table.mutex);
  for (auto it = table.byPid.begin(); it != table.byPid.end();) {
    if (it->second.expired())
      it = table.byPid.erase(it);
    else
      ++it;
  }
  auto it = table.byPid.find(pid);
  return it == table.byPid.end() ? nullptr : it->second.lock();
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c; }

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (Lower(text[text.size() - suffix.size() + i]) != Lower(suffix[i])) return false;
  return true;
}

// The owner of the /proc folder stands for the owner of the process; a missing folder means there
// is no such process.
std::optional<uid_t> ProcessOwner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Who the new process runs as.
struct Identity {
  // While false, RunChild leaves the user and groups alone and the ids here are not used.
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  DWORD session = 0;
};

// Runs in the parent, because user database lookups may allocate and lock and so have no place
// between fork and exec. A uid without an account gets the gid of the same number and no further
// groups.
bool FillIdentity(uid_t uid, Identity* out) {
  out->uid = uid;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    out->gid = static_cast<gid_t>(uid);
    return true;
  }
  out->gid = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 64 slots are too few, getgrouplist fails and leaves the needed number in count, so a user
  // in 100 groups succeeds on the second call. If that fails as well, the process gets no
  // supplementary groups.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(std::min(count, 65536)));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  out->groups = std::move(groups);
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The environment of the new process as POSIX entries.
bool BuildEnvironment(LPVOID block, bool unicode, std::vector<std::string>* out) {
  // Without a block the child gets a copy of this process's own environment.
  if (block == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out->emplace_back(*e);
    return true;
  }
  if (unicode) {
    // Both block forms are strings that each end in a zero, with an empty string closing the
    // block: A=1, zero, B=2, zero, zero gives two entries. A block that opens with a zero gives
    // none.
    const auto* p = static_cast<const char16_t*>(block);
    size_t used = 0;
    while (*p != 0) {
      size_t length = 0;
      while (p[length] != 0) {
        // Bounds the walk over a block that lacks its final zero; the caller turns false into
        // ERROR_INVALID_PARAMETER.
        if (++used > kMaxEnvironmentChars) return false;
        ++length;
      }
      out->push_back(Utf16ToUtf8(std::u16string_view(p, length)));
      p += length + 1;
      ++used;
    }
    return true;
  }
  const auto* p = static_cast<const char*>(block);
  size_t used = 0;
  while (*p != 0) {
    size_t length = std::strlen(p);
    used += length + 1;
    if (used > kMaxEnvironmentChars) return false;
    // The first call only measures the text, the second converts it; from there the entry goes
    // through UTF-16 to UTF-8 like those of a wide block.
    int wide = MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(length), nullptr, 0);
    std::u16string text(static_cast<size_t>(std::max(wide, 0)), u'\0');
    if (wide > 0) MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(length), text.data(), wide);
    out->push_back(Utf16ToUtf8(text));
    p += length + 1;
  }
  return true;
}

// Removes all earlier entries of the name before adding one, since a lookup such as getenv would
// stop at the first. The comparison is case-sensitive, as in POSIX.
void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
            env.end());
  env.push_back(prefix + value);
}

bool HasVariable(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// Looks in the folder of the running program, then the current directory, then System32 and
// Windows; the first hit wins, so the order decides which of two equal names starts.
std::optional<fs::path> SearchProgram(const std::u16string& name) {
  std::vector<std::u16string> folders;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(ToWindowsPath(exe.parent_path()));
  folders.push_back(CurrentDirectory());
  folders.push_back(u"C:\\Windows\\System32");
  folders.push_back(u"C:\\Windows");
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (const auto& folder : folders) {
    std::u16string candidate = folder;
    if (candidate.empty() || candidate.back() != u'\\') candidate += u'\\';
    if (auto found = ProgramFile(candidate + name)) return found;
    // A candidate that exists but is not a regular file is remembered, so the caller learns of it
    // instead of a plain not found. The search still goes on.
    if (GetLastError() == ERROR_ACCESS_DENIED) error = ERROR_ACCESS_DENIED;
  }
  SetLastError(error);
  return std::nullopt;
}

// The child's side between fork and exec: only async-signal-safe calls.
struct ChildPlan {
  // The pointers lead into strings and vectors that Create built before the fork, so those must
  // stay unchanged until the fork has happened.
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;  // null: stay
  const Identity* identity;
  int stdFds[3];  // -1: keep the parent's
  bool nullStd;
  bool newSession;
  bool newGroup;
  int nice;
  int reportFd;
  int exitFd;         // the write end of the exit code channel, kept open across exec
  char* exitPidText;  // the variable's digits for the child's process id
  size_t exitPidDigits;
  long execDelayMs;  // tests: the wait before the exec
};

// Atomic because a test may set it while another thread starts processes; Create reads it once per
// child.
std::atomic<long> gChildExecDelayMs{0};

// Failures travel to the parent as a stage number and errno through reportFd. A successful exec
// closes that descriptor without a word, which is how the parent tells the two apart. _exit is
// used so that the parent's exit handlers and buffered output do not run a second time.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Stage 1 is the standard streams, 2 the directory, 3 the identity and 4 the exec; ErrorForStage
  // depends on these numbers.
  auto fail = [&](int stage) {
    int report[2] = {stage, errno};
    (void)::write(plan.reportFd, report, sizeof report);
    ::_exit(127);
  };
  // The blocked-signal mask and ignored signals survive an exec, so without these resets the
  // program would inherit whatever this process had arranged.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    ::sigaction(sig, &dfl, nullptr);
  // setsid makes a new process group as well, so the two are alternatives.
  if (plan.newSession)
    ::setsid();
  else if (plan.newGroup)
    ::setpgid(0, 0);
  if (plan.nullStd) {
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0) fail(1);
    for (int i = 0; i < 3; ++i) ::dup2(devNull, i);
    // If the parent had a standard descriptor closed, /dev/null may itself have landed on 0, 1 or
    // 2 and must then stay open.
    if (devNull > 2) ::close(devNull);
  } else {
    // The sources are first copied to 3 or above. With stdout taken from 2 and stderr from 1,
    // direct dup2 calls would overwrite 1 before it was read. The copies close at the exec, while
    // those made by dup2 stay open.
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i)
      if (plan.stdFds[i] >= 0 && (moved[i] = ::fcntl(plan.stdFds[i], F_DUPFD_CLOEXEC, 3)) < 0)
        fail(1);
    for (int i = 0; i < 3; ++i)
      if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail(1);
  }
  // Process id 4321 turns the ten zeros into 0000004321, inside the environment string that execve
  // is about to pass on. The write end then loses its close-on-exec mark, so it reaches the
  // program.
  if (plan.exitFd >= 0) {
    // The process id, written right to left over the zeros: no allocation after fork.
    unsigned long pid = static_cast<unsigned long>(::getpid());
    for (size_t i = plan.exitPidDigits; i > 0 && pid != 0; --i, pid /= 10)
      plan.exitPidText[i - 1] = static_cast<char>('0' + pid % 10);
    ::fcntl(plan.exitFd, F_SETFD, 0);
  }
  // Done before the change of user, because a negative nice value usually needs rights the new
  // user lacks. A refusal is ignored and the child keeps its priority.
  if (plan.nice != 0) ::setpriority(PRIO_PROCESS, 0, plan.nice);
  // The directory is entered with the caller's rights, before the identity changes.
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) fail(2);
  if (plan.identity->change) {
    // The order matters: once setuid has given up root, the groups and the gid can no longer be
    // changed.
    if (::setgroups(plan.identity->groups.size(), plan.identity->groups.data()) != 0) fail(3);
    if (::setgid(plan.identity->gid) != 0) fail(3);
    if (::setuid(plan.identity->uid) != 0) fail(3);
  }
  if (plan.execDelayMs > 0) {
    // 1500 ms splits into 1 second and 500000000 ns; a signal leaves the remaining time in delay
    // and the loop goes on with that.
    timespec delay{plan.execDelayMs / 1000, (plan.execDelayMs % 1000) * 1000000};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  fail(4);
  ::_exit(127);
}

// Turns the child's report into the error CreateProcessW callers expect. Only an exec failure is
// told apart by errno in detail; the directory and identity stages each have one fixed answer.
DWORD ErrorForStage(int stage, int err) {
  switch (stage) {
    case 2:
      return ERROR_DIRECTORY;
    case 3:
      return ERROR_PRIVILEGE_NOT_HELD;
    case 4:
      if (err == ENOENT || err == ENOTDIR) return ERROR_FILE_NOT_FOUND;
      if (err == EACCES || err == EPERM || err == EISDIR) return ERROR_ACCESS_DENIED;
      if (err == ENOEXEC || err == ELIBBAD) return ERROR_BAD_EXE_FORMAT;
      return Win32ErrorFromErrno(err);
    default:
      return Win32ErrorFromErrno(err);
  }
}

constexpr DWORD kPriorityFlags = NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                 REALTIME_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS |
                                 ABOVE_NORMAL_PRIORITY_CLASS;
// Create refuses a flag outside this set rather than ignoring it, so a caller asking for a
// suspended start gets an error and not a running program.
constexpr DWORD kAcceptedFlags = DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP |
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB |
                                 CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW | kPriorityFlags;

// Above-normal, high and realtime all become -5, so the difference between them is lost.
int NiceFor(DWORD flags) {
  if (flags & IDLE_PRIORITY_CLASS) return 19;
  if (flags & BELOW_NORMAL_PRIORITY_CLASS) return 10;
  if (flags & (ABOVE_NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS | REALTIME_PRIORITY_CLASS))
    return -5;
  return 0;
}

// Checks the arguments, resolves program and directory, prepares all the child needs in memory,
// then forks and waits until the exec has succeeded or failed. Success therefore means the program
// image was really started. It sets the last error in both cases.
BOOL Create(const Identity& identity, LPCWSTR applicationName, LPWSTR commandLine,
            BOOL inheritHandles, DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
            LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) {
  if (startupInfo == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~kAcceptedFlags) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & DETACHED_PROCESS) && (flags & CREATE_NEW_CONSOLE))
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD priorities = flags & kPriorityFlags;
  // A lone flag is a power of two, so clearing its lowest bit leaves 0. Normal with idle is 0x60,
  // and 0x60 & 0x5F is 0x40, so the pair is refused.
  if (priorities != 0 && (priorities & (priorities - 1)) != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (applicationName == nullptr && commandLine == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (commandLine != nullptr && U16Length(commandLine) > kMaxCommandLineChars)
    return Fail(ERROR_FILENAME_EXCED_RANGE);

  std::u16string command = commandLine != nullptr
                               ? std::u16string(commandLine)
                               : QuoteArgument(std::u16string_view(applicationName));
  std::vector<std::u16string> arguments = SplitCommandLine(command);
  std::optional<fs::path> program;
  // An explicit application name is used as given and not searched for; the command line then only
  // supplies the arguments, including the first.
  if (applicationName != nullptr) {
    program = ProgramFile(applicationName);
    if (arguments.empty()) arguments.emplace_back(applicationName);
  } else {
    if (arguments.empty() || arguments[0].empty()) return Fail(ERROR_FILE_NOT_FOUND);
    const std::u16string& first = arguments[0];
    // A colon counts as a path too, so C:tool is resolved against the drive instead of being
    // searched for.
    bool hasPath = first.find_first_of(u"\\/:") != std::u16string::npos;
    program = hasPath ? ProgramFile(first) : SearchProgram(first);
  }
  if (!program) return FALSE;

  std::u16string windowsDirectory = CurrentDirectory();
  if (currentDirectory != nullptr) {
    auto full = FullWindowsPath(currentDirectory);
    if (!full) return Fail(ERROR_DIRECTORY);
    windowsDirectory = *full;
    if (windowsDirectory.size() > 3 && windowsDirectory.back() == u'\\')
      windowsDirectory.pop_back();
  }
  std::optional<fs::path> posixDirectory;
  {
    // If the inherited current directory cannot be resolved this is not an error: the child stays
    // in the parent's working folder, and the caller's last error is left as it was.
    PreserveLastError keep;
    posixDirectory = ToPosixPath(windowsDirectory);
  }
  struct stat st {};
  bool directoryExists =
      posixDirectory && ::stat(posixDirectory->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (currentDirectory != nullptr && !directoryExists) return Fail(ERROR_DIRECTORY);
  std::string posixDirectoryText = directoryExists ? posixDirectory->string() : std::string();

  std::vector<std::string> env;
  if (!BuildEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0, &env))
    return Fail(ERROR_INVALID_PARAMETER);
  // Drops entries a POSIX environment has no use for, such as the =C:=C:\work variables by which
  // Windows remembers a directory per drive.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) {
                             return e.empty() || e[0] == '=' || e.find('=') == std::string::npos;
                           }),
            env.end());
  // A root chosen in the caller's block is respected, while the session and the directory are
  // overwritten to match what was decided here. The child's CurrentDirectoryPath starts from the
  // latter.
  if (!HasVariable(env, "TOLM_ROOT")) SetVariable(env, "TOLM_ROOT", machine::Root().string());
  SetVariable(env, "TOLM_SESSION_ID", std::to_string(identity.session));
  SetVariable(env, "TOLM_CURRENT_DIRECTORY", Utf16ToUtf8(windowsDirectory));

  ChildPlan plan{};
  plan.identity = &identity;
  plan.nullStd = (flags & (DETACHED_PROCESS | CREATE_NO_WINDOW)) != 0;
  for (int& fd : plan.stdFds) fd = -1;
  // Handles passed explicitly win over the null streams of a detached or windowless start. A null
  // or invalid handle leaves -1, which keeps the parent's stream in that position.
  if (inheritHandles && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
    plan.nullStd = false;
    HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int i = 0; i < 3; ++i) {
      if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
      plan.stdFds[i] = FileDescriptorForHandle(handles[i]);
      if (plan.stdFds[i] < 0) return Fail(ERROR_INVALID_HANDLE);
    }
  }
  plan.newSession = (flags & (DETACHED_PROCESS | CREATE_NEW_CONSOLE)) != 0;
  plan.newGroup = (flags & CREATE_NEW_PROCESS_GROUP) != 0;
  plan.nice = NiceFor(flags);

  // The child's whole exit code comes back through a pipe of its own (exit_code.cpp).
  int exitPipe[2] = {-1, -1};
  // Close-on-exec on both ends keeps them out of programs started by other threads; the child
  // clears the mark on its own write end only.
  if (::pipe2(exitPipe, O_CLOEXEC) != 0) return Fail(Win32ErrorFromErrno(errno));
  constexpr size_t kPidDigits = 10;
  // This process may itself have been started by Create, and its variable names a pipe of its own
  // parent.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) {
                             return e.rfind(std::string(detail::kExitCodeVariable) + "=", 0) == 0;
                           }),
            env.end());
  // The value is the descriptor, a dot and ten zeros, such as 7.0000000000. The child fills in its
  // id after the fork, where building a string is not allowed. The entry must remain the last in
  // env, since exitPidText is computed from the back.
  env.push_back(std::string(detail::kExitCodeVariable) + "=" + std::to_string(exitPipe[1]) + "." +
                std::string(kPidDigits, '0'));
  plan.exitFd = exitPipe[1];
  plan.exitPidDigits = kPidDigits;

  std::string programText = program->string();
  std::vector<std::string> argvText;
  for (const auto& a : arguments) argvText.push_back(Utf16ToUtf8(a));
  // These arrays point into argvText and env, so neither may be changed from here on.
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.exitPidText = env.back().data() + env.back().size() - kPidDigits;
  plan.program = programText.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.directory = posixDirectoryText.empty() ? nullptr : posixDirectoryText.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(exitPipe[0]);
    ::close(exitPipe[1]);
    return Fail(Win32ErrorFromErrno(error));
  }
  plan.reportFd = report[1];
  plan.execDelayMs = gChildExecDelayMs.load();
  // No handle gives up its share record while the child holds copies of the descriptors: from
  // the fork until the report channel closes, which the exec (or the child's failure) does.
  std::unique_lock<std::shared_mutex> forks(detail::ShareForkLock());
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  // Saved first, since the closes may change errno. The parent must drop its write ends, or the
  // read below would not see the channel close.
  int forkErrno = errno;
  ::close(report[1]);
  ::close(exitPipe[1]);
  if (pid < 0) {
    forks.unlock();
    ::close(report[0]);
    ::close(exitPipe[0]);
    return Fail(Win32ErrorFromErrno(forkErrno));
  }
  ::fcntl(exitPipe[0], F_SETFL, O_NONBLOCK);
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    // Blocks until the child execs, which reads as 0 bytes, or reports a failure of two ints.
    n = ::read(report[0], failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  forks.unlock();
  ::close(report[0]);
  // The child is already on its way out through _exit(127) and is reaped here, because no
  // ProcessState will exist to do it.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    ::close(exitPipe[0]);
    return Fail(ErrorForStage(failure[0], failure[1]));
  }

  auto state = std::make_shared<ProcessState>(
      pid, OpenPidfd(pid), true, identity.change ? identity.uid : ::getuid(), exitPipe[0]);
  {
    auto& table = ChildTable();
    std::lock_guard lock(table.mutex);
    // Assignment replaces a leftover entry when the kernel gives out the same id again.
    table.byPid[pid] = state;
  }
  // Both handles share one state, so the child passes to the Reaper only after the last of them
  // closes.
  info->hProcess =
      detail::InsertHandle(std::make_shared<ProcessHandle>(state, PROCESS_ALL_ACCESS, false));
  info->hThread =
      detail::InsertHandle(std::make_shared<ProcessHandle>(state, PROCESS_ALL_ACCESS, true));
  info->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the first thread of a process has the process id as its thread id.
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// One snapshot of the machine's processes.
class Snapshot : public detail::KernelObject {
 public:
  std::vector<PROCESSENTRY32W> entries;
  // The position belongs to the snapshot, so users of the same handle advance it together.
  size_t next = 0;
};

// Tries the exe link, then the first word of the command line, then the short name in comm. The
// link cannot be read for kernel threads and for many processes of other users, and kernel threads
// have an empty command line too.
std::u16string ImageName(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::u16string name;
  std::error_code ec;
  fs::path exe = fs::read_symlink(base + "/exe", ec);
  if (!ec) {
    std::string file = exe.filename().string();
    // The kernel adds this suffix to the link when the file has been removed or replaced since the
    // start, as after an upgrade.
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() &&
        file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
      file.resize(file.size() - deleted.size());
    name = Utf8ToUtf16(file);
  } else {
    std::ifstream in(base + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    if (!first.empty()) {
      std::u16string wide = Utf8ToUtf16(first);
      size_t slash = wide.find_last_of(u"\\/");
      name = slash == std::u16string::npos ? wide : wide.substr(slash + 1);
    } else {
      std::ifstream comm(base + "/comm");
      std::string text;
      std::getline(comm, text);
      name = Utf8ToUtf16(text);
    }
  }
  // bash becomes bash.exe, while a name that already has a dot, such as python3.11, is left alone.
  if (!name.empty() && name.find(u'.') == std::u16string::npos) name += u".exe";
  return name;
}

bool ReadStat(pid_t pid, DWORD* parent, DWORD* threads, LONG* priority) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The name stands in parentheses and may itself contain spaces or a closing one, so the last is
  // searched for; the fields start two characters after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string value;
  std::vector<std::string> parts;
  while (fields >> value) parts.push_back(value);
  // After the name: state(0) ppid(1) ... priority(15) nice(16) num_threads(17).
  if (parts.size() < 18) return false;
  *parent = static_cast<DWORD>(std::strtoul(parts[1].c_str(), nullptr, 10));
  *threads = static_cast<DWORD>(std::strtoul(parts[17].c_str(), nullptr, 10));
  // Nice 19 and 10 give 4, 0 gives 8 and -5 gives 10, so the values NiceFor hands out can be read
  // back as rough classes.
  long nice = std::strtol(parts[16].c_str(), nullptr, 10);
  *priority = nice > 5 ? 4 : nice < 0 ? 10 : 8;  // idle, high or normal base priority
  return true;
}

}  // namespace

// Follows the Windows rules, in which the first word is parsed differently from the rest. An empty
// line gives no arguments, but a line that starts with a space gives an empty program name first,
// which Create refuses when it has no application name.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0, n = line.size();
  // The program name: quoted or up to white space; backslashes are plain.
  std::u16string program;
  bool quoted = false;
  while (i < n) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted && (c == u' ' || c == u'\t')) break;
    program += c;
    ++i;
  }
  if (n == 0) return args;
  args.push_back(program);
  for (;;) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool inQuotes = false;
    while (i < n) {
      char16_t c = line[i];
      if (!inQuotes && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        // Before a quote, two backslashes stand for one and an odd one left over makes the quote
        // literal: three and a quote give \" in the argument. With an even count the quote stays
        // unread and the next round treats it as a delimiter.
        if (i < n && line[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // A doubled quote inside quotes is one literal quote, and the quoted part goes on.
        if (inQuotes && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so that "" on the command line arrives as an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

// Writes an argument so that SplitCommandLine gives the same text back when it follows the program
// name. Text without spaces, tabs or quotes stays bare, and the empty argument becomes "".
std::u16string QuoteArgument(std::u16string_view argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string_view::npos)
    return std::u16string(argument);
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Backslashes matter only before a quote, so they are held back until the next character is
      // known. One backslash and a quote come out as three backslashes and a quote.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

// Finds the Linux file behind a Windows program name. tool.exe also tries tool, and tool also
// tries tool.exe, but tool.sh is tried only as written. The right to execute is not examined here;
// a refusal shows up when the child calls execve.
std::optional<fs::path> ProgramFile(std::u16string_view windowsPath) {
  auto posix = ToPosixPath(windowsPath);
  if (!posix) return std::nullopt;
  std::vector<fs::path> candidates{*posix};
  std::string name = posix->filename().string();
  if (EndsWithNoCase(windowsPath, u".exe")) {
    candidates.push_back(posix->parent_path() / name.substr(0, name.size() - 4));
  } else if (name.find('.') == std::string::npos) {
    candidates.push_back(posix->parent_path() / (name + ".exe"));
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return candidate;
    // Something is there but it is a folder or another special file, which is reported as denied
    // unless the next candidate fits.
    error = ERROR_ACCESS_DENIED;
  }
  SetLastError(error);
  return std::nullopt;
}

}  // namespace win32::process

namespace proc = win32::process;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  // change stays false, so the child keeps this process's user and groups.
  proc::Identity identity;
  identity.session = win32::machine::CurrentSessionId();
  return proc::Create(identity, applicationName, commandLine, inheritHandles, creationFlags,
                      environment, currentDirectory, startupInfo, processInformation);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  uid_t uid = 0;
  DWORD session = 0;
  if (!win32::wts::TokenAccount(token, &uid, &session)) return proc::Fail(ERROR_INVALID_HANDLE);
  uid_t caller = ::getuid();
  // Without root a caller can only start programs as itself and in its own session.
  if (caller != 0 && (uid != caller || session != win32::machine::CurrentSessionId()))
    return proc::Fail(ERROR_PRIVILEGE_NOT_HELD);
  proc::Identity identity;
  identity.session = session;
  // The switch is skipped only when both the real and the effective uid already match; a process
  // where they differ still needs it to end up with one identity.
  if (uid != ::geteuid() || uid != caller) {
    identity.change = true;
    proc::FillIdentity(uid, &identity);
  }
  return proc::Create(identity, applicationName, commandLine, inheritHandles, creationFlags,
                      environment, currentDirectory, startupInfo, processInformation);
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  auto pid = static_cast<pid_t>(processId);
  if (processId == 0 || pid < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<proc::ProcessState> state = proc::KnownChild(pid);
  if (!state) {
    // The owner is looked up before the pidfd is opened, because the test below reads the errno
    // that OpenPidfd left. A failure other than ESRCH is tolerated, and the state then falls back
    // to probing by process id.
    auto owner = proc::ProcessOwner(pid);
    int pidfd = proc::OpenPidfd(pid);
    if (!owner || (pidfd < 0 && errno == ESRCH)) {
      if (pidfd >= 0) ::close(pidfd);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    state = std::make_shared<proc::ProcessState>(pid, pidfd, false, *owner);
  }
  constexpr DWORD kQueryRights =
      PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | READ_CONTROL;
  uid_t caller = ::getuid();
  // The query rights are granted for all processes; a right beyond them, such as terminating,
  // needs root or the same user.
  if ((desiredAccess & ~kQueryRights) != 0 && caller != 0 && caller != state->uid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return win32::detail::InsertHandle(
      std::make_shared<proc::ProcessHandle>(state, desiredAccess, false));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) return proc::Fail(ERROR_INVALID_PARAMETER);
  if (process == GetCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto handle = win32::detail::LookupHandleAs<proc::ProcessHandle>(process);
  if (!handle || handle->thread()) return proc::Fail(ERROR_INVALID_HANDLE);
  DWORD code = 0;
  bool known = false;
  // STILL_ACTIVE is the number 259, so a program that really exits with 259 looks as if it were
  // running; waiting on the handle settles it.
  if (!handle->state()->ExitCode(&code, &known)) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  if (!known) return proc::Fail(ERROR_NOT_SUPPORTED);
  *exitCode = code;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  // Ends this process at once, without exit handlers, and with the low 8 bits of the code only.
  if (process == GetCurrentProcess()) ::_exit(static_cast<int>(exitCode & 0xFF));
  auto handle = win32::detail::LookupHandleAs<proc::ProcessHandle>(process);
  if (!handle || handle->thread()) return proc::Fail(ERROR_INVALID_HANDLE);
  if (!(handle->access() & PROCESS_TERMINATE)) return proc::Fail(ERROR_ACCESS_DENIED);
  DWORD rc = handle->state()->Terminate(exitCode);
  if (rc != ERROR_SUCCESS) return proc::Fail(rc);
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return static_cast<DWORD>(::getpid());
  auto handle = win32::detail::LookupHandleAs<proc::ProcessHandle>(process);
  if (!handle || handle->thread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(handle->state()->pid());
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (flags != TH32CS_SNAPPROCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_shared<proc::Snapshot>();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<pid_t> pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only the numeric names in /proc are processes; entries such as self leave text behind the
    // number and are passed over.
    if (*end == 0 && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = static_cast<DWORD>(pid);
    // A process may end between the listing and this read, and is then left out of the snapshot.
    if (!proc::ReadStat(pid, &e.th32ParentProcessID, &e.cntThreads, &e.pcPriClassBase)) continue;
    std::u16string name = proc::ImageName(pid);
    // Leaves room for the terminating zero, which the copy below includes.
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    std::memcpy(e.szExeFile, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    snapshot->entries.push_back(e);
  }
  return win32::detail::InsertHandle(snapshot);
}

static BOOL NextEntry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto object = win32::detail::LookupHandleAs<proc::Snapshot>(snapshot);
  if (!object) return FALSE;
  // The caller must fill in dwSize first, as the Windows functions require; it shows that both
  // sides agree on the layout.
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W))
    return proc::Fail(ERROR_BAD_LENGTH);
  if (first) object->next = 0;
  if (object->next >= object->entries.size()) return proc::Fail(ERROR_NO_MORE_FILES);
  *entry = object->entries[object->next++];
  return TRUE;
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return NextEntry(snapshot, entry, true);
}
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return NextEntry(snapshot, entry, false);
}

void win32::testing_hooks::SetChildExecDelayForTesting(DWORD ms) {
  // Takes effect for processes created after this call, as Create copies the value into each plan.
  win32::process::gChildExecDelayMs = static_cast<long>(ms);
}
