// The libraries the common settings plug-in binds through the delay-load map of family 100: the
// client core, client authentication and the data pipeline client (the settings client is bound
// by the foundation's settings wrapper).
#pragma once

#include <cstdint>

#include "norv/delay_load.h"

namespace cadrel_imports {

inline constexpr int kFamily = 100;

NORV_DELAY_LOAD_LIBRARY(kQuillet, "Quillet_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kQuillet, void(), TolmClientAuth_DelayLoadInitialize);
NORV_DELAY_IMPORT(kQuillet, int(const char16_t*, char16_t**), TolmClientAuth_GetUuid);
NORV_DELAY_IMPORT(kQuillet, void(void*), TolmClientAuth_FreeString);

NORV_DELAY_LOAD_LIBRARY(kOstrel, "Ostrel_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kOstrel, void(), TolmDpApi_DelayLoadInitialize);
NORV_DELAY_IMPORT(kOstrel,
                  int(const char16_t*, const char16_t*, const char16_t*, const void*, uint32_t),
                  TolmDpApi_UserInteractionClick);

}  // namespace cadrel_imports
