// The HTML scan report over the product's real texts (the customization reader on a fresh machine
// root), under a fixed clock, time zone and locale: the page of a fixture scan against a golden
// file and the two files it is written to, the page's edge cases, markup in names and paths,
// the report files (a second report in the same second, a folder that cannot be made) and the
// retention of the report folder (links, folders and the latest report are never removed).
#include <QUrl>

#include "report_fixture.h"

namespace {

using namespace report_test;
namespace fs = std::filesystem;

// Builds and writes scan reports from tasks with a fixed clock, then checks the HTML, the file
// names and what is left on disk. The page tests fill a FixedClockTask, take a report from
// MakeReport and search the string that BuildPage returns. The file tests call Write and look at
// the folder through Posix, which turns the report's Windows paths into host paths. The retention
// tests create files with chosen modification times and call RemoveOldReports with no report
// object. Texts must be installed before MakeReport, because it creates and initializes the reader
// that supplies them.
class OdsReportTest : public ReportFixture<win32::testing::MachineTest> {};

// Passes no controller, so the exclusions are the two fixed paths MakeReport sets.
// ExpectGoldenPage compares the dated file with the latest-report file first and only then with
// the golden file.
TEST_F(OdsReportTest, TheFixturePageEqualsTheGoldenFileInBothFiles) {
  auto report = MakeReport();
  ExpectGoldenPage(*report);
}

// The edge cases of the page, each a change of the fixture scan and what the page then holds.
TEST_F(OdsReportTest, EdgeCasesOfThePage) {
  struct Case {
    const char* name;
    std::function<void(FixedClockTask&, TestReport&, bool&)> change;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
    // When set, the page is that of the scanner's multi-part task: the task as changed, with one
    // part of this target kind over the task's targets.
    int partKind = -1;
  };
  const std::vector<Case> cases = {
      {"no infections",
       [](FixedClockTask&, TestReport&, bool&) {},
       {"<li class=\"no_malware_found_count\">No harmful items were found.</li>\n",
        "<h2>Details</h2>\nNo harmful items were found.\n</div>"},
       {"not_scanned"}},
      {"cancelled with 3",
       [](FixedClockTask& t, TestReport&, bool&) {
         // The cancellation is added to the count line when something was found. With no
         // infections, the next case expects a line of its own with another class.
         t.SetResult(ScanningTask::kCancelled);
         for (int i = 0; i < 3; ++i)
           t.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("V"),
                                        InfectedObject::kFile, QStringLiteral("C:\\v"),
                                        Infection::kActionDelete));
       },
       {"<li class=\"malware_found_count\">Harmful items found: 3 (scan cancelled)</li>"},
       {}},
      {"cancelled with none",
       [](FixedClockTask& t, TestReport&, bool&) { t.SetResult(ScanningTask::kCancelled); },
       {"<li class=\"scan_aborted\">scan cancelled</li>"},
       {}},
      {"report only",
       [](FixedClockTask& t, TestReport&, bool& reportOnly) {
         // The flag is a reference to the loop's local and is handed to BuildPage after this
         // function returns. The infection still carries a delete action, so the absence of any
         // "<u " shows that the flag suppresses the action text.
         reportOnly = true;
         t.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("V"),
                                      InfectedObject::kFile, QStringLiteral("C:\\v"),
                                      Infection::kActionDelete));
       },
       {"<li class=\"user_skipped_cleaning\">Found items were only reported; nothing was "
        "removed.</li>\n</ul>",
        "<li class=\"inf_obj\">C:\\v</li>"},
       {"<u "}},
      {"action 2 with removal error 5",
       [](FixedClockTask& t, TestReport&, bool&) {
         // The last argument is the removal error. Being nonzero, it turns the delete action into
         // "could not be deleted", with a class of its own.
         t.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("V"),
                                      InfectedObject::kFile, QStringLiteral("C:\\v"),
                                      Infection::kActionDelete, 5));
       },
       {"C:\\v: <u class=\"action_delete_failed\">could not be deleted</u>"},
       {}},
      {"a kind-4 object with action 16",
       [](FixedClockTask& t, TestReport&, bool&) {
         // A registry object is printed as its stored text, with the bar between key and value
         // kept. Without a removal error the quarantine action reads "cleaned".
         t.AddInfection(MakeInfection(Infection::kTypeVirus, QStringLiteral("V"),
                                      InfectedObject::kRegistry, QStringLiteral("HKLM\\K|v"),
                                      Infection::kActionQuarantine));
       },
       {"HKLM\\K|v: <u class=\"action_quarantine\">cleaned</u>"},
       {}},
      {"250 errors with 100 listed",
       [](FixedClockTask& t, TestReport&, bool&) {
         // The objects run from e0 to e249. The first hundred end at e99, so e99 must be listed
         // and e100 must not, while the counter still gives the full 250.
         for (int i = 0; i < 250; ++i) t.AddError(QStringLiteral("C:\\e%1").arg(i));
       },
       {"<p class=\"not_scanned_counters\">250 objects could not be scanned. The first 100 are "
        "listed.</p>",
        "<li>C:\\e99</li>", "<ul class=\"not_scanner_reasons\">"},
       {"<li>C:\\e100</li>"}},
      {"targets b and a, tab, x",
       [](FixedClockTask& t, TestReport&, bool&) {
         // One list covers three rules: targets are sorted, a tab inside a name becomes an
         // underscore, and an empty target is dropped. So b, a-tab-x and an empty string give
         // "a_x", "b".
         t.SetTargets({QStringLiteral("b"), QStringLiteral("a\tx"), QString()});
       },
       {"<li>Targets: \"a_x\", \"b\"</li>"},
       {}},
      {"one target",
       [](FixedClockTask& t, TestReport&, bool&) { t.SetTargets({QStringLiteral("C:\\One")}); },
       {"<li>Target: \"C:\\One\"</li>"},
       {}},
      {"23:50 to 00:10",
       [](FixedClockTask& t, TestReport&, bool&) {
         // The span is 1200 seconds but crosses midnight, so the end is expected with its full
         // date. In the same-day case below, the end shows only its time.
         t.Span(1551829800, 1551831000);  // 2019-03-05 23:50 to 2019-03-06 00:10 UTC
       },
       {"<li class=\"scanning_time\">Tuesday, March 5, 2019 11:50:00 PM UTC - Wednesday, March 6, "
        "2019 12:10:00 AM UTC</li>"},
       {}},
      {"same day",
       [](FixedClockTask&, TestReport&, bool&) {},
       {"<li class=\"scanning_time\">Tuesday, March 5, 2019 2:07:09 PM UTC - 2:09:14 PM UTC</li>"},
       {}},
      {"scheduled without -t",
       [](FixedClockTask& t, TestReport& r, bool&) {
         // The only target is empty, so no target line may appear. The exclusions are removed as
         // well, because the expected text has the list closing directly after the scan type.
         t.SetTargets({QString()});
         r.exclusions.reset();
       },
       {"<li>Scan type: Scan of chosen items</li>\n</ul>"},
       {"Target"},
       ManualScanningTask::kFixedDrives},
      {"system scan",
       [](FixedClockTask& t, TestReport&, bool&) {
         // The target C:\One set by the loop is still there. The page must leave it out because of
         // the target kind, not because the list is empty.
         t.SetTargetKind(ManualScanningTask::kSystemScan);
       },
       {"<li>Scan type: System scan</li>"},
       {"Target"}},
      {"the controller gone",
       [](FixedClockTask&, TestReport& r, bool&) { r.exclusions.reset(); },
       {},
       {"Exclusion"}},
      {"exclusions",
       [](FixedClockTask&, TestReport&, bool&) {},
       {"<li>Exclusions: \"C:\\Excluded\\a\", \"C:\\Excluded\\b\"</li>"},
       {}},
  };
  // Each case gets its own task and report, so a change made by one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClockTask task;
    task.Span(kStart, kStart + 125);
    task.SetTargets({QStringLiteral("C:\\One")});
    auto report = MakeReport();
    bool reportOnly = false;
    // The change runs after the defaults, so it can override the span, the targets, the exclusions
    // and the flag. It must also run before the part is built, since the part copies the task's
    // targets.
    c.change(task, *report, reportOnly);
    // Used only when the case names a part kind. It is declared at loop level because OnePartScan
    // keeps a reference to it, which must stay valid while the page is built.
    FixedClockTask part;
    part.SetTargetKind(c.partKind);
    part.SetTargets(task.GetTargets());
    const std::string page =
        (c.partKind < 0 ? report->BuildPage(SinglePartScan(task), nullptr, reportOnly)
                        : report->BuildPage(OnePartScan(task, part), nullptr, reportOnly))
            .toStdString();
    for (const std::string& s : c.holds)
      EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    // An unwanted text fails the case when it occurs anywhere on the page, so these strings must
    // not appear in unrelated markup.
    for (const std::string& s : c.lacks)
      EXPECT_EQ(page.find(s), std::string::npos) << s << "\n" << page;
  }
}

// The four engines of the fixture give two lines. The expected text includes the closing list tag,
// so an extra line for "Other", whose type is 3, would also fail. Delta's date of 0-00-00 is left
// out, and the markup in the first name is escaped.
TEST_F(OdsReportTest, EnginesAndTheirDates) {
  FixedClockTask task;
  // Besides filling the task, this puts the engines into the data peer, which is where the report
  // finds them.
  FillFixture(task);
  auto report = MakeReport();
  const std::string page = report->BuildPage(SinglePartScan(task), nullptr, false).toStdString();
  EXPECT_NE(page.find("<ul class=\"engines\">\n<li>Orbit &lt;AV&gt;: 2.5.1, 2019-03-04</li>\n"
                      "<li>Delta: 1.0</li>\n</ul>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Off"), std::string::npos);
  // The index in the log counts from 0, so "Off" is engine 2. Its status of 1 keeps it off the
  // page but leaves this trace.
  EXPECT_NE(Log().find("OdsReport::GetEnginesStringList: Engine 2: 'Off', status=1"),
            std::string::npos);
}

TEST_F(OdsReportTest, AMissingTextIsAnEmptyText) {
  // Replaces the full texts that SetUp installed with a single entry. This has to come before
  // MakeReport, which makes the reader.
  InstallTexts("[Localization\\AntiVirus\\ScanReport]\nresults_header=Results\n");
  FixedClockTask task;
  task.Span(kStart, kStart);
  auto report = MakeReport();
  const std::string page = report->BuildPage(SinglePartScan(task), nullptr, false).toStdString();
  EXPECT_NE(page.find("<h2>Results</h2>"), std::string::npos);
  // Title and count line keep their tags with nothing between them, so a missing text neither
  // drops the element nor shows its key.
  EXPECT_NE(page.find("<title></title>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"no_malware_found_count\"></li>"), std::string::npos);
}

TEST_F(OdsReportTest, TheStyleSheetAndTheInfectionLinks) {
  FixedClockTask task;
  task.Span(kStart, kStart);
  // The name appears twice on the page under different rules: percent-encoded inside the link
  // address and HTML-escaped as the visible text. A mix-up of the two fails the expected string
  // below.
  task.AddInfection(MakeInfection(Infection::kTypeVirus,
                                  QStringLiteral("Fault<script>alert(\"x\")</script>"),
                                  InfectedObject::kFile, QStringLiteral("C:\\v"), 0));
  auto report = MakeReport();
  // The path joins the InstallPath registry value from SetUp to the style sheet's place below it.
  // The URL names the host file under the test root, and its spaces must be encoded, as in
  // "Program%20Files".
  EXPECT_EQ(report->GetStyleSheetUrl(),
            QStringLiteral("file://") +
                QString::fromStdString(
                    (root() / "drive_c/Program Files/Norvane/Vessa/ui/scan_report.css").string())
                    .replace(QLatin1Char(' '), QStringLiteral("%20")));
  const std::string page = report->BuildPage(SinglePartScan(task), nullptr, false).toStdString();
  EXPECT_NE(page.find("<a href=\"https://threats.norvane.example/description?name="
                      "Fault%3Cscript%3Ealert%28%22x%22%29%3C%2Fscript%3E\" class=\"malware_info\">"
                      "Fault&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</a>\n"),
            std::string::npos)
      << page;
  // Looks for the opening tag alone, so an unescaped name would be caught wherever it was printed.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Each infection's link carries its name percent-encoded as QUrl encodes it and escaped as text,
// whatever the name holds: reserved and unreserved characters, two- and three-byte UTF-8,
// surrogate pairs, a lone surrogate, markup and quotes.
TEST_F(OdsReportTest, InfectionLinksEncodeEveryKindOfName) {
  // The empty name is included on purpose: its link ends right after "name=" and has no visible
  // text. The sixth name already contains "&amp;", whose ampersand has to be escaped again rather
  // than taken as markup.
  const QString names[] = {
      QStringLiteral("Trojan.Win32-Agent_x~1"),
      QStringLiteral("a b/c?d=e&f#g%h+i"),
      QString::fromUtf8("Caf\xc3\xa9.\xe2\x82\xac.\xe6\x97\xa5\xe6\x9c\xac"),
      QString::fromUtf8("Smile\xf0\x9f\x98\x80"),
      QStringLiteral("Lone") + QChar(0xd83d) + QStringLiteral("x"),
      QStringLiteral("<b class='q'>\"&amp;\"</b>"),
      QString(),
  };
  FixedClockTask task;
  task.Span(kStart, kStart);
  // Object and action are the same for all names, so the text after each link is constant and only
  // the name part of the expected string varies.
  for (const QString& name : names)
    task.AddInfection(MakeInfection(Infection::kTypeVirus, name, InfectedObject::kFile,
                                    QStringLiteral("C:\\v"), Infection::kActionQuarantine));
  auto report = MakeReport();
  const QString page = report->BuildPage(SinglePartScan(task), nullptr, false);
  // The address half is worked out with QUrl, which keeps letters, digits, hyphen, dot, underscore
  // and tilde. So "a b/c" becomes a%20b%2Fc, while the first name stays as it is.
  for (const QString& name : names) {
    const QString link =
        QStringLiteral("<a href=\"https://threats.norvane.example/description?name=") +
        QString::fromLatin1(QUrl::toPercentEncoding(name)) +
        QStringLiteral("\" class=\"malware_info\">") + OdsReport::Escape(name) +
        QStringLiteral("</a>\n<ul>\n<li class=\"inf_obj\">C:\\v: <u class=\"action_quarantine\">");
    EXPECT_TRUE(page.contains(link)) << link.toStdString() << "\n" << page.toStdString();
  }
}

TEST_F(OdsReportTest, TheDefaultFolderIsTheUsersLocalApplicationData) {
  auto report = MakeReport();
  // DefaultFolder goes past the folder set by MakeReport to the product's own rule. Only the end
  // of the path is compared, which leaves the drive and the user's profile open.
  EXPECT_TRUE(report->DefaultFolder().endsWith(
      QStringLiteral("\\AppData\\Local\\Norvane\\Antivirus\\ScanningReports")))
      << report->DefaultFolder().toStdString();
}

TEST_F(OdsReportTest, TwoReportsInOneSecondAreBothKept) {
  FixedClockTask task;
  task.Span(kStart, kStart);
  auto report = MakeReport();
  // LocalNow is fixed, so both calls get the same time stamp. The second has to notice that the
  // name is taken and append _2 instead of overwriting the first.
  const QString first = report->Write(SinglePartScan(task), nullptr, true);
  const QString second = report->Write(SinglePartScan(task), nullptr, true);
  EXPECT_EQ(first, folder_ + QStringLiteral("\\scan_report_2019.03.05_14-07-09.html"));
  EXPECT_EQ(second, folder_ + QStringLiteral("\\scan_report_2019.03.05_14-07-09_2.html"));
  EXPECT_TRUE(fs::is_regular_file(Posix(first)));
  EXPECT_TRUE(fs::is_regular_file(Posix(second)));
}

TEST_F(OdsReportTest, AFolderThatCannotBeMadeGivesAnEmptyPath) {
  // A file stands where the report folder's parent should be.
  fs::path parent = Posix(QStringLiteral("C:\\Blocked"));
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the report tries to make a folder below it.
  std::ofstream(parent) << "x";
  FixedClockTask task;
  task.Span(kStart, kStart);
  auto report = MakeReport();
  // Set after MakeReport, which assigns the fixture's own folder.
  report->folder = QStringLiteral("C:\\Blocked\\Reports");
  EXPECT_EQ(report->Write(SinglePartScan(task), nullptr, false), QString());
  // The URL variable must stay unset when nothing was written, so that no link to a missing report
  // is published.
  EXPECT_EQ(peer_.GetValue(VariableIdentifier(tavrel::ui::kReportUrl), QVariant()).toString(),
            QString());
}

TEST_F(OdsReportTest, LinksInTheReportFolderAreNotFollowed) {
  // The latest report's name and the time-stamped name are links to files elsewhere.
  const fs::path dir = Posix(folder_);
  // The report would make this folder itself, but the links below need it to exist first.
  fs::create_directories(dir);
  const fs::path target = Posix(QStringLiteral("C:\\Elsewhere.txt"));
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "scan_report.html");
  fs::create_symlink(target, dir / "scan_report_2019.03.05_14-07-09.html");
  FixedClockTask task;
  task.Span(kStart, kStart);
  auto report = MakeReport();
  const QString path = report->Write(SinglePartScan(task), nullptr, false);
  // Proves that neither name was written through: opening either link for writing would have
  // replaced "keep" with a page.
  EXPECT_EQ(ReadBytes(target), "keep");
  // The link counts as an existing entry, so the stamped name is treated as taken and the next
  // free one is used.
  EXPECT_EQ(path, folder_ + QStringLiteral("\\scan_report_2019.03.05_14-07-09_2.html"));
  // symlink_status looks at the entry itself. The plain check would follow a link and also accept
  // one that points to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Posix(path))));
}

TEST_F(OdsReportTest, AReportFolderThatIsALinkIsNotWritten) {
  const fs::path elsewhere = Posix(QStringLiteral("C:\\Elsewhere"));
  fs::create_directories(elsewhere);
  const fs::path dir = Posix(folder_);
  // Only the parent is made, because the last component has to be free for the link created next.
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(elsewhere, dir);
  FixedClockTask task;
  task.Span(kStart, kStart);
  auto report = MakeReport();
  EXPECT_EQ(report->Write(SinglePartScan(task), nullptr, false), QString());
  // The empty result alone would not show that nothing was left behind. The link's destination
  // must hold no report file either.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The scheduled report with its time pinned to kStart, so that the file name can be predicted. It
// reports that no exclusions could be read, as it is built without a controller.
class FixedScheduledReport : public ScheduledScanningOdsReport {
 public:
  using ScheduledScanningOdsReport::ScheduledScanningOdsReport;
  QDateTime LocalNow() override { return QDateTime::fromSecsSinceEpoch(kStart); }
  bool ReadExclusions(QStringList*) override { return false; }
};

// The scheduled report's folder: made for root to change and others to read, and refused when
// found writable by others or another account's.
TEST_F(OdsReportTest, TheScheduledReportsFolderIsOnlyWrittenWhenOthersCannotChangeIt) {
  // Changing a folder's owner needs root. The whole test is skipped otherwise, including the cases
  // that would not need it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool written;
  };
  const std::vector<Case> cases = {
      {"made fresh", [](const fs::path&) {}, true},
      {"found writable by others",
       [](const fs::path& dir) {
         // The mode is set in a separate step because the umask can strip the write bits from a
         // newly made folder.
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       },
       false},
      {"found another account's",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         // The check is fatal to the case's meaning: if the owner did not change, the folder would
         // be root's and the report would be written.
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because MakeReport returns a TestReport, whose folder is overridden. Here the
    // class's own choice of folder is what is tested.
    auto reader = std::make_unique<LocalizationReaderTOLMCustomization>();
    ASSERT_TRUE(reader->Initialize());
    FixedScheduledReport report(std::move(reader), &peer_, nullptr);
    const QString latest = report.GetLatestReportPath();
    ASSERT_TRUE(latest.endsWith(
        QStringLiteral("\\Norvane\\Antivirus\\ScheduledScanReports\\scheduled_scan_report.html")));
    const fs::path dir = Posix(latest).parent_path();
    std::error_code ignored;
    // Runs before the case prepares its folder, so that a folder from an earlier case cannot
    // decide the result. Errors are ignored, as the folder may not exist yet.
    fs::remove_all(dir, ignored);
    c.prepare(dir);
    FixedClockTask task;
    task.Span(kStart, kStart);
    const QString path = report.Write(SinglePartScan(task), nullptr, false);
    // The returned path and the latest-report file go together: a refused folder gives an empty
    // path and no file, and an accepted one gives both.
    EXPECT_EQ(!path.isEmpty(), c.written);
    EXPECT_EQ(fs::exists(Posix(latest)), c.written);
    if (c.written) {
      EXPECT_TRUE(
          path.endsWith(QStringLiteral("\\scheduled_scan_report_2019.03.05_14-07-09.html")));
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      // The mask removes the file-type bits but keeps the set-id and sticky bits, so 0755 means
      // that none of those is set either.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    fs::remove_all(dir, ignored);
  }
}

// Gives the retention tests an empty report folder and helpers to fill and count it.
// RemoveOldReports gets the folder as a Windows path, while the helpers work on the host path of
// the same folder.
class RetentionTest : public OdsReportTest {
 protected:
  // The base must run first, since Posix can map C: only once the machine root is set up.
  void SetUp() override {
    OdsReportTest::SetUp();
    dir_ = Posix(QStringLiteral("C:\\Reports"));
    fs::create_directories(dir_);
  }
  // Sets both access and modification time explicitly, so a file's age depends on the argument and
  // not on the order in which the tests create files. An existing file of that name is
  // overwritten.
  void Make(const std::string& name, int64_t mtime) {
    std::ofstream(dir_ / name) << "r";
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }
  // Turns an index into minutes and seconds, so each index below 6000 gives its own name: 75
  // becomes 00-01-15 and 149 becomes 00-02-29.
  std::string Stamp(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "scan_report_2019.01.01_00-%02d-%02d.html", i / 60, i % 60);
    return buf;
  }
  // Folders are not counted. A link to a file meets both conditions, but the logical or adds it
  // only once.
  size_t Count() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_)) n += e.is_regular_file() || e.is_symlink();
    return n;
  }
  fs::path dir_;
};

TEST_F(RetentionTest, OfOneHundredAndFiftyTheFiftyOldestGo) {
  // 7919 leaves 119 when divided by 150 and shares no factor with 150, so the 150 times are all
  // different. File 0 gets offset 0, file 1 gets 119 and file 4 gets 26, so name order and age
  // order disagree.
  for (int i = 0; i < 150; ++i) Make(Stamp(i), 1000000 + (i * 7919) % 150);  // times shuffled
  OdsReport::RemoveOldReports(QStringLiteral("C:\\Reports"), 100);
  EXPECT_EQ(Count(), 100u);
  for (int i = 0; i < 150; ++i) {
    // The same formula as above: offsets 0 to 49 are the fifty oldest. File 4 with offset 26 must
    // be gone and file 1 with 119 must remain, which fails if files are removed by name.
    const bool old = (i * 7919) % 150 < 50;
    EXPECT_EQ(fs::exists(dir_ / Stamp(i)), !old) << i;
  }
  EXPECT_NE(Log().find("OdsReport::RemoveOldReports: Total report files 150, to remove: 50"),
            std::string::npos);
}

TEST_F(RetentionTest, ExactlyOneHundredStay) {
  // Sits on the limit itself: 100 files with a limit of 100 leave nothing to remove, and the
  // totals are logged all the same.
  for (int i = 0; i < 100; ++i) Make(Stamp(i), 1000000 + i);
  OdsReport::RemoveOldReports(QStringLiteral("C:\\Reports"), 100);
  EXPECT_EQ(Count(), 100u);
  EXPECT_NE(Log().find("OdsReport::RemoveOldReports: Total report files 100, to remove: 0"),
            std::string::npos);
}

TEST_F(RetentionTest, FoldersLinksAndTheLatestReportAreNeverRemoved) {
  // These fill the limit exactly, so a single further counted entry forces one removal.
  for (int i = 0; i < 100; ++i) Make(Stamp(i), 2000000 + i);
  fs::create_directory(dir_ / "scan_report_old.html");
  // Its time of 1 makes it older than every other report made here, so it would be the first to go
  // if it were counted.
  Make("scan_report.html", 1);
  // Differs from the report pattern only in letter case and has no time stamp, yet it is counted.
  // With time 3 it is the oldest counted file and is the one removed.
  Make("SCAN_REPORT_upper.HTML", 3);
  // A link to a file outside the folder, with the oldest time of all.
  fs::path outside = Posix(QStringLiteral("C:\\Outside.html"));
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir_ / "scan_report_link.html");
  OdsReport::RemoveOldReports(QStringLiteral("C:\\Reports"), 100);
  EXPECT_TRUE(fs::is_directory(dir_ / "scan_report_old.html"));
  EXPECT_TRUE(fs::exists(dir_ / "scan_report.html"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "scan_report_link.html"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_ / "SCAN_REPORT_upper.HTML"));
  // 101 is the hundred stamped files plus the upper-case one. The folder, the link and the latest
  // report are missing from the total, so they are not merely spared at removal.
  EXPECT_NE(Log().find("Total report files 101, to remove: 1"), std::string::npos) << Log();
}

// The name needs only the report's prefix and extension, not a valid time stamp. With time 5 it is
// the oldest of 101 files and goes, which leaves 100.
TEST_F(RetentionTest, AFileNamedLikeAReportIsCounted) {
  for (int i = 0; i < 100; ++i) Make(Stamp(i), 2000000 + i);
  Make("scan_report_old.html", 5);
  OdsReport::RemoveOldReports(QStringLiteral("C:\\Reports"), 100);
  EXPECT_FALSE(fs::exists(dir_ / "scan_report_old.html"));
  EXPECT_EQ(Count(), 100u);
}

TEST_F(RetentionTest, AMissingFolderIsLeftAlone) {
  // The call must return normally and must not create the folder as a side effect.
  OdsReport::RemoveOldReports(QStringLiteral("C:\\Missing"), 100);
  EXPECT_FALSE(fs::exists(Posix(QStringLiteral("C:\\Missing"))));
}

}  // namespace
