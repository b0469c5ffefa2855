// Telvis's process entry: answers --help, else prints the report. Every other argument is
// ignored, and the exit code is 0 whatever the report could read.
#include <cstdio>
#include <cstring>
#include <exception>

#include "arguments.h"
#include "telvis.h"
#include "win32/registry.h"

namespace {

void Help() {
  std::printf(
      "Telvis: the client information tool. It prints what the installation knows about itself:\n"
      "the product facts of the registry, the update status and, per account of the settings\n"
      "store, the client-authentication and settings state. It changes nothing.\n"
      "\n"
      "usage: Telvis           print the report to standard output (UTF-8)\n"
      "       Telvis --help    this text\n"
      "Other arguments are ignored. Run as an administrator to see every account; other callers\n"
      "see the machine's account (S-1-5-18) alone.\n"
      "A value that cannot be read shows as n/a, or as the settings store's error name.\n"
      "\n"
      "environment: TOLM_ROOT  the machine root\n"
      "exit status: 0\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (telvis::AsksForHelp(argc, argv)) {
    Help();
    return 0;
  }
  // A 32-bit program: its registry calls work in the 32-bit view.
  win32::registry::UseFlavourView();
  try {
    telvis::Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Telvis: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Telvis: the report stopped on an unexpected error\n");
  }
  std::fflush(stdout);
  return 0;
}
