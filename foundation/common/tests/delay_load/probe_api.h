// The exports of the probe modules: shared objects with a resolver of their own (one per build
// flavour), which the tests load into their process to compare resolver states side by side.
// `which` names a test library: "alpha", "bravo" or "deps".
#pragma once

#include "norv/delay_load.h"

extern "C" {
using ProbeLoadFunction = int (*)(const char* which, int family, DelayLoadErrorInfo* error);
// The file the library's binding in this module came from; null when binding failed.
using ProbeWhereFunction = const char* (*)(const char* which);
// -1 when the flavour has no such operation.
using ProbeSetOptionFunction = int (*)(int option, int enabled);
using ProbeUnloadFunction = int (*)(const char* which);
// The dependency offers DelayTestDeps received (its count; the last block to *block).
using ProbeDependencyBlocksFunction = int (*)(DelayLoadDependencyInfo* block);
// Releases everything the probe's resolver bound.
using ProbeResetFunction = void (*)();
}
