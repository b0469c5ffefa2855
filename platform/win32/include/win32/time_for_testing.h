// Test-only control over the time calls, for paths that a working machine never takes.
// Thread-safe.
#pragma once

namespace win32::testing_hooks {

// While set, GetTimeZoneInformation fails with TIME_ZONE_ID_INVALID (ERROR_INVALID_DATA) in this
// process. A process also starts with it set when its environment holds
// TOLM_TEST_TIME_ZONE_FAILURE=1, so that a child process can be started failing.
void SetTimeZoneFailureForTesting(bool fail);

}  // namespace win32::testing_hooks
