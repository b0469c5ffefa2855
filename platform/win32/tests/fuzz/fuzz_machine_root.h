// A throw-away machine root for the fuzz targets that write to the machine (registry, files):
// made below /tmp when the target starts, named by TOLM_ROOT, removed at exit. Call it from
// LLVMFuzzerInitialize, once.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "win32/machine.h"

namespace win32::fuzzing {

// 0, or 1 when no folder could be made.
inline int EnterThrowAwayMachineRoot(const char* name) {
  static std::string root;
  root = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  win32::machine::ResetForTesting();
  return 0;
}

}  // namespace win32::fuzzing
