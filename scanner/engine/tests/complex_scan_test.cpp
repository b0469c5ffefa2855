// The multi-part scan over the engine adapter against the engine stand-in: real files that the
// engine detects, scripted detections, progress, errors and completions, aborts, refused starts,
// removal error scenarios and an engine that goes away mid-scan; the progress line's widths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_process.h"
#include "norv/win32_registry.h"
#include "scanner/complex_scanning_task.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/infections/removal_task.h"
#include "tavrel_test_support.h"
#include "win32_testing.h"

namespace {

using kavo_test::EngineProcess;
using nlohmann::json;
using win32::testing::WaitFor;

// What a task told its handler.
class RecordingHandler : public ScanningEventHandler {
 public:
  // Percent and item are read in the same callback and stored as one entry, so a test can check
  // which item went with which percentage.
  struct Progress {
    uint32_t percent;
    QString item;
  };
  // The handler class also serves removal tasks, so the kind is checked before the downcast to
  // ManualScanningTask; a task of another kind leaves no entry.
  void OnProgress(ScanningTask* task) override {
    if (!task->IsManualScanningTask()) return;
    std::lock_guard lock(mutex_);
    progress_.push_back(
        {task->GetProgress(), static_cast<ManualScanningTask*>(task)->GetCurrentItem()});
  }
  // The flag is set once and never cleared. A handler that has seen one scan end would make
  // WaitForEnd return at once for the next, which is why tests with several scans give the later
  // ones a handler of their own.
  void OnScanEnd(ScanningTask*) override { ended_.store(true); }
  // Stores a copy of the record, so what Found returns does not depend on the task keeping its
  // own.
  void OnInfectionFound(ScanningTask*, Infection* infection) override {
    std::lock_guard lock(mutex_);
    found_.push_back(*infection);
  }
  // Waits up to 120000 ms for the end flag and returns false if it does not come, so callers must
  // check the result.
  bool WaitForEnd() {
    return WaitFor([&] { return ended_.load(); }, 120000);
  }
  // Returns a copy made under the lock; the caller can walk it while further callbacks add
  // records.
  std::vector<Infection> Found() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  std::vector<Progress> ProgressSeen() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  std::atomic<bool> ended_{false};
  // Guards found_ and progress_, which callbacks fill while the test reads them. The end flag is
  // atomic and needs no lock.
  std::mutex mutex_;
  std::vector<Infection> found_;
  std::vector<Progress> progress_;
};

class ComplexScanTest : public win32::testing::MachineTest {
 protected:
  // Prepares everything the adapter relies on before creating it: the log level, the mapped
  // library and a running engine. Many tests judge the outcome by log lines, so the verbose level
  // has to be in the registry before the scans begin.
  void SetUp() override {
    MachineTest::SetUp();
    Win32Registry registry;
    // Selects the 32-bit registry view, so the logging key below is created and written there
    // rather than in the 64-bit view.
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(std::string("SOFTWARE\\Norvane\\TOLM\\Logging")));
    ASSERT_TRUE(registry.WriteDword(std::string("SOFTWARE\\Norvane\\TOLM\\Logging"),
                                    std::string("LogLevel"), NORV_TOLM_LOG_VERBOSE));
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    adapter_ = std::make_unique<ScanApiAdapter>(&peer_, nullptr);
    ASSERT_TRUE(adapter_->Initialize(true));
    // The target C:\empty for tests whose results come from a script or from a refused or
    // interrupted launch, not from files on the disk.
    std::filesystem::create_directories(root() / "drive_c/empty");
  }
  void TearDown() override {
    // The context goes first: no callback reaches a task after that.
    adapter_.reset();
    scans_.clear();
    removals_.clear();
    engine_.Kill();
    MachineTest::TearDown();
  }

  static std::string Log() { return tavrel_test::ReadLogs("ModernApi"); }
  json Tool(const json& request) { return engine_.Tool(request); }
  // Makes the next launch a scripted task: its events ([type, text] pairs), then its completion.
  void Script(const std::vector<std::pair<int, std::string>>& events,
              const json& complete = json({{"status", 0}}), bool hold = false) {
    json list = json::array();
    for (const auto& [type, text] : events) list.push_back({{"type", type}, {"text", text}});
    // Control 0 is the launch command, and times 1 lets the entry serve a single launch. Several
    // calls before a scan therefore queue up: the first entry goes to the first part's launch, the
    // second to the next.
    json fault = {{"ctl", 0}, {"times", 1}};
    if (!list.empty()) fault["events"] = list;
    // A held task gets no completion at all, and the complete argument is ignored. It keeps
    // running until it is cancelled or the engine goes, which gives tests a scan that is certain
    // to be still active.
    if (hold)
      fault["hold"] = true;
    else
      fault["complete"] = complete;
    // The default of -1 makes a reply without a result code fail the check as well.
    ASSERT_EQ(Tool({{"op", "fault"}, {"fault", fault}}).value("r", -1), 0);
  }
  // Queues an entry like Script does, but with a failing status in place of events and completion.
  // Called after Script, it lets the first launch through and refuses the second.
  void RefuseNextLaunch() {
    ASSERT_EQ(
        Tool({{"op", "fault"}, {"fault", {{"ctl", 0}, {"status", 0x80000007u}, {"times", 1}}}})
            .value("r", -1),
        0);
  }
  // A reporting scan (no console) of one part per target, with the test's handler.
  ComplexScanningReportingTask* Scan(const QStringList& targets) {
    // The fixture owns the task until TearDown, so the returned pointer stays valid for the whole
    // test, also when later scans make the vector grow.
    scans_.push_back(std::make_unique<ComplexScanningReportingTask>(0));
    ComplexScanningReportingTask* task = scans_.back().get();
    task->SetAdapter(adapter_.get());
    // Two targets get weight 50 each at offsets 0 and 50. The division rounds down, so three would
    // get 33 at offsets 0, 33 and 66. An empty list takes 100 to avoid dividing by zero, and the
    // loop then adds no part.
    const uint32_t weight = targets.empty() ? 100 : 100 / targets.size();
    for (int i = 0; i < targets.size(); ++i)
      task->AddPart(ManualScanningTask::kListedTargets, targets[i], weight, weight * i);
    task->SetEventHandler(&handler_);
    return task;
  }
  // Starts the scan and waits for its end.
  void Run(ComplexScanningTask* task) {
    // Waits on the fixture's handler_, so it suits the first scan of a test that keeps this
    // handler. A failed ASSERT leaves this helper alone; the calling test goes on with its own
    // checks.
    ASSERT_TRUE(task->Start()) << Log();
    ASSERT_TRUE(handler_.WaitForEnd()) << Log();
  }
  // This process's launches (0) or cancels (6), their texts parsed.
  std::vector<json> Commands(int control) {
    std::vector<json> texts;
    // The engine's log can hold calls of other processes, so lines are matched by process id, and
    // the defaults of -1 keep incomplete lines from matching. Parsing is told not to throw: a
    // malformed text becomes a discarded value and still counts as a command.
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("call", "") == "ExecuteCommand" &&
          line.value("ctl", -1) == control)
        texts.push_back(json::parse(line.value("text", "null"), nullptr, false));
    return texts;
  }
  // Builds a removal task around the given infection and keeps it alive until TearDown. The caller
  // still has to set a handler and hand the task to the adapter.
  RemovalTask* Removal(const Infection& infection) {
    removals_.push_back(std::make_unique<RemovalTask>());
    RemovalTask* task = removals_.back().get();
    task->SetInfection(infection);
    return task;
  }

  NullDataPeer peer_;
  EngineProcess engine_;
  std::unique_ptr<ScanApiAdapter> adapter_;
  RecordingHandler handler_;
  std::vector<std::unique_ptr<ComplexScanningReportingTask>> scans_;
  std::vector<std::unique_ptr<RemovalTask>> removals_;
};

TEST_F(ComplexScanTest, AFolderWithTheSamplesGivesOneRecordEach) {
  const std::filesystem::path folder = root() / "drive_c/samples";
  std::filesystem::create_directories(folder);
  const std::pair<const char*, const char*> samples[] = {{"eicar", "eicar.com"},
                                                         {"virus", "virus.exe"},
                                                         {"spyware", "spyware.exe"},
                                                         {"riskware", "riskware.exe"}};
  for (const auto& [kind, name] : samples) {
    // The command goes through a shell, hence the single quotes around the path of the sample to
    // be written.
    const std::string command =
        EngineProcess::ToolPath() + " sample " + kind + " '" + (folder / name).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::ofstream(folder / "clean1.txt") << "nothing to see";
  std::ofstream(folder / "clean2.txt") << "nor here";

  ComplexScanningReportingTask* task = Scan({"C:\\samples"});
  Run(task);
  EXPECT_EQ(task->GetResult(), ScanningTask::kCompleted);
  // Four samples and two clean files make six scanned items, of which four must become records.
  EXPECT_EQ(task->GetScannedItems(), 6u);
  EXPECT_EQ(task->GetProgress(), 100u);
  ASSERT_EQ(task->GetInfectionTotal(), 4) << Log();
  struct Expected {
    int type;
    int action;
    int allowed;
  };
  // Keyed by path because the test does not rely on the order in which the engine reports the
  // files.
  const std::map<std::string, Expected> expected = {
      {"C:\\samples\\eicar.com", {Infection::kTypeVirus, 16, 18}},
      {"C:\\samples\\virus.exe", {Infection::kTypeVirus, 16, 18}},
      {"C:\\samples\\spyware.exe", {Infection::kTypeSpyware, 16, 50}},
      {"C:\\samples\\riskware.exe", {Infection::kTypeRiskware, 16, 50}}};
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const Infection& record = task->GetInfectionAt(i);
    const std::string path = record.GetObject().path.toStdString();
    ASSERT_EQ(expected.count(path), 1u) << path;
    // The insert fails for a path seen before. With four records, all at expected paths and none
    // repeated, each sample has exactly one.
    EXPECT_TRUE(seen.insert(path).second) << path;
    EXPECT_EQ(record.GetObject().type, InfectedObject::kFile);
    EXPECT_EQ(record.GetType(), expected.at(path).type) << path;
    EXPECT_EQ(record.GetAction(), expected.at(path).action) << path;
    EXPECT_EQ(record.GetAllowedActions(), expected.at(path).allowed) << path;
    EXPECT_FALSE(record.GetName().isEmpty());
    EXPECT_FALSE(record.GetEngineJson().isEmpty());
    // A record carries the key of the part that found it, not one of the complex task as a whole.
    EXPECT_EQ(record.GetScanningTaskKey(), task->GetPart(0)->Key());
  }
  EXPECT_EQ(handler_.Found().size(), 4u);
}

TEST_F(ComplexScanTest, AnAbortCancelsTheRunningPartAndRemovesTheOthers) {
  // Holding the first part's task guarantees that it is still running at the abort and that the
  // second part has not had its turn.
  Script({}, json(), /*hold=*/true);
  ComplexScanningReportingTask* task = Scan({"C:\\empty", "C:\\empty"});
  ASSERT_TRUE(task->Start());
  ManualScanningSubTask* first = task->GetPart(0);
  // The task id is what the cancel command must name, so the abort waits until the launch has
  // delivered one.
  ASSERT_TRUE(WaitFor([&] { return first->GetTaskId() != 0; }));
  task->AbortScanning();
  ASSERT_TRUE(handler_.WaitForEnd()) << Log();
  EXPECT_EQ(task->GetResult(), ScanningTask::kCancelled);
  // The abort drops the part that had not started; the running one stays in the list and supplies
  // the task id compared below.
  EXPECT_EQ(task->GetParts().size(), 1u);
  // The end reported to the handler does not prove that the cancel is already in the engine's log,
  // so the test waits for it before looking at its contents.
  EXPECT_TRUE(WaitFor([&] { return Commands(6).size() == 1; }));
  std::vector<json> cancels = Commands(6);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["par"]["tskid"], first->GetTaskId());
  // A single launch shows that the second part never reached the engine.
  EXPECT_EQ(Commands(0).size(), 1u);
  EXPECT_NE(Log().find("ComplexScanningTask::AbortScanning: Aborting task, index=0, id=" +
                       std::to_string(first->GetTaskId())),
            std::string::npos);
}

TEST_F(ComplexScanTest, StartsWithoutPartsRefusedAndInOrder) {
  // With no parts there is nothing to launch: Start itself returns false and the result is an
  // error. A refused launch of the first part, next, ends the same way.
  ComplexScanningReportingTask* none = Scan({});
  EXPECT_FALSE(none->Start());
  EXPECT_EQ(none->GetResult(), ScanningTask::kError);

  RefuseNextLaunch();
  ComplexScanningReportingTask* refused = Scan({"C:\\empty"});
  EXPECT_FALSE(refused->Start());
  EXPECT_EQ(refused->GetResult(), ScanningTask::kError);

  // Builds a type 0 event, a detection. The raw string keeps its doubled backslashes for the JSON
  // parser, so the name A gives the path C:\empty\A and the record name A.
  auto detection = [](const char* name) {
    return std::make_pair(
        0, std::string(R"({"obj":{"ref":"C:\\empty\\)") + name +
               R"(","systemwide":0},"itype":"malware","ifmly":"virus","iname":")" + name + "\"}");
  };
  // Builds a type 2 event, a scan error; its ref is the text that ends up in the error list.
  auto error = [](const char* ref) {
    return std::make_pair(2, std::string(R"({"err1":5,"engi":1,"obj":{"ref":")") + ref + "\"}}");
  };
  // Queued in the order of the parts: the first script serves part 1, the second part 2.
  Script({detection("A"), error("E1")});
  Script({detection("B"), error("E2"), error("E1")});
  ComplexScanningReportingTask* two = Scan({"C:\\empty", "C:\\empty"});
  Run(two);
  EXPECT_EQ(two->GetResult(), ScanningTask::kCompleted);
  EXPECT_EQ(two->GetInfectionTotal(), 2);
  // Indexes run on across the parts, so 0 is the first part's A and 1 the second part's B. An
  // index past the end gives an invalid record rather than failing.
  EXPECT_EQ(two->GetInfectionAt(0).GetName(), "A");
  EXPECT_EQ(two->GetInfectionAt(1).GetName(), "B");
  EXPECT_FALSE(two->GetInfectionAt(2).IsValid());
  EXPECT_EQ(two->GetPart(0)->GetEndTime() <= two->GetPart(1)->GetStartTime(), true);
  const CappedErrorList errors = two->GetErrors();
  // Part 1 reports E1, part 2 reports E2 and E1. The repeated E1 is listed once, but the total
  // adds up the parts: 1 + 2 = 3.
  EXPECT_EQ(errors.GetCount(), 2);
  EXPECT_EQ(errors.At(0), "E1");
  EXPECT_EQ(errors.At(1), "E2");
  EXPECT_EQ(errors.GetTotal(), 3);
  const std::string log = Log();
  EXPECT_NE(log.find("Starting part 1 of 2-part complex scanning task"), std::string::npos);
  EXPECT_NE(log.find("Starting part 2 of 2-part complex scanning task"), std::string::npos);

  // The first part runs and completes, then the launch of the second is refused. Start has already
  // returned true by then, so the failure shows up as a cancelled scan reported through the
  // handler, unlike the refused first launch above, which gives an error.
  Script({});
  RefuseNextLaunch();
  RecordingHandler secondHandler;
  ComplexScanningReportingTask* secondRefused = Scan({"C:\\empty", "C:\\empty"});
  secondRefused->SetEventHandler(&secondHandler);
  ASSERT_TRUE(secondRefused->Start());
  ASSERT_TRUE(secondHandler.WaitForEnd()) << Log();
  EXPECT_EQ(secondRefused->GetResult(), ScanningTask::kCancelled);
  EXPECT_NE(Log().find("ScanApiAdapter::AbortManualScanningTask: Cannot abort scan: task session "
                       "not found"),
            std::string::npos);
}

TEST_F(ComplexScanTest, ScriptedDetectionsFillTheRecords) {
  // The first event is a tracking cookie, which is logged and gives no record. From there on
  // record i belongs to events[i + 1]; keep the two tables in step when adding a case.
  const std::vector<std::pair<int, std::string>> events = {
      {0, R"({"obj":{"ref":"C:\\c","systemwide":0},"itype":"cookie","iname":"Cookie"})"},
      {0,
       R"({"obj":{"ref":"C:\\f.exe","systemwide":0},"ifmly":"virus","itype":"riskware","iname":"VirusFile","termsess":3})"},
      {0,
       R"({"obj":{"ref":"C:\\f.exe","systemwide":1},"ifmly":"virus","itype":"riskware","iname":"SystemWide"})"},
      {0,
       R"({"obj":{"ref":"C:\\v.exe"},"ifmly":"virus","itype":"malware","aa":"del,quar","iname":"VirusAa"})"},
      {0, R"({"obj":{"ref":"C:\\s.exe"},"itype":"spyware","aa":"del,quar","iname":"SpywareAa"})"},
      {0, R"({"obj":{"ref":"C:\\s.exe"},"itype":"spyware","ar":"ren","iname":"Renamed"})"},
      {0, R"({"obj":{"ref":"C:\\s.exe"},"itype":"spyware","aa":"","iname":"EmptyAa"})"},
      {0, R"({"obj":{"ref":"C:\\v.exe"},"ifmly":"virus","aa":"none","iname":"NoneAllowed"})"},
      {0, "not json"},
      {0, R"({"obj":"x","itype":5,"iname":["a"],"aa":7,"ar":1,"termsess":"2"})"},
      {0,
       "{\"obj\":{\"ref\":\"C:\\\\a\\u0007b\"},\"itype\":\"hostsfile\",\"iname\":"
       "\"N\\u202eame\x01x\"}"},
  };
  Script(events);
  ComplexScanningReportingTask* task = Scan({"C:\\empty"});
  Run(task);
  struct Expected {
    const char* name;
    int type;
    int objectKind;
    const char* path;
    int action;
    int allowed;
  };
  // VirusFile and SystemWide differ in the systemwide flag: 0 makes the virus family win over the
  // riskware type, 1 keeps riskware and a system-wide object. The aa list lowers the virus mask
  // from 19 to 18 but leaves spyware at 50. Broken JSON and fields of the wrong type still yield a
  // record, with empty name and path. In the last event the control characters and the direction
  // override U+202E each become an underscore, even the raw 0x01 byte, which strict JSON does not
  // allow inside a string.
  const Expected expected[] = {
      {"VirusFile", Infection::kTypeVirus, InfectedObject::kFile, "C:\\f.exe", 1, 19},
      {"SystemWide", Infection::kTypeRiskware, InfectedObject::kSystemWide, "C:\\f.exe", 16, 50},
      {"VirusAa", Infection::kTypeVirus, InfectedObject::kFile, "C:\\v.exe", 1, 18},
      {"SpywareAa", Infection::kTypeSpyware, InfectedObject::kFile, "C:\\s.exe", 16, 50},
      {"Renamed", Infection::kTypeSpyware, InfectedObject::kFile, "C:\\s.exe", 0, 50},
      {"EmptyAa", Infection::kTypeSpyware, InfectedObject::kFile, "C:\\s.exe", 16, 32},
      {"NoneAllowed", Infection::kTypeVirus, InfectedObject::kFile, "C:\\v.exe", 0, 0},
      {"", Infection::kTypeNone, InfectedObject::kSystemWide, "", 0, 50},
      {"", Infection::kTypeNone, InfectedObject::kSystemWide, "", 0, 50},
      {"N_ame_x", Infection::kTypeSpyware, InfectedObject::kFile, "C:\\a_b", 16, 50},
  };
  const std::vector<Infection> found = handler_.Found();
  // Has to stop the test on a mismatch, because the loop indexes both found and the task's records
  // by the length of the table.
  ASSERT_EQ(found.size(), std::size(expected)) << Log();
  ASSERT_EQ(task->GetInfectionTotal(), static_cast<int>(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Infection& record = task->GetInfectionAt(static_cast<int>(i));
    const Expected& e = expected[i];
    EXPECT_EQ(record.GetName(), e.name) << i;
    EXPECT_EQ(record.GetType(), e.type) << i;
    EXPECT_EQ(record.GetObject().type, e.objectKind) << i;
    EXPECT_EQ(record.GetObject().path, e.path) << i;
    EXPECT_EQ(record.GetAction(), e.action) << i;
    EXPECT_EQ(record.GetAllowedActions(), e.allowed) << i;
    EXPECT_EQ(found[i].GetName(), e.name) << i;
  }
  EXPECT_EQ(task->GetInfectionAt(0).GetTerminalSession(), 3);
  // The record keeps the event's text byte for byte, not a re-serialized form.
  EXPECT_EQ(task->GetInfectionAt(0).GetEngineJson(), QByteArray::fromStdString(events[1].second));
  EXPECT_EQ(tavrel_test::Count(Log(), "ScanApiAdapter::OnInfectionFound: Tracking cookie ignored"),
            1u);
  EXPECT_EQ(task->GetResult(), ScanningTask::kCompleted);
}

TEST_F(ComplexScanTest, ProgressCompletionStatusAndUnknownNotifications) {
  // Type 1 events carry progress. Type 3 is one the adapter does not know: its 90 percent must not
  // show up, which leaves two progress entries. The scan then completes with status 2.
  Script({{1, R"({"stats":{"perc":40,"tot_c":7,"file":"C:\\file"}})"},
          {1, R"({"obj":{"ref":"C:\\current"}})"},
          {3, R"({"stats":{"perc":90}})"},
          {0, R"({"obj":{"ref":"C:\\x"},"itype":"spyware"})"}},
         json({{"status", 2}}));
  ComplexScanningReportingTask* cancelled = Scan({"C:\\empty"});
  Run(cancelled);
  const std::vector<RecordingHandler::Progress> progress = handler_.ProgressSeen();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].percent, 40u);
  EXPECT_EQ(progress[0].item, "C:\\file");
  // The second event has no stats, so its percentage reads 0 instead of keeping the earlier 40,
  // and the item comes from obj.ref rather than stats.file.
  EXPECT_EQ(progress[1].percent, 0u);
  EXPECT_EQ(progress[1].item, "C:\\current");
  EXPECT_EQ(cancelled->GetResult(), ScanningTask::kCancelled);
  // The detection made before the cancelling status remains in the results.
  EXPECT_EQ(cancelled->GetInfectionTotal(), 1);
  EXPECT_NE(Log().find("ScanApiAdapter::SetTaskResultFromJsonMeta: Task end status 2"),
            std::string::npos);

  Script({}, json({{"status", 0}}));
  RecordingHandler handler;
  ComplexScanningReportingTask* completed = Scan({"C:\\empty"});
  completed->SetEventHandler(&handler);
  ASSERT_TRUE(completed->Start());
  ASSERT_TRUE(handler.WaitForEnd());
  EXPECT_EQ(completed->GetResult(), ScanningTask::kCompleted);
  EXPECT_EQ(completed->GetPart(0)->GetResult(), ScanningTask::kCompleted);

  // A completion that fails in the engine fails the scan.
  Script({}, json({{"status", 1}}));
  RecordingHandler failedHandler;
  ComplexScanningReportingTask* failed = Scan({"C:\\empty"});
  failed->SetEventHandler(&failedHandler);
  ASSERT_TRUE(failed->Start());
  ASSERT_TRUE(failedHandler.WaitForEnd());
  // The part's error becomes the result of the whole scan.
  EXPECT_EQ(failed->GetPart(0)->GetResult(), ScanningTask::kError);
  EXPECT_EQ(failed->GetResult(), ScanningTask::kError);
}

TEST_F(ComplexScanTest, ScanErrorsAreListedUpToTheCapExceptTheIgnoredOne) {
  // Error 301 from engine 10040 is dropped before it is counted. The same code from engine 1,
  // added last, is not covered by that exception.
  std::vector<std::pair<int, std::string>> events = {
      {2, R"({"err1":301,"engi":10040,"obj":{"ref":"C:\\ignored"}})"}};
  for (int i = 0; i < 101; ++i)
    events.push_back({2, R"({"err1":5,"engi":1,"obj":{"ref":"C:\\e)" + std::to_string(i) + "\"}}"});
  events.push_back({2, R"({"err1":301,"engi":1,"obj":{"ref":"C:\\e0"}})"});
  Script(events);
  ComplexScanningReportingTask* task = Scan({"C:\\empty"});
  Run(task);
  const CappedErrorList errors = task->GetErrors();
  // Of 103 events one is ignored and the last repeats e0, which leaves 101 different errors, e0 to
  // e100. The list stops at 100 entries while the total goes on to 101, and that difference is
  // what makes it overflowing.
  EXPECT_EQ(errors.GetCount(), 100);
  EXPECT_EQ(errors.GetTotal(), 101);
  EXPECT_TRUE(errors.IsOverflowing());
  EXPECT_EQ(errors.At(0), "C:\\e0");
  EXPECT_EQ(tavrel_test::Count(Log(),
                               "ScanApiAdapter::OnTaskError: Ignoring error 301 from engine 10040"),
            1u);
  EXPECT_EQ(task->GetResult(), ScanningTask::kCompleted);
}

TEST_F(ComplexScanTest, RemovalErrorScenarios) {
  Infection virus;
  virus.SetType(Infection::kTypeVirus);
  virus.SetObject(InfectedObject(InfectedObject::kFile, "C:\\empty\\v.exe"));
  virus.SetName("V");
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> events;
    int result;
    int removalError;
  };
  // A "bl" event for the infected file gives error 5. A scan error and a task that ends without
  // any event both give error 2. A reboot flag changes the result to 4 without an error, and a
  // "bl" event for another path leaves the result at 0.
  const Case cases[] = {
      {"V1", {{0, R"({"obj":{"ref":"C:\\empty\\v.exe"},"act":"bl","reboot":0})"}}, 3, 5},
      {"V2 or S1", {{2, R"({"err1":7,"engi":1})"}}, 3, 2},
      {"no removal event", {}, 3, 2},
      {"reboot", {{0, R"({"obj":{"ref":"C:\\empty\\v.exe"},"act":"del","reboot":1})"}}, 4, 0},
      {"blocked elsewhere", {{0, R"({"obj":{"ref":"C:\\other.exe"},"act":"bl"})"}}, 0, 0},
  };
  for (const Case& c : cases) {
    // A removal is launched with the same control as a scan, so the script mechanism serves it
    // too.
    Script(c.events);
    // A fresh handler for each case, as the end flag of the previous one would already be set.
    RecordingHandler handler;
    RemovalTask* removal = Removal(virus);
    removal->SetEventHandler(&handler);
    ASSERT_TRUE(adapter_->StartRemovalTask(removal, false)) << c.name;
    ASSERT_TRUE(handler.WaitForEnd()) << c.name;
    EXPECT_EQ(removal->GetResult(), c.result) << c.name;
    EXPECT_EQ(removal->GetInfection().removalError, c.removalError) << c.name;
  }
  const std::string log = Log();
  EXPECT_EQ(tavrel_test::Count(log, "Removal error scenario V1"), 1u);
  EXPECT_EQ(tavrel_test::Count(log, "Removal error scenario V2 or S1"), 1u);
  EXPECT_EQ(tavrel_test::Count(log, "Removal error scenario S2 or V3"), 1u);
  EXPECT_EQ(tavrel_test::Count(log,
                               "ScanApiAdapter::HandleRemovalErrorInInfectionEvent: V1 not "
                               "triggered because the event does not correspond to the infected "
                               "file"),
            1u);
}

TEST_F(ComplexScanTest, AScanEndsWhenTheEngineGoesAndTheNextRunsOnceItIsBack) {
  // The held task would not end by itself, so the end seen below can come only from the loss of
  // the engine.
  Script({}, json(), /*hold=*/true);
  ComplexScanningReportingTask* task = Scan({"C:\\empty"});
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(WaitFor([&] { return task->GetPart(0)->GetTaskId() != 0; }));
  engine_.Kill();
  ASSERT_TRUE(handler_.WaitForEnd()) << Log();
  EXPECT_EQ(task->GetResult(), ScanningTask::kError);

  ASSERT_TRUE(engine_.Start());
  // A running engine process is not enough: the wait lasts until this process shows up again with
  // a connection of the kind "context".
  ASSERT_TRUE(engine_.WaitForState([](const json& state) {
    for (const json& connection : state.value("connections", json::array()))
      if (connection.value("pid", -1) == ::getpid() && connection.value("kind", "") == "context")
        return true;
    return false;
  }));
  RecordingHandler handler;
  ComplexScanningReportingTask* next = nullptr;
  // The library answers launches again once it has reconnected.
  ASSERT_TRUE(WaitFor([&] {
    // Each attempt makes a new task, because a refused one already has a result. The refused tasks
    // stay in scans_ until TearDown, and next ends up at the one that started.
    next = Scan({"C:\\empty"});
    next->SetEventHandler(&handler);
    return next->Start();
  })) << Log();
  ASSERT_TRUE(handler.WaitForEnd()) << Log();
  EXPECT_EQ(next->GetResult(), ScanningTask::kCompleted);
}

// ---- Without the engine --------------------------------------------------------------------

// Runs `body` with the standard output on a pseudo-terminal of `columns`, or on /dev/null.
template <typename Body>
void WithStandardOutput(int columns, Body body) {
  // Text still buffered would otherwise be written after the switch and land on the substitute
  // output. The flush after the body does the reverse and keeps its text off the restored output.
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  int master = -1;
  int other = -1;
  if (columns > 0) {
    // The column count given to the pseudo-terminal is what the body can read back as the console
    // width. With /dev/null there is no terminal to ask, and the test expects a width of 0.
    struct winsize size = {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ASSERT_EQ(::openpty(&master, &other, nullptr, nullptr, &size), 0);
  } else {
    other = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ::dup2(other, STDOUT_FILENO);
  body();
  fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(other);
  // There is a master side only when a pseudo-terminal was opened; with /dev/null it is still -1.
  if (master >= 0) ::close(master);
}

TEST(ScanningProgressDisplayTest, TheItemFieldFollowsTheConsoleWidth) {
  struct Case {
    int columns;
    int field;
  };
  const QString path = QString(60, QLatin1Char('p')).replace(0, 13, "C:\\beginning\\") + "";
  // A width of 120 gives a field of 50; the narrow 60 and the unknown width 0 both give 32.
  for (const Case& c : {Case{120, 50}, Case{60, 32}, Case{0, 32}}) {
    int width = -1;
    WithStandardOutput(c.columns, [&] { width = ScanningProgressDisplay().GetConsoleWidth(); });
    EXPECT_EQ(width, c.columns);
    const QByteArray line = ScanningProgressDisplay::FormatLine(width, 7, 12, 3, path);
    const QByteArray head = "\r7% | Scanned items: 12 | Infections: 3 | Current item: ";
    ASSERT_TRUE(line.startsWith(head)) << line.toStdString();
    const QByteArray item = line.mid(head.size());
    EXPECT_EQ(item.size(), c.field) << c.columns;
    // A long path loses its beginning: three dots and the last 47 characters fill a field of 50,
    // three dots and the last 29 a field of 32.
    EXPECT_EQ(item, "..." + path.right(c.field - 3).toLatin1()) << c.columns;
    const QByteArray shortHead = "\r0% | Scanned items: 0 | Infections: 0 | Current item: ";
    const QByteArray shortLine = ScanningProgressDisplay::FormatLine(width, 0, 0, 0, "C:\\a");
    // A short item is padded to the full field. The line starts with a carriage return and
    // overwrites the one before, so without the padding the tail of a longer item would remain
    // visible.
    EXPECT_EQ(shortLine, shortHead + QByteArray("C:\\a").leftJustified(c.field, ' '));
  }
}

// Replaces the clock, so a test can let minutes pass by changing a number. The value is in ticks,
// kTicksPerSecond to the second.
class ClockedPart : public ManualScanningSubTask {
 public:
  int64_t Now() const override { return now; }
  int64_t now = 0;
};

TEST(ComplexScanningTaskTest, PseudoProgressWhileTheEngineReportsNothing) {
  ClockedPart part;
  // With weight 100 at offset 0 the weighted progress equals the part's own percentage, so the
  // numbers below can be read directly.
  part.SetWeight(100, 0);
  part.now = 1000 * ScanningTask::kTicksPerSecond;
  part.MarkStart();
  part.SetScannedItems(10);
  // 190 seconds after the start, with no percentage from the engine, the part already shows 4. The
  // next step adds 410 seconds to reach 600 and shows 5.
  part.now += (3 * 60 + 10) * ScanningTask::kTicksPerSecond;
  EXPECT_EQ(part.GetWeightedProgress(), 4u);
  part.now += (10 * 60 - (3 * 60 + 10)) * ScanningTask::kTicksPerSecond;
  EXPECT_EQ(part.GetWeightedProgress(), 5u);
  // A real value below the elapsed-time estimate does not pull the display back: 3 still shows as
  // 5. Once the engine reports 40, its value is taken.
  part.SetProgress(3);
  EXPECT_EQ(part.GetWeightedProgress(), 5u);
  part.SetProgress(40);
  EXPECT_EQ(part.GetWeightedProgress(), 40u);
}

TEST(ComplexScanningTaskTest, ErrorsOfTheFirstTwoPartsAreMerged) {
  ComplexScanningTask task;
  EXPECT_EQ(task.GetErrors().GetTotal(), 0);
  ManualScanningSubTask* first = task.AddPart(1, QString("C:\\a"), 50, 0);
  ManualScanningSubTask* second = task.AddPart(1, QString("C:\\b"), 50, 50);
  ManualScanningSubTask* third = task.AddPart(1, QString("C:\\c"), 0, 100);
  // 99 errors from the first part leave room for one more under the cap of 100. So b0 lands at
  // index 99, b1 and b2 are counted but not listed, and the total is 99 + 3 = 102. The third
  // part's c0 is in neither number.
  for (int i = 0; i < 99; ++i) first->AddError(QString("a%1").arg(i));
  second->AddError("b0");
  second->AddError("b1");
  second->AddError("b2");
  third->AddError("c0");
  const CappedErrorList merged = task.GetErrors();
  EXPECT_EQ(merged.GetCount(), 100);
  EXPECT_EQ(merged.At(99), "b0");
  EXPECT_EQ(merged.GetTotal(), 102);
  // Nothing was started, so there is no current part, while the last part is simply the one added
  // last.
  EXPECT_EQ(task.GetCurrentPart(), nullptr);
  EXPECT_EQ(task.GetLastPart(), third);
  // AddPart makes the complex task the handler of each part; that is how it learns of the part's
  // events.
  EXPECT_EQ(first->GetEventHandler(), &task);
  EXPECT_EQ(first->GetTargets(), QStringList{"C:\\a"});
  // Without a valid current part an abort only cancels.
  task.AbortScanning();
  EXPECT_EQ(task.GetResult(), ScanningTask::kCancelled);
  // Unlike an abort during a running part, this one leaves the list of parts as it was.
  EXPECT_EQ(task.GetParts().size(), 3u);
}

}  // namespace
