// The quarantine plug-in in a real Garrow beside the store (Zorvel) and the engine service: items
// put in with the kavo tool, settings and orders written through a client of the test, the
// published table and the plug-in's log read back. The tests' build of the plug-in waits 200 ms
// after a connection and between library attempts instead of the product's 30 seconds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine_process.h"
#include "gtest/gtest.h"
#include "norv/win32_registry.h"
#include "norv/zendra_settings.h"
#include "plugin_store_fixture.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using nlohmann::json;

constexpr char16_t kTablePath[] = u"status.windows.quarantine";
constexpr char16_t kStatePath[] = u"windows.remote_actions.quarantine_action.state";
constexpr char16_t kParamsPath[] = u"windows.remote_actions.quarantine_action.params";
constexpr char16_t kResultStatusPath[] = u"windows.remote_actions.quarantine_action.result.status";
constexpr char16_t kResultTaskStatusPath[] =
    u"windows.remote_actions.quarantine_action.result.task_status";

class MorvikPluginTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterStore();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    Register(100, {u"Morvik", u"Morvik", WindowsPath(MORVIK_PATH), 0, {}, {}, {u"100\\Zendra"}});
    ASSERT_TRUE(TolmZendraSettings::DelayLoadInitialize());
    ::setenv("MORVIK_WAITS_MS_FOR_TESTING", "200,200,60000", 1);
    ASSERT_TRUE(engine_.Start());
    files_ = root() / "drive_c" / "Users" / "user";
    std::filesystem::create_directories(files_);
  }

  void TearDown() override {
    writer_.reset();
    if (host_ > 0) StopStore(host_);
    engine_.Kill();
    ::unsetenv("MORVIK_WAITS_MS_FOR_TESTING");
    StoreTest::TearDown();
  }

  void StartHost(bool mapEngine = true) {
    if (mapEngine) {
      ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    } else {
      // The engine's start mapped the library; the map now names one that is not there.
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(
          1400, u"kavoapi32.dll", (root() / "missing" / "kavoapi32.so").string()));
    }
    host_ = StartHostProgram();
    ASSERT_GT(host_, 0);
    writer_ = std::make_unique<TolmZendraSettings>(u"vessa", u"S-1-5-18", u"writer");
    ASSERT_EQ(writer_->LastError(), 0);
    // Settings written before the handler subscribes would reach it only at the next change.
    if (mapEngine) {
      ASSERT_TRUE(WaitLogged("} norv::quarantine_handler::QuarantineWorker::start"));
    }
  }

  // Starts the host from a folder of its own that holds none of the libraries (so that the
  // plug-in finds the engine library only through the delay-load map) and waits until the store
  // has marked its start.
  pid_t StartHostProgram() {
    std::optional<uint32_t> before = StoreStartMark();
    std::filesystem::path folder = root() / "host-bin";
    std::filesystem::create_directories(folder);
    std::filesystem::path garrow(GARROW_PATH);
    for (const std::filesystem::path& file : {garrow, garrow.parent_path() / "win32.so"}) {
      std::filesystem::path target = folder / file.filename();
      if (std::filesystem::exists(target)) continue;
      std::error_code error;
      std::filesystem::create_hard_link(file, target, error);
      if (error) std::filesystem::copy_file(file, target);
    }
    std::string program = (folder / garrow.filename()).string();
    std::string app = "-app";
    // Made before the fork: the child of a process with threads only calls exec.
    std::vector<char*> argv = {program.data(), app.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_TRUE(WaitForChannel("ZENDRA_SERVICE")) << ReadLog(u"Hoster") << StoreLog();
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          std::optional<uint32_t> now = StoreStartMark();
          return now && now != before;
        },
        30000))
        << StoreLog();
    return pid;
  }

  static std::optional<uint32_t> StoreStartMark() {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    uint32_t value = 0;
    if (!registry.ReadDword(std::u16string(u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance"),
                            u"StartTime", &value))
      return std::nullopt;
    return value;
  }

  void EnableFeature(int64_t interval = 60) {
    ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", interval), 0);
    ASSERT_EQ(writer_->SetBool(u"windows.quarantine.remove_old_items_automatically.enabled", false),
              0);
    ASSERT_EQ(writer_->SetBool(u"windows.quarantine.activated", true), 0);
    ASSERT_EQ(writer_->SetBool(u"windows.quarantine.enabled", true), 0);
  }

  // Quarantines a new file with the tool; the item's qrid, or 0.
  int64_t AddItem(const std::string& name, const std::string& time = "1700000000") {
    const std::filesystem::path path = files_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "quarantined bytes of " << name;
    ::chmod(path.c_str(), 0640);
    auto run = win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(),
                                          {"quarantine", "add", path.string(), "--name",
                                           "EICAR-Test-File", "--type", "virus", "--time", time});
    if (run.exitCode != 0) return 0;
    return std::stoll(run.out);
  }

  std::string ReadJson(const std::u16string& path) {
    std::u16string text;
    if (writer_->GetObjectAsString(path, text) != 0) return {};
    return win32::Utf16ToUtf8(text);
  }
  std::u16string ReadString(const std::u16string& path) {
    std::u16string text;
    writer_->GetString(path, text);
    return text;
  }
  std::optional<int64_t> ReadInt(const std::u16string& path) {
    int64_t value = 0;
    if (writer_->GetInt64(path, value) != 0) return std::nullopt;
    return value;
  }

  // The object ids of the published table; empty when there is none.
  std::vector<int64_t> TableIds() {
    std::vector<int64_t> ids;
    json table = json::parse(ReadJson(kTablePath), nullptr, false);
    if (!table.is_object()) return ids;
    for (const json& row : table.value("quarantine_table", json::array()))
      ids.push_back(row.value("object_id", int64_t{-1}));
    return ids;
  }
  bool WaitForTable(const std::vector<int64_t>& ids) {
    return win32::testing::WaitFor([&] { return TableIds() == ids; }, 30000);
  }

  // The plug-in's log messages (the text after each line's header), from the rotated files
  // (oldest first) and the current one: a busy test's log rotates while it runs.
  static std::vector<std::string> LogLines() {
    std::vector<std::string> messages;
    for (int rotated = 9; rotated >= 0; --rotated) {
      const std::u16string name =
          rotated == 0 ? u"Morvik.u.log"
                       : u"Morvik.u." + win32::Utf8ToUtf16(std::to_string(rotated)) + u".log";
      auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Tessaline\\" + name);
      if (path) AppendLogLines(*path, &messages);
    }
    return messages;
  }
  static void AppendLogLines(const std::string& path, std::vector<std::string>* out) {
    std::vector<std::string>& messages = *out;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2) return;
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u"\r\n", start);
      if (end == std::u16string::npos) break;
      std::u16string line = text.substr(start, end - start);
      start = end + 2;
      size_t bracket = line.find(u"] ");
      if (bracket == std::u16string::npos || line.size() < bracket + 6) continue;
      messages.push_back(win32::Utf16ToUtf8(line.substr(bracket + 6)));
    }
  }
  static size_t Logged(const std::string& text) {
    size_t count = 0;
    for (const auto& line : LogLines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  static bool WaitLogged(const std::string& text, size_t count = 1) {
    return win32::testing::WaitFor([&] { return Logged(text) >= count; }, 30000);
  }
  static std::string LogText() {
    std::string all;
    for (const auto& line : LogLines()) all += line + "\n";
    return all;
  }

  // The engine's command-log lines of the host process for a call.
  std::vector<json> Calls(const std::string& call) {
    std::vector<json> lines;
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == host_ && line.value("call", "") == call) lines.push_back(line);
    return lines;
  }

  // Scripts the engine's next list to answer with the real items and one more, `old`, quarantined
  // long ago, and the deletion of that item (which the maintenance then starts) with `operation`.
  // The old item exists only in that answer, so no real list ever brings a deletion: the one
  // scripted is the maintenance's. The deletion's answer is scripted first, so that it is there
  // whenever the list is taken.
  void ScriptMaintenanceOfAnOldItem(int64_t old, json operation) {
    json listed = engine_.Tool({{"op", "quarantine-list"}});
    ASSERT_EQ(listed.value("r", 1u), 0u) << listed.dump();
    ASSERT_TRUE(listed["quartool"].is_array() && !listed["quartool"].empty()) << listed.dump();
    json items = listed["quartool"];
    json extra = items[0];
    extra["qrid"] = old;
    extra["time"] = "2000-01-01 00:00:00";
    items.push_back(extra);
    operation["method"] = "quartool";
    operation["params"] = {{"action", "delete"}, {"qrid", old}};
    operation["times"] = 1;
    json answer = engine_.Tool({{"op", "fault"}, {"fault", operation}});
    ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
    answer = engine_.Tool({{"op", "fault"},
                           {"fault",
                            {{"method", "quartool"},
                             {"params", {{"action", "list"}}},
                             {"complete", {{"status", 0}, {"quartool", items}}},
                             {"times", 1}}}});
    ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
  }
  // Switches the removal of old items on and has the plug-in begin the maintenance of `old`, its
  // deletion answered as `operation` says (held, or behind a gate), and returns once the engine
  // has that deletion. The scripted list goes to whichever content update asks next, so the test
  // asks for updates (each a new refresh interval) until one has begun the maintenance. An update
  // that began before the plug-in saw the removal switched on takes the list without a
  // maintenance; then the list is scripted again.
  void BeginMaintenanceOfAnOldItem(int64_t old, const json& operation) {
    ASSERT_EQ(writer_->SetBool(u"windows.quarantine.remove_old_items_automatically.enabled", true),
              0);
    const std::string deletion = R"("action":"delete","qrid":)" + std::to_string(old) + "}";
    ASSERT_NO_FATAL_FAILURE(ScriptMaintenanceOfAnOldItem(old, operation));
    for (int round = 0; round < 20; ++round) {
      const int64_t interval = 61 + round;
      ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", interval), 0);
      const std::string applied =
          "Scheduling quarantine updates once per " + std::to_string(interval) + " minutes";
      bool begun = false;
      ASSERT_TRUE(win32::testing::WaitFor(
          [&] {
            // The update this interval asked for has been asked, and every list asked for has
            // been handled; a deletion begun by then is in the log already.
            const bool handled =
                AppliedSince(applied) &&
                ListsStarted() == Logged("} QuarantineHandler::lambda_processContentUpdate");
            if (Logged(deletion) > 0) return begun = true;
            return handled;
          },
          30000))
          << LogText();
      if (begun) {
        ASSERT_TRUE(win32::testing::WaitFor(
            [&] {
              for (const json& call : Calls("ExecuteCommand"))
                if (call.value("text", "").find(deletion) != std::string::npos) return true;
              return false;
            },
            30000))
            << json(Calls("ExecuteCommand")).dump(1) << LogText();
        return;
      }
      if (!ListScripted()) {
        json cleared = engine_.Tool({{"op", "clear-faults"}});
        ASSERT_EQ(cleared.value("r", 1u), 0u) << cleared.dump();
        ASSERT_NO_FATAL_FAILURE(ScriptMaintenanceOfAnOldItem(old, operation));
      }
    }
    FAIL() << "no maintenance began\n" << LogText();
  }
  // Whether a settings pass that logged `line` has ended (and asked for its update).
  static bool AppliedSince(const std::string& line) {
    bool seen = false;
    for (const auto& message : LogLines()) {
      if (message.find(line) != std::string::npos) seen = true;
      if (seen &&
          message.find("} norv::fennick::QuarantineHandler::applySettings") != std::string::npos)
        return true;
    }
    return false;
  }
  // Whether the engine still holds the scripted list for the next one asked.
  bool ListScripted() {
    for (const json& fault : engine_.Tool({{"op", "state"}}).value("faults", json::array()))
      if (fault.contains("complete") && fault["complete"].contains("quartool")) return true;
    return false;
  }
  // The lists the engine took: a launch the engine refused (before its session was up, say) is
  // logged as started too, and then as a failed request, and no answer follows it.
  static size_t ListsStarted() {
    size_t count = 0;
    size_t refused = 0;
    for (const auto& line : LogLines()) {
      if (line.find("Starting task") != std::string::npos &&
          line.find(R"("action":"list")") != std::string::npos)
        ++count;
      if (line.find("Failed to request content update: ") != std::string::npos) ++refused;
    }
    return count - std::min(count, refused);
  }

  // Quarantines `name` now, starts the host with the feature on and old items removed after a
  // day, and begins a maintenance whose deletion of an old item waits at the gate "deletion".
  void StartWithAGatedMaintenance(const std::string& name, int64_t* item) {
    *item = AddItem(name, std::to_string(::time(nullptr)));
    ASSERT_GT(*item, 0);
    StartHost();
    ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.remove_old_items_automatically.max_age", 1),
              0);
    EnableFeature(60);
    ASSERT_TRUE(WaitForTable({*item})) << LogText();
    ASSERT_NO_FATAL_FAILURE(BeginMaintenanceOfAnOldItem(
        *item + 1000, {{"complete", {{"status", 0}}}, {"gate", "deletion"}}));
    ASSERT_TRUE(win32::testing::WaitFor([&] { return RunningTasks("quartool") == 1; }, 30000))
        << engine_.Tool({{"op", "state"}}).dump();
  }
  // The held maintenance still runs and the order waits: no restore has gone to the engine.
  void ExpectOrderWaiting(const char* why) {
    EXPECT_GE(RunningTasks("quartool"), 1u) << why;
    EXPECT_TRUE(Calls("ExecuteCommand").empty() ||
                json(Calls("ExecuteCommand")).dump().find("unquar") == std::string::npos)
        << json(Calls("ExecuteCommand")).dump(1) << LogText();
    EXPECT_EQ(ReadInt(kStatePath), 0);
  }
  // Lets the held deletion answer; the next pass carries the order out and restores `name`.
  void OpenGateAndExpectRestored(const std::string& name) {
    json opened = engine_.Tool({{"op", "open-gate"}, {"gate", "deletion"}});
    ASSERT_EQ(opened.value("r", 1u), 0u) << opened.dump();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 60000))
        << LogText();
    EXPECT_EQ(ReadString(kResultStatusPath), u"Finished");
    EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
    EXPECT_TRUE(std::filesystem::exists(files_ / name))
        << json(Calls("ExecuteCommand")).dump(1) << LogText();
  }
  // The engine's running tasks of a method.
  size_t RunningTasks(const std::string& method) {
    size_t count = 0;
    for (const json& task : engine_.Tool({{"op", "state"}}).value("tasks", json::array()))
      if (task.value("methd", "") == method) ++count;
    return count;
  }
  // Writes a restore order of one item, as the remote-action side does.
  void OrderRestore(int64_t item) {
    ASSERT_EQ(writer_->SetObjectFromString(
                  kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"restore",)"
                                                  R"("object_id":)" +
                                                  std::to_string(item) + "}]}")),
              0);
    ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  }

  kavo_test::EngineProcess engine_;
  std::filesystem::path files_;
  pid_t host_ = -1;
  std::unique_ptr<TolmZendraSettings> writer_;
};

TEST_F(MorvikPluginTest, FeatureOnPublishesTheItemsAfterTheConnectAndSchedulesTheInterval) {
  const int64_t first = AddItem("first.bin");
  const int64_t second = AddItem("second.bin");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  StartHost();
  ASSERT_TRUE(WaitLogged("KAVO API was delay loaded successfully.")) << LogText();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({first, second})) << ReadJson(kTablePath) << LogText();
  // The interval is scheduled beside the first publication, not necessarily before it.
  EXPECT_TRUE(WaitLogged("Scheduling quarantine updates once per 60 minutes")) << LogText();
  // The engine session is named after the host's process id.
  const std::string session = std::to_string(host_) + "QuarantineHandlerPluginSession";
  ASSERT_FALSE(Calls("CreateScanningSession").empty());
  EXPECT_NE(Calls("CreateScanningSession").front().dump().find(session), std::string::npos)
      << Calls("CreateScanningSession").front().dump();
}

TEST_F(MorvikPluginTest, TheFirstUpdateFollowsTheConnectWhenTheFeatureIsAlreadyOn) {
  const int64_t item = AddItem("early.bin");
  ASSERT_GT(item, 0);
  // The settings are in the store before the plug-in connects to the engine.
  engine_.Kill();
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitLogged("Failed to request content update: ")) << LogText();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitLogged("Scheduling content update.")) << LogText();
  EXPECT_TRUE(WaitForTable({item})) << ReadJson(kTablePath) << LogText();
}

TEST_F(MorvikPluginTest, DisablingTheFeatureLogsItAndKeepsThePublishedTable) {
  const int64_t item = AddItem("kept.bin");
  ASSERT_GT(item, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  ASSERT_EQ(writer_->SetBool(u"windows.quarantine.enabled", false), 0);
  ASSERT_TRUE(WaitLogged("Quarantine feature is disabled")) << LogText();
  // Updates asked for by the switching on may still be answered; none is asked for from here.
  const size_t lists = Calls("ExecuteCommand").size();
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", 30), 0);
  ASSERT_TRUE(WaitLogged("Quarantine feature is disabled", 2)) << LogText();
  EXPECT_EQ(Calls("ExecuteCommand").size(), lists);
  EXPECT_EQ(TableIds(), std::vector<int64_t>{item});
}

TEST_F(MorvikPluginTest, AFailedContentEventWaitsForTheNextConnection) {
  const int64_t item = AddItem("listed.bin");
  ASSERT_GT(item, 0);
  // The feature is on before the engine connects, so that one cycle follows the connection and
  // no other list task is under way when the fault is scripted.
  engine_.Kill();
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitLogged("Failed to request content update: ")) << LogText();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  ASSERT_TRUE(WaitLogged("{ QuarantineHandler::lambda_processContentUpdate")) << LogText();
  json answer = engine_.Tool({{"op", "fault"},
                              {"fault",
                               {{"method", "quartool"},
                                {"complete", {{"status", 1}, {"quartool", json::array()}}},
                                {"times", 1}}}});
  ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", 59), 0);
  ASSERT_TRUE(WaitLogged("Failed to receive content update: ")) << LogText();
  EXPECT_EQ(TableIds(), std::vector<int64_t>{item});
  const size_t scheduled = Logged("Scheduling content update.");
  const size_t processed = Logged("} QuarantineHandler::lambda_processContentUpdate");
  engine_.Kill();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitLogged("Scheduling content update.", scheduled + 1)) << LogText();
  // The connection's update is answered and published.
  EXPECT_TRUE(WaitLogged("} QuarantineHandler::lambda_processContentUpdate", processed + 1))
      << LogText();
  EXPECT_EQ(TableIds(), std::vector<int64_t>{item});
}

TEST_F(MorvikPluginTest, AnItemOlderThanTheMaximumAgeIsDeletedAndTheTablePublishedAgain) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t old = AddItem("old.bin", std::to_string(now - 2 * 86400));
  const int64_t fresh = AddItem("fresh.bin", std::to_string(now));
  ASSERT_GT(old, 0);
  ASSERT_GT(fresh, 0);
  StartHost();
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.remove_old_items_automatically.max_age", 1), 0);
  EnableFeature(60);
  ASSERT_EQ(writer_->SetBool(u"windows.quarantine.remove_old_items_automatically.enabled", true),
            0);
  EXPECT_TRUE(WaitForTable({fresh})) << ReadJson(kTablePath) << LogText();
}

TEST_F(MorvikPluginTest, AnEngineRestartedDuringTheRunBringsANewCycle) {
  const int64_t item = AddItem("survivor.bin");
  ASSERT_GT(item, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  const size_t checks = Logged("{ QuarantineHandler::lambda_onConnectCheck");
  engine_.Kill();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitLogged("{ QuarantineHandler::lambda_onConnectCheck", checks + 1)) << LogText();
  const int64_t later = AddItem("later.bin");
  ASSERT_GT(later, 0);
  // The plug-in still follows its settings after the reconnection.
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", 61), 0);
  EXPECT_TRUE(WaitForTable({item, later})) << ReadJson(kTablePath) << LogText();
  EXPECT_EQ(::kill(host_, 0), 0);
}

TEST_F(MorvikPluginTest, RemoteRestoreBringsTheFileBackExcludesItAndFinishesTheOrder) {
  const int64_t restored = AddItem("restored.bin");
  const int64_t staying = AddItem("staying.bin");
  ASSERT_GT(restored, 0);
  ASSERT_GT(staying, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({restored, staying})) << LogText();
  // The table names the files by their Windows paths, never by the machine root's own.
  json table = json::parse(ReadJson(kTablePath), nullptr, false);
  std::vector<std::string> names;
  for (const json& row : table["quarantine_table"]) names.push_back(row["infected_file_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\Users\\user\\restored.bin",
                                             "C:\\Users\\user\\staying.bin"}))
      << table;
  // The order as the remote-action side writes it: the parameters, then state 0.
  ASSERT_EQ(writer_->SetObjectFromString(
                kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"restore",)"
                                                R"("object_id":)" +
                                                std::to_string(restored) + "}]}")),
            0);
  ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
      << LogText();
  EXPECT_EQ(ReadString(kResultStatusPath), u"Finished");
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
  const std::filesystem::path file = files_ / "restored.bin";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0) << LogText();
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_uid, ::getuid());
  // Named as the product names files: the next scan skips it.
  EXPECT_EQ(json::parse(ReadJson(u"windows.varnek.internal.excluded_paths"), nullptr, false),
            json::array({{{"path", "C:\\Users\\user\\restored.bin"}, {"type", "file"}}}))
      << ReadJson(u"windows.varnek.internal.excluded_paths");
  EXPECT_TRUE(WaitForTable({staying})) << ReadJson(kTablePath) << LogText();
}

TEST_F(MorvikPluginTest, ARestoreOfTwoAndAnOldItemsDeletionRepublishAfterBothComplete) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t a = AddItem("a.bin", std::to_string(now));
  const int64_t b = AddItem("b.bin", std::to_string(now));
  const int64_t old = AddItem("old.bin", std::to_string(now - 3 * 86400));
  const int64_t kept = AddItem("kept.bin", std::to_string(now));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(old, 0);
  ASSERT_GT(kept, 0);
  StartHost();
  // The order waits before the feature is switched on, so that one pass carries both parts.
  ASSERT_EQ(writer_->SetObjectFromString(
                kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"restore",)"
                                                R"("object_id":)" +
                                                std::to_string(a) +
                                                R"(},{"action_type":"restore","object_id":)" +
                                                std::to_string(b) + "}]}")),
            0);
  ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.remove_old_items_automatically.max_age", 1), 0);
  ASSERT_EQ(writer_->SetBool(u"windows.quarantine.remove_old_items_automatically.enabled", true),
            0);
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", 60), 0);
  ASSERT_EQ(writer_->SetBool(u"windows.quarantine.activated", true), 0);
  ASSERT_EQ(writer_->SetBool(u"windows.quarantine.enabled", true), 0);
  ASSERT_TRUE(WaitForTable({kept})) << ReadJson(kTablePath) << LogText();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
      << LogText();
  // On a failed order the log names the part that failed.
  EXPECT_EQ(ReadString(kResultStatusPath), u"Finished") << LogText();
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
  EXPECT_TRUE(std::filesystem::exists(files_ / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(files_ / "b.bin"));
  EXPECT_FALSE(std::filesystem::exists(files_ / "old.bin"));
}

TEST_F(MorvikPluginTest, AnOrderNamingNoListedObjectFinishesAtOnce) {
  const int64_t item = AddItem("untouched.bin");
  ASSERT_GT(item, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  ASSERT_EQ(
      writer_->SetObjectFromString(
          kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"delete","object_id":)" +
                                          std::to_string(item + 1000) + "}]}")),
      0);
  ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
      << LogText();
  EXPECT_EQ(ReadString(kResultStatusPath), u"Finished");
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
  EXPECT_EQ(TableIds(), std::vector<int64_t>{item});
}

TEST_F(MorvikPluginTest, OrdersTheReadersRefuseLeaveThePluginRunning) {
  const int64_t item = AddItem("steady.bin");
  ASSERT_GT(item, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> orders = {
      R"({"task_list":5})",
      R"({"no_list":[]})",
      R"({"task_list":[5,"x",null,{"action_type":7,"object_id":"one"}]})",
      R"({"task_list":[{"action_type":"restore","object_id":1e300}]})",
      R"({"task_list":)" + deep + "}",
  };
  for (const std::string& order : orders) {
    SCOPED_TRACE(order.substr(0, 80));
    ASSERT_EQ(writer_->SetInt64(kStatePath, 1), 0);
    writer_->SetObjectFromString(kParamsPath, win32::Utf8ToUtf16(order));
    ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
        << LogText();
    EXPECT_EQ(TableIds(), std::vector<int64_t>{item});
  }
  // The list that is not an array, the missing list and the list nested too deeply.
  EXPECT_EQ(Logged("Getting remote quarantine task list from action params failed: "), 3u)
      << LogText();
  EXPECT_EQ(::kill(host_, 0), 0);
}

TEST_F(MorvikPluginTest, ARestoreTheEngineRefusesFailsTheOrder) {
  const int64_t item = AddItem("refused.bin");
  ASSERT_GT(item, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  json answer = engine_.Tool(
      {{"op", "fault"}, {"fault", {{"method", "unquar"}, {"status", 0x80000007u}, {"times", 1}}}});
  ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
  ASSERT_EQ(
      writer_->SetObjectFromString(
          kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"restore","object_id":)" +
                                          std::to_string(item) + "}]}")),
      0);
  ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
      << LogText();
  EXPECT_EQ(ReadString(kResultStatusPath), u"Failed");
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"InternalError");
}

TEST_F(MorvikPluginTest, ALibraryMappedLaterStartsTheWorkerAtTheFirstSuccess) {
  StartHost(/*mapEngine=*/false);
  ASSERT_TRUE(WaitLogged("Failed to load KAVO API.", 2)) << LogText();
  EXPECT_EQ(Logged("norv::quarantine_handler::QuarantineWorker::start"), 0u);
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  ASSERT_TRUE(WaitLogged("{ norv::quarantine_handler::QuarantineWorker::start")) << LogText();
  EXPECT_EQ(Logged("KAVO API was delay loaded successfully."), 1u);
  EXPECT_EQ(Logged("{ norv::quarantine_handler::QuarantineWorker::start"), 1u);
}

TEST_F(MorvikPluginTest, StopWhileWaitingForTheLibraryEndsWithoutWorker) {
  StartHost(/*mapEngine=*/false);
  ASSERT_TRUE(WaitLogged("Failed to load KAVO API.")) << LogText();
  EXPECT_EQ(StopStore(host_), 0);
  host_ = -1;
  EXPECT_GE(Logged("} norv::quarantine_handler::NorvQuarantineHandlerHosterPlugin::PluginMain"), 1u)
      << LogText();
  EXPECT_EQ(Logged("norv::quarantine_handler::QuarantineWorker::stop"), 0u);
}

TEST_F(MorvikPluginTest, AnOrderDuringAMaintenanceIsHandledRightAfterIt) {
  // The old item's deletion answers only once the test lets it: the order comes while it runs.
  int64_t item = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithAGatedMaintenance("ordered.bin", &item));
  const size_t completed = Logged("{ QuarantineHandler::lambda_onMaintenanceCompleted");
  const size_t updates = Logged("{ norv::fennick::QuarantineHandler::updateContent");
  OrderRestore(item);
  // The plug-in has seen the order; it waits for the running maintenance.
  ASSERT_TRUE(WaitLogged("{ norv::fennick::QuarantineHandler::updateContent", updates + 1))
      << LogText();
  ExpectOrderWaiting("the maintenance ended before the order came");
  // Once it ends, the next pass carries the order out.
  ASSERT_NO_FATAL_FAILURE(OpenGateAndExpectRestored("ordered.bin"));
  EXPECT_GT(Logged("{ QuarantineHandler::lambda_onMaintenanceCompleted"), completed) << LogText();
  EXPECT_TRUE(WaitForTable({})) << ReadJson(kTablePath) << LogText();
}

// The connection's delayed first update comes while a maintenance that a settings change began on
// that connection is running: that maintenance still ends, so a later content update only
// publishes the table, and an order waits for the maintenance's end instead of being carried out
// in a second one beside it.
TEST_F(MorvikPluginTest, TheConnectionsFirstUpdateDuringAMaintenanceLeavesItRunning) {
  // The maintenance starts well before the connection's update (a slower start only makes the
  // update come first, and then there is nothing to keep).
  ::setenv("MORVIK_WAITS_MS_FOR_TESTING", "4000,200,60000", 1);
  int64_t item = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithAGatedMaintenance("waiting.bin", &item));
  ASSERT_TRUE(WaitLogged("} QuarantineHandler::lambda_onConnectCheck")) << LogText();
  OrderRestore(item);
  // Two more content updates while the maintenance runs: the order's, and a settings change's.
  const size_t processed = Logged("{ QuarantineHandler::lambda_processContentUpdate");
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.refresh_interval", 90), 0);
  ASSERT_TRUE(WaitLogged("} QuarantineHandler::lambda_processContentUpdate", processed + 1))
      << LogText();
  ExpectOrderWaiting("the maintenance ended before the updates came");
  ASSERT_NO_FATAL_FAILURE(OpenGateAndExpectRestored("waiting.bin"));
}

TEST_F(MorvikPluginTest, AnEngineKilledDuringAMaintenanceLeavesThePluginToANewCycle) {
  const int64_t item = AddItem("kept.bin", std::to_string(::time(nullptr)));
  ASSERT_GT(item, 0);
  StartHost();
  ASSERT_EQ(writer_->SetInt64(u"windows.quarantine.remove_old_items_automatically.max_age", 1), 0);
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({item})) << LogText();
  // The old item's deletion never answers; the engine goes while it runs.
  ASSERT_NO_FATAL_FAILURE(BeginMaintenanceOfAnOldItem(item + 1000, {{"hold", true}}));
  ASSERT_TRUE(win32::testing::WaitFor([&] { return RunningTasks("quartool") == 1; }, 30000))
      << engine_.Tool({{"op", "state"}}).dump();
  // The item the order names is in the quarantine before the engine goes, so that every list
  // after the reconnection has it (an order of an item no list has ends at once as done).
  const int64_t later = AddItem("later.bin", std::to_string(::time(nullptr)));
  ASSERT_GT(later, 0);
  const size_t checks = Logged("{ QuarantineHandler::lambda_onConnectCheck");
  engine_.Kill();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitLogged("{ QuarantineHandler::lambda_onConnectCheck", checks + 1)) << LogText();
  // A cycle follows the reconnection, maintenance and all: an order is carried out.
  OrderRestore(later);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 60000))
      << LogText();
  EXPECT_EQ(ReadString(kResultStatusPath), u"Finished");
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
  EXPECT_TRUE(std::filesystem::exists(files_ / "later.bin"));
  EXPECT_TRUE(WaitForTable({item})) << ReadJson(kTablePath) << LogText();
  EXPECT_EQ(::kill(host_, 0), 0);
}

TEST_F(MorvikPluginTest, AMaintenanceThatNeverCompletesIsGivenUpAndItsOrderAnswered) {
  // A regular update every 400 ms.
  ::setenv("MORVIK_WAITS_MS_FOR_TESTING", "200,200,400", 1);
  const int64_t held = AddItem("held.bin");
  const int64_t later = AddItem("later.bin");
  ASSERT_GT(held, 0);
  ASSERT_GT(later, 0);
  StartHost();
  EnableFeature(1);
  ASSERT_TRUE(WaitForTable({held, later})) << LogText();
  // The engine never answers the order's deletion.
  json answer = engine_.Tool({{"op", "fault"},
                              {"fault",
                               {{"method", "quartool"},
                                {"params", {{"action", "delete"}, {"qrid", held}}},
                                {"hold", true},
                                {"times", 1}}}});
  ASSERT_EQ(answer.value("r", 1u), 0u) << answer.dump();
  ASSERT_EQ(
      writer_->SetObjectFromString(
          kParamsPath, win32::Utf8ToUtf16(R"({"task_list":[{"action_type":"delete","object_id":)" +
                                          std::to_string(held) + "}]}")),
      0);
  ASSERT_EQ(writer_->SetInt64(kStatePath, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return RunningTasks("quartool") == 1; }, 30000))
      << engine_.Tool({{"op", "state"}}).dump() << LogText();
  // Regular updates later the maintenance is given up and the order answered as failed.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return ReadInt(kStatePath) == 2; }, 30000))
      << LogText();
  EXPECT_EQ(ReadString(kResultStatusPath), u"Failed");
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"InternalError");
  // The held deletion still runs in the engine; the pass after the given-up one may have a task
  // of its own there beside it by now.
  EXPECT_GE(RunningTasks("quartool"), 1u);
  // The next order, as the remote-action side writes it after reporting, is carried out.
  ASSERT_EQ(writer_->SetInt64(kStatePath, 3), 0);
  OrderRestore(later);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return ReadInt(kStatePath) == 2 && ReadString(kResultStatusPath) == u"Finished"; },
      30000))
      << LogText();
  EXPECT_EQ(ReadString(kResultTaskStatusPath), u"Success");
  EXPECT_TRUE(std::filesystem::exists(files_ / "later.bin"));
  EXPECT_TRUE(WaitForTable({held})) << ReadJson(kTablePath) << LogText();
}

TEST_F(MorvikPluginTest, AnItemQuarantinedAfterThePublicationIsShownBeforeTheNextInterval) {
  const int64_t first = AddItem("first.bin");
  ASSERT_GT(first, 0);
  StartHost();
  EnableFeature(60);
  ASSERT_TRUE(WaitForTable({first})) << LogText();
  // Every update the connection and the settings asked for has been answered and handled.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return Logged("} QuarantineHandler::lambda_onConnectCheck") >= 1 &&
               Logged("} norv::fennick::QuarantineHandler::applySettings") >= 3 &&
               ListsStarted() == Logged("} QuarantineHandler::lambda_processContentUpdate");
      },
      30000))
      << LogText();
  // Quarantined as a scan's removal does it, through the engine's store.
  const int64_t later = AddItem("later.bin");
  ASSERT_GT(later, 0);
  EXPECT_TRUE(WaitForTable({first, later})) << ReadJson(kTablePath) << LogText();
}

}  // namespace
