// Telvis's command line: it answers --help (-h, /?) anywhere on it and ignores every other argument
// (the program and its fuzz target share it).
#pragma once

#include <cstring>

namespace telvis {

inline bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
        std::strcmp(argv[i], "/?") == 0)
      return true;
  }
  return false;
}

}  // namespace telvis
