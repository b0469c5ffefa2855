// The scan's summary for the data pipeline: its members from the fixture scan, the last part of a
// scan of several, the cap of the skipped objects, the engines without the page's filter, 64-bit
// times, and when it is handed over at all. The owning scheduled task comes from the machine's
// table of running tasks.
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "report_fixture.h"
#include "scanner/report/task_scheduler_api.h"
#include "win32/shell.h"
#include "win32/task_scheduler.h"

namespace {

using namespace report_test;

class JsonReportTest : public ReportFixture<win32::testing::MachineTest> {
 protected:
  void TearDown() override {
    for (const char* call : {"CreateInstance", "Connect", "GetRunningTasks", "get_Count",
                             "get_Item", "get_EnginePID", "get_Name"})
      win32::tasks::FailCallForTesting(call, S_OK);
    ReportFixture::TearDown();
  }
};

// A scan of several parts, as the scanner's multi-part task reports them.
class PartsScan : public SinglePartScan {
 public:
  PartsScan(const ManualScanningTask& whole, std::vector<const ManualScanningTask*> parts, int kind)
      : SinglePartScan(whole), parts_(std::move(parts)), kind_(kind) {}
  std::vector<const ManualScanningTask*> GetParts() const override { return parts_; }
  int GetTaskTargetKind() const override { return kind_; }

 private:
  std::vector<const ManualScanningTask*> parts_;
  int kind_;
};

TOLM_TEST_CHILD(Idle) {
  for (;;) ::pause();
}

QJsonObject Parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

TEST_F(JsonReportTest, TheFixtureScansSummaryHasEveryMember) {
  auto report = MakeReport();
  FixedClockTask task;
  FillFixture(task);
  const SinglePartScan scan(task);
  const QJsonObject json = report->BuildJsonReport(&scan);
  const QJsonObject expected = Parse(QStringLiteral(R"({
    "source": "ods", "version": 1, "targets": ["C:\\Users", "D:\\Data"],
    "infected_objects": [
      {"infection": "Trojan.Win32.Agent", "is_system": false, "action": "quarantine",
       "is_failed": false, "name": "C:\\Users\\a.exe"},
      {"infection": "Spy.Keylog & Co", "is_system": false, "action": "delete", "is_failed": true,
       "name": "C:\\Users\\<b>.dll"},
      {"infection": "Adware.Sys", "is_system": true, "action": "quarantine", "is_failed": false},
      {"infection": "Worm.Reg", "is_system": false, "action": "clean", "is_failed": true,
       "name": "HKCU\\Run|w"},
      {"infection": "Tool.Excluded", "is_system": false, "action": "exclude", "is_failed": false,
       "name": "C:\\Tools\\t.exe"},
      {"infection": "Cookie.Track", "is_system": false, "action": "none", "is_failed": false,
       "name": "http://x.example/?a=1&b=\"2\""}],
    "skipped_objects": [{"name": "C:\\Users\\locked.db"}, {"name": "C:\\Users\\<i>secret</i>.txt"}],
    "engines": [
      {"engine": "Orbit <AV>", "version": "2.5.1", "db_date": "2019-03-04"},
      {"engine": "Delta", "version": "1.0", "db_date": "0-00-00"},
      {"engine": "Off", "version": "9", "db_date": "2019-01-01"},
      {"engine": "Other", "version": "9", "db_date": "2019-01-01"}],
    "exclusions": ["C:\\Excluded\\b", "C:\\Excluded\\a"],
    "start_time": 1551794829, "end_time": 1551794954,
    "is_full_computer_scan": false, "is_system_scan": false, "scan_count": 4711})"));
  ASSERT_FALSE(expected.isEmpty());
  // Action names come from the records; compare them as the records give them.
  QJsonObject actual = json;
  QJsonArray infected = actual.value(QStringLiteral("infected_objects")).toArray();
  QJsonArray wanted = expected.value(QStringLiteral("infected_objects")).toArray();
  ASSERT_EQ(infected.size(), wanted.size());
  for (int i = 0; i < infected.size(); ++i) {
    QJsonObject w = wanted[i].toObject();
    w.insert(QStringLiteral("action"),
             task.GetInfections()[static_cast<size_t>(i)]->GetActionName());
    wanted[i] = w;
  }
  QJsonObject fixed = expected;
  fixed.insert(QStringLiteral("infected_objects"), wanted);
  EXPECT_EQ(QJsonDocument(actual).toJson().toStdString(),
            QJsonDocument(fixed).toJson().toStdString());
  // Integers, not texts; the system-wide object has no name.
  EXPECT_TRUE(json.value(QStringLiteral("start_time")).isDouble());
  EXPECT_FALSE(infected[2].toObject().contains(QStringLiteral("name")));
  EXPECT_FALSE(json.contains(QStringLiteral("scheduled_task")));
}

TEST_F(JsonReportTest, EdgeCasesOfTheSummary) {
  auto report = MakeReport();
  // No task: the empty object.
  EXPECT_TRUE(report->BuildJsonReport(nullptr).isEmpty());

  // Two parts: the second's targets, infections and skipped objects; 150 errors give 100.
  FixedClockTask whole, first, second;
  whole.Span(kStart, kStart + 1);
  first.SetTargets({QStringLiteral("C:\\First")});
  first.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("One"),
                                   InfectedObject::kFile, QStringLiteral("C:\\First\\x"),
                                   Infection::kActionQuarantine));
  first.AddError(QStringLiteral("C:\\First\\locked"));
  second.SetTargets({QString(), QStringLiteral("D:\\Second")});
  for (int i = 0; i < 150; ++i) second.AddError(QStringLiteral("D:\\Second\\e%1").arg(i));
  const PartsScan parts(whole, {&first, &second}, ManualScanningTask::kWholeComputer);
  QJsonObject json = report->BuildJsonReport(&parts);
  EXPECT_EQ(json.value(QStringLiteral("targets")).toArray(),
            QJsonArray{QStringLiteral("D:\\Second")});
  EXPECT_TRUE(json.value(QStringLiteral("infected_objects")).toArray().isEmpty());
  const QJsonArray skipped = json.value(QStringLiteral("skipped_objects")).toArray();
  ASSERT_EQ(skipped.size(), 100);
  EXPECT_EQ(skipped[99].toObject().value(QStringLiteral("name")).toString(),
            QStringLiteral("D:\\Second\\e99"));
  EXPECT_TRUE(json.value(QStringLiteral("is_full_computer_scan")).toBool());
  EXPECT_FALSE(json.value(QStringLiteral("is_system_scan")).toBool());
  EXPECT_EQ(json.value(QStringLiteral("engines")).toArray(), QJsonArray());

  // No parts: none of the part members; a system scan; times past 2038 stay whole.
  FixedClockTask late;
  late.Span(int64_t{5000000000}, int64_t{5000000001});
  const PartsScan none(late, {}, ManualScanningTask::kSystemScan);
  json = report->BuildJsonReport(&none);
  EXPECT_FALSE(json.contains(QStringLiteral("targets")));
  EXPECT_FALSE(json.contains(QStringLiteral("infected_objects")));
  EXPECT_TRUE(json.value(QStringLiteral("is_system_scan")).toBool());
  EXPECT_EQ(json.value(QStringLiteral("start_time")).toVariant().toLongLong(), 5000000000LL);
  const QString text = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
  EXPECT_NE(text.indexOf(QStringLiteral("\"end_time\":5000000001")), -1) << text.toStdString();

  // The controller gone: no exclusions.
  report->exclusions.reset();
  const SinglePartScan single(late);
  EXPECT_FALSE(report->BuildJsonReport(&single).contains(QStringLiteral("exclusions")));
}

TEST_F(JsonReportTest, AReportOnlyScanUploadsNothingAndLogsNothingOfIt) {
  auto report = MakeReport();
  FixedClockTask task;
  FillFixture(task);
  report->Write(SinglePartScan(task), nullptr, true);
  EXPECT_TRUE(report->sent.isEmpty());
  EXPECT_EQ(Log().find("Preparing to upload"), std::string::npos);
  // With removal but without a settings controller: the first line only.
  report->Write(SinglePartScan(task), nullptr, false);
  EXPECT_TRUE(report->sent.isEmpty());
  const std::string log = Log();
  EXPECT_NE(log.find("OdsReport::SendJsonReportToPelmo: Preparing to upload scanning report to "
                     "PELMO..."),
            std::string::npos);
  EXPECT_EQ(log.find("Uploading of scanning report is disabled"), std::string::npos);
}

// The owning task, asked as a scheduled report asks it.
class OwningTaskTest : public JsonReportTest {
 protected:
  QString Lookup() { return TaskSchedulerApi::GetOwningScheduledTaskName(); }
};

TEST_F(OwningTaskTest, TheTaskRunningThisProcessIsFoundFromTheLastItem) {
  if (::geteuid() != 0) GTEST_SKIP() << "the table of running tasks is root's";
  // No task running: empty, nothing asked, nothing logged.
  EXPECT_EQ(Lookup(), QString());
  EXPECT_EQ(Log().find("TaskSchedulerApi"), std::string::npos);

  // Three tasks, of which the first started runs this process; a hidden one is not asked.
  pid_t second = win32::testing::SpawnChild("Idle");
  pid_t third = win32::testing::SpawnChild("Idle");
  pid_t hidden = win32::testing::SpawnChild("Idle");
  ASSERT_TRUE(win32::tasks::AddRunningTask("Weekly scan", ::getpid(), false));
  ASSERT_TRUE(win32::tasks::AddRunningTask("Second", second, false));
  ASSERT_TRUE(win32::tasks::AddRunningTask("Third", third, false));
  ASSERT_TRUE(win32::tasks::AddRunningTask("Hidden", hidden, true));
  EXPECT_EQ(Lookup(), QStringLiteral("Weekly scan"));
  for (pid_t child : {second, third, hidden}) win32::testing::EndChild(child);

  // The scheduled report's summary names it.
  auto reader = std::make_unique<LocalizationReaderTOLMCustomization>();
  ASSERT_TRUE(reader->Initialize());
  ScheduledScanningOdsReport scheduled(std::move(reader), &peer_, nullptr);
  FixedClockTask task;
  task.Span(kStart, kStart);
  const SinglePartScan scan(task);
  EXPECT_EQ(scheduled.BuildJsonReport(&scan).value(QStringLiteral("scheduled_task")).toString(),
            QStringLiteral("Weekly scan"));
  win32::tasks::RemoveRunningTask(::getpid());
  EXPECT_EQ(Lookup(), QString());
  EXPECT_EQ(Log().find("TaskSchedulerApi"), std::string::npos);
}

TEST_F(OwningTaskTest, FailuresGiveAnEmptyNameAndOneLineEach) {
  // A thread of a single-threaded apartment.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(Lookup(), QString());
  CoUninitialize();
  EXPECT_NE(Log().find("TaskSchedulerApi::GetOwningScheduledTaskName: Failed to initialize COM. "
                       "HRESULT = 0x80010106"),
            std::string::npos);
  // A failing call, with the system's text of its result.
  win32::tasks::FailCallForTesting("GetRunningTasks", E_ACCESSDENIED);
  EXPECT_EQ(Lookup(), QString());
  EXPECT_NE(Log().find("TaskSchedulerApi::GetOwningScheduledTaskName: Windows Task Scheduler COM "
                       "API failed. HRESULT = 0x80070005, Access is denied."),
            std::string::npos)
      << Log();
  win32::tasks::FailCallForTesting("GetRunningTasks", S_OK);
  win32::tasks::FailCallForTesting("CreateInstance", E_NOINTERFACE);
  EXPECT_EQ(Lookup(), QString());
  EXPECT_NE(Log().find("HRESULT = 0x80004002, No such interface supported"), std::string::npos);
  // COM is left as it was found: the thread may enter the single-threaded apartment again.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  CoUninitialize();
}

}  // namespace
