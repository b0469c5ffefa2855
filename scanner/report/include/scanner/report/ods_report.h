// The HTML scan report of a manual scan: one UTF-16 page (byte-order mark, CR LF line ends) that
// says when the scan ran, what it covered, what it found and did, what it could not scan and
// which engines took part, written to the latest-report file and to a new time-stamped file of
// the report folder, whose older time-stamped reports are removed down to 100 first. Every text
// of the page comes from the localised texts; every text from outside (names, paths, targets,
// exclusions, errors, engine names) is escaped. Files are opened, listed and deleted through the
// machine's file calls, which follow no link below the drives.
// Not thread-safe: one report serves one write on the scanner's main thread.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scanner/scanning_task.h"
#include "scanner/ui/data_peer.h"
#include "scanner/ui/localization_reader.h"
#include "zendra_settings/roots.h"

// What the report reads of a scan. A scan of one part answers from that part; a scan of several
// parts answers its totals and the first part's targets.
class ReportedScan {
 public:
  virtual ~ReportedScan() = default;
  virtual int64_t GetStartTimeSeconds() const = 0;
  virtual int64_t GetEndTimeSeconds() const = 0;
  virtual int GetResult() const = 0;
  // The first part's target kind; the page and the summary read GetTaskTargetKind.
  virtual int GetTargetKind() const = 0;
  // False when the scan has no parts (then no targets line is written).
  virtual bool HasParts() const = 0;
  virtual QStringList GetFirstPartTargets() const = 0;
  virtual uint64_t GetScannedItems() const = 0;
  virtual int GetInfectionTotal() const = 0;
  // `index` below GetInfectionTotal.
  virtual const Infection& GetInfectionAt(int index) const = 0;
  virtual CappedErrorList GetErrors() const = 0;  // a copy: the task may still be adding
  // The scan's parts in order (the scan itself when it has one part); none when it has no parts.
  virtual std::vector<const ManualScanningTask*> GetParts() const = 0;
  // The target kind of the scan as a whole (GetTargetKind answers the first part's).
  virtual int GetTaskTargetKind() const { return GetTargetKind(); }
};

// A manual scanning task of one part: itself.
class SinglePartScan : public ReportedScan {
 public:
  explicit SinglePartScan(const ManualScanningTask& task) : task_(task) {}
  int64_t GetStartTimeSeconds() const override { return task_.GetStartTimeSeconds(); }
  int64_t GetEndTimeSeconds() const override { return task_.GetEndTimeSeconds(); }
  int GetResult() const override { return task_.GetResult(); }
  int GetTargetKind() const override { return task_.GetTargetKind(); }
  bool HasParts() const override { return true; }
  QStringList GetFirstPartTargets() const override { return task_.GetTargets(); }
  uint64_t GetScannedItems() const override { return task_.GetScannedItems(); }
  int GetInfectionTotal() const override { return static_cast<int>(task_.GetInfections().size()); }
  const Infection& GetInfectionAt(int index) const override {
    return *task_.GetInfections()[static_cast<size_t>(index)];
  }
  CappedErrorList GetErrors() const override { return task_.GetErrors(); }
  std::vector<const ManualScanningTask*> GetParts() const override { return {&task_}; }

 private:
  const ManualScanningTask& task_;
};

// What the report asks of the cleaner.
class ReportedCleaner {
 public:
  virtual ~ReportedCleaner() = default;
  virtual bool IsRestartNeeded() const = 0;
};

// Where the reports of one kind go.
class OdsReportFile {
 public:
  virtual ~OdsReportFile() = default;
  virtual QString GetLatestReportPath() = 0;
  virtual QString GetNewReportPath() = 0;
  virtual bool IsScheduledReport() = 0;
  // Makes the folder that holds `path` and every missing parent; false when it is not there
  // afterwards.
  virtual bool EnsureFolderExists(const QString& path);
};

class OdsReport : public DataPeerUser, public OdsReportFile {
  Q_OBJECT

 public:
  using Controller = ZendraSettings::Controller<VarnSettings>;
  // How many time-stamped reports a folder keeps besides the new one.
  static constexpr int kKeepReports = 100;

  OdsReport(std::unique_ptr<ILocalizationReader> reader, IDataPeer* dataPeer,
            const std::shared_ptr<Controller>& controller);
  ~OdsReport() override;

  void Initialize() override;
  // Uploads the scan's summary (unless `reportOnly`), then writes the page to the latest-report
  // file and to a new time-stamped file; the new file's path, or an empty text when that file
  // could not be opened or written.
  virtual QString Write(const ReportedScan& task, const ReportedCleaner* cleaner, bool reportOnly);
  // The local-file URL of the installation's style sheet.
  virtual QString GetStyleSheetUrl();
  virtual QString GetScheduledTaskName() { return QString(); }

  // Hands the scan's summary to the data pipeline as an "av-scan-report" when the management
  // allows it; the outcome is only logged.
  void SendJsonReportToPelmo(const ReportedScan* task);
  // The summary: {} without a task. Times are whole seconds since 1970 in 64 bits.
  QJsonObject BuildJsonReport(const ReportedScan* task);
  // The path names an existing file or folder.
  virtual bool FileExists(const QString& path);

  QString GetLatestReportPath() override;
  QString GetNewReportPath() override;
  bool IsScheduledReport() override { return false; }

  // Deletes the oldest regular files of `folder` named "*scan_report_*.html" (any letter case)
  // so that `keep` stay.
  static void RemoveOldReports(const QString& folder, int keep);

  // The page itself, LF line ends.
  QString BuildPage(const ReportedScan& task, const ReportedCleaner* cleaner, bool reportOnly);

  // The file:// URL of a machine path (the POSIX path of the file, percent-encoded); empty for a
  // path outside the machine.
  static QString LocalFileUrl(const QString& windowsPath);
  static QString Escape(const QString& text);

 protected:
  // The folder of this kind's reports.
  virtual QString ReportFolder();
  // The local date and time in the new file's name.
  virtual QDateTime LocalNow();
  // The exclusion list; none when the settings controller is gone.
  virtual bool ReadExclusions(QStringList* list);
  // The data-pipeline call with the summary's text: 0 when it was handed over.
  virtual int SendTelemetry(const QString& json);

 private:
  QString Text(const char* key);
  QString Label(const char* key);
  QString CountText(const char* key, qint64 n);
  void PublishUrl();

  IDataPeer* peer_;
  std::unique_ptr<ILocalizationReader> reader_;
  std::weak_ptr<Controller> controller_;
  std::map<const char*, QString> texts_;  // the texts looked up so far, by their keys
};

// The report of a scheduled scan: the same page in the machine's common application data, under
// names of its own. The scanner that writes it runs as SYSTEM and users read the reports, so the
// folder is made (and must be found) for root and the administrators to change and for others to
// read only; a folder found otherwise (another account's, writable by others, a link) is not
// written to.
class ScheduledScanningOdsReport : public OdsReport {
  Q_OBJECT

 public:
  using OdsReport::OdsReport;

  QString GetLatestReportPath() override;
  QString GetNewReportPath() override;
  bool IsScheduledReport() override { return true; }
  bool EnsureFolderExists(const QString& path) override;
  // The running scheduled task whose engine process is this one; empty when there is none.
  QString GetScheduledTaskName() override;

 protected:
  QString ReportFolder() override;
};

// The bytes of a report file: UTF-16LE with a byte-order mark, CR LF for every LF of `page`.
QByteArray EncodeReport(const QString& page);
// Writes `bytes` to `path`, truncating the file (or only into a new file with `createNew`);
// false with the last error set when it could not be opened or written (a file left short is
// deleted).
bool WriteReportFile(const QString& path, const QByteArray& bytes, bool createNew);
