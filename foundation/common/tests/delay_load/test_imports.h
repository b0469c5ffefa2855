// The binding tables through which the resolver's tests and probe modules call the test
// libraries. Each module that includes this header has tables of its own.
#pragma once

#include "norv/delay_load.h"

namespace alpha {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "DelayTestAlpha.dll", DelayUnload::kSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestAlpha_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, const char*(), DelayTestAlpha_Where);
NORV_DELAY_IMPORT(kLibrary, int(int, int), DelayTestAlpha_Add);
}  // namespace alpha

// Bound for good: its table cannot be unloaded.
namespace bravo {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "DelayTestBravo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestBravo_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, const char*(), DelayTestBravo_Where);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestBravo_NotExported);
NORV_DELAY_IMPORT_BY_ORDINAL(kLibrary, void(), DelayTestBravo_Ordinal3, 3);
}  // namespace bravo

namespace deps {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "DelayTestDeps.dll", DelayUnload::kSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestDeps_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, const char*(), DelayTestDeps_Where);
NORV_DELAY_IMPORT(kLibrary, int(DelayLoadDependencyInfo*), DelayTestDeps_Blocks);
}  // namespace deps

// A library that exists nowhere.
namespace missing {
NORV_DELAY_LOAD_LIBRARY(kLibrary, "DelayTestMissing.dll", DelayUnload::kSupported);
NORV_DELAY_IMPORT(kLibrary, void(), DelayTestMissing_DelayLoadInitialize);
}  // namespace missing
