// The events client library the clearing tool binds through the delay-load map of family 100.
// Declarations only; nothing is loaded until DelayLoadLibrary or a first call.
#pragma once

#include "norv/delay_load.h"

namespace brask_imports {

NORV_DELAY_LOAD_LIBRARY(kHollin, "Hollin_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kHollin, void(), NorvEvent_DelayLoadInitialize);
NORV_DELAY_IMPORT(kHollin, int(), NorvEvent_DeleteAllEvents);
NORV_DELAY_IMPORT(kHollin, const char16_t*(unsigned), NorvEvent_ErrorAsString);

}  // namespace brask_imports
