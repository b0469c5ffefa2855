// dumpread's command line: the print options and the dump's path, read without reading the dump
// (the program and its fuzz target share it).
#pragma once

#include <cstring>
#include <string>

#include "dump_reader.h"

namespace dumpread {

enum class Parsed { kRun, kHelp, kBad };

// kBad with what is wrong in `error` for a command line the tool cannot use.
inline Parsed ParseArguments(int argc, char** argv, norv::crashdump::PrintOptions* options,
                             std::string* path, std::string* error) {
  bool endOfOptions = false;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (!endOfOptions && argument[0] == '-' && argument[1] != 0) {
      if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
        return Parsed::kHelp;
      if (std::strcmp(argument, "--no-registers") == 0) {
        options->registers = false;
      } else if (std::strcmp(argument, "--no-modules") == 0) {
        options->modules = false;
      } else if (std::strcmp(argument, "--memory") == 0) {
        options->memory = true;
      } else if (std::strcmp(argument, "--") == 0) {
        endOfOptions = true;
      } else {
        *error = std::string("unknown option '") + argument + "'";
        return Parsed::kBad;
      }
    } else if (!path->empty()) {
      *error = std::string("more than one dump given ('") + *path + "' and '" + argument + "')";
      return Parsed::kBad;
    } else {
      *path = argument;
    }
  }
  if (path->empty()) {
    *error = "no dump file given";
    return Parsed::kBad;
  }
  return Parsed::kRun;
}

}  // namespace dumpread
