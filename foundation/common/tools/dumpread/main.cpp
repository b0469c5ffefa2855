// dumpread: prints a crash dump. Usage: dumpread [--no-registers] [--no-modules] [--memory] DUMP
// Exit code 0 printed, 1 the file is not a readable dump, 2 bad command line.
#include <cstring>
#include <iostream>
#include <string>

#include "arguments.h"
#include "dump_reader.h"

namespace {

// The stream is a parameter so that Help can print this line to standard output while BadUsage
// sends the same line to standard error.
void PrintUsage(std::ostream& out) {
  out << "usage: dumpread [--no-registers] [--no-modules] [--memory] DUMP\n";
}

// Asking for help counts as success, so the result is 0 and the text goes to standard output,
// where it can be piped.
int Help() {
  std::cout
      << "dumpread: prints a crash dump that the product's crash handler wrote: why the process\n"
         "ended, its threads with registers and a backtrace each (module+offset, the address\n"
         "addr2line takes, and the function's name from the module's symbol tables), its modules\n"
         "and the saved memory regions.\n\n";
  PrintUsage(std::cout);
  std::cout << "  --no-registers   leave out the threads' registers\n"
               "  --no-modules     leave out the module list\n"
               "  --memory         list every saved memory region\n"
               "  --help           this text\n"
               "DUMP is a regular file; the module files it names are read for their symbols when\n"
               "they are regular files.\n\n"
               "environment: none read\n\n"
               "exit status: 0 printed, 1 the file is not a readable dump, 2 bad command line\n";
  return 0;
}

// Writes only to standard error, which leaves standard output empty when nothing was printed; main
// returns the 2 unchanged as the exit code.
int BadUsage(const std::string& problem) {
  std::cerr << "dumpread: " << problem << "\n";
  PrintUsage(std::cerr);
  std::cerr << "Try 'dumpread --help' for more.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  norv::crashdump::PrintOptions options;
  std::string path;
  std::string problem;
  // Help and a bad command line both leave here, before a dump is opened; path and options are
  // used only after kRun.
  switch (dumpread::ParseArguments(argc, argv, &options, &path, &problem)) {
    case dumpread::Parsed::kHelp:
      return Help();
    case dumpread::Parsed::kBad:
      return BadUsage(problem);
    case dumpread::Parsed::kRun:
      break;
  }
  norv::crashdump::Dump dump;
  std::string error;
  // A failed read ends with 1 before PrintDump runs, so standard output never holds part of a dump
  // that could not be read.
  if (!norv::crashdump::ReadDump(path, &dump, &error)) {
    std::cerr << "dumpread: " << error << "\n";
    return 1;
  }
  norv::crashdump::Symbolizer symbolizer;
  norv::crashdump::PrintDump(dump, symbolizer, options, std::cout);
  return 0;
}
