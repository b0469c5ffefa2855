#include "win32_testing.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "picked_kill.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"

extern char** environ;

namespace win32::testing {
namespace fs = std::filesystem;
namespace {

std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

constexpr const char* kChildVariable = "TOLM_TEST_CHILD";

// A new folder below the temporary folder, readable by the accounts that child processes run as.
std::string MakeTemporaryRoot(const char* prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  ::chmod(templ.c_str(), 0755);
  return templ;
}

fs::path& ProcessRoot() {
  static fs::path root;
  return root;
}

pid_t processRootOwner = 0;

// Only the process that made the folder removes it: a test's forked child that exits runs the
// same exit handlers.
void RemoveProcessRoot() {
  std::error_code ec;
  if (!ProcessRoot().empty() && ::getpid() == processRootOwner &&
      std::getenv("TOLM_KEEP_TEST_ROOT") == nullptr)
    fs::remove_all(ProcessRoot(), ec);
}

// This process's end of the leftover guard's socket: each machine root is sent on it, and its
// close at this process's end wakes the guard. -1 without a guard.
int guardSocket = -1;

// Every process a test process starts inherits its mark.
constexpr char kOwnerVariable[] = "TOLM_TEST_OWNER";

void TellGuard(const std::string& root) {
  if (guardSocket < 0) return;
  std::string line = root + "\n";
  // A guard that is gone must not end this process with SIGPIPE.
  [[maybe_unused]] ssize_t sent = ::send(guardSocket, line.data(), line.size(), MSG_NOSIGNAL);
}

// The guard's own work, in a process forked while the test process had one thread: only system
// calls and its own buffers, no allocation.
namespace guard {

constexpr size_t kMaxMarks = 64;
constexpr size_t kMarkBytes = 512;
char marks[kMaxMarks][kMarkBytes];  // "TOLM_TEST_OWNER=..." and "TOLM_ROOT=..." entries
size_t markCount = 0;
char environment[1 << 16];

// Adds the entry NAME=VALUE to the marks.
void AddMark(const char* name, const char* value, size_t length) {
  size_t nameLength = std::strlen(name);
  if (markCount == kMaxMarks || length == 0 || nameLength + length + 2 > kMarkBytes) return;
  char* mark = marks[markCount];
  std::memcpy(mark, name, nameLength);
  mark[nameLength] = '=';
  std::memcpy(mark + nameLength + 1, value, length);
  mark[nameLength + 1 + length] = 0;
  ++markCount;
}

// True when the environment block holds one of the marks as a whole entry.
bool Marked(const char* block, size_t size) {
  for (size_t at = 0; at < size;) {
    const char* entry = block + at;
    size_t length = ::strnlen(entry, size - at);
    for (size_t m = 0; m < markCount; ++m)
      if (std::strlen(marks[m]) == length && std::memcmp(marks[m], entry, length) == 0) return true;
    at += length + 1;
  }
  return false;
}

// The test process's start, in clock ticks since boot: what it started began no earlier.
unsigned long long testStart = 0;

// The parent and the start (clock ticks since boot, field 22) of the process whose
// /proc/PID/stat is at `path`; false when it cannot be read. The status file is read without
// taking the process's memory lock, which a read of its environment takes.
bool ReadStat(const char* path, int* parent, unsigned long long* start) {
  char text[1024];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return false;
  text[size] = 0;
  // The command name, in parentheses, may hold anything: the fields follow its last ')'.
  const char* at = nullptr;
  for (ssize_t i = size - 1; i >= 0; --i)
    if (text[i] == ')') {
      at = text + i + 1;
      break;
    }
  if (at == nullptr) return false;
  // " S PPID ...": the state, then the parent after the second space.
  int spaces = 0;
  for (; *at != 0 && spaces < 2; ++at)
    if (*at == ' ') ++spaces;
  int ppid = 0;
  for (; *at >= '0' && *at <= '9'; ++at) ppid = ppid * 10 + (*at - '0');
  // Fields 5 to 21 are skipped: the start time follows the 20th space after the name.
  for (; *at != 0 && spaces < 20; ++at)
    if (*at == ' ') ++spaces;
  unsigned long long ticks = 0;
  for (; *at >= '0' && *at <= '9'; ++at) ticks = ticks * 10 + static_cast<unsigned>(*at - '0');
  if (spaces < 20 || ticks == 0) return false;
  *parent = ppid;
  *start = ticks;
  return true;
}

// The start of the process whose /proc/PID/stat is at `path`, or 0 when it cannot be read.
unsigned long long StartTime(const char* path) {
  int parent = 0;
  unsigned long long start = 0;
  return ReadStat(path, &parent, &start) ? start : 0;
}

// One pass over /proc: kills every marked process; the count killed. Only processes that began
// since the test process did can be its own: the environment of the others (the rest of the
// machine, other test processes) is not read, as each read holds up that process's changes of
// its memory map, and a busy machine ends many test processes a second.
int KillMarked() {
  int killed = 0;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  alignas(8) char entries[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      pid_t pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != 0 || pid <= 1 || pid == ::getpid()) continue;
      char path[64] = "/proc/";
      std::memcpy(path + 6, entry->name, static_cast<size_t>(c - entry->name));
      if (testStart != 0) {
        std::memcpy(path + 6 + (c - entry->name), "/stat", 6);
        const unsigned long long start = StartTime(path);
        if (start != 0 && start < testStart) continue;
      }
      // The environment read is the process's own while its pidfd is open, and the signal
      // through it reaches no later process of that number.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      std::memcpy(path + 6 + (c - entry->name), "/environ", 9);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      ssize_t size = fd < 0 ? -1 : ::read(fd, environment, sizeof environment);
      if (fd >= 0) ::close(fd);
      if (size > 0 && Marked(environment, static_cast<size_t>(size)) &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        ++killed;
      ::close(pidfd);
    }
  }
  ::close(proc);
  return killed;
}

[[noreturn]] void Run(int input, const char* owner) {
  AddMark(kOwnerVariable, owner, std::strlen(owner));
  char line[kMarkBytes];
  size_t used = 0;
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(input, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (byte != '\n') {
      if (used < sizeof line) line[used++] = byte;
      continue;
    }
    AddMark("TOLM_ROOT", line, used);
    used = 0;
  }
  // A service manager or a host may start another process while the first pass runs.
  for (int pass = 0; pass < 5 && KillMarked() > 0; ++pass) {
  }
  ::_exit(0);
}

}  // namespace guard

}  // namespace

void StartLeftoverGuard() {
  char owner[64];
  std::snprintf(
      owner, sizeof owner, "%d-%lld", static_cast<int>(::getpid()),
      static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  guard::testStart = guard::StartTime("/proc/self/stat");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  pid_t first = ::fork();
  if (first < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (first == 0) {
    // Not this process's child, so that no wait of a test's reaps it: its parent ends at once.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::close(ends[1]);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(ends[0], 3);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    guard::Run(3, owner);
  }
  ::close(ends[0]);
  ::shutdown(ends[1], SHUT_RD);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  ::setenv(kOwnerVariable, owner, 1);
  guardSocket = ends[1];
}

const fs::path& UseFreshProcessRoot() {
  if (!ProcessRoot().empty()) return ProcessRoot();
  std::string root = MakeTemporaryRoot("tolm-test-process-");
  if (root.empty()) {
    std::fprintf(stderr, "test main: cannot create a machine root below %s: %s\n",
                 fs::temp_directory_path().c_str(), std::strerror(errno));
    std::abort();
  }
  ProcessRoot() = root;
  processRootOwner = ::getpid();
  TellGuard(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  win32::machine::ResetForTesting();
  std::atexit(RemoveProcessRoot);
  return ProcessRoot();
}

void UseOwnFontConfiguration() {
  if (std::getenv("FONTCONFIG_FILE") != nullptr) return;
  const fs::path folder = ProcessRoot() / "fontconfig";
  std::error_code ec;
  fs::create_directories(folder / "cache", ec);
  // The rules of the machine's configuration (aliases, hinting, anti-aliasing) still apply, as
  // they did when the reference pictures were made; only the fonts they may choose are fixed.
  // A rule that names a font the machine has besides, or a folder a user's configuration adds,
  // finds nothing it may take, and the match goes on to the DejaVu font of the family.
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
      "  <cachedir>" +
      (folder / "cache").string() +
      "</cachedir>\n"
      "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
      "  <selectfont>\n"
      "    <rejectfont><glob>*</glob></rejectfont>\n"
      "    <acceptfont><glob>/usr/share/fonts/truetype/dejavu/DejaVu*.ttf</glob></acceptfont>\n"
      "  </selectfont>\n"
      "</fontconfig>\n";
  const fs::path file = folder / "fonts.conf";
  {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "test main: cannot write %s\n", file.c_str());
      return;
    }
  }
  // Children under other accounts read it (the folders are 0755 and the file 0644 under the
  // test's umask) and do without a cache of their own: none of them may write one that this
  // process would read.
  ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
}

void MachineTest::SetUp() {
  const char* previous = std::getenv("TOLM_ROOT");
  hadPreviousRoot_ = previous != nullptr;
  previousRoot_ = previous != nullptr ? previous : "";
  std::string root = MakeTemporaryRoot("tolm-test-");
  ASSERT_FALSE(root.empty()) << "cannot create a machine root: " << std::strerror(errno);
  root_ = root;
  TellGuard(root);
  ::setenv("TOLM_ROOT", root_.c_str(), 1);
  win32::machine::ResetForTesting();
}

void MachineTest::TearDown() {
  win32::machine::ResetForTesting();
  std::error_code ec;
  if (!root_.empty() && std::getenv("TOLM_KEEP_TEST_ROOT") == nullptr) fs::remove_all(root_, ec);
  // Tests that follow, with or without this fixture, work on the process's own root again.
  if (hadPreviousRoot_)
    ::setenv("TOLM_ROOT", previousRoot_.c_str(), 1);
  else
    ::unsetenv("TOLM_ROOT");
  win32::machine::ResetForTesting();
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Children()[name] = main; }

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args,
                 const ChildOptions& options) {
  // An entry of extraEnv takes the place of the inherited variable of its name: with two entries
  // of one name the child would read the first, the inherited one.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](std::string_view entry) {
    if (nameOf(entry) == kChildVariable) return true;
    for (const auto& extra : options.extraEnv)
      if (nameOf(extra) == nameOf(entry)) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=" + name);
  for (const auto& extra : options.extraEnv) env.push_back(extra);

  std::vector<std::string> argvStrings{"/proc/self/exe"};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) ADD_FAILURE() << "cannot find own executable";
  exe[n > 0 ? n : 0] = 0;

  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.beforeExec && !options.beforeExec()) ::_exit(124);
    if (options.gid != static_cast<gid_t>(-1) && ::setgid(options.gid) != 0) ::_exit(126);
    if (options.uid != static_cast<uid_t>(-1)) {
      ::setgroups(0, nullptr);
      if (::setuid(options.uid) != 0) ::_exit(126);
    }
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return pid;
}

namespace {

// An unnamed file in the temporary folder, open for reading and writing and inherited by
// children; -1 when none can be made.
int UnnamedFile() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "tolm-program-XXXXXX").string();
  int fd = ::mkstemp(templ.data());
  if (fd >= 0) ::unlink(templ.c_str());
  return fd;
}

std::string ReadWhole(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

// args: the descriptors for standard input, output and error, the program, its arguments. The
// descriptors are inherited, so a child under another account needs no rights on the files.
TOLM_TEST_CHILD(RunProgram) {
  if (args.size() < 4) return 125;
  for (int stream = 0; stream < 3; ++stream) {
    int fd = std::atoi(args[stream].c_str());
    if (fd == stream) continue;
    if (::dup2(fd, stream) < 0) return 125;
    ::close(fd);
  }
  ::unsetenv(kChildVariable);
  std::vector<char*> argv;
  for (size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(args[3].c_str(), argv.data());
  std::fprintf(stderr, "cannot run %s: %s\n", args[3].c_str(), std::strerror(errno));
  return 127;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const ChildOptions& options, const std::string& input, int timeoutMs) {
  ProgramRun run;
  int fds[3] = {UnnamedFile(), UnnamedFile(), UnnamedFile()};
  bool made = fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0;
  if (made && !input.empty())
    made = ::pwrite(fds[0], input.data(), input.size(), 0) == static_cast<ssize_t>(input.size());
  if (!made) {
    ADD_FAILURE() << "cannot make the files for " << path << ": " << std::strerror(errno);
  } else {
    std::vector<std::string> childArgs;
    for (int fd : fds) childArgs.push_back(std::to_string(fd));
    childArgs.push_back(path);
    childArgs.insert(childArgs.end(), arguments.begin(), arguments.end());
    pid_t pid = SpawnChild("RunProgram", childArgs, options);
    if (pid > 0) run.exitCode = WaitChild(pid, timeoutMs);
    run.out = ReadWhole(fds[1]);
    run.err = ReadWhole(fds[2]);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return run;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// The folder that the sanitizers of this test process's descendants write their reports to, and
// the reports already shown as a test's failure.
struct SanitizerReports {
  fs::path folder;
  pid_t owner = 0;
  std::set<std::string> shown;
};

SanitizerReports& Reports() {
  static SanitizerReports reports;
  return reports;
}

// The reports in the folder that were not shown yet, as "file:\n<text>" each; they count as
// shown from here on. A process that is still writing its report shows what it wrote so far.
std::vector<std::string> TakeNewReports() {
  std::vector<std::string> found;
  SanitizerReports& reports = Reports();
  if (reports.folder.empty()) return found;
  std::error_code error;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(reports.folder, error)) files.push_back(entry);
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (!reports.shown.insert(file.filename().string()).second) continue;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    found.push_back(file.filename().string() + ":\n" + text.str());
  }
  return found;
}

// Fails the test that is ending with the reports that came during it. Listeners hear a test's
// end in the reverse order of their adding, so this one, added after the result printer, is heard
// first and its failure is part of the result that the printer then prints.
class SanitizerReportListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& report : TakeNewReports())
      ADD_FAILURE() << "a process that this test started reported to the sanitizer: " << report;
  }
};

void RemoveSanitizerReports() {
  SanitizerReports& reports = Reports();
  std::error_code error;
  if (!reports.folder.empty() && ::getpid() == reports.owner &&
      std::getenv("TOLM_KEEP_TEST_ROOT") == nullptr)
    fs::remove_all(reports.folder, error);
}

// Appends `option` to the sanitizer options in the environment variable `name`: later options
// win, so it holds over the same option given from outside.
void AddSanitizerOption(const char* name, const std::string& option) {
  const char* inherited = std::getenv(name);
  std::string options = inherited != nullptr && *inherited != 0 ? std::string(inherited) + ":" : "";
  ::setenv(name, (options + option).c_str(), 1);
}

}  // namespace

void CollectSanitizerReports() {
  SanitizerReports& reports = Reports();
  if (!kSanitizedBuild || !reports.folder.empty()) return;
  std::string folder = MakeTemporaryRoot("tolm-test-sanitizer-");
  if (folder.empty()) {
    std::fprintf(stderr, "test main: cannot create the sanitizer report folder: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  // Children run as other accounts too: every account may add its reports, none may remove
  // another's.
  ::chmod(folder.c_str(), 01777);
  reports.folder = folder;
  reports.owner = ::getpid();
  std::atexit(RemoveSanitizerReports);
  // Each process writes <name>.<pid>; the two runtimes of one process (g++ builds them apart)
  // each write a file of their own.
  AddSanitizerOption("ASAN_OPTIONS", "log_path=" + (reports.folder / "asan").string());
  // Undefined behaviour ends the process (the build does not recover from it), with its stack.
  AddSanitizerOption("UBSAN_OPTIONS", "log_path=" + (reports.folder / "ubsan").string() +
                                          ":print_stacktrace=1:halt_on_error=1");
  ::testing::UnitTest::GetInstance()->listeners().Append(new SanitizerReportListener);
}

bool NoLateSanitizerReports() {
  const std::vector<std::string> late = TakeNewReports();
  for (const auto& report : late)
    std::fprintf(stderr,
                 "a process that a test started reported to the sanitizer after the tests: %s\n",
                 report.c_str());
  return late.empty();
}

bool KillIfPicked(pid_t pid, const std::function<bool(pid_t)>& pick) {
  if (pid <= 0) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  // Once the pidfd is open, what `pick` reads is this process's as long as it is still there,
  // and a signal through the pidfd can reach no other.
  const bool killed =
      pick(pid) && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  return killed;
}

int KillProcessesWhere(const std::function<bool(pid_t)>& pick) {
  int killed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && KillIfPicked(pid, pick)) ++killed;
  }
  return killed;
}

namespace {

// The start of the process (clock ticks since boot), or 0 when it is gone.
unsigned long long ProcessStartTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return guard::StartTime(path.c_str());
}

// The children of every thread of `pid`, from the kernel's list of each thread's own children;
// false when the kernel keeps no such lists. A process that is gone has none.
bool ReadChildren(pid_t pid, std::vector<pid_t>& children) {
  static const bool listed = [] {
    const std::string own = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    return ::access(own.c_str(), R_OK) == 0;
  }();
  if (!listed) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream list(ReadProcFile((entry.path() / "children").string()));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return true;
}

}  // namespace

void KillLeftoverDescendants() {
  // The tree below this process is taken at once and then killed from the top, so that no child
  // is left without the parent that would reap it. Each is killed only while it is the process
  // the tree was taken of (its start time unchanged). The tree comes from the kernel's lists of
  // children, or where it keeps none from every process's parent in /proc.
  std::vector<pid_t> tree;
  std::map<pid_t, unsigned long long> starts;
  std::vector<pid_t> found;
  if (ReadChildren(::getpid(), found)) {
    for (size_t next = 0; next < found.size(); ++next) {
      const pid_t pid = found[next];
      const unsigned long long start = ProcessStartTime(pid);
      if (start == 0 || starts.count(pid) != 0) continue;
      starts[pid] = start;
      tree.push_back(pid);
      ReadChildren(pid, found);
    }
  } else {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int parent = 0;
      unsigned long long start = 0;
      if (!guard::ReadStat((entry.path() / "stat").c_str(), &parent, &start)) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      children[parent].push_back(pid);
      starts[pid] = start;
    }
    std::vector<pid_t> pending{::getpid()};
    while (!pending.empty()) {
      pid_t pid = pending.back();
      pending.pop_back();
      for (pid_t child : children[pid]) {
        tree.push_back(child);
        pending.push_back(child);
      }
    }
  }
  for (pid_t pid : tree)
    KillIfPicked(pid, [&](pid_t p) { return starts[p] != 0 && ProcessStartTime(p) == starts[p]; });
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

int ClosedPort() {
  // The socket is left open on purpose until the process ends: closing it would free the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(address.sin_port);
}

std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

NewSqliteFileMaker::NewSqliteFileMaker(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return;
  ::chmod(path.c_str(), 0600);
  // The commit waits for the other process's read of the file, as the first writer would.
  sqlite3_busy_timeout(db_, 10000);
  holding_ = sqlite3_exec(db_, "CREATE TABLE first(x); BEGIN IMMEDIATE", nullptr, nullptr,
                          nullptr) == SQLITE_OK;
}

NewSqliteFileMaker::~NewSqliteFileMaker() { Release(); }

bool NewSqliteFileMaker::Release() {
  bool ended = holding_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  holding_ = false;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  return ended;
}

bool StopProcess(pid_t pid, int timeoutMs) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return WaitFor(
      [&] {
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
          std::FILE* file = std::fopen((task.path() / "stat").c_str(), "r");
          if (file == nullptr) continue;  // the thread has just ended
          char text[512] = {};
          size_t got = std::fread(text, 1, sizeof text - 1, file);
          std::fclose(file);
          // The state follows the command name, which is in parentheses and may hold blanks.
          const char* close = std::strrchr(text, ')');
          if (got == 0 || close == nullptr || close[1] != ' ') return false;
          if (close[2] != 'T' && close[2] != 't') return false;
          any = true;
        }
        return !error && any;
      },
      timeoutMs);
}

namespace {

// Where each thread of a process waits, as the kernel shows it: the state and wait channel of
// every thread, and the kernel stack of those asleep in the kernel where it can be read.
std::string KernelWaits(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string text;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(base + "/task", error)) {
    const std::string stat = ReadProcFile(task.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    const std::string name =
        stat.empty() ? std::string() : stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    text += "  thread " + task.path().filename().string() + " (" + name + ") " + state + " in " +
            ReadProcFile(task.path().string() + "/wchan") + "\n";
    if (state == 'D') {
      std::istringstream stack(ReadProcFile(task.path().string() + "/stack"));
      for (std::string line; std::getline(stack, line);) text += "    " + line + "\n";
    }
  }
  return text.empty() ? "  (no threads left)\n" : text;
}

}  // namespace

int WaitChild(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      // A child that outlives its wait is ended; where it waited, and how long even SIGKILL
      // took, tell a program that hangs from a machine whose kernel held it.
      std::string report = "WaitChild: process " + std::to_string(pid) + " did not end within " +
                           std::to_string(timeoutMs) + " ms:\n" + KernelWaits(pid);
      const auto killed = std::chrono::steady_clock::now();
      ::kill(pid, SIGKILL);
      bool sampled = false;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!sampled && std::chrono::steady_clock::now() - killed > std::chrono::seconds(1)) {
          report += "still there 1 s after SIGKILL:\n" + KernelWaits(pid);
          sampled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - killed);
      std::fprintf(stderr, "%sended %lld ms after SIGKILL\n", report.c_str(),
                   static_cast<long long>(took.count()));
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void EndChild(pid_t pid) {
  if (pid <= 0) return;
  // WNOWAIT leaves the child as it is: this only asks whether it is still ours to signal.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  // A failed test whose process had ended before its clean-up is told how: a service that
  // vanished without a line in its log was killed, aborted or ended itself.
  if (info.si_pid != 0 && ::testing::Test::HasFailure()) {
    const char* name = ::sigabbrev_np(info.si_status);
    std::string how = info.si_code == CLD_EXITED
                          ? "exited with code " + std::to_string(info.si_status)
                          : "was ended by signal " + std::to_string(info.si_status) + " (SIG" +
                                (name != nullptr ? name : "?") + ")";
    std::fprintf(stderr, "EndChild: process %d had ended before the test's clean-up: it %s\n",
                 static_cast<int>(pid), how.c_str());
  }
  if (info.si_pid == 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  // Asking can cost much (a request to the simulator over a new TLS connection, a whole log read
  // and converted again): a wait of a minute that asked every 10 ms spent about half a processor
  // on asking. A state is still seen within a tenth of the time it took to come.
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto deadline = start + milliseconds(timeoutMs);
  while (!condition()) {
    const auto now = steady_clock::now();
    if (now > deadline) return false;
    const auto pause = std::clamp(duration_cast<milliseconds>(now - start) / 10, milliseconds(10),
                                  milliseconds(100));
    std::this_thread::sleep_for(pause);
  }
  return true;
}

bool RunChildIfRequested(int argc, char** argv, int* exitCode) {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return false;
  auto it = Children().find(name);
  if (it == Children().end()) {
    *exitCode = 125;
    return true;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  *exitCode = it->second(args);
  return true;
}

bool MapDelayLoadLibrary(int family, const std::u16string& name, const std::string& posixPath) {
  const std::u16string key =
      u"Software\\Norvane\\TOLM\\Delay Loading\\" + win32::Utf8ToUtf16(std::to_string(family));
  const std::u16string module = win32::ToWindowsPath(posixPath);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                        nullptr, &handle, nullptr) != ERROR_SUCCESS)
      return false;
    LSTATUS written = RegSetValueExW(handle, name.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(module.c_str()),
                                     static_cast<DWORD>((module.size() + 1) * sizeof(char16_t)));
    RegCloseKey(handle);
    if (written != ERROR_SUCCESS) return false;
  }
  return true;
}

}  // namespace win32::testing
