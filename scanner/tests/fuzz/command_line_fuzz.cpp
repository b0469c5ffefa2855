// The scanner's command line: any arguments (the bytes split at NUL, the first argument the
// program) give one of the three results and flags that agree with it, never a crash.
#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>

#include "scanner/command_line.h"

namespace {

// The parser's messages go to the standard output stream; the fuzzer keeps its own.
struct QuietOutput {
  QuietOutput() : previous(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietOutput() { std::cout.rdbuf(previous); }
  std::ostringstream sink;
  std::streambuf* previous;
};

}  // namespace

// The program parses its command line with its application made, as the help text needs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QStringList arguments{QStringLiteral("Tavrel.exe")};
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      arguments.append(QString::fromUtf8(text + start, static_cast<int>(i - start)));
      start = i + 1;
    }
  }
  QuietOutput quiet;
  ScannerCommandLine commandLine;
  ScannerCommandLine::ParseResult result = commandLine.Parse(arguments);
  bool scan = (commandLine.flags() & CommandLineFlag::ScanRequestMask) != 0;
  if (result == ScannerCommandLine::ParseScan && !scan) __builtin_trap();
  if (result == ScannerCommandLine::ParseNothing && scan) __builtin_trap();
  if (commandLine.HasFlag(CommandLineFlag::TargetGiven) == commandLine.target().isEmpty())
    __builtin_trap();
  return 0;
}
