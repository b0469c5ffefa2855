// The command line of a benchmark that takes a few numbers in order: `--help` (or `-h`) prints the
// usage on standard output and ends the program with 0; an argument that is not a number, or more
// arguments than the usage names, is said on standard error with the usage, and ends it with 2.
// Called first thing in main, before any set-up.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

inline void CheckNumberArguments(int argc, char** argv, int most, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
  if (argc - 1 > most) {
    std::fprintf(stderr, "%s: too many arguments\n%s", argv[0], usage);
    std::exit(2);
  }
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    errno = 0;
    std::strtod(argv[i], &end);
    if (end == argv[i] || *end != '\0' || errno != 0) {
      std::fprintf(stderr, "%s: not a number: %s\n%s", argv[0], argv[i], usage);
      std::exit(2);
    }
  }
}

}  // namespace bench
