/*
 * Starts a program and turns its end into a DWORD: its exit code, or one of the two codes in the
 * class when there is none to give. The process handle is closed on each way out, which does not
 * end the program.
 */
#include "process_run.h"

#include "norv/logging/log.h"
#include "norv/process.h"
#include "win32/owners.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace corlith {

DWORD Process::Run(const std::u16string& program, const std::u16string& arguments,
                   HANDLE stopEvent) {
  static constexpr char16_t kFunction[] = u"Process::Run";
  if (program.empty()) return kNoProgram;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %s %s", kFunction, program.c_str(),
                     arguments.c_str());
  win32::UniqueHandle process(
      NorvProcess::Start(program.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr, nullptr));
  if (!process.valid()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to start '%s': %lu", kFunction,
                       program.c_str(), GetLastError());
    return kFailed;
  }
  // The process comes first because the wait reports the lowest signalled index: if the program
  // has ended and the stop is set too, the exit code still counts. A null stop event is kept out
  // by waiting on one handle.
  const HANDLE handles[] = {process.get(), stopEvent};
  DWORD wait = WaitForMultipleObjects(stopEvent != nullptr ? 2 : 1, handles, FALSE, INFINITE);
  if (wait != WAIT_OBJECT_0) {
    // A stop must not wait for an installer that hangs; the installer finishes on its own.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Stopped waiting for '%s'", kFunction,
                       program.c_str());
    return kFailed;
  }
  DWORD exitCode = kFailed;
  // A failed query may have touched exitCode, so it is set again.
  if (GetExitCodeProcess(process.get(), &exitCode) == FALSE) exitCode = kFailed;
  return exitCode;
}

}  // namespace corlith
