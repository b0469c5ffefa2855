/*
 * Turns the program's arguments into a set of flags plus the target and report values. Parse()
 * registers the options, lets Qt's parser read the arguments, answers a help request, and then
 * fills flags_ directly or through ReadValue(). Its result tells the caller whether to scan, stop
 * quietly or report bad arguments. Messages and help go to the standard output.
 */
#include "scanner/command_line.h"

#include <iostream>

namespace {

void Print(const QString& text) { std::cout << text.toStdString() << std::endl; }

}  // namespace

ScannerCommandLine::ScannerCommandLine()
    : sched_(QStringList{QStringLiteral("sched"), QStringLiteral("s")},
             QStringLiteral("Runs a scan optimized for scheduled scanning.")),
      target_option_(QStringList{QStringLiteral("target"), QStringLiteral("t")},
                     QStringLiteral("Scans the given <target>."), QStringLiteral("target")),
      report_option_(
          QStringList{QStringLiteral("report"), QStringLiteral("r")},
          QStringLiteral("Writes an unformatted report to <report> file (only used with -c)."),
          QStringLiteral("report")),
      delete_(QStringList{QStringLiteral("delete"), QStringLiteral("d")},
              QStringLiteral("Deletes all harmful files found.")),
      collection_(QStringList{QStringLiteral("collection"), QStringLiteral("c")},
                  QStringLiteral("Runs a scan optimized for large collections of harmful files.")),
      noflyer_(QStringList{QStringLiteral("noflyer"), QStringLiteral("f")},
               QStringLiteral("Skip showing scheduled scanning flyer.")),
      // The help option under the names the program has on its own platform.
      help_(QStringList{QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help")},
            QStringLiteral("Displays this help.")) {}

// Depends on the showHelpOnError setting, not on the help option, which Parse() answers itself.
void ScannerCommandLine::PrintHelpIfAsked() {
  if (showHelpOnError) std::cout << parser_.helpText().toStdString() << std::flush;
}

ScannerCommandLine::ParseResult ScannerCommandLine::Parse(const QStringList& arguments) {
  flags_ = 0;
  parser_.addOptions({sched_, target_option_, report_option_, delete_, collection_, noflyer_});
  parser_.addOption(help_);
  // QCommandLineParser::parse() returns false on an error such as an unknown option and does not
  // exit the process, so the message and the result are handled here.
  if (!parser_.parse(arguments)) {
    Print(parser_.errorText());
    PrintHelpIfAsked();
    return ParseFailed;
  }
  // Asked for, the help is the answer, as with any command-line tool: on the standard output,
  // with nothing else and nothing done.
  if (parser_.isSet(help_)) {
    std::cout << parser_.helpText().toStdString() << std::flush;
    return ParseNothing;
  }
  if (parser_.isSet(sched_)) flags_ |= CommandLineFlag::ScheduledScan;
  if (parser_.isSet(delete_)) flags_ |= CommandLineFlag::DeleteInfections;
  if (parser_.isSet(collection_)) flags_ |= CommandLineFlag::CollectionScan;
  if (parser_.isSet(noflyer_)) flags_ |= CommandLineFlag::NoFlyer;
  if (!ReadValue(target_option_, CommandLineFlag::TargetGiven, target_)) return ParseFailed;
  if (!ReadValue(report_option_, CommandLineFlag::ReportGiven, report_)) return ParseFailed;
  // Options outside ScanRequestMask do not ask for a scan by themselves. This test comes before
  // deletion is added below, so it sees just what the user gave.
  if ((flags_ & CommandLineFlag::ScanRequestMask) == 0) {
    Print(QStringLiteral("Nothing to do."));
    PrintHelpIfAsked();
    return ParseNothing;
  }
  // A scheduled scan always deletes: -s alone ends with both ScheduledScan and DeleteInfections
  // set.
  if (flags_ & CommandLineFlag::ScheduledScan) flags_ |= CommandLineFlag::DeleteInfections;
  return ParseScan;
}

// An absent option is a success with an empty value and no flag. An option given with an empty
// value, as in --target=, is an error, so a set flag means the value is not empty.
bool ScannerCommandLine::ReadValue(const QCommandLineOption& option, uint32_t bit, QString& value) {
  value.clear();
  if (!parser_.isSet(option)) return true;
  value = parser_.value(option);
  if (value.isEmpty()) {
    Print(QStringLiteral("Please set a value for ") + option.valueName() + QStringLiteral("."));
    PrintHelpIfAsked();
    return false;
  }
  flags_ |= bit;
  return true;
}
