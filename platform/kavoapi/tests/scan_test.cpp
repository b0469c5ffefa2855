// The engine service's scanning against real files on each test's machine root: the samples that
// kavo sample writes, archives, filters, actions, removals by detection id, links, accounts,
// cancellation, database folders and bad parameters.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "kavoapi/kavoapi.h"
#include "win32_testing.h"

namespace {

using kavo_test::EngineProcess;
using nlohmann::json;
namespace fs = std::filesystem;

// The err1 of a fixinf whose id names no detection, whether it was never given or its file was
// already removed.
constexpr uint32_t kNoObject = 0x80000004;
// The err1 for a file that the scanning account has no permission to read.
constexpr uint32_t kAccess = 0x80000006;
// The err1 for a detected file that was replaced or rewritten before its removal was asked for.
constexpr uint32_t kChanged = 0x80000007;

// The events and completion of one task.
struct TaskSeen {
  // Kept in the order in which the callbacks delivered them.
  std::vector<std::pair<uint32_t, json>> events;  // type, text
  // Empty until the completion callback has run, which is how Done tells a finished task from a
  // running one.
  std::optional<json> completion;
  // Stays 0 until the engine accepts the task; Cancel needs the accepted value.
  uint32_t taskId = 0;
};

// One client of the engine: a platform context, a session named "scans" and a record of what the
// callbacks reported. Launch files each task under a tag, which travels through the library as the
// task's user data, and the callbacks use it to find the record again. The mutex guards the
// records and changed_ wakes the waiting test. The context holds this object's address, so the
// object must stay where it was built.
class ScanCaller {
 public:
  // A constructor cannot use ASSERT, so the result is left in status for the test to check before
  // it goes on.
  ScanCaller() {
    // Passing this as user data is what lets the static callbacks get back to the object through
    // the handle alone.
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", this, nullptr, nullptr};
    status = NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
    NORVKAVO_CallbackCommand setting{12, reinterpret_cast<void*>(&OnSetting), this};
    // The result of this command is not kept; without the callback WaitSetting would simply time
    // out.
    if (status == NORVKAVO_OK)
      NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SET_SETTING_CALLBACK, &setting, 12);
  }
  // Closes the context in the destructor's body, while the mutex and the records still exist, so a
  // callback that comes during the closing finds them intact.
  ~ScanCaller() {
    if (handle != 0) NORVKAVO_UninitializeScanningPlatformContext(handle);
  }
  // Retries until the session is created or WaitFor gives up, so a caller may open while the
  // engine is still getting ready.
  bool Open() {
    NORVKAVO_SessionParameters session{20, "scans", OnAccepted, OnCompleted, OnEvent};
    return win32::testing::WaitFor(
        [&] { return NORVKAVO_CreateScanningSession(handle, &session) == NORVKAVO_OK; });
  }
  // Launches a task; its tag.
  uintptr_t Launch(const std::string& method, const json& par) {
    // Both the text and the record below live until the command returns, since the record only
    // points into the string.
    std::string text = json({{"sess", "scans"}, {"methd", method}, {"par", par}}).dump();
    uintptr_t tag;
    {
      // The lock covers just the bookkeeping and is released before the command. A callback that
      // ran during the command would need the same mutex, and holding it here could deadlock.
      std::lock_guard lock(mutex_);
      // Incremented before use, so the first tag is 1 and a task's user data is never null.
      tag = ++lastTag_;
      tasks_[tag];
    }
    NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, reinterpret_cast<void*>(tag)};
    // The result goes into launched because the return value is the tag. Test it before waiting: a
    // task that was refused never completes, and Done would run into its timeout.
    launched = NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &record, 20);
    return tag;
  }
  uint32_t Subscribe(const std::string& text) {
    NORVKAVO_TextCommand record{8, text.c_str()};
    return NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SUBSCRIBE, &record, 8);
  }
  // Waits until a setting notification satisfies the condition.
  bool WaitSetting(const std::function<bool(const json&)>& until, int timeoutMs = 60000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      // Searches everything received since the context was made, so a notification that arrived
      // before the wait began still counts. The condition runs with the mutex held and must not
      // call a method that locks it.
      return std::any_of(settings_.begin(), settings_.end(), until);
    });
  }
  // Takes the id the engine gave, not the tag. The result only says whether the request was taken;
  // the task's end arrives as a completion, with status 2 in these tests.
  uint32_t Cancel(uint32_t taskId) {
    std::string text = json({{"par", {{"tskid", taskId}}}, {"sess", "scans"}}).dump();
    NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, nullptr};
    return NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_CANCEL_TASK, &record, 20);
  }
  // Waits until the task satisfies the condition; what it saw then.
  std::optional<TaskSeen> Wait(uintptr_t tag, const std::function<bool(const TaskSeen&)>& until,
                               int timeoutMs = 60000) {
    std::unique_lock lock(mutex_);
    // The condition runs under the mutex at each wake-up, so it should only look at the record it
    // is given; calling Wait or Launch from it would lock the same mutex twice.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return until(tasks_[tag]); }))
      return std::nullopt;
    // Returns a copy made under the lock, so the test can read it while callbacks go on changing
    // the original.
    return tasks_[tag];
  }
  // Events that came before the completion are in the returned copy too, so tests read detections,
  // errors and statistics from the one result.
  std::optional<TaskSeen> Done(uintptr_t tag) {
    return Wait(tag, [](const TaskSeen& t) { return t.completion.has_value(); });
  }
  // Runs a task to its end.
  std::optional<TaskSeen> Run(const std::string& method, const json& par) {
    // An empty result means either that the launch was refused or that the task did not end within
    // Wait's default of 60 seconds.
    uintptr_t tag = Launch(method, par);
    if (launched != NORVKAVO_OK) return std::nullopt;
    return Done(tag);
  }

  NORVKAVO_HANDLE handle = 0;
  uint32_t status = 0;
  uint32_t launched = 0;

 private:
  static ScanCaller* Of(NORVKAVO_HANDLE h) {
    return static_cast<ScanCaller*>(NORVKAVO_QueryUserData(h));
  }
  // The shared path of the task callbacks: handle to caller, user data to tag, then the change
  // under the lock and a wake-up for the waiting test.
  template <typename F>
  static void Change(NORVKAVO_HANDLE h, void* userData, F change) {
    ScanCaller* caller = Of(h);
    // A handle without user data has no caller to report to, so the callback is dropped.
    if (caller == nullptr) return;
    std::lock_guard lock(caller->mutex_);
    change(caller->tasks_[reinterpret_cast<uintptr_t>(userData)]);
    caller->changed_.notify_all();
  }
  static void OnAccepted(NORVKAVO_HANDLE h, uint32_t task, void* userData) {
    Change(h, userData, [&](TaskSeen& t) { t.taskId = task; });
  }
  static void OnCompleted(NORVKAVO_HANDLE h, uint32_t, void* userData, uint32_t, const char* meta) {
    // A null text becomes an empty object, so the completion still counts as having arrived. Text
    // that is not JSON would throw here.
    Change(h, userData, [&](TaskSeen& t) { t.completion = json::parse(meta ? meta : "{}"); });
  }
  static void OnEvent(NORVKAVO_HANDLE h, uint32_t, uint32_t type, const char* meta, void* userData,
                      uint32_t, uint32_t) {
    Change(h, userData,
           [&](TaskSeen& t) { t.events.emplace_back(type, json::parse(meta ? meta : "{}")); });
  }

  // Unlike the task callbacks, this one gets the caller directly, from the third field of the
  // command that registered it.
  static void OnSetting(NORVKAVO_HANDLE, void* userData, const char* text) {
    auto* caller = static_cast<ScanCaller*>(userData);
    std::lock_guard lock(caller->mutex_);
    // Parsed without exceptions: bad text is stored as a discarded value, which is no object, so
    // conditions that check is_object pass over it.
    caller->settings_.push_back(json::parse(text ? text : "null", nullptr, false));
    caller->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uintptr_t, TaskSeen> tasks_;
  // Never cleared, so a condition must describe a value that an earlier notification could not
  // have had.
  std::vector<json> settings_;
  uintptr_t lastTag_ = 0;
};

// Picks the events of one type, in order. In these tests type 0 carries a detection or, for
// fixinf, a removal; type 1 is progress; type 2 is an error with its code in err1.
std::vector<json> Of(const TaskSeen& seen, uint32_t type) {
  std::vector<json> found;
  for (const auto& [t, text] : seen.events)
    if (t == type) found.push_back(text);
  return found;
}

// The last name of a Windows path.
std::string LastName(const json& ref) {
  std::string text = ref.get<std::string>();
  // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  // "C:\\tree\\a\\virus.exe" gives "virus.exe".
  return text.substr(text.rfind('\\') + 1);
}

// Keys detections by file name without the folder, so two files of the same name count as one; the
// tests give their samples distinct names. The map also sorts them, which lets a test compare
// against an ordered list.
std::map<std::string, json> ByName(const std::vector<json>& detections) {
  std::map<std::string, json> named;
  for (const json& d : detections) named[LastName(d["obj"]["ref"])] = d;
  return named;
}

// Gives each test its own engine process and machine root, one connected caller and the folder
// that clients name C:\tree. Files are made through their Unix paths under root(), while scans
// name them by their Windows paths.
class KavoScanTest : public win32::testing::MachineTest {
 protected:
  // The order matters: the base class prepares the machine, the library is mapped and the engine
  // runs before a caller connects. A failed ASSERT skips the test's body, but TearDown still runs,
  // so it must cope with a caller that was never made.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine.Start());
    caller.emplace();
    ASSERT_EQ(caller->status, NORVKAVO_OK);
    ASSERT_TRUE(caller->Open());
    tree = root() / "drive_c" / "tree";
    fs::create_directories(tree);
  }
  void TearDown() override {
    // The context is closed while the engine is still alive to answer, and only then is the engine
    // killed.
    caller.reset();
    engine.Kill();
    MachineTest::TearDown();
  }
  // Has the command-line tool write the sample, so this source holds none of the bytes that
  // signatures match. The optional last argument wraps it in an archive. The ASSERT leaves only
  // this helper; the test itself runs on after a failure.
  void Sample(const std::string& kind, const fs::path& path, const std::string& container = "") {
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {"sample", kind, path.string()};
    if (!container.empty()) args.push_back(container);
    ASSERT_EQ(win32::testing::RunProgram(EngineProcess::ToolPath(), args).exitCode, 0);
  }
  // The engine's quarantine list, or null when the list task failed.
  json QuarantineList() {
    auto list = caller->Run("quartool", {{"action", "list"}});
    // A missing status counts as a failure. Null differs from an empty array, so tests check
    // is_array before they trust an empty list.
    if (!list || !list->completion || (*list->completion).value("status", -1) != 0) return nullptr;
    return (*list->completion).value("quartool", json::array());
  }
  static void Plain(const fs::path& path, const std::string& text = "nothing to see\n") {
    fs::create_directories(path.parent_path());
    // Opening truncates, so calling this on an existing file rewrites it in place and keeps its
    // inode. The removal test relies on that for changed.exe.
    std::ofstream(path) << text;
  }
  // Changes a setting through the tool rather than through the caller's session. A reply without a
  // result is reported as a connection error, so it cannot pass for success.
  uint32_t Set(const std::string& key, const json& value) {
    return engine.Tool({{"op", "setting"}, {"key", key}, {"value", value}})
        .value("r", NORVKAVO_CONNECTION_ERROR);
  }
  // Keys here are whole dotted names at one level, such as "kavo.stat.counters.ods.infected";
  // notifications nest the same names as objects instead.
  json Settings() { return engine.Tool({{"op", "settings"}})["settings"]; }
  int64_t Counter(const std::string& name) {
    // Gives -1 for a counter that is not there, which no real count can equal.
    return Settings().value("kavo.stat.counters.ods." + name, int64_t{-1});
  }
  // Status of the record with id 1. The tests see 2 when the signatures are loaded and 1 when they
  // could not be; -1 means there is no such record.
  int EngineStatus() {
    json settings = Settings();
    for (const json& record : settings["kavo.stat.engine"])
      if (record["id"] == 1) return record["status"];
    return -1;
  }
  // Builds the parameters of a file scan. The mode and files always replace what was passed in,
  // while targets are added only if missing. The default targets use action 0 for both kinds, so a
  // scan reports and leaves the files where they are.
  static json Par(std::vector<std::string> files, json more = json::object()) {
    more["mode"] = "filescan";
    more["files"] = files;
    if (!more.contains("trgts"))
      more["trgts"] = {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}};
    return more;
  }

  EngineProcess engine;
  std::optional<ScanCaller> caller;
  fs::path tree;
};

TEST_F(KavoScanTest, FindsEachSampleWithItsTypeAndCountsEveryFile) {
  Sample("eicar", tree / "eicar.com");
  Sample("virus", tree / "a" / "virus.exe");
  Sample("spyware", tree / "a" / "b" / "spy.dll");
  Sample("riskware", tree / "risk.exe");
  Sample("archived", tree / "only-inside.exe");  // matched inside archives only
  Plain(tree / "readme.txt");
  Plain(tree / "a" / "notes.doc");
  Plain(tree / "a" / "b" / "empty.bin", "");
  // The counters are compared as differences, so the test does not depend on where they started.
  int64_t before = Counter("infected");

  auto seen = caller->Run("scan", Par({"C:\\tree"}, {{"arch", 1}}));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen->completion)["status"], 0);
  // Four detected samples, the one that matches only inside archives, and three plain files, one
  // of them empty: 8. Folders are not counted.
  EXPECT_EQ((*seen->completion)["stats"]["tot_c"], 8);
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  // The unmatched only-inside.exe must be missing here, even though the scan has archives switched
  // on.
  ASSERT_EQ(found.size(), 4u) << seen->completion->dump();
  struct Expected {
    const char* file;
    const char* itype;
    const char* ifmly;
    const char* iname;
  };
  for (const Expected& e : {Expected{"eicar.com", "malware", "virus", "EICAR-Test-File"},
                            Expected{"virus.exe", "malware", "virus", "Kavo.Virus.Sample-1"},
                            Expected{"spy.dll", "spyware", "", "Kavo.Spyware.Sample-1"},
                            Expected{"risk.exe", "riskware", "", "Kavo.Riskware.Sample-1"}}) {
    SCOPED_TRACE(e.file);
    ASSERT_EQ(found.count(e.file), 1u);
    const json& d = found[e.file];
    EXPECT_EQ(d["itype"], e.itype);
    EXPECT_EQ(d["ifmly"], e.ifmly);
    EXPECT_EQ(d["iname"], e.iname);
    EXPECT_EQ(d["obj"]["systemwide"], 0);
    // The detection's reference for later removal carries the same id as the detection itself.
    EXPECT_EQ(d["rv"]["id"], d["id"]);
    EXPECT_NE(d["aa"].get<std::string>().find("quar"), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(d["obj"]["ref"].get<std::string>().rfind("C:\\tree\\", 0), 0u);
  }
  EXPECT_FALSE(Of(*seen, 1).empty());
  // Spyware and riskware count as infected too, not just the two viruses.
  EXPECT_EQ(Counter("infected"), before + 4);
}

// Progress is sent at most five times a second however many files a scan passes, and the manual
// scan's counters notify their change to the contexts that follow them.
TEST_F(KavoScanTest, ProgressComesAtMostFiveTimesASecondAndCountersNotifyTheirChange) {
  // i % 30 spreads the files over d0 to d29, 100 in each, so the walk also passes through many
  // folders.
  for (int i = 0; i < 3000; ++i) Plain(tree / ("d" + std::to_string(i % 30)) / (std::to_string(i)));
  Sample("virus", tree / "virus.exe");
  // Subscribed before the scan, so the counter's change cannot slip by unseen.
  ASSERT_EQ(caller->Subscribe(R"({"sub":["kavo.stat.counters.ods"]})"), NORVKAVO_OK);
  const int64_t before = Counter("infected");

  const auto start = std::chrono::steady_clock::now();
  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen->completion)["stats"]["tot_c"], 3001);
  // Every progress event of the task came between its launch and its completion here.
  const size_t progress = Of(*seen, 1).size();
  EXPECT_GE(progress, 1u);
  // The extra 1 allows for an event sent at once at the start: a scan of 2 seconds may send 11.
  // The measured time includes the launch and the completion, so it is never shorter than the
  // task.
  EXPECT_LE(static_cast<double>(progress), seconds * 5 + 1)
      << progress << " in " << seconds << " s";

  EXPECT_TRUE(caller->WaitSetting([&](const json& change) {
    // Follows the nested objects down to the counter. A notification about something else lacks
    // one of the names and is passed over.
    const json* value = &change;
    for (const char* name : {"kavo", "stat", "counters", "ods", "infected"}) {
      if (!value->is_object() || !value->contains(name)) return false;
      value = &(*value)[name];
    }
    // One infected file was added, so the counter must rise by exactly 1.
    return *value == before + 1;
  }));
}

TEST_F(KavoScanTest, ArchivesAreOpenedOnlyWhenAsked) {
  Sample("archived", tree / "in.zip", "--zip");
  Sample("archived", tree / "in.tar.gz", "--tgz");
  Sample("virus", tree / "virus.zip", "--zip");
  Sample("spyware", tree / "spy.tgz", "--tgz");
  for (int arch : {0, 1}) {
    SCOPED_TRACE(arch);
    auto seen = caller->Run("scan", Par({"C:\\tree"}, {{"arch", arch}}));
    ASSERT_TRUE(seen);
    // An archive counts as one file whether or not it is opened; its members do not add to the
    // total.
    EXPECT_EQ((*seen->completion)["stats"]["tot_c"], 4);
    std::map<std::string, json> found = ByName(Of(*seen, 0));
    // The zipped virus has a signature that also matches outside archives, yet its packed bytes
    // must not match while the archive stays closed.
    if (arch == 0) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found["in.zip"]["iname"], "Kavo.Virus.Archived-1");
    EXPECT_EQ(found["in.tar.gz"]["iname"], "Kavo.Virus.Archived-1");
    EXPECT_EQ(found["virus.zip"]["iname"], "Kavo.Virus.Sample-1");
    EXPECT_EQ(found["spy.tgz"]["itype"], "spyware");
  }
}

// Small files are matched from a copy in memory and large ones from their descriptor: the same
// signatures find the same samples on either side of the bound, at the start of a file and at its
// end, and clean files of either size stay clean.
TEST_F(KavoScanTest, FilesOfAnySizeAreMatchedAlike) {
  const fs::path samples = root() / "samples";
  Sample("eicar", samples / "eicar");
  Sample("virus", samples / "virus");
  // Reads the whole file in binary, so the samples can be joined to padding byte for byte.
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string eicar = bytes(samples / "eicar");
  const std::string virus = bytes(samples / "virus");
  ASSERT_FALSE(eicar.empty());
  ASSERT_FALSE(virus.empty());
  std::map<std::string, std::string> expected;
  // One size well below the bound of 4 MiB, one byte under, the bound itself, one byte over, and
  // one well above.
  for (size_t size : {size_t{1} << 20, (size_t{4} << 20) - 1, size_t{4} << 20,
                      (size_t{4} << 20) + 1, size_t{9} << 20}) {
    // Subtracting the longer of the two samples keeps each file within its size and lets both
    // kinds share one padding.
    const std::string padding(size - std::max(eicar.size(), virus.size()), 'p');
    const std::string tag = std::to_string(size);
    std::ofstream(tree / ("eicar-first-" + tag), std::ios::binary) << eicar << padding;
    std::ofstream(tree / ("virus-last-" + tag), std::ios::binary) << padding << virus;
    std::ofstream(tree / ("clean-" + tag), std::ios::binary) << padding;
    expected["eicar-first-" + tag] = "EICAR-Test-File";
    expected["virus-last-" + tag] = "Kavo.Virus.Sample-1";
  }

  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen->completion)["status"], 0);
  // Five sizes with three files each.
  EXPECT_EQ((*seen->completion)["stats"]["tot_c"], 15);
  // No errors either: a file that could not be read would otherwise look the same as a clean one.
  EXPECT_TRUE(Of(*seen, 2).empty());
  std::map<std::string, std::string> found;
  // Reduces each detection to its signature name, so a single comparison catches missing, extra
  // and misnamed finds.
  for (const auto& [name, d] : ByName(Of(*seen, 0))) found[name] = d["iname"];
  EXPECT_EQ(found, expected);
}

// Each case checks both the number of files scanned and the names found, so a filter that scanned
// a file and merely hid the detection would fail.
TEST_F(KavoScanTest, FiltersLeaveFilesUnscanned) {
  Sample("virus", tree / "virus.exe");
  Sample("virus", tree / "virus.dat");
  Sample("virus", tree / "skip" / "virus.com");
  struct Case {
    const char* name;
    json par;
    std::vector<std::string> exclusions;
    int scanned;
    std::vector<std::string> found;
  };
  std::vector<Case> cases = {
      {"all", json::object(), {}, 3, {"virus.com", "virus.dat", "virus.exe"}},
      {"incl", {{"incl", "exe;com"}}, {}, 2, {"virus.com", "virus.exe"}},
      {"excl", {{"excl", "*.exe, *.com"}}, {}, 1, {"virus.dat"}},
      {"onlyknown", {{"onlyknown", 1}}, {}, 2, {"virus.com", "virus.exe"}},
      {"exclusions", json::object(), {"c:\\TREE\\skip"}, 2, {"virus.dat", "virus.exe"}},
      {"exclusion of a file and of a folder with its separator",
       json::object(),
       {"C:\\tree\\virus.dat", "C:\\tree\\skip\\"},
       1,
       {"virus.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, empty list included, so that the exclusions of one case do not reach the
    // next. The list with c:\TREE\skip shows that they are compared without regard to case.
    ASSERT_EQ(Set("kavo.prop.ods.exclusions", c.exclusions), NORVKAVO_OK);
    auto seen = caller->Run("scan", Par({"C:\\tree"}, c.par));
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen->completion)["stats"]["tot_c"], c.scanned);
    std::vector<std::string> names;
    for (const auto& [name, d] : ByName(Of(*seen, 0))) names.push_back(name);
    // ByName has sorted the names, so the expected lists have to be in alphabetical order as well.
    EXPECT_EQ(names, c.found);
  }
}

TEST_F(KavoScanTest, ActionsDeleteRenameAndQuarantine) {
  struct Case {
    int action;
    const char* counter;
  };
  // Action 2 deletes, 3 renames and 1 cleans. Cleaning takes the file away and raises the deleted
  // counter like a deletion, but puts it in the quarantine.
  for (const Case& c : {Case{2, "deleted"}, Case{3, "renamed"}, Case{1, "deleted"}}) {
    SCOPED_TRACE(c.action);
    fs::path file = tree / ("virus" + std::to_string(c.action) + ".exe");
    Sample("virus", file);
    ::chmod(file.c_str(), 0755);
    int64_t before = Counter(c.counter);
    auto seen = caller->Run(
        "scan",
        Par({"C:\\tree\\" + file.filename().string()},
            {{"trgts", {{{"action", c.action}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(Of(*seen, 0).size(), 1u);
    EXPECT_TRUE(Of(*seen, 2).empty()) << Of(*seen, 2).front().dump();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Counter(c.counter), before + 1);
    if (c.action == 3) {
      // The suffix is added to the full name: virus3.exe becomes virus3.exe.vir.
      fs::path renamed = file.string() + ".vir";
      struct stat st {};
      ASSERT_EQ(::stat(renamed.c_str(), &st), 0);
      // The file was made executable above, so this shows that renaming takes the execute bits
      // away.
      EXPECT_EQ(st.st_mode & 0111, 0u);
    }
  }
  // What was cleaned is in the quarantine, and a scan of the quarantine finds nothing.
  json items = QuarantineList();
  ASSERT_TRUE(items.is_array());
  // Three files were acted on but just one is listed: plain deletion and renaming store nothing.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["iname"], "Kavo.Virus.Sample-1");
  EXPECT_EQ(items[0]["itype"], "virus");
  // The quarantine lies outside drive_c, so the path is given in the form that carries a Unix
  // path. Archives are on, to look into stored items as far as the scanner can.
  auto quarantine = caller->Run(
      "scan", Par({"\\\\?\\unix" + (root() / "kavo" / "quarantine").string()}, {{"arch", 1}}));
  ASSERT_TRUE(quarantine);
  // Shows that files were really scanned; otherwise finding nothing would prove nothing.
  EXPECT_GE((*quarantine->completion)["stats"]["tot_c"], 1);
  EXPECT_TRUE(Of(*quarantine, 0).empty());
}

// An id stands for the very file that was detected, not for whatever now has its path.
TEST_F(KavoScanTest, RemovalByIdActsOnlyOnTheDetectedFile) {
  Sample("virus", tree / "kept.exe");
  Sample("virus", tree / "replaced.exe");
  Sample("virus", tree / "changed.exe");
  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  ASSERT_TRUE(seen);
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  ASSERT_EQ(found.size(), 3u);

  // Replaced by another file of the same bytes; changed to bytes that no longer match.
  Sample("virus", tree / "new.exe");
  // The rename puts a different file at the old path. Its bytes match the signature just as well,
  // so only a check of the file's identity can tell them apart.
  fs::rename(tree / "new.exe", tree / "replaced.exe");
  Plain(tree / "changed.exe", "clean now\n");
  for (const char* name : {"replaced.exe", "changed.exe"}) {
    SCOPED_TRACE(name);
    auto fix = caller->Run("fixinf", {{"id", found[name]["id"]}, {"action", 2}, {"quar", 1}});
    ASSERT_TRUE(fix);
    EXPECT_EQ((*fix->completion)["status"], 1);
    ASSERT_EQ(Of(*fix, 2).size(), 1u);
    EXPECT_EQ(Of(*fix, 2)[0]["err1"], kChanged);
    // A refused removal must report no removal and, as checked next, leave the file where it is.
    EXPECT_TRUE(Of(*fix, 0).empty());
    EXPECT_TRUE(fs::exists(tree / name));
  }

  int64_t before = Counter("deleted");
  auto fix = caller->Run("fixinf", {{"id", found["kept.exe"]["id"]}, {"action", 2}, {"quar", 1}});
  ASSERT_TRUE(fix);
  EXPECT_EQ((*fix->completion)["status"], 0);
  ASSERT_EQ(Of(*fix, 0).size(), 1u);
  json removal = Of(*fix, 0)[0];
  EXPECT_EQ(removal["act"], "quar");
  EXPECT_EQ(removal["reboot"], 0);
  EXPECT_EQ(removal["obj"]["ref"], found["kept.exe"]["obj"]["ref"]);
  EXPECT_FALSE(fs::exists(tree / "kept.exe"));
  EXPECT_EQ(Counter("deleted"), before + 1);
  // Just kept.exe is stored; the two refused removals, which also asked for quarantine, left
  // nothing there.
  EXPECT_EQ(QuarantineList().size(), 1u);

  // Gone once removed; an id never given is no detection.
  for (json id : {found["kept.exe"]["id"], json(999999)}) {
    auto again = caller->Run("fixinf", {{"id", id}, {"action", 2}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again->completion)["status"], 1);
    ASSERT_EQ(Of(*again, 2).size(), 1u);
    EXPECT_EQ(Of(*again, 2)[0]["err1"], kNoObject);
  }
}

// Here fixinf gets the detection's rv object and a list of targets instead of an id, and the
// action comes from the target that fits the kind found.
TEST_F(KavoScanTest, RemovalByTargetScansTheObjectAgain) {
  Sample("spyware", tree / "spy.exe");
  Sample("virus", tree / "virus.exe");
  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  ASSERT_TRUE(seen);
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  ASSERT_EQ(found.size(), 2u);
  // The spy target asks for action 1 and the vir target for none, so the removal shows that the
  // spyware entry was the one applied.
  auto bySpyware = caller->Run(
      "fixinf", {{"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 1}, {"id", "spy"}}}},
                 {"quar", 1},
                 {"detection", found["spy.exe"]["rv"]}});
  ASSERT_TRUE(bySpyware);
  EXPECT_EQ((*bySpyware->completion)["status"], 0);
  ASSERT_EQ(Of(*bySpyware, 0).size(), 1u);
  EXPECT_EQ(Of(*bySpyware, 0)[0]["act"], "quar");
  EXPECT_FALSE(fs::exists(tree / "spy.exe"));
  auto byFile = caller->Run(
      "scan", Par({"C:\\tree\\virus.exe"},
                  {{"trgts", {{{"action", 2}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}}));
  ASSERT_TRUE(byFile);
  EXPECT_FALSE(fs::exists(tree / "virus.exe"));
}

// The action is to delete, so following a link would do more than report: it would destroy the
// file outside the tree.
TEST_F(KavoScanTest, LinksAreNotFollowed) {
  fs::path outside = root() / "drive_c" / "outside";
  Sample("virus", outside / "virus.exe");
  Plain(tree / "plain.txt");
  fs::create_symlink(outside / "virus.exe", tree / "link.exe");
  fs::create_directory_symlink(outside, tree / "folder-link");
  // A link met during the walk, a link named as the target itself, and a link in the middle of the
  // target's path.
  for (const char* target :
       {"C:\\tree", "C:\\tree\\link.exe", "C:\\tree\\folder-link\\virus.exe"}) {
    SCOPED_TRACE(target);
    auto seen = caller->Run("scan", Par({target}, {{"trgts", {{{"action", 2}, {"id", "vir"}}}}}));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(Of(*seen, 0).empty());
    // At most plain.txt is counted, and only when the whole tree is the target.
    EXPECT_LE((*seen->completion)["stats"]["tot_c"], 1);
  }
  EXPECT_TRUE(fs::exists(outside / "virus.exe"));
}

TEST_F(KavoScanTest, AWalkGoesNoDeeperThanItsBound) {
  fs::path deep = tree;
  // Each level adds one folder named d below tree. A sample 127 levels down must be found and one
  // 130 levels down must not.
  for (int level = 1; level <= 130; ++level) {
    deep /= "d";
    if (level == 127) Sample("virus", deep / "reached.exe");
  }
  Sample("virus", deep / "beyond.exe");
  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen->completion)["status"], 0);
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count("reached.exe"), 1u);
  // The cut-off is reported once, as an error event, while the scan as a whole still ends with
  // status 0.
  ASSERT_EQ(Of(*seen, 2).size(), 1u);
  EXPECT_EQ(Of(*seen, 2)[0]["err1"], 0x80000009u);
}

// A scan by an account that is no administrator, with the action its argument names: it reads and
// removes only what that account could. Exit codes name the first check that failed.
TOLM_TEST_CHILD(KavoScanNonAdministrator) {
  int action = args.empty() ? 2 : std::stoi(args[0]);
  ScanCaller caller;
  if (caller.status != NORVKAVO_OK || !caller.Open()) return 10;
  auto seen = caller.Run(
      "scan", {{"mode", "filescan"},
               {"files", {"C:\\tree"}},
               {"trgts", {{{"action", action}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}});
  if (!seen || (*seen->completion)["status"] != 0) return 11;
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  // secret.exe must be absent from the detections, since the account could not read it.
  if (found.size() != 2 || found.count("readable.exe") != 1 || found.count("sticky.exe") != 1)
    return 12;
  std::map<std::string, uint32_t> errors;
  for (const json& e : Of(*seen, 2)) errors[LastName(e["obj"]["ref"])] = e["err1"];
  // The root-only file is not read; the readable ones, in a folder it cannot write and in a
  // sticky folder it does not own, stay.
  if (errors["secret.exe"] != kAccess) return 13;
  // Both files were detected but their removal failed, and each must have its own error.
  if (errors.count("readable.exe") != 1 || errors.count("sticky.exe") != 1) return 14;
  return 0;
}

TEST_F(KavoScanTest, NonAdministratorReadsAndRemovesOnlyWhatItCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  Sample("virus", tree / "secret.exe");
  ::chmod((tree / "secret.exe").c_str(), 0600);
  Sample("virus", tree / "readable.exe");
  ::chmod((tree / "readable.exe").c_str(), 0644);
  Sample("virus", tree / "shared" / "sticky.exe");
  ::chmod((tree / "shared" / "sticky.exe").c_str(), 0644);
  ::chmod((tree / "shared").c_str(), 01777);
  // Without write permission for others on tree, the account could not delete readable.exe itself,
  // although it can read it.
  fs::permissions(root() / "drive_c", fs::perms(0755));
  fs::permissions(tree, fs::perms(0755));
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  win32::testing::ChildOptions options;
  options.uid = nobody->pw_uid;
  options.gid = nobody->pw_gid;
  // The machine root must be reachable by the child.
  for (fs::path p = root(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0)
      ::chmod(p.c_str(), st.st_mode | 0001);
  }
  ::chmod(root().c_str(), 0755);
  // The same files serve all three runs, since no action should succeed on any of them.
  for (const char* action : {"2", "1", "3"}) {
    SCOPED_TRACE(action);
    pid_t child = win32::testing::SpawnChild("KavoScanNonAdministrator", {action}, options);
    EXPECT_EQ(win32::testing::WaitChild(child, 120000), 0);
    for (const char* name : {"secret.exe", "readable.exe", "shared/sticky.exe"})
      EXPECT_TRUE(fs::exists(tree / name)) << name;
  }
  json items = QuarantineList();
  ASSERT_TRUE(items.is_array());
  // Action 1 must not leave a copy in the quarantine when it could not remove the file.
  EXPECT_TRUE(items.empty()) << items.dump();
}

// Another account flooding the engine: 128 scans of C:\flood, the last of which, still waiting
// for its turn, it cancels. It keeps the others until the test sets kavo.prop.flood_end.
TOLM_TEST_CHILD(KavoScanFlood) {
  ScanCaller caller;
  if (caller.status != NORVKAVO_OK || !caller.Open()) return 10;
  json par = {{"mode", "filescan"},
              {"files", {"C:\\flood"}},
              {"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}};
  uintptr_t last = 0;
  // Launches without waiting for completions, so the tasks pile up in the engine.
  for (int i = 0; i < 128; ++i) {
    last = caller.Launch("scan", par);
    if (caller.launched != NORVKAVO_OK) return 11;
  }
  // The engine accepts a task and gives it an id while it is still waiting to run, and that id is
  // what Cancel needs.
  auto accepted = caller.Wait(last, [](const TaskSeen& t) { return t.taskId != 0; });
  if (!accepted) return 12;
  if (caller.Cancel(accepted->taskId) != NORVKAVO_OK) return 13;
  auto cancelled = caller.Done(last);
  if (!cancelled || (*cancelled->completion)["status"] != 2) return 14;
  int32_t end = 0;
  // The setting cannot be read until the test creates it, so it works as a signal between the
  // processes. Returning then closes the context and with it the remaining tasks.
  if (!win32::testing::WaitFor(
          [&] { return NORVKAVO_GetSettingInt("kavo.prop.flood_end", &end) == NORVKAVO_OK; },
          120000))
    return 15;
  return 0;
}

// Linux lists one folder per thread under /proc/<pid>/task.
size_t ThreadCount(pid_t pid) {
  auto threads = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task");
  return static_cast<size_t>(std::distance(fs::begin(threads), fs::end(threads)));
}

TEST_F(KavoScanTest, AnotherAccountsFloodNeitherHoldsUpAnAdministratorsScanNorTakesAThreadPerTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  // Every scan holds after its first file per worker, so that the flood never ends by itself.
  ASSERT_EQ(Set("kavo.standin.workers", 2), NORVKAVO_OK);
  // Twenty files against two workers: a scan that holds after the first file of each still has
  // work left.
  ASSERT_EQ(Set("kavo.standin.hold_scans", 1), NORVKAVO_OK);
  fs::path flood = root() / "drive_c" / "flood";
  for (int i = 0; i < 20; ++i) Plain(flood / ("file" + std::to_string(i) + ".txt"));
  Plain(tree / "one.txt");
  for (fs::path p = root(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0)
      ::chmod(p.c_str(), st.st_mode | 0001);
  }
  for (const fs::path& p : {root(), root() / "drive_c", flood}) ::chmod(p.c_str(), 0755);
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  win32::testing::ChildOptions options;
  options.uid = nobody->pw_uid;
  options.gid = nobody->pw_gid;
  pid_t child = win32::testing::SpawnChild("KavoScanFlood", {}, options);

  // The flood in place: 127 tasks of the other account, the cancelled one gone.
  json state;
  // Counts the tasks of the other account, by uid. A task that does not say whether it runs counts
  // as running, which makes the limits below stricter.
  auto ofNobody = [&](const json& s, bool runningOnly) {
    size_t n = 0;
    for (const json& task : s["tasks"])
      n += task["uid"] == nobody->pw_uid && (!runningOnly || task.value("running", true));
    return n;
  };
  ASSERT_TRUE(engine.WaitForState(
      [&](const json& s) {
        // Keeps the last state seen, both for the message on failure and for the check of running
        // tasks that follows.
        state = s;
        return ofNobody(s, false) == 127;
      },
      60000))
      << state["tasks"].size() << " tasks";
  // However many tasks one account has queued, no more than four may run at once.
  EXPECT_LE(ofNobody(state, true), 4u);

  // An administrator's scan starts at once: its worker has scanned the file and holds.
  uintptr_t tag = caller->Launch("scan", Par({"C:\\tree\\one.txt"}));
  ASSERT_EQ(caller->launched, NORVKAVO_OK);
  // Waiting for a progress event rather than for acceptance proves that the scan runs, since
  // waiting tasks are accepted too.
  auto running = caller->Wait(tag, [](const TaskSeen& t) { return !Of(t, 1).empty(); });
  // With a thread for each task, the 127 tasks of the flood alone would exceed this bound.
  ASSERT_TRUE(running);
  // The waiting tasks own no thread.
  EXPECT_LT(ThreadCount(engine.pid()), 64u);
  EXPECT_LE(ofNobody(engine.Tool({{"op", "state"}}), true), 4u);
  ASSERT_EQ(caller->Cancel(running->taskId), NORVKAVO_OK);
  auto seen = caller->Done(tag);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen->completion)["status"], 2);

  // Releases the child, which until now has kept its tasks alive.
  ASSERT_EQ(Set("kavo.prop.flood_end", 1), NORVKAVO_OK);
  EXPECT_EQ(win32::testing::WaitChild(child, 120000), 0);
  // The account's tasks, running or waiting, end with its connection.
  EXPECT_TRUE(engine.WaitForState([&](const json& s) { return ofNobody(s, false) == 0; }, 60000));
}

// The nice values of the engine's threads.
std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> values;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    size_t end = text.rfind(')');
    // A thread may end between the listing and the read, which leaves no text; it is skipped.
    if (end == std::string::npos) continue;
    // Skips the parenthesis and the space after it, so the first field read is the state.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // After the name: state, then the fields up to the nice value, the 17th.
    for (int i = 0; i < 17 && fields >> field; ++i) {
    }
    values.push_back(std::stoi(field));
  }
  return values;
}

// The engine's scan workers, by their threads' name.
size_t WorkerCount(pid_t pid) {
  size_t count = 0;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    // A thread that is already gone leaves the name empty and is not counted.
    std::getline(std::ifstream(task.path() / "comm"), name);
    count += name == "kavo-scan";
  }
  return count;
}

TEST_F(KavoScanTest, WorkersFollowTheCoresTheServiceMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three cores to tell two of them from all";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two cores that this process may use; on a restricted machine they need not be
  // cores 0 and 1.
  for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < 2; ++core)
    if (CPU_ISSET(core, &allowed)) {
      CPU_SET(core, &two);
      ++taken;
    }
  // The service started on two of the cores, as under taskset.
  caller.reset();
  engine.Kill();
  // A child process inherits the affinity of the thread that starts it, so this thread is narrowed
  // just for the start.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  bool started = engine.Start();
  // Restored before the start is checked; an ASSERT that left earlier would keep the tests that
  // follow on two cores.
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(started);
  caller.emplace();
  ASSERT_TRUE(caller->Open());
  // More files than workers, so the scan cannot finish while they hold.
  for (int i = 0; i < 20; ++i) Plain(tree / ("file" + std::to_string(i) + ".txt"));
  ASSERT_EQ(Set("kavo.standin.hold_scans", 1), NORVKAVO_OK);

  uintptr_t tag = caller->Launch("scan", Par({"C:\\tree"}));
  // A file is done: every worker has started, as the walk starts after them.
  auto running = caller->Wait(tag, [](const TaskSeen& t) { return !Of(t, 1).empty(); });
  ASSERT_TRUE(running);
  // Counted while the scan is held, so the workers are still there to be seen.
  EXPECT_EQ(WorkerCount(engine.pid()), 2u);
  ASSERT_EQ(caller->Cancel(running->taskId), NORVKAVO_OK);
  ASSERT_TRUE(caller->Done(tag));
}

TEST_F(KavoScanTest, CancelEndsAScanAndLowPriorityWorkersRunNiced) {
  for (int i = 0; i < 50; ++i) Plain(tree / ("file" + std::to_string(i) + ".txt"));
  ASSERT_EQ(Set("kavo.standin.hold_scans", 1), NORVKAVO_OK);
  for (int priority : {0, 1}) {
    SCOPED_TRACE(priority);
    uintptr_t tag = caller->Launch("scan", Par({"C:\\tree"}, {{"priority", priority}}));
    ASSERT_EQ(caller->launched, NORVKAVO_OK);
    // A progress event: a worker has scanned its first file and waits.
    auto running = caller->Wait(tag, [](const TaskSeen& t) { return !Of(t, 1).empty(); });
    ASSERT_TRUE(running);
    std::vector<int> nice = ThreadNiceValues(engine.pid());
    // Priority 0 is the low one: its workers run at nice 10, and none may do so at priority 1. The
    // second round also needs the first round's workers gone, which is why each scan is cancelled
    // and awaited.
    EXPECT_EQ(std::count(nice.begin(), nice.end(), 10) > 0, priority == 0);
    ASSERT_EQ(caller->Cancel(running->taskId), NORVKAVO_OK);
    auto seen = caller->Done(tag);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen->completion)["status"], 2);
    // Fewer than the 50 files shows that the scan stopped early and did not just finish under
    // another status.
    EXPECT_LT((*seen->completion)["stats"]["tot_c"].get<int>(), 50);
  }
}

// A PNG picture of the size given, every pixel black: a few kilobytes that decode to
// width x height x 4 bytes.
std::string BlackPicture(uint32_t width, uint32_t height) {
  // PNG stores its numbers with the most significant byte first, whatever the order of the
  // machine.
  auto big = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A chunk's length counts the data alone, while its checksum covers the type and the data.
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return big(static_cast<uint32_t>(data.size())) + body + big(static_cast<uint32_t>(crc));
  };
  // Each row starts with a filter byte, 0 for none, followed by 4 bytes per pixel. For 1000 x 1500
  // that makes 1500 * 4001 = 6,001,500 bytes before packing.
  std::string rows(static_cast<size_t>(height) * (1 + size_t{width} * 4), '\0');
  uLongf packedSize = compressBound(rows.size());
  std::string packed(packedSize, '\0');
  // On input packedSize is the room available and on return the length used, so the string is cut
  // to it afterwards.
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
           reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(packedSize);
  // Eight bits per channel and colour type 6, red, green, blue and alpha. The explicit length
  // keeps the zero bytes, at which a plain string literal would end.
  std::string header = big(width) + big(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// The engine's resident size in kilobytes.
long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line reads like "VmRSS:   1234 kB"; stol skips the blanks before the number and stops at
  // the unit. A process that is gone gives 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(KavoScanTest, TheWorkersMemoryGoesBackWhenAScanOfLargePicturesEnds) {
  // libclamav decodes every picture it scans, into blocks of megabytes; the workers' arenas do
  // not keep them once the scan is over.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine: the "
                  "C library's arenas this checks are not in use (the optimised suite runs it)";
#endif
  ASSERT_EQ(Set("kavo.standin.workers", 4), NORVKAVO_OK);
  Plain(tree / "small.txt");
  // One small scan comes before the measurement, so that memory needed for any scan belongs to the
  // starting value and not to the growth.
  ASSERT_TRUE(caller->Run("scan", Par({"C:\\tree\\small.txt"})));
  long start = ResidentKilobytes(engine.pid());
  // The widths run from 1000 to 2500, so the decoded blocks differ in size: about 6 MB for the
  // first picture and 15 MB for the last, some 168 MB together.
  for (uint32_t i = 0; i < 16; ++i)
    std::ofstream(tree / ("picture" + std::to_string(i) + ".png"), std::ios::binary)
        << BlackPicture(1000 + 100 * i, 1500);
  for (int scan = 0; scan < 3; ++scan) {
    SCOPED_TRACE(scan);
    auto seen = caller->Run("scan", Par({"C:\\tree"}));
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen->completion)["stats"]["tot_c"], 17);
    // Checked after each of the three scans, so memory that piles up from one scan to the next
    // shows as well.
    EXPECT_LE(ResidentKilobytes(engine.pid()), 2 * start) << "at the start " << start << " kB";
  }
}

TEST_F(KavoScanTest, SystemScanCoversTheSystemFolders) {
  Sample("virus", root() / "drive_c" / "Windows" / "System32" / "virus.dll");
  Sample("spyware", root() / "drive_c" / "Program Files" / "App" / "spy.exe");
  Sample("virus", tree / "elsewhere.exe");
  // No targets are given, yet viruses and spyware are both reported.
  auto seen = caller->Run("scan", {{"mode", "sysscan"}, {"files", {""}}});
  ASSERT_TRUE(seen);
  std::map<std::string, json> found = ByName(Of(*seen, 0));
  // elsewhere.exe lies in C:\tree, outside the system folders, and must not be found.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.count("virus.dll"), 1u);
  EXPECT_EQ(found.count("spy.exe"), 1u);
}

TEST_F(KavoScanTest, AFolderWithoutSignaturesIsAMalfunctionUntilChanged) {
  Sample("virus", tree / "virus.exe");
  // The engine must have its signatures first; otherwise a status 1 seen later might not be due to
  // the folder set.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EngineStatus() == 2; }))
      << Settings()["kavo.stat.engine"].dump();
  fs::path empty = root() / "empty-databases";
  fs::create_directory(empty);
  fs::permissions(empty, fs::perms(0755));
  fs::path open = root() / "open-databases";
  fs::create_directory(open);
  // Copies the engine's own databases, so the signatures in this folder are good and just its
  // permissions, writable by anyone, can be the reason for refusing it.
  fs::copy(EngineProcess::EnginePath().substr(0, EngineProcess::EnginePath().rfind('/')) +
               "/kavo-databases",
           open);
  fs::permissions(open, fs::perms(0777));
  for (const fs::path& folder : {empty, open, root() / "missing"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(Set("kavo.standin.databases", folder.string()), NORVKAVO_OK);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return EngineStatus() == 1; }));
    auto seen = caller->Run("scan", Par({"C:\\tree"}));
    ASSERT_TRUE(seen);
    // A scan without signatures fails instead of ending with no detections, which would read as a
    // clean tree.
    EXPECT_EQ((*seen->completion)["status"], 1);
    EXPECT_TRUE(Of(*seen, 0).empty());
    ASSERT_EQ(Set("kavo.standin.databases", ""), NORVKAVO_OK);
    // Back to 2 before the next folder; otherwise the next wait for status 1 could be met by the
    // failure of this one.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return EngineStatus() == 2; }));
  }
  auto seen = caller->Run("scan", Par({"C:\\tree"}));
  ASSERT_TRUE(seen);
  // The same engine process finds the virus again, so no restart is needed after the malfunction.
  EXPECT_EQ(Of(*seen, 0).size(), 1u);
}

// Covers wrong types, values out of range, unknown names, oversized lists and texts, and
// parameters that are no object or lack what the method needs.
TEST_F(KavoScanTest, WrongParametersFailTheTask) {
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back("C:\\f" + std::to_string(i));
  std::vector<std::pair<std::string, json>> cases = {
      {"scan", {{"files", "C:\\tree"}}},
      {"scan", {{"files", {1, 2}}}},
      {"scan", {{"files", many}}},
      {"scan", {{"arch", "1"}}},
      {"scan", {{"arch", 2}}},
      {"scan", {{"mode", "everything"}}},
      {"scan", {{"trgts", {{{"action", 9}, {"id", "vir"}}}}}},
      {"scan", {{"trgts", {{{"action", 1}, {"id", "cookie"}}}}}},
      {"scan", {{"incl", std::string(10000, 'x')}}},
      {"scan", json::array()},
      {"fixinf", {{"id", "7"}}},
      {"fixinf", {{"id", -1}}},
      {"fixinf", {{"id", 1}, {"action", 5}}},
      {"fixinf", {{"detection", "x"}}},
      {"fixinf", json::object()},
  };
  for (const auto& [method, par] : cases) {
    // Cut to 200 characters, since some cases hold thousands of paths or characters.
    SCOPED_TRACE(par.dump().substr(0, 200));
    auto seen = caller->Run(method, par);
    // The launch itself succeeds, or Run would have returned nothing: wrong parameters are
    // reported in the completion and not by the command's result.
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen->completion)["status"], 1);
    EXPECT_EQ((*seen->completion)["err1"], NORVKAVO_WRONG_PARAMS);
  }
}

}  // namespace
