// Test support shared by every component's tests: a fixture that gives each test a fresh machine
// root, and child processes started from the test executable itself, so that multi-process tests
// run real processes. Not thread-safe; used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace win32::testing {

// Gives each test its own machine root (TOLM_ROOT) and removes it afterwards; TOLM_ROOT then
// names the process's own root again.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string previousRoot_;
  bool hadPreviousRoot_ = false;
};

// Run by the test main before any test: points TOLM_ROOT at a fresh, empty folder of this test
// process, so that no test (and no child it starts, which inherits the variable) can reach a
// machine root named from outside. The folder is removed when the process exits, unless
// TOLM_KEEP_TEST_ROOT is set. Returns the folder; aborts the process when none can be made.
const std::filesystem::path& UseFreshProcessRoot();

// Run by the test main after UseFreshProcessRoot: points FONTCONFIG_FILE (which this process's
// Qt and every program it starts, Chromium among them, read) at a font configuration of the
// process's own in its root, which takes only the fonts the project installs (the DejaVu
// families of fonts-dejavu-core and fonts-dejavu-extra), so that the pictures the screenshot tests
// compare do not change with what else the machine has. A FONTCONFIG_FILE given from outside is
// kept (a child of a test process inherits its parent's).
void UseOwnFontConfiguration();

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain main);
};

// Declares a child-process body: TOLM_TEST_CHILD(Holder) { ...; return exitCode; }
// `args` holds the arguments that SpawnChild passed.
#define TOLM_TEST_CHILD(name)                                                             \
  static int name##_ChildMain(const std::vector<std::string>& args);                      \
  static ::win32::testing::ChildRegistrar name##_childRegistrar(#name, name##_ChildMain); \
  static int name##_ChildMain([[maybe_unused]] const std::vector<std::string>& args)

struct ChildOptions {
  uid_t uid = static_cast<uid_t>(-1);  // run under this uid (the test must run as root)
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<std::string> extraEnv;  // NAME=VALUE entries, in place of inherited ones of the name
  // Run in the forked child before it runs the program (before the account changes): it may only
  // make system calls, no allocation. False ends the child with 124.
  std::function<bool()> beforeExec;
};

// Starts this executable as the named child, with the current environment (and so TOLM_ROOT).
// Returns the child's pid; aborts the test on failure.
pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args = {},
                 const ChildOptions& options = {});

// What a program that RunProgram ran did: its exit code as WaitChild gives it, and what it wrote
// to standard output and to standard error, each on its own.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program at `path` with `arguments` (passed as they are, no shell), as the account of
// `options` when given, with `input` as its standard input; waits for it as WaitChild does.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const ChildOptions& options = {}, const std::string& input = {},
                      int timeoutMs = 30000);

// Waits for a child; returns its exit code, 128 + signal when it was killed, or -1 when it did
// not end within timeoutMs (the child is then killed).
int WaitChild(pid_t pid, int timeoutMs = 30000);

// Kills `pid` and waits for it, but only while it is still a child of this process that has not
// been waited for. Once waited for, its pid is free and may already name another test's process:
// for clean-up at the end of a test, which cannot know whether the test waited.
void EndChild(pid_t pid);

// Kills every process this one started, and theirs, that is still running. The test runner
// calls it once the tests have run, so that a test that stopped at a failed assertion leaves no
// process behind that keeps the runner's output open and so holds up the whole run.
void KillLeftoverDescendants();

// Starts a guard that outlives this process: once the process has ended, however it ended (the
// test runner kills a test that runs past its time-out, and then no clean-up of its own runs),
// the guard kills every process that still carries this process's mark in its environment
// (every process it started, and theirs, inherit it) or names one of its machine roots, the
// daemons of the run command included, which are no descendants once they have detached. Called
// by the test main before any test, while the process has one thread.
void StartLeftoverGuard();

// Stops a process with SIGSTOP and waits until every one of its threads has stopped. kill()
// only queues the signal: until a thread of the target runs and takes it, the target's other
// threads go on serving (a message sent "to a stopped process" right after kill() may still be
// answered). False when the process did not stop within timeoutMs. The stop lasts only while
// the process's group is not orphaned: the kernel hangs up and continues every stopped member of
// a group that becomes orphaned, as the test process's own does when whatever started the test
// ends first. A process that a test stops is started in a group of its own, which its parent,
// the test process, keeps from being orphaned.
bool StopProcess(pid_t pid, int timeoutMs = 10000);

// The whole of a /proc file of a process that may end while it is read: empty then (a stream
// would throw from its buffer).
std::string ReadProcFile(const std::string& path);

// A TCP port on 127.0.0.1 where nothing listens, for as long as this process runs: the port stays
// bound (never listening) by this process, so that a connection to it is refused and no other
// process on the machine (another test's simulator, which listens on a port the system picks) can
// take it in the meantime.
int ClosedPort();

// Stands for a process that has just made the SQLite file at `path` (its first page written, in
// the rollback mode every new SQLite file starts in, mode 0600) and is writing to it again: holds
// the file's write lock until Release or the end of the scope.
class NewSqliteFileMaker {
 public:
  explicit NewSqliteFileMaker(const std::string& path);
  ~NewSqliteFileMaker();
  NewSqliteFileMaker(const NewSqliteFileMaker&) = delete;
  NewSqliteFileMaker& operator=(const NewSqliteFileMaker&) = delete;
  bool holding() const { return holding_; }
  // Ends the write and closes the file; true when the write ended well.
  bool Release();

 private:
  sqlite3* db_ = nullptr;
  bool holding_ = false;
};

// Polls a condition until it holds: every 10 ms at first, then less often the longer it has not
// held (every tenth of the time waited so far, at most every 100 ms); false when it did not hold
// within timeoutMs.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Enters a sibling library ("Bexlo.dll") into the delay-load map of a family, in both registry
// views, as the module at posixPath; false when the registry refuses it.
bool MapDelayLoadLibrary(int family, const std::u16string& name, const std::string& posixPath);

// In a build with the address sanitizer: the sanitizers' reports of every process that this test
// process starts, and that those start in turn (children, services, tools), go to files in a
// folder of this process (log_path in ASAN_OPTIONS and UBSAN_OPTIONS, which they inherit), and a
// report that is there when a test ends fails that test, with the report as the failure's text.
// The test main calls it before the tests run; it does nothing in other builds. The process's own
// reports still go to its standard error and end it with a failing exit code.
void CollectSanitizerReports();

// Reports that arrived after the last test ended (from a process that outlived its test) are
// written to standard error; true when there were none. The test main calls it at the end.
bool NoLateSanitizerReports();

// Does what the sanitizers report, as `fault` names it ("use-after-free", "leak", "undefined";
// anything else does nothing), and returns as if all were well: the sanitizer reports' own test.
// It lives in the test main's library, which is compiled as the product's sources are (with
// both sanitizers; a test program's own sources have no undefined-behaviour checks).
void CommitSanitizerFault(const std::string& fault);

// Runs the registered child named by TOLM_TEST_CHILD, if this process is one; returns false in the
// test runner itself.
bool RunChildIfRequested(int argc, char** argv, int* exitCode);

}  // namespace win32::testing
