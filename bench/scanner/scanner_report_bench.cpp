// The scanner's HTML report and the retention of its folder, each beside its floor measured in
// the same run:
//  - a report of INFECTIONS infections (the page built and written to the latest and a new
//    file) beside writing the same bytes (both files' UTF-16 text) to two files with plain
//    POSIX calls; goal within 3x;
//  - the retention step over a folder of REPORTS time-stamped reports, none of them due (the
//    steady state of a full folder: list, look at each, sort), beside listing that folder
//    through the machine's listing call alone; goal within 1.5x.
// Prints the median of each over the rounds, the ratio and the goal.
//
// Run: build/bench/scanner_report_bench [INFECTIONS] [REPORTS] [ROUNDS] (a fresh machine root in
// /tmp, removed afterwards).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scanner/report/ods_report.h"
#include "win32/file.h"
#include "win32/path.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Every key's text is the key itself, as long as a real text.
class KeyTexts : public ILocalizationReader {
 public:
  QString GetLocalizationString(const QString& name, const QString&) override {
    return name + QStringLiteral(" text");
  }
  QString GetLocalizationString(const QString& name, const QString&, const QString&) override {
    return name;
  }
};

class ClockTask : public ManualScanningTask {
 public:
  int64_t Now() const override { return 1551794829LL * kTicksPerSecond; }
};

class BenchReport : public OdsReport {
 public:
  BenchReport(IDataPeer* peer, QString folder)
      : OdsReport(std::make_unique<KeyTexts>(), peer, nullptr), folder_(std::move(folder)) {}
  QString ReportFolder() override { return folder_; }
  QDateTime LocalNow() override { return QDateTime::currentDateTime().addSecs(++seconds_); }

 private:
  QString folder_;
  int seconds_ = 0;
};

bool WritePosix(const fs::path& path, const QByteArray& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("Usage: scanner_report_bench [INFECTIONS] [REPORTS] [ROUNDS]\n");
    return 0;
  }
  const int infections = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reports = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  if (infections <= 0 || reports <= 0 || rounds <= 0) {
    std::fprintf(stderr, "scanner_report_bench: the counts must be positive numbers\n");
    return 2;
  }
  char pattern[] = "/tmp/scanner-report-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) {
    std::fprintf(stderr, "scanner_report_bench: no machine root could be made\n");
    return 1;
  }
  ::setenv("TOLM_ROOT", root, 1);
  fs::create_directories(fs::path(root) / "drive_c" / "Reports");
  fs::create_directories(fs::path(root) / "drive_c" / "Floor");
  fs::create_directories(fs::path(root) / "drive_c" / "Kept");

  // The report.
  ClockTask task;
  task.MarkStart();
  task.MarkEnd();
  for (int i = 0; i < infections; ++i) {
    Infection f;
    f.SetType(Infection::kTypeVirus);
    f.SetName(QStringLiteral("Trojan.Win32.Agent.%1").arg(i % 97));
    f.SetObject(InfectedObject(
        InfectedObject::kFile,
        QStringLiteral("C:\\Users\\user%1\\Downloads\\setup-%2.exe").arg(i % 50).arg(i)));
    f.SetAction(Infection::kActionQuarantine);
    task.AddInfection(f);
  }
  NullDataPeer peer;
  BenchReport report(&peer, QStringLiteral("C:\\Reports"));
  const QString page = report.BuildPage(SinglePartScan(task), nullptr, false);
  QByteArray bytes("\xff\xfe", 2);
  for (QChar c : page) {
    if (c == QLatin1Char('\n')) bytes.append("\r\0", 2);
    bytes.append(static_cast<char>(c.unicode() & 0xff));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  std::vector<double> reportTimes, writeTimes;
  const fs::path floor = fs::path(root) / "drive_c" / "Floor";
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    if (report.Write(SinglePartScan(task), nullptr, false).isEmpty()) {
      std::fprintf(stderr, "scanner_report_bench: the report was not written\n");
      return 1;
    }
    reportTimes.push_back(Seconds(start));
    start = Clock::now();
    if (!WritePosix(floor / "scan_report.html", bytes) ||
        !WritePosix(floor / ("scan_report_" + std::to_string(r) + ".html"), bytes)) {
      std::fprintf(stderr, "scanner_report_bench: the floor's files were not written\n");
      return 1;
    }
    writeTimes.push_back(Seconds(start));
  }

  // The retention of a full folder.
  const fs::path kept = fs::path(root) / "drive_c" / "Kept";
  for (int i = 0; i < reports; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "scan_report_2019.01.01_%02d-%02d-%02d_%d.html", i / 3600,
                  i / 60 % 60, i % 60, i);
    std::ofstream(kept / name) << "r";
  }
  std::vector<double> retentionTimes, listTimes;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    OdsReport::RemoveOldReports(QStringLiteral("C:\\Kept"), reports);
    retentionTimes.push_back(Seconds(start));
    start = Clock::now();
    WIN32_FIND_DATAW data{};
    long listed = 0;
    HANDLE find = FindFirstFileW(u"C:\\Kept\\*scan_report_*.html", &data);
    if (find != INVALID_HANDLE_VALUE) {
      do ++listed;
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
    listTimes.push_back(Seconds(start));
    if (listed != reports) {
      std::fprintf(stderr, "scanner_report_bench: %ld of %d reports listed\n", listed, reports);
      return 1;
    }
  }
  const double reportMedian = Median(reportTimes), writeMedian = Median(writeTimes);
  const double retentionMedian = Median(retentionTimes), listMedian = Median(listTimes);
  std::printf("infections                                  %d\n", infections);
  std::printf("page                                        %lld bytes a file\n",
              static_cast<long long>(bytes.size()));
  std::printf("writing the same bytes to two files, median %.2f ms\n", writeMedian * 1e3);
  std::printf("report written, median                      %.2f ms\n", reportMedian * 1e3);
  const double reportRatio = reportMedian / writeMedian;
  std::printf("ratio (report / writing the bytes)          %.2fx   goal: within 3x   %s\n",
              reportRatio, reportRatio <= 3.0 ? "met" : "NOT met");
  std::printf("reports in the folder                       %d\n", reports);
  std::printf("listing the folder, median                  %.2f ms\n", listMedian * 1e3);
  std::printf("retention step, median                      %.2f ms\n", retentionMedian * 1e3);
  const double retentionRatio = retentionMedian / listMedian;
  std::printf("ratio (retention / listing)                 %.2fx   goal: within 1.5x   %s\n",
              retentionRatio, retentionRatio <= 1.5 ? "met" : "NOT met");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
