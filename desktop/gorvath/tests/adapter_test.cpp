// The helper whole: desktopui (or the test as the client) starts the real helper elevated, whose
// commands reach the real engine service (items made with the kavo tool, faults scripted through
// it, its calls read from its command log) and the real store (Zorvel in Garrow), which holds the
// blocked and excluded lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "backend_process.h"
#include "engine_process.h"
#include "gorvath_fixture.h"
#include "imports.h"
#include "kavoapi/kavoapi.h"
#include "keltra/zendra_api.h"
#include "message_pump.h"
#include "norv/delay_load.h"
#include "norv/string.h"
#include "plugin_store_fixture.h"
#include "quarantine_adapter.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using gorvath::testing::HelperLog;
using nlohmann::json;
using win32::testing::WaitFor;

// Store paths of the three lists the helper reads and writes. Blocked entries hold "path", "time"
// and "details", excluded paths hold "path" and "type", and excluded applications hold "name" and
// "type".
constexpr char16_t kBlockedApps[] = u"windows.varnek.internal.blocked_apps";
constexpr char16_t kExcludedPaths[] = u"windows.varnek.internal.excluded_paths";
constexpr char16_t kExcludedApps[] = u"windows.varnek.internal.excluded_apps";
// The one engine error of the delete behind a restore that does not undo the restore;
// ADeleteAfterARestoreFailsItUnlessTheEngineHasNoObjectLeft sets it against another error.
constexpr uint32_t kNoObject = 0x80000004u;

class AdapterTest : public store_test::StoreTest {
 protected:
  // Brings the parts up in the order they need: library mappings first, then the log level, the
  // backend, the store and the engine. An ASSERT that fails here returns early, and TearDown still
  // runs, so it has to cope with whatever was not reached.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    // This process uses the messaging and json-c imports itself, in Client and in the in-process
    // tests, so they are loaded here, after the mappings that tell the loader where to find them.
    ASSERT_EQ(DelayLoadLibrary(100, gorvath_imports::TOLMIPCDelayLoadInitialize, nullptr), 0);
    ASSERT_EQ(DelayLoadLibrary(1400, gorvath_imports::JsonCProbe, nullptr), 0);
    // The adapter's lines are written at level 5.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      // The level goes into both registry views, so a 32-bit and a 64-bit process each find it.
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr,
                                0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      DWORD level = 5;
      ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&level), sizeof(level)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend",
        std::vector<std::string>{"--token", "machine-token", "--install", "--client-auth"});
    RegisterStore();
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    // Passed by reference to each attempt, so after 30 seconds without a handle the failure
    // message shows the last error.
    int error = -1;
    // The store marks its start before it answers; a handle opened earlier may miss it.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"GorvathAdapterTest", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    ASSERT_TRUE(engine_.Start());
    files_ = root() / "drive_c" / "Users" / "user";
    std::filesystem::create_directories(files_);
  }
  void TearDown() override {
    // The handle is closed while its store still runs. The null and greater-than-zero checks cover
    // a SetUp that stopped before the store or the handle existed.
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    engine_.Kill();
    backend_.reset();
    StoreTest::TearDown();
  }

  // A stored set, in the order of its elements' text.
  json StoredSet(const char16_t* path) {
    json set = Stored(path);
    // Sorting by the dumped text allows whole sets to be compared without relying on the order in
    // which the store returns them. The order is by bytes, so capitals come before small letters.
    if (set.is_array())
      std::sort(set.begin(), set.end(),
                [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return set;
  }
  // Gives JSON null when the store reports an error and a discarded value when the text does not
  // parse. Null counts as empty and has size 0, but it does not equal json::array(), so comparing
  // with an empty array also proves that the list could be read.
  json Stored(const char16_t* path) {
    int error = -1;
    char16_t* text = TolmZendra_GetObjectAsString(raw_, path, &error);
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    // The text is copied before it is freed, and freed before the error check, so both ways out
    // release it.
    TolmZendra_FreeString(text);
    if (error != 0) return json();
    return json::parse(utf8, nullptr, false);
  }
  void Store(const char16_t* path, const json& value) {
    // A failed ASSERT in a helper function leaves only that function: the test is marked as failed
    // but goes on running.
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, path, value.dump().c_str()), 0) << value;
  }

  // Quarantines a new file of that type; its id.
  uint32_t AddItem(const std::string& file, const std::string& type, const std::string& name) {
    std::filesystem::path path = files_ / file;
    // The content carries the file's name, so a restored file can be checked to be the right one
    // and whole.
    std::ofstream(path, std::ios::binary) << "quarantined " << file;
    auto run = Kavo({"quarantine", "add", path.string(), "--name", name, "--type", type});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The tool prints the new id on its standard output. ASSERT cannot be used in a function that
    // returns a value, so a failure is recorded with EXPECT and 0 is returned.
    return run.exitCode == 0 ? static_cast<uint32_t>(std::stoul(run.out)) : 0;
  }
  win32::testing::ProgramRun Kavo(const std::vector<std::string>& arguments) {
    return win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(), arguments);
  }
  // The ids the engine holds.
  std::vector<uint32_t> EngineIds() {
    // Asks the engine itself, not the helper, so the result can confirm what a reply claims.
    // Sorted, because the tests compare it with a fixed vector.
    json answer = engine_.Tool({{"op", "quarantine-list"}});
    std::vector<uint32_t> ids;
    for (const json& item : answer.value("quartool", json::array()))
      ids.push_back(item.value("qrid", 0u));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The helper's launches of the method (with its parameters), from the engine's command log.
  std::vector<json> Launches(const std::string& method) {
    std::vector<json> launches;
    for (const json& line : engine_.Log()) {
      // The default 99 keeps a line without "ctl" from being taken for one whose "ctl" is 0.
      if (line.value("call", "") != "ExecuteCommand" || line.value("ctl", 99) != 0) continue;
      // The command text is JSON inside a string of the log line and needs a second parse. With
      // exceptions off, bad text gives a discarded value, which is not an object and is passed
      // over.
      json text = json::parse(line.value("text", "null"), nullptr, false);
      if (text.is_object() && text.value("methd", "") == method) launches.push_back(text);
    }
    return launches;
  }
  std::vector<json> Deletes() {
    std::vector<json> deletes;
    // The method alone does not tell a deletion, so the action among its parameters is checked as
    // well.
    for (const json& launch : Launches("quartool"))
      if (launch.contains("par") && launch["par"].value("action", "") == "delete")
        deletes.push_back(launch);
    return deletes;
  }

  static std::string Request(const std::string& command, const json& items = nullptr) {
    // The key "k" has to match the one Ui passes with --key and Client passes on the helper's
    // command line. Without items the member is left out altogether, not sent as null.
    json request = {{"command", command}, {"key", "k"}};
    if (!items.is_null()) request["items"] = items;
    return request.dump();
  }
  // desktopui sends the requests back to back to one helper; the log lines the run added are
  // kept in newLog_.
  win32::testing::ProgramRun Ui(const std::vector<std::string>& requests) {
    // The helper's log grows over the whole test. Its length before the run marks where the new
    // lines begin, so Logged cannot find a line from an earlier run.
    size_t before = HelperLog(root()).size();
    std::string input;
    for (const std::string& request : requests) input += request + "\n";
    auto run = win32::testing::RunProgram(DESKTOPUI_PATH,
                                          {"filecontrol", "--helper", GORVATH_PATH, "--key", "k",
                                           "--timeout-ms", "120000", "--stdin"},
                                          {}, input, 240000);
    newLog_ = HelperLog(root()).substr(before);
    return run;
  }
  // desktopui as a person types it: one command with its items from the command line.
  win32::testing::ProgramRun Typed(const std::vector<std::string>& command) {
    size_t before = HelperLog(root()).size();
    // Unlike Ui, this passes neither a key nor --stdin, so one run carries exactly one command.
    std::vector<std::string> args = {"filecontrol", "--helper", GORVATH_PATH, "--timeout-ms",
                                     "120000"};
    args.insert(args.end(), command.begin(), command.end());
    auto run = win32::testing::RunProgram(DESKTOPUI_PATH, args, {}, {}, 240000);
    newLog_ = HelperLog(root()).substr(before);
    return run;
  }
  // Expects one JSON reply on each output line. The parse throws on anything else, which fails the
  // test.
  static std::vector<json> Replies(const win32::testing::ProgramRun& run) {
    std::vector<json> replies;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) replies.push_back(json::parse(line));
    return replies;
  }
  static std::vector<uint32_t> Ids(const json& reply) {
    // A reply without "items", such as an error reply, gives an empty vector, so tests that expect
    // no ids also check the result.
    std::vector<uint32_t> ids;
    for (const json& item : reply.value("items", json::array()))
      ids.push_back(item.value("id", 0u));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Looks only at the lines added by the latest Ui or Typed run.
  bool Logged(const std::string& text) const { return newLog_.find(text) != std::string::npos; }

  std::string File(const std::string& name) const { return (files_ / name).string(); }
  // The name by which the engine and the lists know the file.
  static std::string Shown(const std::string& name) { return "C:\\Users\\user\\" + name; }

  std::unique_ptr<BackendProcess> backend_;
  // Stays at -1 until StartStore has given a process id, which is how TearDown knows whether there
  // is a store to stop.
  pid_t store_ = -1;
  // The test's own handle to the store, separate from the helper's, so that lists are prepared and
  // checked without going through the code under test.
  TolmZendraHandle raw_ = nullptr;
  kavo_test::EngineProcess engine_;
  std::filesystem::path files_;
  std::string newLog_;
};

TEST_F(AdapterTest, AListShowsTheEnginesItemsTheBlockedListAndTheExclusionsAppsFirst) {
  uint32_t virus = AddItem("virus.exe", "virus", "EICAR-Test-File");
  uint32_t spy = AddItem("spy.exe", "spyware", "Spy.Agent");
  // The details are a string that itself holds JSON, hence the raw literal; the reply's "exploit"
  // further down is taken out of it.
  Store(kBlockedApps, json::array({{{"path", "C:\\apps\\one.exe"},
                                    {"time", "2026-12-19T10:00:00Z"},
                                    {"details", R"({"Reason": 3, "Exploit": "ROP"})"}}}));
  Store(kExcludedPaths, json::array({{{"path", "C:\\Data"}, {"type", "file"}}}));
  Store(kExcludedApps, json::array({{{"name", "Adware.B"}, {"type", "Spyware"}}}));
  auto run = Ui({Request("list")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  const json& reply = replies[0];
  EXPECT_EQ(reply["result"], "ok");
  std::vector<uint32_t> expected = {virus, spy};
  // Ids returns its result sorted, so the expected ids are sorted too, and the test does not
  // depend on the order in which the engine lists its items.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Ids(reply), expected);
  for (const json& item : reply["items"]) {
    bool isSpy = item["id"] == spy;
    EXPECT_EQ(item["type"], isSpy ? "Spyware" : "Virus");
    EXPECT_EQ(item["name"], isSpy ? "Spy.Agent" : "EICAR-Test-File");
    EXPECT_EQ(item["path"], Shown(isSpy ? "spy.exe" : "virus.exe"));
  }
  ASSERT_EQ(reply["hips-items"].size(), 1u);
  EXPECT_EQ(reply["hips-items"][0]["path"], "C:\\apps\\one.exe");
  EXPECT_EQ(reply["hips-items"][0]["exploit"], "ROP");
  ASSERT_EQ(reply["excluded-items"].size(), 2u);
  // An excluded application has a name and no path; the combined list shows that name under "path"
  // and marks the entry "app".
  EXPECT_EQ(reply["excluded-items"][0]["path"], "Adware.B");
  EXPECT_EQ(reply["excluded-items"][0]["type"], "app");
  EXPECT_EQ(reply["excluded-items"][1]["path"], "C:\\Data");
  EXPECT_EQ(reply["excluded-items"][1]["type"], "file");
  EXPECT_EQ(reply["excluded-items-locked-by-admin"], false);
}

TEST_F(AdapterTest, ARestoreBringsTheFileBackExcludesItAndTheSpywareApplicationOnly) {
  uint32_t spy = AddItem("spy.exe", "spyware", "Spy.Agent");
  uint32_t virus = AddItem("virus.exe", "virus", "EICAR-Test-File");
  uint32_t kept = AddItem("kept.exe", "virus", "Kept");
  // A blocked entry for the restored file goes with the restore.
  Store(kBlockedApps, json::array({{{"path", Shown("spy.exe")}, {"time", "t"}, {"details", "{}"}},
                                   {{"path", "C:\\other.exe"}, {"time", "t"}, {"details", "{}"}}}));
  // Quarantining took the file away, so finding it again after the run proves the restore.
  ASSERT_FALSE(std::filesystem::exists(File("spy.exe")));
  auto run = Ui({Request("list"), Request("restore", {spy, virus}), Request("list")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["command"], "restore");
  EXPECT_EQ(replies[1]["result"], "ok");
  // The reply to a restore carries the list as it stands afterwards; the second list and the
  // engine itself must agree with it.
  EXPECT_EQ(Ids(replies[1]), std::vector<uint32_t>{kept});
  EXPECT_EQ(Ids(replies[2]), std::vector<uint32_t>{kept});
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{kept});
  for (const char* name : {"spy.exe", "virus.exe"}) {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), std::string("quarantined ") + name);
    struct stat st {};
    ASSERT_EQ(::stat(File(name).c_str(), &st), 0) << name;
    // The helper runs elevated, yet the file it brings back must belong to the user running the
    // test.
    EXPECT_EQ(st.st_uid, ::getuid()) << name;
  }
  // Both files excluded; only the spyware's application.
  EXPECT_EQ(StoredSet(kExcludedPaths),
            json::array({{{"path", Shown("spy.exe")}, {"type", "file"}},
                         {{"path", Shown("virus.exe")}, {"type", "file"}}}));
  EXPECT_EQ(Stored(kExcludedApps), json::array({{{"name", "Spy.Agent"}, {"type", "Spyware"}}}));
  json blocked = Stored(kBlockedApps);
  // Only the entry of the restored file went; the unrelated C:\other.exe stays blocked.
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["path"], "C:\\other.exe");
  const json& excluded = replies[1]["excluded-items"];
  // Three entries: the spyware's application and the two restored files. The application comes
  // first and is shown with id 0.
  ASSERT_EQ(excluded.size(), 3u);
  EXPECT_EQ(excluded[0], json({{"id", 0}, {"path", "Spy.Agent"}, {"type", "app"}}));
  EXPECT_TRUE(
      Logged("QuarantineApiAdapter::ExcludeRestoredItem: Malware type Virus is not "
             "subject of application exclusion"));
  // The engine took each restored object out of its repository; the delete that follows found
  // none, and the restore stands.
  std::vector<json> deletes = Deletes();
  // Two restores start two unquar tasks and two deletes, one behind each restore.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(Launches("unquar").size(), 2u);
}

TEST_F(AdapterTest, ADeleteRemovesTheItemFromTheEngineAndFromTheNextList) {
  uint32_t one = AddItem("one.exe", "virus", "One");
  uint32_t two = AddItem("two.exe", "riskware", "Two");
  auto run = Ui({Request("list"), Request("delete", {one}), Request("list")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["result"], "ok");
  EXPECT_EQ(Ids(replies[1]), std::vector<uint32_t>{two});
  EXPECT_EQ(Ids(replies[2]), std::vector<uint32_t>{two});
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{two});
  // Deleting drops the object for good: the file does not come back to its old place, and no
  // unquar task was started.
  EXPECT_FALSE(std::filesystem::exists(File("one.exe")));
  EXPECT_EQ(Launches("unquar").size(), 0u);
  // A deletion touches no exclusion.
  EXPECT_TRUE(Stored(kExcludedApps).empty());
  EXPECT_TRUE(Stored(kExcludedPaths).empty());
}

// Each run of the tool starts a fresh helper: an id that one run listed is restored or deleted
// by the next run as typed.
TEST_F(AdapterTest, ARestoreOrDeleteTypedAfterAListFindsTheListedItem) {
  for (const std::string command : {"restore", "delete"}) {
    SCOPED_TRACE(command);
    const std::string file = command + ".exe";
    // Each round leaves the engine empty, so the second command again starts with exactly one
    // item.
    uint32_t id = AddItem(file, "virus", "Typed");
    auto list = Typed({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    ASSERT_EQ(Replies(list).size(), 1u);
    EXPECT_EQ(Ids(Replies(list)[0]), std::vector<uint32_t>{id});
    auto run = Typed({command, std::to_string(id)});
    EXPECT_EQ(run.exitCode, 0) << run.err << newLog_;
    std::vector<json> replies = Replies(run);
    ASSERT_EQ(replies.size(), 1u) << run.out;
    EXPECT_EQ(replies[0]["command"], command);
    EXPECT_EQ(replies[0]["result"], "ok");
    EXPECT_EQ(Ids(replies[0]), std::vector<uint32_t>{});
    // This helper was sent no list request, so finding the id means that it read the engine's
    // items on its own before acting.
    EXPECT_FALSE(Logged("Cannot find item"));
    // The file is back after "restore" and stays gone after "delete", while in both cases the
    // engine holds nothing.
    EXPECT_EQ(std::filesystem::exists(File(file)), command == "restore");
    EXPECT_EQ(EngineIds(), std::vector<uint32_t>{});
  }
}

TEST_F(AdapterTest, AnIdNotInTheLastListFailsAloneAndTheOthersAreDone) {
  uint32_t one = AddItem("one.exe", "virus", "One");
  uint32_t two = AddItem("two.exe", "virus", "Two");
  uint32_t three = AddItem("three.exe", "virus", "Three");
  // The unknown id stands between two valid ones, so the test shows that the helper goes on to
  // "three" after the failure.
  auto run = Ui({Request("list"), Request("delete", {one, 0x7ffe, three})});
  std::vector<json> replies = Replies(run);
  EXPECT_NE(run.exitCode, 0);
  ASSERT_EQ(replies.size(), 2u);
  // One failed id turns the whole reply into an error, and the exact comparison shows that such a
  // reply carries no lists, even though two items were deleted.
  EXPECT_EQ(replies[1], json({{"command", "delete"}, {"result", "error"}}));
  EXPECT_TRUE(Logged("QuarantineApiAdapter::DeleteOrRestoreItems: Cannot find item with ID 7ffe"));
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{two});
  // A new helper's list holds what the engine gained since.
  uint32_t late = AddItem("late.exe", "virus", "Late");
  // Both deletes succeed: "two", left over from the first run, and "late", which was added after
  // that run had ended.
  run = Ui({Request("list"), Request("delete", {two}), Request("delete", {late})});
  replies = Replies(run);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["result"], "ok");
  EXPECT_EQ(replies[2]["result"], "ok");
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{});
}

TEST_F(AdapterTest, AFailedRestoreKeepsTheItemUndoesItsExclusionsAndDeletesNothing) {
  uint32_t spy = AddItem("spy.exe", "spyware", "Spy.Agent");
  Store(kExcludedApps, json::array({{{"name", "Other"}, {"type", "Spyware"}}}));
  json fault =
      engine_.Tool({{"op", "fault"},
                    {"fault",
                     {{"method", "unquar"},
                      {"complete", {{"status", 1}, {"err1", 0x80000001u}, {"error", "scripted"}}},
                      {"times", 1}}}});
  // The default 1 makes an answer without "r" count as a refusal. If the fault were not set, the
  // restore would succeed and the checks below would say nothing about failure.
  ASSERT_EQ(fault.value("r", 1u), 0u) << fault;
  auto run = Ui({Request("list"), Request("restore", {spy})});
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(replies[0]["result"], "ok") << newLog_;
  EXPECT_EQ(replies[1], json({{"command", "restore"}, {"result", "error"}}));
  // The item stays in quarantine and its file stays away, so nothing is lost and the restore can
  // be tried again.
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{spy});
  EXPECT_FALSE(std::filesystem::exists(File("spy.exe")));
  EXPECT_EQ(Stored(kExcludedPaths), json::array());
  // Undoing takes out just what this restore added: Spy.Agent is gone, and "Other", excluded
  // beforehand, remains.
  EXPECT_EQ(Stored(kExcludedApps), json::array({{{"name", "Other"}, {"type", "Spyware"}}}));
  EXPECT_EQ(Launches("unquar").size(), 1u);
  // The delete that normally follows a restore must not run here, since it would destroy the only
  // copy of the file.
  EXPECT_EQ(Deletes().size(), 0u);
  EXPECT_TRUE(Logged("QuarantineApiAdapter::DeleteOrRestoreItems: Cannot restore item with ID "));
  EXPECT_TRUE(Logged("QuarantineApiAdapter::DeleteOrRestoreItems: Removing item for ID "));
}

TEST_F(AdapterTest, BlockedAllowAndExclusionCommandsWriteTheStore) {
  Store(kBlockedApps,
        json::array({{{"path", "C:\\apps\\one.exe"}, {"time", "t"}, {"details", "{}"}},
                     {{"path", "C:\\apps\\two.exe"}, {"time", "t"}, {"details", "{}"}}}));
  Store(kExcludedPaths, json::array({{{"path", "C:\\Kept"}, {"type", "file"}},
                                     {{"path", "C:\\Gone"}, {"type", "file"}}}));
  Store(kExcludedApps, json::array({{{"name", "Adware.B"}, {"type", "Spyware"}},
                                    {{"name", "Kept.App"}, {"type", "Riskware"}}}));
  // Each command is the first of a fresh helper, which has read nothing before it.
  auto run = Ui({Request("blocked-allow", {"C:\\APPS\\ONE.EXE"})});
  // The request spells the path in capitals while the blocked entry has small letters: the match
  // ignores case, and the new exclusion keeps the spelling of the request.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["hips-items"].size(), 1u);
  EXPECT_EQ(replies[0]["hips-items"][0]["path"], "C:\\apps\\two.exe");
  EXPECT_EQ(Stored(kBlockedApps).size(), 1u);
  EXPECT_EQ(StoredSet(kExcludedPaths),
            json::array({{{"path", "C:\\APPS\\ONE.EXE"}, {"type", "file"}},
                         {{"path", "C:\\Gone"}, {"type", "file"}},
                         {{"path", "C:\\Kept"}, {"type", "file"}}}));

  // Six entries are expected back: two applications and four paths, namely the two stored at the
  // start, the one added by blocked-allow and C:\New.
  run = Ui({Request("exclusion-add", {"C:\\New"})});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  // Applications first, then the objects.
  ASSERT_EQ(replies[0]["excluded-items"].size(), 6u);
  EXPECT_EQ(replies[0]["excluded-items"][0]["type"], "app");
  EXPECT_EQ(replies[0]["excluded-items"][1]["type"], "app");
  EXPECT_EQ(StoredSet(kExcludedPaths).size(), 4u);

  // One application and one path are named in another case and both go, 6 - 2 = 4. The third name
  // matches nothing, and the command still succeeds.
  run = Ui({Request("exclusion-delete", {"adware.b", "c:\\gone", "C:\\NotListed"})});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  replies = Replies(run);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["excluded-items"].size(), 4u);
  EXPECT_EQ(Stored(kExcludedApps), json::array({{{"name", "Kept.App"}, {"type", "Riskware"}}}));
  EXPECT_EQ(StoredSet(kExcludedPaths),
            json::array({{{"path", "C:\\APPS\\ONE.EXE"}, {"type", "file"}},
                         {{"path", "C:\\Kept"}, {"type", "file"}},
                         {{"path", "C:\\New"}, {"type", "file"}}}));
}

TEST_F(AdapterTest, IdsOfEveryJsonTypeAndManyRepeatsAreHandledOneByOne) {
  uint32_t one = AddItem("one.exe", "virus", "One");
  uint32_t two = AddItem("two.exe", "virus", "Two");
  // Values that are no plain id, of each JSON type: null, boolean, fraction, text, object, nested
  // array, a negative number and 4294967296, one more than 32 bits can hold. The id of "two"
  // appears only as a string, so its deletion shows that a number in text form is accepted.
  json items = json::array({nullptr, true, 1.5, "x", json::object(), json::array({one}),
                            std::to_string(two), -1, 4294967296LL});
  // Even steps repeat the id of "one" 5000 times and odd steps give 5000 numbers the engine did
  // not hand out.
  for (int i = 0; i < 10000; ++i) items.push_back(i % 2 == 0 ? one : 0x7fff0000 + i);
  auto run = Ui({Request("list"), Request("delete", items), Request("list")});
  std::vector<json> replies = Replies(run);
  ASSERT_EQ(replies.size(), 3u) << run.err;
  // Both named ids went; everything else was not found or not an id.
  EXPECT_EQ(replies[1]["result"], "error");
  EXPECT_EQ(replies[2]["result"], "ok");
  EXPECT_EQ(Ids(replies[2]), std::vector<uint32_t>{});
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{});
  // One delete for each existing item: the repeats and the unknown numbers never reach the engine.
  EXPECT_EQ(Deletes().size(), 2u);
}

// The test as the client: it sees every message of the helper and decides when "end" goes.
class Client {
 public:
  explicit Client(const std::filesystem::path& root) : root_(root) {}
  ~Client() {
    // The process handle is this object's to close because Start asked for it; closing it does not
    // end the helper.
    if (process_ != nullptr) CloseHandle(process_);
    pump_.Stop();
  }
  bool Start() {
    // The pump listens before the helper is started, because the helper's first act is to send its
    // status message to this channel.
    if (!pump_.Start(&handler_, "GorvathAdapterTestClient", 1)) return false;
    win32::shell::RegisterSystemLibraries();
    std::u16string file = win32::ToWindowsPath(GORVATH_PATH);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Without this flag ShellExecuteExW returns no process handle, and WaitForEnd would have
    // nothing to wait on.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"runas";
    info.lpFile = file.c_str();
    // The first word is the channel the helper replies to, the name given to the pump above; the
    // second is the key that Request puts into each message.
    info.lpParameters = u"GorvathAdapterTestClient k";
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return false;
    process_ = info.hProcess;
    // The first message is the helper's status, so once Start has returned true the helper can be
    // sent requests.
    return WaitForMessages(1);
  }
  bool Send(const std::string& request) {
    // The length counts the terminating NUL, hence the + 1.
    return handler_.TOLMIPCSendMessage("NORVQuarantine", 1, request.c_str(), request.size() + 1,
                                       nullptr) == 0;
  }
  bool WaitForMessages(size_t count) {
    // Counts the messages received since Start, not new ones: 1 is the status alone, 2 the status
    // and one reply.
    return WaitFor([&] { return handler_.Requests().size() >= count; }, 60000);
  }
  std::vector<std::string> Messages() { return handler_.Requests(); }
  // The helper's exit code once it has ended; 99 when it did not.
  DWORD WaitForEnd() {
    // Left unchanged when the helper is still running after two minutes, so a hang shows as 99
    // where 0 was expected.
    DWORD code = 99;
    if (WaitForSingleObject(process_, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  std::filesystem::path root_;
  gorvath::testing::RecordingHandler handler_;
  // Declared after the handler it delivers to, so it is destroyed before it. Its event is
  // auto-reset and starts unsignalled.
  gorvath::MessagePump pump_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE process_ = nullptr;
};

TEST_F(AdapterTest, EndDuringARestoreReleasesItForGoodWithoutReplyOrDelete) {
  struct Case {
    const char* name;
    json fault;
  };
  const std::vector<Case> cases = {
      // The engine runs the restore until it is cancelled: the helper waits for its completion.
      {"held task", {{"method", "unquar"}, {"hold", true}, {"times", 1}}},
      // The engine answers the launch late: the helper is still starting the task.
      {"late launch", {{"method", "unquar"}, {"delay", 3000}, {"times", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t spy = AddItem("spy.exe", "spyware", "Spy.Agent");
    // Faults are cleared before the new one is set, so a fault left unused by the previous case
    // cannot hit this one.
    ASSERT_EQ(engine_.Tool({{"op", "clear-faults"}}).value("r", 1u), 0u);
    ASSERT_EQ(engine_.Tool({{"op", "fault"}, {"fault", c.fault}}).value("r", 1u), 0u);
    // The engine's log runs on through both cases, so the deletes are compared with this count and
    // not with zero.
    size_t deletesBefore = Deletes().size();
    Client client(root());
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.Send(Request("list")));
    // The second message is the reply to the list; waiting for it ensures that the helper knows
    // the item before the restore is sent.
    ASSERT_TRUE(client.WaitForMessages(2));
    ASSERT_TRUE(client.Send(Request("restore", {spy})));
    // In the held case the engine's own task list shows that the restore is running, so "end"
    // arrives while the helper waits for its completion.
    if (c.fault.value("hold", false))
      ASSERT_TRUE(engine_.WaitForState(
          [](const json& state) {
            for (const json& task : state.value("tasks", json::array()))
              if (task.value("methd", "") == "unquar") return true;
            return false;
          },
          60000));
    else
      ASSERT_TRUE(WaitFor(
          [&] {
            return HelperLog(root()).find("QuarantineApiModern::RestoreItemFromRepository: ") !=
                   std::string::npos;
          },
          60000));
    ASSERT_TRUE(client.Send(Request("end")));
    // An interrupted restore still counts as an orderly end: the helper exits by itself, with code
    // 0.
    EXPECT_EQ(client.WaitForEnd(), 0u);
    // The status and the list's reply only.
    EXPECT_EQ(client.Messages().size(), 2u);
    // A cancelled restore must not be followed by its delete, or the quarantined object could be
    // lost.
    EXPECT_EQ(Deletes().size(), deletesBefore);
    // The exclusions the restore added were undone, as for any restore that did not complete.
    EXPECT_EQ(Stored(kExcludedApps), json::array());
    // Leaves no file behind for the next case; remove does not fail when there is none.
    std::filesystem::remove(File("spy.exe"));
  }
}

// The adapter in this process, against the same engine and store.
class InProcessAdapterTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the
    // adapter would be built on a store or an engine that did not start.
    if (HasFatalFailure()) return;
    ASSERT_EQ(DelayLoadLibrary(100, gorvath_imports::TolmZendra_DelayLoadInitialize, nullptr), 0);
    settings_ =
        std::make_shared<gorvath::SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
    // The event is manual-reset, so once it is signalled it stays signalled for later waits too.
    adapter_ = std::make_unique<gorvath::QuarantineApiModern>(
        CreateEventW(nullptr, TRUE, FALSE, nullptr), settings_);
    ASSERT_TRUE(adapter_->Initialize());
  }
  void TearDown() override {
    // The adapter goes first, then the settings it shares, and only then the store and the engine
    // that both depend on.
    adapter_.reset();
    settings_.reset();
    AdapterTest::TearDown();
  }
  size_t EngineCalls() {
    size_t n = 0;
    // The log covers all clients of the engine. Filtering by this process id leaves out the calls
    // of the kavo tool, which AddItem runs as a separate process.
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("call", "") == "ExecuteCommand") ++n;
    return n;
  }

  std::shared_ptr<gorvath::SettingsController> settings_;
  std::unique_ptr<gorvath::QuarantineApiModern> adapter_;
};

TEST_F(InProcessAdapterTest, NoIdsIsTrueWithoutATaskAndCancelIsFinal) {
  uint32_t id = AddItem("one.exe", "virus", "One");
  ASSERT_TRUE(adapter_->ReadItemsFromQuarantine());
  ASSERT_EQ(adapter_->QuarantineItems().size(), 1u);
  // The engine logs the list's launch as it answers it, and the task's completion, sent from the
  // task's own thread, can reach the adapter first: the count starts once the launch is logged.
  ASSERT_TRUE(WaitFor([&] {
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("call", "") == "ExecuteCommand" &&
          line.value("ctl", 1u) == NORVKAVO_CMD_LAUNCH_TASK)
        return true;
    return false;
  }));
  // Counting before and after shows that an empty id list succeeds without asking the engine for
  // anything.
  size_t before = EngineCalls();
  EXPECT_TRUE(adapter_->DeleteItems({}));
  EXPECT_TRUE(adapter_->RestoreItems({}));
  EXPECT_EQ(EngineCalls(), before);
  // There is no way back from this within the test: later calls return false without a single
  // engine call, and the item is still in quarantine.
  adapter_->Cancel();
  // Nothing starts after the cancel; the items held stay as they were.
  EXPECT_FALSE(adapter_->ReadItemsFromQuarantine());
  EXPECT_FALSE(adapter_->DeleteItems({id}));
  EXPECT_EQ(EngineCalls(), before);
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{id});
}

TEST_F(InProcessAdapterTest, ADeleteAfterARestoreFailsItUnlessTheEngineHasNoObjectLeft) {
  struct Case {
    const char* name;
    // The error scripted for the delete behind the restore; the next field is the result
    // RestoreItems has to give for it.
    uint32_t deleteError;
    bool restored;
  };
  for (const Case& c :
       {Case{"no object", kNoObject, true}, Case{"another error", 0x80000007u, false}}) {
    SCOPED_TRACE(c.name);
    uint32_t spy = AddItem("spy.exe", "spyware", "Spy.Agent");
    ASSERT_TRUE(adapter_->ReadItemsFromQuarantine());
    // The engine reports the restore done without doing it, and the delete behind it fails.
    for (const json& fault :
         {json{{"method", "unquar"}, {"complete", {{"status", 0}}}, {"times", 1}},
          json{{"method", "quartool"},
               {"complete", {{"status", 1}, {"err1", c.deleteError}, {"error", "scripted"}}},
               {"times", 1}}})
      ASSERT_EQ(engine_.Tool({{"op", "fault"}, {"fault", fault}}).value("r", 1u), 0u);
    // When the engine no longer has the object, the delete had nothing left to do and the restore
    // stands. With the other error the restore as a whole counts as failed.
    EXPECT_EQ(adapter_->RestoreItems({spy}), c.restored);
    // The adapter drops the item from its own list only when the restore stands.
    EXPECT_EQ(adapter_->QuarantineItems().empty(), c.restored);
    json paths = Stored(kExcludedPaths);
    json apps = Stored(kExcludedApps);
    if (c.restored) {
      // A restore that stands keeps both exclusions it made, the file and the spyware's
      // application; a failed one takes both out again.
      EXPECT_EQ(paths, json::array({{{"path", Shown("spy.exe")}, {"type", "file"}}}));
      EXPECT_EQ(apps, json::array({{{"name", "Spy.Agent"}, {"type", "Spyware"}}}));
    } else {
      EXPECT_EQ(paths, json::array());
      EXPECT_EQ(apps, json::array());
    }
    // The engine still holds the object: neither scripted task touched it.
    EXPECT_EQ(EngineIds(), std::vector<uint32_t>{spy});
    // Resets for the next case. The object is still in the engine, so it is deleted for real, and
    // the list is read again first because after the first case the adapter no longer holds the
    // item.
    ASSERT_EQ(engine_.Tool({{"op", "clear-faults"}}).value("r", 1u), 0u);
    ASSERT_TRUE(adapter_->ReadItemsFromQuarantine());
    ASSERT_TRUE(adapter_->DeleteItems({spy}));
    Store(kExcludedPaths, json::array());
    Store(kExcludedApps, json::array());
  }
}

TEST_F(InProcessAdapterTest, TypesSubjectToApplicationExclusionIgnoreCase) {
  struct Case {
    const char* type;
    bool subject;
  };
  // The whole text must match, in any case of letters: "RISKWARE" counts, while the shortened
  // "Spy" and "Spyware " with its trailing space do not.
  for (const Case& c :
       {Case{"Spyware", true}, Case{"RISKWARE", true}, Case{"spyware", true}, Case{"Virus", false},
        Case{"", false}, Case{"Spyware ", false}, Case{"Spy", false}}) {
    gorvath::QuarantineItem item;
    item.typeText = c.type;
    EXPECT_EQ(adapter_->IsSubjectOfAppExclusion(item), c.subject) << c.type;
  }
}

TEST_F(InProcessAdapterTest, ManyRepeatedAndUnknownIdsAreHandledOneByOne) {
  uint32_t one = AddItem("one.exe", "virus", "One");
  uint32_t two = AddItem("two.exe", "virus", "Two");
  ASSERT_TRUE(adapter_->ReadItemsFromQuarantine());
  std::vector<uint32_t> ids;
  // Multiples of 3 from 0 to 9999 repeat the id of "one", 3334 times; the other 6666 entries are
  // ids that are not in the list.
  for (uint32_t i = 0; i < 10000; ++i) ids.push_back(i % 3 == 0 ? one : 0x10000000u + i);
  // The first "one" deletes it; every later one, and every unknown id, is not found.
  EXPECT_FALSE(adapter_->DeleteItems(ids));
  EXPECT_EQ(EngineIds(), std::vector<uint32_t>{two});
  ASSERT_EQ(adapter_->QuarantineItems().size(), 1u);
  EXPECT_EQ(adapter_->QuarantineItems()[0].id, two);
  // Only the first "one" reached the engine; the rest were turned away by the adapter's own list.
  EXPECT_EQ(Deletes().size(), 1u);
}

TEST_F(InProcessAdapterTest, BlockedAllowAndExclusionsAreWrittenToTheStore) {
  Store(kBlockedApps,
        json::array({{{"path", "C:\\apps\\one.exe"}, {"time", "t"}, {"details", "{}"}},
                     {{"path", "C:\\apps\\two.exe"}, {"time", "t"}, {"details", "{}"}}}));
  Store(kExcludedApps, json::array({{{"name", "Adware.B"}, {"type", "Spyware"}}}));
  ASSERT_TRUE(adapter_->ReadBlockedItems());
  ASSERT_EQ(adapter_->BlockedItems().size(), 2u);
  // As "blocked-allow" does.
  adapter_->AddExcludedObject(u"C:\\apps\\ONE.exe");
  // The entry is stored as "one.exe" and removed as "ONE.exe", so the match ignores case; both the
  // store and the adapter's own list lose it.
  adapter_->RemoveBlockedItem(u"C:\\apps\\ONE.exe");
  EXPECT_EQ(Stored(kBlockedApps).size(), 1u);
  EXPECT_EQ(Stored(kBlockedApps)[0]["path"], "C:\\apps\\two.exe");
  ASSERT_EQ(adapter_->BlockedItems().size(), 1u);
  adapter_->AddExcludedObject(u"C:\\Data");
  // C:\Data comes first because StoredSet sorts by bytes, where the capital D precedes the small a
  // of "apps".
  EXPECT_EQ(StoredSet(kExcludedPaths),
            json::array({{{"path", "C:\\Data"}, {"type", "file"}},
                         {{"path", "C:\\apps\\ONE.exe"}, {"type", "file"}}}));
  // By name: an application or an object, and both lists are written.
  EXPECT_TRUE(adapter_->RemoveExclusionByName(u"adware.b"));
  EXPECT_TRUE(adapter_->RemoveExclusionByName(u"c:\\data"));
  EXPECT_EQ(Stored(kExcludedApps), json::array());
  EXPECT_EQ(Stored(kExcludedPaths),
            json::array({{{"path", "C:\\apps\\ONE.exe"}, {"type", "file"}}}));
  // Reading again from the store shows that the removals were saved and not only made in the
  // adapter's memory.
  ASSERT_TRUE(adapter_->ReadExclusions());
  std::vector<gorvath::ExcludedItem> expected = {{u"C:\\apps\\ONE.exe", u"file"}};
  EXPECT_EQ(adapter_->ExcludedItems(), expected);
  EXPECT_FALSE(adapter_->IsExclusionListLocked());
}

}  // namespace
