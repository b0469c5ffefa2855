// The scanner's command line: the options callers give (a scheduled scan, a target, removal, a
// collection scan with its unformatted report, no flyer), parsed once by the entry and read by
// the application state for the whole run. Not thread-safe; owned by the entry.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace CommandLineFlag {
constexpr uint32_t ScheduledScan = 0x1;
constexpr uint32_t TargetGiven = 0x2;
constexpr uint32_t DeleteInfections = 0x1000;
constexpr uint32_t CollectionScan = 0x2000;
constexpr uint32_t ReportGiven = 0x4000;
constexpr uint32_t NoFlyer = 0x8000;
// The bits that ask for a scan.
constexpr uint32_t ScanRequestMask = 0xFFF;
}  // namespace CommandLineFlag

class ScannerCommandLine {
 public:
  enum ParseResult { ParseFailed = 0, ParseScan = 1, ParseNothing = 2 };

  ScannerCommandLine();

  // Parses the arguments (the first is the program). Messages go to the standard output stream:
  // Qt's error text, "Please set a value for <target|report>." or "Nothing to do.", each followed
  // by the help text when showHelpOnError is set. The help option prints the help text alone and
  // gives ParseNothing, whatever else is given.
  ParseResult Parse(const QStringList& arguments);
  // Reads a value option into `value`, setting `bit` when it is given with a value; false (with
  // its message) for an empty value. An absent option clears the value and gives true.
  bool ReadValue(const QCommandLineOption& option, uint32_t bit, QString& value);

  uint32_t flags() const { return flags_; }
  bool HasFlag(uint32_t bit) const { return (flags_ & bit) != 0; }
  const QString& target() const { return target_; }
  const QString& report() const { return report_; }
  QString HelpText() const { return parser_.helpText(); }

  bool showHelpOnError = false;

 private:
  void PrintHelpIfAsked();

  QCommandLineParser parser_;
  QCommandLineOption sched_;
  QCommandLineOption target_option_;
  QCommandLineOption report_option_;
  QCommandLineOption delete_;
  QCommandLineOption collection_;
  QCommandLineOption noflyer_;
  QCommandLineOption help_;
  QString target_;
  QString report_;
  uint32_t flags_ = 0;
};
