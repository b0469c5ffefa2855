// The action executor against real parts: the store for its settings, the engine service for the
// statistics reset, the update agent's library for its check, recording servers on the client
// core's and the metrics channels, and scripted programs in place of the scanner, the uninstaller,
// the hotfix installer and the user-interface launcher. Each action runs on a worker thread of its
// own with the test's stop event, as an execution queue runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "bexlo/bexlo.h"
#include "engine_process.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "norv/win_api.h"
#include "remoteactions/action_catalogue.h"
#include "remoteactions/action_executor.h"
#include "remoteactions/client_imports.h"
#include "remoteactions/diagnostics/collect.h"
#include "remoteactions_test_support.h"
#include "state.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace remoteactions::keltra {
// Only the tests set constraints.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int), TolmZendra_SetConstraints);
// The return value is a set of bits: the read-only test below polls it until the lowest one is
// set.
NORV_DELAY_IMPORT(kLibrary, int(TolmZendraHandle, const char16_t*, int*),
                  TolmZendra_GetConstraints);
}  // namespace remoteactions::keltra

namespace remoteactions_test {
namespace {

namespace fs = std::filesystem;
using remoteactions::ActionExecutionRequest;
using remoteactions::RemoteActionExecutor;

// The client core's channel: the messages it receives, by id and payload.
class CoreRecorder {
 public:
  // EXPECT rather than ASSERT, because a fatal assertion returns from its function, which a
  // constructor does not allow. After a failed start the test goes on with whatever the call left
  // in server_.
  CoreRecorder() {
    EXPECT_EQ(BexloRunServer(&server_, remoteactions::kCoreChannel, BEXLO_SERVER_HOST,
                             &CoreRecorder::OnMessage, this, 0),
              0);
  }
  ~CoreRecorder() {
    // The server stops in the destructor's body, before lock_ and messages_ are destroyed, since
    // the handler uses both through its context pointer.
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Returns a copy taken under the lock, so a test can look through the messages while the handler
  // goes on adding to the list.
  std::vector<std::pair<unsigned, std::string>> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  // Static, since the server takes a plain function pointer; the object comes back through the
  // context given at the start. The payload is copied by its length, so it needs no terminator and
  // may hold zero bytes.
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE, void* context) {
    auto* self = static_cast<CoreRecorder*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.emplace_back(type, std::string(static_cast<const char*>(data), length));
    return 0;
  }
  HANDLE server_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<unsigned, std::string>> messages_;
};

// The software updater's stand-in, as a child process of the test on the test's machine root.
TOLM_TEST_CHILD(RunTrabo) {
  // execl replaces the child's image and keeps its pid, so the SIGTERM in StopTrabo reaches the
  // updater itself and WaitChild sees its own exit code.
  execl(TRABO_PATH, TRABO_PATH, static_cast<char*>(nullptr));
  // Reached when execl fails. 127 is the shell's code for a command that was not found, and
  // StopTrabo, which expects 0, reports it.
  return 127;
}

// Both operations work by keys: the executor writes a start value, the updater answers with the
// same value on the ack key, and the result key is read after that. An ack of any other value does
// not end the wait.
constexpr char16_t kScanStart[] =
    u"windows.software_updater.remote_operations.scan_for_updates.start";
constexpr char16_t kScanAck[] = u"windows.software_updater.remote_operations.scan_for_updates.ack";
constexpr char16_t kScanResult[] =
    u"windows.software_updater.remote_operations.scan_for_updates.result";
constexpr char16_t kInstallStart[] =
    u"windows.software_updater.remote_operations.install_updates.start";
constexpr char16_t kUpdatesToInstall[] =
    u"windows.software_updater.remote_operations.install_updates.updates_to_install";

// Gives every test a records folder, an install folder named in the registry, a stop event and a
// settings handle. Tests put scripted programs into the install folder, run an action through Run
// or Running, then compare its state with the program's record, the plug-in's log and the stored
// settings.
class Executor : public RemoteActionsTest {
 protected:
  // The base class comes first because root() and the store behind the settings handle are needed
  // by the steps below.
  void SetUp() override {
    RemoteActionsTest::SetUp();
    // The executor writes to the plug-in's log, which the plug-in object opens.
    NorvTolmLog_OpenW(u"OBRIK", u"RemoteActionHandlerPlugin", 4, 0);
    records_ = root() / "drive_c/Records";
    // The folder gets mode 01777 because not every program runs as the test's account: the
    // user-interface launcher is started as user 65534 and must create its record here too.
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 01777);
    install_ = root() / "drive_c/Program Files/Norvane/Halvrin";
    fs::create_directories(install_);
    // Import writes to the 32-bit registry view, so a test that deletes one of these values has to
    // set KEY_WOW64_32KEY on its registry object as well.
    Import(
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin]\r\n"
        u"\"InstallPath\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\"\r\n"
        u"\"UninstallCommand\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\\\\uninstall.exe\"\r\n"
        u"\"OpenCommand\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\\\\Lanth_32.exe\"\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin\\Hotfixes]\r\n"
        u"\"HotfixCommand\"=\"C:\\\\Program Files\\\\Norvane\\\\Halvrin\\\\hotfix.exe\"\r\n");
    // Manual reset and not signalled at first: once set, the event stays set, so a worker that
    // begins its wait after SetEvent still sees the stop.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop_, nullptr);
    int error = -1;
    handle_ = remoteactions::keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18",
                                                           u"remote_action_handler", &error);
    ASSERT_NE(handle_, nullptr) << error;
  }
  // Google Test calls this even when SetUp ended at a failed assertion, hence the checks for what
  // was never started or opened. The updater and the programs left running go first, the base
  // class's parts last.
  void TearDown() override {
    if (trabo_ > 0) StopTrabo();
    for (pid_t pid : leftRunning_) ::kill(pid, SIGKILL);
    if (handle_ != nullptr) remoteactions::keltra::TolmZendra_CloseHandle(handle_);
    if (stop_ != nullptr) CloseHandle(stop_);
    NorvTolmLog_Close();
    RemoteActionsTest::TearDown();
  }

  // The header line and the blank line after it are added here, so callers pass just keys and
  // values. A failed ASSERT returns from this helper and not from the calling test.
  static void Import(const std::u16string& text) {
    ASSERT_EQ(win32::registry::ImportRegText(u"Windows Registry Editor Version 5.00\r\n\r\n" + text,
                                             KEY_WOW64_32KEY),
              ERROR_SUCCESS);
  }

  // A program that records its arguments, account and session in Records/<name>, then exits
  // with the code in Records/<name>.code, or, when that says "wait", stays (its pid in
  // Records/<name>.pid).
  void InstallProgram(const std::string& file, const std::string& name) {
    fs::path record = records_ / name;
    // The script writes its record under a .tmp name and renames it, so a record that exists is
    // complete. With "wait" it stores its own pid and then execs sleep, which keeps that pid. The
    // temporary stream closes at the end of the statement, so the script is fully written before
    // it is made executable.
    std::ofstream(install_ / file)
        << "#!/bin/sh\n{ id -u; printf '%s\\n' \"$TOLM_SESSION_ID\"; for a in \"$@\"; do "
           "printf 'arg:%s\\n' \"$a\"; done; } > \""
        << record.string() << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string()
        << "\"\ncode=$(cat \"" << record.string() << ".code\" 2>/dev/null || echo 0)\n"
        << "if [ \"$code\" = wait ]; then echo $$ > \"" << record.string()
        << ".pid\"; exec sleep 3600; fi\nexit \"$code\"\n";
    ::chmod((install_ / file).c_str(), 0755);
  }
  // The code stays in force for later runs until it is written again; Forget removes the record
  // and leaves this file alone.
  void SetExitCode(const std::string& name, const std::string& code) {
    std::ofstream(records_ / (name + ".code")) << code;
  }
  // A record that does not exist gives an empty list, so comparing it with Expected fails when the
  // program did not run.
  std::vector<std::string> RecordOf(const std::string& name) {
    std::ifstream in(records_ / name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  bool Started(const std::string& name) { return fs::exists(records_ / name); }
  // Removing a record that is not there is no error, so tests call this before the first run too.
  // Without it, the record of an earlier run could pass for the one under test.
  void Forget(const std::string& name) { fs::remove(records_ / name); }
  // The lines stand in the order in which the script prints them: user id, session id, then one
  // line for each argument. For "-s" that makes "0", "0", "arg:-s".
  static std::vector<std::string> Expected(std::vector<std::string> arguments) {
    std::vector<std::string> lines{"0", "0"};  // SYSTEM in session 0
    for (auto& a : arguments) lines.push_back("arg:" + a);
    return lines;
  }

  // An action missing from the catalogue keeps a default descriptor that has just its name set,
  // which lets the unknown-action test reach the executor at all.
  static ActionExecutionRequest RequestOf(const std::u16string& action, int64_t command,
                                          const std::u16string& params = u"") {
    ActionExecutionRequest request;
    const auto* descriptor = remoteactions::FindRemoteAction(action);
    if (descriptor != nullptr) request.descriptor = *descriptor;
    request.descriptor.action = action;
    request.trigger = 1;
    request.commandId = command;
    request.params = params;
    return request;
  }

  // Runs the action on a worker thread of its own and waits for its state.
  std::u16string Run(const std::u16string& action, int64_t command = 1,
                     const std::u16string& params = u"") {
    std::u16string state;
    // The references captured by the lambda stay valid and state needs no lock, because the join
    // comes before the return.
    std::thread worker([&] {
      RemoteActionExecutor executor(handle_, stop_);
      state = executor.executeAction(action, RequestOf(action, command, params));
    });
    worker.join();
    return state;
  }

  // Starts the updater's stand-in and waits until it watches both operations.
  void StartTrabo() {
    // The pid is stored before the wait, so TearDown stops the updater even when the log line does
    // not come. Waiting for that line keeps a test from starting an operation before the updater
    // watches its keys.
    trabo_ = win32::testing::SpawnChild("RunTrabo");
    ASSERT_TRUE(WaitUntil([&] {
      return TraboLog().find("Watching the software updater") != std::string::npos;
    })) << TraboLog();
  }
  void StopTrabo() {
    ::kill(trabo_, SIGTERM);
    // SIGTERM has to end the updater with exit code 0; a crash during the test therefore shows up
    // here as well.
    EXPECT_EQ(win32::testing::WaitChild(trabo_, 30000), 0);
    // Zero means that no updater runs, and keeps TearDown from signalling the same pid again.
    trabo_ = 0;
  }
  // How the stand-in answers an operation ("scan" or "install") from now on.
  void ScriptTrabo(const std::string& operation, const json& script) {
    // The script is written and given its mode under a temporary name, then renamed, so the
    // updater cannot read half of it. The rename also replaces the old file as a whole: mode and
    // owner changes that a test made to an earlier script do not carry over.
    fs::path folder = root() / "drive_c/ProgramData/Norvane/Trabo";
    fs::create_directories(folder);
    std::ofstream(folder / (operation + ".json.tmp")) << script.dump();
    ::chmod((folder / (operation + ".json.tmp")).c_str(), 0644);
    fs::rename(folder / (operation + ".json.tmp"), folder / (operation + ".json"));
  }
  std::string TraboLog() {
    // The log is read as UTF-16 with the low byte first: the bytes 41 00 give "A". The loop starts
    // at 2 to skip the byte order mark and drops an odd last byte, which a log still being written
    // may have. A missing file gives an empty string, so callers can poll.
    std::ifstream in(root() / "drive_c/ProgramData/Norvane/Log/TOLM/Trabo.log", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           static_cast<uint8_t>(bytes[i + 1]) << 8));
    return Narrow(text);
  }
  // The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  size_t CountInTraboLog(const std::string& text) {
    const std::string log = TraboLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // The start values the stand-in was given, in order.
  std::vector<int64_t> TraboStarts(const std::string& operation) {
    // stoll stops at the first character that is no digit, so the rest of the log after the number
    // does no harm.
    std::vector<int64_t> starts;
    const std::string log = TraboLog();
    const std::string marker = "Operation " + operation + " started, start value ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
      starts.push_back(std::stoll(log.substr(at + marker.size())));
    return starts;
  }

  // An action running on a worker thread of its own while the test plays its part.
  class Running {
   public:
    // The lambda holds the test by reference, so a Running must not outlive its fixture, while
    // action and params are copied. The state is stored under the lock because done() may read it
    // at the same moment.
    Running(Executor& test, const std::u16string& action, int64_t command,
            const std::u16string& params = u"")
        : stop_(test.stop_), worker_([this, &test, action, command, params] {
            RemoteActionExecutor executor(test.handle_, test.stop_);
            std::u16string state =
                executor.executeAction(action, RequestOf(action, command, params));
            std::lock_guard<std::mutex> guard(lock_);
            state_ = state;
          }) {}
    // A test that ended early stops the action rather than wait for its bound.
    ~Running() {
      // After Wait the thread is no longer joinable and there is nothing to stop. Otherwise the
      // shared stop event is set, since destroying a joinable std::thread would end the whole test
      // program.
      if (!worker_.joinable()) return;
      SetEvent(stop_);
      worker_.join();
    }
    bool done() {
      std::lock_guard<std::mutex> guard(lock_);
      return state_.has_value();
    }
    // Call it once, as a second join would throw. After the join the worker has stored its state,
    // so no lock is needed and the optional has a value.
    std::u16string Wait() {
      worker_.join();
      return *state_;
    }

   private:
    HANDLE stop_;
    std::mutex lock_;
    std::optional<std::u16string> state_;
    // Must stay the last member: members are built in the order of their declaration, and the
    // thread uses lock_ and state_ as soon as it starts.
    std::thread worker_;
  };

  fs::path records_;
  fs::path install_;
  pid_t trabo_ = 0;
  HANDLE stop_ = nullptr;
  TolmZendraHandle handle_ = nullptr;
  // Pids of programs that a test leaves running on purpose; TearDown kills them.
  std::vector<pid_t> leftRunning_;
};

TEST_F(Executor, ScanStatesFollowTheScannersExitCodeAndItRunsDetachedAsSystem) {
  InstallProgram("Tavrel", "tavrel");
  struct Case {
    const char* code;
    const char16_t* state;
  } cases[] = {{"3", u"infections_found"},
               {"0", u"infections_not_found"},
               {"2", u"failed"},
               {"154", u"failed"}};
  // Each run has a command number of its own, so StatusOf finds the progress message of this run
  // and not that of the one before.
  int64_t command = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SetExitCode("tavrel", c.code);
    Forget("tavrel");
    EXPECT_EQ(Run(u"scan_for_malware", command), c.state);
    EXPECT_EQ(RecordOf("tavrel"), Expected({"-s", "-f"}));
    // The progress message went first, before the scanner's end.
    json status = recorder->StatusOf(command);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["details"]["command.status"]["status"], "Ongoing");
    EXPECT_EQ(status["details"]["command.status"]["taskstatus"], "VirusScanInProgress");
    ++command;
  }
  // Just one of the four runs ends with code 3, so its line must occur exactly once.
  EXPECT_EQ(CountInLog("Tavrel.exe -s -f finished with exit code: 3"), 1u);
}

TEST_F(Executor, ScanFolderOverrideIsOneArgumentWithOrWithoutATrailingBackslash) {
  InstallProgram("Tavrel", "tavrel");
  // These are texts for a .reg file, where each backslash is doubled, and C++ doubles them once
  // more. The last one stands for C:\My Data\, the hard case: put in plain quotes, its final
  // backslash would escape the closing quote.
  for (const char16_t* folder : {u"C:\\\\Data", u"C:\\\\Data\\\\", u"C:\\\\My Data\\\\"}) {
    Import(std::u16string(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\AutomatedTesting]\r\n") +
           u"\"RemoteActionScanForMalwareFolder\"=\"" + folder + u"\"\r\n");
    Forget("tavrel");
    EXPECT_EQ(Run(u"scan_for_malware"), u"infections_not_found");
    std::u16string expected = folder;
    for (size_t at = expected.find(u"\\\\"); at != std::u16string::npos;
         at = expected.find(u"\\\\", at + 1))
      expected.erase(at, 1);
    EXPECT_EQ(RecordOf("tavrel"), Expected({"-s", "-f", "-t", Narrow(expected)}));
  }
}

TEST_F(Executor, ScanWithoutTheScannerFailsAndAStopLeavesTheScannerRunning) {
  // No scanner is installed yet, so the start itself fails, and that gives the same state as a
  // scan that fails.
  EXPECT_EQ(Run(u"scan_for_malware"), u"failed");
  EXPECT_EQ(CountInLog("Failed to start Tavrel.exe!"), 1u);

  InstallProgram("Tavrel", "tavrel");
  SetExitCode("tavrel", "wait");
  std::u16string state;
  // Run would block until the action ends, but here the stop must be set while the scanner is
  // still running.
  std::thread worker([&] {
    RemoteActionExecutor executor(handle_, stop_);
    state = executor.executeAction(u"scan_for_malware", RequestOf(u"scan_for_malware", 2));
  });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(records_ / "tavrel.pid"); }));
  pid_t pid = 0;
  // The shell creates the pid file before echo writes to it, so the file can exist and be empty
  // for a moment. The wait goes on until a number has been read.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream(records_ / "tavrel.pid") >> pid;
    return pid > 0;
  }));
  // Noted before the stop, so TearDown kills the sleeping program whatever the checks below find.
  leftRunning_.push_back(pid);
  SetEvent(stop_);
  worker.join();
  EXPECT_EQ(state, u"failed");
  EXPECT_EQ(CountInLog("Process still running but shutdown requested!"), 1u);
  // Signal 0 sends nothing and just tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);  // the scanner was left running
}

TEST_F(Executor, UninstallSucceedsOnExitCodeZeroAndNeedsItsCommand) {
  InstallProgram("uninstall", "uninstall");
  struct Case {
    const char* code;
    const char16_t* state;
  } cases[] = {{"0", u"success"}, {"1", u"failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SetExitCode("uninstall", c.code);
    Forget("uninstall");
    EXPECT_EQ(Run(u"uninstall"), c.state);
    EXPECT_EQ(RecordOf("uninstall"), Expected({"-s"}));
  }
  // With the registry value gone, the action must fail before it starts anything. The record is
  // removed first, so the final check speaks about this last run.
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.DeleteValue(std::string("SOFTWARE\\Norvane\\Halvrin"), "UninstallCommand"));
  Forget("uninstall");
  EXPECT_EQ(Run(u"uninstall"), u"failed");
  EXPECT_EQ(CountInLog("Failed to read uninstallation command: 1"), 1u);
  EXPECT_FALSE(Started("uninstall"));
}

TEST_F(Executor, HotfixGetsItsUrlAsOneArgumentAndABadUrlStartsNothing) {
  InstallProgram("hotfix", "hotfix");
  // The characters ?, = and & would mean something to a shell or a sloppy splitter; the record
  // must show the URL whole, as a single argument.
  const std::string url = "https://updates.example.com/hotfix/1.2?a=b&c=d";
  EXPECT_EQ(Run(u"install_hotfix", 5, NorvString::Utf8ToWide(json{{"url", url}}.dump())),
            u"success");
  EXPECT_EQ(RecordOf("hotfix"), Expected({"--download_and_install", url}));
  Forget("hotfix");

  // The prefix has 20 characters, so this URL is 3000 long.
  const std::string longUrl = "https://example.com/" + std::string(2980, 'a');
  // The bad cases cover an empty, overlong or non-string URL, schemes other than https, a URL
  // without a host, characters that matter to quoting or to a shell, and params that are empty, no
  // object, not JSON or nested 10000 deep. All must give the one state for a wrong URL and start
  // no program.
  const std::string cases[] = {
      json{{"url", ""}}.dump(),
      json{{"url", "https://example.com/\" --evil"}}.dump(),
      "not json",
      json{{"url", "http://example.com/fix"}}.dump(),
      json{{"url", "file:///C:/fix.exe"}}.dump(),
      json{{"url", "https://example.com/a b"}}.dump(),
      "{\"url\":\"https://example.com/\"}\n2026-01-01 00:00:00.000 [1.1]  I: forged",
      json{{"url", longUrl}}.dump(),
      json{{"url", "https://example.com/a\\b"}}.dump(),
      json{{"url", "https://example.com/$(id)"}}.dump(),
      json{{"url", "https://example.com/`id`"}}.dump(),
      json{{"url", "https://example.com/it's"}}.dump(),
      json{{"url", "https://"}}.dump(),
      json{{"url", 7}}.dump(),
      json::array({json{{"url", url}}}).dump(),
      "",
      std::string(10000, '[')};
  for (const auto& params : cases) {
    SCOPED_TRACE(params.substr(0, 80));
    EXPECT_EQ(Run(u"install_hotfix", 6, NorvString::Utf8ToWide(params)),
              u"install_hotfix_wrong_url");
    EXPECT_FALSE(Started("hotfix"));
  }

  // Params reach the log on one line of their own.
  EXPECT_EQ(CountInLog("\n2026-01-01 00:00:00.000 [1.1]  I: forged"), 0u);
  // The line break in params is logged as a question mark, so the forged text occurs once but does
  // not begin a line.
  EXPECT_EQ(CountInLog("?2026-01-01 00:00:00.000 [1.1]  I: forged"), 1u);

  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(
      registry.DeleteValue(std::string("SOFTWARE\\Norvane\\Halvrin\\Hotfixes"), "HotfixCommand"));
  // The URL is good this time, so the state is "failed" and not the one for a wrong URL: what is
  // missing is the installer's command.
  EXPECT_EQ(Run(u"install_hotfix", 7, NorvString::Utf8ToWide(json{{"url", url}}.dump())),
            u"failed");
  EXPECT_EQ(CountInLog("Failed to read hotfix command: 1"), 1u);
  EXPECT_FALSE(Started("hotfix"));
}

TEST_F(Executor, ResetStatisticsZeroesTheEngineCountersWithoutCallbacks) {
  // The library must be mapped for the action to reach the engine; the next test shows the failure
  // without it. The counter is set to 5 first, so that the 0 read later can come from nothing but
  // the reset.
  kavo_test::EngineProcess engine;
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(
      engine.Tool({{"op", "setting"}, {"key", "kavo.stat.counters.ods.deleted"}, {"value", 5}})
          .value("r", -1),
      0);
  EXPECT_EQ(Run(u"reset_antivirus_statistics"), u"success") << Log();
  // Starts at -1, so a getter that leaves it alone cannot pass for a counter of zero.
  int32_t value = -1;
  ASSERT_EQ(kavo_api::imports::NORVKAVO_GetSettingInt("kavo.stat.counters.ods.deleted", &value),
            0u);
  EXPECT_EQ(value, 0);
  // The command log records the calls, not the context's options.
  bool reset = false;
  for (const json& line : engine.Log()) reset = reset || line.value("ctl", -1) == 10;
  EXPECT_TRUE(reset);

  // The library stays mapped here while the engine is gone, so this failure comes from the call
  // and not from loading the library.
  engine.Kill();
  EXPECT_EQ(Run(u"reset_antivirus_statistics"), u"failed");
}

TEST_F(Executor, ResetStatisticsFailsWhenTheEngineLibraryIsNotMapped) {
  EXPECT_EQ(Run(u"reset_antivirus_statistics"), u"failed");
  EXPECT_EQ(CountInLog("kavoapi delayload error: 1; load error: "), 1u) << Log();
}

TEST_F(Executor, IsolationAndStatusUpdateWriteTheirSettings) {
  EXPECT_EQ(Run(u"isolate_from_network"), u"success");
  EXPECT_EQ(Read(u"windows.firewall.network_isolation.enabled"), true);
  EXPECT_EQ(Run(u"release_from_network_isolation"), u"success");
  EXPECT_EQ(Read(u"windows.firewall.network_isolation.enabled"), false);

  CoreRecorder core;
  // The trigger works as a counter: the action adds one to the stored value, so 41 must become 42.
  WriteInt(u"windows.trigger_status_update", 41);
  EXPECT_EQ(Run(u"send_full_status"), u"success");
  EXPECT_EQ(ReadInt(u"windows.trigger_status_update"), 42);
  // The message arrives on the server's side in its own time, so the test waits for it before it
  // counts.
  ASSERT_TRUE(WaitUntil([&] { return !core.Messages().empty(); }));
  auto messages = core.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 3u);
  EXPECT_EQ(messages[0].second, "{}");
}

TEST_F(Executor, UnknownActionIsNotImplemented) {
  // The action is not in the catalogue, so the executor itself has to refuse it, with a state of
  // its own rather than "failed".
  EXPECT_EQ(Run(u"format_disk"), u"not_implemented");
  EXPECT_EQ(CountInLog("Unknown action received: format_disk"), 1u);
}

TEST_F(Executor, DiagnosticsCollectionRunsTheToolAsSystemWithTheArchivePathAsOneArgument) {
  // A server edition asks nobody for consent; the tool records its run and leaves no archive.
  NorvOs::SetSystemVersionForTesting(10, 0, 17763, 0, VER_NT_SERVER);
  // The tool's name contains a subfolder, which InstallProgram does not create.
  fs::create_directories(install_ / "diagnostics");
  InstallProgram("diagnostics/norvdiag.exe", "norvdiag");
  const std::u16string state = Run(u"collect_norvdiag", 5, u"{}");
  // The version override is undone right after the run, ahead of the checks, so that it does not
  // reach other tests.
  NorvOs::ResetSystemVersionForTesting();
  EXPECT_EQ(RecordOf("norvdiag"),
            Expected({"/silent", "/out=C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip"}));
  // The expected state comes from the collector's own mapping. The check after it makes sure that
  // this is not just the state of an unknown action.
  EXPECT_EQ(state, remoteactions::diagnostics::CollectNORVDiagExecutor::norvDiagErrorCodeToString(
                       remoteactions::diagnostics::kNoArchive));
  EXPECT_NE(state, u"not_implemented");
  EXPECT_EQ(CountInLog("Norvdiag archive does not exist"), 1u);
}

TEST_F(Executor, UpdateChecksAskTheAgentAndFailWithoutIt) {
  // No software updater answers here: its step ends after a second.
  WriteInt(remoteactions::kScanWaitSetting, 1);
  // The agent's library is not mapped yet, so both update checks fail; the load error is counted
  // after the first of them.
  EXPECT_EQ(Run(u"scan_for_avdb_updates"), u"failed");
  EXPECT_EQ(CountInLog("JELKO API failed to load "), 1u);
  EXPECT_EQ(Run(u"scan_for_updates"), u"failed");

  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  CoreRecorder core;
  EXPECT_EQ(Run(u"scan_for_updates"), u"success");
  EXPECT_EQ(Run(u"scan_for_avdb_updates"), u"success");
  ::jelko::State state;
  ASSERT_EQ(::jelko::ReadState(state), 0);
  // The two failed runs left no check behind, so the agent's state holds just the two that
  // succeeded.
  ASSERT_EQ(state.checks.size(), 2u);
  EXPECT_EQ(state.checks[0].client, "remote_action_handler");
  ASSERT_TRUE(WaitUntil([&] { return !core.Messages().empty(); }));
  auto messages = core.Messages();
  // Two actions succeeded, yet the core gets a single message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 3u);
  EXPECT_EQ(messages[0].second, "{}");
}

TEST_F(Executor, SoftwareUpdaterResultsGiveTheirStatesAfterTheAcknowledgement) {
  StartTrabo();
  // Three results have states of their own. Any other text, even an empty or unfamiliar one,
  // counts as success once the updater has acknowledged.
  struct Case {
    json result;
    const char16_t* state;
  } cases[] = {{"reboot_needed", u"trabo_reboot_needed"},
               {"partial_failed", u"trabo_partial_failed"},
               {"failed", u"failed"},
               {"success", u"success"},
               {"", u"success"},
               {"installed 3 of 3", u"success"}};
  int64_t command = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    ScriptTrabo("scan", {{"result", c.result}});
    EXPECT_EQ(Run(u"scan_for_software_updates", command), c.state) << TraboLog();
    EXPECT_EQ(Read(kScanResult), c.result);
    // The progress message went first.
    json status = recorder->StatusOf(command);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["details"]["command.status"]["status"], "Ongoing");
    EXPECT_EQ(status["details"]["command.status"]["taskstatus"], "Ongoing");
    ++command;
  }
  EXPECT_EQ(remoteactions::StateToStatus().at(u"trabo_reboot_needed"), u"Finished");
  EXPECT_EQ(remoteactions::StateToTaskStatus().at(u"trabo_reboot_needed"), u"TRABORebootNeeded");
  EXPECT_EQ(CountInLog("Operation completed with status: reboot_needed"), 1u);
  // The log says "Install" for scans too, so this line appears once for each of the six runs.
  EXPECT_EQ(CountInLog("Install operation acknowledged"), std::size(cases));
  // Each operation had a start value of its own, acknowledged as given.
  auto starts = TraboStarts("scan");
  ASSERT_EQ(starts.size(), std::size(cases));
  // Several runs can fall within one second of the clock, so strictly rising values show that a
  // start value is more than the current time.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GT(starts[i], starts[i - 1]);
  EXPECT_EQ(ReadInt(kScanAck), starts.back());
}

TEST_F(Executor, InstallWritesTheUpdateListBeforeItsStartValue) {
  StartTrabo();
  // The list has to be stored before the start value, because the updater reads it as soon as the
  // start value changes; in the other order it could install an older list.
  ScriptTrabo("install", {{"result", "reboot_needed"}});
  EXPECT_EQ(Run(u"install_software_updates", 30, u"[\"KB5001\",\"KB5002\"]"),
            u"trabo_reboot_needed");
  // The updater read the list when it saw the start value.
  EXPECT_EQ(CountInTraboLog("Updates to install: \"[\"KB5001\",\"KB5002\"]\""), 1u) << TraboLog();
  EXPECT_EQ(Read(kUpdatesToInstall), "[\"KB5001\",\"KB5002\"]");
  ScriptTrabo("install", {{"result", "success"}});
  // A run without params must write an empty list over the one from the first run, or the updater
  // would install those updates again.
  EXPECT_EQ(Run(u"install_software_updates", 31), u"success");
  EXPECT_EQ(CountInTraboLog("Updates to install: \"\""), 1u) << TraboLog();
  EXPECT_EQ(Read(kUpdatesToInstall), "");
  EXPECT_EQ(TraboStarts("install").size(), 2u);
  // The two operations have separate keys, so an install must not set off a scan.
  EXPECT_TRUE(TraboStarts("scan").empty());
}

TEST_F(Executor, TwoScansWithinOneSecondHaveStartValuesOfTheirOwnAndBothComplete) {
  // A start value left from an earlier run, ahead of the clock, and one acknowledged further on.
  const int64_t ahead = static_cast<int64_t>(std::time(nullptr)) + 100;
  WriteInt(kScanStart, ahead);
  WriteInt(kScanAck, ahead + 5);
  StartTrabo();
  EXPECT_EQ(Run(u"scan_for_software_updates", 40), u"success");
  EXPECT_EQ(Run(u"scan_for_software_updates", 41), u"success");
  auto starts = TraboStarts("scan");
  ASSERT_EQ(starts.size(), 2u) << TraboLog();
  EXPECT_EQ(starts[0], ahead + 6);
  EXPECT_EQ(starts[1], ahead + 7);
}

TEST_F(Executor, AnUpdaterThatStartsLateAnswersTheWaitingOperation) {
  const int64_t before = ReadInt(kInstallStart, 0);
  Running running(*this, u"install_software_updates", 45, u"[\"KB7\"]");
  // The updater is started after the start value has been written, so it has to find a waiting
  // operation when it comes up and not just react to a change.
  ASSERT_TRUE(WaitUntil([&] { return ReadInt(kInstallStart, 0) > before; }));
  StartTrabo();
  EXPECT_EQ(running.Wait(), u"success");
  EXPECT_EQ(TraboStarts("install"), std::vector<int64_t>{ReadInt(kInstallStart)});
  EXPECT_EQ(CountInTraboLog("Updates to install: \"[\"KB7\"]\""), 1u) << TraboLog();
}

// The stand-in runs as the system account: a script that another account could have written is
// refused, as is one that does not parse, and the default answer is given.
TEST_F(Executor, TheUpdaterStandInTakesOnlyItsOwnAccountsScripts) {
  StartTrabo();
  const fs::path script = root() / "drive_c/ProgramData/Norvane/Trabo/scan.json";
  ScriptTrabo("scan", {{"result", "failed"}});
  ::chmod(script.c_str(), 0666);
  // The script says "failed", so "success" shows that it was refused and the default answer was
  // used.
  EXPECT_EQ(Run(u"scan_for_software_updates", 120), u"success");
  // ScriptTrabo puts a new file with mode 0644 in place of the old one, so the change of owner is
  // the one reason left for this refusal.
  ScriptTrabo("scan", {{"result", "failed"}});
  ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Run(u"scan_for_software_updates", 121), u"success");
  EXPECT_EQ(CountInTraboLog("refused: not a regular file of this account"), 2u) << TraboLog();
  // One result of the wrong type, one text that does not parse, one unknown ack word and one
  // negative duration.
  for (const char* text :
       {"{\"result\": 5}", "[", "{\"ack\": \"sometimes\"}", "{\"duration_ms\": -1}"}) {
    SCOPED_TRACE(text);
    // The old file still belongs to account 65534; removing it first gives the new one the test's
    // own account, so it is refused for its content.
    fs::remove(script);
    std::ofstream(script) << text;
    ::chmod(script.c_str(), 0644);
    EXPECT_EQ(Run(u"scan_for_software_updates", 122), u"success");
  }
  // Two refusals for mode and owner and four for content make six.
  EXPECT_EQ(CountInTraboLog(" refused: "), 6u) << TraboLog();

  win32::testing::ProgramRun help = win32::testing::RunProgram(TRABO_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: trabo"), std::string::npos);
  win32::testing::ProgramRun wrong = win32::testing::RunProgram(TRABO_PATH, {"--now"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("unknown argument --now"), std::string::npos);
}

// The rule is the largest of the clock, the stored start plus one and the stored ack plus one.
// With now 1000, start 1001 and ack 1005 the candidates are 1000, 1002 and 1006, so 1006 is used.
TEST(SoftwareUpdaterStartValue, IsLaterThanWhatIsStored) {
  struct Case {
    // Negative stored values lose to the clock. INT64_MAX has no successor, so it is passed over
    // and the clock's 1000 stands, rather than a sum that overflows.
    int64_t now, start, ack, expected;
  } cases[] = {{1000, 0, 0, 1000},        {1000, 1000, 0, 1001},    {1000, 999, 1000, 1001},
               {1000, 1001, 1005, 1006},  {1000, 1003, 1001, 1004}, {1000, -5, -7, 1000},
               {1000, INT64_MAX, 0, 1000}};
  for (const auto& c : cases)
    EXPECT_EQ(remoteactions::NextStartValue(c.now, c.start, c.ack), c.expected)
        << c.now << " " << c.start << " " << c.ack;
}

TEST_F(Executor, AnAckOfAnotherValueOrWrittenAsAStringLeavesTheWaitGoing) {
  StartTrabo();
  struct Case {
    const char* ack;
    const char* line;  // what the plug-in logs of it, if anything
  } cases[] = {{"other", nullptr},
               {"string", "Invalid value type. Expected: int, Actual: TolmZendraType_String"}};
  int64_t command = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    ScriptTrabo("scan", {{"result", "partial_failed"}, {"ack", c.ack}});
    // Counted before the run, so the wait below ends on the answer to this operation.
    const size_t answered = CountInTraboLog(std::string("ack ") + c.ack);
    Running running(*this, u"scan_for_software_updates", command++);
    ASSERT_TRUE(WaitUntil([&] { return CountInTraboLog(std::string("ack ") + c.ack) > answered; }))
        << TraboLog();
    if (c.line != nullptr) {
      ASSERT_TRUE(WaitForLog(c.line)) << Log() << TraboLog();
    }
    // By now the updater has answered, so an action that took the wrong ack for the right one
    // would have had its chance to end.
    EXPECT_FALSE(running.done());
    // The right acknowledgement ends the wait with the result the updater wrote.
    ASSERT_EQ(Delete(kScanAck), 0);
    // The test writes the matching ack by hand. The key was deleted just before, because a stored
    // string would keep its type and refuse a number.
    WriteInt(kScanAck, ReadInt(kScanStart));
    EXPECT_EQ(running.Wait(), u"trabo_partial_failed");
  }
}

TEST_F(Executor, WithoutAnUpdaterTheWaitEndsAfterItsBoundAsUnknown) {
  // Different bounds for scan and install show in the log that each operation reads its own
  // setting.
  WriteInt(remoteactions::kScanWaitSetting, 1);
  WriteInt(remoteactions::kInstallWaitSetting, 2);
  EXPECT_EQ(Run(u"scan_for_software_updates", 60), u"unknown");
  EXPECT_EQ(CountInLog("did not acknowledge the operation within 1 seconds"), 1u) << Log();
  EXPECT_EQ(Run(u"install_software_updates", 61, u"[\"KB1\"]"), u"unknown");
  EXPECT_EQ(CountInLog("did not acknowledge the operation within 2 seconds"), 1u) << Log();
  // The subscriptions ended with the operations.
  EXPECT_EQ(CountInLog("Cannot unsubscribe"), 0u);
  // A bound that is no positive number is the default; only the written ones count.
  Delete(remoteactions::kScanWaitSetting);
  // The text "1" is no number, so the default bound applies. The test does not sit it out: once
  // the operation is under way it sets the stop event.
  WriteJson(remoteactions::kScanWaitSetting, "1");
  Running running(*this, u"scan_for_software_updates", 62);
  ASSERT_TRUE(WaitForLog("Trabo operaration", 3));
  ASSERT_TRUE(WaitUntil([&] { return ReadInt(kScanStart) > 0 && recorder->CountOf(62) > 0; }));
  SetEvent(stop_);
  EXPECT_EQ(running.Wait(), u"unknown");
  // Still two: an operation ended by a stop is not logged as one whose time ran out.
  EXPECT_EQ(CountInLog("did not acknowledge the operation within"), 2u);
}

TEST_F(Executor, AStopDuringTheWaitEndsItAsUnknown) {
  const int64_t before = ReadInt(kInstallStart, 0);
  Running running(*this, u"install_software_updates", 70, u"[]");
  // The start value shows that the operation has begun, so the stop falls into the wait and not
  // before it.
  ASSERT_TRUE(WaitUntil([&] { return ReadInt(kInstallStart, 0) > before; }));
  SetEvent(stop_);
  EXPECT_EQ(running.Wait(), u"unknown");
  EXPECT_EQ(CountInLog("Operation is stopped."), 1u);
}

// What an administrator may write to the keys while the plug-in waits: values of every type on
// the ack key give their type error and no end of the wait; a result that is no text, or none,
// gives "unknown".
TEST_F(Executor, ValuesOfEveryTypeOnTheAckAndResultKeysEndInErrorLinesOrUnknown) {
  struct Case {
    json result;  // null: no result stored
  } cases[] = {{5}, {json::object({{"a", 1}})}, {true}, {nullptr}};
  int64_t command = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    const int64_t before = ReadInt(kScanStart, 0);
    // A result left by an earlier case would be read as this one's, so the key is emptied first;
    // the null case leaves it that way.
    Delete(kScanResult);
    if (!c.result.is_null()) WriteJson(kScanResult, c.result);
    Running running(*this, u"scan_for_software_updates", command++);
    ASSERT_TRUE(WaitUntil([&] { return ReadInt(kScanStart, 0) > before; }));
    const int64_t start = ReadInt(kScanStart);
    const size_t errors = CountInLog("Invalid value type. Expected: int, Actual: ");
    // The store keeps a value's type: each value of another type follows a removal.
    Delete(kScanAck);
    // A number, but not the start value: it gives no type error and must not end the wait either.
    WriteInt(kScanAck, start - 1);
    ASSERT_EQ(Delete(kScanAck), 0);
    WriteJson(kScanAck, "text");
    ASSERT_EQ(Delete(kScanAck), 0);
    WriteBool(kScanAck, true);
    ASSERT_EQ(Delete(kScanAck), 0);
    WriteJson(kScanAck, json::array({start}));
    ASSERT_EQ(Delete(kScanAck), 0);
    WriteJson(kScanAck, json::object({{"ack", start}}));
    ASSERT_EQ(Delete(kScanAck), 0);
    WriteInt(kScanAck, start - 1);
    // Five removals, the text and the bool at least; the array and the object (whose members
    // are notified one by one) acknowledge nothing either.
    ASSERT_TRUE(WaitForLog("Invalid value type. Expected: int, Actual: ", errors + 7)) << Log();
    EXPECT_FALSE(running.done());
    WriteInt(kScanAck, start);
    EXPECT_EQ(running.Wait(), u"unknown");
  }
  for (const char* type : {"TolmZendraType_String", "TolmZendraType_Bool", "TolmZendraType_None"})
    EXPECT_GE(CountInLog(std::string("Expected: int, Actual: ") + type), 1u) << type;
  // Each case ends its wait with the right ack and then finds no text under the result key, which
  // gives one such line for each of the four.
  EXPECT_EQ(CountInLog("Operation completed without a readable result"), std::size(cases));

  // A change of the ack key's constraints arrives as its own type.
  const int64_t before = ReadInt(kScanStart, 0);
  Running running(*this, u"scan_for_software_updates", 90);
  ASSERT_TRUE(WaitUntil([&] { return ReadInt(kScanStart, 0) > before; }));
  ASSERT_EQ(remoteactions::keltra::TolmZendra_SetConstraints(writer(), kScanAck, 2), 0);
  ASSERT_TRUE(WaitForLog("Expected: int, Actual: TolmZendraType_Constraint")) << Log();
  // The result goes in before the ack, since the matching ack is what makes the executor read the
  // result.
  WriteJson(kScanResult, "failed");
  WriteInt(kScanAck, ReadInt(kScanStart));
  EXPECT_EQ(running.Wait(), u"failed");
}

// The store keeps a value's type, so a start key that an administrator gave another type cannot
// take the start value: the operation fails at once, and runs again once the value is removed.
TEST_F(Executor, AStartKeyOfAnotherTypeFailsTheOperationAtOnce) {
  StartTrabo();
  // A string, an object, an array and a bool: one of each type that cannot take an integer start
  // value.
  const json values[] = {"12", json::object({{"a", 1}}), json::array({1, 2}), false};
  int64_t command = 100;
  for (const json& value : values) {
    SCOPED_TRACE(value.dump());
    Delete(kScanStart);
    WriteJson(kScanStart, value);
    EXPECT_EQ(Run(u"scan_for_software_updates", command++), u"failed") << Log();
  }
  EXPECT_EQ(CountInLog("Failed to start operation (" + Narrow(kScanStart) +
                       "). Zendra error: InvalidType"),
            std::size(values));
  // The updater was watching all the while, and none of these values may count as the start of an
  // operation.
  EXPECT_TRUE(TraboStarts("scan").empty());
  Delete(kScanStart);
  EXPECT_EQ(Run(u"scan_for_software_updates", command), u"success");
}

// The installation's base settings make the start key read-only: the start value cannot be
// written, and the operation fails without waiting.
TEST_F(Executor, AReadOnlyStartKeyFailsTheOperation) {
  StartTrabo();
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  constexpr char16_t kLatebound[] = u"SOFTWARE\\Norvane\\Halvrin\\Latebound";
  ASSERT_TRUE(registry.CreateKey(kLatebound));
  ASSERT_TRUE(registry.WriteString(kLatebound, u"LateboundPath",
                                   u"C:\\Program Files\\Norvane\\Latebound\\"));
  fs::path folder = root() / "drive_c/Program Files/Norvane/Latebound/100/settings";
  fs::create_directories(folder);
  // The leaf makes the start key a read-only integer with default 0; the schema around it nests
  // one object for each part of the dotted name in kScanStart.
  json leaf = {{"type", "integer"}, {"default", 0}, {"readonly", true}};
  json schema = {{"windows",
                  {{"type", "object"},
                   {"properties",
                    {{"software_updater",
                      {{"type", "object"},
                       {"properties",
                        {{"remote_operations",
                          {{"type", "object"},
                           {"properties",
                            {{"scan_for_updates",
                              {{"type", "object"}, {"properties", {{"start", leaf}}}}}}}}}}}}}}}}}};
  std::ofstream(folder / "vessa.zendra")
      << json{{"data", {{"eff_schema", schema}, {"values", json::object()}}}}.dump();
  // The store reloads the installation's base settings when an administrator asks.
  HANDLE reply = nullptr;
  ASSERT_EQ(BexloCreateMessage(&reply), 0);
  ASSERT_EQ(BexloSend("ZENDRA_SERVICE", 0, 2, nullptr, 0, reply, nullptr), 0);
  EXPECT_EQ(BexloMessageGetReturnCode(reply), 0);
  BexloDeleteMessage(reply);
  // The reload may take effect after the reply, so the test polls until the lowest constraint bit
  // is set. Starting the scan earlier could still find the key writable.
  ASSERT_TRUE(WaitUntil([&] {
    int error = 0;
    return (remoteactions::keltra::TolmZendra_GetConstraints(writer(), kScanStart, &error) & 1) !=
           0;
  }));
  EXPECT_EQ(Run(u"scan_for_software_updates", 95), u"failed");
  EXPECT_EQ(CountInLog("Failed to start operation (" + Narrow(kScanStart) + "). Zendra error: "),
            1u)
      << Log();
  // The start key keeps the base settings' value (which the updater may have taken for one).
  EXPECT_EQ(ReadInt(kScanStart), 0);
  // Passes with no entries too: the updater may or may not have taken the default 0 for a start
  // value, but it must not have seen another one.
  for (int64_t start : TraboStarts("scan")) EXPECT_EQ(start, 0);
  // The install operation's keys are not covered.
  EXPECT_EQ(Run(u"install_software_updates", 96), u"success");
}

TEST_F(Executor, ScanForUpdatesAlsoHasTheUpdaterScanAndIgnoresItsState) {
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Jelkoapi.dll", JELKOAPI_PATH));
  CoreRecorder core;
  StartTrabo();
  // The updater's scan fails, yet the action as a whole succeeds, because the agent's check
  // decides its state. The log line below proves that the updater's result was really read.
  ScriptTrabo("scan", {{"result", "failed"}});
  EXPECT_EQ(Run(u"scan_for_updates", 110), u"success");
  EXPECT_EQ(TraboStarts("scan").size(), 1u) << TraboLog();
  EXPECT_EQ(CountInLog("Operation completed with status: failed"), 1u);
  json status = recorder->StatusOf(110);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["details"]["command.status"]["status"], "Ongoing");
  EXPECT_EQ(status["details"]["command.status"]["taskstatus"], "Ongoing");
  EXPECT_EQ(recorder->CountOf(110), 1u);  // only the progress: the final result is the plug-in's
}

TEST_F(Executor, UserInterfaceRunWaitsForASessionUntilStopped) {
  InstallProgram("Lanth_32.exe", "lanth");
  // With no sessions there is nobody to show a window to, so executeUi has to wait.
  ASSERT_EQ(win32::wts::WriteSessions({}), ERROR_SUCCESS);
  // Starts as true, so the false checked below can come from the call alone.
  bool result = true;
  uint32_t code = 0;
  std::thread worker([&] {
    RemoteActionExecutor executor(handle_, stop_);
    result = executor.executeUi(u"Consent", stop_, code);
  });
  // Waiting for the entry line makes sure that the stop reaches a call already under way.
  ASSERT_TRUE(WaitForLog("Entering: RemoteActionExecutor::executeUi"));
  SetEvent(stop_);
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(CountInLog("Stophandle signaled, skipping"), 1u);
  EXPECT_FALSE(Started("lanth"));
}

TEST_F(Executor, UserInterfaceRunStartsInTheSessionOnceAUserLogsOn) {
  InstallProgram("Lanth_32.exe", "lanth");
  SetExitCode("lanth", "4");
  ASSERT_EQ(win32::wts::WriteSessions({}), ERROR_SUCCESS);
  bool result = false;
  uint32_t code = 0;
  std::thread worker([&] {
    RemoteActionExecutor executor(handle_, stop_);
    result = executor.executeUi(u"Consent", stop_, code);
  });
  ASSERT_TRUE(WaitForLog("Entering: RemoteActionExecutor::executeUi"));
  // Session 0 has no user, session 1 belongs to user 65534. The launcher must choose the second,
  // which the record confirms with its first two lines.
  ASSERT_EQ(win32::wts::WriteSessions({win32::wts::Session{0, WTSActive, std::nullopt, u"Services"},
                                       win32::wts::Session{1, WTSActive, 65534, u"Console"}}),
            ERROR_SUCCESS);
  worker.join();
  EXPECT_TRUE(result);
  // The launcher's exit code comes back through the reference argument, apart from the bool that
  // says whether the run took place.
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(RecordOf("lanth"),
            (std::vector<std::string>{"65534", "1", "arg:--run_dotnet_app", "arg:Consent"}));
}

// The plug-in with its own executors: a back-end order runs the scanner and is reported.
class ExecutorInPlugin : public Executor {
 protected:
  remoteactions::ActionExecutorFactory ExecutorFactory() override {
    return remoteactions::MakeRemoteActionExecutor;
  }
};

TEST_F(ExecutorInPlugin, ScanOrderRunsTheScannerAndReportsProgressThenItsResult) {
  InstallProgram("Tavrel", "tavrel");
  SetExitCode("tavrel", "3");
  MarkSynchronised();
  // The order is stored before the plug-in starts, so it has to pick up what is already pending.
  WriteJson(u"windows.remote_actions_pending", {{"id_9", Request("scan_for_malware", 9, 91)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_9"));
  EXPECT_EQ(RecordOf("tavrel"), Expected({"-s", "-f"}));
  EXPECT_EQ(Done()["id_9"]["status"], "Finished");
  EXPECT_EQ(Done()["id_9"]["task_status"], "SuccessInfectionsDetected");
  // At least two messages are expected for this command: the progress from the executor and the
  // result from the plug-in, checked below in that order.
  ASSERT_TRUE(WaitUntil([&] { return recorder->CountOf(91) >= 2; }));
  auto statuses = recorder->Statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["details"]["command.status"]["status"], "Ongoing");
  EXPECT_EQ(statuses[1]["details"]["command.status"]["taskstatus"], "SuccessInfectionsDetected");
}

TEST_F(ExecutorInPlugin, IsolationOrderChangesTheFirewallSetting) {
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending", {{"id_4", Request("isolate_from_network", 4, 41)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_4"));
  EXPECT_EQ(Read(u"windows.firewall.network_isolation.enabled"), true);
  EXPECT_EQ(Done()["id_4"]["task_status"], "Success");
}

TEST_F(ExecutorInPlugin, ASilentUpdaterHoldsTheFastQueueOnlyUntilTheBound) {
  // The bound is two seconds and no updater runs, so the first order ends as unknown. The
  // isolation order behind it must still be carried out.
  WriteInt(remoteactions::kScanWaitSetting, 2);
  MarkSynchronised();
  WriteJson(u"windows.remote_actions_pending",
            {{"id_1", Request("scan_for_software_updates", 1, 11)},
             {"id_2", Request("isolate_from_network", 2, 21)}});
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_1")) << Log();
  ASSERT_TRUE(WaitForDone("id_2")) << Log();
  EXPECT_EQ(Done()["id_1"]["status"], "UnknownError");
  EXPECT_EQ(Done()["id_2"]["task_status"], "Success");
  EXPECT_EQ(Read(u"windows.firewall.network_isolation.enabled"), true);
  EXPECT_EQ(CountInLog("did not acknowledge the operation within 2 seconds"), 1u);
}

// 666 stands for a program still running at a stop; a POSIX process cannot exit with it, so the
// tables are checked here and the programs above exit with what they can.
TEST(ExecutorStates, ExitCodesGiveTheirStates) {
  EXPECT_EQ(remoteactions::ScanStateOf(3), u"infections_found");
  EXPECT_EQ(remoteactions::ScanStateOf(0), u"infections_not_found");
  EXPECT_EQ(remoteactions::ScanStateOf(2), u"failed");
  EXPECT_EQ(remoteactions::ScanStateOf(666), u"unknown");
  EXPECT_EQ(remoteactions::ScanStateOf(154), u"failed");
  EXPECT_EQ(remoteactions::UninstallStateOf(0), u"success");
  // An uninstaller still running at a stop counts as success, whereas a scanner in the same
  // position gives "unknown".
  EXPECT_EQ(remoteactions::UninstallStateOf(666), u"success");
  EXPECT_EQ(remoteactions::UninstallStateOf(1), u"failed");
}

TEST(ExecutorCommandLine, ArgumentsComeBackOneByOneFromTheRuntimesSplitting) {
  const std::u16string cases[] = {u"plain",         u"",          u"two words", u"C:\\Data\\",
                                  u"C:\\My Data\\", u"a\"b",      u"a\\\"b",    u"\\\\",
                                  u"tab\there",     u"\"quoted\""};
  for (const auto& argument : cases) {
    // The line holds the program, "-t", the argument under test and "last", so splitting it must
    // give four parts. An empty argument left unquoted would give three.
    std::u16string line =
        u"\"C:\\p.exe\" " + remoteactions::BuildArguments({u"-t", argument, u"last"});
    auto split = win32::process::SplitCommandLine(line);
    ASSERT_EQ(split.size(), 4u) << Narrow(line);
    EXPECT_EQ(split[2], argument) << Narrow(line);
    EXPECT_EQ(split[3], u"last");
  }
}

}  // namespace
}  // namespace remoteactions_test
