// Test-only control of process creation. Process-local. Thread-safe.
#pragma once

#include "win32/base.h"

namespace win32::testing_hooks {

// From now on every child that CreateProcess starts waits this long between its fork and its
// exec (0: not at all), so that a test can act while a child holds the process's descriptors.
void SetChildExecDelayForTesting(DWORD ms);

}  // namespace win32::testing_hooks
