// dumpread: prints a crash dump. Usage: dumpread [--no-registers] [--no-modules] [--memory] DUMP
// Exit code 0 printed, 1 the file is not a readable dump, 2 bad command line.
#include <cstring>
#include <iostream>
#include <string>

#include "dump_reader.h"

int main(int argc, char** argv) {
  norv::crashdump::PrintOptions options;
  std::string path;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (std::strcmp(argument, "--no-registers") == 0) {
      options.registers = false;
    } else if (std::strcmp(argument, "--no-modules") == 0) {
      options.modules = false;
    } else if (std::strcmp(argument, "--memory") == 0) {
      options.memory = true;
    } else if (argument[0] == '-' || !path.empty()) {
      std::cerr << "usage: dumpread [--no-registers] [--no-modules] [--memory] DUMP\n";
      return 2;
    } else {
      path = argument;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: dumpread [--no-registers] [--no-modules] [--memory] DUMP\n";
    return 2;
  }
  norv::crashdump::Dump dump;
  std::string error;
  if (!norv::crashdump::ReadDump(path, &dump, &error)) {
    std::cerr << "dumpread: " << error << "\n";
    return 1;
  }
  norv::crashdump::Symbolizer symbolizer;
  norv::crashdump::PrintDump(dump, symbolizer, options, std::cout);
  return 0;
}
