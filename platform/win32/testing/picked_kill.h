// Kills of processes that a test chose by looking at them in /proc. On a busy machine process
// numbers come round within seconds, so a number found by a scan of /proc may name another
// test's process by the time the scan is done: these kill the process that was chosen or none.
#pragma once

#include <sys/types.h>

#include <functional>

namespace win32::testing {

// Kills `pid` with SIGKILL when `pick` (which may read /proc/<pid>) chooses it, and only the
// process it chose: a pidfd is opened before `pick` looks and the signal goes through it, so
// that neither a process that ended meanwhile nor a later one that took its number is signalled.
// True when it was killed.
bool KillIfPicked(pid_t pid, const std::function<bool(pid_t)>& pick);

// KillIfPicked for every process of the machine but this one; the count killed.
int KillProcessesWhere(const std::function<bool(pid_t)>& pick);

}  // namespace win32::testing
