// Runs a program of the installation (the pack installer tool) as the plug-in's account and waits
// for its exit code. Thread-safe; the caller's thread blocks until the program ends or the stop
// event is set.
#pragma once

#include <string>

#include "win32/base.h"

namespace corlith {

class Process {
 public:
  // Codes Run gives instead of an exit code.
  static constexpr DWORD kNoProgram = 9999;  // no program path: nothing started
  static constexpr DWORD kFailed = 1;        // not started, or given up at a stop

  // Starts the program (detached, with the inherited environment and folder) and waits for it.
  // The exit code; kNoProgram for an empty path; kFailed when it did not start or when the stop
  // event (may be null) is set first: the wait is given up and the program is left running.
  static DWORD Run(const std::u16string& program, const std::u16string& arguments,
                   HANDLE stopEvent = nullptr);
};

}  // namespace corlith
