// The status handler library as the updater's stand-in drives it: trabo loads Drovik by path and
// makes scripted calls on a fresh machine, with the status channel's receiver (trabo
// status-server) running or not; the storage key is read with the reg tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "storage_testing.h"
#include "trabo/status_record.h"
#include "trabo/status_reporter.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norv::trabo::common::StatusRecord;
using norv::trabo::common::Type;
using win32::testing::ChildOptions;
using win32::testing::ProgramRun;
using win32::testing::RunProgram;

// Queried below with /reg:32, so the tests look at the 32-bit view of the registry.
constexpr char kKey[] = "HKLM\\Software\\Norvane\\trabo\\PatchStorage";
// In the numeric order of Type: tests cast an index in this array to a Type and compare, so the
// order must not change.
const char* const kStatusCalls[] = {"OfflinePatchStatus",   "OfflinePatchStatusReturnCode",
                                    "OfflineMachineStatus", "OfflineMachineStatusReturnCode",
                                    "OnlinePatchStatus",    "OnlinePatchStatusReturnCode",
                                    "OnlineMachineStatus",  "OnlineMachineStatusReturnCode",
                                    "ExternalRebootRequest"};

// Runs a program in place of this child: args[0] the program, the rest its arguments.
TOLM_TEST_CHILD(Exec) {
  // The pointers refer to the strings in args, which stay alive until execv replaces the process.
  // execv takes non-const pointers but does not write through them, hence the cast.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  // Reached only when execv failed; 127 is the code a shell gives for a command it cannot find.
  return 127;
}

// Each test drives the handler through separate trabo processes and judges it from outside: by
// their output, the receiver's events file, the registry and the logs.
class DrovikTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Points the handler's delayed load at the built messaging library. A test can use the number
    // 100 again to map the same name to another path.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  }
  void TearDown() override {
    // Stopped before the machine is torn down, also when a failed assertion left the test early.
    StopReceiver();
    MachineTest::TearDown();
  }

  // The counter gives each script its own file, so two programs started side by side do not share
  // one.
  std::string WriteScript(const json& script) {
    const std::string path = (root() / ("script" + std::to_string(scripts++) + ".json")).string();
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before a program reads it. The mode set next lets a child under another account read the
    // file too.
    std::ofstream(path) << script.dump();
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // Waits for the program and returns its exit code and output, whereas StartTrabo returns at once
  // with a process id that the caller has to wait for.
  ProgramRun RunTrabo(const json& script, const ChildOptions& options = {}) {
    return RunProgram(TRABO_PATH, {"status", DROVIK_PATH, WriteScript(script)}, options);
  }
  pid_t StartTrabo(const json& script) {
    return win32::testing::SpawnChild("Exec",
                                      {TRABO_PATH, "status", DROVIK_PATH, WriteScript(script)});
  }

  // The receiver runs once its file is there.
  void StartReceiver() {
    // Set before the start, as the path is both the server's argument and the sign that it is
    // ready.
    events = root() / "events.txt";
    receiver = win32::testing::SpawnChild("Exec", {TRABO_PATH, "status-server", events.string()});
    ASSERT_TRUE(win32::testing::WaitFor([&] { return fs::exists(events); }));
  }
  void StopReceiver() {
    // Lets a test stop the receiver itself and TearDown call this again. The check also matters
    // for kill, which takes 0 and negative numbers as groups of processes.
    if (receiver <= 0) return;
    ::kill(receiver, SIGTERM);
    // The receiver has to end by itself with code 0 on SIGTERM; death by the signal fails the
    // test.
    EXPECT_EQ(win32::testing::WaitChild(receiver), 0);
    receiver = 0;
  }
  // One event is one line. A file that does not exist gives an empty list.
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The values of the storage key as reg query shows them; none when the key is missing.
  std::optional<std::map<std::string, std::string>> Values() {
    const ProgramRun run = RunProgram(REG_PATH, {"query", kKey, "/reg:32"});
    if (run.exitCode != 0) return std::nullopt;
    std::map<std::string, std::string> values;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      // Value lines are indented by four spaces; the line with the key's name is not and is
      // skipped.
      if (line.rfind("    ", 0) != 0) continue;
      std::istringstream fields(line);
      std::string name, type;
      fields >> name >> type;
      std::string data;
      std::getline(fields, data);
      // From "    finished    REG_DWORD    0x1" the stream takes the name and the type, and this
      // drops the blanks before 0x1. With no data find_first_not_of gives npos, which min cuts to
      // the length, so substr returns an empty string and does not throw.
      values[name] = data.substr(std::min(data.size(), data.find_first_not_of(' ')));
    }
    return values;
  }
  // A missing key and a missing value both give a JSON null, whose size is 0 and which is no
  // array.
  json Statuses() {
    auto values = Values();
    if (!values || !values->count("statuses")) return json();
    return json::parse(values->at("statuses"));
  }

  std::vector<std::string> DrovikLog(const fs::path& folder) {
    return updaterstatus_testing::LogMessages(folder / "trabo" / "Drovik.log");
  }
  // The log folder when trabo runs as root; runs under another account are looked up below that
  // account's home.
  fs::path MachineLogs() { return root() / "drive_c" / "ProgramData" / "Norvane" / "Log"; }

  // One set of arguments serves all the calls. State 1 has a name in both the patch and the
  // machine table, so either kind of record can be read back. The timestamp needs more than 32
  // bits, so a cut to 32 would show, and the id is given with braces although events carry it
  // without.
  static json StatusCall(const std::string& name) {
    return {{"call", name},      {"uri", "https://u/" + name},
            {"patch_id", 3},     {"machine_id", 4},
            {"state", 1},        {"timestamp", 0x0102030405},
            {"return_code", -2}, {"deployment_id", "{01234567-89AB-CDEF-0123-456789ABCDEF}"}};
  }
  static json AllStatusCalls() {
    json calls = json::array();
    for (const char* name : kStatusCalls) calls.push_back(StatusCall(name));
    return calls;
  }
  static std::string Expected(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  fs::path events;
  // Zero means that no receiver is running.
  pid_t receiver = 0;
  int scripts = 0;
};

// The two codes are E_INVALIDARG and E_NOINTERFACE. Neither attempt may create the storage key,
// and only the null pointer, not the unknown interface, leaves the log line, hence the count of
// one.
TEST_F(DrovikTest, ANullOutPointerOrAnUnknownInterfaceMakesNothing) {
  ProgramRun run = RunTrabo({{"null_out", true}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CreateDeployStatusHandler: 0x80070057, null pointer\n");
  run = RunTrabo({{"iid", "{11111111-2222-3333-4444-555555555555}"}});
  EXPECT_EQ(run.out, "CreateDeployStatusHandler: 0x80004002, null pointer\n");
  EXPECT_FALSE(Values());
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(DrovikLog(MachineLogs()),
                                                 "Null argument passed to CreateStatusHandler."),
            1u);
}

TEST_F(DrovikTest, TheLastReleaseMarksTheInstallationFinished) {
  ProgramRun run =
      RunTrabo({{"calls", {{{"call", "AddRef"}}, {{"call", "Release"}}, {{"call", "Release"}}}}});
  // Creation hands out one reference, so AddRef makes it 2 and the two releases lead to 1 and 0.
  // Reaching 0 is what sets finished to 1.
  EXPECT_EQ(run.out, Expected({"CreateDeployStatusHandler: 0x00000000", "AddRef: 2", "Release: 1",
                               "Release: 0"}));
  EXPECT_EQ(Values()->at("finished"), "0x1");
  // A live handler asked again: finished is 0 again (the process ends holding it).
  run = RunTrabo(
      {{"iid", "IUnknown"}, {"calls", {{{"call", "QueryInterface"}}, {{"call", "Release"}}}}});
  // Creation and QueryInterface make two references and a single Release leaves one, so the
  // handler is never destroyed and the 0 written at creation stays.
  EXPECT_EQ(run.out, Expected({"CreateDeployStatusHandler: 0x00000000",
                               "QueryInterface: 0x00000000", "Release: 1"}));
  EXPECT_EQ(Values()->at("finished"), "0x0");
}

TEST_F(DrovikTest, WithTheReceiverEveryCallIsOneEventAndNothingIsStored) {
  StartReceiver();
  json calls = AllStatusCalls();
  // A tenth call with a null URI, to be found as the last event.
  calls.push_back({{"call", "OnlinePatchStatus"}, {"uri", nullptr}});
  const ProgramRun run = RunTrabo({{"calls", calls}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const char* name : kStatusCalls) {
    EXPECT_NE(run.out.find(std::string(name) + ": 0x00000000\n"), std::string::npos) << name;
  }
  // Nine kinds of call plus the one with the null URI. The wait allows for the receiver writing
  // its file after trabo has ended.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Events().size() == 10; }));
  const auto lines = Events();
  for (size_t i = 0; i < std::size(kStatusCalls); ++i) {
    const StatusRecord record = json::parse(lines[i]).get<StatusRecord>();
    EXPECT_EQ(record.type, static_cast<Type>(i)) << lines[i];
    // The ninth call, the reboot request, has no status and so neither id nor timestamp.
    if (i < 8) {
      EXPECT_NE(lines[i].find("\"deploymentId\":\"01234567-89AB-CDEF-0123-456789ABCDEF\""),
                std::string::npos);
      // This is 0x0102030405 in decimal.
      EXPECT_NE(lines[i].find("\"timestamp\":4328719365"), std::string::npos) << lines[i];
    }
    // Only the online types carry the URI; 4 to 7 are their indexes.
    if (i >= 4 && i < 8) {
      const std::string name = kStatusCalls[i];
      EXPECT_EQ(record.trackingUri, u"https://u/" + std::u16string(name.begin(), name.end()));
    }
  }
  EXPECT_EQ(lines[8], R"({"type":"Type::ExternalRebootRequest"})");
  // The null URI arrives as an empty string, and the member is still present.
  EXPECT_NE(lines[9].find("\"trackingUri\":\"\""), std::string::npos) << lines[9];
  const auto values = Values();
  // The key itself exists, since creation wrote finished to it, but no record was added because
  // each was sent.
  EXPECT_FALSE(values->count("statuses"));
  EXPECT_EQ(values->at("finished"), "0x0");
}

TEST_F(DrovikTest, WithoutTheReceiverEveryCallIsStored) {
  const ProgramRun run = RunTrabo({{"calls", AllStatusCalls()}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  size_t zeros = 0;
  // Each search starts one character after the last hit, so every success line is counted once.
  for (size_t at = run.out.find(": 0x00000000\n"); at != std::string::npos;
       at = run.out.find(": 0x00000000\n", at + 1))
    ++zeros;
  EXPECT_EQ(zeros, 10u);  // the create and the nine calls
  const json stored = Statuses();
  ASSERT_EQ(stored.size(), 9u);
  // The stored array keeps the order of the calls, so the index is again the type.
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].get<StatusRecord>().type, static_cast<Type>(i));
  }
}

// With no receiver, two processes of four threads each add 40 records to the same stored value,
// 320 in all. An update that overwrote another's would leave a gap in some thread's sequence.
TEST_F(DrovikTest, ThreadsAndProcessesAtOnceLoseNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 40;
  auto script = [&](int firstMachine) {
    return json{{"calls",
                 {{{"call", "OfflineMachineStatus"},
                   {"machine_id", firstMachine},
                   {"threads", kThreads},
                   {"repeat", kCalls}}}}};
  };
  const pid_t first = StartTrabo(script(0));
  // Starting at 100 keeps the second process's machine ids clear of the first's, so each thread's
  // records can be told apart.
  const pid_t second = StartTrabo(script(100));
  EXPECT_EQ(win32::testing::WaitChild(first, 120000), 0);
  EXPECT_EQ(win32::testing::WaitChild(second, 120000), 0);
  std::map<int64_t, std::vector<int64_t>> seen;
  for (const json& element : Statuses()) {
    const StatusRecord record = element.get<StatusRecord>();
    seen[record.machine.machineId].push_back(record.machine.timestamp);
  }
  // Eight different machine ids, one for each thread of both processes.
  ASSERT_EQ(seen.size(), 2u * kThreads);
  std::vector<int64_t> expected(kCalls);
  // Each thread's timestamps must be 0 to 39 in this order: a lost, doubled or swapped record
  // changes the list. How the threads interleave is left open.
  for (int call = 0; call < kCalls; ++call) expected[call] = call;
  for (const auto& [thread, order] : seen) {
    EXPECT_EQ(order, expected) << thread;
  }
}

TEST_F(DrovikTest, WithoutTheMessagingLibraryTheRecordIsStored) {
  // The receiver does run here, so the absence of events can only come from the library that was
  // not loaded.
  StartReceiver();
  // The updater and the handler in a folder without the messaging library, which the map names
  // where there is none.
  const fs::path folder = root() / "updater";
  fs::create_directories(folder);
  const fs::path build = fs::path(TRABO_PATH).parent_path();
  for (const char* file : {"trabo", "Drovik.so", "Keltra_32.so", "win32.so"})
    fs::copy_file(build / file, folder / file);
  // Replaces the mapping made in SetUp with a path at which nothing exists.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll",
                                                  (root() / "missing" / "Bexlo.so").string()));
  const ProgramRun run = RunProgram((folder / "trabo").string(),
                                    {"status", (folder / "Drovik.so").string(),
                                     WriteScript({{"calls", {StatusCall("OnlinePatchStatus")}}})});
  EXPECT_EQ(run.out,
            Expected({"CreateDeployStatusHandler: 0x00000000", "OnlinePatchStatus: 0x00000000"}))
      << run.err;
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(
                DrovikLog(MachineLogs()),
                "Failed to send an event data. The messaging library cannot be loaded"),
            1u);
}

TEST_F(DrovikTest, AnOrdinaryAccountGetsZeroAndTheStorageLine) {
  const fs::path home = root() / "drive_c" / "Users" / "u65534";
  fs::create_directories(home);
  // The account must own its home for the handler to write a log there; changing the owner needs
  // the test to run as root.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ChildOptions nobody{.uid = 65534, .gid = 65534};
  nobody.extraEnv = {"LOCALAPPDATA=C:\\Users\\u65534"};
  const ProgramRun run = RunTrabo({{"calls", {StatusCall("OfflinePatchStatus")}}}, nobody);
  // The calls still answer zero although the record was neither sent nor stored; the failure is
  // told only by the log line checked below.
  EXPECT_EQ(run.out,
            Expected({"CreateDeployStatusHandler: 0x00000000", "OfflinePatchStatus: 0x00000000"}))
      << run.err;
  // The account has not even created the storage key.
  EXPECT_FALSE(Values());
  const auto lines = DrovikLog(home / "Norvane" / "Log");
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(
                lines, "Failed to add patch state to a patch registry storage. Caught exception: "),
            1u);
}

// The receiver's own log, as the status server writes it.
std::vector<std::string> ReceiverLog(const fs::path& logs) {
  return updaterstatus_testing::LogMessages(logs / "TOLM" / "TraboStatus.log");
}

TEST_F(DrovikTest, AnotherAccountsEventsAreRefusedByTheReceiverAndLogged) {
  StartReceiver();
  const fs::path home = root() / "drive_c" / "Users" / "u65534";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ChildOptions nobody{.uid = 65534, .gid = 65534};
  nobody.extraEnv = {"LOCALAPPDATA=C:\\Users\\u65534"};
  // Run twice, while the receiver's log is expected to have just one line about the account:
  // repeated refusals are not logged again.
  for (int i = 0; i < 2; ++i) {
    const ProgramRun run = RunTrabo({{"calls", {StatusCall("OfflinePatchStatus")}}}, nobody);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    return updaterstatus_testing::CountPrefixed(ReceiverLog(MachineLogs()),
                                                "Status events of account S-1-5-21-") == 1;
  })) << ::testing::PrintToString(ReceiverLog(MachineLogs()));
  // Root's are taken.
  EXPECT_EQ(RunTrabo({{"calls", {StatusCall("OfflinePatchStatus")}}}).exitCode, 0);
  // Only root's event is in the file; neither of the other account's two got in.
  EXPECT_EQ(Events().size(), 1u);
  // Nothing is stored either: root's event was delivered, and the other account has no access to
  // the storage.
  EXPECT_FALSE(Statuses().is_array());
}

TEST_F(DrovikTest, TheReceiverRefusesAnOversizedEventAndBoundsItsFile) {
  StartReceiver();
  // The receiver's answer to one event of that many bytes.
  HANDLE reply = nullptr;
  ASSERT_EQ(BexloCreateMessage(&reply), 0);
  auto send = [&](size_t size) {
    // The text around the padding is 10 characters long, 8 before and 2 after, so the event has
    // exactly the given size.
    const std::string event = "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
    const int sent = BexloSend(norv::trabo::handler::kStatusChannel, 0, 0, event.data(),
                               event.size(), reply, nullptr);
    // A failed send is made negative to keep it apart from a code the receiver answered with.
    return sent != 0 ? -sent : BexloMessageGetReturnCode(reply);
  };
  // 65 * 1024 is 66560 bytes, above the limit of 65536 that the receiver's log names.
  EXPECT_EQ(send(65 * 1024), BEXLO_MESSAGE_TOO_LARGE);
  // 16 MiB in events of 60 KiB: the 274th would pass the bound.
  int taken = 0;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    const int result = send(60 * 1024);
    if (result == 0) {
      ++taken;
    } else {
      EXPECT_EQ(result, static_cast<int>(ERROR_DISK_FULL));
      ++refused;
    }
  }
  // With its line break an event takes 61441 bytes. 273 of them make 16773393, still below
  // 16777216, and one more would pass it; the other 27 of the 300 are refused.
  EXPECT_EQ(taken, 273);
  EXPECT_EQ(refused, 27);
  BexloDeleteMessage(reply);
  EXPECT_LE(fs::file_size(events), 16u * 1024 * 1024);
  EXPECT_EQ(Events().size(), 273u);
  // Ended before its log is read for the total of refused events; the call in TearDown then does
  // nothing.
  StopReceiver();
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    const auto lines = ReceiverLog(MachineLogs());
    return updaterstatus_testing::CountPrefixed(lines, "its bound; further status events") == 1 &&
           updaterstatus_testing::CountPrefixed(lines, "bytes refused, more than 65536") == 1 &&
           updaterstatus_testing::CountPrefixed(
               lines, "27 status events were refused beyond the events file's bound") == 1;
  })) << ::testing::PrintToString(ReceiverLog(MachineLogs()));
}

TEST_F(DrovikTest, TheLogStartsWithTheHeaderAndTracesTheStorage) {
  // The level is raised before trabo starts, so that the handler finds it when it sets up its log.
  ASSERT_EQ(RunProgram(REG_PATH, {"add", "HKLM\\SOFTWARE\\Norvane\\TOLM\\Logging\\trabo\\Drovik",
                                  "/v", "LogLevel", "/t", "REG_DWORD", "/d", "5", "/reg:32", "/f"})
                .exitCode,
            0);
  RunTrabo({{"calls", {StatusCall("OfflinePatchStatus"), {{"call", "Release"}}}}});
  const auto lines = DrovikLog(MachineLogs());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("* Module  file: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Drovik.so, Version: <no version>, File size: "), std::string::npos);
  EXPECT_EQ(lines[1].rfind("* Process file: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("trabo, Process Id: 0x"), std::string::npos);
  const std::string p = "norv::trabo::common::PatchRegistryStorage::";
  // A scope is logged with "{ " on entry and "} " on exit. Creation reports finished as 0 and the
  // last release as 1, so each entry line occurs once, while the exit line, counted without the
  // argument, occurs twice.
  for (const std::string scope :
       {"reportInstallationFinished: 0", "reportInstallationFinished: 1", "addPatchState"}) {
    EXPECT_EQ(updaterstatus_testing::CountPrefixed(lines, "{ " + p + scope), 1u) << scope;
  }
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(lines, "} " + p + "addPatchState"), 1u);
  EXPECT_EQ(updaterstatus_testing::CountPrefixed(lines, "} " + p + "reportInstallationFinished"),
            2u);
}

TEST_F(DrovikTest, BadScriptsAreRefusedInWords) {
  // In turn: no JSON at all, JSON that is not an object, an unknown call, a malformed interface
  // id, and too many threads. Each must end with code 1 and a message, not a crash.
  for (const std::string& text :
       {std::string("not json"), std::string("[]"),
        std::string(R"({"calls":[{"call":"Nothing"}]})"), std::string(R"({"iid":"{zz}"})"),
        std::string(R"({"calls":[{"call":"ExternalRebootRequest","threads":65}]})")}) {
    const std::string path = (root() / "bad.json").string();
    std::ofstream(path) << text;
    const ProgramRun run = RunProgram(TRABO_PATH, {"status", DROVIK_PATH, path});
    EXPECT_EQ(run.exitCode, 1) << text;
    EXPECT_NE(run.err.find("trabo: "), std::string::npos) << text;
  }
  // The script is valid here, so the failure can only come from the library's path.
  const ProgramRun missing = RunProgram(
      TRABO_PATH, {"status", (root() / "none.so").string(), WriteScript(json::object())});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot load"), std::string::npos);
}

}  // namespace
