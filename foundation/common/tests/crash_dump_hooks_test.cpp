// Crash dumps of real processes: each test starts a child that enables crash dumping and then
// crashes (or asks for a dump), and looks at what the child left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dump_reader.h"
#include "norv/crash_dumper.h"
#include "win32/crt.h"
#include "win32/module.h"
#include "win32_testing.h"

namespace fs = std::filesystem;
using namespace norv::crashdump;

namespace {

// The child gets this Windows path, while DumpFile() names the same file on the host, with C: at
// drive_c below the machine root. The two have to be changed together.
constexpr char16_t kDumpPath[] = u"C:\\ProgramData\\Norvane\\CrashDumps\\Garrow32_100_0.dmp";

// TOLM_ROOT has to be set, because a path cannot be built from the null pointer getenv returns
// otherwise. Child and test both resolve it, which is how they meet in one directory.
fs::path MachineRoot() { return fs::path(std::getenv("TOLM_ROOT")); }
fs::path DumpFolder() { return MachineRoot() / "drive_c/ProgramData/Norvane/CrashDumps"; }
fs::path DumpFile() { return DumpFolder() / "Garrow32_100_0.dmp"; }
// Markers lie next to drive_c and not in DumpFolder(), where they would upset the tests that count
// its entries.
fs::path MarkerFile(const std::string& name) { return MachineRoot() / ("marker-" + name); }

// The stream is a temporary, so it is flushed and closed by the end of the statement. The text
// therefore survives a crash right after the call. A second write under the same name replaces the
// first.
void WriteMarker(const std::string& name, const std::string& text) {
  std::ofstream(MarkerFile(name)) << text;
}

// Returns the first line only. A marker that was never written reads as an empty string, which is
// how a test sees that a callback was not asked.
std::string ReadMarker(const std::string& name) {
  std::ifstream file(MarkerFile(name));
  std::string text;
  std::getline(file, text);
  return text;
}

// The kernel's id for the thread, the number that the dump's threadId fields are compared with.
DWORD ThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// ---- Ways to crash (kept out of line so that the backtrace names them) --------------------
// The sanitizer build must let these faults happen rather than report them itself.
#define CRASHES __attribute__((noinline, no_sanitize("undefined")))

// Every access that should fault is volatile, pointer and target alike: an optimiser may drop a
// plain store through a pointer it cannot see used again.
CRASHES void CrashByNullWrite() {
  volatile int* volatile target = nullptr;
  *target = 42;
}

// Maps one page of a file and then cuts the file to nothing. The mapping stays, but its page now
// lies past the end of the file, so reading it raises SIGBUS and not SIGSEGV. If a truncation
// fails the function returns, and the child ends with 91.
CRASHES void CrashByBusError() {
  const fs::path file = MachineRoot() / "truncated";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::ftruncate(fd, 4096) != 0) return;
  auto* mapped = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (::ftruncate(fd, 0) != 0) return;
  char value = mapped[0];
  (void)value;
}

// On x86 the trap is an undefined instruction, which the kernel reports as SIGILL.
CRASHES void CrashByIllegalInstruction() { __builtin_trap(); }

// The divisor is volatile, so the compiler cannot work the division out beforehand. The processor
// has to execute it, and on x86 that raises SIGFPE.
CRASHES void CrashByDivision() {
  volatile int zero = 0;
  volatile int result = 7 / zero;
  (void)result;
}

// Stays false. Being volatile, it must be read at every level, so the compiler cannot treat the
// recursion as endless and has to keep the path that returns.
volatile bool stopRecursion = false;

// Each level holds a buffer of 1024 bytes, so a stack of 8 MiB is used up in fewer than 8192
// calls. Reading buffer[1] after the inner call keeps it from becoming a tail call, which could
// run in constant stack space.
CRASHES int Recurse(volatile char* previous) {
  volatile char buffer[1024];
  buffer[0] = static_cast<char>(previous ? previous[0] + 1 : 0);
  if (stopRecursion) return buffer[0];
  return Recurse(buffer) + buffer[1];
}

__attribute__((noinline)) void CrashByStackOverflow() { Recurse(nullptr); }

__attribute__((noinline)) void CrashByAbort() { std::abort(); }

__attribute__((noinline)) void ThrowUncaught() noexcept(false) {
  throw std::runtime_error("nobody catches this");
}

// An exception that leaves a noexcept function calls std::terminate. The case thus reaches the
// terminate handler with the exception still current, and the dump can carry its text.
__attribute__((noinline)) void CrashByUncaughtException() noexcept { ThrowUncaught(); }

// The function name passed here is looked for in the dump's exception text by the "invalid" row of
// kHookCases.
__attribute__((noinline)) void CrashByInvalidParameter() {
  win32::crt::RaiseInvalidParameter(u"buffer != nullptr", u"wcscpy_s", u"string.cpp", 42);
}

// The call goes through a member pointer the optimiser cannot see into: a plain virtual call
// from the constructor it would bind to the one overrider, since calling a pure function is
// undefined.
struct CallsPureInConstructor {
  // While this constructor runs, the object's dynamic type is still the base class, so the call
  // lands on the pure virtual entry and not on Concrete::Run.
  CallsPureInConstructor() {
    void (CallsPureInConstructor::*volatile run)() = &CallsPureInConstructor::Run;
    (this->*run)();
  }
  virtual ~CallsPureInConstructor() = default;
  virtual void Run() = 0;
};

// The override only makes the type instantiable. It is not reached, since the call happens before
// the Concrete part of the object exists.
struct Concrete : CallsPureInConstructor {
  void Run() override {}
};

__attribute__((noinline)) void CrashByPureCall() { Concrete object; }

// Out of line too: the test looks for it as the crashing function's caller.
__attribute__((noinline)) void Crash(const std::string& how) {
  // An unknown name matches nothing and returns, as does a crash that fails to happen. The caller
  // then reports 91.
  if (how == "segv") CrashByNullWrite();
  if (how == "bus") CrashByBusError();
  if (how == "ill") CrashByIllegalInstruction();
  if (how == "fpe") CrashByDivision();
  if (how == "overflow") CrashByStackOverflow();
  if (how == "abort") CrashByAbort();
  if (how == "terminate") CrashByUncaughtException();
  if (how == "invalid") CrashByInvalidParameter();
  if (how == "purecall") CrashByPureCall();
}

// ---- Crash callbacks ---------------------------------------------------------------------

int AllowAndRecord(void* context, DWORD threadId, void*) {
  // Writes, for example, "1234 context", so the test can check both arguments at once. The context
  // has to be a null-terminated string.
  WriteMarker("callback", std::to_string(threadId) + " " + static_cast<const char*>(context));
  return 1;
}

int Veto(void*, DWORD threadId, void*) {
  // The marker is written before the refusal, so a test can tell a dump that was refused from a
  // callback that was never asked.
  WriteMarker("callback", std::to_string(threadId));
  return 0;
}

int Hang(void*, DWORD, void*) {
  // Far longer than the 300 ms limit CrashingChild sets for this callback, so the limit has to end
  // the process and not the callback's return.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 1;
}

int CrashInCallback(void*, DWORD, void*) {
  // A second fault, raised while the first one is still being handled.
  CrashByNullWrite();
  return 1;
}

// "none" and unknown names give a null pointer, which enables crash dumping without a callback.
// "crash" is accepted as well.
CrashCallback CallbackNamed(const std::string& name) {
  if (name == "crash") return CrashInCallback;
  if (name == "allow") return AllowAndRecord;
  if (name == "veto") return Veto;
  if (name == "hang") return Hang;
  return nullptr;
}

// A writable array, because the context is passed as a plain void*. Its static storage keeps it
// valid at whatever moment the callback runs.
char callbackContext[] = "context";

// Children that end by a signal's default action leave no core file behind.
void NoCoreFiles() {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

// args: how to crash, hooks (hex), dump kind, callback ("none", "allow", "veto", "hang")
TOLM_TEST_CHILD(CrashingChild) {
  NoCoreFiles();
  // Read as base 16, with or without a 0x prefix: "ffffffff" asks for every hook and "e" for bits
  // 2, 4 and 8.
  const DWORD hooks = static_cast<DWORD>(std::stoul(args.at(1), nullptr, 16));
  // Only the hanging callback gets a short limit. The others get 30 s, so that a slow machine does
  // not cut a dump off.
  CrashDumper::SetWaitLimitForTesting(args.at(3) == "hang" ? 300 : 30000);
  if (!EnableCrashDumping(hooks, std::stoi(args.at(2)), kDumpPath, CallbackNamed(args.at(3)),
                          callbackContext)) {
    // The children's own exit codes are below 128, so they cannot be confused with the 128 +
    // signal that a crash is expected to give.
    return 90;
  }
  // This has to come before the crash, as nothing after it is meant to run.
  WriteMarker("crashing-thread", std::to_string(ThreadId()));
  Crash(args.at(0));
  return 91;  // the crash did not end the process
}

// Two threads crash at the same moment.
TOLM_TEST_CHILD(TwoThreadsCrash) {
  if (!EnableCrashDumping(0xFFFFFFFF, 0, kDumpPath, nullptr, nullptr)) return 90;
  // A starting gate: each thread counts itself in and spins until the count is 2, so neither
  // crashes before the other is running.
  std::atomic<int> ready{0};
  auto body = [&] {
    ready.fetch_add(1);
    // Spins without yielding, which keeps the gap between the two faults small.
    while (ready.load() < 2) {
    }
    CrashByNullWrite();
  };
  std::thread first(body);
  std::thread second(body);
  // The join is there to keep the main thread alive while the others crash. Getting past both
  // joins means that the process survived, which 91 reports.
  first.join();
  second.join();
  return 91;
}

TOLM_TEST_CHILD(EnablesTwice) {
  if (!EnableCrashDumping(0x1, 0, kDumpPath, nullptr, nullptr)) return 90;
  // The second call differs in kind and in path, so the dump shows which settings were kept. Code
  // 91 means that the second call was accepted.
  if (EnableCrashDumping(0x1, 1, u"C:\\other.dmp", nullptr, nullptr)) return 91;
  CrashByNullWrite();
  return 92;
}

// A helper thread waits while the main thread asks for a dump and the end of the process.
TOLM_TEST_CHILD(DumpsAndTerminates) {
  // Any argument other than "enabled" skips the setup, so that DumpAndTerminate runs in a process
  // that never enabled crash dumping.
  if (args.at(0) == "enabled" &&
      !EnableCrashDumping(0xFFFFFFFF, 0, kDumpPath, AllowAndRecord, callbackContext)) {
    return 90;
  }
  std::atomic<bool> started{false};
  std::thread helper([&] {
    ::pthread_setname_np(::pthread_self(), "helper");
    // Set after the thread has its name. The main thread waits for this flag, so the dump cannot
    // be taken before the name is in place.
    started = true;
    // pause() returns once a signal handler has run, so without the loop the helper could end as
    // soon as it was interrupted.
    for (;;) ::pause();
  });
  // The helper never ends and so cannot be joined, and destroying a std::thread that is still
  // joinable calls std::terminate.
  helper.detach();
  while (!started) std::this_thread::yield();
  // The argument is the exit code that the tests expect.
  CrashDumper::DumpAndTerminate(2);
}

// Recovery calls registered in kernel32.dll so that the recovery hook installs; the test then
// plays the system and calls the registered callback.
APPLICATION_RECOVERY_CALLBACK registeredCallback = nullptr;
PVOID registeredParameter = nullptr;
DWORD registeredPing = 0;
// Starts at -1, so that "never called" differs from both FALSE (0) and TRUE (1).
int finishedWith = -1;

// Keeps what it was given, so that RecoveryChild can make the call the system would make.
// Returning 0 means success.
HRESULT FakeRegister(APPLICATION_RECOVERY_CALLBACK callback, PVOID parameter, DWORD ping, DWORD) {
  registeredCallback = callback;
  registeredParameter = parameter;
  registeredPing = ping;
  return 0;
}
HRESULT FakeUnregister() { return 0; }
HRESULT FakeInProgress(BOOL* cancelled) {
  *cancelled = FALSE;
  return 0;
}
void FakeFinished(BOOL success) { finishedWith = success; }

// Has to run before EnableCrashDumping, so that the functions can be found when the hooks are
// installed. With all false, ApplicationRecoveryFinished is left out.
void RegisterRecoveryFunctions(bool all) {
  // Generic, because the four functions have different signatures. The cast drops the type, so
  // each function must match the signature under which the caller will use it.
  auto add = [](const char* name, auto function) {
    win32::RegisterSystemExport(u"kernel32.dll", name,
                                reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function)));
  };
  add("RegisterApplicationRecoveryCallback", FakeRegister);
  add("UnregisterApplicationRecoveryCallback", FakeUnregister);
  add("ApplicationRecoveryInProgress", FakeInProgress);
  if (all) add("ApplicationRecoveryFinished", FakeFinished);
}

// args: "all" or "three"
TOLM_TEST_CHILD(RecoveryChild) {
  // Each failed check has its own exit code from 90 to 95, so the number in a failing test tells
  // which one it was.
  const bool all = args.at(0) == "all";
  RegisterRecoveryFunctions(all);
  if (!EnableCrashDumping(0xFFFFFFFF, 0, kDumpPath, AllowAndRecord, callbackContext)) return 90;
  if (!all) {
    if (registeredCallback) return 91;  // must not install with a function missing
    CrashByNullWrite();                 // the other hooks still work
    return 92;
  }
  if (!registeredCallback || registeredPing != 5000) return 93;
  // Called on the main thread with nothing having crashed, which is why the dump has no exception
  // and the callback marker shows thread 0.
  if (registeredCallback(registeredParameter) != 0) return 94;
  if (finishedWith != TRUE) return 95;
  return 0;
}

// ---- The test side -----------------------------------------------------------------------

// The environment of a child that crashes on purpose. The address sanitizer's own handlers for
// fatal signals would report the fault and end the process before the crash dumper (or the
// signal's default action) could; the child leaves those signals to the program.
std::vector<std::string> CrashChildEnvironment() {
#ifdef __SANITIZE_ADDRESS__
  // Inherited options are kept and put first, since a later setting overrides an earlier one.
  // "detect_leaks=0" becomes "detect_leaks=0:handle_segv=0:..."; an unset or empty variable adds
  // no leading colon.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
  options +=
      "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
      "allow_user_segv_handler=1";
  return {"ASAN_OPTIONS=" + options};
#else
  return {};
#endif
}

class CrashDumpTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Made in advance, so that a test can place something at the dump path before its child
    // starts.
    fs::create_directories(DumpFolder());
  }

  // Returns the child's exit code, or 128 plus the signal that ended it: 139 for SIGSEGV, which is
  // 11.
  int RunChild(const std::string& name, const std::vector<std::string>& args,
               int timeoutMs = 20000) {
    return win32::testing::WaitChild(
        win32::testing::SpawnChild(name, args, {.extraEnv = CrashChildEnvironment()}), timeoutMs);
  }

  // A failed read marks the test as failed but does not stop it. The caller goes on with whatever
  // was read, so pointers taken from the dump need an ASSERT before use.
  Dump ReadTheDump() {
    Dump dump;
    std::string error;
    EXPECT_TRUE(ReadDump(DumpFile().string(), &dump, &error)) << error;
    return dump;
  }

  // Collects standard output only and drops the exit status. A command that cannot be started or
  // prints nothing gives an empty string.
  static std::string Run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t count;
      while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
      ::pclose(pipe);
    }
    return output;
  }
};

struct HookCase {
  const char* how;
  int signal;
  DWORD exceptionCode;
  uint32_t origin;
  const char* detail;  // expected in the exception text, or ""
};

// Some rows differ in one column only. "segv" and "overflow" end with the same signal but need
// different exception codes, while "abort" and "terminate" share signal and code and are told
// apart by origin.
const HookCase kHookCases[] = {
    {"segv", SIGSEGV, 0xC0000005, kOriginSignal, ""},
    {"bus", SIGBUS, 0xC0000005, kOriginSignal, ""},
    {"ill", SIGILL, 0xC000001D, kOriginSignal, ""},
    {"fpe", SIGFPE, 0xC0000094, kOriginSignal, ""},
    {"overflow", SIGSEGV, 0xC00000FD, kOriginSignal, ""},
    {"abort", SIGABRT, 0x40000015, kOriginSignal, ""},
    {"terminate", SIGABRT, 0x40000015, kOriginTerminate, "nobody catches this"},
    {"invalid", SIGTRAP, 0x80000003, kOriginInvalidParameter, "wcscpy_s"},
    {"purecall", SIGTRAP, 0x80000003, kOriginPureCall, "pure virtual"},
};

TEST_F(CrashDumpTest, EveryHookLeavesExactlyOneDumpAndEndsWithTheSignal) {
  for (const HookCase& hook : kHookCases) {
    SCOPED_TRACE(hook.how);
    // Without this, the dump of the previous case would satisfy the checks even if the current one
    // left nothing.
    fs::remove_all(DumpFolder());
    fs::create_directories(DumpFolder());
    EXPECT_EQ(RunChild("CrashingChild", {hook.how, "ffffffff", "0", "none"}), 128 + hook.signal);
    ASSERT_TRUE(fs::exists(DumpFile()));
    // Counts entries of any name, so a temporary file left beside the dump fails the test too.
    EXPECT_EQ(std::distance(fs::directory_iterator(DumpFolder()), fs::directory_iterator()), 1);

    const Dump dump = ReadTheDump();
    EXPECT_TRUE(dump.complete);
    ASSERT_TRUE(dump.hasException);
    EXPECT_EQ(dump.header.flags & kHeaderHasException, kHeaderHasException);
    EXPECT_EQ(dump.exception.signal, hook.signal);
    EXPECT_EQ(dump.exception.exceptionCode, hook.exceptionCode);
    EXPECT_EQ(dump.exception.origin, hook.origin);
    // An empty detail is found at position 0 of any text, so those rows pass whatever the text is.
    EXPECT_NE(dump.exceptionText.find(hook.detail), std::string::npos) << dump.exceptionText;
    const std::string crashingThread = ReadMarker("crashing-thread");
    EXPECT_EQ(std::to_string(dump.exception.threadId), crashingThread);
    EXPECT_EQ(std::to_string(dump.header.crashingThreadId), crashingThread);
    const DumpThread* thread = dump.Thread(dump.exception.threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->record.flags & kThreadRegisters);
    EXPECT_TRUE(thread->record.flags & kThreadCrashed);
    EXPECT_GT(thread->record.stackSize, 0u);
    EXPECT_FALSE(thread->frames.empty());
    // The writer leaves itself out.
    EXPECT_EQ(dump.Thread(dump.header.dumpThreadId), nullptr);
    EXPECT_FALSE(dump.modules.empty());
  }
}

TEST_F(CrashDumpTest, NullWriteRecordsTheFaultAddressAndTheCrashingFunction) {
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "0", "none"}), 128 + SIGSEGV);
  const Dump dump = ReadTheDump();
  // The write goes through a null pointer, so the fault address is 0, and SEGV_MAPERR says that
  // nothing is mapped there.
  EXPECT_EQ(dump.exception.faultAddress, 0u);
  EXPECT_EQ(dump.exception.signalCode, SEGV_MAPERR);
  const DumpThread* thread = dump.Thread(dump.exception.threadId);
  ASSERT_NE(thread, nullptr);
  ASSERT_FALSE(thread->frames.empty());
  // The first frame is the faulting instruction itself, not a return address.
  EXPECT_EQ(thread->frames[0], thread->record.registers[kRip]);
  EXPECT_TRUE(thread->record.flags & kThreadFrames);
  EXPECT_GT(thread->frames.size(), 2u) << "the unwinder should reach the callers";

  const std::string printed = Run(std::string(NORV_DUMPREAD_PATH) + " " + DumpFile().string());
  EXPECT_NE(printed.find("SIGSEGV"), std::string::npos) << printed;
  EXPECT_NE(printed.find("CrashByNullWrite"), std::string::npos) << printed;
  // The parenthesis matters: "CrashByNullWrite(" does not contain "Crash(", so only the caller's
  // frame can match.
  EXPECT_NE(printed.find("Crash("), std::string::npos) << printed;  // its caller
}

TEST_F(CrashDumpTest, ModuleOffsetsOfTheBacktraceResolveWithAddr2line) {
  if (Run("command -v addr2line").empty()) GTEST_SKIP() << "addr2line is not installed";
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "0", "none"}), 128 + SIGSEGV);
  const Dump dump = ReadTheDump();
  const DumpThread* thread = dump.Thread(dump.exception.threadId);
  ASSERT_NE(thread, nullptr);
  const DumpModule* module = dump.ModuleFor(thread->frames.at(0));
  ASSERT_NE(module, nullptr);
  char offset[32];
  // addr2line expects addresses as they are in the file, so the load bias is subtracted. A frame
  // at 0x555555556234 in a module with bias 0x555555554000 gives 0x2234.
  std::snprintf(offset, sizeof(offset), "0x%llx",
                static_cast<unsigned long long>(thread->frames[0] - module->record.loadBias));
  const std::string resolved = Run("addr2line -f -C -e '" + module->path + "' " + offset);
  EXPECT_NE(resolved.find("CrashByNullWrite"), std::string::npos) << resolved;
}

TEST_F(CrashDumpTest, CallbackIsAskedWithTheCrashingThreadAndContext) {
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "ffffffff", "0", "allow"}), 128 + SIGSEGV);
  EXPECT_EQ(ReadMarker("callback"), ReadMarker("crashing-thread") + " context");
  EXPECT_TRUE(fs::exists(DumpFile()));
}

TEST_F(CrashDumpTest, CallbackAnsweringZeroLeavesNoDump) {
  // The refusal concerns the dump alone; the process still has to end by its signal.
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "ffffffff", "0", "veto"}), 128 + SIGSEGV);
  EXPECT_EQ(ReadMarker("callback"), ReadMarker("crashing-thread"));
  EXPECT_FALSE(fs::exists(DumpFile()));
}

TEST_F(CrashDumpTest, ProcessEndsAtTheWaitLimitWhenTheDumpDoesNotFinish) {
  const auto start = std::chrono::steady_clock::now();
  // The child may run for 50 s, which is less than the callback's 60 s sleep, so sitting the
  // callback out cannot pass.
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "ffffffff", "0", "hang"}, 50000), 128 + SIGSEGV);
  // The limit is 300 ms and the callback would hang for 60 s; the bound leaves room for load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(DumpFile()));
}

TEST_F(CrashDumpTest, CallbackThatCrashesEndsTheProcessWithoutWaitingForTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "ffffffff", "0", "crash"}, 50000), 128 + SIGSEGV);
  // Well below the 30 s wait limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(DumpFile()));
}

TEST_F(CrashDumpTest, TwoThreadsCrashingTogetherLeaveOneDump) {
  EXPECT_EQ(RunChild("TwoThreadsCrash", {}), 128 + SIGSEGV);
  EXPECT_EQ(std::distance(fs::directory_iterator(DumpFolder()), fs::directory_iterator()), 1);
  const Dump dump = ReadTheDump();
  EXPECT_TRUE(dump.complete);
  int crashed = 0;
  for (const DumpThread& thread : dump.threads) {
    if (thread.record.flags & kThreadCrashed) ++crashed;
    EXPECT_TRUE(thread.record.flags & kThreadRegisters) << thread.record.threadId;
  }
  // One is enough, because the other thread may be stopped for the dump before its own fault has
  // been noted.
  EXPECT_GE(crashed, 1);
  EXPECT_GE(dump.threads.size(), 3u);  // main thread and both crashing threads
}

TEST_F(CrashDumpTest, SecondEnableReturnsFalseAndKeepsTheFirst) {
  EXPECT_EQ(RunChild("EnablesTwice", {}), 128 + SIGSEGV);
  const Dump dump = ReadTheDump();
  // The first call asked for kind 0, the small dump, and the refused one for kind 1.
  EXPECT_EQ(dump.header.kind, kKindSmall);
  EXPECT_FALSE(fs::exists(MachineRoot() / "drive_c/other.dmp"));
}

TEST_F(CrashDumpTest, FullDumpHoldsTheWritableMemoryAndIsLargerThanASmallOne) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without the address sanitizer: its shadow memory is writable, "
                  "so a full dump of the writable memory would be terabytes";
#endif
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "0", "none"}), 128 + SIGSEGV);
  const Dump small = ReadTheDump();
  // Taken now, because the second child writes its dump to the same path.
  const auto smallSize = fs::file_size(DumpFile());
  EXPECT_EQ(small.header.kind, kKindSmall);

  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "1", "none"}), 128 + SIGSEGV);
  const Dump full = ReadTheDump();
  EXPECT_EQ(full.header.kind, kKindFull);
  EXPECT_TRUE(full.complete);
  EXPECT_GT(fs::file_size(DumpFile()), smallSize);
  EXPECT_GT(full.MemoryBytes(), small.MemoryBytes());
  for (const DumpMemory& region : full.memory) EXPECT_TRUE(region.record.protection & kMemoryWrite);
}

TEST_F(CrashDumpTest, DumpIsReadableByItsOwnerAlone) {
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "0", "none"}), 128 + SIGSEGV);
  struct stat info {};
  ASSERT_EQ(::stat(DumpFile().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::getuid());
}

TEST_F(CrashDumpTest, ExistingFileIsReplacedAndALinkAtThePathIsNotFollowed) {
  const fs::path elsewhere = MachineRoot() / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::permissions(elsewhere,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(elsewhere, DumpFile());
  EXPECT_EQ(RunChild("CrashingChild", {"segv", "1", "0", "none"}), 128 + SIGSEGV);
  // Both checks are needed: is_symlink looks at the path itself, while is_regular_file follows a
  // link and would accept one that leads to a regular file.
  EXPECT_FALSE(fs::is_symlink(DumpFile()));
  EXPECT_TRUE(fs::is_regular_file(DumpFile()));
  std::ifstream kept(elsewhere);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
}

// The hooks are a hexadecimal mask. "1" is the filter alone, "4" the invalid-parameter hook, "8"
// the pure-call hook, and "e" everything in the low four bits except the filter.
struct PartialHookCase {
  const char* how;
  const char* hooks;
  int signal;  // how the process ends
};

// Without the invalid-parameter or pure-call hook the runtime's own handling ends the process at
// once; with the hook but without the filter the breakpoint ends it by its default action.
const PartialHookCase kPartialHookCases[] = {
    {"invalid", "1", SIGABRT},  {"purecall", "1", SIGABRT}, {"invalid", "4", SIGTRAP},
    {"purecall", "8", SIGTRAP}, {"segv", "e", SIGSEGV},
};

TEST_F(CrashDumpTest, HooksThatAreNotInstalledLeaveNoDump) {
  for (const PartialHookCase& hook : kPartialHookCases) {
    SCOPED_TRACE(std::string(hook.how) + " with hooks " + hook.hooks);
    EXPECT_EQ(RunChild("CrashingChild", {hook.how, hook.hooks, "0", "none"}), 128 + hook.signal);
    // The folder is not emptied between cases, so after one failure the later cases can fail on
    // the same leftover file.
    EXPECT_FALSE(fs::exists(DumpFile()));
  }
}

TEST_F(CrashDumpTest, DumpAndTerminateWritesAllThreadsWithoutExceptionOrCallback) {
  EXPECT_EQ(RunChild("DumpsAndTerminates", {"enabled"}), 2);
  // The child did pass a callback, so the empty marker shows that a requested dump does not ask
  // it.
  EXPECT_EQ(ReadMarker("callback"), "");
  const Dump dump = ReadTheDump();
  EXPECT_TRUE(dump.complete);
  EXPECT_EQ(dump.header.flags & kHeaderHasException, 0u);
  EXPECT_EQ(dump.header.crashingThreadId, 0u);
  EXPECT_EQ(dump.exception.origin, kOriginRequested);
  bool helperSeen = false;
  for (const DumpThread& thread : dump.threads) {
    EXPECT_TRUE(thread.record.flags & kThreadRegisters) << thread.record.threadId;
    if (std::string(thread.record.name) == "helper") {
      helperSeen = true;
      EXPECT_TRUE(thread.record.flags & kThreadFrames);
      // The helper waits in pause(), called from its lambda, so a working unwinder finds more than
      // one frame.
      EXPECT_GT(thread.frames.size(), 1u);
    }
  }
  EXPECT_TRUE(helperSeen);
}

TEST_F(CrashDumpTest, DumpAndTerminateWithoutCrashDumpingEndsWithoutDump) {
  EXPECT_EQ(RunChild("DumpsAndTerminates", {"disabled"}), 2);
  EXPECT_FALSE(fs::exists(DumpFile()));
}

TEST_F(CrashDumpTest, RecoveryCallbackWritesADumpAndReportsSuccess) {
  EXPECT_EQ(RunChild("RecoveryChild", {"all"}), 0);
  // With no crashing thread, the callback receives 0 as the thread id.
  EXPECT_EQ(ReadMarker("callback"), "0 context");
  const Dump dump = ReadTheDump();
  EXPECT_EQ(dump.exception.origin, kOriginRecovery);
  EXPECT_EQ(dump.header.flags & kHeaderHasException, 0u);
}

TEST_F(CrashDumpTest, MissingRecoveryFunctionInstallsNoRecoveryHookButTheOthersWork) {
  // Ending by the signal also proves that no recovery callback was registered, as the child would
  // have returned 91 before crashing.
  EXPECT_EQ(RunChild("RecoveryChild", {"three"}), 128 + SIGSEGV);
  EXPECT_TRUE(fs::exists(DumpFile()));
}

}  // namespace
