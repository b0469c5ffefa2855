// The data-pipeline client calls of the alert plug-in, bound from Ostrel_32 through the
// delay-load map (its initialise entry is bound by the plug-in's start).
#pragma once

#include "norv/delay_load.h"

namespace norv::alerts::ostrel {

NORV_DELAY_LOAD_LIBRARY(kOstrel, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kOstrel, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kOstrel,
                  int(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                      const char16_t*),
                  TolmDpApi_TelemetrySendWithAgentIDAndToken);

}  // namespace norv::alerts::ostrel
