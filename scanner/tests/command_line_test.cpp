// The parsed command line: the flag bits of the callers' command lines, the values of -t and -r,
// and the results without the help text.
#include "scanner/command_line.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <iostream>
#include <sstream>

namespace {

// Puts a program name in front, because Parse takes the full argument list as
// QCoreApplication::arguments() gives it.
QStringList Arguments(std::initializer_list<const char*> arguments) {
  QStringList list{QStringLiteral("Tavrel.exe")};
  for (const char* argument : arguments) list.append(QString::fromUtf8(argument));
  return list;
}

// Collects what the parser prints on the standard output stream.
class CapturedOutput {
 public:
  // text_ must stay declared before previous_: its buffer has to exist when the initializer of
  // previous_ hands it to std::cout.
  CapturedOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedOutput() { std::cout.rdbuf(previous_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

// The expected flags add up per option: -s gives 0x1001, -t 0x2, -d 0x1000, -c 0x2000, -r 0x4000
// and -f 0x8000. So -s -f -t is 0x1001 + 0x8000 + 0x2 = 0x9003, and -c -r -t is 0x6002. A stray
// positional argument beside -s changes nothing.
TEST(ScannerCommandLineTest, TheCallersCommandLinesGiveTheirFlags) {
  const struct {
    std::initializer_list<const char*> arguments;
    uint32_t flags;
    const char* target;
    const char* report;
  } cases[] = {
      {{"-s"}, 0x1001, "", ""},
      {{"-s", "-f"}, 0x9001, "", ""},
      {{"-sf"}, 0x9001, "", ""},
      {{"--sched", "--noflyer"}, 0x9001, "", ""},
      {{"-t", "C:\\x", "-d"}, 0x1002, "C:\\x", ""},
      {{"-c", "-r", "out.txt", "-t", "D:\\"}, 0x6002, "D:\\", "out.txt"},
      {{"-s", "-f", "-t", "C:\\Users\\Public\\Scan me"}, 0x9003, "C:\\Users\\Public\\Scan me", ""},
      {{"--target=C:\\y", "--collection", "--delete"}, 0x3002, "C:\\y", ""},
      {{"-s", "stray"}, 0x1001, "", ""},
  };
  for (const auto& c : cases) {
    CapturedOutput output;
    ScannerCommandLine commandLine;
    EXPECT_EQ(commandLine.Parse(Arguments(c.arguments)), ScannerCommandLine::ParseScan)
        << *c.arguments.begin();
    EXPECT_EQ(commandLine.flags(), c.flags) << *c.arguments.begin();
    EXPECT_EQ(commandLine.target().toStdString(), c.target);
    EXPECT_EQ(commandLine.report().toStdString(), c.report);
    EXPECT_EQ(output.text(), "");
  }
}

// showHelpOnError keeps its initial value here, and the exact comparison of the output shows that
// no help follows the message. A report name alone requests no scan, so it gives ParseNothing,
// while an empty value fails the parse even beside a valid -s.
TEST(ScannerCommandLineTest, WithoutHelpOnErrorOnlyTheMessageIsPrinted) {
  const struct {
    std::initializer_list<const char*> arguments;
    ScannerCommandLine::ParseResult result;
    const char* output;
  } cases[] = {
      {{}, ScannerCommandLine::ParseNothing, "Nothing to do.\n"},
      {{"-r", "out.txt"}, ScannerCommandLine::ParseNothing, "Nothing to do.\n"},
      {{"-t", ""}, ScannerCommandLine::ParseFailed, "Please set a value for target.\n"},
      {{"-s", "-r", ""}, ScannerCommandLine::ParseFailed, "Please set a value for report.\n"},
      {{"-q"}, ScannerCommandLine::ParseFailed, "Unknown option 'q'.\n"},
  };
  for (const auto& c : cases) {
    CapturedOutput output;
    ScannerCommandLine commandLine;
    EXPECT_EQ(commandLine.Parse(Arguments(c.arguments)), c.result);
    EXPECT_EQ(output.text(), c.output);
  }
}

}  // namespace
