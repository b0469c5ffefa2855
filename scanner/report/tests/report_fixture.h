// The report tests' fixture: the product's real texts on the machine root of `Machine`, a fixed
// time zone and locale, a fixed-clock task, the fixture scan and its golden page.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocale>
#include <QVariantMap>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "norv/build_stamp.h"
#include "norv/logging/log.h"
#include "norv/win32_registry.h"
#include "scanner/report/ods_report.h"
#include "scanner/ui/variables.h"
#include "tavrel_test_support.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace report_test {

namespace fs = std::filesystem;

// Supplies the report tests with a fixed world: a clock, scans, a cleaner and a report whose
// inputs the test controls. ReportFixture prepares texts, registry, locale and log on a machine
// root, then MakeReport returns a TestReport tied to the shared data peer. Tests fill a
// FixedClockTask, wrap it in a part scan and pass it to BuildPage or Write. ExpectGoldenPage runs
// that path in full and compares the written file with a stored page, after replacing the parts
// that vary by machine and build.
inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The UTF-16LE text of a file, without its byte-order mark.
inline QString DecodeUtf16(const std::string& bytes) {
  // Anything shorter than the mark gives an empty text and keeps the subtraction below from
  // wrapping around.
  if (bytes.size() < 2) return QString();
  // The mark is skipped without being checked, and an odd last byte is dropped: 12 bytes give 5
  // code units, and so do 13.
  return QString::fromUtf16(reinterpret_cast<const ushort*>(bytes.data() + 2),
                            static_cast<int>((bytes.size() - 2) / 2));
}

// 2019-03-05 14:07:09 UTC.
constexpr int64_t kStart = 1551794829;

// A task whose time is a plain number of seconds that the test sets. Now converts it to the ticks
// the task counts in.
class FixedClockTask : public ManualScanningTask {
 public:
  int64_t Now() const override { return now * kTicksPerSecond; }
  // The time is set before each mark, so start and end get their own values. Afterwards the clock
  // stays at the end time.
  void Span(int64_t start, int64_t end) {
    now = start;
    MarkStart();
    now = end;
    MarkEnd();
  }
  int64_t now = 0;
};

// A scan of one part as the scanner's multi-part task reports it: the task's own target kind for
// the scan as a whole, the part's target kind and targets for that part.
class OnePartScan : public SinglePartScan {
 public:
  // Keeps references to both tasks, so they must outlive the scan. The base class gets the whole
  // task, and the overrides below take from the part only what differs for it.
  OnePartScan(const ManualScanningTask& whole, const ManualScanningTask& part)
      : SinglePartScan(whole), whole_(whole), part_(part) {}
  int GetTargetKind() const override { return part_.GetTargetKind(); }
  QStringList GetFirstPartTargets() const override { return part_.GetTargets(); }
  // The pointer refers to the caller's part task and is not owned by the returned list.
  std::vector<const ManualScanningTask*> GetParts() const override { return {&part_}; }
  int GetTaskTargetKind() const override { return whole_.GetTargetKind(); }

 private:
  const ManualScanningTask& whole_;
  const ManualScanningTask& part_;
};

// Answers the restart question with the value given. Tests that do not need a cleaner pass null to
// the report instead.
class FixedCleaner : public ReportedCleaner {
 public:
  explicit FixedCleaner(bool restart) : restart_(restart) {}
  bool IsRestartNeeded() const override { return restart_; }

 private:
  bool restart_;
};

// The report with a fixed clock and, unless the controller is to be gone, fixed exclusions.
class TestReport : public OdsReport {
 public:
  TestReport(std::unique_ptr<ILocalizationReader> reader, IDataPeer* peer,
             const std::shared_ptr<Controller>& controller = nullptr)
      : OdsReport(std::move(reader), peer, controller) {}
  QDateTime LocalNow() override { return now; }
  // Returning false means that the exclusions are not available, and the page then has no
  // exclusions line.
  bool ReadExclusions(QStringList* list) override {
    // Checked first, so a test that uses the real store gets the controller's list even though
    // MakeReport has also set fixed exclusions.
    if (fromStore) return OdsReport::ReadExclusions(list);
    if (!exclusions) return false;
    *list = *exclusions;
    return true;
  }
  // An empty folder means the product's own choice. DefaultFolder gives that choice even while a
  // folder is set.
  QString ReportFolder() override { return folder.isEmpty() ? OdsReport::ReportFolder() : folder; }
  QString DefaultFolder() { return OdsReport::ReportFolder(); }
  // The summaries handed to the data pipeline, which answers `sendResult`.
  int SendTelemetry(const QString& json) override {
    // The summary is kept here and the base is not called, so a test sends nothing to the real
    // pipeline.
    sent.append(json);
    return sendResult;
  }
  QStringList sent;
  int sendResult = 0;

  // With the time zone set to UTC by the fixture, this gives the stamp 2019.03.05_14-07-09 in the
  // file names.
  QDateTime now = QDateTime::fromSecsSinceEpoch(kStart);
  std::optional<QStringList> exclusions;
  bool fromStore = false;
  QString folder;
};

// A nonzero removal error marks the action as failed: a delete with error 5 is shown as "could not
// be deleted".
inline Infection MakeInfection(int type, const QString& name, int objectKind, const QString& path,
                               int action, int removalError = 0) {
  Infection f;
  f.SetType(type);
  f.SetName(name);
  f.SetObject(InfectedObject(objectKind, path));
  f.SetAction(action);
  f.removalError = removalError;
  return f;
}

// Builds one entry of the engine list under the keys the report reads. Status and type decide
// whether the engine is shown: status 1 or type 3 keeps it off the page.
inline QVariantMap Engine(const QString& name, const QString& ver, const QString& date, int status,
                          int type) {
  return QVariantMap{{QStringLiteral("name"), name},
                     {QStringLiteral("ver"), ver},
                     {QStringLiteral("db_date"), date},
                     {QStringLiteral("status"), status},
                     {QStringLiteral("type"), type}};
}

// The base class is a parameter so that the same fixture runs on a plain machine root or on one
// with a real store. Its members depend on the parameter, so root() has to be reached through
// this.
template <class Machine>
class ReportFixture : public Machine {
 protected:
  void SetUp() override {
    // Comes first because the library mapping, the text file and the registry writes below all
    // work on the machine that it sets up.
    Machine::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The page's dates follow the default locale. This one gives "Tuesday, March 5, 2019" with AM
    // and PM, whatever the host's settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
    InstallTexts(ReadBytes(REPORT_TEXTS));
    Win32Registry registry;
    // Selects the 32-bit registry view for every key below, so it has to be set before the first
    // one is created.
    registry.SetViewFlags(KEY_WOW64_32KEY);
    registry.CreateKey(std::u16string(u"Software\\Norvane\\Halvrin"));
    // The report's style sheet is looked for below this folder, so the URL expected in the tests
    // depends on it.
    registry.WriteString(std::u16string(u"Software\\Norvane\\Halvrin"),
                         std::u16string(u"InstallPath"),
                         std::u16string(u"C:\\Program Files\\Norvane\\Vessa"));
    registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Quorvex"));
    registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Quorvex"), std::u16string(u"Language"),
                         std::u16string(u"en"));
    // The second name must match the one Log reads back. The verbose level is needed because tests
    // check log lines as well as pages.
    NorvTolmLog_OpenA("Varnek\\NORVGUI", "TavrelReportTest", NORV_TOLM_LOG_VERBOSE, 0);
    folder_ =
        QStringLiteral("C:\\Users\\Tester\\AppData\\Local\\Norvane\\Antivirus\\ScanningReports");
  }
  void TearDown() override {
    // The log is closed while the machine root that holds its files still exists.
    NorvTolmLog_Close();
    Machine::TearDown();
  }
  // Can be called again by a test to replace the texts, since opening the file empties it. A
  // report made earlier keeps the reader it already has.
  void InstallTexts(const std::string& text) {
    fs::path folder = this->root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(folder);
    // Walks up through Customization, Norvane and Program Files and stops at drive_c. Setting the
    // modes explicitly makes them independent of the umask of the account running the tests.
    for (fs::path p = folder; p != this->root() / "drive_c"; p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    fs::path file = folder / "200.txt";
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }
  // The reader is made anew on each call, after any InstallTexts by the test. The report holds a
  // pointer to peer_, so it must not outlive the fixture.
  std::unique_ptr<TestReport> MakeReport(
      const std::shared_ptr<OdsReport::Controller>& controller = nullptr) {
    auto reader = std::make_unique<LocalizationReaderTOLMCustomization>();
    EXPECT_TRUE(reader->Initialize());
    auto report = std::make_unique<TestReport>(std::move(reader), &peer_, controller);
    // Given in reverse order on purpose: the page is expected to list a before b.
    report->exclusions =
        QStringList{QStringLiteral("C:\\Excluded\\b"), QStringLiteral("C:\\Excluded\\a")};
    report->folder = folder_;
    return report;
  }
  fs::path Posix(const QString& windowsPath) {
    auto p = win32::ToPosixPath(windowsPath.toStdU16String());
    // A path that cannot be mapped gives an empty path, so a later file check fails instead of
    // touching some other place.
    return p ? *p : fs::path();
  }
  static std::string Log() {
    // Lines may still be buffered, and reading without this flush could miss the ones just logged.
    NorvTolmLog_Flush();
    return tavrel_test::ReadLogs("TavrelReportTest");
  }

  // The fixture scan: infections of every kind and action, errors and engines.
  void FillFixture(FixedClockTask& task) {
    task.Span(kStart, kStart + 125);
    task.SetTargetKind(ManualScanningTask::kListedTargets);
    task.SetTargets({QStringLiteral("C:\\Users"), QStringLiteral("D:\\Data")});
    task.SetScannedItems(4711);
    task.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("Trojan.Win32.Agent"),
                                    InfectedObject::kFile, QStringLiteral("C:\\Users\\a.exe"),
                                    Infection::kActionQuarantine));
    // Combines markup in the name and in the path with a failed removal, so escaping and the error
    // text meet in one entry.
    task.AddInfection(MakeInfection(Infection::kTypeSpyware, QStringLiteral("Spy.Keylog & Co"),
                                    InfectedObject::kFile, QStringLiteral("C:\\Users\\<b>.dll"),
                                    Infection::kActionDelete, 5));
    // A system-wide infection has no path of its own. Its objects are listed in the engine's JSON
    // instead: here one file and one registry value.
    Infection system =
        MakeInfection(Infection::kTypeRiskware, QStringLiteral("Adware.Sys"),
                      InfectedObject::kSystemWide, QString(), Infection::kActionQuarantine);
    system.SetEngineJson(QStringLiteral(
        R"({"iname":"Adware.Sys","rmt":{"Adware.Sys":[{"type":"file","path":"C:\\Ad\\x.dll"},)"
        R"({"type":"registry","path":"HKLM\\Run","val":["ad"]}]}})"));
    task.AddInfection(system);
    task.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("Worm.Reg"),
                                    InfectedObject::kRegistry, QStringLiteral("HKCU\\Run|w"),
                                    Infection::kActionClean, 3));
    task.AddInfection(MakeInfection(Infection::kTypeRiskware, QStringLiteral("Tool.Excluded"),
                                    InfectedObject::kFile, QStringLiteral("C:\\Tools\\t.exe"),
                                    Infection::kActionExclude));
    // The address holds an ampersand and quotes, which must be escaped when printed as page text.
    task.AddInfection(MakeInfection(
        Infection::kTypeTrackingCookie, QStringLiteral("Cookie.Track"), InfectedObject::kWebAddress,
        QStringLiteral("http://x.example/?a=1&b=\"2\""), Infection::kActionNone));
    task.AddError(QStringLiteral("C:\\Users\\locked.db"));
    task.AddError(QStringLiteral("C:\\Users\\<i>secret</i>.txt"));
    // The list order matters, because the log names engines by index from 0. The entries are one
    // complete engine, one with an empty date, one with status 1 and one with type 3.
    peer_.SetValue(
        VariableIdentifier(tavrel::ui::kEngines),
        QVariantList{
            Engine(QStringLiteral("Orbit <AV>"), QStringLiteral("2.5.1"),
                   QStringLiteral("2019-03-04"), 2, 1),
            Engine(QStringLiteral("Delta"), QStringLiteral("1.0"), QStringLiteral("0-00-00"), 2, 5),
            Engine(QStringLiteral("Off"), QStringLiteral("9"), QStringLiteral("2019-01-01"), 1, 1),
            Engine(QStringLiteral("Other"), QStringLiteral("9"), QStringLiteral("2019-01-01"), 2,
                   3)},
        0);
  }

  // The fixture scan's page, written by `report`, against the golden file (TOLM_REMAKE_GOLDEN=1
  // rewrites that file from this page).
  void ExpectGoldenPage(TestReport& report) {
    FixedClockTask task;
    FillFixture(task);
    FixedCleaner cleaner(true);
    const QString path = report.Write(SinglePartScan(task), &cleaner, false);
    // Stops here on a wrong or empty path, since the comparisons below would otherwise read files
    // that do not exist.
    ASSERT_EQ(path, folder_ + QStringLiteral("\\scan_report_2019.03.05_14-07-09.html"));
    const std::string latest = ReadBytes(Posix(report.GetLatestReportPath()));
    const std::string fresh = ReadBytes(Posix(path));
    // Write produces a dated file and a latest-report file, and both must hold the same bytes.
    EXPECT_EQ(latest, fresh);
    ASSERT_GE(latest.size(), 2u);
    EXPECT_EQ(latest.substr(0, 2), std::string("\xff\xfe", 2));
    const QString text = DecodeUtf16(latest);
    // Every line end is CR LF.
    EXPECT_EQ(text.count(QStringLiteral("\r\n")), text.count(QLatin1Char('\n')));
    // The check above finds a line feed without a carriage return. This one finds the reverse, a
    // stray carriage return with no line feed after it.
    EXPECT_EQ(text.count(QLatin1Char('\r')), text.count(QLatin1Char('\n')));
    // The page contains host paths under the test root, which differ between runs. The golden file
    // holds a placeholder for them.
    const QString rootText = QString::fromStdString(this->root().string());
    const char* remake = std::getenv("TOLM_REMAKE_GOLDEN");
    const char* date = norv::BuildDate();
    // The year is the last four characters of the build date text.
    const QString year = QString::fromLatin1(date + std::strlen(date) - 4, 4);
    if (remake != nullptr && std::string(remake) == "1") {
      QString golden = text;
      // The year is replaced only where it follows "2019-", so the same digits elsewhere in the
      // page stay untouched.
      golden.replace(QStringLiteral("2019-") + year, QStringLiteral("2019-@BUILD_YEAR@"));
      golden.replace(rootText, QStringLiteral("@ROOT@"));
      std::ofstream out(REPORT_GOLDEN, std::ios::binary);
      // The decoded text has lost its byte-order mark, so it is written again here. The golden
      // file must start with it because DecodeUtf16 skips two bytes.
      out.write("\xff\xfe", 2);
      out.write(reinterpret_cast<const char*>(golden.utf16()), golden.size() * 2);
    }
    // Read back from disk even after a rewrite, so a new golden file goes through the same
    // placeholder steps and comparison as an old one.
    QString expected = DecodeUtf16(ReadBytes(REPORT_GOLDEN));
    expected.replace(QStringLiteral("@BUILD_YEAR@"), year);
    expected.replace(QStringLiteral("@ROOT@"), rootText);
    EXPECT_EQ(text.toStdString(), expected.toStdString());
    // The URL of the latest report is published.
    EXPECT_EQ(peer_.GetValue(VariableIdentifier(tavrel::ui::kReportUrl), QVariant()).toString(),
              OdsReport::LocalFileUrl(report.GetLatestReportPath()));
  }

  // Shared by all reports of a test: the engines go in through it, and the URL of the latest
  // report comes out of it. Reports keep its address.
  NullDataPeer peer_;
  // A Windows path that is only named here. The folder is not created, so a report normally has to
  // make it.
  QString folder_;
};

}  // namespace report_test
